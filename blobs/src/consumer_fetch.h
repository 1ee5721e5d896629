// Fetch jobs: the table of running jobs, starting one for "fetch.start",
// stopping ("fetch.cancel", "fetch.pause") and renewing ("fetch.renew"), and
// the job itself: it dials the origin on "rovuvirod/original/1", presents the
// grant, waits while the origin prepares, checks Ready against what the
// controller expects, fetches the missing ranges of the blob verified into
// the store and tags it "original/" followed by the file id.
//
// The job body is a seam (tests script it): it answers the "fetch.start"
// request exactly once, watches the stop word and takes renewals while it
// runs.
//
// The blob is tagged as soon as its first verified bytes are stored, so that
// a stopped or failed fetch keeps them for the next. The origin's word alone
// does not name the content: with an expected hash ("blake3" at the top
// level or inside "expect"; both given must agree) the Ready hash must equal
// it; without, where Ready announced an XXH3 digest (16 or 32 hex digits),
// the complete blob must match it, or it fails "source-changed" and loses
// its tag. Any other xxh3 text is the origin's own and passes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "control_client.h"
#include "endpoint_setup.h"
#include "outcome.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/async/watch.h"
#include "rovuvirod/common/error.h"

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

// "fetch.start" params in their fixed order; the first failure's text
// ("blake3 and expect.blake3 differ" after the size) as an invalid argument.
common::Result<std::pair<std::string, FetchParams>> read_fetch_params(const Json& params);

// Success: the grant's new expiry in ms since the Unix epoch.
using RenewReply = common::Expected<uint64_t, Failure>;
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

// What the real job body uses of the service.
struct FetchDeps {
  FetchDeps(std::shared_ptr<endpoint_setup::Endpoint> e, blobstore::StoreClient s, asio::any_io_executor r)
      : endpoint(std::move(e)), store(std::move(s)), runtime(std::move(r)) {}
  std::shared_ptr<endpoint_setup::Endpoint> endpoint;
  blobstore::StoreClient store;
  asio::any_io_executor runtime;
  std::chrono::milliseconds progress_interval{250};
};
JobBody fetch_job_body(std::shared_ptr<FetchDeps> deps);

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
