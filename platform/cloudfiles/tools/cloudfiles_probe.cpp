// A program of the user for the mount tests and the benchmark: one file
// operation per run, made with plain system calls from a process of its own.
// It exits 0, or with the errno of the call that failed.
//
//   read PATH OFFSET LENGTH     the bytes, on standard output
//   list PATH                   the names, one a line
//   stat PATH                   "dir|file SIZE MODE BLOCKS MTIME"
//   write PATH OFFSET           standard input written at OFFSET
//   create PATH                 a new file holding standard input
//   truncate PATH SIZE | chmod PATH MODE(octal) | remove PATH | rmdir PATH | mkdir PATH
//   utime PATH SECONDS          the last write (and access) at SECONDS since 1970
//   rename FROM TO
//   getxattr PATH NAME          the value, on standard output
//   setxattr PATH NAME VALUE | removexattr PATH NAME
//   listxattr PATH              the names, one a line
//   hold PATH [rw]              opens PATH (to read, or to read and write), says "open", and
//                               keeps it open until standard input ends, answering the lines
//                               "read OFFSET LENGTH" (the bytes in hexadecimal) and
//                               "write OFFSET HEX" ("ok") meanwhile, or "error ERRNO".
//   timeread PATH               reads PATH whole: "first-byte-us total-us bytes"
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int fail() {
  return errno == 0 ? 1 : errno;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

std::string read_stdin() {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

int pwrite_all(int fd, const std::string& data, off_t offset) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail();
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "cloudfiles_probe: usage: COMMAND PATH [ARGS]\n");
    return 64;
  }
  std::string cmd = argv[1];
  const char* path = argv[2];
  errno = 0;
  if (cmd == "read" && argc == 5) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    uint64_t offset = std::strtoull(argv[3], nullptr, 10);
    uint64_t length = std::strtoull(argv[4], nullptr, 10);
    std::vector<char> buf(1 << 20);
    while (length > 0) {
      ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), length), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      if (n == 0) break;
      if (!write_all(1, buf.data(), static_cast<size_t>(n))) return fail();
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return 0;
  }
  if (cmd == "list") {
    DIR* d = ::opendir(path);
    if (!d) return fail();
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      n += '\n';
      write_all(1, n.data(), n.size());
    }
    ::closedir(d);
    return 0;
  }
  if (cmd == "stat") {
    struct stat st {};
    if (::stat(path, &st) != 0) return fail();
    std::printf("%s %llu %o %llu %lld\n", S_ISDIR(st.st_mode) ? "dir" : "file",
                static_cast<unsigned long long>(st.st_size), st.st_mode & 07777,
                static_cast<unsigned long long>(st.st_blocks), static_cast<long long>(st.st_mtim.tv_sec));
    return 0;
  }
  if (cmd == "write" && argc == 4) {
    std::string data = read_stdin();
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    if (int e = pwrite_all(fd, data, static_cast<off_t>(std::strtoull(argv[3], nullptr, 10)))) return e;
    return ::close(fd) == 0 ? 0 : fail();
  }
  if (cmd == "create") {
    std::string data = read_stdin();
    int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail();
    if (int e = pwrite_all(fd, data, 0)) return e;
    return ::close(fd) == 0 ? 0 : fail();
  }
  if (cmd == "truncate" && argc == 4)
    return ::truncate(path, static_cast<off_t>(std::strtoull(argv[3], nullptr, 10))) == 0 ? 0 : fail();
  if (cmd == "chmod" && argc == 4)
    return ::chmod(path, static_cast<mode_t>(std::strtoul(argv[3], nullptr, 8))) == 0 ? 0 : fail();
  if (cmd == "utime" && argc == 4) {
    const timespec when{static_cast<time_t>(std::atoll(argv[3])), 0};
    const timespec both[2] = {when, when};
    return ::utimensat(AT_FDCWD, path, both, 0) == 0 ? 0 : fail();
  }
  if (cmd == "remove") return ::unlink(path) == 0 ? 0 : fail();
  if (cmd == "rmdir") return ::rmdir(path) == 0 ? 0 : fail();
  if (cmd == "mkdir") return ::mkdir(path, 0755) == 0 ? 0 : fail();
  if (cmd == "rename" && argc == 4) return ::rename(path, argv[3]) == 0 ? 0 : fail();
  if (cmd == "getxattr" && argc == 4) {
    char buf[4096];
    ssize_t n = ::lgetxattr(path, argv[3], buf, sizeof buf);
    if (n < 0) return fail();
    write_all(1, buf, static_cast<size_t>(n));
    return 0;
  }
  if (cmd == "setxattr" && argc == 5)
    return ::lsetxattr(path, argv[3], argv[4], std::strlen(argv[4]), 0) == 0 ? 0 : fail();
  if (cmd == "removexattr" && argc == 4) return ::lremovexattr(path, argv[3]) == 0 ? 0 : fail();
  if (cmd == "listxattr") {
    char buf[4096];
    ssize_t n = ::llistxattr(path, buf, sizeof buf);
    if (n < 0) return fail();
    for (ssize_t i = 0; i < n; ++i)
      if (buf[i] == '\0') buf[i] = '\n';
    write_all(1, buf, static_cast<size_t>(n));
    return 0;
  }
  if (cmd == "hold") {
    const bool rw = argc == 4 && std::string(argv[3]) == "rw";
    int fd = ::open(path, (rw ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return fail();
    write_all(1, "open\n", 5);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string line;
    char c;
    while (::read(0, &c, 1) == 1) {
      if (c != '\n') {
        line += c;
        continue;
      }
      unsigned long long offset = 0, length = 0;
      std::string reply;
      if (std::sscanf(line.c_str(), "read %llu %llu", &offset, &length) == 2) {
        std::vector<unsigned char> buf(length);
        ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
          reply = "error " + std::to_string(errno);
        } else {
          for (ssize_t i = 0; i < n; ++i) reply += {kHex[buf[i] >> 4], kHex[buf[i] & 15]};
        }
      } else if (std::sscanf(line.c_str(), "write %llu", &offset) == 1) {
        const std::string hex = line.substr(line.rfind(' ') + 1);
        std::vector<unsigned char> bytes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
          bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        reply =
            n == static_cast<ssize_t>(bytes.size()) ? "ok" : "error " + std::to_string(n < 0 ? errno : EIO);
      } else {
        reply = "error " + std::to_string(EINVAL);
      }
      reply += '\n';
      write_all(1, reply.data(), reply.size());
      line.clear();
    }
    ::close(fd);
    return 0;
  }
  if (cmd == "timeread") {
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    int64_t first_us = -1;
    for (;;) {
      // The first read asks for one page, so that it measures the first byte.
      ssize_t n = ::read(fd, buf.data(), first_us < 0 ? 4096 : buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail();
      if (first_us < 0)
        first_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
      if (n == 0) break;
      total += static_cast<uint64_t>(n);
    }
    auto all_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    std::printf("%lld %lld %llu\n", static_cast<long long>(first_us), static_cast<long long>(all_us),
                static_cast<unsigned long long>(total));
    return 0;
  }
  std::fprintf(stderr, "cloudfiles_probe: unknown command %s\n", cmd.c_str());
  return 64;
}
