// The engine's shared state, its wake, and the stream-port requests the
// placement of items needs: listings, the head anchor, the refusal latch.
#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Source of each engine's latch_key: the constructor's fetch_add hands out 1, then 2, and so on,
// so two engines in one process never close each other's latch in the shared statistics. A
// PendingLatch left at its default key of 0 matches no engine.
std::atomic<uint64_t> g_next_latch_key{1};

}  // namespace

std::string_view to_text(StreamFailure failure) {
  switch (failure) {
    case StreamFailure::Forbidden:
      return "Forbidden";
    case StreamFailure::Missing:
      return "Missing";
    case StreamFailure::Gone:
      return "Gone";
    case StreamFailure::Unavailable:
      return "Unavailable";
    case StreamFailure::Transport:
      return "Transport";
    case StreamFailure::Unexpected:
      return "Unexpected";
  }
  // Reached only by a value outside the enumerators, since the switch returns for each of them.
  return "Unexpected";
}

std::string_view to_text(ReadOutcome outcome) {
  // Indexed by the enumerator's value, so the words must stay in the order of ReadOutcome:
  // forbidden is 3 and picks the fourth word. An outcome added to the enum needs its word at the
  // same position here, or the lookup shifts or runs past the end.
  static constexpr std::string_view kWords[] = {"ok",        "cancelled",   "not_found",         "forbidden",
                                                "gone",      "unavailable", "object_pending",    "stalled",
                                                "transport", "malformed",   "unexpected_status", "refused"};
  return kWords[static_cast<size_t>(outcome)];
}

ReadStats& read_stats() {
  // Never destroyed: a detached pins worker may drop the last engine, whose
  // destructor closes its latch here, while the process runs its exit.
  static ReadStats& stats = *new ReadStats;
  return stats;
}

void close_latch(ReadStats& stats, uint64_t key, std::chrono::steady_clock::time_point now,
                 uint8_t resolution) {
  // Finding nothing is normal: an engine that was never refused has no pending latch, and its
  // destructor calls this all the same.
  auto it = std::find_if(stats.pending_latches.begin(), stats.pending_latches.end(),
                         [&](const PendingLatch& l) { return l.key == key; });
  if (it == stats.pending_latches.end()) return;
  PendingLatch latch = *it;
  *it = stats.pending_latches.back();  // the last one takes its place
  stats.pending_latches.pop_back();
  // The latch is already off the pending list here, so a ninth sample is only counted in overflow
  // and the latch still ends.
  if (stats.latch_samples.size() >= 8) {
    ++stats.overflow;
    return;
  }
  // A start later than `now` gives 0 rather than a negative duration.
  double millis =
      now < latch.start ? 0.0 : std::chrono::duration<double, std::milli>(now - latch.start).count();
  stats.latch_samples.push_back({millis, latch.cause, resolution});
}

// Also encodes "/", so an id such as "a/b" becomes "a%2Fb" and stays one path segment, and a
// cursor holding "&" cannot start a new query parameter.
std::string encode_segment(std::string_view text) {
  static const auto kSafe = common::PercentSafeSet::unreserved();
  return common::percent_encode(text, kSafe);
}

void warn_unusable(std::string_view path, std::string_view message) {
  ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: {}", path, message));
}

// --- LiveEngine ----------------------------------------------------------------------

LiveEngine::LiveEngine(EngineOptions options, Index index_value)
    : root_path(std::move(options.root_path)),
      index_path(std::move(options.index_path)),
      location_key(std::move(options.location_key)),
      platform(std::move(options.platform)),
      stream(std::move(options.stream)),
      latch_key(g_next_latch_key.fetch_add(1)),
      index(std::move(index_value)) {}

LiveEngine::~LiveEngine() {
  auto& stats = read_stats();
  std::lock_guard lock(stats.mu);
  close_latch(stats, latch_key, std::chrono::steady_clock::now(), 1);
}

// The flag is set under wake_mu so that the engine thread cannot test it, miss the change and then
// sleep through the signal.
void wake_engine(LiveEngine& engine) {
  {
    std::lock_guard lock(engine.wake_mu);
    engine.woken = true;
  }
  engine.wake_cv.notify_one();
}

// The index lock is released before wake_engine takes wake_mu, as the lock order asks. Asking
// twice for an id before a round reads it leaves one entry in the set.
void request_recheck(LiveEngine& engine, const std::string& id) {
  {
    std::lock_guard lock(engine.index_mu);
    engine.index.pending.insert(id);
  }
  wake_engine(engine);
}

void set_recount(LiveEngine& engine) {
  std::lock_guard lock(engine.footprint_mu);
  engine.footprint.recount = true;
}

// --- Listings and anchors -----------------------------------------------------------------

common::Expected<std::vector<WireItem>, StreamFailure> list_children(LiveEngine& engine,
                                                                     std::string_view folder_id) {
  std::string cursor;
  std::vector<WireItem> result;
  for (;;) {
    auto path = fmt::format("/stream/children/{}?cursor={}&limit={}", encode_segment(folder_id),
                            encode_segment(cursor), 1000);
    auto body = stream_fetch(engine, path);
    if (!body) return std::unexpected(body.error());
    auto page = wire::parse_children_page(*body);
    if (!page) {
      warn_unusable(path, page.error().message);
      return std::unexpected(StreamFailure::Transport);
    }
    result.insert(result.end(), std::make_move_iterator(page->items.begin()),
                  std::make_move_iterator(page->items.end()));
    if (!page->next_cursor) return result;
    // A page that points back to the cursor just sent would make this loop ask for it forever.
    if (*page->next_cursor == cursor) {
      warn_unusable(path, "the cursor did not move");
      return std::unexpected(StreamFailure::Transport);
    }
    cursor = *page->next_cursor;
  }
}

// Reads the feed's current position without taking in any changes; the caller decides when to
// store it.
common::Expected<std::string, StreamFailure> fetch_head_anchor(LiveEngine& engine) {
  constexpr std::string_view kPath = "/stream/changes?head=1";
  auto body = stream_fetch(engine, std::string(kPath));
  if (!body) return std::unexpected(body.error());
  auto page = wire::parse_changes_page(*body);
  if (!page) {
    warn_unusable(kPath, page.error().message);
    return std::unexpected(StreamFailure::Transport);
  }
  return std::move(page->anchor);
}

// Tests, fetches without the index lock, then tests again, because the lock may not be held across
// a request. An index that already has an anchor costs no request.
common::Expected<void, StreamFailure> ensure_anchor(LiveEngine& engine) {
  {
    std::lock_guard lock(engine.index_mu);
    if (engine.index.anchor) return {};
  }
  auto anchor = fetch_head_anchor(engine);
  if (!anchor) return std::unexpected(anchor.error());
  std::lock_guard lock(engine.index_mu);
  if (!engine.index.anchor) engine.index.anchor = std::move(*anchor);  // one stored meanwhile wins
  save_index(engine, engine.index);
  return {};
}

}  // namespace rovuvirod::desktop::file_streaming::live
