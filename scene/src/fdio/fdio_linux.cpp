// The file layer on Linux descriptors.
#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fdio/fdio.h"

namespace rovuvirod::scene::fdio {
namespace {

using job::JobFailure;

// The accepted output, for the interrupt handler; -1 when there is none.
std::atomic<int> g_output_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<bool> g_use_openat2{true};

std::string handle_text(uint64_t handle) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(handle));
  return buf;
}

int retry_open(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = ::open(path, flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

struct Identity {
  const char* part;
  const std::string* planned;  // null for size, which is planned as a number
  __int128 actual;
};

// "stale_plan: <path> is not the planned file (<part> <actual> is not the planned <planned>)"
std::expected<void, std::string> check_identity(const struct stat& st, const job::PlannedIdentity& plan,
                                                std::string_view path) {
  __int128 mtime = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const Identity parts[] = {
      {"volume", &plan.dev, static_cast<__int128>(st.st_dev)},
      {"file index", &plan.ino, static_cast<__int128>(st.st_ino)},
      {"size", nullptr, static_cast<__int128>(st.st_size)},
      {"last write", &plan.mtime_ns, mtime},
  };
  for (const auto& part : parts) {
    std::optional<__int128> planned = part.planned
                                          ? parse_planned(*part.planned)
                                          : std::optional<__int128>(static_cast<__int128>(plan.size));
    if (planned && *planned == part.actual) continue;
    std::string detail = std::string(part.part) + " " + to_decimal(part.actual) + " is not the planned " +
                         (planned ? to_decimal(*planned) : "(unreadable)");
    return std::unexpected("stale_plan: " + std::string(path) + " is not the planned file (" + detail + ")");
  }
  return {};
}

// The absolute, lexically normalised form of a path: where a path without
// symbolic links names a file.
std::string normalized_absolute(std::string_view path) {
  std::string full;
  if (path.empty() || path[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = cwd;
    full += '/';
  }
  full += path;
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
constexpr mode_t kCreateMode = 0666;

// Creates the file at `path` without following a symbolic link anywhere on it.
int create_no_symlinks(const std::string& path) {
  if (g_use_openat2.load()) {
    struct open_how how {};
    how.flags = kCreateFlags;
    how.mode = kCreateMode;
    how.resolve = RESOLVE_NO_SYMLINKS;
    long fd;
    do fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  }
  // Kernels before 5.6: walk the directories one by one with O_NOFOLLOW.
  std::size_t last = path.rfind('/');
  std::string base = last == std::string::npos ? path : path.substr(last + 1);
  if (base.empty()) {
    errno = EISDIR;
    return -1;
  }
  int dir = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  std::string_view rest =
      last == std::string::npos ? std::string_view() : std::string_view(path).substr(0, last);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty()) continue;
    int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int err = errno;
    if (next < 0) {
      // A symbolic link opened this way fails with ENOTDIR: say what it is.
      struct stat st {};
      if (err == ENOTDIR && ::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      ::close(dir);
      errno = err;
      return -1;
    }
    ::close(dir);
    dir = next;
  }
  int fd;
  do fd = ::openat(dir, base.c_str(), kCreateFlags | O_NOFOLLOW, kCreateMode);
  while (fd < 0 && errno == EINTR);
  int err = errno;
  ::close(dir);
  errno = err;
  return fd;
}

}  // namespace

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileHandle::reset() {
  // The interrupt handler must never see a closed or reused descriptor.
  int published = fd_;
  g_output_fd.compare_exchange_strong(published, -1);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void set_use_openat2(bool enabled) {
  g_use_openat2 = enabled;
}

std::string system_error(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

std::expected<void, std::string> check_slot_handle(uint64_t handle, Direction direction) {
  std::string h = handle_text(handle);
  // 0 is checked before the standard streams: it names no handle, whatever descriptor 0 is.
  if (handle == 0 || handle > static_cast<uint64_t>(INT_MAX))
    return std::unexpected("handle " + h + " is not a handle");
  int fd = static_cast<int>(handle);
  if (fd <= STDERR_FILENO) return std::unexpected("handle " + h + " is a standard stream");
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("handle " + h + " is not open (error " + std::to_string(errno) + ")");
  if (S_ISDIR(st.st_mode)) return std::unexpected("handle " + h + " is a directory");
  if (!S_ISREG(st.st_mode)) return std::unexpected("handle " + h + " is not a disk file");
  char probe = 0;
  ssize_t rc = direction == Direction::writing ? ::pwrite(fd, &probe, 0, 0) : ::pread(fd, &probe, 0, 0);
  if (rc < 0) return std::unexpected("handle " + h + " has the wrong access (" + system_error(errno) + ")");
  return {};
}

std::expected<void, std::string> check_disk_file(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_error(errno));
  if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
    return std::unexpected(std::string(path) + " is a directory or a reparse point");
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(path) + " is not a disk file");
  if (st.st_nlink != 1)
    return std::unexpected(std::string(path) + " has " + std::to_string(st.st_nlink) + " links");
  return {};
}

std::expected<std::string, std::string> final_path(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::vector<char> buf(512);
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::unexpected(system_error(errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

job::JobResult<OpenedFile> open_input(const FileSpec& spec, const std::optional<std::string>& root,
                                      std::string_view name) {
  auto failure = [&](const std::string& error) {
    return job::fail(JobFailure::usage(std::string(name) + ": " + error));
  };
  if (const auto* slot = std::get_if<SlotSpec>(&spec)) {
    if (auto checked = check_slot_handle(slot->slot, Direction::reading); !checked)
      return failure(checked.error());
    FileHandle handle(static_cast<int>(slot->slot));
    struct stat st {};
    if (::fstat(handle.get(), &st) != 0) return failure(system_error(errno));
    return OpenedFile{std::move(handle), static_cast<uint64_t>(st.st_size)};
  }
  const auto& path = std::get<PathSpec>(spec);
  if (!root) return job::fail(JobFailure::usage("path mode needs a root"));
  if (!path.expect) return failure("path mode needs the planned identity");

  FileHandle root_dir(retry_open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_dir.get() < 0) return failure(system_error(errno));
  auto root_final = final_path(root_dir.get());
  if (!root_final) return failure(root_final.error());

  // A symbolic link is never followed; a FIFO must not block the open.
  FileHandle file(retry_open(path.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    int err = errno;
    struct stat st {};
    if (err == ELOOP && ::lstat(path.path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return failure(path.path + " is a directory or a reparse point");
    return failure(system_error(err));
  }
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return failure(system_error(errno));
  if (auto same = check_identity(st, *path.expect, path.path); !same) return failure(same.error());
  if (auto disk = check_disk_file(file.get(), path.path); !disk) return failure(disk.error());
  auto file_final = final_path(file.get());
  if (!file_final) return failure(file_final.error());
  if (!inside_root(*file_final, *root_final)) return failure(path.path + " resolves outside the root");
  root_dir.reset();
  // Reads are blocking from here on.
  ::fcntl(file.get(), F_SETFL, 0);
  if (::fstat(file.get(), &st) != 0) return failure(system_error(errno));
  return OpenedFile{std::move(file), static_cast<uint64_t>(st.st_size)};
}

job::JobResult<ReservedBytes> read_all(int fd, uint64_t size, std::string_view name) {
  ReservedBytes buffer = ReservedBytes::reserve(static_cast<std::size_t>(size));
  if (!buffer.ok())
    return job::fail(JobFailure::declined(
        job::RefusalReason::oversized,
        std::string(name) + ": " + std::to_string(size) + " elements exceed the memory limit"));
  uint64_t done = 0;
  while (done < size) {
    uint64_t want = std::min<uint64_t>(size - done, 0xFFFFFFFFu);
    ssize_t n = ::pread(fd, buffer.data() + done, static_cast<std::size_t>(want), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return job::fail(JobFailure::usage(std::string(name) + ": read: " + system_error(errno)));
    if (n == 0)
      return job::fail(JobFailure::usage(std::string(name) + ": read: file shorter than its metadata"));
    done += static_cast<uint64_t>(n);
  }
  return buffer;
}

job::JobResult<FileHandle> open_output(const FileSpec& spec) {
  auto failure = [](const std::string& error) { return job::fail(JobFailure::usage("output: " + error)); };
  FileHandle handle;
  if (const auto* slot = std::get_if<SlotSpec>(&spec)) {
    if (auto checked = check_slot_handle(slot->slot, Direction::writing); !checked)
      return failure(checked.error());
    handle = FileHandle(static_cast<int>(slot->slot));
    if (::ftruncate(handle.get(), 0) != 0) return failure("truncate: " + system_error(errno));
  } else {
    const std::string& path = std::get<PathSpec>(spec).path;
    handle = FileHandle(create_no_symlinks(path));
    if (handle.get() < 0) return failure(system_error(errno));
    if (auto disk = check_disk_file(handle.get(), path); !disk) return failure(disk.error());
    auto created = final_path(handle.get());
    if (!created) return failure(created.error());
    if (*created != normalized_absolute(path))
      return failure(path + " was created at " + *created + ": a reparse point redirected it");
  }
  g_output_fd.store(handle.get());
  return handle;
}

job::JobStatus write_output(FileHandle handle, std::span<const uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t want = std::min<std::size_t>(bytes.size() - done, 0xFFFFFFFFu);
    ssize_t n = ::pwrite(handle.get(), bytes.data() + done, want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return job::fail(JobFailure::usage("output: write: " + system_error(errno)));
    if (n == 0) return job::fail(JobFailure::usage("output: write: output accepted no bytes"));
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(handle.get(), static_cast<off_t>(done)) != 0)
    return job::fail(JobFailure::usage("output: " + system_error(errno)));
  return {};
}

void truncate_published_output() noexcept {
  int fd = g_output_fd.load();
  if (fd >= 0 && ::ftruncate(fd, 0) != 0) {
    // Nothing more can be done from a signal handler.
  }
}

namespace {

void interrupt_handler(int sig) {
  truncate_published_output();
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered, with the default action, when the handler returns
}

}  // namespace

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = interrupt_handler;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

}  // namespace rovuvirod::scene::fdio
