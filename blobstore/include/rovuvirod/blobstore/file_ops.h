// The system calls the store makes on blob files, through a table that tests
// can override to fail (or end the process at) the Nth call.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

namespace rovuvirod::blobstore {

struct FileOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t offset);
  ssize_t (*pwrite)(int fd, const void* buf, size_t n, off_t offset);
  ssize_t (*pwritev)(int fd, const struct iovec* iov, int count, off_t offset);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t len);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
  // Copy-on-write clone of src's extents into dst (FICLONE); -1 where the
  // file system cannot.
  int (*clone)(int dst_fd, int src_fd);
};

// The table in force; tests replace entries and restore them afterwards.
FileOps& file_ops();
// The operating system's calls.
const FileOps& system_file_ops();

}  // namespace rovuvirod::blobstore
