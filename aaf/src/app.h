// The process frame of rovuvirod-aaf: arguments, the output channel, the two
// modes and the one error handler.
#pragma once

namespace rovuvirod::aaf {

// Exit status: 0 success, 1 an error reported on standard error, 64 usage.
int aaf_main(int argc, char** argv);

}  // namespace rovuvirod::aaf
