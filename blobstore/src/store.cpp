/*
 * Runs the blob store as an actor on threads of its own. Store::open() prepares the folders,
 * starts the metadata actor and the threads, then spawns StoreActor, which takes client commands
 * from one channel and internal ones from another. Each command is forwarded to the metadata
 * actor, given to the entity of its hash, run as a separate task, or answered on the spot.
 * Finished imports and ended batches come back through the internal channel, so the registry of
 * temp tags is used by the actor alone. Closing the store unwinds these parts in order.
 */
#include <atomic>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "commands.h"
#include "entity.h"
#include "file_io.h"
#include "gc.h"
#include "import.h"
#include "log.h"
#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::blobstore {

using namespace asio::experimental::awaitable_operators;

StoreClient::StoreClient(std::unique_ptr<StoreCommandSender> s) : s_(std::move(s)) {}
// Each client owns its sender, so a copy clones it. The source must still have one: a client that
// was moved from holds null.
StoreClient::StoreClient(const StoreClient& o) : s_(std::make_unique<StoreCommandSender>(*o.s_)) {}
StoreClient& StoreClient::operator=(const StoreClient& o) {
  s_ = std::make_unique<StoreCommandSender>(*o.s_);
  return *this;
}
// Defaulted here, where StoreCommandSender is a complete type, as unique_ptr needs to destroy it.
StoreClient::StoreClient(StoreClient&&) noexcept = default;
StoreClient::~StoreClient() = default;

StoreOptions store_options(const std::filesystem::path& store_dir) {
  StoreOptions o;
  o.data_dir = store_dir / "data";
  o.temp_dir = store_dir / "temp";
  o.gc = GcOptions{};
  return o;
}

std::string Tag::debug() const {
  // The quotes tell the two forms apart: a readable name ab prints as Tag("ab"), while the single
  // byte ff prints as Tag(ff).
  if (common::is_valid_utf8(name)) return "Tag(\"" + name + "\")";
  return "Tag(" + common::hex_encode(common::byte_view(name)) + ")";
}

std::string scope_debug(Scope s) {
  return s == kGlobalScope ? "Global" : fmt::format("Scope({})", s);
}

// Each call must be matched by one release() of the same value. Raw and hash_seq are counted
// apart, so a blob can be held in both forms at once.
void TempTagScope::count(const HashAndFormat& v) {
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[temp_tag] Creating temp tag {}", v.debug()));
  std::lock_guard l(mu_);
  auto& c = counters_[v.hash];
  uint64_t& n = v.format == BlobFormat::raw ? c.raw : c.hash_seq;
  ROVU_CHECK(n < UINT64_MAX, "temp tag counter overflow");
  ++n;
}

void TempTagScope::release(const HashAndFormat& v) {
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[temp_tag] Dropping temp tag {}", v.debug()));
  std::lock_guard l(mu_);
  auto it = counters_.find(v.hash);
  if (it == counters_.end()) {
    ROVU_LOG_WARN(kStoreLog, fmt::format("[temp_tag] Decrementing non-existent temp tag"));
    return;
  }
  uint64_t& n = v.format == BlobFormat::raw ? it->second.raw : it->second.hash_seq;
  // The entry may exist because of the other format alone. Without this test the counter would
  // wrap from 0 to its maximum and the blob would be listed as held.
  if (n > 0) --n;
  // Erased only when neither format is held any more, so the map keeps no entries for released
  // blobs.
  if (it->second.raw == 0 && it->second.hash_seq == 0) counters_.erase(it);
}

// A hash held in both formats is listed twice, once for each. The order is that of the map.
void TempTagScope::list(std::vector<HashAndFormat>& out) const {
  std::lock_guard l(mu_);
  for (const auto& [h, c] : counters_) {
    if (c.raw) out.push_back({h, BlobFormat::raw});
    if (c.hash_seq) out.push_back({h, BlobFormat::hash_seq});
  }
}

TempTag& TempTag::operator=(TempTag&& o) noexcept {
  // Assigning a tag to itself must do nothing, since release() would give up the count it still
  // stands for.
  if (this != &o) {
    release();
    value_ = o.value_;
    scope_ = std::move(o.scope_);
    // The source lets go of the scope, so the count that moved here is given back once and not
    // twice.
    o.scope_.reset();
  }
  return *this;
}

void TempTag::release() {
  // A scope that no longer exists has no count left to give back. The pointer is reset before the
  // release, so a second call does nothing.
  auto s = scope_.lock();
  scope_.reset();
  if (s) s->release(value_);
}

namespace {

// The registry of temp-tag scopes; owned by the store actor.
class TempTagRegistry {
 public:
  std::pair<Scope, std::shared_ptr<TempTagScope>> create_scope() {
    // Numbers start at 1 and go up, so a scope that was cleared is not handed out again.
    Scope n = ++last_;
    auto& s = scopes_[n];
    if (!s) s = std::make_shared<TempTagScope>();
    return {n, s};
  }
  std::shared_ptr<TempTag> create(Scope scope, const HashAndFormat& v) {
    // The empty blob is not counted: its tag has no scope, and releasing it does nothing.
    if (v.hash == empty_blob_hash()) return std::make_shared<TempTag>(v, std::weak_ptr<TempTagScope>());
    auto& s = scopes_[scope];
    // A scope is made on first use, so a tag can be created in one that create_scope() did not
    // hand out.
    if (!s) s = std::make_shared<TempTagScope>();
    // Counted before the tag object exists; the tag gives this one count back when it is released.
    s->count(v);
    return std::make_shared<TempTag>(v, s);
  }
  std::vector<HashAndFormat> list() const {
    std::vector<HashAndFormat> out;
    for (const auto& [n, s] : scopes_) s->list(out);
    return out;
  }
  // Drops the registry's hold on the scope, so list() no longer reports its tags. Tags point to
  // their scope weakly and do not keep it alive.
  void clear_scope(Scope scope) { scopes_.erase(scope); }

 private:
  std::unordered_map<Scope, std::shared_ptr<TempTagScope>> scopes_;
  Scope last_ = 0;
};

// Running store tasks: counted, so that idle waiters and the shutdown know
// when none is left.
class TaskSet {
 public:
  template <class Ex>
  void spawn(Ex ex, asio::awaitable<void> task) {
    {
      std::lock_guard l(st_->mu);
      // Raised before the task is started, so empty() cannot be true between the request to run a
      // task and its first step.
      ++st_->count;
    }
    // The handler holds the shared state itself, so it can still count down if the TaskSet is gone
    // by then. A task that threw is logged and counted down like the others.
    asio::co_spawn(ex, std::move(task), [st = st_](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ROVU_LOG_ERROR(kStoreLog, fmt::format("[fs] task failed: {}", x.what()));
        } catch (...) {
          ROVU_LOG_ERROR(kStoreLog, fmt::format("[fs] task failed: unknown"));
        }
      }
      std::lock_guard l(st->mu);
      if (--st->count == 0) st->waiters.wake_all();
    });
  }
  bool empty() const {
    std::lock_guard l(st_->mu);
    return st_->count == 0;
  }
  asio::awaitable<void> wait_empty() {
    // A copy of its own keeps the mutex and the wait queue alive for as long as this wait lasts.
    auto st = st_;
    std::error_code ec;
    // The error code is taken and dropped, so a wait that is cancelled returns instead of
    // throwing. This happens in run(), where the wait is one of several joined with || and another
    // may finish first.
    co_await common::async::detail::async_wait_until(
        st, st->mu, st->waiters, [s = st.get()] { return s->count == 0; },
        asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  struct State {
    std::mutex mu;
    size_t count = 0;
    common::async::detail::WaitQueue waiters;
  };
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The batch task: delivers the scope, follows releases until the requester
// goes, then has the store actor clear the scope.
asio::awaitable<void> batch_task(Scope scope, std::shared_ptr<TempTagScope> s, cmd::Batch c,
                                 common::async::Sender<InternalCommand> internal) {
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] created scope {}", scope));
  // If the requester has already gone there are no updates to follow, but the scope is still
  // cleared below.
  if (!c.tx.send(scope)) {
    ROVU_LOG_ERROR(kStoreLog, fmt::format("[fs] batch failed: {}", "receiver gone"));
  } else {
    // Ends once recv() gives nothing more. Updates of a kind other than release are ignored.
    while (auto u = co_await c.updates.recv()) {
      if (u->kind == BatchUpdateKind::release) s->release(u->value);
    }
  }
  // Sent as a command and not done here, because the registry has no lock of its own and belongs
  // to the actor.
  InternalCommand clear{InternalCommand::ClearScope{scope}};
  (void)co_await internal.send(std::move(clear));
}

// Handles commands one at a time, so its members need no lock. Work that takes long is passed to
// tasks or entities; a handler that waited for it would hold up the commands behind it.
class StoreActor {
 public:
  StoreActor(std::shared_ptr<StoreContext> ctx, asio::any_io_executor pool,
             common::async::Receiver<StoreCommand> cmds, common::async::Receiver<InternalCommand> internal)
      : ctx_(std::move(ctx)),
        pool_(pool),
        cmds_(std::move(cmds)),
        internal_(std::move(internal)),
        entities_(ctx_, pool) {}

  void close_commands() { cmds_.close(); }

  asio::awaitable<void> run() {
    for (;;) {
      // Rotate the order in which ready sources are taken.
      turn_ = (turn_ + 1) % 3;
      bool worked = false;
      for (int i = 0; i < 3 && !worked; ++i) {
        // With turn_ at 1 the order is internal commands, idle waiters, client commands. At most
        // one source is served per round, so a steady flow of commands cannot shut out the other
        // two.
        switch ((turn_ + i) % 3) {
          case 0:
            if (auto c = cmds_.try_recv()) {
              co_await handle(std::move(*c));
              worked = true;
            }
            break;
          case 1:
            if (auto c = internal_.try_recv()) {
              co_await handle_internal(std::move(*c));
              worked = true;
            }
            break;
          case 2:
            // Idle means that neither a task nor an entity is left. The waiters are answered
            // together and then forgotten, so each gets one reply.
            if (!idle_waiters_.empty() && tasks_.empty() && entities_.live() == 0) {
              for (auto& w : idle_waiters_) w.send(Status{});
              idle_waiters_.clear();
              worked = true;
            }
            break;
        }
      }
      if (worked) continue;
      // Reached when a round found nothing to do. Only the command channel can end the loop: ctx_
      // itself holds a sender of the internal one.
      if (cmds_.finished()) break;
      if (idle_waiters_.empty()) {
        (void)co_await (cmds_.wait_ready() || internal_.wait_ready() || entities_.tick());
      } else {
        (void)co_await (cmds_.wait_ready() || internal_.wait_ready() || entities_.tick() ||
                        tasks_.wait_empty());
      }
    }
    // The entities are shut down first, and then the tasks still running are waited for, so run()
    // does not return while a counted task is left.
    co_await entities_.shutdown();
    co_await tasks_.wait_empty();
  }

 private:
  template <class C>
  void start(asio::awaitable<void> task) {
    tasks_.spawn(asio::make_strand(pool_), std::move(task));
  }

  // The reply sender travels inside the command, so the metadata side answers the client itself
  // and the actor does not wait for the outcome.
  asio::awaitable<void> forward(meta::Command c) { (void)co_await ctx_->db.send(std::move(c)); }

  asio::awaitable<void> handle(StoreCommand command) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] store command {}", command.index()));
    // The type held in the variant picks the on() overload. command is a parameter and lives in
    // this coroutine's frame, so the reference given to the overload stays valid until it has
    // finished.
    co_await std::visit([&](auto& c) { return on(c); }, command);
  }

  asio::awaitable<void> on(cmd::List& c) {
    // The snapshot is taken here, in command order; the listing then reads from it in a task while
    // the actor goes on.
    auto snap = co_await ctx_->db.snapshot();
    if (!snap) co_return;
    tasks_.spawn(asio::make_strand(pool_), meta::list_blobs(std::move(*snap), std::move(c.tx)));
  }
  asio::awaitable<void> on(cmd::Batch& c) {
    auto n_scope = temp_tags_.create_scope();
    auto n = std::move(n_scope.first);
    auto scope = std::move(n_scope.second);
    // The task holds the scope as well as the registry, so releases can be applied from its strand
    // without going through the actor. The scope's own mutex makes that possible.
    tasks_.spawn(asio::make_strand(pool_), batch_task(n, std::move(scope), std::move(c), ctx_->internal));
    co_return;
  }
  asio::awaitable<void> on(cmd::DeleteBlobs& c) {
    meta::Command fwd{meta::DeleteBlobs{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  // Commands served by the blob's entity, which loads it first.
  template <class Cmd>
  asio::awaitable<void> to_entity(Cmd& c, TaskFn (*make)(Cmd)) {
    // Copied out first, because the next line moves the whole command into the task.
    Hash h = c.req.hash;
    TaskFn task = make(std::move(c));
    co_await entities_.spawn(h, std::move(task));
  }
  asio::awaitable<void> on(cmd::ImportBao& c) { return to_entity(c, &entity::import_bao); }
  asio::awaitable<void> on(cmd::ExportBao& c) { return to_entity(c, &entity::export_bao); }
  asio::awaitable<void> on(cmd::ExportRanges& c) { return to_entity(c, &entity::export_ranges); }
  asio::awaitable<void> on(cmd::Observe& c) { return to_entity(c, &entity::observe); }
  asio::awaitable<void> on(cmd::ExportPath& c) { return to_entity(c, &entity::export_path); }
  asio::awaitable<void> on(cmd::BlobStatus& c) {
    meta::Command fwd{meta::GetBlobStatus{c.req.hash, std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::ImportBytes& c) {
    // Imports run as tasks, apart from the entities. ctx_ gives them the internal channel, through
    // which a finished import comes back to handle_internal().
    tasks_.spawn(asio::make_strand(pool_), import::import_bytes(std::move(c), ctx_));
    co_return;
  }
  asio::awaitable<void> on(cmd::ImportByteStream& c) {
    tasks_.spawn(asio::make_strand(pool_), import::import_byte_stream(std::move(c), ctx_));
    co_return;
  }
  asio::awaitable<void> on(cmd::ImportPath& c) {
    tasks_.spawn(asio::make_strand(pool_), import::import_path(std::move(c), ctx_));
    co_return;
  }
  asio::awaitable<void> on(cmd::ListTags& c) {
    meta::Command fwd{meta::ListTags{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::SetTag& c) {
    meta::Command fwd{meta::SetTag{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::DeleteTags& c) {
    meta::Command fwd{meta::DeleteTags{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::RenameTag& c) {
    meta::Command fwd{meta::RenameTag{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::CreateTag& c) {
    meta::Command fwd{meta::CreateTag{std::move(c.req), std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::ListTempTags& c) {
    c.tx.send(temp_tags_.list());
    co_return;
  }
  asio::awaitable<void> on(cmd::CreateTempTag& c) {
    // An undelivered tag comes back and is dropped here, which releases it.
    c.tx.send(temp_tags_.create(c.req.scope, c.req.value));
    co_return;
  }
  asio::awaitable<void> on(cmd::SyncDb& c) {
    meta::Command fwd{meta::SyncDb{std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::WaitIdle& c) {
    if (tasks_.empty() && entities_.live() == 0) {
      c.tx.send(Status{});
    } else {
      // Kept until a round of run() finds both counts at zero.
      idle_waiters_.push_back(std::move(c.tx));
    }
    co_return;
  }
  // This only passes the request to the metadata actor. The loop in run() goes on until the
  // command channel is finished.
  asio::awaitable<void> on(cmd::Shutdown& c) {
    meta::Command fwd{meta::Shutdown{std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }
  asio::awaitable<void> on(cmd::ClearProtected& c) {
    meta::Command fwd{meta::ClearProtected{std::move(c.tx)}};
    co_await forward(std::move(fwd));
  }

  asio::awaitable<void> handle_internal(InternalCommand c) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] internal command {}", c.v.index()));
    if (auto* s = std::get_if<InternalCommand::ClearScope>(&c.v)) {
      temp_tags_.clear_scope(s->scope);
      co_return;
    }
    // A value, not a reference: GCC 12 mishandles references held across co_await.
    auto f = std::move(std::get<InternalCommand::FinishImport>(c.v));
    // Copied before f.entry is moved into the task, since the hash is needed again afterwards.
    HashAndFormat value{f.entry.hash, f.entry.format};
    // Created before the entity gets the entry, so the blob is already listed as held while its
    // import is being completed.
    auto tag = temp_tags_.create(f.entry.scope, value);
    // The empty blob needs no entity: the import is reported as finished at once.
    if (value.hash == empty_blob_hash()) {
      ImportProgress done{ImportProgress::Finished{std::move(tag)}};
      (void)co_await f.tx.send(std::move(done));
      co_return;
    }
    TaskFn task = entity::finish_import(std::move(f.entry), std::move(tag), std::move(f.tx));
    co_await entities_.spawn(value.hash, std::move(task));
  }

  // Must be declared before entities_, which is built from it; members are initialized in the
  // order of declaration.
  std::shared_ptr<StoreContext> ctx_;
  asio::any_io_executor pool_;
  common::async::Receiver<StoreCommand> cmds_;
  common::async::Receiver<InternalCommand> internal_;
  EntityManager entities_;
  TempTagRegistry temp_tags_;
  TaskSet tasks_;
  std::vector<Reply<void>> idle_waiters_;
  int turn_ = 0;
};

// Shared by the stores of a process, so that their threads get different names.
std::atomic<uint64_t> g_thread_counter{0};

}  // namespace

struct Store::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while there is momentarily nothing to do; the threads can leave
  // only after it is reset.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::unique_ptr<meta::Actor> meta;
  std::shared_ptr<StoreActor> actor;
  // Set by the actor's completion on the store's own threads: asio's
  // use_future would hand it to the process-wide pool, which a forked child
  // (a death test) lacks, and the wait below would never end.
  std::promise<void> actor_end;
  std::future<void> actor_done;
  std::optional<gc::Handle> gc;

  // Closes the command channel (clients left over see it closed), lets the
  // entities persist, then ends the metadata actor and the runtime.
  ~Impl() {
    // The collector goes first, while the actor that answers its commands is still running.
    gc.reset();
    if (actor) actor->close_commands();
    // Not valid if open() failed before the actor was spawned; there is then nothing to wait for.
    // The wait needs the threads, so it comes before they are released and joined.
    if (actor_done.valid()) actor_done.wait();
    actor.reset();
    meta.reset();
    work.reset();
    for (auto& t : threads) t.join();
  }
};

std::optional<std::string> Store::metadata_failure() const {
  return impl_->meta ? impl_->meta->failure() : std::nullopt;
}

namespace {

// Temporary files that imports cut short by a kill, a crash or a sign-out
// left behind. Nothing of this store runs before it opens, so each one is
// stale; a failure costs only the disk space it would have freed.
void sweep_temp_folder(const std::filesystem::path& dir) {
  auto names = platform::file::list_dir(dir);
  if (!names) {
    ROVU_LOG_WARN(kStoreLog,
                  fmt::format("[fs] cannot list temp directory {}: {}", dir.string(), names.error().text()));
    return;
  }
  uint64_t removed = 0;
  for (const auto& e : *names) {
    // Touches regular files with a temp name and nothing else, so folders and files named
    // otherwise stay.
    if (e.kind != platform::file::FileKind::regular || !paths::is_temp_name(e.name)) continue;
    if (auto r = remove_file(dir / e.name); !r) {
      ROVU_LOG_WARN(kStoreLog, fmt::format("[fs] cannot remove stale temp file: {}", r.error().message));
      continue;
    }
    ++removed;
  }
  if (removed)
    ROVU_LOG_INFO(kStoreLog, fmt::format("[fs] removed {} stale temp files from {}", removed, dir.string()));
}

}  // namespace

// The steps build on each other: folders, metadata actor, channels, threads, store actor, client,
// collector. A step that fails returns early and destroys impl, whose destructor copes with parts
// that were not set yet.
Result<std::unique_ptr<Store>> Store::open(const std::filesystem::path& db_path, StoreOptions options) {
  auto impl = std::make_unique<Impl>();
  impl->work.emplace(impl->io.get_executor());
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] creating data directory: {}", options.data_dir.string()));
  using platform::file::FileAccess;
  ROVU_TRY(platform::file::create_dirs(options.data_dir, FileAccess::owner_only));
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[fs] creating temp directory: {}", options.temp_dir.string()));
  ROVU_TRY(platform::file::create_dirs(options.temp_dir, FileAccess::owner_only));
  // Must run before the actor starts, because a later sweep could delete the file of an import in
  // progress.
  sweep_temp_folder(options.temp_dir);
  ROVU_LOG_TRACE(kStoreLog,
                 fmt::format("[fs] creating parent directory for db file{}", db_path.parent_path().string()));
  ROVU_TRY(platform::file::create_dirs(db_path.parent_path(), FileAccess::owner_only));
  auto meta_tx_meta_rx = common::async::channel<meta::Command>(100);
  auto meta_tx = std::move(meta_tx_meta_rx.first);
  auto meta_rx = std::move(meta_tx_meta_rx.second);
  // One set shared by the metadata actor and the store's context, so both see the same pending
  // deletions.
  auto ds = std::make_shared<DeleteSet>(options.data_dir);
  impl->meta =
      ROVU_TRY(meta::Actor::start(db_path, std::move(meta_rx), ds, options.batch,
                                  options.clock ? *options.clock : common::real_clock(), options.on_stopped));
  auto cmd_tx_cmd_rx = common::async::channel<StoreCommand>(100);
  auto cmd_tx = std::move(cmd_tx_cmd_rx.first);
  auto cmd_rx = std::move(cmd_tx_cmd_rx.second);
  auto int_tx_int_rx = common::async::channel<InternalCommand>(100);
  auto int_tx = std::move(int_tx_int_rx.first);
  auto int_rx = std::move(int_tx_int_rx.second);
  auto ctx = std::make_shared<StoreContext>(
      StoreContext{options, meta::Db(std::move(meta_tx)), std::move(int_tx), ds});
  // A setting of 0 still gives one thread; with none the actor would not run and the destructor
  // would wait for it without end.
  unsigned n = std::max(1u, options.threads);
  for (unsigned i = 0; i < n; ++i) {
    // The number is kept to four digits: blob-store-9999 has 15 characters, the longest thread
    // name Linux takes.
    impl->threads.push_back(
        common::start_named_thread(fmt::format("blob-store-{}", g_thread_counter.fetch_add(1) % 10000),
                                   [io = &impl->io] { io->run(); }));
  }
  impl->actor =
      std::make_shared<StoreActor>(ctx, impl->io.get_executor(), std::move(cmd_rx), std::move(int_rx));
  // Leaves the context to the actor and its work, so the metadata and internal senders in it are
  // not kept alive from here.
  ctx.reset();
  impl->actor_done = impl->actor_end.get_future();
  // The actor is passed as an argument and not captured. Arguments are moved into the coroutine's
  // frame, while captures would die with the temporary lambda at the end of this statement.
  asio::co_spawn(
      asio::make_strand(impl->io),
      [](std::shared_ptr<StoreActor> a) -> asio::awaitable<void> {
        try {
          co_await a->run();
        } catch (const std::exception& e) {
          // A broken invariant of the actor itself.
          common::fatal(std::string("store actor failed: ") + e.what(), __FILE__, __LINE__);
        }
      }(impl->actor),
      [end = &impl->actor_end](std::exception_ptr) { end->set_value(); });
  auto client =
      std::make_unique<StoreClient>(std::make_unique<StoreCommandSender>(StoreCommandSender{cmd_tx}));
  std::unique_ptr<Store> store(new Store(std::move(impl)));
  store->client_ = std::move(client);
  // Started last, as it sends its commands through the client and needs the actor to be there to
  // answer them.
  if (options.gc)
    store->impl_->gc.emplace(gc::start(store->impl_->io.get_executor(), *store->client_, *options.gc));
  return store;
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  // The store's own sender goes first; resetting impl_ then closes the channel for clients that
  // others still hold and waits for the actor to end.
  client_.reset();
  impl_.reset();
}

}  // namespace rovuvirod::blobstore
