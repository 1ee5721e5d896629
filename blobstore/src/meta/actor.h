// The metadata actor: the one owner of blobs.db. It takes commands from one
// bounded channel, groups them into read and write transactions, keeps the
// protected set, and removes blob files only after the commit that stopped
// referring to them. It runs on a thread of its own.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "delete_set.h"
#include "meta/kv.h"
#include "rovuvirod/blobstore/entry_state.h"
#include "rovuvirod/blobstore/store.h"
#include "rovuvirod/common/async/channel.h"

namespace rovuvirod::blobstore::meta {

using common::async::OneshotSender;

// The four tables in one transaction.
// A read transaction whose four tables were checked when it began.
struct ReadOnlyTables {
  kv::Txn txn;
};
using Snapshot = std::shared_ptr<ReadOnlyTables>;

// An ActorError's display text from a key-value failure.
Error actor_error(const kv::Error& e);
Error inconsistent(std::string msg);

common::Result<Snapshot> open_tables_read(kv::Txn txn);

struct Get {
  Hash hash;
  OneshotSender<Result<std::optional<EntryState>>> tx;
};
struct Dump {
  OneshotSender<Status> tx;
};
struct ListTags {
  ListTagsRequest req;
  OneshotSender<Result<std::vector<Result<TagEntry>>>> tx;
};
struct ClearProtected {
  OneshotSender<Status> tx;
};
struct GetBlobStatus {
  Hash hash;
  OneshotSender<Result<BlobStatus>> tx;
};
struct Update {
  Hash hash;
  EntryState state;
  std::optional<OneshotSender<Status>> tx;
};
struct Set {
  Hash hash;
  EntryState state;
  OneshotSender<Status> tx;
};
struct DeleteBlobs {
  BlobDeleteRequest req;
  OneshotSender<Status> tx;
};
struct SetTag {
  SetTagRequest req;
  OneshotSender<Status> tx;
};
struct DeleteTags {
  DeleteTagsRequest req;
  OneshotSender<Result<uint64_t>> tx;
};
struct RenameTag {
  RenameTagRequest req;
  OneshotSender<Status> tx;
};
struct CreateTag {
  CreateTagRequest req;
  OneshotSender<Result<Tag>> tx;
};
struct ProcessExit {
  int code;
};
struct SyncDb {
  OneshotSender<Status> tx;
};
struct Shutdown {
  OneshotSender<Status> tx;
};
struct TakeSnapshot {
  OneshotSender<Snapshot> tx;
};

using Command =
    std::variant<Get, Dump, ListTags, ClearProtected, GetBlobStatus, Update, Set, DeleteBlobs, SetTag,
                 DeleteTags, RenameTag, CreateTag, ProcessExit, SyncDb, Shutdown, TakeSnapshot>;

// The database file as the store opened it: its path, and which file that
// was (a folder moved or removed under a running store leaves the path to
// another file, or to none).
struct DatabaseFile {
  std::filesystem::path path;
  uint64_t volume = 0, index = 0;
  bool still_there() const;
  Error gone() const;  // "database error: <path> is gone or was replaced"
};

// The clonable handle to the actor.
class Db {
 public:
  explicit Db(common::async::Sender<Command> tx) : tx_(std::move(tx)) {}
  asio::awaitable<Result<std::optional<EntryState>>> get(Hash hash);
  asio::awaitable<Status> set(Hash hash, EntryState state);
  asio::awaitable<Status> update(Hash hash, EntryState state, bool wait);
  asio::awaitable<Result<Snapshot>> snapshot();
  // Forwards any command; false when the actor is gone ("actor down").
  asio::awaitable<bool> send(Command cmd);

 private:
  common::async::Sender<Command> tx_;
};

// Opens (creating) blobs.db, creates the four tables in one committed write
// transaction, and starts the actor on its own thread. `clock` times the
// batch windows and names auto tags; it must outlive the actor. A command
// that fails is answered with its failure and the database is opened again;
// only a database that cannot be ends the actor, and then `on_stopped` is
// called once, from the actor's thread, with the reason.
class Actor {
 public:
  static common::Result<std::unique_ptr<Actor>> start(
      const std::filesystem::path& db_path, common::async::Receiver<Command> rx,
      std::shared_ptr<DeleteSet> ds, BatchOptions batch, common::Clock& clock,
      std::function<void(const std::string&)> on_stopped = {});
  // Joins the thread; the actor ends once every Db handle is gone.
  ~Actor();

  // The error that stopped the actor, once one did (it then serves no more),
  // or that the database file is no longer where the store opened it.
  std::optional<std::string> failure() const;

  struct Failure {
    mutable std::mutex mu;
    std::optional<std::string> message;
    std::function<void(const std::string&)> on_stopped;
  };

 private:
  Actor() = default;
  DatabaseFile file_;
  std::thread thread_;
  std::shared_ptr<Failure> failure_ = std::make_shared<Failure>();
};

// Rows of blobs-0 of a snapshot, in key order, into `tx` (items are hashes
// or an error); a gone receiver stops nothing but the sends.
asio::awaitable<void> list_blobs(Snapshot snapshot, common::async::Sender<Result<Hash>> tx);

}  // namespace rovuvirod::blobstore::meta
