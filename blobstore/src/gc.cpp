/*
 * Runs mark-and-sweep collections over the store, once per interval, until stopped. start spawns
 * run as a detached task and returns the handle that holds the sending end of its stop channel.
 * After each wait, run lets the optional protect callback add hashes to the live list or abort the
 * round, then passes the list to collect. collect widens it to the full live set and deletes
 * listed blobs outside that set, reporting through a sink that run connects to the log.
 */
#include "gc.h"

#include <set>
#include <unordered_set>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "log.h"

namespace rovuvirod::blobstore::gc {

using namespace asio::experimental::awaitable_operators;

namespace {

// Keeps the kind of the underlying error, but takes the text from the call error itself.
Error call_error(const StoreCallError& e) {
  return Error{e.source.kind, e.message()};
}

}  // namespace

// Mark must finish before sweep starts, as both share `live`. A failure in either is sent to the
// sink and also returned; a mark failure returns before anything is deleted. The caller's list is
// copied, not changed.
asio::awaitable<Status> collect(const StoreClient& c, std::vector<Hash>& live_list,
                                const std::function<void(const Event&)>& sink) {
  auto debug = [&](std::string s) { sink(Event{Event::Kind::debug, std::move(s)}); };
  debug(fmt::format("gc: start externally_protected={}", live_list.size()));
  if (auto r = co_await blobs::clear_protected(c); !r) co_return std::unexpected(call_error(r.error()));
  std::unordered_set<Hash, HashHasher> live(live_list.begin(), live_list.end());
  // Mark.
  auto mark = [&]() -> asio::awaitable<Status> {
    debug("traversing tags");
    // A set, so a hash and format named by several tags, or by a tag and a temp tag, is walked
    // once. The same hash in two formats stays as two roots.
    std::set<HashAndFormat> roots;
    ListTagsRequest every{true, true, std::nullopt, std::nullopt};
    auto tags = co_await tags::list(c, std::move(every));
    if (!tags) co_return std::unexpected(call_error(tags.error()));
    for (auto& t : *tags) {
      // One unreadable tag ends the mark: with a root missing, blobs it keeps alive would look
      // dead to the sweep.
      if (!t) co_return std::unexpected(t.error());
      debug(fmt::format("adding root {} {}", t->name.debug(), t->value.debug()));
      roots.insert(t->value);
    }
    debug("traversing temp roots");
    auto temps = co_await tags::list_temp_tags(c);
    if (!temps) co_return std::unexpected(call_error(temps.error()));
    for (const auto& v : *temps) {
      debug(fmt::format("adding temp root {}", v.debug()));
      roots.insert(v);
    }
    for (const auto& root : roots) {
      live.insert(root.hash);
      // A raw root protects itself alone. Other roots are exported and read as a hash sequence,
      // whose entries join the live set; those children are not walked further.
      if (root.format == BlobFormat::raw) continue;
      auto all = ChunkRanges::all();
      auto exported = co_await blobs::export_bao(c, root.hash, std::move(all));
      auto items = co_await blobs::read_hash_seq(std::move(exported));
      for (const auto& item : items) {
        if (item) {
          live.insert(item->second);
        } else {
          sink(Event{Event::Kind::warning,
                     fmt::format("error while traversing hashseq: {}: None", item.error().message)});
        }
      }
    }
    debug(fmt::format("gc mark done. found {} live blobs", live.size()));
    co_return Status{};
  };
  if (auto r = co_await mark(); !r) {
    sink(Event{Event::Kind::error, fmt::format("error during gc mark: {}", r.error().message)});
    co_return r;
  }
  debug(fmt::format("gc: sweep total_protected={}", live.size()));
  auto sweep = [&]() -> asio::awaitable<Status> {
    auto list = co_await blobs::list(c);
    std::vector<Hash> batch;
    int32_t count = 0;
    while (auto item = co_await list.recv()) {
      if (!*item) co_return std::unexpected(item->error());
      if (!live.contains(**item)) {
        batch.push_back(**item);
        ++count;
      }
      // With 250 dead blobs this sends two batches of 100, and the remaining 50 go out after the
      // loop. The exchange leaves `batch` empty for the next round.
      if (batch.size() >= 100) {
        auto full = std::exchange(batch, {});
        if (auto r = co_await blobs::delete_blobs(c, std::move(full), false); !r) {
          co_return std::unexpected(call_error(r.error()));
        }
      }
    }
    if (!batch.empty()) {
      if (auto r = co_await blobs::delete_blobs(c, std::move(batch), false); !r) {
        co_return std::unexpected(call_error(r.error()));
      }
    }
    // Reached once the delete calls have succeeded; the count is reported after the sync does.
    if (auto r = co_await blobs::sync_db(c); !r) co_return std::unexpected(call_error(r.error()));
    debug(fmt::format("deleted {} blobs", count));
    co_return Status{};
  };
  if (auto r = co_await sweep(); !r) {
    sink(Event{Event::Kind::error, fmt::format("error during gc sweep: {}", r.error().message)});
    co_return r;
  }
  debug("gc: done");
  co_return Status{};
}

namespace {

// Parameters are taken by value because the task is detached and outlives the call to start; the
// coroutine keeps its own copies.
asio::awaitable<void> run(StoreClient c, GcOptions options, common::async::Receiver<char> stop) {
  ROVU_LOG_DEBUG(kStoreLog, fmt::format("[gc] gc enabled with interval {}s",
                                        std::chrono::duration<double>(options.interval).count()));
  auto ex = co_await asio::this_coro::executor;
  std::function<void(const Event&)> sink = [](const Event& e) {
    if (e.kind == Event::Kind::debug) ROVU_LOG_DEBUG(kStoreLog, fmt::format("[gc] {}", e.text));
    if (e.kind == Event::Kind::warning) ROVU_LOG_WARN(kStoreLog, fmt::format("[gc] {}", e.text));
    if (e.kind == Event::Kind::error) ROVU_LOG_ERROR(kStoreLog, fmt::format("[gc] {}", e.text));
  };
  std::vector<Hash> live;
  for (;;) {
    // The list is reused between rounds, so hashes protected last time must be dropped before the
    // callback fills it again.
    live.clear();
    // A new timer per round counts the interval from the end of the previous round, so collections
    // never overlap and the first one waits a full interval.
    asio::steady_timer timer(ex, options.interval);
    auto r = co_await (timer.async_wait(asio::use_awaitable) || stop.wait_ready());
    // Index 1 means the stop channel became ready before the timer fired. It is watched during
    // this wait, so a collection already under way runs to its end first.
    if (r.index() == 1) co_return;
    if (options.protect && options.protect(live) == ProtectDecision::abort) {
      ROVU_LOG_INFO(kStoreLog, fmt::format("[gc] abort gc run: protect callback indicated abort"));
      // An abort skips this round and waits again, whereas a failed collection below ends the
      // task.
      continue;
    }
    if (auto res = co_await collect(c, live, sink); !res) {
      ROVU_LOG_ERROR(kStoreLog, fmt::format("[gc] error during gc run: {}", res.error().message));
      co_return;
    }
  }
}

}  // namespace

Handle start(asio::any_io_executor ex, const StoreClient& c, GcOptions options) {
  auto tx_rx = common::async::channel<char>(1);
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  asio::co_spawn(ex, run(c, std::move(options), std::move(rx)), asio::detached);
  return Handle(std::move(tx));
}

}  // namespace rovuvirod::blobstore::gc
