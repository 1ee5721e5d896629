// The interface of error objects that travel inside other errors: a display
// text (a lower-case phrase), a debug text, an optional cause, and the kind
// of the project's error vocabulary that says what a caller can do (retry,
// refuse, report).
#pragma once

#include <string>
#include <type_traits>
#include <variant>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::tf {

class DebugOut;

class DynError {
 public:
  virtual ~DynError() = default;
  virtual void fmt_display(std::string& out) const = 0;
  virtual void fmt_debug(std::string& out, bool multi_line) const = 0;
  // The next error of the chain, or null.
  virtual const DynError* source() const { return nullptr; }
  // A wrapper that has no text of its own answers with its inner error's kind.
  virtual common::ErrorKind error_kind() const = 0;

  // The project's error value: the kind and the display text.
  common::Error to_error() const { return {error_kind(), display()}; }

  std::string display() const {
    std::string out;
    fmt_display(out);
    return out;
  }
};

// Writes an error's single-line debug text as one member of a larger debug text.
void debug_nested(DebugOut& d, const DynError& error);

// For variants whose alternatives are partly error objects: the display text
// and the cause of the held alternative when it is one.
template <class Variant>
void display_alternative(const Variant& v, std::string& out) {
  std::visit(
      [&](const auto& e) {
        if constexpr (std::is_base_of_v<DynError, std::decay_t<decltype(e)>>) e.fmt_display(out);
      },
      v);
}
// The kind of the held alternative when it is an error of its own (anything
// with error_kind()), else `otherwise`.
template <class Variant>
common::ErrorKind alternative_kind(const Variant& v, common::ErrorKind otherwise) {
  return std::visit(
      [&](const auto& e) -> common::ErrorKind {
        if constexpr (requires { e.error_kind(); }) {
          return e.error_kind();
        } else {
          return otherwise;
        }
      },
      v);
}
template <class Variant>
const DynError* alternative_source(const Variant& v) {
  return std::visit(
      [](const auto& e) -> const DynError* {
        if constexpr (std::is_base_of_v<DynError, std::decay_t<decltype(e)>>) {
          return e.source();
        } else {
          return nullptr;
        }
      },
      v);
}

// An operating-system I/O error as an error object: displays its message.
class IoError final : public DynError {
 public:
  explicit IoError(common::Error error) : error_(std::move(error)) {}
  const common::Error& error() const { return error_; }
  void fmt_display(std::string& out) const override { out += error_.message; }
  void fmt_debug(std::string& out, bool multi_line) const override;
  common::ErrorKind error_kind() const override { return error_.kind; }
  friend bool operator==(const IoError& a, const IoError& b) { return a.error_ == b.error_; }

 private:
  common::Error error_;
};

}  // namespace rovuvirod::usd::tf
