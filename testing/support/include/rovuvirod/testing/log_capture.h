// Captures what the log facade writes, for tests that check their logging.
// While it lives it is the facade's only sink; at the end it removes the sinks
// and puts back the default filter (info).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/log.h"

namespace rovuvirod::test_support {

struct CapturedLine {
  common::LogLevel level;
  std::string target;
  std::string message;  // "[area] text" as written
};

class LogCapture {
 public:
  // `directives` as for common::LogFilter::parse; a bad one ends the process.
  explicit LogCapture(std::string_view directives = "trace");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedLine> lines() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view text) const;  // some message holds `text`

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace rovuvirod::test_support
