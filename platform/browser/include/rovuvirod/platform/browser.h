// Opening a URL or a path with the user's default handler (the system
// browser for web addresses), in place of the platform shell's "open" verb.
//
// The target goes to the handler program as one argument of an argument
// vector; no shell ever sees it. A target that the handler could take for an
// option (a leading "-") or that holds control characters is refused.
//
// The runner is replaceable: tests pass a recording runner and follow the
// URL themselves.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::browser {

// Starts a program with `argv` (argv[0] looked up in PATH) without waiting
// for it; an error when it cannot be started.
using Runner = std::function<common::Status(std::span<const std::string> argv)>;

// The real runner: posix_spawnp, the child reaped in the background.
common::Status spawn_detached(std::span<const std::string> argv);

// The handler program's argument vector for a target ({"xdg-open", target}
// here), or invalid_argument for a target that is empty, starts with "-" or
// holds control characters.
common::Result<std::vector<std::string>> open_command(std::string_view target);

common::Status open_with_system_handler(std::string_view target, const Runner& runner = spawn_detached);

}  // namespace rovuvirod::platform::browser
