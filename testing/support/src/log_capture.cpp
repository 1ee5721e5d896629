/*
 * Swaps the facade's sinks for one in-memory sink and reads back what it gathered. Writers and
 * readers meet at the sink's mutex; messages() and contains() work on the copy that lines() takes.
 */
#include "rovuvirod/testing/log_capture.h"

#include <mutex>

namespace rovuvirod::test_support {

class LogCapture::Sink final : public common::LogSink {
 public:
  void write(const common::LogRecord& record) override {
    std::lock_guard lock(mutex);
    lines.push_back({record.level, std::string(record.target), std::string(record.message)});
  }
  mutable std::mutex mutex;
  std::vector<CapturedLine> lines;
};

LogCapture::LogCapture(std::string_view directives) : sink_(std::make_shared<Sink>()) {
  auto filter = common::LogFilter::parse(directives);
  ROVU_CHECK(filter.has_value(), "LogCapture: bad filter directives");
  // Old sinks go first and the filter is set before the new sink is added, so the capture starts
  // with its own directives in force.
  common::remove_log_sinks();
  common::set_log_filter(*filter);
  common::add_log_sink(sink_);
}

LogCapture::~LogCapture() {
  common::remove_log_sinks();
  common::set_log_filter(common::LogFilter());
}

std::vector<CapturedLine> LogCapture::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  // lines() locks and copies; holding the non-recursive mutex here as well would deadlock.
  for (const auto& line : lines()) out.push_back(line.message);
  return out;
}

bool LogCapture::contains(std::string_view text) const {
  for (const auto& line : lines())
    if (line.message.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace rovuvirod::test_support
