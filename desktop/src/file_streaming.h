// What the shell's exit path needs of file streaming: the read-report
// reporter and the quit-time flush of the reports it still holds.
//
// ReadReporter is the seam to the file-streaming service, which queues the
// read reports and posts them to the controller; this build has no such
// service, so the flush finds nothing to send.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::desktop {

class App;

namespace file_streaming {

enum class ReportOutcome : uint8_t { Delivered, Retry, Rejected };
std::string_view outcome_word(ReportOutcome outcome);  // "Delivered", "Retry", "Rejected"

// One batch of read reports, as the reporter hands it out.
struct ReadReportBatch {
  uint64_t id = 0;
  std::string body;  // the JSON the controller receives
};

// The process's read-report reporter. Its lock is held around every use and
// may be tried without waiting; a post in flight holds it.
class ReadReporter {
 public:
  virtual ~ReadReporter() = default;
  std::mutex& lock() { return mutex_; }

  // With the lock held: the next queued batch due at `now`, taken out of the queue.
  virtual std::optional<ReadReportBatch> next_batch(SteadyTime now) = 0;
  // With the lock held: posts one batch as "fileStreaming.readReport" within `bound`.
  virtual ReportOutcome post(const ReadReportBatch& batch, std::chrono::milliseconds bound) = 0;
  // With the lock held: takes the batch back with its outcome (requeued or dropped).
  virtual void take_outcome(ReadReportBatch batch, ReportOutcome outcome) = 0;

 private:
  std::mutex mutex_;
};

inline constexpr std::chrono::seconds kQuitFlushBound{5};
inline constexpr std::chrono::milliseconds kQuitFlushRetry{20};

// Sends the read reports the reporter still holds, within 5 seconds; logs
// what it did and never fails.
void quit_flush(App& app);

}  // namespace file_streaming
}  // namespace rovuvirod::desktop
