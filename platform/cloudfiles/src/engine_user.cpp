// What programs do in a root: look up, list, open, read, write, rename and
// remove, set pins. Reached through the mount, or UserSession in process.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine.h"
#include "names.h"
#include "rovuvirod/platform/placeholder.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

// Linux lets ordinary programs set extended attributes only in the "user." namespace, so the
// prefix has to stay for a pin to be set from outside.
constexpr std::string_view kPinAttribute = "user.rovuvirod.pin";

// Works on the text alone and never touches the disk, so symbolic links stay unresolved.
// "/a/b/../c/" becomes "/a/c/" and then loses its slash, giving "/a/c". The size test keeps "/"
// itself from turning into an empty path.
std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  auto s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The words must match those setxattr accepts, since getxattr hands them back to programs.
// "excluded" can be read but not set: setxattr answers EINVAL to it.
std::string_view pin_text(PinState pin) {
  switch (pin) {
    case PinState::pinned:
      return "pinned";
    case PinState::unpinned:
      return "unpinned";
    case PinState::excluded:
      return "excluded";
    default:
      return "unspecified";
  }
}

// Whether thread `tid` has ended (or only waits to be reaped): it holds no
// file open any more, and the kernel has queued the releases of its files.
bool thread_gone(uint32_t tid) {
  auto f = file::File::open("/proc/" + std::to_string(tid) + "/stat", file::Open::read);
  // No entry under /proc means the thread was reaped. Other errors prove nothing, so the thread
  // counts as alive and its open still stands.
  if (!f) return f.error().code == ENOENT || f.error().code == ESRCH;
  uint8_t buf[512];
  auto n = f->read(buf);
  // A thread can end between the open and the read; the kernel then fails the read with ESRCH.
  if (!n) return n.error().code == ESRCH;
  // "pid (name) S ...": the name may hold anything, the state follows its last ')'.
  std::string_view stat(reinterpret_cast<const char*>(buf), *n);
  // With "42 (a) b) Z 1" a search from the front would stop inside the name. The last ')' is
  // followed by a space, so the state letter sits two places on, here 'Z'.
  auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return false;
  char state = stat[close + 2];
  return state == 'Z' || state == 'X' || state == 'x';
}

// Long enough for a loaded machine to hand over a release the kernel has queued.
constexpr auto kReleaseSettle = std::chrono::seconds(2);

}  // namespace

// Keeps three counts in step. handles covers every open and decides how long the node lives;
// other_opens leaves out the provider's own; opener_tids takes one entry per open, so a thread
// with two opens is in it twice. A tid of 0 names no thread and could never be checked, so it is
// left out.
void Engine::count_open_locked(Node& node, const Caller& caller) {
  ++node.handles;
  if (caller.provider) return;
  ++node.other_opens;
  if (caller.tid != 0) node.opener_tids.push_back(caller.tid);
}

// Undoes one count_open_locked and must get the same caller, which release takes from the handle
// and not from the thread that closes. The counts stop at zero instead of wrapping round.
void Engine::count_release_locked(Root& root, Node& node, const Caller& caller) {
  if (node.handles > 0) --node.handles;
  if (caller.provider) return;
  if (node.other_opens > 0) --node.other_opens;
  if (caller.tid == 0) return;
  auto it = std::find(node.opener_tids.begin(), node.opener_tids.end(), caller.tid);
  // Erases one entry only: other opens by the same thread are still owed their own release.
  if (it != node.opener_tids.end()) node.opener_tids.erase(it);
  // Wakes settle_releases_locked, which then looks at opener_tids again.
  root.cv.notify_all();
}

// Waits until no open is left that belongs to an ended thread, whose release must already be on
// its way. Opens of living threads are not waited for. The wait gives up the root's lock, so the
// caller has to keep the node alive and must check again whatever it read before.
void Engine::settle_releases_locked(Root& root, std::unique_lock<std::mutex>& lock, const Node& node) {
  // One deadline is fixed for the whole loop: the condition variable is shared by the root, and
  // wake-ups meant for others must not stretch the wait.
  auto until = std::chrono::steady_clock::now() + kReleaseSettle;
  for (;;) {
    bool owed = std::any_of(node.opener_tids.begin(), node.opener_tids.end(), thread_gone);
    if (!owed) return;
    // Past the bound the open counts: whoever holds the file still, it stays in use.
    if (root.cv.wait_until(lock, until) == std::cv_status::timeout) return;
  }
}

// Finds a root by its exact path only; a path inside a root gives null, where locate would find
// the root above it. The comparison relies on registered paths being kept in the form normal()
// produces.
std::shared_ptr<Root> Engine::root_at(const std::filesystem::path& path) {
  auto p = normal(path);
  std::lock_guard lock(mu_);
  for (auto& reg : registered_)
    if (reg.info.path == p) return reg.root;
  return nullptr;
}

ErrnoResult<std::pair<std::shared_ptr<Root>, std::vector<std::string>>> Engine::locate(
    const std::filesystem::path& path) {
  // mu_ is taken first and the root's own mu inside it. Code that needs both has to keep this
  // order, or two threads can block each other for good.
  std::lock_guard lock(mu_);
  std::vector<std::string> rest;
  Registered* reg = registered_for_path_locked(path, &rest);
  // ENOENT means that no root covers the path, ENOTCONN below that one does but has no connection.
  // The answer holds only for this moment, as both locks are free again on return.
  if (!reg || !reg->root) return std::unexpected(ENOENT);
  {
    std::lock_guard rl(reg->root->mu);
    if (!reg->root->connection) return std::unexpected(ENOTCONN);  // nothing serves it: no file system there
  }
  return std::pair{reg->root, std::move(rest)};
}

ErrnoResult<Attr> Engine::lookup(const std::shared_ptr<Root>& ref, uint64_t parent, std::string_view name,
                                 const Caller& caller, bool count_lookup) {
  Root& root = *ref;
  std::unique_lock lock(root.mu);
  auto it = root.nodes.find(parent);
  if (it == root.nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  // A copy of the pointer, not a reference into the map: populate_locked is given the lock and can
  // let it go while it waits, and the directory must outlive that.
  auto dir = it->second;
  if (!dir->is_dir) return std::unexpected(ENOTDIR);
  if (int err = populate_locked(ref, lock, *dir, caller); err != 0) return std::unexpected(err);
  auto child = child_locked(root, *dir, name);
  if (!child) return std::unexpected(ENOENT);
  // Each counted lookup is a reference the caller has to give back through forget. Until then the
  // node stays in the map even when its name is gone.
  if (count_lookup) ++child->lookups;
  return attr_of_locked(root, *child);
}

// Does not ask whether the node is linked, so a file that was removed while open can still report
// its size and times.
ErrnoResult<Attr> Engine::getattr(Root& root, uint64_t id) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  return attr_of_locked(root, *it->second);
}

ErrnoResult<std::vector<DirEntry>> Engine::readdir(const std::shared_ptr<Root>& ref, uint64_t id,
                                                   const Caller& caller) {
  Root& root = *ref;
  std::unique_lock lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  auto dir = it->second;
  if (!dir->is_dir) return std::unexpected(ENOTDIR);
  if (int err = populate_locked(ref, lock, *dir, caller); err != 0) return std::unexpected(err);
  // The entries carry ids but add no lookups, so a caller that wants to hold on to one has to look
  // it up.
  std::vector<DirEntry> out;
  out.reserve(dir->children.size());
  for (auto& [key, child_id] : dir->children) {
    auto c = root.nodes.find(child_id);
    // An id without a node is passed over, so the list can be shorter than the size reserved for
    // it.
    if (c != root.nodes.end()) out.push_back({c->second->name, attr_of_locked(root, *c->second)});
  }
  return out;
}

void Engine::forget(Root& root, uint64_t id, uint64_t count) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return;
  Node& n = *it->second;
  // Stops at zero: with 3 lookups held, a count of 5 leaves 0, where plain subtraction would wrap
  // to a huge number and keep the node for ever.
  n.lookups = count >= n.lookups ? 0 : n.lookups - count;
  // A node leaves the map when name, lookups and handles are all gone. release makes the same
  // test, because either call can be the one that drops the last reference.
  if (!n.linked && n.lookups == 0 && n.handles == 0) root.nodes.erase(it);
}

ErrnoResult<std::unique_ptr<UserHandle>> Engine::open_file(const std::shared_ptr<Root>& root, uint64_t id,
                                                           bool read, bool write, bool truncate,
                                                           const Caller& caller) {
  std::unique_lock lock(root->mu);
  auto it = root->nodes.find(id);
  if (it == root->nodes.end()) return std::unexpected(ENOENT);
  auto node = it->second;
  // A file whose name went opens again only while someone holds its bytes.
  if (!node->linked && (node->is_dir || !node->backing.lock())) return std::unexpected(ENOENT);
  if (node->is_dir && (write || truncate)) return std::unexpected(EISDIR);
  // Read-only holds for everyone, as on Windows.
  if ((write || truncate) && (node->attributes & kAttributeReadonly)) return std::unexpected(EACCES);
  // Only the owner's read bit is looked at. The provider is let through, since it may have to read
  // a file that programs may not.
  if (read && !caller.provider && !node->is_dir && !(node->mode & 0400)) return std::unexpected(EACCES);
  auto handle = std::make_unique<UserHandle>();
  handle->root = root;
  handle->node = node;
  handle->caller = caller;
  handle->write = write;
  if (!node->is_dir) {
    // Open from the start: a name that goes (unlinked, replaced) keeps the
    // bytes for this open as long as it lasts.
    auto backing = backing_locked(*root, *node, write || truncate);
    if (!backing) return std::unexpected(backing.error());
    handle->backing = *backing;
  }
  // A file that is already empty is left alone, so truncating it changes no times and keeps it in
  // sync. Otherwise a placeholder stops being in sync, as its content is no longer what the
  // provider gave.
  if (truncate && node->size != 0) {
    drop_content_locked(*root, *node);
    resize_locked(*root, *node, 0);
    if (node->placeholder) node->in_sync = false;
    take_times_locked(*root, *node, *handle->backing);
    mark_dirty_locked(*root, *node);
  }
  // Marks a read-only open of a file that still lacks some bytes; opens for writing are not
  // streamed.
  handle->streamed = !write && !node->is_dir && !node->full();
  if (!handle->streamed && !node->is_dir) {
    // True only if an earlier open that was not streamed recorded this same generation. With
    // generation 5 and 4 recorded, this open gets false and stores 5; the next one gets true
    // unless the content changed in between.
    handle->keep_cache = node->cached_generation == node->generation;
    node->cached_generation = node->generation;
  }
  // Counted after the last step that can fail, so an open that returned an error owes no release.
  count_open_locked(*node, caller);
  // The provider hears of the open before the program can read or close:
  // from the pool it could come after the first fetches, or after the close.
  std::function<void()> notify_open;
  if (node->placeholder && !node->is_dir)
    notify_locked(root, CallbackType::notify_file_open_completion, *node, caller, {}, &notify_open);
  // The mutex is not recursive. A provider that calls back into the engine from this notification
  // would block on it if it were still held.
  lock.unlock();
  if (notify_open) notify_open();
  return handle;
}

// A mask of 0 asks only whether the entry exists and passes every bit test. The provider passes
// them all too, but still gets ENOENT for a name that is gone.
Errno Engine::access(Root& root, uint64_t id, int mask, const Caller& caller) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  const Node& node = *it->second;
  if (caller.provider) return {};
  if ((mask & W_OK) && (node.attributes & kAttributeReadonly)) return std::unexpected(EACCES);
  if ((mask & R_OK) && !(node.mode & 0400)) return std::unexpected(EACCES);
  if ((mask & X_OK) && !(node.mode & 0100)) return std::unexpected(EACCES);
  return {};
}

void Engine::release(std::unique_ptr<UserHandle> handle) {
  if (!handle) return;
  // A copy of its own, so that the mutex outlives the lock guard even if this handle held the last
  // reference to the root.
  auto root = handle->root;
  std::lock_guard lock(root->mu);
  Node& node = *handle->node;
  count_release_locked(*root, node, handle->caller);
  if (node.placeholder && !node.is_dir && node.linked)
    notify_locked(root, CallbackType::notify_file_close_completion, node, handle->caller, {});
  // What it wrote is in the folder already; the store follows with the next flush.
  if (!node.linked && node.handles == 0 && node.lookups == 0) root->nodes.erase(node.id);
}

ErrnoResult<ReadSpan> Engine::read(UserHandle& handle, uint64_t offset, size_t length,
                                   const std::function<bool()>& interrupted, AnswerRead answer) {
  // Once answered early, the handle may be released at any time: the root
  // and the entry are held here for the rest of the call.
  const std::shared_ptr<Root> root = handle.root;
  const std::shared_ptr<Node> held = handle.node;
  std::unique_lock lock(root->mu);
  Node& node = *held;
  if (node.is_dir) return std::unexpected(EISDIR);
  if (offset >= node.size || length == 0) return ReadSpan{};
  // A read past the end is cut short: size 100, offset 90 and length 50 give an end of 100, so 10
  // bytes.
  uint64_t end = std::min<uint64_t>(node.size, offset + length);
  std::optional<EarlyAnswer> early;
  if (!node.present.covers(offset, end)) {
    // Every fetch of a handle names the same program: it is looked up once.
    identify_locked(handle.caller);
    // The early answer covers just what this read asked for, up to end, and notes the generation
    // it was made for. Without an answer function the read simply waits for the bytes.
    if (answer)
      early.emplace(EarlyAnswer{std::move(answer), {handle.backing, offset}, end, node.generation, &handle});
  }
  const int err = ensure_present_locked(root, lock, node, offset, end, handle.caller, false, interrupted,
                                        early ? &*early : nullptr);
  // Any state but waiting means that another thread has taken the answer over. It uses the object
  // on this stack, so returning before the state is answered would leave it with a dangling
  // pointer.
  if (early && early->state != EarlyAnswer::State::waiting) {
    // Noted on the handle by the thread that answered, which the handle may not outlive.
    early->cv->wait(lock, [&] { return early->state == EarlyAnswer::State::answered; });
    ReadSpan done;
    done.answered = true;
    return done;
  }
  if (err != 0) return std::unexpected(err);
  // The file may have shrunk while the lock was free. If it went from 100 to 50 bytes, a read at
  // 60 now returns an empty span instead of a range past the end.
  end = std::min<uint64_t>(node.size, end);
  if (offset >= end) return ReadSpan{};
  node.access = filetime_now();
  fetch_ahead_locked(handle, offset, end);
  // No bytes are copied here: the span names the backing file and the range in it, for the caller
  // to read without the lock.
  return ReadSpan{handle.backing, offset, static_cast<size_t>(end - offset)};
}

ErrnoResult<size_t> Engine::write(UserHandle& handle, uint64_t offset, std::span<const uint8_t> data,
                                  const std::function<bool()>& interrupted) {
  auto& root = handle.root;
  std::unique_lock lock(root->mu);
  Node& node = *handle.node;
  if (node.is_dir) return std::unexpected(EISDIR);
  if (!handle.write) return std::unexpected(EBADF);
  // A placeholder is whole before it is changed: what it lacks is fetched first.
  if (node.placeholder && !node.full()) {
    if (int err = ensure_present_locked(root, lock, node, 0, node.size, handle.caller, false, interrupted);
        err != 0)
      return std::unexpected(err);
  }
  if (!handle.backing->writable) {
    // The handle may have been given a backing opened for reading only; it is swapped for a
    // writable one before any bytes go out.
    auto b = backing_locked(*root, node, true);
    if (!b) return std::unexpected(b.error());
    handle.backing = *b;
  }
  auto backing = handle.backing;
  // The disk write runs without the lock, so that a slow one does not hold up the whole root. The
  // generation is noted first to tell afterwards whether the content was replaced meanwhile.
  uint64_t generation = node.generation;
  lock.unlock();
  auto written = backing->file.write_full_at(offset, data);
  lock.lock();
  if (!written) return std::unexpected(written.error().code);
  const size_t done = *written;
  if (node.generation != generation && node.placeholder) return std::unexpected(EIO);
  // Has to be read before size and present change below, since full() depends on them.
  const bool was_full = node.full();
  const uint64_t end = offset + done;
  // Writing 6 bytes at offset 8 of a 10-byte file makes it 14 long; a write inside the file leaves
  // the size alone.
  if (end > node.size) node.size = end;
  node.present.add(0, node.size);  // the whole file is local now
  node.durable = node.present;
  root->ranges_dirty.insert(node.id);
  // Only the first write after a sync, or the one that makes the file whole, is noted as a change.
  // Later writes to a file already out of sync pass without another note.
  if (node.placeholder && (node.in_sync || !was_full)) {
    node.in_sync = false;
    note_attribute_change_locked(*root, node);
  }
  if (!was_full) sync_disk_mode_locked(*root, node);
  take_times_locked(*root, node, *backing);
  handle.wrote = true;
  mark_dirty_locked(*root, node);
  return done;
}

// The bytes go to disk before the record that describes them, so the record cannot claim ranges
// that a crash then loses. The data sync runs without the lock. A directory handle has no backing
// and only commits the record.
Errno Engine::fsync(UserHandle& handle) {
  if (handle.backing)
    if (auto synced = handle.backing->file.sync_data(); !synced) return std::unexpected(synced.error().code);
  std::lock_guard lock(handle.root->mu);
  // Told saved only when the share's own record of it is too.
  if (HResult hr = commit_locked(*handle.root); failed(hr))
    return std::unexpected(hr == kErrorDiskFull ? ENOSPC : EIO);
  return {};
}

// Applies size, then mode, then times. Times come last because a resize sets times of its own,
// which would overwrite those the caller asked for.
ErrnoResult<Attr> Engine::setattr(const std::shared_ptr<Root>& ref, uint64_t id, const SetAttr& set,
                                  const Caller& caller, const std::function<bool()>& interrupted) {
  Root& root = *ref;
  std::unique_lock lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  auto node = it->second;
  if (set.size) {
    if (node->is_dir) return std::unexpected(EISDIR);
    if (node->attributes & kAttributeReadonly) return std::unexpected(EACCES);
    uint64_t size = *set.size;
    const bool was_full = node->full();
    // Cutting to nothing needs no fetch, as no old byte survives.
    if (size == 0) {
      drop_content_locked(root, *node);
      resize_locked(root, *node, 0);
    } else if (size != node->size) {
      if (node->placeholder && !node->full()) {
        // Fetches only the bytes that survive: cutting 100 to 40 needs 0 to 40, growing 100 to 150
        // needs 0 to 100. On failure nothing has been changed yet.
        int err = ensure_present_locked(ref, lock, *node, 0, std::min(size, node->size), caller, false,
                                        interrupted);
        if (err != 0) return std::unexpected(err);
      }
      resize_locked(root, *node, size);
      // A grown tail counts as present: its zeros are local and nobody could supply other bytes
      // for it.
      node->present.add(0, size);
      node->durable = node->present;
      root.ranges_dirty.insert(node->id);
    }
    if (node->placeholder) node->in_sync = false;
    if (!was_full || node->placeholder) sync_disk_mode_locked(root, *node);
    if (auto b = backing_locked(root, *node, false))
      take_times_locked(root, *node, **b);
    else
      node->write = node->change = filetime_now();
    note_attribute_change_locked(root, *node);
  }
  if (set.mode) {
    uint32_t before = node->attributes;
    set_mode(*node, *set.mode);
    sync_disk_mode_locked(root, *node);
    node->change = filetime_now();
    // Many mode changes leave the attributes as they were; only one that alters them is noted.
    if (before != node->attributes) note_attribute_change_locked(root, *node);
  }
  if (set.access || set.write) {
    if (set.access) node->access = *set.access;
    if (set.write) node->write = *set.write;
    sync_disk_times_locked(root, *node);
  }
  mark_dirty_locked(root, *node);
  return attr_of_locked(root, *node);
}

ErrnoResult<std::pair<Attr, std::unique_ptr<UserHandle>>> Engine::create(const std::shared_ptr<Root>& root,
                                                                         uint64_t parent,
                                                                         std::string_view name, uint32_t mode,
                                                                         const Caller& caller) {
  if (HResult hr = check_name(name); failed(hr))
    return std::unexpected(hr == kErrorFilenameTooLong ? ENAMETOOLONG : EINVAL);
  std::unique_lock lock(root->mu);
  auto it = root->nodes.find(parent);
  if (it == root->nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  auto dir = it->second;
  if (!dir->is_dir) return std::unexpected(ENOTDIR);
  if (int err = populate_locked(root, lock, *dir, caller); err != 0) return std::unexpected(err);
  // An existing name is an error, not an open: a caller that wants either has to handle EEXIST
  // itself.
  if (child_locked(*root, *dir, name)) return std::unexpected(EEXIST);
  // The node joins the tree before the file exists, because its path on disk is worked out from
  // there. Each failure below has to take it out again.
  auto node = add_node_locked(*root, *dir, std::string(name), false);
  set_mode(*node, mode);
  if (int err = create_on_disk_locked(*root, *node); err != 0) {
    unlink_node_locked(*root, *node);
    return std::unexpected(err);
  }
  auto backing = backing_locked(*root, *node, true);
  if (!backing) {
    (void)file::remove_at(root->dir, backing_path_locked(*root, *node), false);
    // Comes after the file is removed, as the path for that removal still needs the node in its
    // place.
    unlink_node_locked(*root, *node);
    return std::unexpected(backing.error());
  }
  // The caller gets two references, this lookup and the handle, and gives them back separately
  // through forget and release.
  ++node->lookups;
  auto handle = std::make_unique<UserHandle>();
  handle->root = root;
  handle->node = node;
  handle->caller = caller;
  // Writable whatever the mode says: a program may create a read-only file and still fill it
  // through this first handle, as write checks this flag and not the attributes.
  handle->write = true;
  handle->wrote = true;
  handle->backing = *backing;
  count_open_locked(*node, caller);
  return std::pair{attr_of_locked(*root, *node), std::move(handle)};
}

ErrnoResult<Attr> Engine::mkdir(Root& root, uint64_t parent, std::string_view name, uint32_t mode,
                                const Caller& caller) {
  (void)caller;
  if (HResult hr = check_name(name); failed(hr))
    return std::unexpected(hr == kErrorFilenameTooLong ? ENAMETOOLONG : EINVAL);
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(parent);
  if (it == root.nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  if (!it->second->is_dir) return std::unexpected(ENOTDIR);
  if (child_locked(root, *it->second, name)) return std::unexpected(EEXIST);
  auto node = add_node_locked(root, *it->second, std::string(name), true);
  set_mode(*node, mode);
  if (int err = create_on_disk_locked(root, *node); err != 0) {
    unlink_node_locked(root, *node);
    return std::unexpected(err);
  }
  // No handle comes with a new directory, so the lookup is the only reference the caller has to
  // give back.
  ++node->lookups;
  return attr_of_locked(root, *node);
}

Errno Engine::unlink(const std::shared_ptr<Root>& ref, uint64_t parent, std::string_view name,
                     const Caller& caller, bool directory) {
  Root& root = *ref;
  std::unique_lock lock(root.mu);
  auto it = root.nodes.find(parent);
  if (it == root.nodes.end() || !it->second->linked) return std::unexpected(ENOENT);
  auto node = child_locked(root, *it->second, name);
  if (!node) return std::unexpected(ENOENT);
  if (directory && !node->is_dir) return std::unexpected(ENOTDIR);
  if (!directory && node->is_dir) return std::unexpected(EISDIR);
  if (directory && !node->children.empty()) return std::unexpected(ENOTEMPTY);
  // The provider can refuse, and its error goes back to the program before anything has changed.
  if (int err = ask_locked(ref, lock, CallbackType::notify_delete, *node, caller, {}); err != 0)
    return std::unexpected(err);
  // The lock can be free while the provider is asked. Another call may have removed the entry or
  // put something into the directory by now, so both tests are made again.
  if (!node->linked) return std::unexpected(ENOENT);
  if (directory && !node->children.empty()) return std::unexpected(ENOTEMPTY);
  // Whoever holds the file open keeps its bytes.
  if (auto gone = file::remove_at(root.dir, backing_path_locked(root, *node), directory);
      !gone && gone.error().code != ENOENT)
    return std::unexpected(gone.error().code);
  // The tree follows the disk: if the removal fails, the entry keeps its name. A file already
  // missing on disk counts as removed, so its entry can still go.
  unlink_node_locked(root, *node);
  notify_locked(ref, CallbackType::notify_delete_completion, *node, caller, {});
  return {};
}

Errno Engine::rename(const std::shared_ptr<Root>& ref, uint64_t parent, std::string_view name,
                     uint64_t new_parent, std::string_view new_name, bool no_replace, const Caller& caller) {
  if (HResult hr = check_name(new_name); failed(hr))
    return std::unexpected(hr == kErrorFilenameTooLong ? ENAMETOOLONG : EINVAL);
  Root& root = *ref;
  std::unique_lock lock(root.mu);
  auto from_dir = root.nodes.find(parent);
  auto to_dir = root.nodes.find(new_parent);
  if (from_dir == root.nodes.end() || to_dir == root.nodes.end() || !to_dir->second->linked)
    return std::unexpected(ENOENT);
  auto source = from_dir->second;
  auto target_dir = to_dir->second;
  if (!target_dir->is_dir) return std::unexpected(ENOTDIR);
  auto node = child_locked(root, *source, name);
  if (!node) return std::unexpected(ENOENT);
  // Climbs from the target directory to the root to stop a directory from moving into itself.
  // Moving /a to /a/b/c starts at b, goes up to a, finds the node being moved and gives EINVAL;
  // without this the branch would become a loop cut off from the root.
  for (const Node* p = target_dir.get();;) {
    if (p->id == node->id) return std::unexpected(EINVAL);
    if (p->id == kRootId) break;
    auto up = root.nodes.find(p->parent);
    if (up == root.nodes.end()) break;
    p = up->second.get();
  }
  auto existing = child_locked(root, *target_dir, new_name);
  if (existing == node) existing.reset();  // a change of case only
  if (existing) {
    if (no_replace) return std::unexpected(EEXIST);
    if (existing->is_dir != node->is_dir) return std::unexpected(existing->is_dir ? EISDIR : ENOTDIR);
    if (existing->is_dir && !existing->children.empty()) return std::unexpected(ENOTEMPTY);
  }
  CallbackParameters params;
  params.rename.target_path = (path_of_locked(root, *target_dir) / new_name).string();
  // The provider is asked about the move first and then, if a target is replaced, about the loss
  // of that one. Either refusal ends the call with disk and tree untouched.
  if (int err = ask_locked(ref, lock, CallbackType::notify_rename, *node, caller, params); err != 0)
    return std::unexpected(err);
  if (existing) {
    if (int err = ask_locked(ref, lock, CallbackType::notify_delete, *existing, caller, {}); err != 0)
      return std::unexpected(err);
  }
  if (!node->linked || !target_dir->linked) return std::unexpected(ENOENT);
  // The new name may have been taken while the provider was asked. An entry that is neither the
  // moved one nor the one agreed to be replaced must not be overwritten.
  auto again = child_locked(root, *target_dir, new_name);
  if (again && again != node && again != existing) return std::unexpected(EEXIST);
  // One step on the disk: a file replaced keeps its bytes for its holders.
  if (int err = rename_on_disk_locked(root, *node, *target_dir, new_name, existing != nullptr); err != 0)
    return std::unexpected(err);
  // The old target may have lost its name during the questions, hence the test. It has to go
  // before the moved node takes over the name.
  if (existing && existing->linked) unlink_node_locked(root, *existing);
  rename_node_locked(root, *node, *target_dir, std::string(new_name));
  notify_locked(ref, CallbackType::notify_rename_completion, *node, caller, {});
  return {};
}

ErrnoResult<std::string> Engine::getxattr(Root& root, uint64_t id, std::string_view name) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  const Node& node = *it->second;
  if (name == placeholder::kPlaceholderAttribute) {
    if (!node.placeholder) return std::unexpected(ENODATA);
    uint32_t bits = attributes_of(root, node);
    std::string out(4, '\0');
    // Written lowest byte first whatever the machine's byte order: bits of 0x0402 give the bytes
    // 02 04 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(bits >> (8 * i));
    return out;
  }
  if (name == kPinAttribute) return std::string(pin_text(node.pin));
  return std::unexpected(ENODATA);
}

Errno Engine::setxattr(Root& root, uint64_t id, std::string_view name, std::string_view value) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  Node& node = *it->second;
  // These bits are computed from the node's state, so programs may read them but not set them.
  if (name == placeholder::kPlaceholderAttribute) return std::unexpected(EPERM);
  if (name != kPinAttribute) return std::unexpected(ENOTSUP);
  PinState pin;
  if (value == "pinned")
    pin = PinState::pinned;
  else if (value == "unpinned")
    pin = PinState::unpinned;
  else if (value == "unspecified")
    pin = PinState::unspecified;
  else
    return std::unexpected(EINVAL);
  // Setting the same pin again changes no time, sends no note and costs no commit.
  if (node.pin != pin) {
    node.pin = pin;
    node.change = filetime_now();
    mark_dirty_locked(root, node);
    note_attribute_change_locked(root, node);
    // Saved at once instead of with a later flush, since a pin is a user's choice and not
    // something that could be worked out again.
    commit_or_keep_dirty_locked(root);
  }
  return {};
}

Errno Engine::removexattr(Root& root, uint64_t id, std::string_view name) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  Node& node = *it->second;
  // EPERM if the attribute is there but may not be removed, ENODATA if the entry is no placeholder
  // and so has none.
  if (name == placeholder::kPlaceholderAttribute) return std::unexpected(node.placeholder ? EPERM : ENODATA);
  // An unspecified pin counts as not set, so removing it a second time gives ENODATA; listxattr
  // leaves it out for the same reason.
  if (name != kPinAttribute || node.pin == PinState::unspecified) return std::unexpected(ENODATA);
  node.pin = PinState::unspecified;
  node.change = filetime_now();
  mark_dirty_locked(root, node);
  note_attribute_change_locked(root, node);
  commit_or_keep_dirty_locked(root);
  return {};
}

ErrnoResult<std::vector<std::string>> Engine::listxattr(Root& root, uint64_t id) {
  std::lock_guard lock(root.mu);
  auto it = root.nodes.find(id);
  if (it == root.nodes.end()) return std::unexpected(ENOENT);
  std::vector<std::string> out;
  if (it->second->placeholder) out.emplace_back(placeholder::kPlaceholderAttribute);
  if (it->second->pin != PinState::unspecified) out.emplace_back(kPinAttribute);
  return out;
}

}  // namespace rovuvirod::platform::cloudfiles
