// The interface of error objects that travel inside other errors: a display
// text (a lower-case phrase), a debug text, and an optional cause.
#pragma once

#include <string>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::tf {

class DynError {
 public:
  virtual ~DynError() = default;
  virtual void fmt_display(std::string& out) const = 0;
  virtual void fmt_debug(std::string& out, bool multi_line) const = 0;
  // The next error of the chain, or null.
  virtual const DynError* source() const { return nullptr; }

  std::string display() const {
    std::string out;
    fmt_display(out);
    return out;
  }
};

// An operating-system I/O error as an error object: displays its message.
class IoError final : public DynError {
 public:
  explicit IoError(common::Error error) : error_(std::move(error)) {}
  const common::Error& error() const { return error_; }
  void fmt_display(std::string& out) const override { out += error_.message; }
  void fmt_debug(std::string& out, bool multi_line) const override;
  friend bool operator==(const IoError& a, const IoError& b) { return a.error_ == b.error_; }

 private:
  common::Error error_;
};

}  // namespace rovuvirod::usd::tf
