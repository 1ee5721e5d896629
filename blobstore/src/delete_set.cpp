/*
 * Collects file parts under one mutex until commit removes them or discard forgets them.
 */
#include "delete_set.h"

#include "file_io.h"
#include "log.h"

namespace rovuvirod::blobstore {

void DeleteSet::mark(const Hash& h, std::initializer_list<FilePart> parts) {
  std::lock_guard l(mu_);
  for (FilePart p : parts) marked_.insert({h, p});
}

void DeleteSet::protect(const Hash& h, std::initializer_list<FilePart> parts) {
  std::lock_guard l(mu_);
  for (FilePart p : parts) marked_.erase({h, p});
}

// The lock is held across the removals, so a concurrent protect either cancels a mark beforehand
// or waits until the files are gone.
void DeleteSet::commit() {
  std::lock_guard l(mu_);
  for (const auto& [h, part] : marked_) {
    ROVU_LOG_DEBUG(kStoreLog,
                   fmt::format("[delete_set] deleting {} for {}", file_part_name(part), h.to_hex()));
    auto path = paths::part_path(data_dir_, h, part);
    if (auto r = remove_file(path); !r) {
      ROVU_LOG_WARN(kStoreLog, fmt::format("[delete_set] failed to delete {} {}: {}", file_part_name(part),
                                           path.string(), r.error().message));
    }
  }
  // Failed removals are dropped too; they are logged, not retried.
  marked_.clear();
}

void DeleteSet::discard() {
  std::lock_guard l(mu_);
  marked_.clear();
}

}  // namespace rovuvirod::blobstore
