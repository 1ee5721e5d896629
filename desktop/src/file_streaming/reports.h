// Reports to the controller: hydrate outcomes and freed items through one
// channel whose thread ("file-streaming-reports") batches and posts them, and
// the minute's read report built from the read statistics.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "controller_client.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/desktop/file_streaming.h"

namespace rovuvirod::desktop::file_streaming {

inline constexpr std::string_view kHydratedProcedure = "fileStreaming.hydrated";
inline constexpr std::string_view kEvictedProcedure = "fileStreaming.evicted";
inline constexpr std::string_view kReadReportProcedure = "fileStreaming.readReport";
inline constexpr std::chrono::seconds kReportTimeout{5};
inline constexpr std::chrono::seconds kReadReportPeriod{60};

struct HydrationReport {
  std::string body;  // the JSON object, posted as it is
};
struct EvictionReport {
  bool user = true;                                  // reason "user", else "platform"
  std::optional<std::vector<std::string>> item_ids;  // none: no list
};
using Report = std::variant<HydrationReport, EvictionReport>;

using ClientFactory = std::function<common::Result<std::shared_ptr<ControllerClient>>()>;

struct PostResult {
  ReportOutcome outcome = ReportOutcome::Delivered;
  std::string message;
};

// One POST of a report; builds the client into `client` when there is none.
PostResult post_report(const std::string& body, std::string_view procedure, const ClientFactory& factory,
                       std::shared_ptr<ControllerClient>& client);

// The report channel and its thread, started by the first send.
class Reporter {
 public:
  explicit Reporter(ClientFactory factory) : factory_(std::move(factory)) {}
  ~Reporter();  // closes the channel and waits for the thread
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Queues a report (an eviction with an empty list is dropped) and starts
  // the thread when it does not run yet.
  void send(Report report);
  // Queues without starting the thread.
  void enqueue(Report report);
  // Takes everything waiting and posts it as one batch; false when nothing waited.
  bool drain_once();

 private:
  void run();
  ClientFactory factory_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> queue_;
  bool closed_ = false;
  bool started_ = false;
  std::thread thread_;
};

// The process's report channel; `factory` is taken by the first call.
Reporter& process_reporter(ClientFactory factory = {});
// file_streaming::send_report: through the process's channel.
void send_report(Report report);

// The read reporter: the read report of the minute, kept until it is
// delivered or rejected.
class ReadReporterImpl : public ReadReporter {
 public:
  explicit ReadReporterImpl(ClientFactory factory);

  std::optional<ReadReportBatch> next_batch(SteadyTime now) override;
  ReportOutcome post(const ReadReportBatch& batch, std::chrono::milliseconds bound) override;
  void take_outcome(ReadReportBatch batch, ReportOutcome outcome) override;

  const std::string& boot() const { return boot_; }
  uint64_t seq() const { return seq_; }
  uint64_t dropped() const { return dropped_; }

  // One cycle of the telemetry thread, with the lock taken here.
  void cycle(SteadyTime now);

 private:
  ClientFactory factory_;
  std::string boot_;
  uint64_t seq_ = 0;
  uint64_t dropped_ = 0;
  std::optional<ReadReportBatch> pending_;
  uint64_t pending_fetches_ = 0;   // of the pending report: fetch counts
  uint64_t pending_resolved_ = 0;  // latches resolved
  uint64_t pending_dropped_ = 0;   // its own dropped
};

// Starts the "file-streaming-telemetry" thread once per run: every minute
// one cycle of `reporter`, until `stop`.
void start_read_reporter(std::shared_ptr<ReadReporterImpl> reporter, common::Clock& clock,
                         std::stop_token stop);

}  // namespace rovuvirod::desktop::file_streaming
