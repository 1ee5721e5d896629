/*
 * Runs the tasks on a blob inside an actor on its own strand and recycles idle actors. spawn finds
 * or creates the actor for a hash and queues the task; run_actor starts queued tasks side by side
 * and retires when none is running or waiting. Actors report back over one internal channel, which
 * tick drains, and only the manager's side changes the map, the pool and the live count. Retiring
 * takes two messages, so that commands arriving while the blob is persisted are kept and not lost.
 */
#include "entity.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>

#include "log.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr size_t kPoolCapacity = 1024;
constexpr size_t kInboxCapacity = 32;
constexpr size_t kInternalCapacity = 32;

struct EntityCommand {
  TaskFn task;  // empty: soft shutdown
};
}  // namespace

struct EntityActor {
  explicit EntityActor(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  Hash id;
  asio::strand<asio::any_io_executor> strand;
  // The actor's own copy of the sender. It stays with the actor in the pool, so a reused actor
  // keeps its channel and new handles copy from here.
  common::async::Sender<EntityCommand> inbox_tx;
  common::async::Receiver<EntityCommand> inbox;
  BaoFileHandle handle;
};

struct EntityManager::Internal {
  // First step of retiring: hands the inbox to the manager while the actor still persists.
  struct Retiring {
    Hash id;
    common::async::Receiver<EntityCommand> inbox;
  };
  // Second step: hands over the actor itself, for a restart or the pool.
  struct Retired {
    std::shared_ptr<EntityActor> actor;
  };
  // Sent after a stop; the actor is not reused, so only the live count changes.
  struct Ended {};
  using Msg = std::variant<Retiring, Retired, Ended>;
  common::async::Sender<Msg> tx;
  common::async::Receiver<Msg> rx;
};

struct EntityManager::Handle {
  common::async::Sender<EntityCommand> tx;
  // Set between Retiring and Retired. Commands sent through tx meanwhile wait in this receiver.
  std::optional<common::async::Receiver<EntityCommand>> held;  // shutting down
};

namespace {

asio::awaitable<void> run_actor(std::shared_ptr<EntityActor> a,
                                common::async::Sender<EntityManager::Internal::Msg> mgr) {
  using Msg = EntityManager::Internal::Msg;
  // A wake-up signal and not a count: one slot is enough, because the loop reads the running
  // counter itself and a dropped send loses nothing.
  auto done_tx_done_rx = common::async::channel<char>(1);
  auto done_tx = std::move(done_tx_done_rx.first);
  auto done_rx = std::move(done_tx_done_rx.second);
  // Shared with the completions, which may outlive this loop.
  auto running_ptr = std::make_shared<size_t>(0);
  size_t& running = *running_ptr;
  auto start_task = [&](TaskFn fn) {
    ++running;
    // Tasks share the actor's strand, so the counter needs no lock. The completion holds the
    // actor, which keeps the handle passed by pointer alive until the task ends.
    asio::co_spawn(a->strand, fn(SpawnArg::active, &a->handle),
                   [running_ptr, a, done = done_tx](std::exception_ptr e) mutable {
                     if (e) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& x) {
                         ROVU_LOG_ERROR(kStoreLog, fmt::format("[fs] entity task failed: {}", x.what()));
                       }
                     }
                     --*running_ptr;
                     char c = 1;
                     (void)done.try_send(c);
                   });
  };
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[entity] entity actor {} runs", a->id.fmt_short()));
  for (;;) {
    std::optional<EntityCommand> cmd;
    bool have_cmd = false;
    // With no task running only the inbox can bring work; otherwise the end of a task must wake
    // the loop as well, since it may be the moment to retire.
    if (running == 0) {
      cmd = co_await a->inbox.recv();
      have_cmd = true;
    } else {
      if (a->inbox.is_empty() && !a->inbox.finished()) {
        (void)co_await (a->inbox.wait_ready() || done_rx.wait_ready());
      }
      (void)done_rx.try_recv();
      if (!a->inbox.is_empty() || a->inbox.finished()) {
        // Stays unset when only a finished task woke the loop, which then goes straight to the
        // idle check.
        cmd = a->inbox.try_recv();
        have_cmd = true;
      }
    }
    if (have_cmd) {
      if (!cmd) {
        bao_file::persist(a->handle, "Drop");
        Msg ended{EntityManager::Internal::Ended{}};
        (void)co_await mgr.send(std::move(ended));
        co_return;
      }
      if (!cmd->task) {
        // A stop waits for the running tasks, so that their changes are part of what is persisted.
        while (running > 0) {
          co_await done_rx.wait_ready();
          (void)done_rx.try_recv();
        }
        bao_file::persist(a->handle, "Soft");
        Msg ended{EntityManager::Internal::Ended{}};
        (void)co_await mgr.send(std::move(ended));
        co_return;
      }
      start_task(std::move(cmd->task));
    }
    if (running == 0 && a->inbox.is_empty()) {
      // The inbox goes first. From here on the actor must not read it, and commands that arrive
      // during the persist queue up with the manager.
      Msg retiring{EntityManager::Internal::Retiring{a->id, std::move(a->inbox)}};
      (void)co_await mgr.send(std::move(retiring));
      // Must come before Retired, on which the manager resets the storage cell to Initial.
      bao_file::persist(a->handle, "Idle");
      Msg retired{EntityManager::Internal::Retired{a}};
      (void)co_await mgr.send(std::move(retired));
      co_return;
    }
  }
}

}  // namespace

EntityManager::EntityManager(std::shared_ptr<StoreContext> ctx, asio::any_io_executor ex)
    : ctx_(std::move(ctx)), ex_(std::move(ex)), internal_(std::make_shared<Internal>()) {
  auto tx_rx = common::async::channel<Internal::Msg>(kInternalCapacity);
  auto tx = std::move(tx_rx.first);
  auto rx = std::move(tx_rx.second);
  internal_->tx = std::move(tx);
  internal_->rx = std::move(rx);
  pool_.reserve(kPoolCapacity);
}

EntityManager::~EntityManager() = default;

void EntityManager::start(std::shared_ptr<EntityActor> a) {
  // Counts runs, not actors: a restarted actor is counted again, and its Retired or Ended message
  // takes the count back.
  ++live_;
  // Copied out first because the call below moves a in another argument, and the order of
  // evaluation is not fixed.
  auto strand = a->strand;
  ROVU_LOG_TRACE(kStoreLog, fmt::format("[entity] starting entity actor {}", a->id.fmt_short()));
  asio::co_spawn(strand, run_actor(std::move(a), internal_->tx), [](std::exception_ptr e) {
    if (e) ROVU_LOG_ERROR(kStoreLog, fmt::format("[entity] entity actor failed"));
  });
}

asio::awaitable<void> EntityManager::spawn(const Hash& id, TaskFn task) {
  auto it = map_.find(id);
  common::async::Sender<EntityCommand> tx;
  std::shared_ptr<EntityActor> fresh;
  if (it != map_.end()) {
    // This may be an actor that is retiring. The command then waits in the held inbox and tick
    // restarts the actor for it.
    tx = it->second->tx;
  } else {
    std::shared_ptr<EntityActor> a;
    if (!pool_.empty()) {
      a = std::move(pool_.back());
      pool_.pop_back();
    } else {
      a = std::make_shared<EntityActor>(asio::make_strand(ex_));
      auto itx_irx = common::async::channel<EntityCommand>(kInboxCapacity);
      auto itx = std::move(itx_irx.first);
      auto irx = std::move(itx_irx.second);
      a->inbox_tx = std::move(itx);
      a->inbox = std::move(irx);
      a->handle.cell = std::make_shared<StorageCell>();
    }
    a->id = id;
    a->handle.hash = id;
    a->handle.ctx = ctx_;
    // Each new owner of the cell starts from Initial, with nothing left of the blob the actor
    // served before.
    a->handle.cell->modify([](BaoFileStorage& s) { s.v = BaoFileStorage::Initial{}; });
    tx = a->inbox_tx;
    map_.emplace(id, std::make_unique<Handle>(Handle{a->inbox_tx, std::nullopt}));
    fresh = std::move(a);
  }
  EntityCommand c{std::move(task)};
  // Not moved, because the full and closed cases below still call c.task.
  auto sent = tx.try_send(c);
  // Started after its first command is in the inbox, so it does not retire at once.
  if (fresh) start(std::move(fresh));
  switch (sent) {
    case common::async::TrySend::sent:
      break;
    case common::async::TrySend::full:
      ROVU_LOG_WARN(
          kStoreLog,
          fmt::format("[entity] Entity actor inbox is full, cannot send command to entity actor {}.",
                      id.debug()));
      // The refused task runs here with no handle, so that it can answer its requester. spawn
      // returns only when it is done.
      co_await c.task(SpawnArg::busy, nullptr);
      break;
    case common::async::TrySend::closed:
      ROVU_LOG_ERROR(
          kStoreLog,
          fmt::format("[entity] Entity actor inbox is closed, cannot send command to entity actor {}.",
                      id.debug()));
      co_await c.task(SpawnArg::dead, nullptr);
      break;
  }
}

asio::awaitable<bool> EntityManager::tick() {
  auto msg = co_await internal_->rx.recv();
  if (!msg) co_return false;
  if (auto* r = std::get_if<Internal::Retiring>(&*msg)) {
    auto it = map_.find(r->id);
    if (it == map_.end()) {
      ROVU_LOG_ERROR(kStoreLog, fmt::format("[entity] Received shutdown command for unknown entity actor {}",
                                            r->id.debug()));
    } else if (it->second->held) {
      ROVU_LOG_ERROR(
          kStoreLog,
          fmt::format("[entity] Received shutdown command for entity actor {} that is already shutting down",
                      r->id.debug()));
      map_.erase(it);
    } else {
      it->second->held = std::move(r->inbox);
    }
  } else if (auto* d = std::get_if<Internal::Retired>(&*msg)) {
    --live_;
    auto a = std::move(d->actor);
    auto it = map_.find(a->id);
    // After shutdown has cleared the map this is the normal end of an actor that was already
    // retiring, hence no error while stopping.
    if (it == map_.end() || !it->second->held) {
      if (!stopping_)
        ROVU_LOG_ERROR(
            kStoreLog,
            fmt::format(
                "[entity] Received shutdown complete command for entity actor {} that is not shutting down",
                a->id.debug()));
      if (it != map_.end()) map_.erase(it);
      co_return true;
    }
    a->inbox = std::move(*it->second->held);
    a->handle.cell->modify([](BaoFileStorage& s) { s.v = BaoFileStorage::Initial{}; });
    // Commands came in during the persist. The same actor runs again under the same map entry, and
    // clearing held marks it as active.
    if (!a->inbox.is_empty()) {
      it->second->held.reset();
      start(std::move(a));
    } else {
      map_.erase(it);
      if (pool_.size() < kPoolCapacity) pool_.push_back(std::move(a));
    }
  } else {
    --live_;
  }
  co_return true;
}

asio::awaitable<void> EntityManager::shutdown() {
  stopping_ = true;
  for (auto& [id, h] : map_) {
    // Already retiring: it will send Retired by itself and no longer reads its inbox.
    if (h->held) continue;
    EntityCommand stop{};
    (void)co_await h->tx.send(std::move(stop));
  }
  map_.clear();
  pool_.clear();
  // Wait for every running entity to report its end.
  while (live_ > 0) {
    bool ok1 = co_await tick();
    if (!ok1) break;
  }
}

}  // namespace rovuvirod::blobstore
