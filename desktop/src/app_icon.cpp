#include "app_icon.h"

#include <array>

#define ROVUVIROD_ICON(size)                        \
  extern "C" const uint8_t rovuvirod_icon_##size[]; \
  extern "C" const uint8_t rovuvirod_icon_##size##_end[];
ROVUVIROD_ICON(32)
ROVUVIROD_ICON(16)
ROVUVIROD_ICON(24)
ROVUVIROD_ICON(48)
ROVUVIROD_ICON(64)
ROVUVIROD_ICON(256)
#undef ROVUVIROD_ICON

namespace rovuvirod::desktop {
namespace {

std::span<const uint8_t> image(const uint8_t* begin, const uint8_t* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

}  // namespace

platform::shell::IconGroup embedded_icon_group() {
  static const std::array<std::span<const uint8_t>, 6> kGroup = {
      image(rovuvirod_icon_32, rovuvirod_icon_32_end), image(rovuvirod_icon_16, rovuvirod_icon_16_end),
      image(rovuvirod_icon_24, rovuvirod_icon_24_end), image(rovuvirod_icon_48, rovuvirod_icon_48_end),
      image(rovuvirod_icon_64, rovuvirod_icon_64_end), image(rovuvirod_icon_256, rovuvirod_icon_256_end)};
  return kGroup;
}

}  // namespace rovuvirod::desktop
