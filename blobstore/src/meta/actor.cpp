/*
 * Runs the metadata database on a thread of its own, fed by a command queue. Db turns calls into
 * queued commands and awaits their replies; ActorLoop groups the commands into batches, one
 * transaction to a batch, and holds the replies until the batch is over. File deletions noted in
 * the shared DeleteSet are committed or discarded with the batch. After a failed pass the database
 * is opened again, and if that fails the loop ends and leaves its message in the Failure it shares
 * with Actor. Snapshots carry a transaction of their own, which list_blobs pages through.
 */
#include "meta/actor.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <fmt/chrono.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "file_io.h"
#include "io_error.h"
#include "log.h"
#include "rovuvirod/common/async/request.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/thread.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::blobstore::meta {

using namespace asio::experimental::awaitable_operators;

namespace {

// Hash to encoded entry state. Bytes of inline data and outboards are not part of that value; they
// sit under the same hash in the two inline tables below, so an entry and its inline rows must
// change in one transaction.
constexpr kv::TableDef kBlobs{"blobs-0", "kelv_blobs::Hash", 32, "EntryState", std::nullopt};
constexpr kv::TableDef kTags{"tags-0", "Tag", std::nullopt, "kelv_blobs::HashAndFormat", 33};
constexpr kv::TableDef kInlineData{"inline-data-0", "kelv_blobs::Hash", 32, kv::kBytesType, std::nullopt};
constexpr kv::TableDef kInlineOutboard{"inline-outboard-0", "kelv_blobs::Hash", 32, kv::kBytesType,
                                       std::nullopt};

struct TableSet {
  kv::Table blobs, tags, inline_data, inline_outboard;
};

// Opens the four tables or reports the first that fails. It serves read and write transactions
// alike, and start runs it once in a write transaction before any read batch needs the tables.
common::Result<TableSet> open_all(kv::Txn& txn) {
  auto b = txn.open_table(kBlobs);
  if (!b) return std::unexpected(actor_error(b.error()));
  auto t = txn.open_table(kTags);
  if (!t) return std::unexpected(actor_error(t.error()));
  auto d = txn.open_table(kInlineData);
  if (!d) return std::unexpected(actor_error(d.error()));
  auto o = txn.open_table(kInlineOutboard);
  if (!o) return std::unexpected(actor_error(o.error()));
  return TableSet{std::move(*b), std::move(*t), std::move(*d), std::move(*o)};
}

// Brings a storage result into the store's error type so that ROVU_TRY can pass it on. The void
// case needs its own branch because there is no value to move out.
template <class T>
common::Result<T> kv_try(kv::Result<T> r) {
  if (!r) return std::unexpected(actor_error(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// The span borrows the hash's bytes, so the hash must outlive the table call it is passed to. The
// same holds for tag_key and the tag's name.
std::span<const uint8_t> key(const Hash& h) {
  return h.bytes;
}
std::span<const uint8_t> tag_key(const Tag& t) {
  return {reinterpret_cast<const uint8_t*>(t.name.data()), t.name.size()};
}
// No tag means no bound on that side of a range, which differs from a tag with an empty name.
std::optional<kv::Blob> tag_bound(const std::optional<Tag>& t) {
  if (!t) return std::nullopt;
  return kv::Blob(t->name.begin(), t->name.end());
}

// Three outcomes: an error, an empty optional when the hash has no row, or the decoded entry. A
// row that cannot be decoded is an error and not a missing entry, so no caller overwrites it as if
// the hash were new.
common::Result<std::optional<EntryState>> read_entry(TableSet& t, const Hash& h) {
  auto raw = ROVU_TRY(kv_try(t.blobs.get(key(h))));
  if (!raw) return std::optional<EntryState>();
  auto e = entry_state::decode(*raw);
  if (!e)
    return std::unexpected(
        inconsistent(fmt::format("{} has an unreadable entry: {}", h.to_hex(), e.error().message)));
  return std::optional<EntryState>(std::move(*e));
}

// Whether a reply can carry an error (the others are dropped instead, which
// their callers see as their receive text).
template <class R>
inline constexpr bool kCarriesError = false;
template <class T>
inline constexpr bool kCarriesError<common::Expected<T, Error>> = true;

template <class R>
void send_failure(OneshotSender<R>& tx, const Error& e) {
  if constexpr (kCarriesError<R>) tx.send(R(std::unexpected(e)));
}
// An update sent without waiting has no reply channel; its failure then reaches no caller.
template <class R>
void send_failure(std::optional<OneshotSender<R>>& tx, const Error& e) {
  if (tx) send_failure(*tx, e);
}

// The command whose handling failed hears why, where its reply can say it.
void answer_failure(Command& c, const Error& e) {
  std::visit(
      [&](auto& cmd) {
        // Commands that have no tx member are passed over at compile time.
        if constexpr (requires { cmd.tx; }) send_failure(cmd.tx, e);
      },
      c);
}

class ActorLoop {
 public:
  ActorLoop(std::unique_ptr<kv::Database> db, DatabaseFile file, common::async::Receiver<Command> rx,
            std::shared_ptr<DeleteSet> ds, BatchOptions batch, common::Clock& clock,
            std::shared_ptr<Actor::Failure> failure)
      : db_(std::move(db)),
        file_(std::move(file)),
        rx_(std::move(rx)),
        ds_(std::move(ds)),
        batch_(batch),
        clock_(clock),
        failure_(std::move(failure)) {}

  // Runs the loop to its end and then closes the database. The shutdown reply goes out last, so
  // whoever waits for it finds the database handle already released.
  asio::awaitable<void> run() {
    auto r = co_await loop();
    if (!r) {
      ROVU_LOG_ERROR(kStoreLog, fmt::format("[meta] metadata db actor stopped: {}", r.error().message));
      std::function<void(const std::string&)> stopped;
      {
        // The callback is moved out under the lock but called after it is released, so it may
        // itself ask for the failure without a deadlock.
        std::lock_guard l(failure_->mu);
        failure_->message = r.error().message;
        stopped = std::move(failure_->on_stopped);
      }
      if (stopped) stopped(r.error().message);
    }
    db_.reset();
    if (shutdown_reply_) shutdown_reply_->send(Status{});
  }

 private:
  // Top-level commands run between batches, without a batch transaction. Read-only ones fit into
  // either kind of batch, read-write ones only into a write batch.
  enum class Class { top_level, read_only, read_write };
  static Class class_of(const Command& c) {
    if (std::holds_alternative<SyncDb>(c) || std::holds_alternative<Shutdown>(c) ||
        std::holds_alternative<TakeSnapshot>(c)) {
      return Class::top_level;
    }
    if (std::holds_alternative<Get>(c) || std::holds_alternative<Dump>(c) ||
        std::holds_alternative<ListTags>(c) || std::holds_alternative<ClearProtected>(c) ||
        std::holds_alternative<GetBlobStatus>(c)) {
      return Class::read_only;
    }
    // Whatever is not listed above counts as a write, so a new command that is left out here gets
    // a write transaction.
    return Class::read_write;
  }

  asio::awaitable<std::optional<Command>> take() {
    // A command put back by take_within is older than what is still queued, so it goes first and
    // the order of commands is kept.
    if (slot_) {
      auto c = std::move(slot_);
      slot_.reset();
      co_return c;
    }
    co_return co_await rx_.recv();
  }

  // The next command of a class the batch takes. The first one (the command
  // that opened the pass, waiting in the slot) is always taken, so a batch
  // never ends empty; after it, commands are taken only while the window is
  // open by the clock. A command of another class goes back to the slot.
  asio::awaitable<std::optional<Command>> take_within(bool writes, common::Clock::SteadyTime deadline,
                                                      bool first) {
    std::optional<Command> c;
    if (first) {
      c = std::move(slot_);
      slot_.reset();
    } else {
      // The clock is asked before the queue, so a steady stream of commands cannot keep one
      // transaction open past its window.
      if (clock_.steady_now() >= deadline) co_return std::nullopt;
      c = rx_.try_recv();
      if (!c) {
        if (rx_.finished()) co_return std::nullopt;
        auto ex = co_await asio::this_coro::executor;
        asio::steady_timer timer(ex, deadline - clock_.steady_now());
        // Waits for a command or the end of the window, whichever comes first; index 1 means the
        // timer won. A command that arrives too late stays in the queue for the next pass.
        auto r = co_await (rx_.wait_ready() || timer.async_wait(asio::use_awaitable));
        if (r.index() == 1 || clock_.steady_now() >= deadline) co_return std::nullopt;
        c = rx_.try_recv();
      }
    }
    if (!c) co_return std::nullopt;
    Class k = class_of(*c);
    // With Get, Get, Update queued, a read batch takes both reads and puts the update into the
    // slot, and the next pass opens a write batch with it. A write batch takes reads as well, and
    // they see its uncommitted changes.
    if (k == Class::read_only || (writes && k == Class::read_write)) co_return c;
    slot_ = std::move(c);
    co_return std::nullopt;
  }

  // A pass that fails answers its commands with the failure, and the
  // database is opened again before the next one: a full volume, a damaged
  // page or a lost connection costs the commands it touched, not the store.
  asio::awaitable<Status> loop() {
    for (;; ++op_) {
      auto cmd = co_await take();
      // The queue has ended with nothing left in it, which is a normal stop and not a failure.
      if (!cmd) co_return Status{};
      Class k = class_of(*cmd);
      Status pass;
      if (k == Class::top_level) {
        // The reply is kept for run, which sends it after the database is closed. Commands still
        // queued behind the shutdown are not handled.
        if (auto* s = std::get_if<Shutdown>(&*cmd)) {
          shutdown_reply_ = std::move(s->tx);
          co_return Status{};
        }
        pass = handle_top_level(*cmd);
        if (!pass) answer_failure(*cmd, pass.error());
      } else {
        // The opening command goes through the slot so that batch meets it as its first one,
        // inside the transaction.
        slot_ = std::move(cmd);
        pass = co_await batch(k == Class::read_write);
      }
      if (!pass)
        if (auto r = reopen(pass.error()); !r) co_return r;
    }
  }

  // One batch in one transaction, its replies sent once it is over (a write
  // batch's once its commit is durable); the error that cut it short.
  asio::awaitable<Status> batch(bool writes) {
    // Marks belong to one batch; a write batch starts with none left from an earlier one.
    if (writes) ds_->discard();
    std::optional<kv::Txn> txn;
    auto begun = writes ? db_->begin_write() : db_->begin_read();
    if (!begun) co_return refuse_slot(actor_error(begun.error()));
    txn.emplace(std::move(*begun));
    auto tables = open_all(*txn);
    if (!tables) co_return refuse_slot(tables.error());
    // The tag commands reach the transaction through this pointer for their marks. It is cleared
    // as soon as the commands are done, before the transaction is committed or reset.
    txn_ = &*txn;
    // The window opens once the tables are open, so time spent starting the transaction does not
    // shorten it.
    const auto deadline =
        clock_.steady_now() + (writes ? batch_.max_write_duration : batch_.max_read_duration);
    // A configured limit of 0 still gives 1. With no command taken, the opening one would stay in
    // the slot and the loop would start the same batch over and over.
    const size_t limit = std::max<size_t>(1, writes ? batch_.max_write_batch : batch_.max_read_batch);
    Status outcome;
    for (size_t count = 0; count < limit && outcome; ++count) {
      auto c = co_await take_within(writes, deadline, count == 0);
      if (!c) break;
      outcome = handle(*tables, *c);
      // The failing command is answered here because its reply has not been held yet; settle
      // answers the ones handled before it.
      if (!outcome) answer_failure(*c, outcome.error());
    }
    txn_ = nullptr;
    if (outcome && writes) {
      // A commit into a file the store no longer has at its path (its folder
      // moved or removed) would be lost to the next start: refused.
      if (!file_.still_there()) {
        outcome = std::unexpected(file_.gone());
      } else if (auto r = txn->commit(); !r) {
        outcome = std::unexpected(actor_error(r.error()));
      }
    }
    txn.reset();  // a write batch that failed is rolled back here
    if (!writes) {
      settle(nullptr);  // what was read before a failure stands
    } else if (!outcome) {
      ds_->discard();
      settle(&outcome.error());
    } else {
      // File deletions are released after the transaction has been committed. In the other order,
      // a commit that fails would leave entries that point to files already given up. The replies
      // follow last.
      ds_->commit();
      settle(nullptr);
    }
    co_return outcome;
  }

  // The command waiting in the slot, answered with the failure that kept
  // its batch from starting.
  Status refuse_slot(Error e) {
    // The slot can be empty only if its command was taken already; here it still holds the one
    // that opened the batch. Emptying it keeps the loop from trying that command again.
    if (slot_) answer_failure(*slot_, e);
    slot_.reset();
    ds_->discard();
    return std::unexpected(std::move(e));
  }

  // After a failed pass: the database is opened again, as long as its file
  // is still the one the store opened (a store folder moved or removed
  // under the running store is not followed, nor is an empty database made
  // in its place). A database that cannot be opened ends the actor.
  Status reopen(const Error& cause) {
    // A fault that repeats with the same text is logged once, until a different text comes in
    // between.
    if (cause.message != last_failure_) {
      ROVU_LOG_WARN(kStoreLog, fmt::format("[meta] metadata db command failed: {}", cause.message));
      last_failure_ = cause.message;
    }
    // The old handle is closed before the path is opened again. The batch's transaction is gone by
    // now, since batch has returned.
    db_.reset();
    auto opened = [&]() -> Result<std::unique_ptr<kv::Database>> {
      if (!file_.still_there()) return std::unexpected(file_.gone());
      auto db = kv::Database::open(file_.path);
      if (!db) return std::unexpected(actor_error(db.error()));
      // Opening alone does not show that the tables can be read, so a read transaction opens them
      // as a trial. If that fails, the reopen counts as failed and the loop ends.
      auto txn = (*db)->begin_read();
      if (!txn) return std::unexpected(actor_error(txn.error()));
      ROVU_TRY(open_all(*txn));
      return std::move(*db);
    }();
    if (!opened)
      return std::unexpected(
          Error{opened.error().kind, fmt::format("{} (after: {})", opened.error().message, cause.message)});
    db_ = std::move(*opened);
    return {};
  }

  // Replies wait for the end of their batch.
  template <class R>
  void hold(OneshotSender<R>& tx, R value) {
    // Takes the sender out of its command, so a handler must call this as its last step. Were it
    // to fail afterwards, answer_failure would be left with a sender that has been moved from.
    held_.push_back([tx = std::move(tx), value = std::move(value)](const Error* failed) mutable {
      if (!failed) {
        tx.send(std::move(value));
      } else {
        send_failure(tx, *failed);
      }
    });
  }
  // Sends the held replies: as they are, or, when the batch failed, its failure.
  void settle(const Error* failed) {
    for (auto& reply : held_) reply(failed);
    held_.clear();
  }

  Status handle_top_level(Command& cmd) {
    if (auto* s = std::get_if<SyncDb>(&cmd)) {
      // There is nothing to flush: commands are taken in order and a write batch commits before
      // the next pass, so the writes queued ahead of this one are settled by the time it is
      // answered.
      s->tx.send(Status{});
    } else if (auto* t = std::get_if<TakeSnapshot>(&cmd)) {
      auto txn = db_->begin_read();
      if (!txn) return std::unexpected(actor_error(txn.error()));
      auto snap = ROVU_TRY(open_tables_read(std::move(*txn)));
      t->tx.send(std::move(snap));
    }
    return {};
  }

  Status handle(TableSet& t, Command& cmd) {
    // Overload resolution picks the handler. An error returned from one ends the batch and, if it
    // is a write batch, rolls it back, so a handler that wants to refuse just its own command has
    // to put the error into the reply.
    return std::visit([&](auto& c) { return on(t, c); }, cmd);
  }

  Status on(TableSet& t, Get& c) {
    auto e = ROVU_TRY(read_entry(t, c.hash));
    if (e) {
      // The stored entry says only that data or outboard is inline; the bytes are fetched from
      // their tables and put into the reply. An inline mark without its row means that the tables
      // disagree, and is reported as corruption, not as a missing blob.
      if (auto* comp = std::get_if<EntryState::Complete>(&e->v)) {
        if (auto* in = std::get_if<DataLocation::Inline>(&comp->data.v)) {
          auto bytes = ROVU_TRY(kv_try(t.inline_data.get(key(c.hash))));
          if (!bytes) {
            return std::unexpected(inconsistent(fmt::format(
                "inconsistent database state: {} should have inline data but does not", c.hash.to_hex())));
          }
          in->data = Bytes(std::move(*bytes));
        }
        if (auto* in = std::get_if<OutboardLocation::Inline>(&comp->outboard.v)) {
          auto bytes = ROVU_TRY(kv_try(t.inline_outboard.get(key(c.hash))));
          if (!bytes) {
            return std::unexpected(inconsistent(
                fmt::format("inconsistent database state: {} should have inline outboard but does not",
                            c.hash.to_hex())));
          }
          in->data = Bytes(std::move(*bytes));
        }
      }
    }
    hold(c.tx, Result<std::optional<EntryState>>(std::move(e)));
    return {};
  }

  Status on(TableSet& t, GetBlobStatus& c) {
    auto e = ROVU_TRY(read_entry(t, c.hash));
    BlobStatus s;
    if (!e) {
      s.kind = BlobStatus::Kind::not_found;
    } else if (auto* p = std::get_if<EntryState::Partial>(&e->v)) {
      s.kind = BlobStatus::Kind::partial;
      s.size = p->size;
    } else {
      const auto& comp = std::get<EntryState::Complete>(e->v);
      s.kind = BlobStatus::Kind::complete;
      if (auto* o = std::get_if<DataLocation::Owned>(&comp.data.v)) {
        s.size = o->size;
      } else if (auto* x = std::get_if<DataLocation::External>(&comp.data.v)) {
        s.size = x->size;
      } else {
        // Inline data has no size in its entry as used here, so the row is read and its length
        // taken.
        auto bytes = ROVU_TRY(kv_try(t.inline_data.get(key(c.hash))));
        if (!bytes) {
          return std::unexpected(
              inconsistent(fmt::format("inconsistent database state: {} not found", c.hash.to_hex())));
        }
        s.size = bytes->size();
      }
    }
    hold(c.tx, Result<BlobStatus>(s));
    return {};
  }

  // Stored form: Inline locations give up their bytes.
  static std::pair<std::optional<Bytes>, std::optional<Bytes>> split(EntryState& e) {
    // An engaged optional means that the location is inline, even with zero bytes. An empty
    // outboard therefore still gets its row, which Get insists on finding. Owned, external and
    // partial parts leave theirs disengaged.
    std::pair<std::optional<Bytes>, std::optional<Bytes>> out;
    if (auto* c = std::get_if<EntryState::Complete>(&e.v)) {
      if (auto* in = std::get_if<DataLocation::Inline>(&c->data.v))
        out.first = std::exchange(in->data, Bytes());
      if (auto* in = std::get_if<OutboardLocation::Inline>(&c->outboard.v)) {
        out.second = std::exchange(in->data, Bytes());
      }
    }
    return out;
  }

  Status write_entry(TableSet& t, const Hash& h, const EntryState& e,
                     const std::pair<std::optional<Bytes>, std::optional<Bytes>>& inl) {
    // Encoding comes before the first write, so a state that cannot be encoded leaves the tables
    // untouched by this call.
    auto bytes = entry_state::encode(e);
    if (!bytes)
      return std::unexpected(Error{ErrorKind::invalid_argument, "storage error: " + bytes.error().message});
    ROVU_TRY(kv_try(t.blobs.put(key(h), *bytes)));
    if (inl.first) ROVU_TRY(kv_try(t.inline_data.put(key(h), inl.first->span())));
    if (inl.second) ROVU_TRY(kv_try(t.inline_outboard.put(key(h), inl.second->span())));
    return {};
  }

  Status on(TableSet& t, Update& c) {
    // The protection is held in memory and not undone with the transaction: after a failed batch
    // the hash stays protected until ClearProtected, which at worst delays its deletion.
    protected_.insert(c.hash);
    ROVU_LOG_TRACE(kStoreLog,
                   fmt::format("[meta] updating hash {} to {}", c.hash.to_hex(), c.state.short_text()));
    // The inline bytes must be taken out before the state is moved into the merge, and so must the
    // answer to whether this update completes the blob.
    auto inl = split(c.state);
    auto old = ROVU_TRY(read_entry(t, c.hash));
    // True only for the step from partial to complete. The sizes and bitfield files served the
    // partial state, so they are marked for deletion once the batch commits.
    bool completes = old && !old->is_complete() && c.state.is_complete();
    auto merged = meta::merge_entry(old, std::move(c.state));
    if (!merged) return std::unexpected(inconsistent(merged.error().message));
    if (completes) ds_->mark(c.hash, {FilePart::sizes, FilePart::bitfield});
    ROVU_TRY(write_entry(t, c.hash, *merged, inl));
    if (c.tx) hold(*c.tx, Status{});
    return {};
  }

  Status on(TableSet& t, Set& c) {
    protected_.insert(c.hash);
    // Unlike an update, this replaces the entry without reading or merging the old one, and marks
    // no files.
    auto inl = split(c.state);
    ROVU_TRY(write_entry(t, c.hash, c.state, inl));
    hold(c.tx, Status{});
    return {};
  }

  Status on(TableSet& t, DeleteBlobs& c) {
    for (const Hash& h : c.req.hashes) {
      // A protected hash is skipped without an error, and so is one that has no entry; the reply
      // reports success in both cases.
      if (!c.req.force && protected_.contains(h)) {
        ROVU_LOG_TRACE(kStoreLog, fmt::format("[meta] delete {}: skip (protected)", h.to_hex()));
        continue;
      }
      auto old = ROVU_TRY(read_entry(t, h));
      if (!old) continue;
      ROVU_TRY(kv_try(t.blobs.remove(key(h))));
      if (auto* comp = std::get_if<EntryState::Complete>(&old->v)) {
        ROVU_LOG_TRACE(kStoreLog,
                       fmt::format("[meta] delete {}: currently complete. will be deleted.", h.to_hex()));
        // Inline bytes go with the transaction, while owned files are marked and go after its
        // commit. External data matches neither branch, so a file that is merely referenced stays
        // where it is.
        if (std::holds_alternative<DataLocation::Inline>(comp->data.v)) {
          ROVU_TRY(kv_try(t.inline_data.remove(key(h))));
        } else if (std::holds_alternative<DataLocation::Owned>(comp->data.v)) {
          ds_->mark(h, {FilePart::data});
        }
        if (std::holds_alternative<OutboardLocation::Inline>(comp->outboard.v)) {
          ROVU_TRY(kv_try(t.inline_outboard.remove(key(h))));
        } else if (std::holds_alternative<OutboardLocation::Owned>(comp->outboard.v)) {
          ds_->mark(h, {FilePart::outboard});
        }
      } else {
        ROVU_LOG_TRACE(kStoreLog,
                       fmt::format("[meta] delete {}: currently partial. will be deleted.", h.to_hex()));
        // A partial entry does not say here which of its files exist, so the four parts are marked
        // together.
        ds_->mark(h, {FilePart::outboard, FilePart::data, FilePart::sizes, FilePart::bitfield});
      }
    }
    hold(c.tx, Status{});
    return {};
  }

  // The tag commands answer their storage errors: what the command wrote is
  // undone, the caller gets the error, and the batch goes on.
  template <class Reply, class Body>
  Status answer(OneshotSender<Reply>& tx, Body body) {
    // Marking, keeping and undoing work on the batch's write transaction, so class_of must go on
    // sorting the tag commands as writes.
    ROVU_CHECK(txn_ != nullptr && txn_->writable(), "tag command outside a write batch");
    ROVU_TRY(kv_try(txn_->mark()));
    // An error from the body travels in the reply and the handler still returns success, which
    // lets the batch go on. A failure of the mark, keep or undo itself is returned and fails the
    // whole batch.
    Reply reply = body();
    ROVU_TRY(kv_try(reply ? txn_->keep() : txn_->undo()));
    hold(tx, std::move(reply));
    return {};
  }

  // A blob tagged while a collection runs may have been marked already, so
  // the tag also protects it from that collection's sweep.
  Status on(TableSet& t, SetTag& c) {
    return answer(c.tx, [&]() -> Status {
      auto v = hash_and_format::encode(c.req.value);
      ROVU_TRY(kv_try(t.tags.put(tag_key(c.req.name), v)));
      protected_.insert(c.req.value.hash);
      return {};
    });
  }

  Status on(TableSet& t, CreateTag& c) {
    return answer(c.tx, [&]() -> Result<Tag> {
      auto now = clock_.now();
      // The remainder is the part of a second that the format below does not print: a count ending
      // in 4007 ms gives 7, written as .007.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
      // fmt formats a time point in local time; the name is UTC.
      std::string base =
          fmt::format("auto-{:%Y-%m-%dT%H:%M:%S}.{:03d}Z",
                      fmt::gmtime(std::chrono::system_clock::to_time_t(now)), static_cast<int>(ms));
      std::string name = base;
      // A look-up that fails is an error, never a free name: writing there
      // could replace a tag that exists.
      for (uint64_t i = 1;; ++i) {
        auto found = ROVU_TRY(kv_try(t.tags.get(tag_key(Tag{name}))));
        if (!found) break;
        // The first clash adds -1 to the base, the next -2, always to the base and not to the last
        // try. Commands run one at a time in one transaction, so a name found free is still free
        // when it is written.
        name = fmt::format("{}-{}", base, i);
      }
      auto v = hash_and_format::encode(c.req.value);
      ROVU_TRY(kv_try(t.tags.put(tag_key(Tag{name}), v)));
      protected_.insert(c.req.value.hash);
      return Tag{name};
    });
  }

  Status on(TableSet& t, RenameTag& c) {
    return answer(c.tx, [&]() -> Status {
      // The old row is removed first, so renaming a tag to its own name writes it back unchanged.
      // If the write fails, answer undoes the removal too. A missing source is an error and
      // changes nothing.
      auto old = ROVU_TRY(kv_try(t.tags.remove(tag_key(c.req.from))));
      if (!old) return io::fail(io::kNotFound, "tag not found");
      return kv_try(t.tags.put(tag_key(c.req.to), *old));
    });
  }

  Status on(TableSet& t, DeleteTags& c) {
    return answer(c.tx, [&]() -> Result<uint64_t> {
      // Keys are copied during the scan and removed after it, so the table does not change under
      // its own range walk. The count returned may be 0, which is not an error.
      std::vector<kv::Blob> keys;
      ROVU_TRY(kv_try(t.tags.range(tag_bound(c.req.from), tag_bound(c.req.to), [&](auto k, auto) {
        keys.emplace_back(k.begin(), k.end());
        return true;
      })));
      for (const auto& k : keys) ROVU_TRY(kv_try(t.tags.remove(k)));
      return static_cast<uint64_t>(keys.size());
    });
  }

  Status on(TableSet& t, ListTags& c) {
    std::vector<Result<TagEntry>> out;
    ROVU_TRY(kv_try(t.tags.range(tag_bound(c.req.from), tag_bound(c.req.to), [&](auto k, auto v) {
      auto value = hash_and_format::decode(v);
      if (!value) {
        // A value that cannot be decoded becomes an error item in its place in the list, whichever
        // formats were asked for, and the scan goes on.
        out.push_back(io::fail(io::kInvalidData, "invalid tag value"));
        return true;
      }
      if ((c.req.raw && value->format == BlobFormat::raw) ||
          (c.req.hash_seq && value->format == BlobFormat::hash_seq)) {
        out.push_back(TagEntry{Tag{std::string(k.begin(), k.end())}, *value});
      }
      return true;
    })));
    hold(c.tx, Result<std::vector<Result<TagEntry>>>(std::move(out)));
    return {};
  }

  Status on(TableSet&, ClearProtected& c) {
    // Changes memory but no table, which is why it may run in a read batch.
    protected_.clear();
    hold(c.tx, Status{});
    return {};
  }

  Status on(TableSet& t, Dump& c) {
    ROVU_LOG_TRACE(kStoreLog, fmt::format("[meta] dumping database"));
    Status err;
    auto line = [](const std::string& s) { std::fputs((s + "\n").c_str(), stdout); };
    ROVU_TRY(kv_try(t.blobs.range(std::nullopt, std::nullopt, [&](auto k, auto v) {
      auto e = entry_state::decode(v);
      // Unreadable rows are printed as such and do not stop the dump, unlike in read_entry, where
      // they are errors.
      line(fmt::format("blobs: {} -> {}", Hash::from_span(k).to_hex(), e ? e->short_text() : "<unreadable>"));
      return true;
    })));
    ROVU_TRY(kv_try(t.tags.range(std::nullopt, std::nullopt, [&](auto k, auto v) {
      auto value = hash_and_format::decode(v);
      line(fmt::format("tags: {} -> {}", Tag{std::string(k.begin(), k.end())}.debug(),
                       value ? value->debug() : "<unreadable>"));
      return true;
    })));
    ROVU_TRY(kv_try(t.inline_data.range(std::nullopt, std::nullopt, [&](auto k, auto v) {
      line(fmt::format("inline_data: {} -> {}", Hash::from_span(k).to_hex(), v.size()));
      return true;
    })));
    ROVU_TRY(kv_try(t.inline_outboard.range(std::nullopt, std::nullopt, [&](auto k, auto v) {
      line(fmt::format("inline_outboard: {} -> {}", Hash::from_span(k).to_hex(), v.size()));
      return true;
    })));
    std::fflush(stdout);
    hold(c.tx, Status{});
    return err;
  }

  // _Exit runs no destructors, so the open batch is neither committed nor answered.
  Status on(TableSet&, ProcessExit& c) { std::_Exit(c.code); }
  template <class C>
  Status on(TableSet&, C&) {
    // Catches the commands without a handler of their own. A new command whose overload is
    // forgotten still compiles and ends up here at run time.
    ROVU_CHECK(false, "top-level command inside a batch");
    return {};
  }

  // Null between a failed pass and a successful reopen.
  std::unique_ptr<kv::Database> db_;
  DatabaseFile file_;
  common::async::Receiver<Command> rx_;
  std::shared_ptr<DeleteSet> ds_;
  BatchOptions batch_;
  // Holds at most one command: the opener of the next batch, or one that did not fit the current
  // batch.
  std::optional<Command> slot_;
  // Hashes that an unforced delete passes over; filled by updates, sets and new tags, emptied by
  // ClearProtected.
  std::set<Hash> protected_;
  uint64_t op_ = 1;
  std::optional<OneshotSender<Status>> shutdown_reply_;
  common::Clock& clock_;
  std::shared_ptr<Actor::Failure> failure_;
  kv::Txn* txn_ = nullptr;  // the open transaction of the current batch
  std::vector<std::move_only_function<void(const Error*)>> held_;  // the batch's replies
  std::string last_failure_;                                       // logged once in a row
};

}  // namespace

Error actor_error(const kv::Error& e) {
  // Indexed by the error's stage, so the order must match the enumerators. Whatever the stage, the
  // kind becomes io.
  static constexpr const char* kPrefix[] = {
      "table error: ", "database error: ", "transaction error: ", "commit error: ", "storage error: "};
  return Error{ErrorKind::io, kPrefix[static_cast<int>(e.stage)] + e.message};
}

Error inconsistent(std::string msg) {
  return Error{ErrorKind::corrupt, "inconsistent database state: " + msg};
}

common::Result<Snapshot> open_tables_read(kv::Txn txn) {
  // Opens the tables just to find a failure now; the handles are dropped, and a reader such as
  // list_blobs opens them again from the snapshot's transaction.
  ROVU_TRY(open_all(txn));
  return std::make_shared<ReadOnlyTables>(ReadOnlyTables{std::move(txn)});
}

namespace {

// A request to the actor, its failures in the handle's I/O texts ("send
// get", "receive get"); a reply that is itself a result is passed through.
template <class R, class Make>
asio::awaitable<Result<R>> ask(const common::async::Sender<Command>& tx, const char* what, Make make) {
  auto reply = co_await common::async::request<R>(tx, std::move(make));
  if (!reply) {
    // "send" means the command never reached the queue. "receive" means that it did but no reply
    // came, so its effect is unknown to the caller.
    const bool sent = reply.error() != common::async::RequestFailure::not_sent;
    co_return io::fail(io::kOther, fmt::format("{} {}", sent ? "receive" : "send", what));
  }
  co_return std::move(*reply);
}

// Joins the two layers, a failed request and a failed command, into one status.
Status flatten(Result<Status> r) {
  if (!r) return std::unexpected(std::move(r).error());
  return std::move(*r);
}

}  // namespace

asio::awaitable<Result<std::optional<EntryState>>> Db::get(Hash hash) {
  auto r = co_await ask<Result<std::optional<EntryState>>>(
      tx_, "get", [&](OneshotSender<Result<std::optional<EntryState>>> reply) {
        return Command{Get{hash, std::move(reply)}};
      });
  if (!r) co_return std::unexpected(std::move(r).error());
  co_return std::move(*r);
}

asio::awaitable<Status> Db::set(Hash hash, EntryState state) {
  auto r = co_await ask<Status>(tx_, "update", [&](OneshotSender<Status> reply) {
    return Command{Set{hash, std::move(state), std::move(reply)}};
  });
  co_return flatten(std::move(r));
}

asio::awaitable<Status> Db::update(Hash hash, EntryState state, bool wait) {
  if (!wait) {
    Command cmd{Update{hash, std::move(state), std::nullopt}};
    // Success here means queued, not stored. With wait set, the reply comes after the batch's
    // commit.
    const bool sent = co_await tx_.send(std::move(cmd));
    if (!sent) co_return io::fail(io::kOther, "send update");
    co_return Status{};
  }
  auto r = co_await ask<Status>(tx_, "update", [&](OneshotSender<Status> reply) {
    return Command{Update{hash, std::move(state), std::move(reply)}};
  });
  co_return flatten(std::move(r));
}

asio::awaitable<Result<Snapshot>> Db::snapshot() {
  co_return co_await ask<Snapshot>(
      tx_, "snapshot", [](OneshotSender<Snapshot> reply) { return Command{TakeSnapshot{std::move(reply)}}; });
}

asio::awaitable<bool> Db::send(Command cmd) {
  co_return co_await tx_.send(std::move(cmd));
}

bool DatabaseFile::still_there() const {
  auto info = platform::file::path_info(path);
  // A look that fails for another reason says nothing of where the file is.
  if (!info) return info.error().kind() != ErrorKind::not_found;
  // Volume and index identify the file itself, so another file put at the same path counts as
  // gone.
  return info->volume == volume && info->index == index;
}

Error DatabaseFile::gone() const {
  return Error{ErrorKind::io, fmt::format("database error: {} is gone or was replaced", path.string())};
}

common::Result<std::unique_ptr<Actor>> Actor::start(const std::filesystem::path& db_path,
                                                    common::async::Receiver<Command> rx,
                                                    std::shared_ptr<DeleteSet> ds, BatchOptions batch,
                                                    common::Clock& clock,
                                                    std::function<void(const std::string&)> on_stopped) {
  ROVU_LOG_DEBUG(kStoreLog, fmt::format("[meta] creating or opening meta database at {}", db_path.string()));
  DatabaseFile file{db_path};
  {
    // Owner-only from the start: SQLite gives its side files the same mode.
    auto f = StoreFile::open(db_path, StoreFile::read | StoreFile::write | StoreFile::create);
    if (!f) return std::unexpected(Error{f.error().kind, "database error: " + f.error().message});
    auto info = f->file().info();
    if (!info) return std::unexpected(info.error().error("database error: " + db_path.string()));
    // The identity is recorded before the database is opened and is what later commits and reopens
    // are compared with.
    file.volume = info->volume;
    file.index = info->index;
  }
  auto db = kv::Database::open(db_path);
  if (!db) return std::unexpected(actor_error(db.error()));
  {
    // This write transaction makes the tables exist before the thread starts, so a first batch
    // that only reads can open them.
    auto txn = (*db)->begin_write();
    if (!txn) return std::unexpected(actor_error(txn.error()));
    ROVU_TRY(open_all(*txn));
    if (auto r = txn->commit(); !r) return std::unexpected(actor_error(r.error()));
  }
  std::unique_ptr<Actor> a(new Actor());
  // Copied here because the next step but one moves the original into the loop.
  a->file_ = file;
  a->failure_->on_stopped = std::move(on_stopped);
  auto loop = std::make_shared<ActorLoop>(std::move(*db), std::move(file), std::move(rx), std::move(ds),
                                          batch, clock, a->failure_);
  a->thread_ = common::start_named_thread("blob-meta", [loop]() mutable {
    // The context runs on this thread alone, so the loop's members need no lock; the Failure,
    // shared with Actor, has its own. run returns when the loop's coroutine has finished.
    asio::io_context io;
    asio::co_spawn(
        io, [loop]() -> asio::awaitable<void> { co_await loop->run(); }, asio::detached);
    io.run();
    loop.reset();
  });
  return a;
}

std::optional<std::string> Actor::failure() const {
  {
    std::lock_guard l(failure_->mu);
    // A stopped loop's message comes first. Otherwise the file is looked at now, which notices a
    // moved or replaced database before any write has failed on it.
    if (failure_->message) return failure_->message;
  }
  if (!file_.still_there()) return file_.gone().message;
  return std::nullopt;
}

Actor::~Actor() {
  // Waits for the loop to end, so a shutdown must have been sent or the queue closed beforehand,
  // or this blocks.
  if (thread_.joinable()) thread_.join();
}

asio::awaitable<void> list_blobs(Snapshot snap, common::async::Sender<Result<Hash>> tx) {
  auto tables = open_all(snap->txn);
  Status r;
  if (!tables) r = std::unexpected(tables.error());
  // Pages of keys, so that the listing never holds the whole table.
  std::optional<kv::Blob> from;
  while (r) {
    std::vector<Hash> page;
    auto k = tables->blobs.range(from, std::nullopt, [&](auto key, auto) {
      page.push_back(Hash::from_span(key));
      // Returning false stops the scan after the 256th key. With 300 blobs the pages hold 256 and
      // 44, and the short one ends the listing; with exactly 256, a second, empty page does.
      return page.size() < 256;
    });
    if (!k) {
      r = std::unexpected(actor_error(k.error()));
      break;
    }
    for (const Hash& h : page) {
      Result<Hash> item = h;
      (void)co_await tx.send(std::move(item));
    }
    if (page.size() < 256) break;
    // The last key with a zero byte added is the smallest key that sorts after it, so the next
    // page starts just past it and repeats nothing. The page is full here, so back has an element.
    from = kv::Blob(page.back().bytes.begin(), page.back().bytes.end());
    from->push_back(0);
  }
  if (!r) {
    ROVU_LOG_ERROR(kStoreLog, fmt::format("[meta] error listing blobs: {}", r.error().message));
    Result<Hash> failed = std::unexpected(r.error());
    (void)co_await tx.send(std::move(failed));
  }
}

}  // namespace rovuvirod::blobstore::meta
