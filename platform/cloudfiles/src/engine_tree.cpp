// The entries of a root, and the calls the provider makes on them by path.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "engine.h"
#include "names.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

// The bits a caller may store in a node. The others, such as directory, reparse point, offline or
// pinned, are worked out from the node's state in attributes_of, so storing them here would let
// the two disagree.
constexpr uint32_t kSettableAttributes = kAttributeReadonly | kAttributeHidden | kAttributeSystem |
                                         kAttributeArchive | kAttributeNotContentIndexed;

// Purely textual: "/a/b/../c/" becomes "/a/c/" and then "/a/c", with no look at the disk or at
// symlinks. Trailing slashes must go because filename() of "/a/c/" is empty, which find_parent
// refuses. A lone "/" is kept.
std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  auto s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// What FindFirstFileW says of a file outside the roots.
FindData find_data_of_info(const std::string& name, const file::FileInfo& info) {
  FindData d;
  d.name = name;
  if (info.kind == file::FileKind::directory) d.attributes |= kAttributeDirectory;
  if (info.kind == file::FileKind::symlink) {
    d.attributes |= kAttributeReparsePoint;
    d.reparse_tag = kReparseTagSymlink;
  }
  // Read-only here means that nobody may write: 0444 counts, 0464 does not. For entries in a root,
  // set_mode looks at the owner's bit alone.
  if ((info.mode & 0222) == 0) d.attributes |= kAttributeReadonly;
  // Normal is reported only when no other attribute is, so it is set last.
  if (d.attributes == 0) d.attributes = kAttributeNormal;
  d.file_size = info.kind == file::FileKind::regular ? info.size : 0;
  d.creation_time = filetime_from_timespec(info.changed_seconds, info.changed_nanoseconds);
  d.last_write_time = filetime_from_timespec(info.modified_seconds, info.modified_nanoseconds);
  d.file_id = static_cast<int64_t>(info.index);
  return d;
}

}  // namespace

// --- Modes ------------------------------------------------------------------------

void set_readonly(Node& node, bool readonly) {
  // Keeps attribute and mode in step, starting from the attribute. The way back is not exact: 0664
  // made read-only is 0444, and clearing that gives 0644, since only the owner's write bit
  // returns. A mode that already has the owner's bit is left as it is.
  if (readonly) {
    node.attributes |= kAttributeReadonly;
    node.mode &= ~0222u;
  } else {
    node.attributes &= ~kAttributeReadonly;
    if (!(node.mode & 0200)) node.mode |= 0200;
  }
}

// The opposite direction to set_readonly: the mode is given and the attribute follows from the
// owner's write bit, so 0464 makes the node read-only. The mask keeps the permission, setuid,
// setgid and sticky bits and drops the file type.
void set_mode(Node& node, uint32_t mode) {
  node.mode = mode & 07777;
  if (node.mode & 0200)
    node.attributes &= ~kAttributeReadonly;
  else
    node.attributes |= kAttributeReadonly;
}

// The read-only attribute does not alter a folder's mode; only files get 0444 for it.
uint32_t Engine::default_mode(bool is_dir, uint32_t attributes) {
  if (is_dir) return 0755;
  return (attributes & kAttributeReadonly) ? 0444 : 0644;
}

// --- Tree -------------------------------------------------------------------------

std::shared_ptr<Node> Engine::child_locked(Root& root, const Node& dir, std::string_view name) {
  // Entries are looked up by the key of their name, so two spellings with the same key are one
  // entry. The folder holds ids, not nodes, and an id that is no longer in root.nodes counts as
  // not found.
  auto it = dir.children.find(name_key(name));
  if (it == dir.children.end()) return nullptr;
  auto n = root.nodes.find(it->second);
  return n == root.nodes.end() ? nullptr : n->second;
}

// Climbs from the node to the root through the parent ids, then joins the names backwards: c in b
// in a collects c, b, a and gives a/b/c. The root itself gives an empty path. The collected
// pointers refer to names inside the nodes, so the tree must not change meanwhile.
std::filesystem::path Engine::relative_path_locked(const Root& root, const Node& node) const {
  std::vector<const std::string*> names;
  const Node* n = &node;
  while (n->id != kRootId) {
    names.push_back(&n->name);
    auto it = root.nodes.find(n->parent);
    if (it == root.nodes.end()) break;
    n = it->second.get();
  }
  std::filesystem::path out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) out /= **it;
  return out;
}

// The root is handled apart because joining a path with an empty one appends a slash: "/r" would
// come back as "/r/".
std::filesystem::path Engine::path_of_locked(const Root& root, const Node& node) const {
  if (node.id == kRootId) return root.path;
  return root.path / relative_path_locked(root, node);
}

// Changes the tree in memory only. The caller makes the entry on the disk with
// create_on_disk_locked and takes the node out again with unlink_node_locked if that fails. A
// child with the same key would be overwritten in the parent's map, so callers check with
// child_locked first.
std::shared_ptr<Node> Engine::add_node_locked(Root& root, Node& parent, std::string name, bool is_dir) {
  auto node = std::make_shared<Node>();
  // The counter only moves forward here, so an unlinked node's id is not handed out again, and the
  // flag records that the new value still has to be saved.
  node->id = root.next_id++;
  root.next_id_dirty = true;
  node->parent = parent.id;
  node->name = std::move(name);
  node->key = name_key(node->name);
  node->is_dir = is_dir;
  node->mode = default_mode(is_dir, 0);
  FileTime now = filetime_now();
  node->creation = node->access = node->write = node->change = now;
  parent.children[node->key] = node->id;
  parent.write = parent.change = now;
  mark_dirty_locked(root, parent);
  mark_dirty_locked(root, *node);
  root.nodes.emplace(node->id, node);
  return node;
}

void Engine::unlink_node_locked(Root& root, Node& node) {
  // Depth first: a folder's entries go with it.
  std::vector<uint64_t> ids{node.id};
  // The list grows while it is walked, so the loop goes by index; push_back would invalidate the
  // iterators of a range loop.
  for (size_t i = 0; i < ids.size(); ++i) {
    auto it = root.nodes.find(ids[i]);
    if (it == root.nodes.end()) continue;
    for (auto& [key, child] : it->second->children) ids.push_back(child);
  }
  // Only the top node has to leave a folder that stays; the entries below it lose their parents in
  // the loop that follows. This comes first because that loop may erase the node from root.nodes,
  // after which the reference is good only if the caller holds a shared pointer.
  auto parent = root.nodes.find(node.parent);
  if (parent != root.nodes.end()) {
    parent->second->children.erase(node.key);
    parent->second->write = parent->second->change = filetime_now();
    mark_dirty_locked(root, *parent->second);
  }
  for (uint64_t id : ids) {
    auto it = root.nodes.find(id);
    if (it == root.nodes.end()) continue;
    // This copy keeps the node alive to the end of the pass, even when it is erased from the map
    // below.
    auto n = it->second;
    // Whoever still holds the node, through a handle or a Found, learns from this flag that the
    // entry is gone. That is why the calls below test linked once they have the lock.
    n->linked = false;
    n->children.clear();
    ++n->generation;
    cancel_fetches_locked(root, *n);
    // The id moves from the sets of things to write to the set of things to remove, so a later
    // save does not write a row for a node that is gone.
    root.removed.insert(id);
    root.dirty.erase(id);
    root.unsynced.erase(id);
    root.ranges_dirty.erase(id);
    // The kernel and open handles may still refer to it for a while.
    if (n->lookups == 0 && n->handles == 0) root.nodes.erase(it);
  }
}

// Memory only, like add_node_locked. Nodes below the renamed one need no change, because their
// paths are built from parent ids.
void Engine::rename_node_locked(Root& root, Node& node, Node& new_parent, std::string new_name) {
  auto old_parent = root.nodes.find(node.parent);
  FileTime now = filetime_now();
  if (old_parent != root.nodes.end()) {
    // The old key must be erased before the new one is entered. When only the spelling changes,
    // both may be the same key in the same folder, and erasing last would drop the entry just
    // made.
    old_parent->second->children.erase(node.key);
    old_parent->second->write = old_parent->second->change = now;
    mark_dirty_locked(root, *old_parent->second);
  }
  node.name = std::move(new_name);
  node.key = name_key(node.name);
  node.parent = new_parent.id;
  node.change = now;
  new_parent.children[node.key] = node.id;
  new_parent.write = new_parent.change = now;
  mark_dirty_locked(root, new_parent);
  mark_dirty_locked(root, node);
}

// Builds the visible attributes from the stored bits and the node's state. A placeholder file with
// part of its content missing shows reparse point, sparse, offline and recall on data access; once
// full it loses the last two. A placeholder folder shows recall on open until it is populated.
uint32_t Engine::attributes_of(const Root& root, const Node& node) {
  (void)root;
  uint32_t a = node.attributes & kSettableAttributes;
  if (node.is_dir) a |= kAttributeDirectory;
  if (node.placeholder) {
    a |= kAttributeReparsePoint;
    if (!node.is_dir) {
      a |= kAttributeSparseFile;
      if (!node.full()) a |= kAttributeOffline | kAttributeRecallOnDataAccess;
    } else if (!node.populated) {
      a |= kAttributeRecallOnOpen;
    }
  }
  if (node.pin == PinState::pinned) a |= kAttributePinned;
  if (node.pin == PinState::unpinned) a |= kAttributeUnpinned;
  if (a == 0) a = kAttributeNormal;
  return a;
}

Attr Engine::attr_of_locked(const Root& root, const Node& node) const {
  (void)root;
  Attr a;
  a.id = node.id;
  a.is_dir = node.is_dir;
  a.size = node.is_dir ? 0 : node.size;
  a.mode = node.mode;
  // Counts what is present, not the nominal size, in 512-byte blocks rounded up: 1000 bytes
  // present of 5000 give (1000 + 511) / 512 = 2. The minimum keeps present ranges from counting
  // for more than the size.
  a.blocks = node.is_dir ? 0 : (std::min(node.present.total(), node.size) + 511) / 512;
  a.access = node.access;
  a.write = node.write;
  a.change = node.change;
  return a;
}

FindData Engine::find_data_of_locked(const Root& root, const Node& node) const {
  FindData d;
  // The root is reported under the last part of its path rather than its node's name.
  d.name = node.id == kRootId ? root.path.filename().string() : node.name;
  d.attributes = attributes_of(root, node);
  if (node.placeholder) d.reparse_tag = kReparseTagCloud;
  d.file_size = node.is_dir ? 0 : node.size;
  d.creation_time = node.creation;
  d.last_write_time = node.write;
  d.file_id = static_cast<int64_t>(node.id);
  return d;
}

// Requests are flagged, not erased, and the map is left alone. The wake-up goes to every waiter on
// the root's condition variable, so that those waiting on a cancelled request can see the flag.
void Engine::cancel_fetches_locked(Root& root, const Node& node) {
  for (auto& [key, r] : root.requests)
    if (r->type == CallbackType::fetch_data && r->node == node.id) r->cancelled = true;
  root.cv.notify_all();
}

// --- Finding entries by path ---------------------------------------------------------

Expected<Engine::Found> Engine::find(const std::filesystem::path& path) {
  // The result is returned with no lock held. It keeps root and node alive, but the node may be
  // unlinked before the caller locks root->mu, so callers that change the tree have to look at
  // linked again.
  auto p = normal(path);
  std::shared_ptr<Root> root;
  std::vector<std::string> rest;
  {
    // mu_ covers the registration lookup and the loading of the root, and is let go before
    // root->mu is taken.
    std::lock_guard lock(mu_);
    Registered* reg = registered_for_path_locked(p, &rest);
    if (!reg) return std::unexpected(kErrorCloudFileNotUnderSyncRoot);
    HResult error = kOk;
    root = load_root_locked(*reg, &error);
    if (!root) return std::unexpected(error);
  }
  std::lock_guard lock(root->mu);
  // With nothing left in rest the loop does not run and the root's own node is the answer.
  auto node = root->nodes.at(kRootId);
  for (size_t i = 0; i < rest.size(); ++i) {
    if (!node->is_dir) return std::unexpected(kErrorPathNotFound);
    auto next = child_locked(*root, *node, rest[i]);
    // For a/b/c, a missing c is "file not found", while a missing a or b is "path not found".
    // Callers rely on the difference, as create_placeholders does.
    if (!next) return std::unexpected(i + 1 == rest.size() ? kErrorFileNotFound : kErrorPathNotFound);
    node = next;
  }
  return Found{root, node};
}

Expected<std::pair<Engine::Found, std::string>> Engine::find_parent(const std::filesystem::path& path) {
  // The last name is split off but not looked up: it may or may not exist, and has not been
  // through check_name. A path such as "/" has no last name and is refused.
  auto p = normal(path);
  if (!p.has_parent_path() || p.filename().empty()) return std::unexpected(kErrorInvalidName);
  auto parent = ROVU_TRY(find(p.parent_path()));
  if (!parent.node->is_dir) return std::unexpected(kErrorPathNotFound);
  return std::pair{parent, p.filename().string()};
}

// --- Placeholder calls ---------------------------------------------------------------

HResult Engine::create_one_locked(Root& root, Node& dir, PlaceholderCreateInfo& info) {
  // These checks come before anything is changed, so a refused entry leaves the folder as it was.
  if (HResult hr = check_name(info.relative_file_name); failed(hr)) return hr;
  if (info.file_identity.size() > kMaxFileIdentity) return kErrorCloudFileMetadataTooLarge;
  if (info.fs_metadata.file_size < 0) return kErrorInvalidParameter;
  // Superseding replaces only a placeholder file. A folder or an ordinary file under that name is
  // an error even with the flag.
  if (auto existing = child_locked(root, dir, info.relative_file_name)) {
    if (!(info.flags & kCreateFlagSupersede) || existing->is_dir || !existing->placeholder)
      return kErrorAlreadyExists;
    // The file on the disk goes before the node does, so a failed removal leaves the existing
    // entry whole. A file that is already missing counts as removed.
    if (auto gone = file::remove_at(root.dir, backing_path_locked(root, *existing), false);
        !gone && gone.error().code != ENOENT)
      return hresult_from_errno(gone.error().code);
    unlink_node_locked(root, *existing);
  }
  bool is_dir = (info.fs_metadata.basic_info.file_attributes & kAttributeDirectory) != 0;
  auto node = add_node_locked(root, dir, info.relative_file_name, is_dir);
  node->placeholder = true;
  node->identity = info.file_identity;
  node->in_sync = (info.flags & kCreateFlagMarkInSync) != 0;
  // Only a folder can be unpopulated, and it starts that way unless the flag says its entries are
  // complete. A file is set to true, as the field has no meaning to wait for there.
  node->populated = is_dir ? (info.flags & kCreateFlagDisableOnDemandPopulation) != 0 : true;
  node->size = is_dir ? 0 : static_cast<uint64_t>(info.fs_metadata.file_size);
  node->attributes = info.fs_metadata.basic_info.file_attributes & kSettableAttributes;
  // The mode is worked out again because add_node_locked chose it before the read-only attribute
  // was known.
  node->mode = default_mode(is_dir, node->attributes);
  const auto& b = info.fs_metadata.basic_info;
  // A zero time means "not given" and leaves the current time that add_node_locked set.
  if (b.creation_time) node->creation = b.creation_time;
  if (b.last_access_time) node->access = b.last_access_time;
  if (b.last_write_time) node->write = b.last_write_time;
  if (b.change_time) node->change = b.change_time;
  // Comes last, so that the node passed on already has its final size, mode and times. On failure
  // the new node is taken out again; an entry that was superseded above does not come back.
  if (int err = create_on_disk_locked(root, *node); err != 0) {
    unlink_node_locked(root, *node);
    return hresult_from_errno(err);
  }
  return kOk;
}

HResult Engine::create_placeholders(const std::filesystem::path& base, std::span<PlaceholderCreateInfo> infos,
                                    uint32_t* processed) {
  // One bad entry does not stop the rest. Each gets its own result, the first failure is returned,
  // and processed counts failures too: with three entries and the second refused, processed is 3
  // and the second's error is returned.
  if (processed) *processed = 0;
  auto found = find(base);
  // The base is the folder part of the new entries' paths, so its absence is reported as a missing
  // path.
  if (!found) return found.error() == kErrorFileNotFound ? kErrorPathNotFound : found.error();
  auto& [root, dir] = *found;
  if (!dir->is_dir) return kErrorDirectory;
  std::lock_guard lock(root->mu);
  // find let go of the lock, so the folder may have been removed since.
  if (!dir->linked) return kErrorPathNotFound;
  HResult result = kOk;
  for (auto& info : infos) {
    info.result = create_one_locked(*root, *dir, info);
    if (failed(info.result) && result == kOk) result = info.result;
    if (processed) ++*processed;
  }
  // The placeholders are in the folder: a state that cannot be saved now is
  // saved on a later try (and the scan at load finds them meanwhile).
  commit_locked(*root);
  return result;
}

Expected<uint64_t> Engine::open_handle(const std::filesystem::path& path, uint32_t flags) {
  auto found = ROVU_TRY(find(path));
  if (flags & kOpenFlagExclusive) {
    std::unique_lock lock(found.root->mu);
    // Releases are settled before the count is read. The call is given the lock object itself, so
    // the state of the node should be read after it, not before.
    settle_releases_locked(*found.root, lock, *found.node);
    if (found.node->handles > 0) return std::unexpected(kErrorSharingViolation);
  }
  std::lock_guard lock(mu_);
  uint64_t id = next_handle_++;
  // The handle shares ownership of root and node. An entry that is deleted while a handle is open
  // therefore stays readable in memory, marked as not linked.
  handles_[id] = HandleState{found.root, found.node, flags};
  return id;
}

void Engine::close_handle(uint64_t handle) {
  std::lock_guard lock(mu_);
  // Drops the handle's share of root and node. An unknown handle is ignored.
  handles_.erase(handle);
}

namespace {

// The handle's state, or why it cannot be used.
template <class Map>
Expected<typename Map::mapped_type> handle_state(std::mutex& mu, Map& handles, uint64_t handle) {
  // The state is returned as a copy, so mu_ is free again before the caller locks root->mu, and
  // another thread may close the handle without pulling root and node away.
  std::lock_guard lock(mu);
  auto it = handles.find(handle);
  if (it == handles.end()) return std::unexpected(kErrorInvalidHandle);
  return it->second;
}

}  // namespace

HResult Engine::update_placeholder(uint64_t handle, const FsMetadata* metadata,
                                   std::optional<std::span<const uint8_t>> identity,
                                   std::span<const FileRange> ranges, uint32_t flags) {
  auto state = handle_state(mu_, handles_, handle);
  if (!state) return state.error();
  auto& root = state->root;
  auto& node = *state->node;
  // Content is dropped either whole, by the flag, or in part, by ranges; the same conditions hold
  // for both.
  bool dehydrate = (flags & kUpdateFlagDehydrate) != 0 || !ranges.empty();
  std::unique_lock lock(root->mu);
  bool exclusive = (state->flags & kOpenFlagExclusive) != 0;
  // Comes before the checks below because the call is handed the lock: what was read of the node
  // earlier might no longer hold.
  if (exclusive || dehydrate) settle_releases_locked(*root, lock, node);
  // Another program's open breaks the oplock of an exclusive handle.
  if (exclusive && node.other_opens > 0) return kErrorOplockHandleClosed;
  if (!node.linked) return kErrorFileNotFound;
  if (!node.placeholder) return kErrorNotACloudFile;
  if ((flags & kUpdateFlagVerifyInSync) && !node.in_sync) return kErrorCloudFileNotInSync;
  if (identity && identity->size() > kMaxFileIdentity) return kErrorCloudFileMetadataTooLarge;
  if (dehydrate) {
    if (node.is_dir) return kErrorInvalidParameter;
    // A pinned file has to keep its content, so it must be unpinned before it can be dehydrated.
    if (node.pin == PinState::pinned) return kErrorCloudFilePinned;
    // A user's changes are never dropped: the check comes before marking in sync.
    if (!node.in_sync && !node.present.empty()) return kErrorCloudFileNotInSync;
    if (node.other_opens > 0) return kErrorCloudFileInUse;
    // Only the offset has to be aligned. A length of -1 means up to the end of the file, and a
    // length of 0 passes here and is skipped later.
    for (auto r : ranges)
      if (r.offset < 0 || r.offset % static_cast<int64_t>(kTransferAlignment) != 0 ||
          (r.length != -1 && r.length < 0))
        return kErrorInvalidParameter;
  }
  if (metadata) {
    const auto& b = metadata->basic_info;
    if (b.creation_time) node.creation = b.creation_time;
    if (b.last_access_time) node.access = b.last_access_time;
    if (b.last_write_time) node.write = b.last_write_time;
    if (b.change_time) node.change = b.change_time;
    // Taken before the change, to announce it below only if the visible attributes really differ.
    uint32_t before = attributes_of(*root, node);
    // The read-only bit is carried over unchanged and left to set_readonly, which moves the bit
    // and the mode together.
    node.attributes = (b.file_attributes & kSettableAttributes) | (node.attributes & kAttributeReadonly);
    set_readonly(node, (b.file_attributes & kAttributeReadonly) != 0);
    if (!node.is_dir) {
      if (metadata->file_size < 0) return kErrorInvalidParameter;
      resize_locked(*root, node, static_cast<uint64_t>(metadata->file_size));
    }
    if (attributes_of(*root, node) != before) note_attribute_change_locked(*root, node);
  }
  if (identity) node.identity.assign(identity->begin(), identity->end());
  // The flag drops everything, so ranges given along with it are not looked at.
  if (flags & kUpdateFlagDehydrate) {
    drop_content_locked(*root, node);
  } else {
    for (auto r : ranges) {
      uint64_t start = static_cast<uint64_t>(r.offset);
      // Measured against the size after any resize above. For a size of 10000, offset 4096 and
      // length 8192, the end is min(10000, 12288) = 10000; a range that starts at or past the end
      // does nothing.
      uint64_t end =
          r.length == -1 ? node.size : std::min(node.size, start + static_cast<uint64_t>(r.length));
      if (start >= end) continue;
      // Running fetches are cancelled and the kernel is told before the range is taken out, and
      // the range is taken out before the hole is punched. The bytes are thus no longer listed as
      // present when they vanish, and a punch that fails costs only disk space, which is why its
      // result is ignored.
      ++node.generation;
      cancel_fetches_locked(*root, node);
      if (root->invalidate) root->invalidate(node.id);
      node.present.remove(start, end);
      node.durable.remove(start, end);
      root->ranges_dirty.insert(node.id);
      if (auto b = backing_locked(*root, node, true)) (void)(*b)->file.punch_hole(start, end - start);
      note_attribute_change_locked(*root, node);
    }
  }
  // Applied after the content is dropped, so the earlier checks saw the old state. If both flags
  // are given, the clearing one wins; in the pair for folders below, enabling wins.
  if (flags & kUpdateFlagMarkInSync) node.in_sync = true;
  if (flags & kUpdateFlagClearInSync) node.in_sync = false;
  if (node.is_dir && (flags & kUpdateFlagDisableOnDemandPopulation)) node.populated = true;
  if (node.is_dir && (flags & kUpdateFlagEnableOnDemandPopulation)) node.populated = false;
  // Times go to the disk last because resizing a file or punching a hole alters its modification
  // time. A call that changes only the identity or the flags has nothing to put right there.
  if (metadata || dehydrate) {
    sync_disk_mode_locked(*root, node);
    sync_disk_times_locked(*root, node);
  }
  mark_dirty_locked(*root, node);
  // Done on the disk and in memory: a state that cannot be saved now is
  // saved on a later try. An eviction still frees its space on a full disk.
  commit_locked(*root);
  return kOk;
}

namespace {

// No record is kept of which bytes were modified, so everything on the disk counts as modified
// while the node is not in sync. With 4096 of 10000 bytes present, the modified size is 4096 when
// not in sync and 0 when in sync. Callers hold root->mu.
PlaceholderStandardInfo standard_info(const Node& node) {
  PlaceholderStandardInfo info;
  int64_t on_disk = node.is_dir ? 0 : static_cast<int64_t>(std::min(node.present.total(), node.size));
  info.on_disk_data_size = on_disk;
  info.validated_data_size = on_disk;
  info.modified_data_size = node.in_sync ? 0 : on_disk;
  info.pin_state = node.pin;
  info.in_sync_state = node.in_sync ? InSyncState::in_sync : InSyncState::not_in_sync;
  info.file_id = static_cast<int64_t>(node.id);
  info.sync_root_file_id = static_cast<int64_t>(kRootId);
  info.file_identity = node.identity;
  return info;
}

}  // namespace

Expected<PlaceholderStandardInfo> Engine::placeholder_info(uint64_t handle) {
  auto state = ROVU_TRY(handle_state(mu_, handles_, handle));
  std::lock_guard lock(state.root->mu);
  // A handle can outlive its entry, so the entry's existence is checked first.
  if (!state.node->linked) return std::unexpected(kErrorFileNotFound);
  if (!state.node->placeholder) return std::unexpected(kErrorNotACloudFile);
  return standard_info(*state.node);
}

Expected<PlaceholderStandardInfo> Engine::placeholder_info(const std::filesystem::path& path) {
  // Outside the roots there are two answers: a path that exists is not a cloud file, and any other
  // is not found. Errors from inside a root are passed on as they are.
  auto found = find(path);
  if (!found)
    return std::unexpected(found.error() == kErrorCloudFileNotUnderSyncRoot
                               ? (file::path_info(path) ? kErrorNotACloudFile : kErrorFileNotFound)
                               : found.error());
  std::lock_guard lock(found->root->mu);
  if (!found->node->placeholder) return std::unexpected(kErrorNotACloudFile);
  return standard_info(*found->node);
}

HResult Engine::hydrate(uint64_t handle, int64_t offset, int64_t length) {
  auto state = handle_state(mu_, handles_, handle);
  if (!state) return state.error();
  auto root = state->root;
  std::unique_lock lock(root->mu);
  Node& node = *state->node;
  if (!node.placeholder) return kErrorNotACloudFile;
  if (node.is_dir || offset < 0 || length < -1) return kErrorInvalidParameter;
  uint64_t start = static_cast<uint64_t>(offset);
  // Clamped to the size, with -1 for the whole rest. An empty range, such as an offset past the
  // end, succeeds without doing anything.
  uint64_t end = length == -1 ? node.size : std::min(node.size, start + static_cast<uint64_t>(length));
  // Tested before the connection, so content that is already here can be hydrated with no provider
  // running.
  if (start >= end || node.present.covers(start, end)) return kOk;
  if (!root->connection) return kErrorCloudFileProviderNotRunning;
  int err = ensure_present_locked(root, lock, node, start, end, Caller{own_pid_, true}, true, nullptr);
  return hresult_from_fetch_errno(err);
}

HResult Engine::set_pin(uint64_t handle, PinState pin) {
  auto state = handle_state(mu_, handles_, handle);
  if (!state) return state.error();
  std::lock_guard lock(state->root->mu);
  Node& node = *state->node;
  if (!node.linked) return kErrorFileNotFound;
  // Inherit is stored as unspecified; no parent is consulted. The call only records the pin and
  // fetches or drops no content, and it works on ordinary files too.
  if (pin == PinState::inherit) pin = PinState::unspecified;
  if (node.pin != pin) {
    node.pin = pin;
    mark_dirty_locked(*state->root, node);
    note_attribute_change_locked(*state->root, node);
  }
  commit_locked(*state->root);
  return kOk;
}

// The common frame of the calls that alter a placeholder. The change runs with root->mu held, so
// it must not lock it again. If it fails, nothing is marked dirty or saved, so it should make its
// checks before it alters the node, as revert does.
HResult Engine::change_placeholder(uint64_t handle, const std::function<HResult(Root&, Node&)>& change) {
  auto state = handle_state(mu_, handles_, handle);
  if (!state) return state.error();
  std::lock_guard lock(state->root->mu);
  Node& node = *state->node;
  if (!node.linked) return kErrorFileNotFound;
  if (!node.placeholder) return kErrorNotACloudFile;
  if (HResult hr = change(*state->root, node); failed(hr)) return hr;
  mark_dirty_locked(*state->root, node);
  commit_locked(*state->root);
  return kOk;
}

HResult Engine::set_in_sync(uint64_t handle, InSyncState in_sync) {
  return change_placeholder(handle, [&](Root&, Node& node) {
    // Any value other than in_sync clears the flag.
    node.in_sync = in_sync == InSyncState::in_sync;
    return kOk;
  });
}

HResult Engine::revert(uint64_t handle) {
  return change_placeholder(handle, [&](Root& root, Node& node) {
    // An ordinary file has no provider to fetch what is missing, so a file must have all its
    // content before it stops being a placeholder.
    if (!node.is_dir && !node.full()) return kErrorCloudFileNotInSync;
    node.placeholder = false;
    node.identity.clear();
    node.in_sync = false;
    node.pin = PinState::unspecified;
    node.populated = true;
    // Its row is written anew, without the ranges a placeholder keeps.
    root.removed.insert(node.id);
    note_attribute_change_locked(root, node);
    return kOk;
  });
}

// --- Win32 calls --------------------------------------------------------------------

Expected<FindData> Engine::find_first_file(const std::filesystem::path& path) {
  auto found = find(path);
  if (found) {
    std::lock_guard lock(found->root->mu);
    return find_data_of_locked(*found->root, *found->node);
  }
  // Only a path outside the roots falls back to the file system. Inside a root the tree decides,
  // and its errors are final.
  if (found.error() != kErrorCloudFileNotUnderSyncRoot) return std::unexpected(found.error());
  auto info = file::path_info(path, false);
  if (!info) return std::unexpected(hresult_from_errno(info.error().code));
  return find_data_of_info(path.filename().string(), *info);
}

Expected<std::vector<FindData>> Engine::list_directory(const std::filesystem::path& path) {
  auto found = find(path);
  if (found) {
    std::lock_guard lock(found->root->mu);
    if (!found->node->is_dir) return std::unexpected(kErrorDirectory);
    std::vector<FindData> out;
    // Lists what the tree holds now; a folder that is not yet populated is not filled by this
    // call.
    for (auto& [key, id] : found->node->children) {
      auto it = found->root->nodes.find(id);
      if (it != found->root->nodes.end()) out.push_back(find_data_of_locked(*found->root, *it->second));
    }
    return out;
  }
  if (found.error() != kErrorCloudFileNotUnderSyncRoot) return std::unexpected(found.error());
  auto entries = file::list_dir(path);
  if (!entries) return std::unexpected(hresult_from_errno(entries.error().code));
  std::vector<FindData> out;
  // An entry that disappears between the listing and this look is left out rather than failing the
  // whole list.
  for (const auto& e : *entries)
    if (auto info = file::path_info(path / e.name, false)) out.push_back(find_data_of_info(e.name, *info));
  return out;
}

Expected<uint32_t> Engine::file_attributes(const std::filesystem::path& path) {
  auto d = ROVU_TRY(find_first_file(path));
  return d.attributes;
}

HResult Engine::set_file_attributes(const std::filesystem::path& path, uint32_t attributes) {
  auto found = find(path);
  if (!found) {
    if (found.error() != kErrorCloudFileNotUnderSyncRoot) return found.error();
    auto info = file::path_info(path);
    if (!info) return hresult_from_errno(info.error().code);
    // Of all the attributes, only read-only has an effect outside the roots: 0644 becomes 0444
    // when it is set, and 0444 becomes 0644 when it is not.
    const uint32_t mode = (attributes & kAttributeReadonly) ? (info->mode & ~0222u) : (info->mode | 0200u);
    auto set = file::set_mode(path, mode);
    return set ? kOk : hresult_from_errno(set.error().code);
  }
  auto& [root, node] = *found;
  std::lock_guard lock(root->mu);
  uint32_t before = attributes_of(*root, *node);
  node->attributes = (attributes & kSettableAttributes) | (node->attributes & kAttributeReadonly);
  set_readonly(*node, (attributes & kAttributeReadonly) != 0);
  // The pin follows the attributes given: pinned wins over unpinned, and giving neither removes an
  // explicit pin. A caller that wants to keep the pin must pass its bit back.
  if (attributes & kAttributePinned)
    node->pin = PinState::pinned;
  else if (attributes & kAttributeUnpinned)
    node->pin = PinState::unpinned;
  else if (node->pin == PinState::pinned || node->pin == PinState::unpinned)
    node->pin = PinState::unspecified;
  node->change = filetime_now();
  sync_disk_mode_locked(*root, *node);
  mark_dirty_locked(*root, *node);
  if (attributes_of(*root, *node) != before) note_attribute_change_locked(*root, *node);
  commit_locked(*root);
  return kOk;
}

HResult Engine::move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Both sides are looked up before either is judged, since the plain rename applies only when
  // both lie outside the roots. With one side inside, the move is refused.
  auto source = find(from);
  auto target = find_parent(to);
  if (!source && source.error() == kErrorCloudFileNotUnderSyncRoot &&
      (!target && target.error() == kErrorCloudFileNotUnderSyncRoot)) {
    // Neither side is in a root: the file system's own rename, never replacing.
    auto moved = file::rename_no_replace(from, to);
    return moved ? kOk : hresult_from_errno(moved.error().code);
  }
  if (!source) return source.error();
  if (!target) return target.error() == kErrorCloudFileNotUnderSyncRoot ? kErrorAccessDenied : target.error();
  auto& [root, node] = *source;
  auto& [parent_found, name] = *target;
  if (parent_found.root != root) return kErrorAccessDenied;  // across roots
  if (node->id == kRootId) return kErrorAccessDenied;
  if (HResult hr = check_name(name); failed(hr)) return hr;
  std::unique_lock lock(root->mu);
  Node& parent = *parent_found.node;
  if (!node->linked || !parent.linked) return kErrorFileNotFound;
  // Climbs from the target folder to the root. Moving a to a/b/a meets a on the way up and is
  // refused, as it would cut the folder off in a loop.
  for (const Node* p = &parent;;) {  // not into itself
    if (p->id == node->id) return kErrorAccessDenied;
    if (p->id == kRootId) break;
    auto it = root->nodes.find(p->parent);
    if (it == root->nodes.end()) break;
    p = it->second.get();
  }
  auto existing = child_locked(*root, parent, name);
  // Finding the node itself is allowed: that is a rename which changes only the spelling of the
  // name.
  if (existing && existing != node) return kErrorAlreadyExists;
  CallbackParameters params;
  params.rename.target_path = (path_of_locked(*root, parent) / name).string();
  // The provider may refuse the move, and EACCES becomes the cloud file error. The call is handed
  // the lock, so the tree may differ when it returns; the linked and name checks are repeated
  // after it.
  if (int err = ask_locked(root, lock, CallbackType::notify_rename, *node, Caller{own_pid_, true}, params);
      err != 0)
    return err == EACCES ? kErrorCloudFileAccessDenied : hresult_from_errno(err);
  if (!node->linked || !parent.linked) return kErrorFileNotFound;
  existing = child_locked(*root, parent, name);
  if (existing && existing != node) return kErrorAlreadyExists;
  // The disk is renamed before the tree, because the old backing path is worked out from the
  // node's present name and parent. Failure then leaves the tree untouched. Replacing is allowed
  // only when the name found is the node's own.
  if (int err = rename_on_disk_locked(*root, *node, parent, name, existing != nullptr); err != 0)
    return hresult_from_errno(err);
  rename_node_locked(*root, *node, parent, name);
  notify_locked(root, CallbackType::notify_rename_completion, *node, Caller{own_pid_, true}, {});
  commit_locked(*root);
  return kOk;
}

HResult Engine::delete_file(const std::filesystem::path& path) {
  auto found = find(path);
  if (!found) {
    if (found.error() != kErrorCloudFileNotUnderSyncRoot) return found.error();
    auto info = file::path_info(path, false);
    // Refused here so that a folder is left to remove_directory.
    if (info && info->kind == file::FileKind::directory) return kErrorAccessDenied;
    auto gone = file::remove_file(path);
    return gone ? kOk : hresult_from_errno(gone.error().code);
  }
  auto& [root, node] = *found;
  if (node->is_dir) return kErrorAccessDenied;
  std::unique_lock lock(root->mu);
  if (!node->linked) return kErrorFileNotFound;
  // The provider is asked while the file is still there and can refuse. The entry may be gone when
  // the answer comes, hence the second linked check.
  if (int err = ask_locked(root, lock, CallbackType::notify_delete, *node, Caller{own_pid_, true}, {});
      err != 0)
    return err == EACCES ? kErrorCloudFileAccessDenied : hresult_from_errno(err);
  if (!node->linked) return kErrorFileNotFound;
  // A program that holds it open keeps its bytes: the name goes, not the file.
  if (auto gone = file::remove_at(root->dir, backing_path_locked(*root, *node), false);
      !gone && gone.error().code != ENOENT)
    return hresult_from_errno(gone.error().code);
  // Follows the removal on the disk, so a failure there keeps the entry. The node remains usable
  // for the completion notice, because found still shares ownership of it.
  unlink_node_locked(*root, *node);
  notify_locked(root, CallbackType::notify_delete_completion, *node, Caller{own_pid_, true}, {});
  commit_locked(*root);
  return kOk;
}

HResult Engine::remove_directory(const std::filesystem::path& path) {
  auto found = find(path);
  if (!found) {
    if (found.error() != kErrorCloudFileNotUnderSyncRoot) return found.error();
    auto gone = file::remove_dir(path);
    return gone ? kOk : hresult_from_errno(gone.error().code);
  }
  auto& [root, node] = *found;
  if (!node->is_dir) return kErrorDirectory;
  if (node->id == kRootId) return kErrorAccessDenied;
  std::unique_lock lock(root->mu);
  if (!node->linked) return kErrorFileNotFound;
  // Checked once to spare the provider a pointless question, and again after the answer, since an
  // entry may have been added in between.
  if (!node->children.empty()) return kErrorDirNotEmpty;
  if (int err = ask_locked(root, lock, CallbackType::notify_delete, *node, Caller{own_pid_, true}, {});
      err != 0)
    return err == EACCES ? kErrorCloudFileAccessDenied : hresult_from_errno(err);
  if (!node->linked) return kErrorFileNotFound;
  if (!node->children.empty()) return kErrorDirNotEmpty;
  if (auto gone = file::remove_at(root->dir, backing_path_locked(*root, *node), true);
      !gone && gone.error().code != ENOENT)
    return hresult_from_errno(gone.error().code);
  unlink_node_locked(*root, *node);
  notify_locked(root, CallbackType::notify_delete_completion, *node, Caller{own_pid_, true}, {});
  commit_locked(*root);
  return kOk;
}

HResult Engine::create_directory(const std::filesystem::path& path) {
  auto target = find_parent(path);
  if (!target) {
    if (target.error() != kErrorCloudFileNotUnderSyncRoot) return target.error();
    // Outside the roots, the folder is made directly with the process's default access.
    auto made = file::make_dir(path, file::FileAccess::process_default);
    return made ? kOk : hresult_from_errno(made.error().code);
  }
  auto& [parent, name] = *target;
  if (HResult hr = check_name(name); failed(hr)) return hr;
  std::lock_guard lock(parent.root->mu);
  if (!parent.node->linked) return kErrorPathNotFound;
  // add_node_locked does not look for an entry with the same key, so this has to come before it.
  if (child_locked(*parent.root, *parent.node, name)) return kErrorAlreadyExists;
  auto node = add_node_locked(*parent.root, *parent.node, name, true);
  // The node exists first because the disk step works from it; if that step fails, the node is
  // taken out again.
  if (int err = create_on_disk_locked(*parent.root, *node); err != 0) {
    unlink_node_locked(*parent.root, *node);
    return hresult_from_errno(err);
  }
  commit_locked(*parent.root);
  return kOk;
}

int Engine::rename_on_disk_locked(Root& root, Node& node, Node& new_parent, std::string_view new_name,
                                  bool replace) {
  const auto from = backing_path_locked(root, node);
  const auto parent = backing_path_locked(root, new_parent);
  // The root's backing path is ".", and "./name" does not compare equal to "name". Without this
  // case, the comparisons with from and there would miss a match for entries directly in the root.
  const auto to = parent == "." ? std::filesystem::path(new_name) : parent / new_name;
  if (from == to) return 0;
  // Handles a different entry under the same key. To put a.tmp over Report.txt as REPORT.TXT,
  // a.tmp first replaces Report.txt, and the result is then renamed to REPORT.TXT. A single rename
  // to REPORT.TXT would leave Report.txt beside it on a file system that tells case apart.
  if (auto existing = child_locked(root, new_parent, new_name); existing && existing.get() != &node) {
    // The share's names differ in case only: the one replaced goes by its
    // own name, so that no second file of that name stays behind.
    const auto there = backing_path_locked(root, *existing);
    if (there != to) {
      if (auto moved = file::rename_at(root.dir, from, there, file::RenameHow::replace); !moved)
        return moved.error().code;
      auto renamed = file::rename_at(root.dir, there, to, file::RenameHow::no_replace);
      return renamed ? 0 : renamed.error().code;
    }
  }
  auto moved =
      file::rename_at(root.dir, from, to, replace ? file::RenameHow::replace : file::RenameHow::no_replace);
  return moved ? 0 : moved.error().code;
}

}  // namespace rovuvirod::platform::cloudfiles
