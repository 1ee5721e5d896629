/*
 * Keeps a thread's full name in thread-local storage and gives the system a shortened copy.
 */
#include "rovuvirod/common/thread.h"

#include <pthread.h>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::common {
namespace {

constexpr size_t kOsNameMax = 15;  // Linux: 16 bytes with the terminating zero

thread_local std::string t_name;

}  // namespace

void set_thread_name(std::string_view name) {
  t_name.assign(name);
  std::string os_name(utf8_prefix(name, kOsNameMax));
  pthread_setname_np(pthread_self(), os_name.c_str());
}

// The reference is valid only while the calling thread lives.
const std::string& thread_name() {
  return t_name;
}

}  // namespace rovuvirod::common
