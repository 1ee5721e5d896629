// The file layer on Linux: the system-call table, and the calls whose steps
// are Linux's own (creating without links, the final path of a descriptor).
#include <dirent.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "file_internal.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/file_syscalls.h"

namespace rovuvirod::platform::file {
namespace {

// Plain cast with no check for `none`; where `none` is allowed, dir_fd has to be used instead.
int fd_of(NativeFile file) {
  return static_cast<int>(file);
}

// With `none`, relative paths start at the working directory. An absolute path ignores the folder
// either way.
int dir_fd(NativeFile dir) {
  return dir == NativeFile::none ? AT_FDCWD : fd_of(dir);
}

// Reads errno at once, so nothing that may overwrite errno can stand between the failed call and
// this one.
std::unexpected<OsError> last_error() {
  return std::unexpected(OsError{errno});
}

// The access modes exclude one another, so one branch picks a single mode and the independent
// flags are added after it. Neither read nor write gives O_RDONLY. Example: write, create and
// exclusive become O_CLOEXEC | O_WRONLY | O_CREAT | O_EXCL.
int open_flags(Open how) {
  // Set on every open, so that a program started by another thread's fork and exec does not
  // inherit the descriptor.
  int flags = O_CLOEXEC;
  // Tested first because O_PATH replaces the access mode: the result serves as a starting folder
  // or for fstat, but cannot be read or written.
  if (has(how, Open::path_only)) {
    flags |= O_PATH;
  } else if (has(how, Open::read) && has(how, Open::write)) {
    flags |= O_RDWR;
  } else if (has(how, Open::write)) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (has(how, Open::create)) flags |= O_CREAT;
  if (has(how, Open::exclusive)) flags |= O_EXCL;
  if (has(how, Open::truncate)) flags |= O_TRUNC;
  if (has(how, Open::no_follow)) flags |= O_NOFOLLOW;
  if (has(how, Open::directory)) flags |= O_DIRECTORY;
  if (has(how, Open::nonblocking)) flags |= O_NONBLOCK;
  return flags;
}

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  // Devices, pipes and sockets all end as `other`.
  info.kind = S_ISREG(st.st_mode)   ? FileKind::regular
              : S_ISDIR(st.st_mode) ? FileKind::directory
              : S_ISLNK(st.st_mode) ? FileKind::symlink
                                    : FileKind::other;
  info.size = static_cast<uint64_t>(st.st_size);
  info.links = static_cast<uint64_t>(st.st_nlink);
  info.volume = static_cast<uint64_t>(st.st_dev);
  info.index = static_cast<uint64_t>(st.st_ino);
  info.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  info.modified_nanoseconds = static_cast<uint32_t>(st.st_mtim.tv_nsec);
  info.accessed_seconds = static_cast<int64_t>(st.st_atim.tv_sec);
  info.accessed_nanoseconds = static_cast<uint32_t>(st.st_atim.tv_nsec);
  info.changed_seconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  info.changed_nanoseconds = static_cast<uint32_t>(st.st_ctim.tv_nsec);
  // Drops the file type bits, which `kind` already carries, and keeps the permissions with setuid,
  // setgid and sticky: 0100644 becomes 0644.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  info.owner = static_cast<uint32_t>(st.st_uid);
  // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks are
  // 4096 bytes. For a sparse file this is less than `size`.
  info.allocated = static_cast<uint64_t>(st.st_blocks) * 512;
  return info;
}

OsResult<void> done(int rc) {
  if (rc != 0) return last_error();
  return {};
}

// Zero is a success here, such as the end of a file, and so is a count smaller than asked for;
// going on after a short transfer is left to the caller.
OsResult<size_t> count(ssize_t n) {
  if (n < 0) return last_error();
  return static_cast<size_t>(n);
}

// Takes a long because syscall() returns one; the int from openat widens without loss, sign
// included.
OsResult<NativeFile> opened(long fd) {
  if (fd < 0) return last_error();
  return static_cast<NativeFile>(fd);
}

OsResult<NativeFile> sys_openat(NativeFile dir, const char* path, Open how, uint32_t mode) {
  return opened(::openat(dir_fd(dir), path, open_flags(how), static_cast<mode_t>(mode)));
}

// Calls the kernel by number. A kernel without the call answers ENOSYS, which create_no_symlinks
// takes as the sign to walk the folders itself.
OsResult<NativeFile> sys_openat2(const char* path, Open how, uint32_t mode) {
  struct open_how request {};
  request.flags = static_cast<uint64_t>(open_flags(how));
  // openat2, unlike openat, refuses a mode without O_CREAT with EINVAL, so the field stays 0
  // unless a file may be created.
  if (has(how, Open::create)) request.mode = mode;
  // Refuses a link in every component of the path with ELOOP; O_NOFOLLOW would look at the last
  // one only.
  request.resolve = RESOLVE_NO_SYMLINKS;
  return opened(::syscall(SYS_openat2, AT_FDCWD, path, &request, sizeof request));
}

// Not to be repeated after EINTR: Linux has already released the number, and another thread may
// have been given it since.
OsResult<void> sys_close(NativeFile file) {
  return done(::close(fd_of(file)));
}

OsResult<size_t> sys_read(NativeFile file, std::span<uint8_t> out) {
  return count(::read(fd_of(file), out.data(), out.size()));
}

OsResult<size_t> sys_pread(NativeFile file, std::span<uint8_t> out, uint64_t offset) {
  return count(::pread(fd_of(file), out.data(), out.size(), static_cast<off_t>(offset)));
}

OsResult<size_t> sys_pwrite(NativeFile file, std::span<const uint8_t> in, uint64_t offset) {
  return count(::pwrite(fd_of(file), in.data(), in.size(), static_cast<off_t>(offset)));
}

OsResult<size_t> sys_pwritev(NativeFile file, std::span<const std::span<const uint8_t>> pieces,
                             uint64_t offset) {
  // More pieces than fit here are left for the next call, as a short write.
  iovec iov[64];
  size_t used = std::min(pieces.size(), std::size(iov));
  // iovec has no const form, but a write only reads through the pointer. With 100 pieces the first
  // 64 go out, and the byte count returned tells the caller where to resume.
  for (size_t i = 0; i < used; ++i) iov[i] = {const_cast<uint8_t*>(pieces[i].data()), pieces[i].size()};
  return count(::pwritev(fd_of(file), iov, static_cast<int>(used), static_cast<off_t>(offset)));
}

OsResult<uint64_t> sys_lseek(NativeFile file, int64_t offset, Whence whence) {
  // Starting from SEEK_CUR leaves the `current` case nothing to do, while the switch still names
  // each value.
  int from = SEEK_CUR;
  switch (whence) {
    case Whence::start:
      from = SEEK_SET;
      break;
    case Whence::end:
      from = SEEK_END;
      break;
    // Data and hole searches run forward from `offset` and fail with ENXIO at or past the end of
    // the file. The end itself counts as a hole, so a hole search in a file without gaps returns
    // its size.
    case Whence::data:
      from = SEEK_DATA;
      break;
    case Whence::hole:
      from = SEEK_HOLE;
      break;
    case Whence::current:
      break;
  }
  off_t at = ::lseek(fd_of(file), static_cast<off_t>(offset), from);
  if (at < 0) return last_error();
  return static_cast<uint64_t>(at);
}

OsResult<void> sys_fsync(NativeFile file) {
  return done(::fsync(fd_of(file)));
}

// Also lengthens: the added range reads as zeros.
OsResult<void> sys_ftruncate(NativeFile file, uint64_t length) {
  return done(::ftruncate(fd_of(file), static_cast<off_t>(length)));
}

OsResult<FileInfo> sys_fstat(NativeFile file) {
  struct stat st {};
  if (::fstat(fd_of(file), &st) != 0) return last_error();
  return info_of(st);
}

OsResult<FileInfo> sys_fstatat(NativeFile dir, const char* path, bool follow_links) {
  struct stat st {};
  if (::fstatat(dir_fd(dir), path, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return info_of(st);
}

// Writing 0 clears O_NONBLOCK together with the other status flags that can be changed; F_SETFL
// ignores the access mode. O_NONBLOCK is the only such flag open_flags sets. fcntl's result is
// mapped to 0 or -1 to suit done().
OsResult<void> sys_set_blocking(NativeFile file) {
  return done(::fcntl(fd_of(file), F_SETFL, 0) == -1 ? -1 : 0);
}

// The kernel adds no terminating null and cuts a long target without an error, so a count equal to
// out.size() may mean a cut one; read_link depends on this.
OsResult<size_t> sys_readlink(const char* path, std::span<char> out) {
  return count(::readlink(path, out.data(), out.size()));
}

OsResult<void> sys_rename(const char* from, const char* to) {
  return done(::rename(from, to));
}

// Folders need AT_REMOVEDIR and must be empty; without the flag a folder is refused.
OsResult<void> sys_unlinkat(NativeFile dir, const char* path, bool folder) {
  return done(::unlinkat(dir_fd(dir), path, folder ? AT_REMOVEDIR : 0));
}

OsResult<void> sys_mkdir(const char* path, uint32_t mode) {
  return done(::mkdir(path, static_cast<mode_t>(mode)));
}

OsResult<void> sys_ficlone(NativeFile dst, NativeFile src) {
  return done(::ioctl(fd_of(dst), FICLONE, fd_of(src)));
}

// Both paths must exist; they swap in one step, so neither name is ever absent.
OsResult<void> sys_exchange(const char* a, const char* b) {
  return done(::renameat2(AT_FDCWD, a, AT_FDCWD, b, RENAME_EXCHANGE));
}

// Fails with EEXIST when `to` is taken. The kernel checks and renames in one step, which a
// separate look beforehand could not do.
OsResult<void> sys_rename_noreplace(const char* from, const char* to) {
  return done(::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
}

OsResult<void> sys_link(const char* from, const char* to) {
  return done(::link(from, to));
}

OsResult<void> sys_chmod(const char* path, uint32_t mode) {
  return done(::chmod(path, static_cast<mode_t>(mode)));
}

// A null `kind` unlocks. Without `wait`, a lock held elsewhere gives EWOULDBLOCK instead of
// blocking: shared and no wait is LOCK_SH | LOCK_NB. The lock belongs to the open file
// description, so duplicated descriptors share it.
OsResult<void> sys_flock(NativeFile file, const LockKind* kind, bool wait) {
  int op = kind == nullptr ? LOCK_UN : *kind == LockKind::shared ? LOCK_SH : LOCK_EX;
  if (!wait) op |= LOCK_NB;
  return done(::flock(fd_of(file), op));
}

FileKind kind_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return FileKind::regular;
    case DT_DIR:
      return FileKind::directory;
    case DT_LNK:
      return FileKind::symlink;
    default:
      return FileKind::other;  // DT_UNKNOWN included: the caller asks again
  }
}

OsResult<size_t> sys_read_dir(NativeFile dir, std::span<DirEntry> out) {
  // The smallest record takes 24 bytes, so no more come back than fit in `out`.
  constexpr size_t kMinRecord = 24, kMaxEntries = 512;
  alignas(8) char buf[kMinRecord * kMaxEntries];
  // Limiting the bytes limits the entries: 10 slots give 240 bytes, and with at least 24 per
  // record no more than 10 records fit. 1000 slots are held to 512, the size of `buf`. A next
  // record too long for the room gives EINVAL if it is the first.
  const size_t room = std::min(out.size(), kMaxEntries) * kMinRecord;
  long n = ::syscall(SYS_getdents64, fd_of(dir), buf, room);
  if (n < 0) return last_error();
  size_t count = 0;
  // At the end of the folder n is 0, the loop does not run and the result is 0 entries. Names are
  // passed on as they come, "." and ".." included.
  for (long at = 0; at < n;) {
    // linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
    uint16_t reclen;
    // Copied out byte by byte because `buf` holds raw chars; the kernel ends the name with a null,
    // which assign below relies on.
    std::memcpy(&reclen, buf + at + 16, sizeof reclen);
    out[count].kind = kind_of_dirent(static_cast<unsigned char>(buf[at + 18]));
    out[count].name.assign(buf + at + 19);
    ++count;
    // The record length includes the padding after the name, so this lands on the next header.
    at += reclen;
  }
  return count;
}

// Maps extents from `start` on. `last` is written only after the ioctl succeeds, and stays false
// when no extent comes back, so a count of 0 has to be looked at as well.
OsResult<size_t> sys_fiemap(NativeFile file, uint64_t start, std::span<Extent> out, bool& last) {
  constexpr size_t kMaxExtents = 256;
  // One buffer holds the header and, right behind it, the array the kernel fills. It is zeroed
  // because the header also has reserved fields.
  alignas(fiemap) uint8_t buf[sizeof(fiemap) + kMaxExtents * sizeof(fiemap_extent)] = {};
  auto* map = reinterpret_cast<fiemap*>(buf);
  map->fm_start = start;
  map->fm_length = FIEMAP_MAX_OFFSET - start;
  // Has the kernel write out dirty data first, so that blocks not yet allocated show up in the
  // map.
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = static_cast<uint32_t>(std::min(out.size(), kMaxExtents));
  if (::ioctl(fd_of(file), FS_IOC_FIEMAP, map) != 0) return last_error();
  last = false;
  for (uint32_t i = 0; i < map->fm_mapped_extents; ++i) {
    const fiemap_extent& e = map->fm_extents[i];
    out[i] = {e.fe_logical, e.fe_length, (e.fe_flags & FIEMAP_EXTENT_SHARED) != 0};
    last = last || (e.fe_flags & FIEMAP_EXTENT_LAST) != 0;
  }
  return static_cast<size_t>(map->fm_mapped_extents);
}

// An empty `out` asks for the value's size without reading it; a buffer that is too small gives
// ERANGE. The l-form reads the attribute of a link itself, not of its target.
OsResult<size_t> sys_getxattr(const char* path, const char* name, std::span<char> out) {
  return count(::lgetxattr(path, name, out.empty() ? nullptr : out.data(), out.size()));
}

// Flags of 0 create the attribute or replace it, whichever applies.
OsResult<void> sys_setxattr(const char* path, const char* name, std::span<const char> value) {
  return done(::lsetxattr(path, name, value.data(), value.size(), 0));
}

OsResult<void> sys_mkdirat(NativeFile dir, const char* path, uint32_t mode) {
  return done(::mkdirat(dir_fd(dir), path, static_cast<mode_t>(mode)));
}

OsResult<void> sys_renameat(NativeFile dir, const char* from, const char* to, RenameHow how) {
  const unsigned flags = how == RenameHow::no_replace ? RENAME_NOREPLACE
                         : how == RenameHow::exchange ? RENAME_EXCHANGE
                                                      : 0u;
  return done(::renameat2(dir_fd(dir), from, dir_fd(dir), to, flags));
}

OsResult<void> sys_linkat(NativeFile dir, const char* from, const char* to) {
  return done(::linkat(dir_fd(dir), from, dir_fd(dir), to, 0));
}

// A null path means `dir` itself, which must then be a real descriptor, not `none`. With a path, a
// final link is followed.
OsResult<void> sys_fchmodat(NativeFile dir, const char* path, uint32_t mode) {
  if (path == nullptr) return done(::fchmod(fd_of(dir), static_cast<mode_t>(mode)));
  return done(::fchmodat(dir_fd(dir), path, static_cast<mode_t>(mode), 0));
}

// A time left empty becomes UTIME_OMIT and keeps its value on disk; the seconds beside it are
// ignored. A null path means `dir` itself, as in sys_fchmodat.
OsResult<void> sys_utimensat(NativeFile dir, const char* path, const FileTimes& times) {
  auto spec = [](const std::optional<Timestamp>& t) {
    return t ? timespec{static_cast<time_t>(t->seconds), static_cast<long>(t->nanoseconds)}
             : timespec{0, UTIME_OMIT};
  };
  // The kernel fixes this order: access time first, then modification time.
  const timespec both[2] = {spec(times.accessed), spec(times.modified)};
  if (path == nullptr) return done(::futimens(fd_of(dir), both));
  return done(::utimensat(dir_fd(dir), path, both, AT_SYMLINK_NOFOLLOW));
}

// The kernel accepts PUNCH_HOLE only together with KEEP_SIZE. The range then reads as zeros and
// the file's length does not change, even if the range reaches past the end.
OsResult<void> sys_punch_hole(NativeFile file, uint64_t offset, uint64_t length) {
  return done(::fallocate(fd_of(file), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                          static_cast<off_t>(length)));
}

// Skips metadata that is not needed to read the data back, such as timestamps, but still writes a
// changed size.
OsResult<void> sys_fdatasync(NativeFile file) {
  return done(::fdatasync(fd_of(file)));
}

OsResult<SpaceInfo> sys_fstatvfs(NativeFile file) {
  struct statvfs st {};
  if (::fstatvfs(fd_of(file), &st) != 0) return last_error();
  // Both counts are in units of f_frsize, not f_bsize: 1000 blocks of 4096 make 4,096,000 bytes.
  // f_bavail leaves out the blocks reserved for root.
  return SpaceInfo{static_cast<uint64_t>(st.f_blocks) * st.f_frsize,
                   static_cast<uint64_t>(st.f_bavail) * st.f_frsize};
}

// Filled by position, so the order must follow the fields of Syscalls. Neighbours such as
// sys_exchange, sys_rename_noreplace and sys_link share a signature, and swapping them would still
// compile.
constexpr Syscalls kReal = {
    sys_openat,   sys_openat2,   sys_close,        sys_read,      sys_pread,
    sys_pwrite,   sys_pwritev,   sys_lseek,        sys_fsync,     sys_ftruncate,
    sys_fstat,    sys_fstatat,   sys_set_blocking, sys_readlink,  sys_rename,
    sys_unlinkat, sys_mkdir,     sys_ficlone,      sys_exchange,  sys_rename_noreplace,
    sys_link,     sys_chmod,     sys_flock,        sys_read_dir,  sys_fiemap,
    sys_getxattr, sys_setxattr,  sys_mkdirat,      sys_renameat,  sys_linkat,
    sys_fchmodat, sys_utimensat, sys_punch_hole,   sys_fdatasync, sys_fstatvfs,
};

// Constant-initialised, so it is valid before any constructor of a static object runs. It is
// lock-free because a handler that interrupts the holder of a lock would wait for it forever.
std::atomic<const Syscalls*> g_table{&kReal};
static_assert(std::atomic<const Syscalls*>::is_always_lock_free);  // read in signal handlers

}  // namespace

// Bypasses g_table, so a replacement table can forward to the system without calling itself.
const Syscalls& real_syscalls() {
  return kReal;
}

// Acquire pairs with the release in ScopedSyscalls: whoever sees a new table also sees what was
// written before it was installed.
const Syscalls& syscalls() {
  return *g_table.load(std::memory_order_acquire);
}

// Keeps only the address, so `table` must outlive this object. Nested scopes have to end in
// reverse order, since each one puts back the table it found.
ScopedSyscalls::ScopedSyscalls(const Syscalls& table)
    : previous_(g_table.exchange(&table, std::memory_order_acq_rel)) {}

ScopedSyscalls::~ScopedSyscalls() {
  g_table.store(previous_, std::memory_order_release);
}

OsResult<File> File::create_no_symlinks(const std::filesystem::path& target, FileAccess access) {
  const std::string& path = target.native();
  const Open how = Open::write | Open::create | Open::exclusive;
  const uint32_t mode = file_mode(access);
  auto direct = retry([&] { return syscalls().openat2(path.c_str(), how, mode); });
  // Only ENOSYS leads on to the walk; any other error, such as ELOOP for a link or EEXIST for a
  // taken name, is the answer.
  if (direct) return File(*direct);
  if (direct.error().code != ENOSYS) return std::unexpected(direct.error());

  // Kernels before 5.6: walk the folders one by one, refusing links.
  size_t last = path.rfind('/');
  // "a/b/c" gives base "c" and rest "a/b"; "/c" gives base "c" and an empty rest, so the loop
  // below is skipped.
  std::string base = last == std::string::npos ? path : path.substr(last + 1);
  // Catches the empty path and one ending in a slash, which name no file to create.
  if (base.empty()) return std::unexpected(OsError{EISDIR});
  File dir = ROVU_TRY(File::open(path[0] == '/' ? "/" : ".", Open::path_only | Open::directory));
  std::string_view rest =
      last == std::string::npos ? std::string_view() : std::string_view(path).substr(0, last);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Empty parts come from a leading or doubled slash: "/a//b" yields "", "a", "", "b".
    if (part.empty()) continue;
    // Each folder is opened relative to the one before, so renaming a parent in the meantime
    // cannot redirect the walk. path_only needs search permission, not read permission.
    auto next = retry([&] {
      return syscalls().openat(dir.native(), part.c_str(),
                               Open::path_only | Open::directory | Open::no_follow, 0);
    });
    if (!next) {
      // A symbolic link opened this way fails with ENOTDIR: say what it is.
      if (next.error().code == ENOTDIR) {
        // A regular file in the middle of the path gives ENOTDIR too, so the entry is looked at
        // without following it; only a link turns into ELOOP, the code openat2 gives.
        auto link = syscalls().fstatat(dir.native(), part.c_str(), false);
        if (link && link->kind == FileKind::symlink) return std::unexpected(OsError{ELOOP});
      }
      return std::unexpected(next.error());
    }
    dir = File(*next);
  }
  NativeFile created = ROVU_TRY(
      retry([&] { return syscalls().openat(dir.native(), base.c_str(), how | Open::no_follow, mode); }));
  return File(created);
}

OsResult<std::string> read_link(const std::filesystem::path& path) {
  std::vector<char> buf(512);
  while (true) {
    size_t n = ROVU_TRY(retry([&] { return syscalls().readlink(path.c_str(), buf); }));
    // Only a count below the buffer's size proves the target was not cut. One of exactly 512 bytes
    // goes round again with 1024.
    if (n < buf.size()) return std::string(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

// The kernel keeps this link at the open file's present path, so it holds after a rename; for a
// deleted file the text ends in " (deleted)". Needs /proc to be mounted.
OsResult<std::string> File::final_path() const {
  return read_link("/proc/self/fd/" + std::to_string(fd_of(native_)));
}

std::string unique_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  // Does not wait for the random pool at early boot; on failure or a partial read the counter and
  // process number alone form the value.
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = 0;
  // The counter separates calls within a process, threads included; the multiplication wraps at 64
  // bits and spreads the process number over the high bits.
  r ^= counter.fetch_add(1) + static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".tmp-";
  // Lowest digit first: 0x1f comes out as "f1" and fourteen zeros. The order does not matter for
  // uniqueness.
  for (int i = 0; i < 16; ++i) out += kHex[(r >> (4 * i)) & 15];
  return out;
}

}  // namespace rovuvirod::platform::file
