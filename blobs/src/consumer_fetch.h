// Fetch jobs: the table of running jobs, starting one for "fetch.start",
// stopping ("fetch.cancel", "fetch.pause") and renewing ("fetch.renew").
//
// The fetch itself is the job body, a seam: it answers the "fetch.start"
// request exactly once, watches the stop word and takes renewals while it runs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "control_client.h"
#include "outcome.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/async/watch.h"

namespace rovuvirod::blobs::consumer_fetch {

struct FetchParams {
  std::string file_id;
  std::string grant;
  std::string origin_endpoint_id;
  std::vector<std::string> relays;
  uint64_t expected_size = 0;
  std::optional<std::string> blake3;
  std::optional<std::string> team_id;
  friend bool operator==(const FetchParams&, const FetchParams&) = default;
};

// "fetch.start" params in their fixed order; the first failure's text.
std::expected<std::pair<std::string, FetchParams>, std::string> read_fetch_params(const Json& params);

// Success: the grant's new expiry in ms since the Unix epoch.
using RenewReply = std::expected<uint64_t, Failure>;
struct RenewRequest {
  std::string grant;
  common::async::OneshotSender<RenewReply> reply;
};

// A watched stop word; the sending side closes it when its last holder goes.
using StopCell = common::async::WatchCell<std::optional<std::string>>;

// What a job body gets. It must answer `request_id` exactly once before it
// returns: a result, a failure, or (stopped) the stop word as class with no detail.
struct JobContext {
  std::shared_ptr<control_client::ControlClient> control;
  std::string request_id;
  FetchParams params;
  std::shared_ptr<StopCell> stop;
  common::async::Receiver<RenewRequest> renewals;
};
using JobBody = std::function<asio::awaitable<void>(JobContext)>;

// Waits for a stop word; "cancelled" when the stop channel closes.
asio::awaitable<std::string> wait_cancelled(std::shared_ptr<StopCell> stop);

// This build has no peer connections: the body answers at once with
// "source-unavailable" (or the stop word when already stopped).
JobBody unavailable_job_body();

class FetchJobs : public std::enable_shared_from_this<FetchJobs> {
 public:
  // Each job runs on a strand of its own over `ex`.
  FetchJobs(std::shared_ptr<control_client::ControlClient> control, JobBody body, asio::any_io_executor ex);

  // "fetch.start": answers a rejected request itself, otherwise starts the job.
  asio::awaitable<void> start_fetch_job(std::string request_id, Json params);
  asio::awaitable<Outcome> stop_job(Json params, std::string word);
  asio::awaitable<Outcome> renew_job(Json params);

 private:
  struct StopSender;
  struct DoneSender;
  struct Handle {
    uint64_t serial = 0;
    std::shared_ptr<StopSender> stop;
    std::shared_ptr<common::async::WatchCell<bool>> done;
    common::async::Sender<RenewRequest> renewals;
  };
  asio::awaitable<void> job_task(std::string request_id, FetchParams params, std::string job_id,
                                 uint64_t serial, std::shared_ptr<StopCell> stop,
                                 std::shared_ptr<DoneSender> done,
                                 common::async::Receiver<RenewRequest> renewals);

  std::shared_ptr<control_client::ControlClient> control_;
  JobBody body_;
  asio::any_io_executor ex_;
  std::shared_ptr<common::async::Semaphore> lock_ = std::make_shared<common::async::Semaphore>(1);
  std::map<std::string, Handle> jobs_;  // under lock_
  uint64_t next_serial_ = 1;
};

}  // namespace rovuvirod::blobs::consumer_fetch
