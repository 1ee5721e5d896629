// The Linux parts every shell shares: single instance over a Unix socket, and
// the window icon.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;

// Whether the process at the other end of a connected Unix socket runs as this user.
bool same_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::geteuid();
}

class SocketGuard final : public SingleInstance {
 public:
  SocketGuard(int fd, std::filesystem::path path, SecondInstanceHandler handler)
      : fd_(fd), path_(std::move(path)), thread_([this, h = std::move(handler)] { serve(h); }) {}
  ~SocketGuard() override {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  void serve(const SecondInstanceHandler& handler) {
    for (;;) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      std::string text;
      if (same_user(client)) {
        // A later start sends at once; one that stalls is dropped.
        timeval timeout{2, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char buf[4096];
        for (ssize_t n;
             text.size() <= kMaxSecondStartMessage && (n = ::read(client, buf, sizeof buf)) != 0;) {
          if (n < 0) {
            if (errno == EINTR) continue;
            text.clear();
            break;
          }
          text.append(buf, std::size_t(n));
        }
      }
      ::close(client);
      if (text.empty()) continue;
      if (auto start = parse_second_start(text)) handler(std::move(start->args), std::move(start->cwd));
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::thread thread_;
};

common::Status send_all(int fd, std::string_view text) {
  for (std::size_t sent = 0; sent < text.size();) {
    ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(common::os_error("send to the first instance", errno));
    sent += std::size_t(n);
  }
  return {};
}

}  // namespace

common::Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    std::string_view identifier, const std::filesystem::path& runtime_dir,
    const std::vector<std::string>& args, SecondInstanceHandler on_second_instance) {
  const std::filesystem::path path = runtime_dir / (std::string(identifier) + ".instance");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return fail(ErrorKind::invalid_argument, "instance socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(common::os_error("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // Only a first instance of this user hears the arguments.
      if (!same_user(fd)) {
        ::close(fd);
        return fail(ErrorKind::permission_denied, path.string() + " belongs to another user");
      }
      std::error_code ec;
      std::string cwd = std::filesystem::current_path(ec).string();
      common::Status sent = send_all(fd, second_start_message(SecondStart{args, std::move(cwd)}));
      ::close(fd);
      if (!sent) return std::unexpected(sent.error());
      return std::unique_ptr<SingleInstance>();
    }
    if (errno == ECONNREFUSED) ::unlink(path.c_str());  // stale: its owner is gone
    // Owner-only from its creation (the umask decides a socket's mode).
    const mode_t old_mask = ::umask(0177);
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int bind_error = errno;
    ::umask(old_mask);
    if (bound && ::chmod(path.c_str(), 0600) == 0 && ::listen(fd, 8) == 0)
      return std::unique_ptr<SingleInstance>(
          std::make_unique<SocketGuard>(fd, path, std::move(on_second_instance)));
    const int err = bound ? errno : bind_error;
    ::close(fd);
    if (bound) ::unlink(path.c_str());
    if (err != EADDRINUSE) return std::unexpected(common::os_error("bind " + path.string(), err));
  }
  return fail(ErrorKind::unavailable, "could not take the single-instance guard");
}

common::Result<IconImage> load_window_icon() {
  // Linux programs carry no icon resources; windows take the desktop's icon.
  return fail(ErrorKind::unsupported, "the program image carries no icon resource on this platform");
}

}  // namespace rovuvirod::platform::shell
