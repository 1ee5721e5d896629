#include "tls_provider.h"

#include <array>
#include <atomic>

namespace rovuvirod::desktop::tls {
namespace {

constexpr std::array<std::string_view, 4> kGroups = {kHybridGroup, kLibraryGroups[0], kLibraryGroups[1],
                                                     kLibraryGroups[2]};
std::atomic<bool> g_installed{false};

}  // namespace

common::Status install_default_provider() {
  if (g_installed.exchange(true))
    return common::fail(common::ErrorKind::already_exists,
                        "a TLS crypto provider was installed before the desktop shell installs its own");
  return {};
}

std::span<const std::string_view> default_groups() {
  if (!g_installed.load()) return {};
  return kGroups;
}

}  // namespace rovuvirod::desktop::tls
