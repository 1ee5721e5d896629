// Populating folders from the controller's listings, placing one item on
// demand with the folders above it, and what the share holds on disk.
#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop::file_streaming::live {

// There are three outcomes: an error when the controller could not be read, an empty optional when
// it lists no such item, and the item itself.
common::Expected<std::optional<WireItem>, StreamFailure> fetch_item(LiveEngine& engine, std::string_view id) {
  auto path = fmt::format("/stream/item/{}", encode_segment(id));
  auto body = stream_fetch(engine, path);
  if (!body) return std::unexpected(body.error());
  bool was_refused;
  {
    auto& stats = read_stats();
    std::lock_guard lock(stats.mu);
    // The exchange reads and clears the flag in one step, so of several fetches that succeed
    // together one closes the latch and logs the recovery.
    was_refused = engine.reads_refused.exchange(false);
    if (was_refused) close_latch(stats, engine.latch_key, std::chrono::steady_clock::now(), 0);
  }
  if (was_refused) ROVU_LOG_INFO(kLog, "[file-streaming] the controller answers again; reads resume");
  auto items = wire::parse_item(*body);
  if (!items) {
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {}: {}", path, items.error().message));
    // An answer that does not parse is treated like a failed transfer, not like a missing item, so
    // callers do not conclude that the item is gone.
    return std::unexpected(StreamFailure::Transport);
  }
  if (items->empty()) return std::optional<WireItem>();
  return std::optional<WireItem>(std::move(items->front()));
}

common::Expected<std::vector<PlacementRecord>, StreamFailure> list_folder(LiveEngine& engine,
                                                                          std::string_view folder_id) {
  if (auto r = ensure_anchor(engine); !r) return std::unexpected(r.error());
  auto items = list_children(engine, folder_id);
  if (!items) return std::unexpected(items.error());
  // The lock is taken after the listing has arrived, so the index is not blocked during a network
  // request. The names are then fitted to the index as it is now.
  std::lock_guard lock(engine.index_mu);
  return plan_names(engine.index, folder_id, *items);
}

// Turns the outcome of a creation round into index entries. The disk is read first, without the
// lock, and then all entries, the populated flag and the saving follow under a single lock.
void record_population(LiveEngine& engine, std::string_view folder_id,
                       const std::vector<PlacementRecord>& records, const std::vector<bool>& created) {
  auto folder = placement_path(engine, folder_id);
  enum Outcome : uint8_t { placed, adopted, not_placed };
  std::vector<Outcome> outcomes;
  std::vector<std::string> versions(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    // A record with no matching flag counts as not created and is looked up on disk.
    if (i < created.size() && created[i]) {
      outcomes.push_back(placed);
      continue;
    }
    // Creation may have failed because this item's placeholder was there already. The identity on
    // disk decides between adopting it and leaving the item out.
    auto reading = folder ? read_identity_at(*engine.platform, *folder / records[i].name) : std::nullopt;
    if (reading && reading->identity.item_id == records[i].item.id) {
      outcomes.push_back(adopted);
      versions[i] = reading->identity.content_version;
    } else {
      outcomes.push_back(not_placed);
    }
  }
  std::vector<std::pair<std::string, std::string>> refresh;
  {
    std::lock_guard lock(engine.index_mu);
    Index& index = engine.index;
    std::string parent(folder_id);
    for (size_t i = 0; i < records.size(); ++i) {
      const auto& r = records[i];
      if (outcomes[i] == not_placed) {
        ROVU_LOG_INFO(kLog,
                      fmt::format("[file-streaming] {} not placed: its name is taken on disk", r.item.id));
        continue;
      }
      index.put_entry(r.item.id, entry_from(r, parent));
      // The entry carries the listed version. If the adopted file has another one, the item is
      // marked stale, and a refresh is queued when mark_stale says so.
      if (outcomes[i] == adopted && versions[i] != r.item.content_version && index.mark_stale(r.item.id))
        refresh.emplace_back(r.item.id, versions[i]);
    }
    // The root keeps its flag on the index itself, as it has no entry. The flag is set even if
    // some names were taken, so those items do not cause the folder to be listed again.
    if (folder_id == kRootItem) {
      index.root_populated = true;
    } else if (auto it = index.entries.find(parent); it != index.entries.end()) {
      if (auto* f = std::get_if<FolderShape>(&it->second.shape)) f->populated = true;
    }
    save_index(engine, index);
  }
  // Sent after the index lock is released, since request_refresh takes another lock and wakes the
  // engine.
  for (const auto& [id, version] : refresh) request_refresh(engine, id, version, "an adopted copy");
}

common::Expected<void, StreamFailure> populate_folder(LiveEngine& engine, std::string_view folder_id) {
  {
    std::lock_guard lock(engine.index_mu);
    // A folder that is done returns at once, which makes repeated calls cheap. place_item relies
    // on this when it walks down through folders that are partly populated.
    if (engine.index.folder_populated(folder_id)) return {};
  }
  auto path = placement_path(engine, folder_id);
  if (!path) return std::unexpected(StreamFailure::Missing);
  auto records = list_folder(engine, folder_id);
  if (!records) return std::unexpected(records.error());
  auto [kept, infos] = build_create_infos(std::move(*records));
  auto& platform = *engine.platform;
  if (!infos.empty()) {
    // A failure of the batch is not the end: the single results are read below, and a name in use
    // may turn out to be an adopted placeholder.
    if (cf::HResult hr = create_placeholders(platform, *path, infos); cf::failed(hr))
      ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] create placeholders in {}: {}", path->string(),
                                       cf::hresult_text(hr)));
  }
  // Windows stops asking for a folder once it is marked complete.
  cf::HResult marked;
  {
    // Metadata and identity are left out, so the update changes the flag alone. The block closes
    // the handle before the work goes on.
    auto handle = open_with_oplock(platform, *path, cf::kOpenFlagNone);
    marked = handle
                 ? update_placeholder(platform, *handle,
                                      {std::nullopt, std::nullopt, cf::kUpdateFlagDisableOnDemandPopulation})
                 : handle.error();
  }
  if (cf::failed(marked))
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] mark {} populated: {}", path->string(),
                                    cf::hresult_text(marked)));
  std::vector<bool> created;
  // The flags line up with kept, because build_create_infos returns both lists in the same order.
  for (const auto& info : infos) created.push_back(!cf::failed(info.result));
  record_population(engine, folder_id, kept, created);
  return {};
}

common::Expected<std::optional<fs::path>, StreamFailure> place_item(LiveEngine& engine, std::string_view id) {
  // The index alone is not enough: the file must also be on disk. If either is missing, the item
  // is fetched and placed.
  if (auto path = placement_path(engine, id); path && engine.platform->find_first_file(*path)) return path;
  auto item = fetch_item(engine, id);
  if (!item) return std::unexpected(item.error());
  // An empty path says that the item does not exist or cannot be placed, which is an answer and
  // not a failure.
  if (!*item || item_source(**item).kind == ItemSource::not_placeable) return std::optional<fs::path>();
  // The ancestors up to the first the index knows; they only show the way up.
  if (!(*item)->parent_id) return std::unexpected(StreamFailure::Missing);
  std::vector<std::string> chain;
  std::string next = *(*item)->parent_id;
  size_t read = 0;
  // Example: the item lies in C, C in B and B in the root, and the index knows neither B nor C.
  // The chain becomes C, B, root after two fetches, and the loop below populates root, B, C.
  for (;;) {
    chain.push_back(next);
    {
      std::lock_guard lock(engine.index_mu);
      if (next == kRootItem || engine.index.entries.count(next)) break;
    }
    // The limit also ends the walk when the listed parents form a loop.
    if (read == kMaxPlacementDepth) return std::unexpected(StreamFailure::Unexpected);
    auto ancestor = fetch_item(engine, next);
    if (!ancestor) return std::unexpected(ancestor.error());
    if (!*ancestor || !(*ancestor)->parent_id) return std::unexpected(StreamFailure::Missing);
    ++read;
    next = *(*ancestor)->parent_id;
  }
  // Goes from the top down, because a folder has no path until its parent has been populated. The
  // lock is taken anew for each folder, so other population can run in between.
  for (auto folder = chain.rbegin(); folder != chain.rend(); ++folder) {
    std::lock_guard lock(engine.population_lock);
    if (auto r = populate_folder(engine, *folder); !r) return std::unexpected(r.error());
  }
  // Populating the parent normally places the item. It is still absent if the parent was populated
  // before the item appeared, and then it is applied alone.
  if (!placement_path(engine, id)) {
    std::lock_guard lock(engine.population_lock);
    apply_item(engine, **item);
  }
  return placement_path(engine, id);
}

std::vector<std::shared_ptr<LiveEngine>> served_engines(LiveRoots& roots) {
  std::lock_guard lock(roots.mu);
  std::vector<std::shared_ptr<LiveEngine>> out;
  // The shared pointers keep the engines alive after the lock is released, so callers can do slow
  // work without blocking the roots.
  for (auto& [name, root] : roots.roots) out.push_back(root->engine);
  return out;
}

std::optional<fs::path> locate_item(LiveRoots& roots, std::string_view id) {
  for (auto& engine : served_engines(roots)) {
    // An engine that fails or does not know the item is passed over, and the first path found
    // wins.
    auto placed = place_item(*engine, id);
    if (placed && *placed) return *placed;
  }
  return std::nullopt;
}

// --- Copies and orphans -------------------------------------------------------------------

PlacementClass classify_placement(LiveEngine& engine, const fs::path& path, std::string_view item_id,
                                  FileId file) {
  auto placed = placement_path(engine, item_id);
  if (!placed) return PlacementClass::orphan;
  if (lower_full(placed->string()) == lower_full(path.string())) return PlacementClass::in_place;
  auto reading = read_placeholder(*engine.platform, *placed);
  // If the item's own placement cannot be confirmed, the class is unknown, and settle_copy then
  // leaves the file alone.
  if (!reading || reading->identity.item_id != item_id) return PlacementClass::unknown;
  // Two different paths can lead to the same file, so the file ids decide between in place and
  // copy.
  return reading->file_id == file ? PlacementClass::in_place : PlacementClass::copy;
}

// Returns 1 when the file was removed, 0 when it should go but is open or could not be deleted,
// and 2 when it is left where it is.
int settle_copy(LiveEngine& engine, const fs::path& path, PlacementClass placement,
                const std::string& item_id) {
  std::string_view reason;
  if (placement == PlacementClass::copy) {
    reason = "a copy";
  } else if (placement == PlacementClass::orphan) {
    // An orphan goes only when the controller says the item is no more.
    auto request = fmt::format("/stream/item/{}", encode_segment(item_id));
    auto answer = engine.stream->get(request);
    if (!answer) {
      ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] {}: {}", request, answer.error().message));
      return 2;
    }
    // Both the status and the exact text are required. A 404 with another body, or any other
    // answer, does not prove that the item is gone.
    if (answer->status != 404 || answer->body != "no_such_item") return 2;
    reason = "an orphan";
  } else {
    return 2;
  }
  std::lock_guard population(engine.population_lock);
  auto& platform = *engine.platform;
  auto reading = read_placeholder(platform, path);
  if (!reading || reading->identity.item_id != item_id) return 2;
  // The request above ran without the lock, so the identity and the class are read again under it.
  // If either has changed in the meantime, nothing is deleted.
  if (classify_placement(engine, path, item_id, reading->file_id) != placement) return 2;
  bool open = held_open_elsewhere(engine, path);
  if (reading->in_sync && !open) {
    if (cf::HResult hr = platform.delete_file(path); cf::failed(hr)) {
      auto error = cf::hresult_text(hr);
      if (note_once(engine, item_id, fmt::format("{} {}: {}", reason, path.string(), error)))
        ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] {} of {} at {} not removed: {}", reason, item_id,
                                        path.string(), error));
      return 0;
    }
    ROVU_LOG_INFO(kLog,
                  fmt::format("[file-streaming] removed {} of {} at {}", reason, item_id, path.string()));
    return 1;
  }
  // An unchanged file that is merely open gives 0, while one the user wrote to falls through to 2
  // and stays.
  if (reading->in_sync) {
    if (note_once(engine, item_id, fmt::format("held {} {}", reason, path.string())))
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] kept {} of {} at {}: open elsewhere", reason, item_id,
                                      path.string()));
    return 0;
  }
  if (note_once(engine, item_id, fmt::format("modified {} {}", reason, path.string())))
    ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] kept {} of {} at {}: written to since it was placed",
                                    reason, item_id, path.string()));
  return 2;
}

// --- Footprint and hydration totals ----------------------------------------------------------

std::optional<std::pair<std::string, fs::path>> entry_path_locked(const LiveEngine& engine,
                                                                  const Index& index, const std::string& id) {
  auto rel = index.relative_path(id);
  if (!rel) return std::nullopt;
  return std::pair{id, engine.root_path / *rel};
}

std::vector<std::pair<std::string, fs::path>> placed_files(LiveEngine& engine) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::lock_guard lock(engine.index_mu);
  for (const auto& [id, entry] : engine.index.entries) {
    if (std::holds_alternative<FolderShape>(entry.shape)) continue;
    // Uses the locked form because index_mu is already held here. An entry whose path cannot be
    // built is skipped.
    if (auto placed = entry_path_locked(engine, engine.index, id)) out.push_back(std::move(*placed));
  }
  return out;
}

// Returns the last measured value at once and does not wait. A new count runs on its own thread,
// one at a time.
std::optional<uint64_t> request_footprint(const std::shared_ptr<LiveEngine>& engine) {
  std::lock_guard lock(engine->footprint_mu);
  auto& fp = engine->footprint;
  if (fp.recount && !fp.running) {
    // Cleared before the thread starts, so a change during the count can ask for another one.
    fp.recount = false;
    fp.running = true;
    try {
      // The thread is detached, and its captured pointer keeps the engine alive until the count is
      // done.
      common::start_named_thread("file-streaming-footprint", [engine] {
        measure_footprint(engine);
      }).detach();
    } catch (const std::system_error&) {
      fp.running = false;  // not tried again until a recount is asked for
    }
  }
  return fp.last;
}

void measure_footprint(const std::shared_ptr<LiveEngine>& engine) {
  uint64_t sum = 0;
  auto& platform = *engine->platform;
  for (const auto& [id, path] : placed_files(*engine)) {
    auto handle = open_with_oplock(platform, path, cf::kOpenFlagNone);
    if (!handle) continue;
    // Counts the bytes present on disk and not the size of the file: one of 10 MB with 2 MB
    // downloaded adds 2 MB. Files that cannot be opened are left out of the sum.
    if (auto info = platform.placeholder_info(*handle); info && info->on_disk_data_size > 0)
      sum += static_cast<uint64_t>(info->on_disk_data_size);
  }
  ROVU_LOG_DEBUG(kLog, fmt::format("[file-streaming] footprint {} bytes", sum));
  std::lock_guard lock(engine->footprint_mu);
  engine->footprint.last = sum;
  engine->footprint.running = false;
}

std::optional<std::pair<uint64_t, uint64_t>> hydrating_totals(LiveEngine& engine) {
  std::lock_guard lock(engine.activity_mu);
  // No running reads gives nullopt, which is different from reads that have received nothing yet.
  if (engine.activity.active_reads.empty()) return std::nullopt;
  std::pair<uint64_t, uint64_t> sums{0, 0};
  for (const auto& [key, read] : engine.activity.active_reads) {
    sums.first += read.received;
    // The second sum is the length asked for. A read from 0 to 100 with 40 received and one from
    // 100 to 300 with 50 received give 90 of 300.
    sums.second += read.end - read.start;
  }
  return sums;
}

}  // namespace rovuvirod::desktop::file_streaming::live
