// Reads random bytes as the stream port's answers (a change-feed page, a
// listing page, one item) and gives every item read a name on disk.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "file_streaming/live/live.h"
#include "file_streaming/records/wire.h"

namespace {

void names_of(const std::vector<rovuvirod::desktop::file_streaming::wire::WireItem>& items) {
  using namespace rovuvirod::desktop::file_streaming;
  for (const auto& item : items) {
    auto name = live::name_on_disk(item.name);
    if (name.empty()) std::abort();
    (void)live::collision_name(name, item.id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace rovuvirod::desktop::file_streaming;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto page = wire::parse_changes_page(body)) names_of(page->updated);
  if (auto page = wire::parse_children_page(body)) names_of(page->items);
  if (auto items = wire::parse_item(body)) names_of(*items);
  return 0;
}
