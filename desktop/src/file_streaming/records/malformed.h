// What the share's readers of records return on a record that breaks its
// rules: a corrupt error with the text its log lines show.
#pragma once

#include <string>
#include <utility>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::file_streaming {

[[nodiscard]] inline std::unexpected<common::Error> malformed(std::string message) {
  return common::fail(common::ErrorKind::corrupt, std::move(message));
}

}  // namespace rovuvirod::desktop::file_streaming
