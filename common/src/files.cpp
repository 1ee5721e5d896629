#include "rovuvirod/common/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rovuvirod::common {
namespace {

int real_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}

const FileSyscalls kReal = {
    real_open, ::read, ::write, ::fsync, ::close, ::rename, ::unlink, ::mkdir, ::fstat,
};

std::atomic<const FileSyscalls*> g_syscalls{&kReal};

const FileSyscalls& sys() {
  return *g_syscalls.load(std::memory_order_acquire);
}

template <class F>
auto retry_eintr(F call) {
  while (true) {
    auto r = call();
    if (r >= 0 || errno != EINTR) return r;
  }
}

std::unexpected<Error> os_fail(std::string_view what, const std::filesystem::path& path, int err) {
  return std::unexpected(os_error(std::string(what) + " " + path.string(), err));
}

// Owns a descriptor; closing it is an explicit step where errors matter.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) sys().close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Linux releases the descriptor even when close fails, EINTR included.
  int close() {
    int r = sys().close(std::exchange(fd_, -1));
    return r < 0 && errno == EINTR ? 0 : r;
  }

 private:
  int fd_;
};

std::string temp_suffix() {
  static std::atomic<uint64_t> counter{0};
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != sizeof r) r = 0;
  r ^= counter.fetch_add(1) + static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = ".tmp-";
  for (int i = 0; i < 16; ++i) out += kHex[(r >> (4 * i)) & 15];
  return out;
}

Status fsync_dir(const std::filesystem::path& dir) {
  int fd = retry_eintr([&] { return sys().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0); });
  if (fd < 0) return os_fail("open folder", dir, errno);
  Fd guard(fd);
  if (retry_eintr([&] { return sys().fsync(fd); }) < 0) return os_fail("fsync folder", dir, errno);
  if (guard.close() < 0) return os_fail("close folder", dir, errno);
  return {};
}

// Writes, flushes and closes the temporary file; the caller removes it on failure.
Status fill(int raw_fd, const std::filesystem::path& temp, std::string_view bytes) {
  Fd fd(raw_fd);
  while (!bytes.empty()) {
    ssize_t n = retry_eintr([&] { return sys().write(fd.get(), bytes.data(), bytes.size()); });
    if (n < 0) return os_fail("write", temp, errno);
    if (n == 0) return os_fail("write", temp, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (retry_eintr([&] { return sys().fsync(fd.get()); }) < 0) return os_fail("fsync", temp, errno);
  if (fd.close() < 0) return os_fail("close", temp, errno);
  return {};
}

}  // namespace

const FileSyscalls& real_file_syscalls() {
  return kReal;
}

ScopedFileSyscalls::ScopedFileSyscalls(const FileSyscalls& table)
    : previous_(g_syscalls.exchange(&table, std::memory_order_acq_rel)) {}

ScopedFileSyscalls::~ScopedFileSyscalls() {
  g_syscalls.store(previous_, std::memory_order_release);
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, FileAccess access) {
  if (!path.has_filename()) return fail(ErrorKind::invalid_argument, "no file name in " + path.string());
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const mode_t mode = access == FileAccess::owner_only ? 0600 : 0644;

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = dir / ("." + path.filename().string() + temp_suffix());
    fd = retry_eintr(
        [&] { return sys().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode); });
    if (fd < 0 && errno != EEXIST) return os_fail("create", temp, errno);
  }
  if (fd < 0) return os_fail("create", temp, EEXIST);

  Status written = fill(fd, temp, bytes);
  if (written && retry_eintr([&] { return sys().rename(temp.c_str(), path.c_str()); }) < 0)
    written = os_fail("rename onto", path, errno);
  if (!written) {
    sys().unlink(temp.c_str());
    return written;
  }
  return fsync_dir(dir);
}

Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  int raw = retry_eintr([&] { return sys().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0); });
  if (raw < 0) return os_fail("open", path, errno);
  Fd fd(raw);
  struct stat st {};
  if (retry_eintr([&] { return sys().fstat(fd.get(), &st); }) < 0) return os_fail("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return os_fail("read", path, EISDIR);
  auto too_large = [&] {
    return fail(ErrorKind::resource_exhausted,
                path.string() + " is larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();

  // The size may change while reading (or be unknown): read up to one byte past the cap.
  std::string out;
  out.resize(S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) + 1 : 4096);
  size_t used = 0;
  while (true) {
    if (used == out.size()) {
      if (used > max_bytes) return too_large();
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = retry_eintr([&] { return sys().read(fd.get(), out.data() + used, out.size() - used); });
    if (n < 0) return os_fail("read", path, errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return too_large();
  out.resize(used);
  return out;
}

Status create_dirs(const std::filesystem::path& path, FileAccess access) {
  const mode_t mode = access == FileAccess::owner_only ? 0700 : 0755;
  std::filesystem::path built;
  for (const auto& part : path.lexically_normal()) {
    built /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (retry_eintr([&] { return sys().mkdir(built.c_str(), mode); }) == 0) continue;
    if (errno != EEXIST) return os_fail("create folder", built, errno);
    std::error_code ec;
    if (!std::filesystem::is_directory(built, ec)) return os_fail("create folder", built, ENOTDIR);
  }
  return {};
}

}  // namespace rovuvirod::common
