#include "rovuvirod/common/thread.h"

#include <pthread.h>

namespace rovuvirod::common {
namespace {

constexpr size_t kOsNameMax = 15;  // Linux: 16 bytes with the terminating zero

thread_local std::string t_name;

}  // namespace

void set_thread_name(std::string_view name) {
  t_name.assign(name);
  size_t n = std::min(name.size(), kOsNameMax);
  // Cut before a continuation byte rather than inside a UTF-8 character.
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  std::string os_name(name.substr(0, n));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

const std::string& thread_name() {
  return t_name;
}

}  // namespace rovuvirod::common
