// The placeholder engine behind Platform: the sync roots with their entries,
// hydrated ranges and stores, the requests raised to a connected provider,
// and the operations of programs (through a mount, or UserSession in process).
//
// Every entry is a file or folder in the root's folder itself, reached
// through the folder's descriptor, opened before a mount covers the folder:
// a user's own file with its mode and times, a placeholder as a sparse file
// of its full length whose mode on the disk is 0 until all its bytes are
// there (so that nothing reads other bytes in place of its own while the
// share is not served). The store holds what the folder cannot: the
// entries' ids, their placeholder state and the ranges on the disk. The
// folder is the truth for names, modes, times and sizes; a scan before each
// connect takes in what changed meanwhile (engine_disk.cpp).
//
// Locks: Engine::mu_ (registry, loaded roots, handles, watches) may be taken
// before a Root's mu, never after. A Root's mu is never held across a callback,
// a wait on the file system of another root, or a blocking wait other than its
// own condition variable. Backing-file reads and writes run without it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "range_set.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/cloudfiles.h"
#include "rovuvirod/platform/file.h"
#include "store.h"

namespace rovuvirod::platform::cloudfiles {

inline constexpr uint64_t kRootId = 1;  // the sync root folder's file id (FUSE's root inode too)
inline constexpr size_t kCallbackTypes = 13;

// An entry's file, open; shared by whoever reads or writes its data. It keeps
// the bytes of a file whose name went for as long as someone holds it.
struct Backing {
  platform::file::File file;
  bool writable = false;
  int fd() const { return static_cast<int>(file.native()); }
};

struct Node {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string name;
  std::string key;  // name_key(name)
  bool is_dir = false;
  bool placeholder = false;
  std::vector<uint8_t> identity;
  bool in_sync = false;
  PinState pin = PinState::unspecified;
  bool populated = true;  // folders: on-demand population disabled
  uint64_t size = 0;
  uint32_t attributes = 0;  // the settable bits (read-only, hidden, ...)
  // Permission bits. The owner's write bit and the read-only attribute
  // follow each other (set_readonly, set_mode).
  uint32_t mode = 0;
  FileTime creation = 0, access = 0, write = 0, change = 0;
  RangeSet present;                          // files: the bytes on the disk
  RangeSet durable;                          // the part of `present` that is flushed and committed
  std::map<std::string, uint64_t> children;  // folders: by key
  uint64_t ino = 0;                          // the file's inode in the root's folder; 0 none yet

  // Not stored.
  uint32_t disk_mode = UINT32_MAX;  // the mode last seen or set on the disk; UINT32_MAX unknown
  bool told_full = false;           // a read of it failed for want of space, and the log said so
  bool linked = true;               // still has a name in the tree
  uint64_t generation = 0;          // moves when the content is dropped or replaced
  // The store's rows of `durable` as last committed, by start: a commit
  // writes only what changed since, not every range of the file again.
  std::vector<ByteRange> stored;
  // The generation a mount's page cache of the file was last filled from
  // (none yet: UINT64_MAX); an open keeps the cache only while it matches.
  uint64_t cached_generation = UINT64_MAX;
  uint32_t handles = 0;      // open handles of programs (through the mount or UserSession)
  uint32_t other_opens = 0;  // of those, the ones of programs other than the provider
  // The threads that made the opens of programs through the mount, one per
  // open: the kernel releases a file after its program has closed it, so an
  // opener that is gone means a release on its way.
  std::vector<uint32_t> opener_tids;
  uint64_t lookups = 0;  // the kernel's references (mounted)
  std::weak_ptr<Backing> backing;

  bool full() const { return is_dir || !placeholder || present.covers(0, size); }
};

// The read-only attribute set or cleared, and the owner's write bit with it
// (cleared, it comes back when the owner had none).
void set_readonly(Node& node, bool readonly);
// New permission bits, and the read-only attribute with them.
void set_mode(Node& node, uint32_t mode);

// Who makes a request of the file system.
struct Caller {
  uint32_t pid = 0;  // 0: not known yet, found from `tid` when a callback needs it
  uint32_t tid = 0;
  bool provider = false;   // the process that serves the root
  std::string image = {};  // the program's path, once found (empty: not yet)
};

struct Attr {
  uint64_t id = 0;
  bool is_dir = false;
  uint64_t size = 0;
  uint32_t mode = 0;    // permission bits
  uint64_t blocks = 0;  // 512-byte units on the disk
  FileTime access = 0, write = 0, change = 0;
};

struct DirEntry {
  std::string name;
  Attr attr;
};

struct Request;
struct Connection;
struct EarlyAnswer;
class Mount;

struct Root {
  std::string id;
  std::filesystem::path path;
  std::filesystem::path store_dir;
  HydrationPolicy hydration = HydrationPolicy::progressive;
  // The root's folder, opened before anything covered it; invalid while the
  // folder is missing. Entries are reached through it only.
  platform::file::File dir;
  uint64_t volume = 0;  // the folder's file system
  // What the last scan found in the folder that cannot be an entry.
  std::optional<std::filesystem::path> foreign;
  bool save_failed = false;  // the last commit failed, and the log said so

  std::mutex mu;
  std::condition_variable cv;
  std::unique_ptr<EntryStore> store;
  platform::file::File lock;  // held while this process serves the root
  std::unordered_map<uint64_t, std::shared_ptr<Node>> nodes;
  uint64_t next_id = 2;
  std::shared_ptr<Connection> connection;
  std::map<TransferKey, std::shared_ptr<Request>> requests;
  // The ranges programs wait to see present, by file, each waiter woken on
  // its own: a transfer wakes only those whose range it completes, a fetch
  // that ends only those waiting on it.
  // A waiter's condition variable is shared, so that it may be woken after
  // the lock is let go: woken under it, the waiter would only block on it.
  struct Awaiting {
    ByteRange gap;
    const Request* request = nullptr;
    std::shared_ptr<std::condition_variable> cv;
    EarlyAnswer* answer = nullptr;  // a read the thread that lands its bytes answers
  };
  std::unordered_multimap<uint64_t, Awaiting> awaited;

  // Durability: rows to write or delete, files whose durable ranges changed,
  // files with data not yet flushed.
  std::set<uint64_t> dirty;
  std::set<uint64_t> removed;
  std::set<uint64_t> ranges_dirty;
  std::set<uint64_t> unsynced;
  bool next_id_dirty = false;

  // Set by a mount: the kernel's cached data of a file must go.
  std::function<void(uint64_t)> invalidate;

  // Attribute changes waiting to be reported to the watches.
  std::vector<std::filesystem::path> changed_paths;
  bool change_report_posted = false;

  ~Root();
};

struct Connection {
  int64_t key = 0;
  std::array<Callback, kCallbackTypes> callbacks;
  uint32_t flags = 0;
  uint32_t provider_pid = 0;
  std::unique_ptr<Mount> mount;
  int running_callbacks = 0;
  bool closing = false;
};

struct Request {
  TransferKey key = 0;
  CallbackType type = CallbackType::none;
  uint64_t node = 0;
  uint64_t generation = 0;
  int64_t connection = 0;
  ByteRange required;
  uint64_t reach = 0;     // a fetch: the end of what it asks for, read-ahead included
  bool finished = false;  // answered: acknowledged, transferred or failed
  NtStatus status = kStatusSuccess;
  bool cancelled = false;  // timed out, interrupted, or its file changed
  int error = 0;           // an errno that ends it for its waiters (no room for its bytes)
  bool callback_returned = false;
  int waiters = 1;  // programs waiting on it
  std::chrono::steady_clock::time_point deadline;
};

// A file opened by a program.
struct UserHandle {
  std::shared_ptr<Root> root;
  std::shared_ptr<Node> node;
  std::shared_ptr<Backing> backing;  // files: open from the start, so a name that goes keeps the bytes
  Caller caller;
  bool write = false;
  bool wrote = false;
  bool streamed = false;    // opened to read while some of its data was still missing
  bool keep_cache = false;  // the kernel's cached pages of the file are still its content
  // Reading on through the file: the end of the reads so far, and how much
  // of it came in sequence.
  uint64_t read_end = 0;
  uint64_t streak = 0;
};

// The data a read can answer with: `length` bytes of `backing` at `offset`.
struct ReadSpan {
  std::shared_ptr<Backing> backing;
  uint64_t offset = 0;
  size_t length = 0;
  bool answered = false;  // already given to the reader by the thread that landed it
};

struct SetAttr {
  std::optional<uint64_t> size;
  std::optional<uint32_t> mode;
  std::optional<FileTime> access;
  std::optional<FileTime> write;
};

using Errno = common::Expected<void, int>;
template <class T>
using ErrnoResult = common::Expected<T, int>;

// Answers a read whose bytes arrive while it waits, on the thread that
// lands them: the program goes on without waiting for the reading thread to
// be woken first. A read whose fetch runs on its own thread is failed by
// the watcher when it times out or is interrupted. The reading thread
// returns only once its read has been answered.
using AnswerRead = std::function<void(const ErrnoResult<ReadSpan>&)>;
struct EarlyAnswer {
  enum class State { waiting, answering, answered };
  AnswerRead answer;
  ReadSpan span;  // the read's range; its length is set when it is answered
  uint64_t end = 0;
  uint64_t generation = 0;
  // The reading handle: the program may close it as soon as it has its
  // answer, so the read is noted on it before, by the thread that answers.
  UserHandle* handle = nullptr;
  int error = 0;                 // answered with this errno instead
  State state = State::waiting;  // under the root's lock
  std::shared_ptr<std::condition_variable> cv = std::make_shared<std::condition_variable>();
};

// A small pool for callbacks and reports; grows while all its threads are busy.
class TaskPool {
 public:
  explicit TaskPool(size_t max_threads);
  ~TaskPool();
  void post(std::function<void()> task);
  void stop();

 private:
  void run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  size_t max_threads_;
  bool stopping_ = false;
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static common::Result<std::shared_ptr<Engine>> open(PlatformOptions options);
  ~Engine();
  // Disconnects every root (unmounting it), flushes and stops the threads.
  void shutdown();

  const PlatformOptions& options() const { return options_; }
  uint32_t own_pid() const { return own_pid_; }
  // The engine itself as a callback's caller: the provider's process.
  Caller own_caller() const { return {.pid = own_pid_, .provider = true}; }

  // --- Registry.
  HResult register_root(const SyncRootInfo& info);
  HResult unregister_root(std::string_view id);
  Expected<SyncRootInfo> root_info(std::string_view id);
  Expected<std::vector<SyncRootInfo>> root_infos();

  // --- Connections.
  Expected<ConnectionKey> connect(const std::filesystem::path& path, CallbackTable table, uint32_t flags);
  HResult disconnect(ConnectionKey key);
  HResult execute(const OperationInfo& info, OperationParameters& params);

  // --- Placeholder calls of the provider.
  HResult create_placeholders(const std::filesystem::path& base, std::span<PlaceholderCreateInfo> infos,
                              uint32_t* processed);
  Expected<uint64_t> open_handle(const std::filesystem::path& path, uint32_t flags);
  void close_handle(uint64_t handle);
  HResult update_placeholder(uint64_t handle, const FsMetadata* metadata,
                             std::optional<std::span<const uint8_t>> identity,
                             std::span<const FileRange> ranges, uint32_t flags);
  Expected<PlaceholderStandardInfo> placeholder_info(uint64_t handle);
  Expected<PlaceholderStandardInfo> placeholder_info(const std::filesystem::path& path);
  HResult hydrate(uint64_t handle, int64_t offset, int64_t length);
  HResult set_pin(uint64_t handle, PinState state);
  HResult set_in_sync(uint64_t handle, InSyncState state);
  HResult revert(uint64_t handle);

  // --- Win32 calls of the provider (inside roots; elsewhere the file system).
  Expected<FindData> find_first_file(const std::filesystem::path& path);
  Expected<std::vector<FindData>> list_directory(const std::filesystem::path& path);
  Expected<uint32_t> file_attributes(const std::filesystem::path& path);
  HResult set_file_attributes(const std::filesystem::path& path, uint32_t attributes);
  HResult move_file(const std::filesystem::path& from, const std::filesystem::path& to);
  HResult delete_file(const std::filesystem::path& path);
  HResult remove_directory(const std::filesystem::path& path);
  HResult create_directory(const std::filesystem::path& path);

  Expected<uint64_t> add_watch(const std::filesystem::path& root,
                               std::function<void(std::vector<std::filesystem::path>)> changed);
  void remove_watch(uint64_t id);

  // --- Programs' operations (the mount and UserSession). Errors are errno.
  // The loaded root whose folder is exactly `path`.
  std::shared_ptr<Root> root_at(const std::filesystem::path& path);
  // The root holding `path` and the names below it.
  ErrnoResult<std::pair<std::shared_ptr<Root>, std::vector<std::string>>> locate(
      const std::filesystem::path& path);

  ErrnoResult<Attr> lookup(const std::shared_ptr<Root>& root, uint64_t parent, std::string_view name,
                           const Caller& caller, bool count_lookup);
  ErrnoResult<Attr> getattr(Root& root, uint64_t id);
  ErrnoResult<std::vector<DirEntry>> readdir(const std::shared_ptr<Root>& root, uint64_t id,
                                             const Caller& caller);
  void forget(Root& root, uint64_t id, uint64_t count);
  // A program's own permission bits hold for it (the mount leaves the
  // checks to the engine): reading needs the owner's read bit, writing its
  // write bit, which the read-only attribute clears.
  ErrnoResult<std::unique_ptr<UserHandle>> open_file(const std::shared_ptr<Root>& root, uint64_t id,
                                                     bool read, bool write, bool truncate,
                                                     const Caller& caller);
  // access(2): F_OK, or R_OK, W_OK and X_OK by the owner's bits.
  Errno access(Root& root, uint64_t id, int mask, const Caller& caller);
  void release(std::unique_ptr<UserHandle> handle);
  // With `answer`, a read whose bytes land while it waits is answered
  // through it by the thread that lands them (the span then says so).
  ErrnoResult<ReadSpan> read(UserHandle& handle, uint64_t offset, size_t length,
                             const std::function<bool()>& interrupted, AnswerRead answer = {});
  ErrnoResult<size_t> write(UserHandle& handle, uint64_t offset, std::span<const uint8_t> data,
                            const std::function<bool()>& interrupted);
  Errno fsync(UserHandle& handle);
  ErrnoResult<Attr> setattr(const std::shared_ptr<Root>& root, uint64_t id, const SetAttr& set,
                            const Caller& caller, const std::function<bool()>& interrupted);
  ErrnoResult<std::pair<Attr, std::unique_ptr<UserHandle>>> create(const std::shared_ptr<Root>& root,
                                                                   uint64_t parent, std::string_view name,
                                                                   uint32_t mode, const Caller& caller);
  ErrnoResult<Attr> mkdir(Root& root, uint64_t parent, std::string_view name, uint32_t mode,
                          const Caller& caller);
  Errno unlink(const std::shared_ptr<Root>& root, uint64_t parent, std::string_view name,
               const Caller& caller, bool directory);
  Errno rename(const std::shared_ptr<Root>& root, uint64_t parent, std::string_view name, uint64_t new_parent,
               std::string_view new_name, bool no_replace, const Caller& caller);
  ErrnoResult<std::string> getxattr(Root& root, uint64_t id, std::string_view name);
  // The pin attribute may be set by a program that cannot write the file, as
  // the pin attribute bits may on Windows; removing it unpins nothing but
  // leaves the pin unspecified. It is listed only while it says something.
  Errno setxattr(Root& root, uint64_t id, std::string_view name, std::string_view value);
  Errno removexattr(Root& root, uint64_t id, std::string_view name);
  ErrnoResult<std::vector<std::string>> listxattr(Root& root, uint64_t id);

  // The placeholder attribute bits of an entry (what the mark holds).
  static uint32_t attributes_of(const Root& root, const Node& node);
  // The mode an entry has when none was given: folders 0755, files 0644,
  // read-only files 0444.
  static uint32_t default_mode(bool is_dir, uint32_t attributes);

 private:
  explicit Engine(PlatformOptions options);

  // Registry and roots.
  struct Registered {
    SyncRootInfo info;
    std::string store;
    std::shared_ptr<Root> root;  // loaded
  };
  common::Status load_registry();
  std::shared_ptr<Root> load_root_locked(Registered& reg, HResult* error);
  Registered* registered_for_path_locked(const std::filesystem::path& path, std::vector<std::string>* rest);
  // The root holding `path` (loaded) and the entry, for the provider's calls.
  struct Found {
    std::shared_ptr<Root> root;
    std::shared_ptr<Node> node;
  };
  Expected<Found> find(const std::filesystem::path& path);
  // As find, for a path whose last name may not exist yet: the parent.
  Expected<std::pair<Found, std::string>> find_parent(const std::filesystem::path& path);

  // Tree work, with the root's lock held.
  std::shared_ptr<Node> child_locked(Root& root, const Node& dir, std::string_view name);
  std::filesystem::path path_of_locked(const Root& root, const Node& node) const;
  std::filesystem::path relative_path_locked(const Root& root, const Node& node) const;
  std::shared_ptr<Node> add_node_locked(Root& root, Node& parent, std::string name, bool is_dir);
  // The tree's bookkeeping only: the caller has made the change on the disk.
  void unlink_node_locked(Root& root, Node& node);
  void rename_node_locked(Root& root, Node& node, Node& new_parent, std::string new_name);
  void mark_dirty_locked(Root& root, const Node& node);
  Attr attr_of_locked(const Root& root, const Node& node) const;
  FindData find_data_of_locked(const Root& root, const Node& node) const;
  HResult commit_locked(Root& root);
  // For a change that stands on the disk and in memory whether or not its
  // state is saved now: a save that fails keeps the state dirty, and the
  // flusher saves it on a later round.
  void commit_or_keep_dirty_locked(Root& root);

  // The entries' files (engine_disk.cpp), with the root's lock held.
  // Where an entry lies, relative to the root's folder ("." for the root).
  std::filesystem::path backing_path_locked(const Root& root, const Node& node) const;
  // The entry's file, open for reading or also for writing; that of a
  // placeholder whose bytes are not all there always for both, since
  // transfers write into it.
  ErrnoResult<std::shared_ptr<Backing>> backing_locked(Root& root, Node& node, bool write);
  // The mode the entry's file has on the disk: its own, or 0 for a
  // placeholder file whose bytes are not all there.
  static uint32_t disk_mode_of(const Node& node);
  // Gives the file on the disk the mode disk_mode_of says, when it has another.
  void sync_disk_mode_locked(Root& root, Node& node);
  // The entry's times on its file on the disk.
  void sync_disk_times_locked(Root& root, Node& node);
  // The times the disk gave the file when a program changed it.
  void take_times_locked(Root& root, Node& node, const Backing& backing);
  // A new entry's file or folder on the disk, empty (a file of `size`, sparse).
  int create_on_disk_locked(Root& root, Node& node);
  // Moves an entry's file to `new_name` in `new_parent` on the disk; with
  // `replace`, over the entry of that name there (its holders keep its bytes).
  int rename_on_disk_locked(Root& root, Node& node, Node& new_parent, std::string_view new_name,
                            bool replace);
  // Frees the file's blocks; its length stays.
  void drop_content_locked(Root& root, Node& node);
  void resize_locked(Root& root, Node& node, uint64_t size);
  void cancel_fetches_locked(Root& root, const Node& node);
  void note_attribute_change_locked(Root& root, const Node& node);
  // Takes in what the folder holds now: entries that came, went, moved or
  // changed while nothing served it. The first of anything that cannot be an
  // entry (a link, a device, another file system), when there is one.
  // `first`: the scan at load, which also checks the ranges the store says
  // are there against what the files hold.
  std::optional<std::filesystem::path> scan_locked(Root& root, bool first);
  // A placeholder file as the scan found it on the disk; true when its entry changed.
  bool reconcile_placeholder_locked(Root& root, Node& node, const platform::file::FileInfo& info, bool first);
  // A store of the first layout: its files move into the folder, once.
  HResult migrate_locked(Root& root, bool resumed);
  platform::file::OsResult<void> copy_into_folder_locked(Root& root, const std::filesystem::path& source,
                                                         const std::filesystem::path& path);
  // Unregistering: what cannot be read without the provider (placeholders
  // whose bytes are not all there, and folders left empty by them) goes;
  // everything else stays in the folder as it is.
  void leave_folder_locked(Root& root);
  // Free bytes on the root's file system, beyond a reserve that keeps small
  // files and the store working; for a file of `size`.
  uint64_t room_for_locked(const Root& root, uint64_t size) const;
  // A read of `node` whose bytes cannot be stored: said once.
  void tell_no_room_locked(Root& root, Node& node, uint64_t wanted, int err);

  // Requests to the provider, with the root's lock held in `lock`.
  bool block_self_locked(const Root& root) const;
  // With `run_here`, the callback is handed back to be run by the caller
  // (with the lock let go) instead of on the pool.
  std::shared_ptr<Request> raise_locked(Root& root, const std::shared_ptr<Root>& root_ref, CallbackType type,
                                        Node& node, const Caller& caller, CallbackParameters params,
                                        ByteRange required, std::function<void()>* run_here = nullptr);
  // Runs a fetch's callback on the reading thread, so that no other thread
  // must be woken to start it; meanwhile the watcher keeps the request's
  // time-out and the read's interruption, as a waiting read would. Returns
  // what ended the read meanwhile (ETIMEDOUT, EINTR; the request is then
  // cancelled), or 0.
  int call_here_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                       const std::shared_ptr<Request>& request, std::function<void()>& call,
                       const std::function<bool()>& interrupted, EarlyAnswer* answer);
  void watch_calls();
  // Gives the answers taken (answering) while the root's lock was held, with
  // the lock let go, and wakes their reading threads.
  static void give_answers(Root& root, const std::vector<EarlyAnswer*>& answers);
  // Waits on `cv` until `done` holds (0), the request fails (its errno),
  // times out (ETIMEDOUT) or `interrupted` says so (EINTR).
  int wait_locked(Root& root, std::unique_lock<std::mutex>& lock, Request& request,
                  const std::function<bool()>& done, const std::function<bool()>& interrupted,
                  std::condition_variable& cv);
  // Wakes every waiter of the root: something that any of them may wait on changed.
  static void wake_all_locked(Root& root);
  // The caller's process and program, found once for all its requests.
  static void identify_locked(Caller& caller);
  void retire_locked(Root& root, Request& request);
  void cancel_locked(Root& root, const std::shared_ptr<Root>& root_ref, Request& request, uint32_t flags);
  // Makes [start, end) of a file present, fetching what is missing.
  // `answer`: a read to answer as soon as its bytes are there.
  int ensure_present_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock,
                            Node& node, uint64_t start, uint64_t end, const Caller& caller,
                            bool explicit_fetch, const std::function<bool()>& interrupted,
                            EarlyAnswer* answer = nullptr);
  // The read-ahead a fetch of [required.start, required.end) offers.
  static ByteRange offered_locked(const Node& node, ByteRange required);
  // Notes a read of [offset, end) by a program; once it reads on through the
  // file, asks for the next span before the reader gets there.
  void fetch_ahead_locked(UserHandle& handle, uint64_t offset, uint64_t end);
  int populate_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock, Node& dir,
                      const Caller& caller);
  // Counts an open of a program, and its release.
  static void count_open_locked(Node& node, const Caller& caller);
  static void count_release_locked(Root& root, Node& node, const Caller& caller);
  // Waits (within a bound) for the releases owed by programs that have closed
  // `node` and exited, so that the provider's next call sees the file as they
  // left it: the kernel sends those releases after the program is gone.
  static void settle_releases_locked(Root& root, std::unique_lock<std::mutex>& lock, const Node& node);
  int ask_locked(const std::shared_ptr<Root>& root_ref, std::unique_lock<std::mutex>& lock, CallbackType type,
                 Node& node, const Caller& caller, CallbackParameters params);
  // Posts the notification to the pool, or hands its call to `run_here`
  // for the caller to make once it has let go of the root's lock.
  void notify_locked(const std::shared_ptr<Root>& root_ref, CallbackType type, Node& node,
                     const Caller& caller, CallbackParameters params,
                     std::function<void()>* run_here = nullptr);
  HResult create_one_locked(Root& root, Node& dir, PlaceholderCreateInfo& info);
  // `change` on the placeholder a provider's handle names, under its root's
  // lock; saved when it succeeds.
  HResult change_placeholder(uint64_t handle, const std::function<HResult(Root&, Node&)>& change);
  std::shared_ptr<Root> root_of_connection(int64_t key);

  void flush_root(const std::shared_ptr<Root>& root);
  void flusher();

  PlatformOptions options_;
  uint32_t own_pid_ = 0;
  std::mutex mu_;
  std::unique_ptr<Registry> registry_;
  std::vector<Registered> registered_;
  std::map<int64_t, std::weak_ptr<Root>> connections_;
  struct HandleState {
    std::shared_ptr<Root> root;
    std::shared_ptr<Node> node;
    uint32_t flags = 0;
  };
  std::unordered_map<uint64_t, HandleState> handles_;
  struct WatchState {
    std::string root_id;
    std::function<void(std::vector<std::filesystem::path>)> changed;
    // A removed watch is never called again, and removal waits for calls in flight.
    std::mutex mu;
    std::condition_variable cv;
    int calls = 0;
    bool removed = false;
  };
  std::map<uint64_t, std::shared_ptr<WatchState>> watches_;
  uint64_t next_handle_ = 1;
  int64_t next_connection_ = 1;
  std::atomic<int64_t> next_transfer_{1};

  TaskPool pool_;
  // Callbacks run on reading threads, watched for their time-out and their
  // read's interruption every kWatchPeriod; the watcher sleeps while there
  // have been none for a while.
  struct WatchedCall {
    std::shared_ptr<Root> root;
    std::shared_ptr<Request> request;
    const std::function<bool()>* interrupted = nullptr;
    EarlyAnswer* answer = nullptr;
    bool done = false;  // under the root's lock: the callback returned
    int error = 0;      // under the root's lock: what ended the read
  };
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::vector<std::shared_ptr<WatchedCall>> watched_calls_;
  bool watcher_parked_ = false;
  bool calls_stopping_ = false;
  std::thread watcher_;
  std::thread flusher_;
  std::mutex flush_mu_;
  std::condition_variable flush_cv_;
  std::atomic<bool> stopping_{false};  // read by the flusher under its own lock
};

// The code a failed fetch (errno of ensure_present) gives a provider call.
HResult hresult_from_fetch_errno(int err);

// FILETIME and Unix time.
FileTime filetime_now();
FileTime filetime_from_timespec(int64_t seconds, int64_t nanos);
void timespec_from_filetime(FileTime t, int64_t* seconds, int64_t* nanos);

}  // namespace rovuvirod::platform::cloudfiles
