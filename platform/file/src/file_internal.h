// What the file layer's shared logic and each system's part both use.
#pragma once

#include <cerrno>
#include <string>

namespace rovuvirod::platform::file {

// Repeats a call the system interrupted.
template <class Call>
auto retry(Call call) {
  while (true) {
    auto result = call();
    if (result || result.error().code != EINTR) return result;
  }
}

// ".tmp-" and 16 hexadecimal digits that no other call in any process is
// likely to return; for temporary siblings.
std::string unique_suffix();

}  // namespace rovuvirod::platform::file
