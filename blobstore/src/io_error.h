// The input/output error kinds the store's handlers report, in one place.
#pragma once

#include <string>

#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore::io {

using common::ErrorKind;
inline constexpr ErrorKind kNotFound = ErrorKind::not_found;
inline constexpr ErrorKind kInvalidInput = ErrorKind::invalid_argument;
inline constexpr ErrorKind kInvalidData = ErrorKind::corrupt;
inline constexpr ErrorKind kBusy = ErrorKind::unavailable;
inline constexpr ErrorKind kUnexpectedEof = ErrorKind::out_of_range;
// Shares its kind with kOther, so a caller that looks at the kind alone cannot tell the two apart;
// the message has to.
inline constexpr ErrorKind kWriteZero = ErrorKind::io;
inline constexpr ErrorKind kOther = ErrorKind::io;
inline constexpr ErrorKind kBrokenPipe = ErrorKind::cancelled;

inline common::Error error(ErrorKind kind, std::string msg) {
  return common::Error{kind, std::move(msg)};
}
// Returns the unexpected wrapper instead of a bare Error, so a function with a Result or Status
// return type can return the call directly, whatever its value type is.
inline std::unexpected<common::Error> fail(ErrorKind kind, std::string msg) {
  return std::unexpected(common::Error{kind, std::move(msg)});
}

}  // namespace rovuvirod::blobstore::io
