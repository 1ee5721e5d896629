// Dataless files: placeholders whose content is not on the disk. Only the
// placeholder mark is read, so the check never fetches the content.
#include "rovuvirod/platform/placeholder.h"
#include "rovuvirod_connector.h"

namespace placeholder = rovuvirod::platform::placeholder;

extern "C" int32_t is_dataless(const char* path) {
  if (!path || !path[0]) return 0;
  auto bits = placeholder::read_mark(path);
  return bits && placeholder::is_dataless(*bits) ? 1 : 0;  // every failure reads as content on disk
}

extern "C" int32_t set_dataless_materialization_off(void) {
  return 0;
}
