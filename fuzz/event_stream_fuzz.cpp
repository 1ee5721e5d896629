// Decodes random bytes as an event stream, whole and in two chunks cut where
// the first byte says: both give the same events and fail alike, and every
// event's message is valid JSON.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ipc/sse.h"

namespace {

using rovuvirod::desktop::ipc::SseEvent;

// The events, and whether the stream failed.
std::pair<std::vector<SseEvent>, bool> decode(std::string_view bytes, std::size_t cut) {
  rovuvirod::desktop::ipc::SseDecoder d;
  rovuvirod::desktop::ipc::Utf8Chunks utf8;
  std::vector<SseEvent> all;
  for (std::string_view piece : {bytes.substr(0, cut), bytes.substr(cut)}) {
    auto decoded = utf8.feed(piece);
    auto events = rovuvirod::desktop::ipc::sse_feed(d, decoded.text);
    if (!events) return {all, true};
    all.insert(all.end(), events->begin(), events->end());
    if (decoded.error) return {all, true};
  }
  return {all, false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] % (bytes.size() + 1);
  const auto whole = decode(bytes, bytes.size());
  const auto split = decode(bytes, cut);
  if (whole != split) std::abort();
  for (const SseEvent& e : whole.first) {
    if (e.event.empty()) std::abort();
    if (!nlohmann::json::parse(rovuvirod::desktop::ipc::sse_message(e), nullptr, false).is_object())
      std::abort();
  }
  return 0;
}
