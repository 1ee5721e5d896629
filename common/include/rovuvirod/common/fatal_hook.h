// A hook that common::fatal() runs after its message and before the process
// ends (the desktop's crash reporter records the failure there). Set once,
// before other threads exist.
#pragma once

#include <string_view>

namespace rovuvirod::common {

using FatalHook = void (*)(std::string_view message, const char* file, int line);
void set_fatal_hook(FatalHook hook);

}  // namespace rovuvirod::common
