// Reads random bytes as a command's arguments with every kind of accessor,
// and as log text made valid UTF-8: what an accessor gives back is of its
// kind, and the repaired text is valid (repairing it again changes nothing).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "command_args.h"
#include "lib/log_tail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = rovuvirod::desktop::lib::lossy_utf8(bytes);
  if (rovuvirod::desktop::lib::lossy_utf8(text) != text) std::abort();

  using rovuvirod::desktop::commands::Arguments;
  auto args = Arguments::parse("fuzz", bytes);
  if (!args) return 0;
  for (const char* key : {"a", "id", "name", "frame", "onEvent", "enabled"}) {
    (void)args->text(key);
    (void)args->boolean(key);
    (void)args->unsigned_integer(key);
    (void)args->optional_text(key);
    (void)args->optional_boolean(key);
    (void)args->optional_unsigned(key);
    if (auto channel = args->channel(key)) {
      const auto& v = args->json()[key];
      if (!v.is_string() || !rovuvirod::desktop::commands::parse_channel(v.get<std::string>())) std::abort();
    }
    if (auto variant = args->enumeration(key, {"off", "block"});
        variant && *variant != "off" && *variant != "block")
      std::abort();
  }
  return 0;
}
