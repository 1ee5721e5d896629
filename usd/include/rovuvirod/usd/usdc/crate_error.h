// The error of the binary layer reader.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/error.h"

namespace rovuvirod::usd::usdc {

// The failure of a block decoder (LZ4 sections). Malformed: a decoder that
// does not say why the block failed.
struct DecoderError {
  enum Kind {
    OutputTooSmall,
    LiteralOutOfBounds,
    ExpectedAnotherByte,
    OffsetZero,
    OffsetOutOfBounds,
    Malformed
  } kind;
  size_t expected = 0, actual = 0;  // OutputTooSmall
};

struct Utf8Error {
  size_t valid_up_to = 0;
  std::optional<size_t> error_len;  // none when the invalid sequence ran into the end
};

class CrateError;

struct ReadContext {
  std::string context;
  std::shared_ptr<const CrateError> source;
};

class CrateError final : public tf::DynError {
 public:
  struct Corrupt {
    std::string reason;
  };
  struct Unsupported {
    std::string reason;
  };
  std::variant<Corrupt, Unsupported, Utf8Error, sdf::PathParseError, DecoderError, ReadContext> v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> CrateError(T alt) : v(std::move(alt)) {}
  // Wraps an error with a description of what was being read.
  static CrateError context(std::string what, CrateError inner);

  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  // The wrapped error of Context; the other wrapped errors are in the debug text.
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;  // corrupt, or unsupported
};

}  // namespace rovuvirod::usd::usdc
