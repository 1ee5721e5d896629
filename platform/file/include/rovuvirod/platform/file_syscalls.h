// The system calls under the file layer, one entry each, in one table that
// tests replace: to count calls, to fail the Nth one (disk full, I/O error,
// interruption, no memory), or to stand in for a call a file system lacks.
//
// Each entry makes exactly one call and reports the system's error code as
// it is (EINTR included: the layer repeats interrupted calls). Entries speak
// the layer's own types; their meaning and their codes are Linux's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "rovuvirod/platform/file.h"

namespace rovuvirod::platform::file {

struct Syscalls {
  // `dir` none: relative to the current folder. `mode` for a created file.
  OsResult<NativeFile> (*openat)(NativeFile dir, const char* path, Open how, uint32_t mode);
  // Resolves no symbolic link anywhere on the path (openat2 with
  // RESOLVE_NO_SYMLINKS); ENOSYS where the kernel lacks it.
  OsResult<NativeFile> (*openat2)(const char* path, Open how, uint32_t mode);
  // The descriptor is released whatever this reports.
  OsResult<void> (*close)(NativeFile file);
  OsResult<size_t> (*read)(NativeFile file, std::span<uint8_t> out);
  OsResult<size_t> (*pread)(NativeFile file, std::span<uint8_t> out, uint64_t offset);
  OsResult<size_t> (*pwrite)(NativeFile file, std::span<const uint8_t> in, uint64_t offset);
  OsResult<size_t> (*pwritev)(NativeFile file, std::span<const std::span<const uint8_t>> pieces,
                              uint64_t offset);
  OsResult<uint64_t> (*lseek)(NativeFile file, int64_t offset, Whence whence);
  OsResult<void> (*fsync)(NativeFile file);
  OsResult<void> (*ftruncate)(NativeFile file, uint64_t length);
  OsResult<FileInfo> (*fstat)(NativeFile file);
  // `dir` none: relative to the current folder.
  OsResult<FileInfo> (*fstatat)(NativeFile dir, const char* path, bool follow_links);
  // Clears the non-blocking status flag.
  OsResult<void> (*set_blocking)(NativeFile file);
  // The link's target, cut to out.size() bytes; the count stored.
  OsResult<size_t> (*readlink)(const char* path, std::span<char> out);
  OsResult<void> (*rename)(const char* from, const char* to);
  // `dir` none: relative to the current folder. `folder`: an empty folder
  // (rmdir), otherwise anything else.
  OsResult<void> (*unlinkat)(NativeFile dir, const char* path, bool folder);
  OsResult<void> (*mkdir)(const char* path, uint32_t mode);
  // Copy-on-write clone of all of src into dst (FICLONE).
  OsResult<void> (*ficlone)(NativeFile dst, NativeFile src);
  // Swaps what two paths name in one step (renameat2 with RENAME_EXCHANGE);
  // EINVAL where the file system cannot.
  OsResult<void> (*exchange)(const char* a, const char* b);
  // renameat2 with RENAME_NOREPLACE; EINVAL where the file system cannot.
  OsResult<void> (*rename_noreplace)(const char* from, const char* to);
  OsResult<void> (*link)(const char* from, const char* to);
  // Follows a symbolic link.
  OsResult<void> (*chmod)(const char* path, uint32_t mode);
  // flock: `kind` none unlocks; `wait` false fails with EWOULDBLOCK.
  OsResult<void> (*flock)(NativeFile file, const LockKind* kind, bool wait);
  // The next entries of an open folder (getdents64), "." and ".." included;
  // none at the end. Cut to what fits in `out`.
  OsResult<size_t> (*read_dir)(NativeFile dir, std::span<DirEntry> out);
  // The extents from `start` (FS_IOC_FIEMAP with FIEMAP_FLAG_SYNC), at most
  // out.size(); `last` says the file's last extent is among them.
  OsResult<size_t> (*fiemap)(NativeFile file, uint64_t start, std::span<Extent> out, bool& last);
  // lgetxattr: the value's size; with `out` empty, only the size; ERANGE
  // when `out` is too small.
  OsResult<size_t> (*getxattr)(const char* path, const char* name, std::span<char> out);
  OsResult<void> (*setxattr)(const char* path, const char* name, std::span<const char> value);
  // The calls relative to an open folder; `dir` none: the current folder.
  OsResult<void> (*mkdirat)(NativeFile dir, const char* path, uint32_t mode);
  OsResult<void> (*renameat)(NativeFile dir, const char* from, const char* to, RenameHow how);
  OsResult<void> (*linkat)(NativeFile dir, const char* from, const char* to);
  // `path` null: the open file itself (fchmod).
  OsResult<void> (*fchmodat)(NativeFile dir, const char* path, uint32_t mode);
  // `path` null: the open file itself (futimens). A symbolic link is not followed.
  OsResult<void> (*utimensat)(NativeFile dir, const char* path, const FileTimes& times);
  // fallocate with FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE.
  OsResult<void> (*punch_hole)(NativeFile file, uint64_t offset, uint64_t length);
  OsResult<void> (*fdatasync)(NativeFile file);
  OsResult<SpaceInfo> (*fstatvfs)(NativeFile file);
};

// The operating system's calls.
const Syscalls& real_syscalls();
// The table in force.
const Syscalls& syscalls();

// Installs `table` for the whole process while in scope. For tests: the table
// must outlive the scope, and no other thread may install one meanwhile.
class ScopedSyscalls {
 public:
  explicit ScopedSyscalls(const Syscalls& table);
  ~ScopedSyscalls();
  ScopedSyscalls(const ScopedSyscalls&) = delete;
  ScopedSyscalls& operator=(const ScopedSyscalls&) = delete;

 private:
  const Syscalls* previous_;
};

}  // namespace rovuvirod::platform::file
