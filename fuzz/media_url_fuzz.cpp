// Reads random bytes as a media scheme URI: a target is one of the three
// forms, a program or CMAF path never climbs out with "..", and the input
// object the controller receives is always valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop::protocol;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& uri : {std::string(text), "rovuvirod-media://localhost/" + std::string(text)}) {
    const auto target = parse_media_uri(uri);
    if (!target) continue;
    if (target->name.empty()) std::abort();
    if (target->kind != MediaTarget::Kind::indexed && target->name.find("..") != std::string::npos)
      std::abort();
    if (target->kind != MediaTarget::Kind::program && !target->file_id.starts_with("file_")) std::abort();
    const auto input = nlohmann::json::parse(target->input_json(), nullptr, false);
    if (!input.is_object()) std::abort();
    (void)target->diagnostic();
    (void)is_cacheable_target(*target);
    (void)valid_rendition_pair(target->file_id, target->name);
  }
  (void)read_cmcd(text);
  return 0;
}
