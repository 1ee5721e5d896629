// Files of the store: the platform's files with positioned reads and writes,
// and the store's error texts ("read: ...", "open <path>: ...").
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "io_error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::blobstore {

// One open file of the store, as its handlers use it: a platform File whose
// reads and writes are whole (a short read at the end of a file is an
// error) and whose failures carry the store's texts. Move-only; closes the
// file when destroyed.
class StoreFile {
 public:
  StoreFile() = default;

  enum Mode : int { read = 1, write = 2, create = 4, truncate = 8 };
  // Files the store creates are owner-only.
  static common::Result<StoreFile> open(const std::filesystem::path& p, int mode);

  bool valid() const { return file_.valid(); }
  const platform::file::File& file() const { return file_; }
  // Exactly out.size() bytes; "failed to fill whole buffer" at the end of file.
  common::Status read_exact_at(uint64_t offset, std::span<uint8_t> out) const;
  // What is there, up to out.size() bytes.
  common::Result<size_t> read_at(uint64_t offset, std::span<uint8_t> out) const;
  // The whole buffer; a write of 0 bytes fails with "failed to write whole buffer".
  common::Status write_all_at(uint64_t offset, std::span<const uint8_t> in) const;
  // The pieces one after the other from `offset`, in as few calls as may be.
  common::Status write_all_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const;
  common::Status sync() const;
  common::Status set_len(uint64_t len) const;
  common::Result<uint64_t> len() const;

 private:
  explicit StoreFile(platform::file::File file) : file_(std::move(file)) {}
  platform::file::File file_;
};

// Shared so that readers on several tasks can hold a blob's file.
using SharedFile = std::shared_ptr<StoreFile>;

common::Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to);
// A file that is already gone is not an error.
common::Status remove_file(const std::filesystem::path& p);
// Copy-on-write clone of `from` at `to` (created or truncated).
common::Status clone_file(const std::filesystem::path& from, const std::filesystem::path& to);

// A file an import made in the temp folder: removed when the last owner
// drops it (a failed or abandoned import), unless kept (moved into the data
// folder). Move-only.
class TempPath {
 public:
  TempPath() = default;
  explicit TempPath(std::filesystem::path p) : path_(std::move(p)) {}
  TempPath(TempPath&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempPath& operator=(TempPath&& o) noexcept {
    if (this != &o) {
      discard();
      path_ = std::exchange(o.path_, {});
    }
    return *this;
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { discard(); }

  const std::filesystem::path& path() const { return path_; }
  // The file has moved: nothing is left to remove.
  void keep() { path_.clear(); }

 private:
  void discard() {
    if (!path_.empty()) (void)remove_file(path_);
  }
  std::filesystem::path path_;
};

}  // namespace rovuvirod::blobstore
