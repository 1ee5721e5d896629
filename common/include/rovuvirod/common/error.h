// Result and error convention shared by every module.
//
// A function that can fail returns Result<T>: the value, or an Error made of
// an enumerated kind and a human message, which a caller cannot drop unread
// (expected.h). Across a process boundary an error travels as a WireError:
// a short class word plus a detail text. A broken internal invariant is not
// an error: ROVU_CHECK ends the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "rovuvirod/common/expected.h"

namespace rovuvirod::common {

enum class ErrorKind : uint8_t {
  invalid_argument,    // the caller's input is malformed or out of its domain
  not_found,           // the named thing does not exist
  already_exists,      // the thing to create exists already
  permission_denied,   // refused by a rule or by the operating system
  unavailable,         // transient: a retry may succeed
  timeout,             // a deadline passed
  cancelled,           // the caller or a peer gave up
  resource_exhausted,  // a limit on size, count or memory was reached
  out_of_range,        // a position or number outside the valid range
  corrupt,             // stored or received data is damaged (data loss)
  io,                  // an operating-system I/O failure
  unsupported,         // understood but not handled
  internal,            // a fault of this program
};

// The snake_case name of a kind, as it appears in logs and wire errors.
std::string_view kind_name(ErrorKind kind);

// Whether repeating the same operation later can succeed.
constexpr bool retryable(ErrorKind kind) {
  return kind == ErrorKind::unavailable || kind == ErrorKind::timeout;
}

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;

  friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = Expected<T, Error>;

using Status = Result<void>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected(Error{kind, std::move(message)});
}

// The form of an error that crosses a process boundary.
struct WireError {
  std::string class_word;  // short, stable: "unavailable", "refused:revoked"
  std::string detail;      // for people

  friend bool operator==(const WireError&, const WireError&) = default;
};

// The default class word of an error is its kind's name.
WireError to_wire(const Error& error);

// "<kind>: <message>" for logs and diagnostics.
std::string describe(const Error& error);

// The errno of an operating-system call as an error kind, in one place.
ErrorKind kind_from_errno(int err);
// "<strerror text> (os error N)".
std::string os_text(int err);
// "<what>: <strerror text> (os error N)".
Error os_error(std::string_view what, int err);

// Ends the process with a message; for broken invariants, never for input.
[[noreturn]] void fatal(std::string_view message, const char* file, int line);

}  // namespace rovuvirod::common

#define ROVU_CHECK(cond, message)                                              \
  do {                                                                         \
    if (!(cond)) [[unlikely]]                                                  \
      ::rovuvirod::common::fatal((message), __FILE__, __LINE__);               \
  } while (0)

// Propagates the error of a Result-returning expression; yields its value.
// (GCC 12's std::expected has no monadic operations.)
#define ROVU_TRY(expr)                                                         \
  ({                                                                           \
    auto&& rovu_try_result_ = (expr);                                          \
    if (!rovu_try_result_) [[unlikely]]                                        \
      return std::unexpected(std::move(rovu_try_result_).error());             \
    std::move(rovu_try_result_).value();                                       \
  })
