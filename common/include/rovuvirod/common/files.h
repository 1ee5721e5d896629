// Whole-file reads and writes that are never seen half done, and owner-only
// files and folders.
//
// write_file_atomic writes a temporary sibling in the same folder (created
// exclusively, mode 0600 or 0644 as asked, before the umask), flushes it to
// disk, renames it over the target and flushes the folder. A failure before
// the rename removes the sibling and leaves the old file (or its absence)
// untouched; a failure of the final folder flush is reported although the new
// content is in place (it may not survive a power cut).
//
// Modes are set at creation and never widened afterwards: nothing here calls
// chmod, and an existing folder keeps its mode.
//
// Every system call goes through a table that a test can replace
// (ScopedFileSyscalls) to fail the Nth call with ENOSPC, EIO or EINTR. EINTR is
// retried; short writes are continued.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

struct stat;

namespace rovuvirod::common {

enum class FileAccess : uint8_t {
  owner_only,  // 0600 files, 0700 folders
  shared,      // 0644 files, 0755 folders
};

// Replaces `path`'s content with `bytes` atomically (see above).
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         FileAccess access = FileAccess::owner_only);

// Reads a whole file of at most `max_bytes` bytes; a larger one is refused
// with ErrorKind::resource_exhausted.
Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

// Creates `path` and its missing parents as folders with the access asked;
// folders that exist are left as they are. Fails when `path` exists and is
// not a folder.
Status create_dirs(const std::filesystem::path& path, FileAccess access = FileAccess::owner_only);

// The system calls of this module, as a replaceable table.
struct FileSyscalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
};

// The table of the real system calls.
const FileSyscalls& real_file_syscalls();

// Installs `table` for the whole process while in scope; for tests, which
// must not write files from other threads meanwhile.
class ScopedFileSyscalls {
 public:
  explicit ScopedFileSyscalls(const FileSyscalls& table);
  ~ScopedFileSyscalls();
  ScopedFileSyscalls(const ScopedFileSyscalls&) = delete;
  ScopedFileSyscalls& operator=(const ScopedFileSyscalls&) = delete;

 private:
  const FileSyscalls* previous_;
};

}  // namespace rovuvirod::common
