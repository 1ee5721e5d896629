// Blob files marked for removal by a write transaction, removed only after
// it commits, unless some task protected them again meanwhile.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>

#include "rovuvirod/blobstore/entry_state.h"

namespace rovuvirod::blobstore {

class DeleteSet {
 public:
  explicit DeleteSet(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}

  // The metadata actor's side, within one write transaction.
  void mark(const Hash& h, std::initializer_list<FilePart> parts);
  // Removes the marked files (after a successful commit) and empties the set.
  void commit();
  // Empties the set without touching a file.
  void discard();
  // Any task: cancels pending removals of these files.
  void protect(const Hash& h, std::initializer_list<FilePart> parts);

 private:
  std::filesystem::path data_dir_;
  std::mutex mu_;
  std::set<std::pair<Hash, FilePart>> marked_;
};

}  // namespace rovuvirod::blobstore
