/*
 * Keeps sync-root folders whose files may lack some of their bytes and has a connected provider
 * fetch what a read needs. A read goes through ensure_present_locked, which raises a request; its
 * callback runs in the pool or on the reading thread. The provider answers through execute, which
 * writes the bytes to disk, adds them to the node's present ranges and wakes or answers the reads
 * they complete. mu_ guards the registrations and connections, each Root's mu guards its nodes and
 * requests, and where both are held mu_ is taken first. Changes collect in dirty sets that
 * commit_locked saves, with the flusher trying again later. File data is synced before the ranges
 * that claim it are written.
 */
#include "engine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "mount.h"
#include "names.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/common/windows_error.h"
#include "rovuvirod/crypto/random.h"

namespace rovuvirod::platform::cloudfiles {

namespace {

constexpr std::string_view kLog = "platform::cloudfiles";

// True while this thread is inside a provider's or a watch's callback. disconnect and remove_watch
// wait for running callbacks to end, and called from one they would wait for themselves, so they
// look here first.
thread_local bool t_in_callback = false;

// The mask works because the alignment is a power of two. For an alignment of 4096, 5000 becomes
// 4096.
uint64_t align_down(uint64_t x) {
  return x & ~(kTransferAlignment - 1);
}
// A value already aligned stays as it is. For an alignment of 4096, 5000 becomes 8192 and 4096
// stays 4096. Callers cap the result at the file's size, since the last block of a file may be
// short.
uint64_t align_up(uint64_t x) {
  return (x + kTransferAlignment - 1) & ~(kTransferAlignment - 1);
}

// Where read-ahead past `end` must stop to fit in `spare` bytes.
uint64_t room_end(uint64_t end, uint64_t spare) {
  // The test subtracts instead of adding so that it cannot wrap. Rounding down keeps the end
  // within the room: for an alignment of 4096, an end of 1048576 with 10000 spare gives 1056768.
  // The result can lie below `end` when `end` is not aligned, so callers take the larger of it and
  // the start of the read-ahead.
  return spare > UINT64_MAX - end ? UINT64_MAX : align_down(end + spare);
}

// Counted from the start of the required range, not its end. Half of it is the distance
// fetch_ahead_locked tries to keep ahead of a reader.
constexpr uint64_t kOfferedReadAhead = 64ull << 20;   // how far past a read the optional range reaches
// Also the distance a read may start past the furthest end so far and still count as following on,
// so changing it changes both.
constexpr uint64_t kFetchAheadRequired = 1ull << 20;  // what a fetch ahead of a reader requires
// Reads of a handle that follow on from each other this far make it a reader
// going through the file, which the next span is fetched ahead for.
constexpr uint64_t kStreamingAfter = 4ull << 20;

// Works on the text of the path alone: links are not resolved and the disk is not touched. A
// trailing slash would leave an empty last component that `below` compares as a name, so "/a/b/"
// becomes "/a/b"; "/" itself is kept.
std::filesystem::path normal(const std::filesystem::path& p) {
  auto n = p.lexically_normal();
  auto s = n.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The names of `path` below `root`, when it lies at or under it.
bool below(const std::filesystem::path& root, const std::filesystem::path& path,
           std::vector<std::string>* rest) {
  auto r = root.begin();
  auto p = path.begin();
  // Compared name by name, not as strings, so "/srv/share2" is not below "/srv/share".
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  // A path equal to the root gives true with an empty list, which is how callers tell the root
  // itself from something inside it. When the answer is false the list is left as it was.
  if (rest) {
    rest->clear();
    for (; p != path.end(); ++p)
      if (!p->empty()) rest->push_back(p->string());
  }
  return true;
}

// Detaches a FUSE file system at `path` whose provider is gone.
void release_dead_mount(const std::filesystem::path& path) {
  auto info = file::path_info(path);
  // ENOTCONN is what a FUSE mount gives once its server is gone. A folder that can be looked at,
  // or fails in another way, is left alone, so a mount still being served is not detached.
  if (info || info.error().code != ENOTCONN) return;
  if (detach_fuse_mount(path))
    ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] detached a file system left at {}", path.string()));
}

// The process a thread belongs to (FUSE names the calling thread).
uint32_t process_of_thread(uint32_t tid) {
  auto status = file::read_file(fmt::format("/proc/{}/status", tid), 64 * 1024);
  if (!status) return tid;
  // The leading newline ties the match to the start of a line. The match is six characters long,
  // which the offset below skips, and strtoul passes over the tab before the number.
  const auto at = status->find("\nTgid:");
  if (at == std::string::npos) return tid;
  return static_cast<uint32_t>(std::strtoul(status->c_str() + at + 6, nullptr, 10));
}

std::string image_path_of(uint32_t pid) {
  // Empty when the link cannot be read, for instance because the process has ended.
  return file::read_link(fmt::format("/proc/{}/exe", pid)).value_or(std::string());
}

}  // namespace

// --- Times ----------------------------------------------------------------------

FileTime filetime_from_timespec(int64_t seconds, int64_t nanos) {
  // A FileTime counts steps of 100 ns, ten million to the second. One second and 250 ns gives the
  // epoch plus 10,000,002; the odd 50 ns are dropped.
  return kUnixEpochFileTime + seconds * 10'000'000 + nanos / 100;
}

void timespec_from_filetime(FileTime t, int64_t* seconds, int64_t* nanos) {
  int64_t since = t - kUnixEpochFileTime;
  if (t <= 0) since = 0;  // unset times show as the epoch
  int64_t s = since / 10'000'000;
  int64_t rem = since % 10'000'000;
  // Division rounds toward zero, but a timespec wants nanoseconds that are not negative. One step
  // before the epoch gives s = 0 and rem = -1, which becomes second -1 with 999,999,900 ns.
  if (rem < 0) {
    rem += 10'000'000;
    --s;
  }
  *seconds = s;
  *nanos = rem * 100;
}

FileTime filetime_now() {
  // Wall-clock time, so it compares with the times of files and jumps when the clock is set.
  // Deadlines in this engine use the steady clock instead.
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return filetime_from_timespec(ts.tv_sec, ts.tv_nsec);
}

// --- Codes ------------------------------------------------------------------------

std::string hresult_text(HResult hr) {
  // The words a Linux user knows: the system's own text where the code
  // stands for an errno, the share's where it is the share's own.
  auto system = [](int err) { return std::string(std::strerror(err)); };
  switch (hr) {
    case kOk:
      return "Success";
    case kErrorFileNotFound:
    case kErrorPathNotFound:
      return system(ENOENT);
    case kErrorAccessDenied:
      return system(EACCES);
    case kErrorInvalidHandle:
      return system(EBADF);
    case kErrorNotEnoughMemory:
      return system(ENOMEM);
    case kErrorSharingViolation:
      return "the file is in use by another program";
    case kErrorFileExists:
    case kErrorAlreadyExists:
      return system(EEXIST);
    case kErrorInvalidParameter:
      return system(EINVAL);
    case kErrorDiskFull:
      return system(ENOSPC);
    case kErrorInvalidName:
      return "the name cannot be used in the share";
    case kErrorDirNotEmpty:
      return system(ENOTEMPTY);
    case kErrorFilenameTooLong:
      return system(ENAMETOOLONG);
    case kErrorDirectory:
      return system(ENOTDIR);
    case kErrorCloudFileProviderNotRunning:
      return "nothing serves the share's folder";
    case kErrorCloudFileMetadataTooLarge:
      return "the placeholder's identity is too large";
    case kErrorNotACloudFile:
      return "not a placeholder of the share";
    case kErrorCloudFileNotInSync:
      return "the file holds changes the share does not have";
    case kErrorCloudFileAlreadyConnected:
      return "the share's folder is served already";
    case kErrorCloudFileNotSupported:
      return system(ENOTSUP);
    case kErrorCloudFileInvalidRequest:
      return "the share's request is not valid";
    case kErrorCloudFileNotUnderSyncRoot:
      return "not in a folder of the share";
    case kErrorCloudFileInUse:
      return "the file is in use";
    case kErrorCloudFilePinned:
      return "the file is pinned";
    case kErrorCloudFileAccessDenied:
      return "the share refused access to the file";
    case kErrorCloudFileRequestCanceled:
      return system(ECANCELED);
    case kErrorOplockHandleClosed:
      return "another program opened the file";
    case kErrorIoDevice:
      return system(EIO);
    case kErrorNotFound:
      return "not registered";
    default:
      // The low 16 bits of an HRESULT made from a Win32 code are that code, so a fetch that timed
      // out, built from 426, reads "the share's error 426".
      return fmt::format("the share's error {}", static_cast<uint32_t>(hr) & 0xFFFF);
  }
}

HResult hresult_from_errno(int err) {
  // Answered here because the map below turns whatever it does not know into the I/O device error.
  if (err == 0) return kOk;
  // The codes the placeholder API's callers were promised apart from the
  // common map: a busy file is a sharing violation to them, and these have
  // always reached them as an I/O device error, as has what the map lacks.
  static constexpr uint32_t kIoDevice = 1117;
  static constexpr common::WindowsErrorException kExceptions[] = {
      {EBUSY, 32}, {EMFILE, kIoDevice}, {ENFILE, kIoDevice}, {ELOOP, kIoDevice}};
  return hresult_from_win32(common::windows_error_from_errno(err, kExceptions, kIoDevice));
}

int errno_from_status(NtStatus status) {
  // What a program's file call fails with when the provider refuses. Unlisted statuses end as EIO,
  // among them kStatusCloudFileProviderTerminated, which disconnect gives the requests it cuts
  // short.
  switch (status) {
    case kStatusSuccess:
      return 0;
    case kStatusCloudFileAccessDenied:
      return EACCES;
    case kStatusCloudFileRequestTimeout:
      return ETIMEDOUT;
    case kStatusCloudFileRequestCanceled:
      return ECANCELED;
    case kStatusCloudFileNotSupported:
      return ENOTSUP;
    case kStatusCloudFileInUse:
      return EBUSY;
    default:
      return EIO;
  }
}

HResult hresult_from_fetch_errno(int err) {
  // For errors of a fetch, where the same errno means something else than in hresult_from_errno:
  // EACCES here is the provider's refusal, not the local file system's. Whatever has no case, such
  // as EIO or ENOSPC, becomes 389.
  switch (err) {
    case 0:
      return kOk;
    case EACCES:
      return kErrorCloudFileAccessDenied;
    case ETIMEDOUT:
      return hresult_from_win32(426);  // ERROR_CLOUD_FILE_REQUEST_TIMEOUT
    case ECANCELED:
      return kErrorCloudFileRequestCanceled;
    case ENOTSUP:
      return kErrorCloudFileNotSupported;
    case ENOTCONN:
      return kErrorCloudFileProviderNotRunning;
    default:
      return hresult_from_win32(389);  // ERROR_CLOUD_FILE_UNSUCCESSFUL
  }
}

// --- Roots ------------------------------------------------------------------------

Root::~Root() = default;

// --- Task pool --------------------------------------------------------------------

TaskPool::TaskPool(size_t max_threads) : max_threads_(max_threads) {}

TaskPool::~TaskPool() {
  // Harmless after an explicit stop(): the list of threads is empty by then, so nothing is joined
  // twice.
  stop();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // After stop() a task is dropped without being run.
    if (stopping_) return;
    tasks_.push_back(std::move(task));
    // The pool starts empty and grows by one thread when nobody is idle. The new thread finds the
    // task in the queue by itself, so it needs no wake-up. At the limit the task waits for a
    // thread to come free.
    if (idle_ == 0 && threads_.size() < max_threads_) {
      threads_.push_back(common::start_named_thread("cloudfiles-calls", [this] { run(); }));
      return;
    }
  }
  // Woken once the lock is free, the thread does not wait for it.
  cv_.notify_one();
}

void TaskPool::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // Counted under mu_ just around the wait, so post() sees how many threads are waiting for
    // work.
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
    --idle_;
    // With tasks left the thread goes on even when stopping, so what was queued before stop()
    // still runs.
    if (tasks_.empty()) return;  // stopping, nothing left
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task runs without the lock so that it can post further tasks and other threads can take
    // theirs meanwhile.
    lock.unlock();
    task();
    lock.lock();
  }
}

void TaskPool::stop() {
  // The threads are moved out and joined without mu_, because run() has to take the lock again
  // before it can end.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else
      t.join();
  }
}

// --- Engine -----------------------------------------------------------------------

Engine::Engine(PlatformOptions options)
    : options_(std::move(options)), own_pid_(static_cast<uint32_t>(::getpid())), pool_(64) {}

common::Result<std::shared_ptr<Engine>> Engine::open(PlatformOptions options) {
  // Everything lives below this folder: the registry in "registry.db" and one store folder per
  // root under "roots". It is made absolute so that a later change of the working directory does
  // not move it.
  if (options.state_dir.empty())
    return common::fail(common::ErrorKind::invalid_argument, "cloud files: no state folder");
  options.state_dir = normal(std::filesystem::absolute(options.state_dir));
  ROVU_TRY(file::create_dirs(options.state_dir / "roots"));
  std::shared_ptr<Engine> engine(new Engine(std::move(options)));
  // The registrations are read before a second thread exists, which is why load_registry fills
  // registered_ without taking mu_.
  ROVU_TRY(engine->load_registry());
  // The thread gets a plain pointer: a shared one would keep the engine alive for as long as the
  // thread runs. The destructor joins it through shutdown().
  engine->flusher_ = common::start_named_thread("cloudfiles-flush", [e = engine.get()] { e->flusher(); });
  return engine;
}

Engine::~Engine() {
  shutdown();
}

common::Status Engine::load_registry() {
  // Reads the registrations alone. The root pointer of each stays null, and load_root_locked opens
  // its store the first time the root is needed.
  registry_ = ROVU_TRY(Registry::open(options_.state_dir / "registry.db"));
  auto rows = ROVU_TRY(registry_->list());
  for (auto& row : rows) {
    // A provider that died left its file system at the root's folder, where
    // every look at the folder fails ("Transport endpoint is not connected")
    // until it goes.
    if (options_.frontend == Frontend::mount) release_dead_mount(row.info.path);
    registered_.push_back({std::move(row.info), std::move(row.store), nullptr});
  }
  return {};
}

void Engine::shutdown() {
  std::vector<int64_t> keys;
  {
    std::lock_guard lock(mu_);
    // A second call, such as the destructor's after an explicit shutdown, ends here.
    if (stopping_) return;
    for (auto& [key, root] : connections_) keys.push_back(key);
  }
  // The keys were copied first because disconnect takes mu_ itself and erases from connections_.
  for (int64_t key : keys) (void)disconnect(ConnectionKey{key});  // one closed meanwhile is gone already
  std::vector<std::shared_ptr<Root>> roots;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& reg : registered_)
      if (reg.root) roots.push_back(reg.root);
  }
  { std::lock_guard lock(flush_mu_); }
  // The empty lock of flush_mu_ above comes after stopping_ is set. The flusher tests the flag and
  // starts its wait under that mutex, so it is either waiting already or will see the flag.
  // Without it the wake-up could fall between test and wait, and the join would last until the
  // flush interval is over.
  flush_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  {
    std::lock_guard calls(calls_mu_);
    // Set under calls_mu_, so from here on call_here_locked does not start a watcher that nobody
    // would join.
    calls_stopping_ = true;
  }
  calls_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  // The last flush, made once the flusher has ended. The pool is stopped after it and still runs
  // what was queued.
  for (auto& root : roots) flush_root(root);
  pool_.stop();
}

// --- Registry ---------------------------------------------------------------------

Engine::Registered* Engine::registered_for_path_locked(const std::filesystem::path& path,
                                                       std::vector<std::string>* rest) {
  // The first match is the right one because registered roots do not nest. The pointer returned
  // leads into registered_, so it is good only while mu_ is held.
  auto p = normal(path);
  for (auto& reg : registered_)
    if (below(reg.info.path, p, rest)) return &reg;
  return nullptr;
}

HResult Engine::register_root(const SyncRootInfo& given) {
  if (given.id.empty() || given.display_name.empty() || given.icon.empty() || given.version.empty() ||
      given.path.empty() || !given.path.is_absolute())
    return kErrorInvalidParameter;
  // Registering an id again updates it in place and keeps its store, so the entries known for the
  // root survive. A new id gets a store of its own.
  SyncRootInfo info = given;
  info.path = normal(info.path);
  if (options_.frontend == Frontend::mount) release_dead_mount(info.path);
  // Looked at after a dead mount is gone, as its ENOTCONN would otherwise refuse a folder that is
  // there.
  auto folder = file::path_info(info.path);
  if (!folder) return hresult_from_errno(folder.error().code);
  if (folder->kind != file::FileKind::directory) return kErrorDirectory;

  std::lock_guard lock(mu_);
  if (stopping_) return kErrorCloudFileProviderNotRunning;
  Registered* same = nullptr;
  for (auto& reg : registered_) {
    // The entry with the same id is left out of the nesting test, so a root may be registered anew
    // at a folder inside or above its old one.
    if (reg.info.id == info.id) {
      same = &reg;
      continue;
    }
    // Roots never nest.
    if (below(reg.info.path, info.path, nullptr) || below(info.path, reg.info.path, nullptr))
      return kErrorCloudFileInvalidRequest;
  }
  if (same) {
    // A root being served cannot move to another folder; its provider has to disconnect first.
    if (same->info.path != info.path && same->root && same->root->connection) return kErrorCloudFileInUse;
    RegistryRow row{info, same->store};
    // The registry is written before memory changes, so a failure leaves the registration as it
    // was in both.
    if (auto r = registry_->put(row); !r) {
      ROVU_LOG_WARN(kLog,
                    fmt::format("[cloudfiles] registration of {} not kept: {}", info.id, r.error().message));
      return kErrorIoDevice;
    }
    // A loaded root belongs to its old folder. Dropped here, it is loaded again for the new path
    // when next needed.
    if (same->info.path != info.path) same->root.reset();
    same->info = info;
    if (same->root) {
      // The loaded root keeps its own copy of the policy under its own mutex, so the new one has
      // to be put there too.
      std::lock_guard rl(same->root->mu);
      same->root->hydration = info.hydration_policy;
    }
    return kOk;
  }
  std::array<uint8_t, 8> name{};
  // Eight random bytes as 16 hex digits name the store's folder, so the folder's name does not
  // depend on what characters the id holds.
  crypto::random_bytes(name);
  RegistryRow row{info, common::hex_encode(name)};
  if (auto r = registry_->put(row); !r) {
    ROVU_LOG_WARN(kLog,
                  fmt::format("[cloudfiles] registration of {} not kept: {}", info.id, r.error().message));
    return kErrorIoDevice;
  }
  registered_.push_back({std::move(info), std::move(row.store), nullptr});
  return kOk;
}

HResult Engine::unregister_root(std::string_view id) {
  std::shared_ptr<Root> root;
  std::filesystem::path folder;
  std::string store;
  // The work is done in steps because disconnect takes mu_ and the root's mutex itself and may
  // wait for callbacks, so it must be called with neither held.
  std::optional<int64_t> connection;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(registered_.begin(), registered_.end(), [&](auto& r) { return r.info.id == id; });
    if (it == registered_.end()) return kErrorNotFound;
    folder = it->info.path;
    store = it->store;
    root = it->root;
    if (root) {
      std::lock_guard rl(root->mu);
      if (root->connection) connection = root->connection->key;
    }
  }
  if (connection) (void)disconnect(ConnectionKey{*connection});  // one closed meanwhile is gone already
  {
    std::lock_guard lock(mu_);
    // Looked up again since mu_ was let go: registered_ may have changed and another call may have
    // removed the root.
    auto it = std::find_if(registered_.begin(), registered_.end(), [&](auto& r) { return r.info.id == id; });
    if (it == registered_.end()) return kErrorNotFound;
    // leave_folder_locked needs a loaded root. If the store cannot be loaded the registration
    // stays, and the call can be made again.
    if (!root) {
      HResult error = kOk;
      root = load_root_locked(*it, &error);
      if (!root) return error;
    }
    if (auto r = registry_->remove(id); !r) {
      ROVU_LOG_WARN(kLog,
                    fmt::format("[cloudfiles] registration of {} not removed: {}", id, r.error().message));
      return kErrorIoDevice;
    }
    registered_.erase(it);
  }
  {
    std::lock_guard rl(root->mu);
    leave_folder_locked(*root);
    // Closed before the store's folder is removed. With no store commit_locked does nothing, so a
    // flush by someone still holding this Root writes nothing.
    root->store.reset();
    root->lock.reset();
    root->dir.reset();
  }
  (void)file::remove_tree(options_.state_dir / "roots" / store);
  return kOk;
}

Expected<SyncRootInfo> Engine::root_info(std::string_view id) {
  std::lock_guard lock(mu_);
  // Hands out a copy, so the caller keeps nothing that mu_ guards.
  for (auto& reg : registered_)
    if (reg.info.id == id) return reg.info;
  return std::unexpected(kErrorNotFound);
}

Expected<std::vector<SyncRootInfo>> Engine::root_infos() {
  std::lock_guard lock(mu_);
  std::vector<SyncRootInfo> out;
  for (auto& reg : registered_) out.push_back(reg.info);
  return out;
}

std::shared_ptr<Root> Engine::load_root_locked(Registered& reg, HResult* error) {
  // Called with mu_ held. Returns the root loaded before, or opens its store, builds the nodes and
  // brings them in line with the folder. Each null return sets `error` and leaves reg.root empty,
  // so the next call tries anew.
  if (reg.root) return reg.root;
  auto root = std::make_shared<Root>();
  root->id = reg.info.id;
  root->path = reg.info.path;
  root->hydration = reg.info.hydration_policy;
  root->store_dir = options_.state_dir / "roots" / reg.store;
  if (auto made = file::create_dirs(root->store_dir); !made) {
    ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] store of {}: {}", reg.info.id, made.error().message));
    *error = kErrorIoDevice;
    return nullptr;
  }
  // One process serves a root at a time; a killed one lets go of the lock.
  auto lock =
      file::File::open(root->store_dir / "lock", file::Open::read | file::Open::write | file::Open::create,
                       file::FileAccess::owner_only);
  // Does not wait: a root served by another process is reported as in use at once. The lock is
  // held for as long as root->lock lives.
  if (!lock || !lock->try_lock(file::LockKind::exclusive)) {
    *error = kErrorCloudFileInUse;
    return nullptr;
  }
  root->lock = std::move(*lock);
  auto store = EntryStore::open(root->store_dir);
  // A failure to open and a failure to load end up in one result, so one branch reports both.
  auto loaded = store ? (*store)->load() : common::Result<StoredRoot>(std::unexpected(store.error()));
  if (!loaded) {
    ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] store of {}: {}", reg.info.id, loaded.error().message));
    *error = kErrorIoDevice;
    return nullptr;
  }
  root->store = std::move(*store);
  // Nothing covers the folder yet: a dead provider's mount went when the
  // layer opened.
  if (auto dir = file::File::open(root->path, file::Open::read | file::Open::directory))
    root->dir = std::move(*dir);
  // Ids 0 and 1 are not given to new entries, even when the store's counter says less than 2.
  root->next_id = std::max<uint64_t>(loaded->next_id, 2);
  constexpr std::string_view kAdoptingMark = "adopting";  // a first-layout file on its way into the store
  for (auto& row : loaded->entries) {
    auto node = std::make_shared<Node>();
    node->id = row.id;
    node->parent = row.parent;
    node->name = std::move(row.name);
    // Folders list their children by this key, not by the name, so two names with the same key
    // cannot both stand in one folder.
    node->key = name_key(node->name);
    node->is_dir = row.is_dir;
    node->placeholder = row.placeholder;
    node->identity = std::move(row.identity);
    node->in_sync = row.in_sync;
    node->pin = row.pin;
    node->populated = row.populated;
    node->size = row.size;
    node->attributes = row.attributes;
    node->creation = row.creation;
    node->access = row.access;
    node->write = row.write;
    node->change = row.change;
    // A row may have no mode; it then gets the default for its kind and attributes.
    node->mode = row.mode.value_or(default_mode(node->is_dir, node->attributes));
    node->ino = row.ino;
    // A plain file has its whole content on the disk, so all of it counts as present and its
    // stored ranges are not consulted below.
    if (!node->is_dir && !node->placeholder) node->present.add(0, node->size);
    // Keeps the counter above each loaded id: with 5 stored and an entry 9, the next id is 10, so
    // no two entries share one.
    root->next_id = std::max(root->next_id, node->id + 1);
    if (loaded->layout != kLayoutInFolder && !node->placeholder && !node->is_dir &&
        std::string_view(reinterpret_cast<const char*>(node->identity.data()), node->identity.size()) ==
            kAdoptingMark) {
      // Its bytes reached the store, or the file is still in the folder,
      // where the scan finds it.
      if (!file::path_info(root->store_dir / "data" / fmt::format("{:016x}", node->id))) {
        // The row is not loaded, and the next commit deletes it from the store. The data file
        // looked for is named by the id in 16 hex digits, so id 26 is "000000000000001a".
        root->removed.insert(node->id);
        continue;
      }
      // The bytes did arrive, so the mark goes and the entry is saved as an ordinary file.
      node->identity.clear();
      root->dirty.insert(node->id);
    }
    root->nodes.emplace(node->id, std::move(node));
  }
  for (auto& [id, list] : loaded->ranges) {
    auto it = root->nodes.find(id);
    if (it == root->nodes.end()) continue;
    // Kept just as the store holds it, since commit_locked writes the difference between this and
    // the durable ranges.
    it->second->stored = list;
    if (!it->second->placeholder) continue;
    // Capped at the file's size: a stored range of 0 to 8192 for a file of 5000 bytes counts as 0
    // to 5000.
    for (auto r : list) it->second->present.add(r.start, std::min(r.end, it->second->size));
    // Ranges are stored after their data was synced, so those read back are durable from the
    // start.
    it->second->durable = it->second->present;
  }
  // A store without an entry for the root folder gets one that is not populated yet, so the
  // provider is asked for its contents at the first listing.
  if (!root->nodes.count(kRootId)) {
    auto node = std::make_shared<Node>();
    node->id = kRootId;
    node->is_dir = true;
    node->placeholder = true;
    node->populated = false;
    node->mode = default_mode(true, 0);
    node->creation = node->write = node->change = node->access = filetime_now();
    root->nodes.emplace(kRootId, node);
    root->dirty.insert(kRootId);
  }
  // Link children to their folders; entries whose folder is gone are dropped.
  std::vector<uint64_t> orphans;
  for (auto& [id, node] : root->nodes) {
    if (id == kRootId) continue;
    auto parent = root->nodes.find(node->parent);
    // The emplace fails when a sibling with the same key is linked already; the entry reached
    // second is dropped like one without a folder.
    if (parent == root->nodes.end() || !parent->second->is_dir ||
        !parent->second->children.emplace(node->key, id).second)
      orphans.push_back(id);
  }
  // Erased in a second pass, because erasing from the map while walking it would break the walk.
  for (uint64_t id : orphans) {
    root->nodes.erase(id);
    root->removed.insert(id);
  }
  {
    std::lock_guard rl(root->mu);
    // A new store holds nothing to move, so it is marked with the current layout straight away. An
    // older one is moved over first, and if that fails the root is not loaded.
    if (loaded->fresh) {
      EntryStore::Batch layout;
      layout.layout = kLayoutInFolder;
      (void)root->store->commit(layout);
    } else if (loaded->layout != kLayoutInFolder && root->dir.valid()) {
      if (HResult hr = migrate_locked(*root, loaded->layout == kLayoutMoving); failed(hr)) {
        ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] the store of {} was not moved into {}: {}", root->id,
                                        root->path.string(), hresult_text(hr)));
        *error = hr;
        return nullptr;
      }
    }
    scan_locked(*root, true);
    // Saves what loading changed: dropped orphans, cleared marks, a new root entry and what the
    // scan found.
    commit_or_keep_dirty_locked(*root);
  }
  // Set last, so other calls do not meet a root that is half loaded.
  reg.root = root;
  return root;
}

// --- Connections --------------------------------------------------------------------

Expected<ConnectionKey> Engine::connect(const std::filesystem::path& path, CallbackTable table,
                                        uint32_t flags) {
  auto p = normal(path);
  std::shared_ptr<Root> root;
  bool loaded_now = false;
  auto connection = std::make_shared<Connection>();
  {
    std::lock_guard lock(mu_);
    if (stopping_) return std::unexpected(kErrorCloudFileProviderNotRunning);
    std::vector<std::string> rest;
    Registered* reg = registered_for_path_locked(p, &rest);
    // `path` has to be the root's own folder; names left over mean it is something inside it.
    if (!reg || !rest.empty()) return std::unexpected(kErrorCloudFileNotUnderSyncRoot);
    HResult error = kOk;
    // Read before load_root_locked, which sets reg->root.
    loaded_now = !reg->root;
    root = load_root_locked(*reg, &error);
    if (!root) return std::unexpected(error);
    std::lock_guard rl(root->mu);
    // A root has one connection at a time. Later callers are turned away here even while this
    // connect is still at work on the folder.
    if (root->connection) return std::unexpected(kErrorCloudFileAlreadyConnected);
    connection->key = next_connection_++;
    connection->flags = flags;
    connection->provider_pid = own_pid_;
    for (auto& entry : table) {
      // The table ends at the first entry of type none. An entry whose type is out of range is
      // passed over.
      if (entry.type == CallbackType::none) break;
      auto index = static_cast<size_t>(entry.type);
      if (index < kCallbackTypes) connection->callbacks[index] = std::move(entry.callback);
    }
    // Set before the folder is scanned and the mount started, so a failure in either has to take
    // it back through undo().
    root->connection = connection;
    connections_[connection->key] = root;
  }
  auto undo = [&](HResult error) -> Expected<ConnectionKey> {
    std::lock_guard lock(mu_);
    std::lock_guard rl(root->mu);
    root->connection.reset();
    connections_.erase(connection->key);
    return std::unexpected(error);
  };
  // A provider that died left its file system here: it goes before the
  // folder's own contents are looked at.
  if (options_.frontend == Frontend::mount)
    for (int i = 0; i < 8 && detach_fuse_mount(root->path); ++i)
      ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] detached a file system left at {}", root->path.string()));
  // Remembered instead of returned on the spot, because undo() takes mu_ and the root's mutex and
  // the block below holds the latter.
  HResult refused = kOk;
  {
    // The folder as it is now, before the mount covers it: what was put
    // into it, changed or removed meanwhile joins the share, as it is.
    std::lock_guard rl(root->mu);
    auto dir = file::File::open(root->path, file::Open::read | file::Open::directory);
    if (!dir) {
      refused = hresult_from_errno(dir.error().code);
    } else {
      // Opened anew now that dead mounts are detached. A descriptor opened before the folder is
      // covered goes on naming the folder underneath the mount, which is how the files in it stay
      // reachable.
      root->dir = std::move(*dir);
      // Scanned just now when this connect loaded it.
      auto foreign = loaded_now ? root->foreign : scan_locked(*root, false);
      commit_or_keep_dirty_locked(*root);
      if (foreign) {
        ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] {} cannot become part of the share; {} stays as it is",
                                        (root->path / *foreign).string(), root->path.string()));
        refused = kErrorDirNotEmpty;
      }
    }
  }
  if (failed(refused)) return undo(refused);
  if (options_.frontend == Frontend::mount) {
    // Started with neither lock held; if it fails, undo() takes both and frees the root for
    // another connect.
    auto mount = Mount::start(shared_from_this(), root);
    if (!mount) return undo(mount.error());
    std::lock_guard rl(root->mu);
    connection->mount = std::move(*mount);
  }
  ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] connected {} at {}", root->id, root->path.string()));
  return ConnectionKey{connection->key};
}

std::shared_ptr<Root> Engine::root_of_connection(int64_t key) {
  std::lock_guard lock(mu_);
  auto it = connections_.find(key);
  // The map does not own the roots, so the result is null for an unknown key and also for a root
  // that is gone.
  return it == connections_.end() ? nullptr : it->second.lock();
}

HResult Engine::disconnect(ConnectionKey key) {
  auto root = root_of_connection(key.value);
  if (!root) return kErrorInvalidParameter;
  std::unique_ptr<Mount> mount;
  {
    std::unique_lock lock(root->mu);
    auto connection = root->connection;
    // Tested under the root's lock, as another disconnect may have come first or a new connection
    // taken the root's place.
    if (!connection || connection->key != key.value) return kErrorInvalidParameter;
    connection->closing = true;
    // From here on nothing new is raised on the root, and execute refuses answers made under this
    // key.
    root->connection.reset();
    // Ends the waits of this connection's requests; errno_from_status turns the status into EIO
    // for the programs behind them. Requests that have their result keep it.
    for (auto& [k, request] : root->requests) {
      if (request->connection != key.value || request->finished) continue;
      request->finished = true;
      request->status = kStatusCloudFileProviderTerminated;
    }
    wake_all_locked(*root);
    // Callbacks still running hold the table; wait for them, unless this is one.
    if (!t_in_callback) root->cv.wait(lock, [&] { return connection->running_callbacks == 0; });
    mount = std::move(connection->mount);
  }
  // Stopped without the root's lock, since threads leaving wait_locked must take it again before
  // they can return.
  if (mount) mount->stop();
  {
    std::lock_guard lock(mu_);
    connections_.erase(key.value);
  }
  // Saves what the last transfers brought; the data is synced first.
  flush_root(root);
  ROVU_LOG_DEBUG(kLog, fmt::format("[cloudfiles] disconnected {}", root->id));
  return kOk;
}

// --- Requests -----------------------------------------------------------------------

bool Engine::block_self_locked(const Root& root) const {
  // False without a connection, so callers that must refuse then test for that separately.
  return root.connection && (root.connection->flags & kConnectFlagBlockSelfImplicitHydration) != 0;
}

std::shared_ptr<Request> Engine::raise_locked(Root& root, const std::shared_ptr<Root>& root_ref,
                                              CallbackType type, Node& node, const Caller& caller,
                                              CallbackParameters params, ByteRange required,
                                              std::function<void()>* run_here) {
  // Needs a connection that has a callback for `type`; callers check both. A caller that waits
  // takes one off `waiters` when done, and one that does not sets it to 0.
  auto connection = root.connection;
  auto request = std::make_shared<Request>();
  request->key = next_transfer_++;
  request->type = type;
  request->node = node.id;
  request->generation = node.generation;
  request->connection = connection->key;
  request->required = required;
  request->deadline = std::chrono::steady_clock::now() + options_.request_timeout;
  root.requests.emplace(request->key, request);

  // Holds what the callback reads, copied while the lock is held, because the callback runs
  // without it and the node may change by then. info.process_info points into this object, so the
  // task keeps it alive.
  struct Call {
    CallbackInfo info;
    CallbackParameters params;
    std::vector<uint8_t> identity;
    ProcessInfo process;
  };
  auto call = std::make_shared<Call>();
  call->identity = node.identity;
  call->params = std::move(params);
  call->info.connection_key = ConnectionKey{connection->key};
  call->info.normalized_path = (connection->flags & kConnectFlagRequireFullFilePath)
                                   ? path_of_locked(root, node).string()
                                   : relative_path_locked(root, node).string();
  // Both keys are the request's own; execute uses the transfer key to find the request again.
  call->info.transfer_key = request->key;
  call->info.request_key = request->key;
  call->info.sync_root_file_id = static_cast<int64_t>(kRootId);
  call->info.file_id = static_cast<int64_t>(node.id);
  call->info.file_size = static_cast<int64_t>(node.size);
  // Looked up when the provider asked for it, as it costs reads of /proc for the calling process.
  if (connection->flags & kConnectFlagRequireProcessInfo) {
    call->process.process_id = caller.pid != 0 ? caller.pid : process_of_thread(caller.tid);
    call->process.image_path = !caller.image.empty() ? caller.image : image_path_of(call->process.process_id);
  }
  auto callback = connection->callbacks[static_cast<size_t>(type)];
  // Counted before the task is handed on, so a disconnect coming in between waits for it too.
  ++connection->running_callbacks;
  auto task = [this, root_ref, connection, call, request, callback = std::move(callback)]() mutable {
    call->info.file_identity = call->identity;
    if (connection->flags & kConnectFlagRequireProcessInfo) call->info.process_info = &call->process;
    t_in_callback = true;
    callback(call->info, call->params);
    t_in_callback = false;
    std::unique_lock lock(root_ref->mu);
    --connection->running_callbacks;
    // Reads that counted on this fetch's read-ahead see this and ask for the range themselves.
    request->callback_returned = true;
    // Only the reads waiting on this fetch care that it ended.
    std::vector<std::shared_ptr<std::condition_variable>> waiting;
    auto [first, last] = root_ref->awaited.equal_range(request->node);
    for (auto it = first; it != last; ++it)
      if (it->second.request == request.get()) waiting.push_back(it->second.cv);
    retire_locked(*root_ref, *request);
    root_ref->cv.notify_all();
    // The condition variables are held by shared pointers, so they can be notified without the
    // lock even if a read has left by now.
    lock.unlock();
    for (auto& cv : waiting) cv->notify_one();
  };
  // A caller that takes the task must let go of the root's lock before running it, because the
  // task takes that lock at its end.
  if (run_here)
    *run_here = std::move(task);
  else
    pool_.post(std::move(task));
  return request;
}

int Engine::call_here_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                             const std::shared_ptr<Request>& request, std::function<void()>& call,
                             const std::function<bool()>& interrupted, EarlyAnswer* answer) {
  // Runs the fetch's callback on the reading thread, which saves a change of threads. While
  // inside, that thread cannot look at the deadline or at an interruption, so the call is put on
  // the list watch_calls goes through.
  auto watched = std::make_shared<WatchedCall>(WatchedCall{root_ref, request, &interrupted, answer});
  bool wake = false;
  {
    std::lock_guard calls(calls_mu_);
    watched_calls_.push_back(watched);
    if (!watcher_.joinable() && !calls_stopping_)
      watcher_ = common::start_named_thread("cloudfiles-watch", [this] { watch_calls(); });
    wake = watcher_parked_;
    // Cleared by whoever finds the watcher parked, so later callers do not notify it again before
    // it has woken.
    watcher_parked_ = false;
  }
  if (wake) calls_cv_.notify_one();
  lock.unlock();
  call();
  lock.lock();
  // Set under the root's lock. `interrupted` and `answer` belong to the read, which may return
  // after this; the watcher tests this flag first and then leaves both alone.
  watched->done = true;
  // 0 when the callback simply returned, otherwise the ETIMEDOUT or EINTR the watcher set while it
  // ran.
  return watched->error;
}

void Engine::watch_calls() {
  constexpr auto kWatchPeriod = std::chrono::milliseconds(50);
  constexpr int kIdlePeriods = 20;
  std::unique_lock calls(calls_mu_);
  int idle = 0;
  while (!calls_stopping_) {
    // Counts rounds with nothing to watch. After 20 empty waits of 50 ms, about a second, the
    // thread parks until a call arrives instead of waking 20 times a second.
    idle = watched_calls_.empty() ? idle + 1 : 0;
    if (idle > kIdlePeriods) {
      watcher_parked_ = true;
      calls_cv_.wait(calls, [&] { return calls_stopping_ || !watched_calls_.empty(); });
      watcher_parked_ = false;
      idle = 0;
      continue;
    }
    calls_cv_.wait_for(calls, kWatchPeriod, [&] { return calls_stopping_; });
    if (calls_stopping_) break;
    // Copied so that calls_mu_ is free before a root's lock is taken. call_here_locked takes them
    // in the opposite order, so holding both here could deadlock. The copy also keeps each entry
    // alive for the pointers in `ended`.
    auto watched = watched_calls_;
    calls.unlock();
    const auto now = std::chrono::steady_clock::now();
    std::vector<const WatchedCall*> ended;
    for (auto& w : watched) {
      std::unique_lock lock(w->root->mu);
      // Once answered, the read is the program's: nothing of it is asked again.
      if (w->done || w->error != 0 || (w->answer && w->answer->state != EarlyAnswer::State::waiting)) {
        if (w->done) ended.push_back(w.get());
        continue;
      }
      // The deadline is read anew on each round because execute moves it on with every piece that
      // lands.
      if (now >= w->request->deadline)
        w->error = ETIMEDOUT;
      else if (*w->interrupted && (*w->interrupted)())
        w->error = EINTR;
      else
        continue;
      cancel_locked(*w->root, w->root, *w->request,
                    w->error == ETIMEDOUT ? kCancelFlagIoTimeout : kCancelFlagIoAborted);
      wake_all_locked(*w->root);
      // The program is told now, not once the callback gives up.
      if (w->answer) {
        // Claims the answer under the lock, so execute does not answer the same read as well. The
        // lock is then dropped because give_answers takes it.
        w->answer->state = EarlyAnswer::State::answering;
        w->answer->error = w->error;
        lock.unlock();
        give_answers(*w->root, {w->answer});
      }
    }
    calls.lock();
    // Removes just the calls seen to be done; those added while the lock was free stay for the
    // next round.
    std::erase_if(watched_calls_,
                  [&](const auto& w) { return std::ranges::find(ended, w.get()) != ended.end(); });
  }
}

void Engine::notify_locked(const std::shared_ptr<Root>& root_ref, CallbackType type, Node& node,
                           const Caller& caller, CallbackParameters params,
                           std::function<void()>* run_here) {
  // Tells the provider something without waiting for a reply. Nothing happens when no provider is
  // connected, it is closing, or it has no callback for the type.
  Root& root = *root_ref;
  if (!root.connection || root.connection->closing || !root.connection->callbacks[static_cast<size_t>(type)])
    return;
  auto request = raise_locked(root, root_ref, type, node, caller, std::move(params), {}, run_here);
  // Finished from the start with no waiters, so the request goes away as soon as its callback
  // returns.
  request->finished = true;
  request->waiters = 0;
}

void Engine::retire_locked(Root& root, Request& request) {
  // Both sides call this and the last one erases the request: its key must work until the callback
  // returns, and a waiter still reads its result. The erase may free it, so callers hold a
  // reference of their own.
  if (request.callback_returned && request.waiters == 0) root.requests.erase(request.key);
}

void Engine::cancel_locked(Root& root, const std::shared_ptr<Root>& root_ref, Request& request,
                           uint32_t flags) {
  // Execute refuses further data for the request from now on. A fetch's provider is told as well,
  // with the required range, so that it can stop sending; other types have no such callback.
  request.cancelled = true;
  if (request.type != CallbackType::fetch_data) return;
  auto it = root.nodes.find(request.node);
  if (it == root.nodes.end()) return;
  CallbackParameters params;
  params.cancel.flags = flags;
  params.cancel.file_offset = static_cast<int64_t>(request.required.start);
  params.cancel.length = static_cast<int64_t>(request.required.end - request.required.start);
  // Goes to the pool, as the caller holds the root's lock and cannot run it.
  notify_locked(root_ref, CallbackType::cancel_fetch_data, *it->second, own_caller(), std::move(params));
}

void Engine::wake_all_locked(Root& root) {
  // root.cv serves folder listings, acknowledgements and disconnect, while a read waits on a
  // condition variable of its own. A change that concerns them all has to reach both kinds.
  root.cv.notify_all();
  for (auto& [id, awaiting] : root.awaited) awaiting.cv->notify_one();
}

void Engine::identify_locked(Caller& caller) {
  // Fills in the process and its program from the thread id. Skipped for the provider, for a
  // caller without a thread id and for one known already, so /proc is read when there is something
  // to learn.
  if (caller.provider || caller.tid == 0 || !caller.image.empty()) return;
  if (caller.pid == 0) caller.pid = process_of_thread(caller.tid);
  caller.image = image_path_of(caller.pid);
}

int Engine::wait_locked(Root& root, std::unique_lock<std::mutex>& lock, Request& request,
                        const std::function<bool()>& done, const std::function<bool()>& interrupted,
                        std::condition_variable& cv) {
  for (;;) {
    // Tested first, so data that has arrived counts even if the request failed or ran out of time
    // at the same moment.
    if (done()) return 0;
    if (request.error != 0) return request.error;
    if (request.finished && request.status != kStatusSuccess) return errno_from_status(request.status);
    if (request.cancelled) return EIO;
    // Compares keys, since a provider that connected anew knows nothing of requests made under the
    // old connection.
    if (!root.connection || root.connection->key != request.connection) return EIO;
    auto now = std::chrono::steady_clock::now();
    if (now >= request.deadline) return ETIMEDOUT;
    if (interrupted && interrupted()) return EINTR;
    // `interrupted` has to be polled, so the wait is cut into slices of at most 50 ms. A
    // notification ends a slice sooner.
    auto until = std::min(request.deadline, now + std::chrono::milliseconds(50));
    cv.wait_until(lock, until);
  }
}

int Engine::ensure_present_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                                  Node& node, uint64_t start, uint64_t end, const Caller& caller,
                                  bool explicit_fetch, const std::function<bool()>& interrupted,
                                  EarlyAnswer* answer) {
  Root& root = *root_ref;
  // Returns 0 once the range, cut to the file's size, is on the disk or the read has been answered
  // elsewhere; otherwise an errno. The lock is let go during waits, so the node may have changed
  // when this returns.
  end = std::min(end, node.size);
  if (start >= end || node.present.covers(start, end)) return 0;
  if (!node.linked) return EIO;
  // A new generation means new content. Remembered here so that a wait can tell that the file it
  // was for has been replaced.
  const uint64_t generation = node.generation;
  for (;;) {
    end = std::min(end, node.size);
    // The gap is widened to whole blocks and cut at the file's size. For an alignment of 4096, a
    // gap from 5000 to 6000 asks for 4096 to 8192, or for 4096 to 7000 in a file of 7000 bytes.
    const auto missing = node.present.first_gap(start, end);
    if (!missing) return 0;
    // Checked again on each turn: the provider may have gone meanwhile.
    if (!explicit_fetch && caller.provider && (!root.connection || block_self_locked(root))) return EIO;
    if (!root.connection || root.connection->closing) return EIO;
    if (!root.connection->callbacks[static_cast<size_t>(CallbackType::fetch_data)]) return EIO;
    // One gap at a time: what lies on the disk between gaps is never asked
    // for again (a whole-file hydration after a partial read).
    ByteRange required{align_down(missing->start), std::min(align_up(missing->end), node.size)};

    // A fetch in flight that asks for the range, or offers it as read-ahead,
    // is waited on instead of asking again. Offered read-ahead may not come:
    // when that fetch's callback returns without it, the range is asked for.
    std::shared_ptr<Request> request;
    std::function<void()> call;
    bool offered_only = false;
    for (auto& [key, r] : root.requests) {
      // A fetch for an older generation is passed over because execute would refuse its bytes, and
      // one that starts later would leave the beginning missing.
      if (r->type != CallbackType::fetch_data || r->node != node.id || r->cancelled || r->finished ||
          r->generation != node.generation || r->required.start > required.start)
        continue;
      // A fetch that requires the range and has a reader waiting is the best match, so the search
      // ends. One that merely offers it is remembered in case nothing better follows.
      if (r->waiters > 0 && r->required.end >= required.end) {
        request = r;
        offered_only = false;
        break;
      }
      if (!r->callback_returned && r->reach >= required.end) {
        request = r;
        offered_only = true;
      }
    }
    if (request) {
      ++request->waiters;
    } else {
      // Bytes that cannot be stored are not fetched: the read fails at once.
      const uint64_t needed = required.end - required.start;
      // Measured against the required part alone; what remains limits the read-ahead further down.
      const uint64_t room = room_for_locked(root, node.size);
      if (room < needed) {
        tell_no_room_locked(root, node, needed, ENOSPC);
        return ENOSPC;
      }
      CallbackParameters params;
      params.fetch_data.flags = explicit_fetch ? kFetchDataFlagExplicitHydration : 0;
      params.fetch_data.required_file_offset = static_cast<int64_t>(required.start);
      params.fetch_data.required_length = static_cast<int64_t>(required.end - required.start);
      uint64_t reach = required.end;
      if (!explicit_fetch) {
        // Limited twice: to the missing data that follows, then to the room left after the
        // required part. With 3 MiB of room and 1 MiB required, it goes at most 2 MiB past the
        // required end.
        auto optional = offered_locked(node, required);
        // Read-ahead only into the room there is.
        optional.end =
            std::max(optional.start, std::min(optional.end, room_end(required.end, room - needed)));
        if (optional.end > optional.start) {
          params.fetch_data.optional_file_offset = static_cast<int64_t>(optional.start);
          params.fetch_data.optional_length = static_cast<int64_t>(optional.end - optional.start);
          reach = optional.end;
        }
      }
      // A read through the mount runs the fetch's callback itself.
      request = raise_locked(root, root_ref, CallbackType::fetch_data, node, caller, std::move(params),
                             required, answer ? &call : nullptr);
      // The furthest byte this fetch may bring, by which later reads find it. Set under the lock
      // the request was raised under, so no other thread sees it unset.
      request->reach = reach;
    }
    // Waits for this gap; the loop then asks for the next one.
    const ByteRange gap = *missing;
    // One condition variable per waiting read, so a piece that lands wakes the reads it completes
    // and not every reader of the root. A read with an early answer uses that answer's own, which
    // give_answers notifies.
    auto cv = answer ? answer->cv : std::make_shared<std::condition_variable>();
    // Entered before the callback runs, since the callback may deliver the data at once and
    // execute looks for the read here.
    auto awaited = root.awaited.emplace(node.id, Root::Awaiting{gap, request.get(), cv, answer});
    // Ended while its callback ran here: the watcher has cancelled the request.
    const int ended = call ? call_here_locked(root_ref, lock, request, call, interrupted, answer) : 0;
    int err = ended != 0
                  ? ended
                  : wait_locked(
                        root, lock, *request,
                        [&] {
                          // Four ways to stop waiting: the gap has landed, the content was
                          // replaced, the fetch ended without its read-ahead, or the read was
                          // answered elsewhere. The tests after the wait tell them apart, and the
                          // third leads round the loop to ask again.
                          return node.present.covers(gap.start, gap.end) || node.generation != generation ||
                                 (offered_only && request->callback_returned) ||
                                 (answer && answer->state != EarlyAnswer::State::waiting);
                        },
                        interrupted, *cv);
    // Taken out before any return, because the entry points at the caller's answer.
    root.awaited.erase(awaited);
    // Only the waiters of what a fetch requires stop it; read-ahead it
    // offers others may still want.
    if (ended == 0 && err == ETIMEDOUT)
      cancel_locked(root, root_ref, *request, kCancelFlagIoTimeout);
    else if (ended == 0 && err == EINTR && !offered_only)
      cancel_locked(root, root_ref, *request, kCancelFlagIoAborted);
    // Read-ahead may still land with this key until the callback returns.
    --request->waiters;
    retire_locked(root, *request);
    // Comes before the error test: the program has its result already, whatever became of the
    // request.
    if (answer && answer->state != EarlyAnswer::State::waiting) return 0;  // the read is answered
    if (err != 0) return err;
    if (node.generation != generation) return EIO;  // replaced or dropped meanwhile
    if (!node.linked) return EIO;
  }
}

ByteRange Engine::offered_locked(const Node& node, ByteRange required) {
  // In a file of 200 MiB, a required range of 0 to 1 MiB is offered 1 to 64 MiB. If the data from
  // 10 MiB on is present it is offered 1 to 10 MiB, and if the byte at 1 MiB is present, nothing.
  uint64_t optional_end = std::min(node.size, required.start + kOfferedReadAhead);
  // The read-ahead offered stops where the file's data is present again:
  // what is on the disk is not asked for twice.
  auto gap = node.present.first_gap(required.end, optional_end);
  optional_end = gap && gap->start == required.end ? gap->end : required.end;
  return {required.end, std::max(optional_end, required.end)};  // empty when nothing is offered
}

void Engine::fetch_ahead_locked(UserHandle& handle, uint64_t offset, uint64_t end) {
  // Reads handled out of order (several at once through the mount) still
  // follow on when they start a little before or after the end so far; a
  // jump starts the count over.
  const bool follows =
      offset <= handle.read_end + kFetchAheadRequired && offset + kStreamingAfter >= handle.read_end;
  if (!follows) {
    // After a jump the reader must read kStreamingAfter bytes in sequence again before anything is
    // fetched ahead.
    handle.streak = 0;
    handle.read_end = end;
  } else if (end > handle.read_end) {
    // Counts just the bytes past the furthest end, so reading a part again adds nothing: with the
    // end at 4 MiB, a read of 3 to 5 MiB adds 1 MiB. From 0, four reads of 1 MiB in a row reach
    // the threshold.
    handle.streak += end - std::max(offset, handle.read_end);
    handle.read_end = end;
  }
  if (handle.streak < kStreamingAfter) return;
  const std::shared_ptr<Root>& root_ref = handle.root;
  Root& root = *root_ref;
  Node& node = *handle.node;
  end = handle.read_end;
  if (handle.caller.provider || !node.linked || end >= node.size || node.full()) return;
  if (!root.connection || root.connection->closing) return;
  if (!root.connection->callbacks[static_cast<size_t>(CallbackType::fetch_data)]) return;
  // Half the offered read-ahead still ahead of the reader is enough: the
  // next span is asked for when less is, so the source never stops sending
  // and the reader never waits for a new fetch to start.
  const uint64_t horizon = std::min(node.size, end + kOfferedReadAhead / 2);
  // What running fetches may still bring is not asked for twice. With the reader at 10 MiB the
  // horizon is 42 MiB: a fetch reaching 50 MiB is enough, while after one reaching 30 MiB the gap
  // is sought from there on.
  uint64_t from = end;
  for (auto& [key, r] : root.requests)
    if (r->type == CallbackType::fetch_data && r->node == node.id && r->generation == node.generation &&
        !r->cancelled && !r->finished && !r->callback_returned)
      from = std::max(from, r->reach);
  if (from >= horizon) return;
  auto gap = node.present.first_gap(from, horizon);
  if (!gap) return;
  const uint64_t start = align_down(gap->start);
  // At most 1 MiB is required, however long the gap; the rest goes out as the optional range.
  ByteRange required{start, std::min({node.size, align_up(gap->end), start + kFetchAheadRequired})};
  const uint64_t room = room_for_locked(root, node.size);
  if (room < required.end - required.start) return;  // the reader's own fetch says why
  auto optional = offered_locked(node, required);
  optional.end = std::max(
      optional.start, std::min(optional.end, room_end(required.end, room - (required.end - required.start))));
  CallbackParameters params;
  params.fetch_data.required_file_offset = static_cast<int64_t>(required.start);
  params.fetch_data.required_length = static_cast<int64_t>(required.end - required.start);
  if (optional.end > optional.start) {
    params.fetch_data.optional_file_offset = static_cast<int64_t>(optional.start);
    params.fetch_data.optional_length = static_cast<int64_t>(optional.end - optional.start);
  }
  // The callback goes to the pool, so the reader is not held up. This also lets execute call this
  // function while it holds the lock.
  auto request = raise_locked(root, root_ref, CallbackType::fetch_data, node, handle.caller,
                              std::move(params), required);
  request->reach = std::max(required.end, optional.end);
  request->waiters = 0;  // nobody waits on it; it retires when its callback returns
}

int Engine::populate_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                            Node& dir, const Caller& caller) {
  Root& root = *root_ref;
  // Returns 0 without asking when there is nobody to ask or nothing to ask for, and the folder
  // then shows the entries already known. The provider is not asked about its own listing.
  if (!dir.is_dir || dir.populated || caller.provider) return 0;
  if (!root.connection || root.connection->closing) return 0;
  if (!root.connection->callbacks[static_cast<size_t>(CallbackType::fetch_placeholders)]) return 0;
  std::shared_ptr<Request> request;
  // Several programs listing one folder share the request that is under way.
  for (auto& [key, r] : root.requests)
    if (r->type == CallbackType::fetch_placeholders && r->node == dir.id && !r->finished && !r->cancelled) {
      request = r;
      break;
    }
  if (request)
    ++request->waiters;
  else
    request = raise_locked(root, root_ref, CallbackType::fetch_placeholders, dir, caller, {}, {});
  // Success of the request is enough even if the folder is still not populated. That flag is set
  // when the provider turns off on-demand population; until then a later listing asks again.
  int err = wait_locked(
      root, lock, *request, [&] { return dir.populated || (request->finished && request->status == 0); },
      nullptr, root.cv);
  // Cancelled by the last one waiting; while others wait the request stays open for them.
  if (err != 0 && request->waiters == 1) request->cancelled = true;
  --request->waiters;
  retire_locked(root, *request);
  return err;
}

int Engine::ask_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                       CallbackType type, Node& node, const Caller& caller, CallbackParameters params) {
  Root& root = *root_ref;
  // With no provider to ask, or for a file that is not a placeholder, 0 lets the operation go
  // ahead.
  if (!node.placeholder || !root.connection || root.connection->closing) return 0;
  if (!root.connection->callbacks[static_cast<size_t>(type)]) return 0;
  auto request = raise_locked(root, root_ref, type, node, caller, std::move(params), {});
  int err = wait_locked(
      root, lock, *request, [&] { return request->finished; }, nullptr, root.cv);
  // The wait counts any finished request as done, so a refusal has to be read from its status
  // here.
  if (err == 0 && request->status != kStatusSuccess) err = errno_from_status(request->status);
  // After a failure a late acknowledgement is refused by execute as cancelled.
  request->cancelled = err != 0;
  --request->waiters;
  retire_locked(root, *request);
  return err;
}

HResult Engine::execute(const OperationInfo& info, OperationParameters& params) {
  // Where the provider's answers come in. The transfer key leads to the request, the request's
  // type must fit the kind of answer, and the result tells the provider whether to go on.
  auto root = root_of_connection(info.connection_key.value);
  if (!root) return kErrorInvalidParameter;
  std::unique_lock lock(root->mu);
  if (!root->connection || root->connection->key != info.connection_key.value) return kErrorInvalidParameter;
  auto it = root->requests.find(info.transfer_key);
  // A key that was handed out once belongs to a request that is over, which is reported as
  // cancelled. One that was never handed out is an invalid request.
  if (it == root->requests.end())
    return info.transfer_key > 0 && info.transfer_key < next_transfer_.load() ? kErrorCloudFileRequestCanceled
                                                                              : kErrorCloudFileInvalidRequest;
  auto request = it->second;
  if (request->connection != info.connection_key.value) return kErrorCloudFileInvalidRequest;
  auto node_it = root->nodes.find(request->node);
  if (node_it == root->nodes.end()) return kErrorCloudFileRequestCanceled;
  // A reference of its own, as the lock is let go during the disk write and the node may leave the
  // map meanwhile.
  auto node = node_it->second;

  auto expect = [&](CallbackType type) { return request->type == type; };
  HResult result = kOk;
  std::vector<std::shared_ptr<std::condition_variable>> landed_for;  // woken once the lock is let go
  std::vector<EarlyAnswer*> answering;                               // answered once it is let go
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, TransferDataParams>) {
          if (!expect(CallbackType::fetch_data)) {
            result = kErrorCloudFileInvalidRequest;
            return;
          }
          // Bytes of an older generation would mix two contents in one file.
          if (request->cancelled || request->generation != node->generation || !node->linked) {
            result = kErrorCloudFileRequestCanceled;
            return;
          }
          if (p.completion_status != kStatusSuccess) {
            // The first result stands; a later failure does not replace it.
            if (!request->finished) {
              request->finished = true;
              request->status = p.completion_status;
            }
            wake_all_locked(*root);
            return;
          }
          uint64_t offset = static_cast<uint64_t>(p.offset);
          uint64_t length = static_cast<uint64_t>(p.length);
          // Pieces start on a block and end on one or at the end of the file. For an alignment of
          // 4096 and 10000 bytes, 8192 with length 1808 is taken and with length 1000 refused. The
          // length is compared with what is left after the offset, so the sum cannot wrap.
          if (p.offset < 0 || p.length <= 0 || offset % kTransferAlignment != 0 || offset > node->size ||
              length > node->size - offset ||
              (length % kTransferAlignment != 0 && offset + length != node->size) ||
              p.buffer.size() != length) {
            result = kErrorCloudFileInvalidRequest;
            return;
          }
          // The bytes cannot be kept: the reads waiting for them fail now,
          // not at their time-out, and the rest of the share goes on.
          auto cannot_store = [&](int err) {
            if (err == ENOSPC || err == EDQUOT) tell_no_room_locked(*root, *node, length, err);
            // Ends every unfinished fetch of the file, since their bytes would go to the same
            // place. Lack of space or quota reaches the reading program as such, anything else as
            // EIO.
            for (auto& [k, r] : root->requests)
              if (r->type == CallbackType::fetch_data && r->node == node->id && !r->finished) {
                r->finished = true;
                r->error = err == ENOSPC || err == EDQUOT ? err : EIO;
              }
            wake_all_locked(*root);
            result = hresult_from_errno(err);
          };
          auto backing = backing_locked(*root, *node, true);
          if (!backing) return cannot_store(backing.error());
          uint64_t generation = node->generation;
          // The write runs without the lock so that the rest of the root can go on. That is why
          // generation and link are tested once more after it.
          lock.unlock();
          auto written = (*backing)->file.write_full_at(offset, p.buffer);
          lock.lock();
          if (!written) return cannot_store(written.error().code);
          if (*written != length) return cannot_store(EIO);
          if (node->generation != generation || !node->linked) {
            result = kErrorCloudFileRequestCanceled;
            return;
          }
          bool was_full = node->full();
          // Added after the write succeeded, because a reader takes a present range as readable at
          // once.
          node->present.add(offset, offset + length);
          node->told_full = false;
          // The bytes may still be in the system's cache; flush_root syncs them before the range
          // counts as durable.
          root->unsynced.insert(node->id);
          // Each piece gives the fetch its full time again, so a slow source that keeps sending
          // does not run into the time-out.
          request->deadline = std::chrono::steady_clock::now() + options_.request_timeout;
          // True for the piece that completes the file, not for data sent again afterwards.
          if (!was_full && node->full()) {
            // Whole: readable on the disk from now on, with its own times.
            sync_disk_times_locked(*root, *node);
            sync_disk_mode_locked(*root, *node);
            note_attribute_change_locked(*root, *node);
          }
          // A piece that completes nobody's range wakes nobody. A read it
          // completes is answered from here; its thread is woken after.
          auto [first, last] = root->awaited.equal_range(node->id);
          for (auto it = first; it != last; ++it) {
            const ByteRange& gap = it->second.gap;
            // Ranges do not include their end, so a gap that merely touches the piece is passed
            // over.
            if (gap.start >= offset + length || gap.end <= offset ||
                !node->present.covers(gap.start, gap.end))
              continue;
            EarlyAnswer* a = it->second.answer;
            const uint64_t read_end = a ? std::min(a->end, node->size) : 0;
            // Answered from here if the whole read is covered. A read with further gaps is woken
            // instead, and its thread asks for the next one.
            if (a && a->state == EarlyAnswer::State::waiting && a->generation == node->generation &&
                node->present.covers(a->span.offset, read_end)) {
              // Claimed under the lock, which keeps the watcher and other transfers from answering
              // it a second time.
              a->state = EarlyAnswer::State::answering;
              // A read that starts at or past the end of the file is answered with no bytes.
              a->span.length = read_end > a->span.offset ? static_cast<size_t>(read_end - a->span.offset) : 0;
              node->access = filetime_now();
              fetch_ahead_locked(*a->handle, a->span.offset, a->span.offset + a->span.length);
              answering.push_back(a);
            } else {
              landed_for.push_back(it->second.cv);
            }
          }
        } else if constexpr (std::is_same_v<T, TransferPlaceholdersParams>) {
          if (!expect(CallbackType::fetch_placeholders)) {
            result = kErrorCloudFileInvalidRequest;
            return;
          }
          // Unlike file data, a folder's entries come in a single transfer, which finishes the
          // request.
          if (request->cancelled || request->finished) {
            result = kErrorCloudFileRequestCanceled;
            return;
          }
          if (p.completion_status != kStatusSuccess) {
            request->finished = true;
            request->status = p.completion_status;
            root->cv.notify_all();
            return;
          }
          // Each entry's failure is its own result: the transfer fails only
          // when it stopped at one.
          p.entries_processed = 0;
          for (auto& entry : p.placeholders) {
            entry.result = create_one_locked(*root, *node, entry);
            // Also counts the entry that failed, so the provider can see how far the list was gone
            // through.
            ++p.entries_processed;
            if (failed(entry.result) && (p.flags & kTransferPlaceholdersFlagStopOnError)) {
              result = entry.result;
              break;
            }
          }
          if (p.flags & kTransferPlaceholdersFlagDisableOnDemandPopulation) {
            node->populated = true;
            mark_dirty_locked(*root, *node);
          }
          request->finished = true;
          commit_or_keep_dirty_locked(*root);
          root->cv.notify_all();
        } else {
          // Acknowledgements all work alike: each kind of answer fits one type of request, and its
          // status is handed to the thread waiting in ask_locked.
          CallbackType wanted = CallbackType::validate_data;
          NtStatus status = p.completion_status;
          if constexpr (std::is_same_v<T, AckDehydrateParams>) wanted = CallbackType::notify_dehydrate;
          if constexpr (std::is_same_v<T, AckDeleteParams>) wanted = CallbackType::notify_delete;
          if constexpr (std::is_same_v<T, AckRenameParams>) wanted = CallbackType::notify_rename;
          if (!expect(wanted)) {
            result = kErrorCloudFileInvalidRequest;
            return;
          }
          if (request->cancelled || request->finished) {
            result = kErrorCloudFileRequestCanceled;
            return;
          }
          request->finished = true;
          request->status = status;
          root->cv.notify_all();
        }
      },
      params);
  // Unlocked first, so that the threads woken do not run straight into the lock, and because
  // give_answers takes it itself.
  lock.unlock();
  for (auto& cv : landed_for) cv->notify_one();
  give_answers(*root, answering);
  return result;
}

void Engine::give_answers(Root& root, const std::vector<EarlyAnswer*>& answers) {
  // Must be called without the root's lock, with each answer already claimed as `answering`.
  if (answers.empty()) return;
  for (EarlyAnswer* a : answers) {
    if (a->error != 0)
      a->answer(std::unexpected(a->error));
    else
      a->answer(a->span);
  }
  // The reading threads return once answered, and the answers are theirs
  // until then: nothing of them is used after this.
  std::vector<std::shared_ptr<std::condition_variable>> answered;
  // The condition variables are copied out while the lock is held: once an answer is marked
  // answered its read may return and take the answer with it.
  answered.reserve(answers.size());
  {
    std::lock_guard lock(root.mu);
    for (EarlyAnswer* a : answers) {
      a->state = EarlyAnswer::State::answered;
      answered.push_back(a->cv);
    }
  }
  for (auto& cv : answered) cv->notify_one();
}

// --- Durability ---------------------------------------------------------------------

void Engine::mark_dirty_locked(Root& root, const Node& node) {
  // Saves nothing yet; the next commit writes the node as it is then.
  root.dirty.insert(node.id);
}

HResult Engine::commit_locked(Root& root) {
  // An unregistered root has no store left, and there is nothing to save.
  if (!root.store) return kOk;
  EntryStore::Batch batch;
  for (uint64_t id : root.removed) batch.deletes.push_back(id);
  for (uint64_t id : root.dirty) {
    auto it = root.nodes.find(id);
    // Entries that are gone or unlinked get no row.
    if (it == root.nodes.end() || !it->second->linked) continue;
    const Node& n = *it->second;
    EntryRow row;
    row.id = n.id;
    row.parent = n.parent;
    row.name = n.name;
    row.is_dir = n.is_dir;
    row.placeholder = n.placeholder;
    row.identity = n.identity;
    row.in_sync = n.in_sync;
    row.pin = n.pin;
    row.populated = n.populated;
    row.size = n.size;
    row.attributes = n.attributes;
    row.creation = n.creation;
    row.access = n.access;
    row.write = n.write;
    row.change = n.change;
    row.mode = n.mode;
    row.ino = n.ino;
    batch.upserts.push_back(std::move(row));
  }
  std::vector<std::pair<Node*, std::vector<ByteRange>>> stored;  // each file's rows once committed
  for (uint64_t id : root.ranges_dirty) {
    auto it = root.nodes.find(id);
    if (it == root.nodes.end() || !it->second->linked || !it->second->placeholder) continue;
    Node& n = *it->second;
    // The durable ranges are saved, not the present ones: after a crash, bytes that were never
    // synced must not count as there.
    auto after = n.durable.list();
    // Yields just the rows to delete and to write, compared with what the store holds, so a large
    // file with many ranges is not rewritten whole.
    auto rows = EntryStore::rows_between(id, n.stored, after);
    if (rows.gone.empty() && rows.put.empty()) continue;
    batch.ranges.push_back(std::move(rows));
    stored.emplace_back(&n, std::move(after));
  }
  if (root.next_id_dirty) batch.next_id = root.next_id;
  if (auto r = root.store->commit(batch); !r) {
    // Kept in memory and saved on a later try; said once until then.
    if (!root.save_failed)
      ROVU_LOG_WARN(kLog, fmt::format("[cloudfiles] state of {} not saved: {}; it is saved once it can be",
                                      root.id, r.error().message));
    root.save_failed = true;
    return r.error().kind == common::ErrorKind::resource_exhausted ? kErrorDiskFull : kErrorIoDevice;
  }
  // Updated after the commit succeeded. Had it been done before, a failed commit would make the
  // next difference leave rows out.
  for (auto& [node, rows] : stored) node->stored = std::move(rows);
  if (root.save_failed) ROVU_LOG_INFO(kLog, fmt::format("[cloudfiles] state of {} saved again", root.id));
  root.save_failed = false;
  // Cleared on success alone, so after a failure the same changes are in the next batch.
  root.removed.clear();
  root.dirty.clear();
  root.ranges_dirty.clear();
  root.next_id_dirty = false;
  return kOk;
}

void Engine::commit_or_keep_dirty_locked(Root& root) {
  (void)commit_locked(root);  // said in the log; the dirty state waits for the flusher
}

void Engine::flush_root(const std::shared_ptr<Root>& root) {
  // A picture of one file at the moment its sync begins.
  struct Pending {
    uint64_t id;
    uint64_t generation;
    RangeSet present;
    std::shared_ptr<Backing> backing;
  };
  std::vector<Pending> pending;
  {
    std::lock_guard lock(root->mu);
    for (uint64_t id : root->unsynced) {
      auto it = root->nodes.find(id);
      if (it == root->nodes.end()) continue;
      Node& n = *it->second;
      auto backing = backing_locked(*root, n, false);
      // The ranges are copied before the sync. If 0 to 4096 is present now and 4096 to 8192 lands
      // during the sync, the first part alone becomes durable in this round.
      pending.push_back({id, n.generation, n.present, backing ? *backing : nullptr});
    }
    // Emptied here, so what lands from now on enters it again and is flushed next time. Syncing
    // then runs without the lock, as it can take long.
    root->unsynced.clear();
  }
  // Data reaches the disk before the ranges that say it is there.
  for (auto& p : pending)
    if (p.backing && !p.backing->file.sync_data()) p.backing.reset();
  std::lock_guard lock(root->mu);
  for (auto& p : pending) {
    auto it = root->nodes.find(p.id);
    if (it == root->nodes.end()) continue;
    Node& n = *it->second;
    if (!p.backing) {
      if (n.linked) root->unsynced.insert(p.id);  // try again next time
      continue;
    }
    // The content was replaced during the sync, so the ranges copied before say nothing about it.
    if (n.generation != p.generation) continue;
    // What was there when flushed is durable; what came since (a write that
    // made it whole meanwhile) keeps what it said.
    for (auto r : p.present.list()) n.durable.add(r.start, r.end);
    root->ranges_dirty.insert(p.id);
  }
  commit_or_keep_dirty_locked(*root);
}

void Engine::flusher() {
  std::unique_lock lock(flush_mu_);
  while (!stopping_) {
    // Waking early does no harm, since a root without unsaved changes is skipped below.
    flush_cv_.wait_for(lock, options_.flush_interval);
    if (stopping_) break;
    lock.unlock();
    std::vector<std::shared_ptr<Root>> roots;
    {
      // The roots are copied so that mu_ is not held during the syncs.
      std::lock_guard l(mu_);
      for (auto& reg : registered_)
        if (reg.root) roots.push_back(reg.root);
    }
    for (auto& root : roots) {
      bool work;
      {
        std::lock_guard l(root->mu);
        // Also finds what an earlier commit failed to save, which is how it gets tried again.
        work = !root->unsynced.empty() || !root->dirty.empty() || !root->removed.empty() ||
               !root->ranges_dirty.empty() || root->next_id_dirty;
      }
      if (work) flush_root(root);
    }
    lock.lock();
  }
}

// --- Attribute watches --------------------------------------------------------------

Expected<uint64_t> Engine::add_watch(const std::filesystem::path& path,
                                     std::function<void(std::vector<std::filesystem::path>)> changed) {
  std::lock_guard lock(mu_);
  std::vector<std::string> rest;
  Registered* reg = registered_for_path_locked(path, &rest);
  // A watch covers a whole root, so a path inside one is refused.
  if (!reg || !rest.empty()) return std::unexpected(kErrorCloudFileNotUnderSyncRoot);
  uint64_t id = next_handle_++;
  auto watch = std::make_shared<WatchState>();
  // Tied to the root by id, not by pointer, so the watch still fits after the root is loaded anew.
  watch->root_id = reg->info.id;
  watch->changed = std::move(changed);
  watches_[id] = std::move(watch);
  return id;
}

void Engine::remove_watch(uint64_t id) {
  std::shared_ptr<WatchState> watch;
  {
    std::lock_guard lock(mu_);
    auto it = watches_.find(id);
    if (it == watches_.end()) return;
    watch = it->second;
    watches_.erase(it);
  }
  std::unique_lock lock(watch->mu);
  // A report that has not started its call yet sees this and skips the watch. One that is running
  // is waited for, so after the return `changed` is not called again; from within a callback that
  // wait is left out.
  watch->removed = true;
  if (!t_in_callback) watch->cv.wait(lock, [&] { return watch->calls == 0; });
}

void Engine::note_attribute_change_locked(Root& root, const Node& node) {
  root.changed_paths.push_back(path_of_locked(root, node));
  // One report takes all paths gathered until it runs, so many changes in a row cost one task.
  if (root.change_report_posted) return;
  root.change_report_posted = true;
  // A weak reference, so a report waiting in the queue does not keep the engine alive.
  std::weak_ptr<Engine> self = weak_from_this();
  std::string id = root.id;
  // Find the root again on the pool thread; it may be gone by then.
  pool_.post([self, id] {
    auto engine = self.lock();
    if (!engine) return;
    std::shared_ptr<Root> r;
    std::vector<std::shared_ptr<WatchState>> watches;
    {
      std::lock_guard lock(engine->mu_);
      for (auto& reg : engine->registered_)
        if (reg.info.id == id) r = reg.root;
      for (auto& [wid, w] : engine->watches_)
        if (w->root_id == id) watches.push_back(w);
    }
    if (!r) return;
    std::vector<std::filesystem::path> paths;
    {
      std::lock_guard lock(r->mu);
      // Paths and flag change under one lock: a path added after this finds the flag down and
      // posts a new report, so none is left behind.
      paths.swap(r->changed_paths);
      r->change_report_posted = false;
    }
    if (paths.empty()) return;
    for (auto& w : watches) {
      {
        std::lock_guard lock(w->mu);
        if (w->removed) continue;
        // Counted so that remove_watch can wait for the call. The watch's lock is not held during
        // it, which lets `changed` remove its own watch.
        ++w->calls;
      }
      t_in_callback = true;
      w->changed(paths);
      t_in_callback = false;
      std::lock_guard lock(w->mu);
      --w->calls;
      w->cv.notify_all();
    }
  });
}

}  // namespace rovuvirod::platform::cloudfiles
