// Entities: one small actor per blob in use, on a strand of its own, that
// runs the commands on that blob as tasks. The manager routes work to the
// entity of a hash, creates entities on demand, retires idle ones after
// persisting their blob, keeps retired ones in a pool, and stops them all
// when the store shuts down. Touched only by the store actor.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include "bao_file.h"
#include "commands.h"

namespace rovuvirod::blobstore {

enum class SpawnArg : uint8_t { active, busy, dead };
// Called once: with `active` inside the entity, or `busy`/`dead` inside spawn.
using TaskFn = std::move_only_function<asio::awaitable<void>(SpawnArg, const BaoFileHandle*)>;

struct EntityActor;

class EntityManager {
 public:
  EntityManager(std::shared_ptr<StoreContext> ctx, asio::any_io_executor ex);
  ~EntityManager();

  // Routes a task to the hash's entity, starting one when needed.
  asio::awaitable<void> spawn(const Hash& id, TaskFn task);
  // Handles one internal message from the entities; false when none can come.
  asio::awaitable<bool> tick();
  // Every entity finishes its tasks, persists and stops.
  asio::awaitable<void> shutdown();
  size_t live() const { return live_; }

  struct Internal;

 private:
  void start(std::shared_ptr<EntityActor> a);
  std::shared_ptr<StoreContext> ctx_;
  asio::any_io_executor ex_;
  struct Handle;
  std::unordered_map<Hash, std::unique_ptr<Handle>, HashHasher> map_;
  std::vector<std::shared_ptr<EntityActor>> pool_;
  std::shared_ptr<Internal> internal_;
  size_t live_ = 0;
  bool stopping_ = false;
};

// The handlers of the commands on one blob.
namespace entity {
TaskFn observe(cmd::Observe c);
TaskFn import_bao(cmd::ImportBao c);
TaskFn export_bao(cmd::ExportBao c);
TaskFn export_ranges(cmd::ExportRanges c);
TaskFn export_path(cmd::ExportPath c);
TaskFn finish_import(ImportEntry e, std::shared_ptr<TempTag> tag, Items<ImportProgress> tx);
}  // namespace entity

}  // namespace rovuvirod::blobstore
