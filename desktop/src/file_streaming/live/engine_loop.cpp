// The "file-streaming-engine" thread of a share: a start-up check of the
// placeholders on disk, then rounds that follow the controller's change feed,
// read the pending items again, settle found copies and probe a refusal.
#include <fmt/format.h>

#include <algorithm>

#include <unordered_set>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// Together with kFeedLimit this bounds a round's feed reading to 50 requests asking for 200
// changes each, 10,000 in all, so pending items and found copies get their turn during a long
// backlog.
constexpr size_t kPagesPerRound = 50;
constexpr size_t kFeedLimit = 200;
// Bounds the orphans that one start-up check tries to settle; those past the limit stay on disk in
// that pass.
constexpr uint64_t kOrphanChecks = 256;

std::atomic<int64_t> g_round_ms{30000};

// A page may name an item more than once; its last word on the item holds.
std::vector<WireItem> last_of_each(std::vector<WireItem> items) {
  std::unordered_set<std::string> seen;
  std::vector<WireItem> out;
  // Walking backwards meets an item's last word first: [a1, b1, a2] collects a2, b1 and, reversed,
  // gives b1, a2.
  for (auto it = items.rbegin(); it != items.rend(); ++it)
    if (seen.insert(it->id).second) out.push_back(std::move(*it));
  std::ranges::reverse(out);
  return out;
}

// Holds population_lock from planning to applying, so no other holder of it changes placements in
// between. The index lock covers only the planning, since applying may call into the cloud-file
// layer.
void apply_under_population_lock(LiveEngine& engine, const std::vector<WireItem>& items,
                                 const std::vector<std::string>& deleted) {
  std::lock_guard population(engine.population_lock);
  std::vector<Change> plan;
  {
    std::lock_guard lock(engine.index_mu);
    plan = plan_changes(engine.index, items, deleted);
  }
  apply_plan(engine, plan);
}

// Lists every populated folder again after the feed's anchor expired; the
// anchor moves to the head only when every folder was handled.
void relist(LiveEngine& engine) {
  // Taken before the listings: a change made while they run lies after this anchor and comes again
  // through the feed. An anchor taken afterwards would skip it.
  auto head = fetch_head_anchor(engine);
  if (!head) return;
  ROVU_LOG_INFO(kLog, "[file-streaming] the feed anchor expired; re-listing the share");
  // The ids are copied out because the index lock cannot be held across the listing requests
  // below.
  std::vector<std::string> folders;
  {
    std::lock_guard lock(engine.index_mu);
    for (const auto& [id, entry] : engine.index.entries)
      if (auto* f = std::get_if<FolderShape>(&entry.shape); f && f->populated) folders.push_back(id);
    if (engine.index.root_populated) folders.emplace_back(kRootItem);
  }
  for (const auto& folder : folders) {
    {
      std::lock_guard lock(engine.index_mu);
      // Handling an earlier folder may have removed this one or ended its populated state.
      if (!engine.index.folder_populated(folder)) continue;
    }
    auto items = list_children(engine, folder);
    // A missing folder counts as deleted and the pass goes on. Another failure ends the pass with
    // the old anchor kept, so a later round meets the expired anchor and lists again.
    if (!items && items.error() == StreamFailure::Missing) {
      apply_under_population_lock(engine, {}, {folder});
      continue;
    }
    if (!items) return;
    auto listed = last_of_each(std::move(*items));
    std::set<std::string> ids;
    for (const auto& item : listed) ids.insert(item.id);
    std::vector<std::string> deleted;
    {
      std::lock_guard lock(engine.index_mu);
      // The children the index knows but the listing lacks: with a, b, c known and a, c, d listed,
      // only b is deleted, while d reaches the planning as a listed item.
      if (auto kids = engine.index.children.find(folder); kids != engine.index.children.end())
        for (const auto& child : kids->second)
          if (!ids.count(child)) deleted.push_back(child);
    }
    apply_under_population_lock(engine, listed, deleted);
  }
  std::lock_guard population(engine.population_lock);
  std::lock_guard lock(engine.index_mu);
  engine.index.anchor = std::move(*head);
  save_index(engine, engine.index);
}

void follow_feed(LiveEngine& engine) {
  std::optional<std::string> anchor;
  {
    std::lock_guard lock(engine.index_mu);
    anchor = engine.index.anchor;
  }
  // Without an anchor there is no position to read from; this round only obtains one, and the feed
  // is read from the next round on.
  if (!anchor) {
    (void)ensure_anchor(engine);
    return;
  }
  for (size_t page_number = 1; page_number <= kPagesPerRound; ++page_number) {
    auto path = fmt::format("/stream/changes?anchor={}&limit={}", encode_segment(*anchor), kFeedLimit);
    auto body = stream_fetch(engine, path);
    if (!body) return;
    auto page = wire::parse_changes_page(*body);
    if (!page) {
      warn_unusable(path, page.error().message);
      return;
    }
    if (page->anchor_expired) return relist(engine);
    {
      // One hold of population_lock covers the page's plan, its changes and its anchor. The anchor
      // is stored last, so a stop in between makes the page come again instead of being skipped.
      std::lock_guard population(engine.population_lock);
      std::vector<Change> plan;
      {
        std::lock_guard lock(engine.index_mu);
        plan = plan_changes(engine.index, last_of_each(std::move(page->updated)), page->deleted_ids);
      }
      apply_plan(engine, plan);
      std::lock_guard lock(engine.index_mu);
      engine.index.anchor = page->anchor;
      save_index(engine, engine.index);
    }
    if (!page->more_coming) return;
    // More pages wait but the round's share is used up; the wake makes the next round start
    // without the usual pause, from the anchor just stored.
    if (page_number == kPagesPerRound) return wake_engine(engine);
    anchor = page->anchor;
  }
}

void read_pending(LiveEngine& engine) {
  std::set<std::string> pending;
  {
    std::lock_guard lock(engine.index_mu);
    // Takes the whole set at once, so an id added while the loop runs goes into the fresh set and
    // waits for the next round.
    pending = std::exchange(engine.index.pending, {});
  }
  for (const auto& id : pending) {
    auto item = fetch_item(engine, id);
    // The item's state is unknown, so nothing on disk is touched and the id goes back for a later
    // round. No wake is sent, which keeps a failing port from being asked in a tight loop.
    if (!item && item.error() != StreamFailure::Missing) {
      std::lock_guard lock(engine.index_mu);
      engine.index.pending.insert(id);
      continue;
    }
    // A Missing answer, an answer without an item and an item of an unknown kind all end as a
    // deletion.
    const bool gone = !item || !*item || !wire::known_kind((*item)->kind);
    if (gone)
      apply_under_population_lock(engine, {}, {id});
    else
      apply_under_population_lock(engine, {**item}, {});
  }
}

void settle_found_copies(LiveEngine& engine) {
  std::map<fs::path, std::string> found;
  {
    std::lock_guard lock(engine.found_mu);
    found = std::exchange(engine.found_copies, {});
  }
  for (const auto& [path, id] : found) {
    // The identity is read from disk again, and it, not the id recorded with the path, decides the
    // placement. A path that no longer reads as a placeholder is dropped.
    auto reading = read_placeholder(*engine.platform, path);
    if (!reading) continue;
    const auto& item_id = reading->identity.item_id;
    auto placement = classify_placement(engine, path, item_id, reading->file_id);
    // Only 0, not removed but worth another try, queues the path again for the next round.
    if (settle_copy(engine, path, placement, item_id) == 0) {
      std::lock_guard lock(engine.found_mu);
      engine.found_copies.emplace(path, item_id);
    }
  }
}

}  // namespace

// A wait already under way keeps its old length; the next one uses the new value.
void set_round_interval(std::chrono::milliseconds interval) {
  g_round_ms = interval.count();
}

// Compares disk and index in two steps: it walks the populated folders, settling copies and
// orphans and noting versions, then requests a refresh for each item whose version differs from
// the index.
void startup_check(LiveEngine& engine) {
  const auto start = std::chrono::steady_clock::now();
  auto& platform = *engine.platform;
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(engine.index_mu);
    for (const auto& [id, entry] : engine.index.entries)
      if (engine.index.folder_populated(id))
        if (auto rel = engine.index.relative_path(id)) folders.push_back(engine.root_path / *rel);
    if (engine.index.root_populated) folders.push_back(engine.root_path);
  }
  uint64_t read = 0, strays = 0, orphans_removed = 0, orphans_checked = 0;
  std::vector<std::pair<std::string, std::string>> in_place;  // id, version on disk
  for (const auto& folder : folders) {
    auto listing = platform.list_directory(folder);
    if (!listing) continue;
    for (const auto& found : *listing) {
      // Subfolders are not descended into here; a populated one has its own entry in `folders`.
      if (found.attributes & cf::kAttributeDirectory) continue;
      // Name surrogates, such as symbolic links and mount points, stand for another place, so they
      // are not read as the share's files.
      if ((found.attributes & cf::kAttributeReparsePoint) &&
          (found.reparse_tag & cf::kReparseTagNameSurrogate))
        continue;
      const fs::path path = folder / found.name;
      auto reading = read_placeholder(platform, path);
      if (!reading) continue;
      ++read;
      const auto& id = reading->identity.item_id;
      switch (classify_placement(engine, path, id, reading->file_id)) {
        case PlacementClass::in_place:
          in_place.emplace_back(id, reading->identity.content_version);
          break;
        case PlacementClass::copy:
          if (settle_copy(engine, path, PlacementClass::copy, id) == 1) ++strays;
          break;
        case PlacementClass::orphan:
          if (orphans_checked < kOrphanChecks) {
            ++orphans_checked;
            if (settle_copy(engine, path, PlacementClass::orphan, id) == 1) ++orphans_removed;
          }
          break;
        case PlacementClass::unknown:
          break;
      }
    }
  }
  std::map<std::string, std::string> stale;  // id -> version on disk; the last placeholder counts
  {
    // An id found in place more than once keeps the version read last. An id no longer in the
    // index is left out below, as there is no version to compare it with.
    std::map<std::string, std::string> last;
    for (auto& [id, version] : in_place) last[id] = version;
    std::lock_guard lock(engine.index_mu);
    for (auto& [id, version] : last) {
      auto it = engine.index.entries.find(id);
      if (it != engine.index.entries.end() && it->second.content_version != version) stale[id] = version;
    }
  }
  // Measured before the refreshes are requested, so it covers the disk walk alone. The average
  // divides by at least 1: 3000 µs over 12 placeholders logs 250, and an empty share divides by 1.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count();
  ROVU_LOG_INFO(
      kLog, fmt::format("[file-streaming] start-up check read {} placeholders, {} stale, {} strays retired, "
                        "{} orphans removed, elapsed {} ms, {} µs per file read",
                        read, stale.size(), strays, orphans_removed,
                        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(),
                        static_cast<uint64_t>(micros) / std::max<uint64_t>(read, 1)));
  for (const auto& [id, version] : stale) {
    bool marked;
    {
      std::lock_guard lock(engine.index_mu);
      // The refresh is requested only when mark_stale reports true, and after the index lock is
      // released.
      marked = engine.index.mark_stale(id);
    }
    if (marked) request_refresh(engine, id, version, "the start-up check");
  }
}

void engine_round(LiveEngine& engine) {
  follow_feed(engine);
  read_pending(engine);
  {
    std::lock_guard lock(engine.index_mu);
    // Stores what read_pending did to the pending set, including the ids it put back.
    save_index(engine, engine.index);
  }
  settle_found_copies(engine);
  // While reads are refused, one request for the root item per round tests the port; its answer is
  // not used here.
  if (engine.reads_refused) (void)fetch_item(engine, kRootItem);
}

void run_engine(const std::shared_ptr<LiveEngine>& engine) {
  startup_check(*engine);
  for (;;) {
    {
      std::unique_lock lock(engine->wake_mu);
      // `woken` starts out true, so the first round follows the start-up check without a wait.
      // Later waits end on a wake, a stop or the interval.
      if (!engine->woken)
        engine->wake_cv.wait_for(lock, std::chrono::milliseconds(g_round_ms.load()),
                                 [&] { return engine->woken || engine->stopping.load(); });
      // Cleared before the round, not after, so a wake that arrives during the round leads
      // straight to another one.
      engine->woken = false;
    }
    // Tested between rounds only: a round that has begun runs to its end.
    if (engine->stopping) return;
    engine_round(*engine);
  }
}

}  // namespace rovuvirod::desktop::file_streaming::live
