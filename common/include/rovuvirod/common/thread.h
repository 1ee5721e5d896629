// Named threads. The operating system keeps at most 15 bytes of a thread's
// name (what debuggers and `ps` show); the full name stays readable from the
// thread itself through thread_name().
#pragma once

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace rovuvirod::common {

// Names the calling thread: the OS name is `name` cut to 15 bytes (at a UTF-8
// character boundary), the full name is kept for thread_name().
void set_thread_name(std::string_view name);

// The full name given to the calling thread, or "" when it was never named.
const std::string& thread_name();

// Starts a thread that names itself `name`, then runs `body`.
template <class F>
std::thread start_named_thread(std::string name, F&& body) {
  return std::thread([name = std::move(name), body = std::forward<F>(body)]() mutable {
    set_thread_name(name);
    std::move(body)();
  });
}

}  // namespace rovuvirod::common
