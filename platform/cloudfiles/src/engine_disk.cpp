// The entries' files in the root's folder: where each lies, opening it, its
// mode and times on the disk, the scan that takes in what changed while
// nothing served the folder, the move of a store of the first layout into
// the folder, what stays when a root is unregistered, and the room left for
// fetched bytes.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "engine.h"
#include "names.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

constexpr std::string_view kLog = "platform::cloudfiles";

// Fetches of files no larger than this may use the reserve; larger ones stop
// short of it, so that a big read cannot take the space that small files,
// the store and the user's own programs need.
constexpr uint64_t kSmallFile = 1u << 20;
constexpr uint64_t kMostReserve = 64u << 20;

file::Timestamp timestamp_of(FileTime t) {
  int64_t seconds = 0, nanos = 0;
  timespec_from_filetime(t, &seconds, &nanos);
  return {seconds, static_cast<uint32_t>(nanos)};
}

FileTime modified_of(const file::FileInfo& info) {
  return filetime_from_timespec(info.modified_seconds, info.modified_nanoseconds);
}

// The times, mode and (for a file) size of an entry as the disk has them.
void take_from_disk(Node& node, const file::FileInfo& info) {
  node.access = filetime_from_timespec(info.accessed_seconds, info.accessed_nanoseconds);
  node.write = modified_of(info);
  node.change = filetime_from_timespec(info.changed_seconds, info.changed_nanoseconds);
  if (node.creation == 0) node.creation = node.change;
  set_mode(node, info.mode);
  node.disk_mode = info.mode;
  node.ino = info.index;
  if (!node.is_dir) node.size = info.size;
}

// Opens an entry's file. The owner's own mode may refuse it (a read-only
// file of the user's, a placeholder whose bytes are not all there): the
// owner's read and write bits are then added for the open and taken away
// again, as the owner may.
ErrnoResult<file::File> open_entry(const file::File& dir, const std::filesystem::path& path, bool write) {
  const file::Open how =
      (write ? file::Open::read | file::Open::write : file::Open::read) | file::Open::no_follow;
  auto opened = file::File::open_at(dir, path, how);
  if (opened) return std::move(*opened);
  if (opened.error().code != EACCES) return std::unexpected(opened.error().code);
  auto info = file::path_info_at(dir, path);
  if (!info || info->kind != file::FileKind::regular) return std::unexpected(EACCES);
  if (!file::set_mode_at(dir, path, info->mode | 0600)) return std::unexpected(EACCES);
  opened = file::File::open_at(dir, path, how);
  if (!opened) {
    (void)file::set_mode_at(dir, path, info->mode);
    return std::unexpected(opened.error().code);
  }
  if (auto back = opened->set_mode(info->mode); !back) return std::unexpected(back.error().code);
  return std::move(*opened);
}

// "name (2).ext", "name (3).ext", ...: the first that `taken` says is free.
std::string free_name(std::string_view name, const std::function<bool(std::string_view)>& taken) {
  const auto dot = name.rfind('.');
  const bool has_ext = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = has_ext ? name.substr(0, dot) : name;
  const std::string_view ext = has_ext ? name.substr(dot) : std::string_view();
  for (uint64_t n = 2;; ++n) {
    std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!taken(candidate) && !failed(check_name(candidate))) return candidate;
  }
}

// The ranges of [0, size) that hold data in the open file: a range punched
// out (an eviction whose record did not reach the store) reads as zeros and
// is not the file's content.
RangeSet data_ranges(const file::File& f, uint64_t size) {
  RangeSet out;
  uint64_t at = 0;
  while (at < size) {
    auto data = f.seek(file::Whence::data, static_cast<int64_t>(at));
    if (!data) {
      if (data.error().code == ENXIO) break;  // holes to the end
      out.add(at, size);                      // cannot tell: all of it counts
      break;
    }
    if (*data >= size) break;
    auto hole = f.seek(file::Whence::hole, static_cast<int64_t>(*data));
    const uint64_t end = hole ? std::min(*hole, size) : size;
    out.add(*data, end);
    at = end;
  }
  return out;
}

}  // namespace

// --- Where an entry lies, and its file ---------------------------------------------

std::filesystem::path Engine::backing_path_locked(const Root& root, const Node& node) const {
  if (node.id == kRootId) return ".";
  return relative_path_locked(root, node);
}

uint32_t Engine::disk_mode_of(const Node& node) {
  if (!node.is_dir && node.placeholder && !node.full()) return 0;
  return node.mode;
}

ErrnoResult<std::shared_ptr<Backing>> Engine::backing_locked(Root& root, Node& node, bool write) {
  if (node.is_dir) return std::unexpected(EISDIR);
  // Transfers write into a placeholder whose bytes are not all there.
  const bool writable = write || (node.placeholder && !node.full());
  if (auto b = node.backing.lock(); b && (b->writable || !writable)) return b;
  if (!node.linked || !root.dir.valid()) return std::unexpected(ENOENT);
  auto opened = open_entry(root.dir, backing_path_locked(root, node), writable);
  if (!opened) return std::unexpected(opened.error());
  auto b = std::make_shared<Backing>();
  b->file = std::move(*opened);
  b->writable = writable;
  node.backing = b;
  return b;
}

void Engine::sync_disk_mode_locked(Root& root, Node& node) {
  const uint32_t mode = disk_mode_of(node);
  if (node.disk_mode == mode) return;
  file::OsResult<void> set = std::unexpected(file::OsError{ENOENT});
  if (auto b = node.backing.lock())
    set = b->file.set_mode(mode);
  else if (node.linked && root.dir.valid())
    set = file::set_mode_at(root.dir, backing_path_locked(root, node), mode);
  if (set)
    node.disk_mode = mode;
  else
    ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] mode of {}: {}", path_of_locked(root, node).string(),
                                     set.error().text()));
}

void Engine::sync_disk_times_locked(Root& root, Node& node) {
  const file::FileTimes times{timestamp_of(node.access), timestamp_of(node.write)};
  file::OsResult<void> set = std::unexpected(file::OsError{ENOENT});
  if (auto b = node.backing.lock())
    set = b->file.set_times(times);
  else if (node.linked && root.dir.valid())
    set = file::set_times_at(root.dir, backing_path_locked(root, node), times);
  if (!set)
    ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] times of {}: {}", path_of_locked(root, node).string(),
                                     set.error().text()));
}

void Engine::take_times_locked(Root& root, Node& node, const Backing& backing) {
  (void)root;
  if (auto info = backing.file.info()) {
    node.write = modified_of(*info);
    node.change = filetime_from_timespec(info->changed_seconds, info->changed_nanoseconds);
  } else {
    node.write = node.change = filetime_now();
  }
}

int Engine::create_on_disk_locked(Root& root, Node& node) {
  if (!root.dir.valid()) return ENOENT;
  const auto path = backing_path_locked(root, node);
  const file::FileTimes times{timestamp_of(node.access), timestamp_of(node.write)};
  if (node.is_dir) {
    if (auto made = file::make_dir_at(root.dir, path, 0700); !made) return made.error().code;
    if (auto set = file::set_mode_at(root.dir, path, node.mode); !set) {
      (void)file::remove_at(root.dir, path, true);
      return set.error().code;
    }
    (void)file::set_times_at(root.dir, path, times);
    if (auto info = file::path_info_at(root.dir, path)) node.ino = info->index;
    node.disk_mode = node.mode;
    return 0;
  }
  auto f = file::File::open_at(
      root.dir, path, file::Open::write | file::Open::create | file::Open::exclusive | file::Open::no_follow,
      0);
  if (!f) return f.error().code;
  const uint32_t mode = disk_mode_of(node);
  auto made = f->set_mode(mode);
  if (made && node.size > 0) made = f->set_len(node.size);
  if (made) made = f->set_times(times);
  auto info = made ? f->info() : file::OsResult<file::FileInfo>(std::unexpected(made.error()));
  if (!info) {
    (void)file::remove_at(root.dir, path, false);
    return info.error().code;
  }
  node.ino = info->index;
  node.disk_mode = mode;
  return 0;
}

void Engine::drop_content_locked(Root& root, Node& node) {
  ++node.generation;
  node.present.clear();
  node.durable.clear();
  root.ranges_dirty.insert(node.id);
  root.unsynced.erase(node.id);
  cancel_fetches_locked(root, node);
  if (root.invalidate) root.invalidate(node.id);
  if (node.size > 0) {
    if (auto b = backing_locked(root, node, true)) {
      // Frees the blocks; the file keeps its length.
      const auto& f = (*b)->file;
      if (!f.punch_hole(0, node.size)) {
        (void)f.set_len(0);
        (void)f.set_len(node.size);
      }
    } else {
      ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] content of {} not freed: {}",
                                       path_of_locked(root, node).string(), std::strerror(b.error())));
    }
  }
  if (node.placeholder) {
    sync_disk_mode_locked(root, node);
    sync_disk_times_locked(root, node);
  }
  note_attribute_change_locked(root, node);
}

void Engine::resize_locked(Root& root, Node& node, uint64_t size) {
  if (size == node.size) return;
  if (size < node.size) {
    ++node.generation;
    cancel_fetches_locked(root, node);
    node.present.clip(size);
    node.durable.clip(size);
    root.ranges_dirty.insert(node.id);
  }
  const uint64_t old = node.size;
  node.size = size;
  if (root.invalidate) root.invalidate(node.id);
  if (!node.placeholder) node.present.add(old, size);
  if (auto b = backing_locked(root, node, true); b) {
    if (auto cut = (*b)->file.set_len(size); !cut)
      ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] resize of {}: {}", path_of_locked(root, node).string(),
                                       cut.error().text()));
  }
  mark_dirty_locked(root, node);
}

// --- Room for fetched bytes ----------------------------------------------------------

uint64_t Engine::room_for_locked(const Root& root, uint64_t size) const {
  if (!root.dir.valid()) return UINT64_MAX;
  auto space = root.dir.space();
  if (!space) return UINT64_MAX;  // cannot tell: the write says
  uint64_t reserve = size <= kSmallFile ? 0 : std::min(kMostReserve, space->total / 16);
  // What fetches in flight will still write takes room too.
  for (const auto& [key, r] : root.requests) {
    if (r->type != CallbackType::fetch_data || r->finished || r->cancelled || r->callback_returned) continue;
    auto n = root.nodes.find(r->node);
    if (n == root.nodes.end()) continue;
    for (auto gap : n->second->present.missing(r->required.start, std::max(r->reach, r->required.end)))
      reserve += gap.end - gap.start;
  }
  return space->available > reserve ? space->available - reserve : 0;
}

void Engine::tell_no_room_locked(Root& root, Node& node, uint64_t wanted, int err) {
  if (node.told_full) return;
  node.told_full = true;
  uint64_t available = 0;
  if (root.dir.valid())
    if (auto space = root.dir.space()) available = space->available;
  ROVU_LOG_WARN(kLog,
                fmt::format("[cloudfiles] a read of {} fails: its next {} bytes cannot be stored ({}; {} "
                            "bytes free on its disk)",
                            path_of_locked(root, node).string(), wanted, std::strerror(err), available));
}

// --- The scan --------------------------------------------------------------------------

std::optional<std::filesystem::path> Engine::scan_locked(Root& root, bool first) {
  std::optional<std::filesystem::path> foreign;
  if (!root.dir.valid()) return foreign;
  auto top = file::path_info_at(root.dir, ".");
  if (!top) return foreign;
  root.volume = top->volume;
  Node& root_node = *root.nodes.at(kRootId);
  root_node.mode = top->mode;
  root_node.access = filetime_from_timespec(top->accessed_seconds, top->accessed_nanoseconds);
  root_node.write = modified_of(*top);

  // Which entry each file on the disk is: the one of that name with that
  // inode, else the one with that inode elsewhere (moved meanwhile), else a
  // new one (the user's own). Nothing in the tree changes until all is seen.
  std::unordered_map<uint64_t, std::shared_ptr<Node>> by_ino;
  for (auto& [id, node] : root.nodes)
    if (id != kRootId && node->linked && node->ino != 0) by_ino.emplace(node->ino, node);
  struct Seen {
    std::shared_ptr<Node> node;
    uint64_t parent;
    std::string name;
    file::FileInfo info;
    bool is_new;
  };
  std::vector<Seen> seen;
  std::unordered_set<uint64_t> taken{kRootId};
  std::deque<std::pair<uint64_t, std::filesystem::path>> folders{{kRootId, "."}};
  std::unordered_set<uint64_t> unread;  // folders that could not be listed keep what they held
  while (!folders.empty()) {
    auto [dir_id, rel] = folders.front();
    folders.pop_front();
    auto listed = file::list_dir_at(root.dir, rel);
    if (!listed) {
      ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] {} not read: {}",
                                      (root.path / rel).lexically_normal().string(), listed.error().text()));
      unread.insert(dir_id);
      continue;
    }
    std::sort(listed->begin(), listed->end(), [](auto& a, auto& b) { return a.name < b.name; });
    auto known = root.nodes.find(dir_id);
    static const Node kNew{};  // a folder new to the share holds nothing known yet
    const Node& dir = known != root.nodes.end() ? *known->second : kNew;
    std::set<std::string> keys;  // the names of this folder, as the share compares them
    for (auto& entry : *listed) {
      std::string name = entry.name;
      std::filesystem::path path = rel == "." ? std::filesystem::path(name) : rel / name;
      auto info = file::path_info_at(root.dir, path);
      if (!info) continue;  // gone meanwhile
      const bool usable =
          (info->kind == file::FileKind::regular || info->kind == file::FileKind::directory) &&
          info->volume == root.volume && !failed(check_name(name));
      if (!usable) {
        if (!foreign) foreign = path;
        continue;
      }
      if (!keys.insert(name_key(name)).second) {
        // Two names that the share holds for one (they differ in case): the
        // later takes a free name, on the disk too.
        std::string renamed =
            free_name(name, [&](std::string_view n) { return keys.count(name_key(n)) != 0; });
        const auto to = rel == "." ? std::filesystem::path(renamed) : rel / renamed;
        if (!file::rename_at(root.dir, path, to, file::RenameHow::no_replace)) continue;
        ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] {} is {} in the share: another name there differs only "
                                        "in case",
                                        (root.path / path).string(), renamed));
        keys.insert(name_key(renamed));
        name = renamed;
        path = to;
      }
      const bool is_dir = info->kind == file::FileKind::directory;
      std::shared_ptr<Node> node;
      if (auto it = dir.children.find(name_key(name)); it != dir.children.end()) {
        auto n = root.nodes.find(it->second);
        if (n != root.nodes.end() && n->second->ino == info->index && n->second->is_dir == is_dir &&
            !taken.count(n->second->id))
          node = n->second;
      }
      if (!node) {
        auto it = by_ino.find(info->index);
        if (it != by_ino.end() && it->second->is_dir == is_dir && !taken.count(it->second->id))
          node = it->second;
      }
      const bool is_new = !node;
      if (is_new) {
        node = std::make_shared<Node>();
        node->id = root.next_id++;
        root.next_id_dirty = true;
        node->is_dir = is_dir;
      }
      taken.insert(node->id);
      if (is_dir) folders.emplace_back(node->id, path);
      seen.push_back({node, dir_id, name, *info, is_new});
    }
  }

  // The tree as the disk has it.
  std::vector<std::shared_ptr<Node>> gone;
  for (auto& [id, node] : root.nodes) {
    if (id == kRootId || !node->linked || taken.count(id)) continue;
    if (unread.count(node->parent)) {
      taken.insert(id);
      continue;
    }
    gone.push_back(node);
  }
  for (auto& [id, node] : root.nodes)
    if (!unread.count(id)) node->children.clear();
  for (auto& node : gone) {
    node->linked = false;
    ++node->generation;
    cancel_fetches_locked(root, *node);
    root.removed.insert(node->id);
    root.dirty.erase(node->id);
    root.unsynced.erase(node->id);
    root.ranges_dirty.erase(node->id);
  }
  for (auto& node : gone)
    if (node->lookups == 0 && node->handles == 0) root.nodes.erase(node->id);
  for (auto& s : seen) {
    Node& node = *s.node;
    const bool moved = node.parent != s.parent || node.name != s.name;
    node.parent = s.parent;
    node.name = s.name;
    node.key = name_key(s.name);
    root.nodes.at(s.parent)->children[node.key] = node.id;
    if (s.is_new) {
      root.nodes.emplace(node.id, s.node);
      take_from_disk(node, s.info);
      if (!node.is_dir) node.present.add(0, node.size);
      mark_dirty_locked(root, node);
      continue;
    }
    bool changed = moved || node.ino != s.info.index;
    if (node.is_dir || !node.placeholder) {
      const uint64_t size = node.size;
      const uint32_t mode = node.mode;
      const FileTime write = node.write;
      take_from_disk(node, s.info);
      if (!node.is_dir) {
        node.present.clear();
        node.present.add(0, node.size);
      }
      changed = changed || size != node.size || mode != node.mode || write != node.write;
    } else {
      changed = changed || reconcile_placeholder_locked(root, node, s.info, first);
    }
    if (changed) mark_dirty_locked(root, node);
  }
  root.foreign = foreign;
  return foreign;
}

bool Engine::reconcile_placeholder_locked(Root& root, Node& node, const file::FileInfo& info, bool first) {
  const bool was_full = node.full();
  const uint32_t expected = disk_mode_of(node);
  const bool resized = info.size != node.size;
  const bool written = modified_of(info) != node.write;
  // A whole file changed when its length or its time did. One whose bytes
  // are not all there has no permissions on the disk and its time moves
  // with each transfer: it changed when its length did (transfers never
  // change it), or when its owner opened it up and it was written since.
  if (resized || (written && (was_full || info.mode != expected))) {
    // Changed while nothing served it: the file is the user's own now, as
    // the disk holds it, and never dropped. Its mode is the user's, unless
    // it is still the one the share gave it while its bytes were missing.
    const uint32_t mode = node.mode;
    take_from_disk(node, info);
    if (!was_full && info.mode == expected) set_mode(node, mode);
    node.present.clear();
    node.present.add(0, node.size);
    node.durable = node.present;
    node.in_sync = false;
    root.ranges_dirty.insert(node.id);
    sync_disk_mode_locked(root, node);
    ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] {} was changed while the share was not served; it keeps "
                                    "those changes",
                                    path_of_locked(root, node).string()));
    return true;
  }
  node.ino = info.index;
  node.disk_mode = info.mode;
  bool changed = false;
  if (was_full) {
    if (info.mode != node.mode) {
      set_mode(node, info.mode);
      changed = true;
    }
    node.access = filetime_from_timespec(info.accessed_seconds, info.accessed_nanoseconds);
  } else {
    sync_disk_mode_locked(root, node);
  }
  if (first && !node.present.empty()) {
    // What the store says is there, checked against what the file holds.
    if (auto f = open_entry(root.dir, backing_path_locked(root, node), false)) {
      RangeSet held = node.present;
      auto data = data_ranges(*f, node.size);
      for (auto gap : data.missing(0, node.size)) held.remove(gap.start, gap.end);
      if (!(held == node.present)) {
        node.present = held;
        node.durable = held;
        root.ranges_dirty.insert(node.id);
        changed = true;
        sync_disk_mode_locked(root, node);
      }
    }
  }
  return changed;
}

// --- A store of the first layout -------------------------------------------------------

HResult Engine::migrate_locked(Root& root, bool resumed) {
  if (!root.dir.valid()) return kErrorPathNotFound;
  const auto data = root.store_dir / "data";
  if (!resumed) {
    // From here on a file missing from the store may be one this move took
    // before it was cut short.
    EntryStore::Batch moving;
    moving.layout = kLayoutMoving;
    if (auto r = root.store->commit(moving); !r) return kErrorIoDevice;
  }
  uint64_t moved = 0, made = 0;
  // Shallow first, so every folder exists before what it holds.
  std::deque<uint64_t> queue{kRootId};
  std::vector<uint64_t> folders;
  while (!queue.empty()) {
    const uint64_t id = queue.front();
    queue.pop_front();
    std::vector<uint64_t> kids;
    for (auto& [key, child] : root.nodes.at(id)->children) kids.push_back(child);
    for (uint64_t child_id : kids) {
      Node& node = *root.nodes.at(child_id);
      Node& parent = *root.nodes.at(node.parent);
      auto path = backing_path_locked(root, node);
      auto there = file::path_info_at(root.dir, path);
      const bool is_dir_there = there && there->kind == file::FileKind::directory;
      const auto source = data / fmt::format("{:016x}", node.id);
      const bool has_source = file::path_info(source).has_value();
      if (node.is_dir && is_dir_there) {
        node.ino = there->index;  // a folder of the user's of that name: what it holds joins it
      } else if (resumed && !node.is_dir && there && !has_source && there->size == node.size) {
        node.ino = there->index;  // moved by an earlier run that did not finish
      } else {
        if (there) {
          // The user's own file of that name, put there while the share was not served.
          auto name = free_name(node.name, [&](std::string_view n) {
            return parent.children.count(name_key(n)) != 0 ||
                   file::path_info_at(root.dir, path.parent_path() / std::string(n)).has_value();
          });
          rename_node_locked(root, node, parent, name);
          path = backing_path_locked(root, node);
        }
        if (node.is_dir || !has_source) {
          if (int err = create_on_disk_locked(root, node); err != 0) {
            ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] {} not made: {}", (root.path / path).string(),
                                            std::strerror(err)));
            return hresult_from_errno(err);
          }
          ++made;
        } else {
          const auto target = root.path / path;
          auto renamed = file::rename_no_replace(source, target);
          if (!renamed && renamed.error().code == EXDEV) {
            auto copied = copy_into_folder_locked(root, source, path);
            renamed = copied ? file::remove_file(source) : std::unexpected(copied.error());
          }
          if (!renamed) {
            ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] {} not moved to {}: {}", source.string(),
                                            target.string(), renamed.error().text()));
            return hresult_from_errno(renamed.error().code);
          }
          auto info = file::path_info_at(root.dir, path);
          if (!info) return hresult_from_errno(info.error().code);
          node.ino = info->index;
          node.disk_mode = info->mode;
          if (info->size != node.size) {
            if (auto b = backing_locked(root, node, true)) (void)(*b)->file.set_len(node.size);
          }
          sync_disk_mode_locked(root, node);
          sync_disk_times_locked(root, node);
          ++moved;
        }
      }
      mark_dirty_locked(root, node);
      if (node.is_dir) {
        folders.push_back(node.id);
        queue.push_back(node.id);
      }
    }
  }
  // Folders last, deepest first: filling a folder moves its times.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    Node& node = *root.nodes.at(*it);
    (void)file::set_mode_at(root.dir, backing_path_locked(root, node), node.mode);
    sync_disk_times_locked(root, node);
    node.disk_mode = node.mode;
  }
  EntryStore::Batch layout;
  layout.layout = kLayoutInFolder;
  if (HResult hr = commit_locked(root); failed(hr)) return hr;
  if (auto r = root.store->commit(layout); !r) return kErrorIoDevice;
  (void)file::remove_tree(data);
  ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] the files of {} moved into {} from its store ({} moved, {} "
                                  "made)",
                                  root.id, root.path.string(), moved, made));
  return kOk;
}

file::OsResult<void> Engine::copy_into_folder_locked(Root& root, const std::filesystem::path& source,
                                                     const std::filesystem::path& path) {
  auto in = ROVU_TRY(file::File::open(source, file::Open::read));
  auto out = ROVU_TRY(file::File::open_at(
      root.dir, path, file::Open::write | file::Open::create | file::Open::exclusive | file::Open::no_follow,
      0600));
  std::vector<uint8_t> buffer(1u << 20);
  for (uint64_t at = 0;;) {
    const size_t n = ROVU_TRY(in.read_full_at(at, buffer));
    if (n == 0) break;
    const size_t written = ROVU_TRY(out.write_full_at(at, std::span<const uint8_t>(buffer.data(), n)));
    if (written != n) return std::unexpected(file::OsError{EIO});
    at += n;
  }
  return out.sync();
}

// --- Leaving the folder ---------------------------------------------------------------

void Engine::leave_folder_locked(Root& root) {
  if (!root.dir.valid()) return;
  std::vector<uint64_t> order{kRootId};  // folders before what they hold
  for (size_t i = 0; i < order.size(); ++i)
    for (auto& [key, child] : root.nodes.at(order[i])->children) order.push_back(child);
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (*it == kRootId) continue;
    Node& node = *root.nodes.at(*it);
    if (!node.placeholder) continue;
    const auto path = backing_path_locked(root, node);
    if (node.is_dir) {
      (void)file::remove_at(root.dir, path, true);  // only when nothing stayed in it
    } else if (!node.full()) {
      if (auto gone = file::remove_at(root.dir, path, false); !gone && gone.error().code != ENOENT)
        ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] {} stays without its bytes: {}",
                                        path_of_locked(root, node).string(), gone.error().text()));
    }
  }
}

}  // namespace rovuvirod::platform::cloudfiles
