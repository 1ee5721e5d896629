// Reads random bytes as a media request's Range header against file sizes
// around the edges: a range never leaves the file, and a decision never
// depends on anything but the header and the size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop::protocol;
  if (size < 1) return 0;
  // The first byte picks the file size.
  static constexpr uint64_t kSizes[] = {0, 1, 2, 999, 1000, 1u << 20, UINT64_MAX - 1, UINT64_MAX};
  const uint64_t file_size = kSizes[data[0] % std::size(kSizes)];
  const std::string_view header(reinterpret_cast<const char*>(data + 1), size - 1);
  const RangeDecision d = decide_range(header, file_size);
  if (d.kind == RangeDecision::Kind::range) {
    if (d.range.start > d.range.last || d.range.last >= file_size) std::abort();
  }
  if (!(decide_range(header, file_size) == d)) std::abort();
  (void)etag_matches(header, "\"1-2-3-4\"");
  (void)content_type_for(header);
  return 0;
}
