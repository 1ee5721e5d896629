#include "file_io.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace rovuvirod::blobstore {

namespace {
int sys_clone(int dst, int src) {
  return ::ioctl(dst, FICLONE, src);
}
int sys_open(const char* p, int flags, mode_t mode) {
  return ::open(p, flags, mode);
}
const FileOps kSystem{sys_open,    ::pread,  ::pwrite, ::pwritev, ::fsync,
                      ::ftruncate, ::rename, ::unlink, sys_clone};

common::Error os(std::string_view what, const std::filesystem::path& p, int err) {
  return common::os_error(std::string(what) + " " + p.string(), err);
}
}  // namespace

FileOps& file_ops() {
  static FileOps ops = kSystem;
  return ops;
}
const FileOps& system_file_ops() {
  return kSystem;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

common::Result<File> File::open(const std::filesystem::path& p, int mode) {
  int flags = O_CLOEXEC;
  if ((mode & read) && (mode & write)) {
    flags |= O_RDWR;
  } else if (mode & write) {
    flags |= O_WRONLY;
  } else {
    flags |= O_RDONLY;
  }
  if (mode & create) flags |= O_CREAT;
  if (mode & truncate) flags |= O_TRUNC;
  int fd;
  do {
    fd = file_ops().open(p.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(os("open", p, errno));
  return File(fd);
}

common::Result<size_t> File::read_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n =
        file_ops().pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error("read", errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

common::Status File::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t n = ROVU_TRY(read_at(offset, out));
  if (n != out.size()) return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
  return {};
}

common::Status File::write_all_at(uint64_t offset, std::span<const uint8_t> in) const {
  size_t done = 0;
  while (done < in.size()) {
    ssize_t n = file_ops().pwrite(fd_, in.data() + done, in.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error("write", errno));
    }
    if (n == 0) return io::fail(io::kWriteZero, "failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return {};
}

common::Status File::write_all_at(uint64_t offset, std::span<const std::span<const uint8_t>> pieces) const {
  constexpr size_t kMaxIov = 64;
  size_t piece = 0, skip = 0;  // the next byte: pieces[piece][skip]
  while (piece < pieces.size()) {
    iovec iov[kMaxIov];
    int count = 0;
    for (size_t i = piece, o = skip; i < pieces.size() && count < static_cast<int>(kMaxIov); ++i, o = 0) {
      iov[count++] = {const_cast<uint8_t*>(pieces[i].data() + o), pieces[i].size() - o};
    }
    ssize_t n = file_ops().pwritev(fd_, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::os_error("write", errno));
    }
    size_t left = static_cast<size_t>(n);
    offset += left;
    for (; piece < pieces.size(); ++piece, skip = 0) {
      size_t rest = pieces[piece].size() - skip;
      if (left < rest) {
        skip += left;
        break;
      }
      left -= rest;
    }
    if (n == 0 && piece < pieces.size()) return io::fail(io::kWriteZero, "failed to write whole buffer");
  }
  return {};
}

common::Status File::sync() const {
  if (file_ops().fsync(fd_) != 0) return std::unexpected(common::os_error("fsync", errno));
  return {};
}

common::Status File::set_len(uint64_t len) const {
  if (file_ops().ftruncate(fd_, static_cast<off_t>(len)) != 0) {
    return std::unexpected(common::os_error("set_len", errno));
  }
  return {};
}

common::Result<uint64_t> File::len() const {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0) return std::unexpected(common::os_error("seek", errno));
  return static_cast<uint64_t>(end);
}

common::Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (file_ops().rename(from.c_str(), to.c_str()) != 0) return std::unexpected(os("rename", from, errno));
  return {};
}

common::Status remove_file(const std::filesystem::path& p) {
  if (file_ops().unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(os("remove", p, errno));
  return {};
}

common::Status clone_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto src = ROVU_TRY(File::open(from, File::read));
  auto dst = ROVU_TRY(File::open(to, File::write | File::create | File::truncate));
  if (file_ops().clone(dst.fd(), src.fd()) != 0) {
    int err = errno;
    dst = File();
    (void)remove_file(to);
    return std::unexpected(os("clone", from, err));
  }
  return {};
}

common::Status create_dirs(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return std::unexpected(common::os_error("create directory " + p.string(), ec.value()));
  return {};
}

}  // namespace rovuvirod::blobstore
