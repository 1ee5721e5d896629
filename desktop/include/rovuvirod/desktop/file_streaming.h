// File streaming: the share of the account's library as a folder whose
// files hydrate on demand (src/file_streaming/ has the share's records, the
// engine over the cloud-file layer and the service), as the program's other
// parts use it: the service task, the stop at exit and at the uninstall, the
// quit-time flush of the read reports, and the page's share commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/sync.h"

namespace rovuvirod::platform::shell {
struct InvokeCall;
}

namespace rovuvirod::desktop {

struct AppContext;
class ControllerLink;
class ProgramState;
class SessionReader;
namespace ipc {
class TransportCell;
}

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

// Sends the read reports `reporter` still holds (none: nothing to send),
// within 5 seconds on `clock`; logs what it did and never fails.
void quit_flush(common::Clock& clock, ReadReporter* reporter);

}  // namespace file_streaming

// What opening a share item came to.
struct ShareOpenResult {
  std::string outcome;  // "opened", "application_not_installed", "failed", "revealed", "not_listed"
  std::optional<std::string> path;
};

class FileStreaming {
 public:
  virtual ~FileStreaming() = default;
  // The share's service: registrations, engines and reports, for the life
  // of the program (the set-up runs it as a task).
  virtual void run() = 0;
  // At exit: the engines stop, their registrations kept.
  virtual void stop_engines() = 0;
  // Stops every share and removes every registration the program made (the
  // uninstall): none when done, else the text of the step that failed.
  virtual std::optional<std::string> remove_all() = 0;
  // The read reports not sent yet; none without a reporter.
  virtual file_streaming::ReadReporter* read_reporter() = 0;
  // The answer of one of the page's share commands ("file_streaming_status",
  // "file_streaming_reveal", ...); none when `call` names none of them.
  virtual std::optional<common::Result<std::string>> command(const platform::shell::InvokeCall& call) = 0;
  // Opens (or reveals) a share item with its program.
  virtual common::Result<ShareOpenResult> open_share_item(std::string_view item, std::string_view open_with,
                                                          std::optional<std::string_view> application) = 0;
};

// The program's: the share over the cloud-file layer, its stream port
// through the controller's transport `cell`, reports through `controller`,
// the account of `session` (none: signed out). Everything it is given
// outlives it.
std::unique_ptr<FileStreaming> make_file_streaming(const AppContext& app, ProgramState& state,
                                                   const ControllerLink& controller,
                                                   const SessionReader* session,
                                                   std::shared_ptr<ipc::TransportCell> cell);

// --remove-file-streaming: every share of this user's that the program made
// under the data folder `app_data` goes (a mount a crashed program left
// first), the user's own files staying in their folders; the text of a step
// that failed.
std::optional<std::string> remove_file_streaming(const std::filesystem::path& app_data);

}  // namespace rovuvirod::desktop
