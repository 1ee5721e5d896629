/*
 * Runs fetch jobs, each known by its jobId, and lets later requests stop them or renew their
 * grants. Starting a job checks the parameters, stores a handle in jobs_ and spawns a task that
 * runs the injected body. The handle is the way to reach a running job: a stop cell carries a word
 * to it, a done cell reports its end, and a channel carries renewals. lock_ guards jobs_ and
 * next_serial_, and is released before anything waits on a job. A task that ends removes its own
 * entry, unless a newer job has taken the id.
 */
#include "consumer_fetch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/strand.hpp>

namespace rovuvirod::blobs::consumer_fetch {

namespace {

// The pointer refers into the given object and is valid only while that object lives unchanged. A
// value that is not an object reads as lacking the key, so nested lookups need no type check of
// their own; a JSON null member is still found.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_at(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

// Closes the stop cell when the last holder of the sending side goes.
struct FetchJobs::StopSender {
  explicit StopSender(std::shared_ptr<StopCell> c) : cell(std::move(c)) {}
  StopSender(const StopSender&) = delete;
  // Closing without a word is also a signal: wait_cancelled then returns "cancelled".
  ~StopSender() { cell->close(); }
  std::shared_ptr<StopCell> cell;
};

// Closes the done cell when the job's task lets go of it.
struct FetchJobs::DoneSender {
  explicit DoneSender(std::shared_ptr<common::async::WatchCell<bool>> c) : cell(std::move(c)) {}
  DoneSender(const DoneSender&) = delete;
  // The close also happens when the body leaves by an exception and the done flag is never set, so
  // a waiting stop_job still wakes.
  ~DoneSender() { cell->close(); }
  std::shared_ptr<common::async::WatchCell<bool>> cell;
};

namespace {
std::unexpected<common::Error> bad_params(std::string message) {
  return common::fail(common::ErrorKind::invalid_argument, std::move(message));
}
}  // namespace

common::Result<std::pair<std::string, FetchParams>> read_fetch_params(const Json& params) {
  FetchParams p;
  auto job_id = string_at(params, "jobId");
  if (!job_id) return bad_params("missing jobId");
  auto file_id = string_at(params, "fileId");
  if (!file_id) return bad_params("missing fileId");
  p.file_id = *file_id;
  auto grant = string_at(params, "grant");
  if (!grant) return bad_params("missing grant");
  p.grant = *grant;
  const Json* origin = member(params, "origin");
  if (!origin) return bad_params("missing origin");
  auto endpoint = string_at(*origin, "endpointId");
  if (!endpoint) return bad_params("missing origin.endpointId");
  p.origin_endpoint_id = *endpoint;
  // Relays are optional, and entries that are not strings are skipped instead of failing the
  // request.
  if (const Json* relays = member(*origin, "relays"); relays && relays->is_array()) {
    for (const Json& r : *relays)
      if (r.is_string()) p.relays.push_back(r.get<std::string>());
  }
  const Json* expect = member(params, "expect");
  if (!expect) return bad_params("missing expect");
  const Json* size = member(*expect, "sizeBytes");
  // A negative or fractional size is refused with the same message as an absent one; 0 is
  // accepted.
  if (!size || !size->is_number_unsigned()) return bad_params("missing expect.sizeBytes");
  p.expected_size = size->get<uint64_t>();
  // Controllers put the expected hash at the top level or inside "expect";
  // two that disagree leave nothing to check against.
  auto top = string_at(params, "blake3");
  auto inside = string_at(*expect, "blake3");
  if (top && inside && *top != *inside) return bad_params("blake3 and expect.blake3 differ");
  // With neither hash given, the field stays unset and the request is still accepted.
  p.blake3 = top ? top : inside;
  // An absent or null "bound" means no team, but one that is present must hold a teamId.
  if (const Json* bound = member(params, "bound"); bound && !bound->is_null()) {
    auto team = string_at(*bound, "teamId");
    if (!team) return bad_params("missing bound.teamId");
    p.team_id = *team;
  }
  return std::make_pair(*job_id, std::move(p));
}

asio::awaitable<std::string> wait_cancelled(std::shared_ptr<StopCell> stop) {
  for (;;) {
    // The version is taken before the value is read. In the other order, a word set between the
    // two steps would already be included in seen, and the wait could miss it.
    uint64_t seen = stop->version();
    if (auto word = stop->read([](const std::optional<std::string>& w) { return w; })) co_return *word;
    if (!co_await stop->changed(seen)) {
      // Closed: a word set just before the close still counts.
      if (auto word = stop->read([](const std::optional<std::string>& w) { return w; })) co_return *word;
      co_return "cancelled";
    }
  }
}

FetchJobs::FetchJobs(std::shared_ptr<control_client::ControlClient> control, JobBody body,
                     asio::any_io_executor ex)
    : control_(std::move(control)), body_(std::move(body)), ex_(std::move(ex)) {}

// Only a refused request is answered here. For an accepted one the request id travels on to the
// body in its JobContext.
asio::awaitable<void> FetchJobs::start_fetch_job(std::string request_id, Json params) {
  auto read = read_fetch_params(params);
  if (!read) {
    std::string class_word = "protocol";
    std::optional<std::string> detail = read.error().message;
    (void)co_await control_->respond_error(std::move(request_id), std::move(class_word), std::move(detail));
    co_return;
  }
  std::string job_id = std::move(read->first);
  auto stop = std::make_shared<StopCell>();
  auto done = std::make_shared<DoneSender>(std::make_shared<common::async::WatchCell<bool>>(false));
  auto renew_ends = common::async::channel<RenewRequest>(1024);
  uint64_t serial;
  {
    std::optional<Handle> replaced;  // dropped after the lock: closes the old job's stop
    auto permit = co_await lock_->acquire();
    // Serials are handed out under the lock, so two jobs started under one id can be told apart.
    serial = next_serial_++;
    // Only the handle owns a StopSender; the task gets the bare cell. If the task held one too,
    // dropping the handle would no longer close the cell, and a replaced job would not learn that
    // it should end.
    Handle h{serial, std::make_shared<StopSender>(stop), done->cell, std::move(renew_ends.first)};
    if (auto it = jobs_.find(job_id); it != jobs_.end()) replaced = std::move(it->second);
    jobs_[job_id] = std::move(h);
  }
  // Each job gets a strand of its own, so its handlers do not run concurrently with one another,
  // while separate jobs may run in parallel if the executor has several threads.
  asio::co_spawn(asio::make_strand(ex_),
                 job_task(std::move(request_id), std::move(read->second), std::move(job_id), serial,
                          std::move(stop), std::move(done), std::move(renew_ends.second)),
                 asio::detached);
}

asio::awaitable<void> FetchJobs::job_task(std::string request_id, FetchParams params, std::string job_id,
                                          uint64_t serial, std::shared_ptr<StopCell> stop,
                                          std::shared_ptr<DoneSender> done,
                                          common::async::Receiver<RenewRequest> renewals) {
  // Keeps this object alive until the task has removed its entry. It requires that the FetchJobs
  // is owned by a shared_ptr; otherwise shared_from_this throws.
  auto self = shared_from_this();
  JobContext job{control_, std::move(request_id), std::move(params), std::move(stop), std::move(renewals)};
  co_await body_(std::move(job));
  done->cell->modify([](bool& v) { v = true; });
  std::optional<Handle> removed;
  {
    auto permit = co_await lock_->acquire();
    // If job 4 was replaced by job 5 under the same id, job 4 finds serial 5 here on ending and
    // leaves the entry alone. Without the comparison it would drop the newer job's handle and so
    // cancel it.
    if (auto it = jobs_.find(job_id); it != jobs_.end() && it->second.serial == serial) {
      removed = std::move(it->second);
      jobs_.erase(it);
    }
  }
}

asio::awaitable<Outcome> FetchJobs::stop_job(Json params, std::string word) {
  auto job_id = string_at(params, "jobId");
  if (!job_id) co_return protocol("missing jobId");
  std::optional<Handle> h;
  {
    auto permit = co_await lock_->acquire();
    if (auto it = jobs_.find(*job_id); it != jobs_.end()) {
      // Taking the handle out under the lock makes one caller the owner of the stop. A second stop
      // for the same id finds no entry and returns at once, even if the job is still winding down.
      h = std::move(it->second);
      jobs_.erase(it);
    }
  }
  // Stopping an unknown or finished job succeeds, so repeating the request does no harm.
  if (!h) co_return Json::object();
  // The handle is held until this coroutine ends, so the word is in place before the cell can
  // close, and the job sees the given word instead of the default.
  h->stop->cell->modify([&](std::optional<std::string>& w) { w = word; });
  auto done = h->done;
  for (;;) {
    uint64_t seen = done->version();
    if (done->read([](bool v) { return v; })) break;
    // A closed cell means that the task is gone, which counts as done even if the flag was never
    // set.
    if (!co_await done->changed(seen)) break;
  }
  co_return Json::object();
}

asio::awaitable<Outcome> FetchJobs::renew_job(Json params) {
  auto job_id = string_at(params, "jobId");
  if (!job_id) co_return protocol("missing jobId");
  auto grant = string_at(params, "grant");
  if (!grant) co_return protocol("missing grant");
  std::shared_ptr<StopSender> stop;
  common::async::Sender<RenewRequest> renewals;
  {
    auto permit = co_await lock_->acquire();
    auto it = jobs_.find(*job_id);
    if (it == jobs_.end()) co_return protocol("unknown jobId");
    // Copies taken under the lock stay usable after it is released, even if the entry is removed
    // in the meantime.
    stop = it->second.stop;
    renewals = it->second.renewals;
  }
  auto ends = common::async::oneshot<RenewReply>();
  auto reply = std::move(ends.second);
  RenewRequest request{*grant, std::move(ends.first)};
  // The send does not wait: a request that cannot be queued right away is answered as unavailable.
  if (renewals.try_send(request) != common::async::TrySend::sent)
    co_return unavailable("job is no longer running");
  // An empty answer means that the job dropped its reply end without using it. A present one holds
  // either the job's own error, passed on unchanged, or the value returned as "exp".
  auto answer = co_await reply.recv();
  if (!answer) co_return unavailable("job ended before renewal completed");
  if (!*answer) co_return std::unexpected(answer->error());
  co_return Json{{"exp", **answer}};
}

}  // namespace rovuvirod::blobs::consumer_fetch
