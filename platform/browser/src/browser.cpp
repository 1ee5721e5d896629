/*
 * Checks a target, places it behind the handler's name in an argument vector and passes that to a
 * runner; a refused target returns early, before the runner is called.
 */
#include "rovuvirod/platform/browser.h"

#include <fmt/format.h>

namespace rovuvirod::platform::browser {

common::Result<std::vector<std::string>> open_command(std::string_view target) {
  using common::ErrorKind;
  if (target.empty()) return common::fail(ErrorKind::invalid_argument, "nothing to open");
  if (target.front() == '-')
    return common::fail(ErrorKind::invalid_argument, "a target may not start with \"-\"");
  // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
  // refused as control characters.
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return common::fail(ErrorKind::invalid_argument, "a target may not hold control characters");
  return std::vector<std::string>{"xdg-open", std::string(target)};
}

common::Status open_with_system_handler(std::string_view target, const Runner& runner) {
  const auto argv = ROVU_TRY(open_command(target));
  return runner(argv);
}

}  // namespace rovuvirod::platform::browser
