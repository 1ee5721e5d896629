// Work that needs a stack of a given size: run on a thread made for it while
// the caller waits.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop {

inline constexpr std::size_t kContextStack = 8u << 20;  // 8 MiB

// Runs `body` on a new thread named `name` with a stack of `stack_bytes` and
// waits for it. Fails with unavailable when the thread cannot be made, and
// with internal (naming what was thrown) when `body` throws.
common::Status run_on_stack(const std::string& name, std::size_t stack_bytes,
                            const std::function<void()>& body);

}  // namespace rovuvirod::desktop
