/*
 * Sends two families of reports to the controller. Reporter queues hydration and eviction reports
 * under mu_; the first send() starts a thread that takes the whole queue, merges evictions and
 * posts in order, and a report that still fails is logged and given up. ReadReporterImpl
 * periodically drains the live read statistics into one numbered batch and keeps it until it is
 * delivered or rejected. Its cycle() runs next_batch, post and take_outcome in that order under
 * one lock, because the pending counts belong to the batch being posted.
 */
#include "file_streaming/reports.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/common/uuid.h"

namespace rovuvirod::desktop::file_streaming {

namespace {

using Json = nlohmann::ordered_json;
constexpr std::string_view kTarget = "rovuvirod_desktop_lib::file_streaming";

// A missing id list is written as null, which differs from an empty list:
// {"itemIds":null,"reason":"platform"}. The ordered JSON type keeps the keys in insertion order.
std::string eviction_body(const EvictionReport& e) {
  Json body;
  body["itemIds"] = e.item_ids ? Json(*e.item_ids) : Json(nullptr);
  body["reason"] = e.user ? "user" : "platform";
  return body.dump();
}

// Keeps the fraction: 1,500,000 ns gives 1.5.
double millis(std::chrono::nanoseconds d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string_view kind_word(bool explicit_fetch) {
  return explicit_fetch ? "hydrate" : "partial";
}
std::string_view scope_word(bool explicit_fetch) {
  return explicit_fetch ? "hydrate" : "range_fetch";
}
// The class is an index into the words, so their order is fixed by the numbering. Values past the
// end take the last word, for example 7 gives "unsuccessful"; the bound has to grow with the
// table.
std::string_view mapped_word(uint8_t result_class) {
  static constexpr std::string_view kWords[] = {"none", "network_unavailable", "access_denied",
                                                "unsuccessful"};
  return kWords[std::min<size_t>(result_class, 3)];
}
// Clamped in the same way: class 5 and anything above it read as "gte_4g".
std::string_view size_word(uint8_t size_class) {
  static constexpr std::string_view kWords[] = {"lt_1m", "1m_8m", "8m_64m", "64m_512m", "512m_4g", "gte_4g"};
  return kWords[std::min<size_t>(size_class, 5)];
}

}  // namespace

// --- Hydrated and evicted reports ---------------------------------------------------------

PostResult post_report(const std::string& body, std::string_view procedure, const ClientFactory& factory,
                       std::shared_ptr<ControllerClient>& client) {
  // The client is made on first need and left in the caller's variable, so the next report can
  // reuse it. Failing to make one counts as Retry and leaves the variable empty.
  if (!client) {
    if (!factory) return {ReportOutcome::Retry, "the controller transport is not written yet"};
    auto made = factory();
    if (!made) return {ReportOutcome::Retry, made.error().message};
    client = *made;
  }
  ControllerRequest request;
  request.method = ControllerRequest::Method::post;
  request.procedure = std::string(procedure);
  request.body = body;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = kReportTimeout;
  auto response = client->send(request);
  if (!response) {
    // Only an unavailable transport is worth another attempt; other send failures are final for
    // this report.
    auto outcome = response.error().kind == common::ErrorKind::unavailable ? ReportOutcome::Retry
                                                                           : ReportOutcome::Rejected;
    return {outcome, response.error().message};
  }
  if (response->status >= 200 && response->status <= 299) return {ReportOutcome::Delivered, {}};
  // Every status outside 200-299 is final here, 503 included, whereas ReadReporterImpl::post
  // retries some of them.
  return {ReportOutcome::Rejected, fmt::format("HTTP {}", response->status)};
}

Reporter::~Reporter() {
  {
    // Set under the mutex so that run() cannot miss the change between testing its condition and
    // going to sleep.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  // Waits for the thread, which posts whatever is still queued before it ends, so destruction can
  // take as long as those requests.
  if (thread_.joinable()) thread_.join();
}

void Reporter::enqueue(Report report) {
  // An empty id list names nothing and is dropped; a missing list is kept, since it is sent as
  // null.
  if (auto* e = std::get_if<EvictionReport>(&report); e && e->item_ids && e->item_ids->empty()) return;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(report));
  }
  cv_.notify_all();
}

void Reporter::send(Report report) {
  // enqueue() takes mu_ itself, so it has to finish before the lock below is taken.
  enqueue(std::move(report));
  std::lock_guard lock(mu_);
  // Checked and set under the lock, so two first calls at the same moment start one thread. The
  // flag stays set when starting fails, and no later call tries again.
  if (started_) return;
  started_ = true;
  try {
    thread_ = common::start_named_thread("file-streaming-reports", [this] { run(); });
  } catch (const std::system_error& e) {
    ROVU_LOG_ERROR(kTarget, fmt::format("[file-streaming] failed to spawn the reporter: {}", e.what()));
    queue_.clear();
    closed_ = true;
  }
}

void Reporter::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      // Closing alone does not end the loop: with two reports queued at close, the wait returns at
      // once, they are drained, and the next pass finds the queue empty and leaves.
      if (queue_.empty()) return;
    }
    drain_once();
  }
}

// Posts everything queued at the moment of the call. The result says whether there was anything to
// send, not whether it arrived.
bool Reporter::drain_once() {
  std::deque<Report> batch;
  {
    std::lock_guard lock(mu_);
    // Swapped out under the lock and processed after it, so callers of enqueue() do not wait for
    // the network.
    batch = std::exchange(queue_, {});
  }
  if (batch.empty()) return false;
  std::vector<std::pair<std::string, std::string_view>> posts;
  std::vector<EvictionReport> groups;  // one per reason, in the order they came
  // Runs before each hydration, so evictions are not merged across one and the order between the
  // two sorts is kept. User [a], platform [b], user [c] become user [a, c] and platform [b]; with
  // a hydration between [a] and [c] they stay separate posts.
  auto flush_groups = [&] {
    for (const auto& g : groups) posts.emplace_back(eviction_body(g), kEvictedProcedure);
    groups.clear();
  };
  for (auto& report : batch) {
    if (auto* h = std::get_if<HydrationReport>(&report)) {
      flush_groups();
      posts.emplace_back(std::move(h->body), kHydratedProcedure);
      continue;
    }
    auto& e = std::get<EvictionReport>(report);
    auto group = std::ranges::find_if(groups, [&](const EvictionReport& g) { return g.user == e.user; });
    if (group == groups.end()) {
      groups.push_back(std::move(e));
    } else if (!group->item_ids || !e.item_ids) {
      // A missing list absorbs the others: [a] merged with a missing list is missing, and stays so
      // for later merges.
      group->item_ids.reset();
    } else {
      // Ids are appended as they come; one that occurs in both reports appears twice.
      group->item_ids->insert(group->item_ids->end(), e.item_ids->begin(), e.item_ids->end());
    }
  }
  flush_groups();
  // Shared by the posts of this batch and released at the end, so each batch starts with a new
  // client.
  std::shared_ptr<ControllerClient> client;
  for (const auto& [body, procedure] : posts) {
    const bool had_client = client != nullptr;
    auto r = post_report(body, procedure, factory_, client);
    // A client that served an earlier post may have lost its connection, so one more attempt is
    // made with a new one. A client made for this very post gets no second attempt.
    if (r.outcome == ReportOutcome::Retry && had_client) {
      client.reset();
      r = post_report(body, procedure, factory_, client);
    }
    if (r.outcome != ReportOutcome::Delivered) {
      // The next post then starts with a new client, also after a plain HTTP rejection.
      client.reset();
      ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] {} not delivered: {}", procedure, r.message));
    }
  }
  return true;
}

// The static object is built by the first call, and the factory of any later call is ignored.
// send_report() passes none, so the call that supplies the factory has to come before the first
// report.
Reporter& process_reporter(ClientFactory factory) {
  static Reporter reporter(std::move(factory));
  return reporter;
}

void send_report(Report report) {
  process_reporter().send(std::move(report));
}

// --- Read reports ---------------------------------------------------------------------------

ReadReporterImpl::ReadReporterImpl(ClientFactory factory)
    : factory_(std::move(factory)), boot_(common::Uuid::random_v4().to_string()) {}

std::optional<ReadReportBatch> ReadReporterImpl::next_batch(SteadyTime now) {
  // A batch awaiting retry is handed out again with the same number and body; meanwhile new
  // statistics keep collecting in the live counters.
  if (pending_) return pending_;
  // Read and reset in one atomic step, so a failure counted at the same time goes to this batch or
  // the next.
  const uint64_t transport_failures = live::transport_failure_count().exchange(0);
  std::vector<live::FetchAggregate> aggregates;
  std::vector<live::FetchSample> samples;
  std::vector<live::LatchSample> latch_samples;
  std::vector<live::PendingLatch> pending_latches;
  uint64_t fetches_seen = 0;
  uint64_t overflow = 0;
  {
    auto& stats = live::read_stats();
    // Held only while the data is moved out; the JSON is built afterwards, so readers recording
    // statistics are not held up.
    std::lock_guard lock(stats.mu);
    aggregates = std::exchange(stats.aggregates, {});
    samples = std::exchange(stats.samples, {});
    latch_samples = std::exchange(stats.latch_samples, {});
    fetches_seen = std::exchange(stats.fetches_seen, 0);
    overflow = std::exchange(stats.overflow, 0);
    // Copied, not taken: these latches are still open, and one that stays open is reported again
    // in later batches with a longer time.
    pending_latches = stats.pending_latches;
  }
  Json latches = Json::array();
  uint64_t resolved = 0;
  for (const auto& l : latch_samples) {
    if (latches.size() >= live::kMaxSamples) break;
    latches.push_back({{"cause", live::to_text(l.cause)},
                       {"latched_ms", l.millis},
                       {"resolution", l.resolution == 0 ? "resolved" : "unresolved"}});
    if (l.resolution == 0) ++resolved;
  }
  // Starts from the records of earlier rejected batches plus the overflow of the live statistics;
  // open latches that find no room are added below.
  uint64_t dropped = dropped_ + overflow;
  for (const auto& l : pending_latches) {
    if (latches.size() >= live::kMaxSamples) {
      ++dropped;
      continue;
    }
    // A latch may have begun after the caller read the clock; it then counts as 0 ms instead of a
    // negative time.
    double ms = now < l.start ? 0.0 : millis(now - l.start);
    latches.push_back({{"cause", live::to_text(l.cause)}, {"latched_ms", ms}, {"resolution", "unresolved"}});
  }
  // With nothing to tell, no sequence number is used up.
  if (aggregates.empty() && samples.empty() && latches.empty() && dropped == 0 && transport_failures == 0)
    return std::nullopt;
  double weight = 1;
  if (!samples.empty()) {
    // Each sample stands for this many fetches: 1000 seen with 250 kept gives a weight of 4.
    // Without samples the division is skipped, and the weight does not fall below 1.
    double q = static_cast<double>(fetches_seen) / static_cast<double>(samples.size());
    if (q > 1) weight = q;
  }
  Json fetches = Json::array();
  uint64_t fetch_count = 0;
  for (const auto& a : aggregates) {
    fetch_count += a.count;
    fetches.push_back({{"read_kind", kind_word(a.explicit_fetch)},
                       {"outcome", live::to_text(a.outcome)},
                       {"mapped_to", mapped_word(a.result_class)},
                       {"scope", scope_word(a.explicit_fetch)},
                       {"count", a.count},
                       {"bytes", a.bytes},
                       {"latency_ms_sum", millis(a.total)},
                       {"latency_ms_max", millis(a.longest)},
                       {"bins", a.bins}});
  }
  Json sample_records = Json::array();
  for (const auto& s : samples)
    sample_records.push_back({{"read_kind", kind_word(s.explicit_fetch)},
                              {"outcome", live::to_text(s.outcome)},
                              {"scope", scope_word(s.explicit_fetch)},
                              {"latency_ms", millis(s.duration)},
                              {"size_bucket", size_word(s.size_class)},
                              {"sample_weight", weight}});
  Json report;
  report["boot"] = boot_;
  report["seq"] = seq_;
  report["client"] = "linux_fuse";
  report["dropped"] = dropped;
  report["fetches"] = std::move(fetches);
  report["latches"] = std::move(latches);
  report["samples"] = std::move(sample_records);
  report["transport_failures"] = transport_failures;
  pending_ = ReadReportBatch{seq_, report.dump()};
  // These counts are kept beside the batch so that take_outcome() can turn them into dropped
  // records if the batch is rejected.
  pending_fetches_ = fetch_count;
  pending_resolved_ = resolved;
  pending_dropped_ = dropped;
  ++seq_;
  // Already included in this batch's figure; a rejection brings it back through pending_dropped_.
  dropped_ = 0;
  return pending_;
}

// Makes a new client for each call. Any failure to make it or to send is a Retry, whatever its
// kind, since the batch is still held and can go again in the next cycle.
ReportOutcome ReadReporterImpl::post(const ReadReportBatch& batch, std::chrono::milliseconds bound) {
  auto client = factory_
                    ? factory_()
                    : common::Result<std::shared_ptr<ControllerClient>>(std::unexpected(common::Error{
                          common::ErrorKind::unavailable, "the controller transport is not written yet"}));
  if (!client) {
    ROVU_LOG_DEBUG(kTarget,
                   fmt::format("[file-streaming] read report not delivered: {}", client.error().message));
    return ReportOutcome::Retry;
  }
  ControllerRequest request;
  request.procedure = std::string(kReadReportProcedure);
  request.body = batch.body;
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout = bound;
  auto response = (*client)->send(request);
  if (!response) {
    ROVU_LOG_DEBUG(kTarget,
                   fmt::format("[file-streaming] read report not delivered: {}", response.error().message));
    return ReportOutcome::Retry;
  }
  const int status = response->status;
  if (status >= 200 && status <= 299) return ReportOutcome::Delivered;
  // Timeout, too many requests and server errors may pass with time; the statuses left over would
  // meet the same body again, so they end the batch.
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) {
    ROVU_LOG_DEBUG(kTarget, fmt::format("[file-streaming] read report deferred: HTTP {}", status));
    return ReportOutcome::Retry;
  }
  ROVU_LOG_WARN(
      kTarget,
      fmt::format("[file-streaming] read report rejected: HTTP {}; its records count as dropped", status));
  return ReportOutcome::Rejected;
}

void ReadReporterImpl::take_outcome(ReadReportBatch, ReportOutcome outcome) {
  // Leaves pending_ in place, which makes next_batch() return the same batch.
  if (outcome == ReportOutcome::Retry) return;
  // A rejected batch with 40 fetches, 2 resolved latches and 3 already dropped adds 45, reported
  // as `dropped` by the next batch.
  if (outcome == ReportOutcome::Rejected) dropped_ += pending_fetches_ + pending_resolved_ + pending_dropped_;
  pending_.reset();
}

void ReadReporterImpl::cycle(SteadyTime now) {
  // Held through the post as well, so anyone else who needs this lock may wait for the request to
  // finish.
  std::lock_guard lock(this->lock());
  auto batch = next_batch(now);
  if (!batch) return;
  auto outcome = post(*batch, kReportTimeout);
  take_outcome(std::move(*batch), outcome);
}

void start_read_reporter(std::shared_ptr<ReadReporterImpl> reporter, common::Clock& clock,
                         std::stop_token stop) {
  static std::once_flag once;
  // One thread for the process: later calls do nothing, even with another reporter. A failed start
  // is caught inside, so it also counts as the one call.
  std::call_once(once, [&] {
    try {
      // The detached thread shares ownership of the reporter but holds the clock by reference, so
      // the clock must outlive it. It sleeps before each cycle, so the first report comes a full
      // period after the start, and it ends when sleep_for returns false.
      common::start_named_thread("file-streaming-telemetry", [reporter, &clock, stop] {
        while (clock.sleep_for(kReadReportPeriod, stop)) reporter->cycle(clock.steady_now());
      }).detach();
    } catch (const std::system_error& e) {
      ROVU_LOG_WARN(kTarget, fmt::format("[file-streaming] failed to spawn the read reporter: {}", e.what()));
    }
  });
}

}  // namespace rovuvirod::desktop::file_streaming
