// Keeping the placeholders on disk in step with what the controller lists:
// plans of changes against the index, applied one by one, failures remembered
// and retried, refreshes asked for, stray copies retired.
#include <fmt/format.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::live {

namespace {

// A change that cannot be applied now: deferred with the reason, and retried.
std::unexpected<common::Error> fail(std::string reason) {
  return common::fail(common::ErrorKind::unavailable, std::move(reason));
}
// Keeps the kind of the error it is given. apply_plan defers a change on an error of either form.
std::unexpected<common::Error> fail(common::Error error) {
  return std::unexpected(std::move(error));
}

bool is_folder(const Entry& e) {
  return std::holds_alternative<FolderShape>(e.shape);
}

// The first of the two candidate names that is free or already this item's.
common::Result<std::string> choose_name(cf::Platform& platform, const fs::path& folder,
                                        const std::string& name, const std::string& id) {
  // The plain name is tried first. A name held by this item's own placeholder is usable too, so a
  // retry after a half-finished attempt settles on the same name and not on a second one.
  for (const auto& candidate : {name, collision_name(name, id)})
    if (check_name_on_disk(platform, folder / candidate, id) != NameCheck::taken) return candidate;
  return fail(both_names_held(platform, folder, name, id));
}

// Takes the item off the disk first and out of the index second. If the removal fails, the index
// still knows the path and the change can be retried.
common::Result<void> apply_remove(LiveEngine& engine, const std::string& id) {
  // An item without a path has nothing to remove on disk, and only the index is cleaned.
  if (auto path = placement_path(engine, id)) {
    {
      std::lock_guard lock(engine.holds_mu);
      engine.population_holds.push_back(id);
    }
    // The id is held just while files are being removed. The hold is dropped before the result is
    // looked at, so a failed removal does not leave it behind.
    auto r = remove_placeholder(*engine.platform, *path);
    {
      std::lock_guard lock(engine.holds_mu);
      std::erase(engine.population_holds, id);
    }
    if (!r) return fail(r.error());
    ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] removed {} at {}", id, path->string()));
  }
  // The lock covers the saving as well, so no other change slips in between the edit and the file
  // written from it.
  std::lock_guard lock(engine.index_mu);
  engine.index.remove_subtree(id);
  save_index(engine, engine.index);
  return {};
}

// Runs in three steps: check and choose a name under index_mu, move on disk without the lock, then
// record the outcome under the lock again. A failure before the last step leaves the index as it
// was.
common::Result<void> apply_move(LiveEngine& engine, const Change& change) {
  const std::string& id = change.id;
  fs::path old_relative, parent_relative;
  std::string name;
  {
    std::lock_guard lock(engine.index_mu);
    auto rel = engine.index.relative_path(id);
    if (!rel) return fail("not listed");
    auto prel = engine.index.relative_path(change.new_parent);
    if (!prel) return fail("no such folder");
    // A folder never goes inside itself, whatever a page says.
    std::string above = change.new_parent;
    // Walks up from the new parent. Moving A into its own child B goes from B to A, meets the id
    // and is refused. The step limit ends the walk even if the parents in the index form a loop.
    for (size_t step = 0; step <= kMaxPlacementDepth; ++step) {
      if (above == id) return fail("a move under itself");
      auto e = engine.index.entries.find(above);
      if (e == engine.index.entries.end()) break;
      above = e->second.parent;
    }
    old_relative = *rel;
    parent_relative = *prel;
    name = name_on_disk(change.new_wire_name);
    // Windows treats Report.txt and report.TXT as one name, so siblings are compared in lower
    // case. The item itself is skipped, or a change of case alone would look like a collision.
    auto lower = lower_full(name);
    auto kids = engine.index.children.find(change.new_parent);
    if (kids != engine.index.children.end()) {
      for (const auto& other : kids->second) {
        if (other == id) continue;
        auto e = engine.index.entries.find(other);
        if (e != engine.index.entries.end() && lower_full(e->second.name) == lower) {
          name = collision_name(name, id);
          break;
        }
      }
    }
  }
  fs::path folder = engine.root_path / parent_relative;
  // The index knows the listed siblings; this looks at the disk, where files outside the index may
  // hold the name.
  auto chosen = choose_name(*engine.platform, folder, name, id);
  if (!chosen) return fail(chosen.error());
  fs::path old_path = engine.root_path / old_relative;
  fs::path new_path = folder / *chosen;
  bool ours = false;
  // When only the case changes, a.txt to A.txt, both paths lead to the same file. Checking the
  // target would find this item there and the rename would be skipped, so the check is left out
  // and the move below runs.
  if (lower_full(old_path.string()) != lower_full(new_path.string()))
    ours = check_name_on_disk(*engine.platform, new_path, id) == NameCheck::ours;
  // If the target already holds this item's placeholder, nothing is moved: the index is pointed at
  // it and the old file is dealt with at the end.
  if (!ours && old_path != new_path) {
    cf::HResult hr = engine.platform->move_file(fs::path(long_path(old_path.string())),
                                                fs::path(long_path(new_path.string())));
    if (cf::failed(hr)) return fail(cf::hresult_text(hr));
    ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] moved {} from {} to {}", id, old_path.string(),
                                    new_path.string()));
  }
  {
    std::lock_guard lock(engine.index_mu);
    // Looked up afresh, because the lock was released during the move and the entry may have gone.
    auto it = engine.index.entries.find(id);
    if (it != engine.index.entries.end()) {
      // The change is made on a copy and handed to put_entry, so the index still has the old
      // parent when it takes the new one.
      Entry e = it->second;
      e.parent = change.new_parent;
      e.wire_name = change.new_wire_name;
      e.name = *chosen;
      engine.index.put_entry(id, std::move(e));
    }
    save_index(engine, engine.index);
  }
  // This has to follow the index update, since retire_copies spares the file the index points to
  // and goes after the others.
  if (ours) retire_copies(engine, id);  // the old placement is a copy now
  return {};
}

// `name`, when given, is the name it takes in place of the one its wire name gives.
common::Result<void> apply_place(LiveEngine& engine, const WireItem& item,
                                 const std::optional<std::string>& name = std::nullopt) {
  if (!item.parent_id) return fail("no parent");
  const std::string& parent = *item.parent_id;
  fs::path parent_relative;
  PlacementRecord record;
  {
    std::lock_guard lock(engine.index_mu);
    auto prel = engine.index.relative_path(parent);
    if (!prel) return fail("no such folder");
    parent_relative = *prel;
    // Names are planned against the siblings in the index, with this item as the only new one.
    // keep_both replaces the planned name with its conflict name, and the disk check below applies
    // to either.
    auto records = plan_names(engine.index, parent, {item});
    if (records.empty()) return fail("no name for it");
    record = std::move(records.front());
    if (name) record.name = *name;
  }
  fs::path folder = engine.root_path / parent_relative;
  auto chosen = choose_name(*engine.platform, folder, record.name, item.id);
  if (!chosen) return fail(chosen.error());
  record.name = *chosen;
  auto [kept, infos] = build_create_infos({record});
  // The list is empty when the identity was too large to store.
  if (infos.empty()) return fail("no placeholder");
  create_placeholders(*engine.platform, folder, infos);
  // The entry's own result decides, so the return value of the call is not needed.
  bool created = !cf::failed(infos.front().result);
  bool adopted = false;
  std::string version_on_disk;
  if (!created) {
    // Creation also fails when this item's placeholder is already there, for instance after the
    // index was lost. Such a file is adopted; a file that reads as anything else means the name is
    // taken.
    if (auto reading = read_identity_at(*engine.platform, folder / record.name);
        reading && reading->identity.item_id == item.id) {
      adopted = true;
      version_on_disk = reading->identity.content_version;
    }
  }
  if (!created && !adopted) return fail(fmt::format("{} is taken", record.name));
  bool stale = false;
  {
    std::lock_guard lock(engine.index_mu);
    engine.index.put_entry(item.id, entry_from(kept.front(), parent));
    // The entry holds the listed version even when the disk has an older one. With v1 on disk and
    // v2 listed the versions in the index would look equal to plan_changes, and the stale mark is
    // what still brings about a refresh.
    if (adopted && version_on_disk != item.content_version) stale = engine.index.mark_stale(item.id);
    save_index(engine, engine.index);
  }
  // Called after index_mu is released, as both calls take locks of their own and retire_copies
  // takes index_mu again.
  if (stale) request_refresh(engine, item.id, version_on_disk, "an adopted copy");
  if (adopted) retire_copies(engine, item.id);
  return {};
}

// The user changed the file and the share has a new version of it: both
// stay where the user sees them. The user's becomes the user's own file
// where it is; the share's goes beside it, under a name that says what it
// is; the user is told once.
common::Result<void> keep_both(LiveEngine& engine, const WireItem& item, const fs::path& path) {
  auto& platform = *engine.platform;
  {
    // The block closes the handle before anything else is placed. If the revert fails, the index
    // is untouched and the whole step can be repeated.
    auto handle = open_with_oplock(platform, path, kOpenExclusiveWrite);
    if (!handle) return fail(fmt::format("keep {}: {}", path.string(), cf::hresult_text(handle.error())));
    if (cf::HResult hr = platform.revert_placeholder(*handle); cf::failed(hr))
      return fail(fmt::format("keep {}: {}", path.string(), cf::hresult_text(hr)));
  }
  std::string name;
  {
    std::lock_guard lock(engine.index_mu);
    auto it = engine.index.entries.find(item.id);
    name = conflict_name(it != engine.index.entries.end() ? it->second.name : name_on_disk(item.name));
    // The old entry has to go first: its path now belongs to the user's file, and the item is
    // placed below as if it were new.
    engine.index.remove_subtree(item.id);
    save_index(engine, engine.index);
  }
  // Should the placement fail, the item is pending and placed on a later
  // round, under its own name or its collision name: the user's file stays.
  auto placed = apply_place(engine, item, name);
  if (!placed) return placed;
  const auto beside = path.parent_path() / name;
  // The conflict name may itself be taken, and then the file gets another one. The path is
  // therefore read back from the index, so the notice gives the real name.
  const auto placed_at = placement_path(engine, item.id).value_or(beside);
  ROVU_LOG_INFO(kLog,
                fmt::format("[file-streaming] {} holds changes of yours and the share has a new version "
                            "of it; both are kept: the new version is {}",
                            path.string(), placed_at.string()));
  std::lock_guard lock(engine.notices_mu);
  engine.notices.push_back(
      fmt::format("Both versions of {} are kept: yours stays {}, the share's version is {}",
                  path.filename().string(), path.filename().string(), placed_at.filename().string()));
  return {};
}

common::Result<void> apply_refresh(LiveEngine& engine, const WireItem& item) {
  auto source = item_source(item);
  if (source.kind != ItemSource::file) return fail("not a file");
  auto path = placement_path(engine, item.id);
  if (!path) return fail("not listed");
  auto& platform = *engine.platform;
  // Both tests must fail before the placeholder counts as gone. A file missing from the disk ends
  // up here as well and is placed again.
  if (!is_cloud_placeholder(platform, *path) && !read_placeholder(platform, *path)) {
    // A file of the user's own took its place: the new version goes beside it.
    if (note_once(engine, item.id, "no longer a placeholder"))
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] {} is no longer a placeholder; placing {} beside it",
                                      path->string(), item.id));
    {
      // The lock ends with this block because apply_place takes it itself. That call also saves
      // the index once the item is placed.
      std::lock_guard lock(engine.index_mu);
      engine.index.remove_subtree(item.id);
    }
    return apply_place(engine, item);
  }
  auto reading = read_placeholder(platform, *path);
  // A lost in-sync mark means the user wrote to the file, so it must not be overwritten with the
  // new version.
  if (reading && !reading->in_sync) return keep_both(engine, item, *path);
  auto blob = identity_blob(item.id, item.content_version);
  if (!blob) return fail(blob.error());
  // The new metadata and the new identity go in one update, so the size and the version on disk
  // change together.
  PlaceholderUpdate update{fs_metadata(item, source, false), std::move(*blob), kRefreshFlags};
  // The layer refuses to dehydrate a file with local edits: such a refresh
  // fails here and is retried, and the user's changes stay.
  if (auto r = update_placeholder_at(platform, *path, update); !r)
    return fail(fmt::format("refresh to {}: {}", item.content_version, r.error().message));
  if (reading) forget_file_activity(engine, reading->file_id);
  {
    std::lock_guard lock(engine.index_mu);
    auto it = engine.index.entries.find(item.id);
    if (it != engine.index.entries.end()) {
      // The index changes after the disk has. A refresh that failed above leaves the old version
      // here, and the next plan asks for it again.
      it->second.content_version = item.content_version;
      it->second.shape = FileShape{source.size, source.source};
    }
    engine.index.stale.erase(item.id);
    save_index(engine, engine.index);
  }
  std::lock_guard lock(engine.refresh_mu);
  // Clearing the request lets request_refresh accept the same version again, should it turn up
  // later.
  engine.refresh_requests.erase(item.id);
  return {};
}

}  // namespace

Entry entry_from(const PlacementRecord& record, const std::string& parent) {
  Entry e;
  e.parent = parent;
  // Two names are kept: the controller's and the one on disk. plan_changes compares the first, so
  // an item placed under a collision name is not taken for a renamed one.
  e.wire_name = record.item.name;
  e.name = record.name;
  e.content_version = record.item.content_version;
  // A folder starts as not populated, and record_population sets the flag once its children are
  // listed.
  if (record.source.kind == ItemSource::folder)
    e.shape = FolderShape{false};
  else
    e.shape = FileShape{record.source.size, record.source.source};
  return e;
}

std::vector<Change> plan_changes(const Index& index, const std::vector<WireItem>& items,
                                 const std::vector<std::string>& deleted_ids) {
  // Works out the changes without touching the index or the disk. They are gathered by kind
  // because the order of the kinds matters when they are joined at the end.
  std::vector<Change> removes, moves, places, refreshes;
  auto remove = [&](const std::string& id) { removes.push_back(Change{Change::remove, id, {}, {}, {}}); };
  for (const auto& id : deleted_ids)
    if (index.entries.count(id)) remove(id);
  for (const auto& item : items) {
    if (item.id == kRootItem || !item.parent_id) continue;
    const std::string& parent = *item.parent_id;
    auto source = item_source(item);
    auto entry = index.entries.find(item.id);
    if (entry == index.entries.end()) {
      // A new item is placed only if its folder has been populated. For other folders the listing
      // will bring it when the folder is first opened.
      if (source.kind != ItemSource::not_placeable && index.folder_populated(parent))
        places.push_back(Change{Change::place, item.id, {}, {}, item});
      continue;
    }
    if (source.kind == ItemSource::not_placeable) {
      remove(item.id);
      continue;
    }
    // A file that became a folder, or the reverse, cannot be updated in place. It is removed and
    // placed again, which works because removals run first.
    if (is_folder(entry->second) != (source.kind == ItemSource::folder)) {
      remove(item.id);
      if (index.folder_populated(parent)) places.push_back(Change{Change::place, item.id, {}, {}, item});
      continue;
    }
    if (entry->second.parent != parent || entry->second.wire_name != item.name) {
      // Moving into a folder that is not populated means leaving the disk for now; populating that
      // folder brings the item back.
      if (!index.folder_populated(parent)) {
        remove(item.id);
        continue;
      }
      moves.push_back(Change{Change::move, item.id, parent, item.name, {}});
    }
    // There is no skip after a move, so an item can get two changes. If a.txt at version 1 becomes
    // b.txt at version 2, the plan has a move and then a refresh.
    if (!is_folder(entry->second) &&
        (entry->second.content_version != item.content_version || index.stale.count(item.id)))
      refreshes.push_back(Change{Change::refresh, item.id, {}, {}, item});
  }
  std::vector<Change> plan;
  // Removals free names for moves and places, and moves come before refreshes so that a refresh
  // finds the file at its new path.
  for (auto* group : {&removes, &moves, &places, &refreshes})
    for (auto& c : *group) plan.push_back(std::move(c));
  return plan;
}

common::Result<void> apply_change(LiveEngine& engine, const Change& change) {
  switch (change.kind) {
    case Change::remove:
      return apply_remove(engine, change.id);
    case Change::move:
      return apply_move(engine, change);
    case Change::place:
      return apply_place(engine, change.item);
    case Change::refresh:
      return apply_refresh(engine, change.item);
  }
  return fail("unknown change");
}

void apply_plan(LiveEngine& engine, const std::vector<Change>& plan) {
  // One failed change does not stop the rest; it is remembered with its reason and the plan goes
  // on.
  for (const auto& change : plan) {
    auto r = apply_change(engine, change);
    if (r) {
      bool failed_before;
      {
        std::lock_guard lock(engine.deferred_mu);
        failed_before = engine.deferred.erase(change.id) > 0;
      }
      // An item that failed earlier is searched for copies once it succeeds. Others skip the
      // search, which lists every populated folder.
      if (failed_before) retire_copies(engine, change.id);
      continue;
    }
    {
      std::lock_guard lock(engine.deferred_mu);
      auto it = engine.deferred.find(change.id);
      // The same reason is logged once, so a change that keeps failing does not fill the log on
      // each retry.
      if (it == engine.deferred.end() || it->second != r.error().message) {
        ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] {} deferred: {}", change.id, r.error().message));
        engine.deferred[change.id] = r.error().message;
      }
    }
    std::lock_guard lock(engine.index_mu);
    engine.index.pending.insert(change.id);
  }
  set_recount(engine);
}

void apply_item(LiveEngine& engine, const WireItem& item) {
  std::vector<Change> plan;
  {
    std::lock_guard lock(engine.index_mu);
    // The plan is made under the lock and applied outside it, because applying takes index_mu
    // again.
    plan = plan_changes(engine.index, {item}, {});
  }
  apply_plan(engine, plan);
}

// Finds other placeholders with this item's id and deletes those that are in sync and not open.
// The folders are collected under the lock; the slow listing of them happens without it.
void retire_copies(LiveEngine& engine, const std::string& id) {
  fs::path own_relative;
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(engine.index_mu);
    auto rel = engine.index.relative_path(id);
    if (!rel) return;
    own_relative = *rel;
    for (const auto& [eid, e] : engine.index.entries) {
      auto* folder = std::get_if<FolderShape>(&e.shape);
      if (!folder || !folder->populated) continue;
      if (auto r = engine.index.relative_path(eid)) folders.push_back(engine.root_path / *r);
    }
    // The root has no entry of its own in the index, so it is added here by its flag.
    if (engine.index.root_populated) folders.push_back(engine.root_path);
  }
  auto& platform = *engine.platform;
  struct Candidate {
    fs::path path;
    FileId file;
    bool in_sync;
    bool held;
  };
  std::vector<Candidate> candidates;
  for (const auto& folder : folders) {
    auto listing = platform.list_directory(folder);
    if (!listing) continue;
    for (const auto& d : *listing) {
      if (d.attributes & cf::kAttributeDirectory) continue;
      if ((d.attributes & cf::kAttributeReparsePoint) && (d.reparse_tag & cf::kReparseTagNameSurrogate))
        continue;
      auto path = folder / d.name;
      auto reading = read_placeholder(platform, path);
      if (reading && reading->identity.item_id == id)
        candidates.push_back({path, reading->file_id, reading->in_sync, held_open_elsewhere(engine, path)});
    }
  }
  fs::path own_path = engine.root_path / own_relative;
  auto own = read_placeholder(platform, own_path);
  // Nothing is deleted unless the file at the item's own place proves to be this item. Otherwise a
  // copy found elsewhere might be the one good placeholder.
  if (!own || own->identity.item_id != id) {
    if (candidates.size() >= 2)
      ROVU_LOG_INFO(
          kLog,
          fmt::format("[file-streaming] retired no copy of {}: its placement at {} does not read as its own",
                      id, own_path.string()));
    return;
  }
  std::vector<std::pair<fs::path, std::string_view>> kept;
  for (const auto& c : candidates) {
    // The own file is recognised by its file id and not by its path, so a different spelling of
    // the path cannot get it deleted.
    if (c.file == own->file_id) continue;
    if (!c.in_sync) {
      kept.push_back({c.path, "written to since it was placed"});
    } else if (c.held) {
      kept.push_back({c.path, "open elsewhere"});
    } else if (cf::HResult hr = platform.delete_file(c.path); cf::failed(hr)) {
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] copy of {} at {} not retired: {}", id,
                                      c.path.string(), cf::hresult_text(hr)));
    } else {
      ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] retired a copy of {} at {}", id, c.path.string()));
    }
  }
  for (const auto& [path, why] : kept)
    ROVU_LOG_INFO(kLog, fmt::format("[file-streaming] kept a copy of {} at {}: {}", id, path.string(), why));
}

bool held_open_elsewhere(LiveEngine& engine, const fs::path& path) {
  auto info = engine.platform->placeholder_info(path);
  // If the file cannot be queried it counts as open, which makes the callers keep it.
  if (!info) return true;
  std::lock_guard lock(engine.activity_mu);
  auto it = engine.activity.open_files.find(info->file_id);
  return it != engine.activity.open_files.end() && it->second.opens != 0;
}

void request_refresh(LiveEngine& engine, const std::string& id, const std::string& version,
                     std::string_view finder) {
  {
    std::lock_guard lock(engine.refresh_mu);
    auto it = engine.refresh_requests.find(id);
    // A second report of the same version is dropped without a log line or a wake-up. If v1 was
    // asked for and v2 is then found, the request is replaced and the engine woken.
    if (it != engine.refresh_requests.end() && it->second == version) return;
    engine.refresh_requests[id] = version;
  }
  ROVU_LOG_INFO(
      kLog, fmt::format("[file-streaming] {} found {} at {} on disk; refreshing it", finder, id, version));
  wake_engine(engine);
}

// A failed save is logged and the work goes on with the index in memory. The callers here hold
// index_mu.
void save_index(LiveEngine& engine, const Index& index) {
  if (auto stored = store_index(engine.index_path, index); !stored)
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] index not saved: {}", stored.error().message));
}

bool note_once(LiveEngine& engine, const std::string& id, std::string note) {
  std::lock_guard lock(engine.notes_mu);
  // True when the note was new, which is when the callers write their log line.
  return engine.notes.emplace(id, std::move(note)).second;
}

void forget_file_activity(LiveEngine& engine, FileId file) {
  std::lock_guard lock(engine.activity_mu);
  engine.activity.owed.erase(file);
}

std::optional<fs::path> placement_path_locked(const LiveEngine& engine, const Index& index,
                                              std::string_view id) {
  auto rel = index.relative_path(id);
  if (!rel) return std::nullopt;
  // The root has an empty relative path. Joining an empty path would add a trailing separator, so
  // the root path is returned as it is.
  return rel->empty() ? engine.root_path : engine.root_path / *rel;
}

std::optional<fs::path> placement_path(LiveEngine& engine, std::string_view id) {
  // Takes index_mu, so code that already holds it must use the locked form.
  std::lock_guard lock(engine.index_mu);
  return placement_path_locked(engine, engine.index, id);
}

}  // namespace rovuvirod::desktop::file_streaming::live
