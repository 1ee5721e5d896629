#include "lib/test_hook.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::lib {

namespace {

constexpr std::size_t kMaxRequest = 64u << 10;

void send_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.size() < kMaxRequest) {
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// Whether connecting to the socket at `address` is refused: no program
// listens there any more.
bool nobody_listens(const sockaddr_un& address) {
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool refused = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(probe);
  return refused;
}

}  // namespace

common::Result<std::unique_ptr<TestHook>> TestHook::start(platform::shell::Shell& shell,
                                                          const std::filesystem::path& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket_path.string();
  if (path.empty() || path.size() >= sizeof address.sun_path)
    return common::fail(common::ErrorKind::invalid_argument, "test hook socket path too long: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(common::kind_from_errno(errno), std::strerror(errno));
  // Owner only; every connection's peer is checked as well (serve()).
  auto bind_error = [&] {
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
  };
  int err = bind_error();
  if (err == EADDRINUSE && nobody_listens(address)) {
    // A program killed before its destructor ran left the socket behind.
    (void)platform::file::remove_file(socket_path);
    err = bind_error();
  }
  if (err == 0) {
    if (auto owner_only = platform::file::set_mode(socket_path, 0600); !owner_only)
      err = owner_only.error().code;
    else if (::listen(fd, 4) != 0)
      err = errno;
  }
  if (err != 0) {
    ::close(fd);
    return common::fail(common::kind_from_errno(err), path + ": " + std::strerror(err));
  }
  std::unique_ptr<TestHook> hook(new TestHook(shell, fd, socket_path));
  hook->thread_ = std::thread([raw = hook.get()] { raw->serve(); });
  return hook;
}

TestHook::TestHook(platform::shell::Shell& shell, int fd, std::filesystem::path path)
    : shell_(shell), fd_(fd), path_(std::move(path)) {}

TestHook::~TestHook() {
  ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  (void)platform::file::remove_file(path_);
}

void TestHook::serve() {
  for (;;) {
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
      ::close(client);
      continue;
    }
    const std::string line = read_line(client);
    std::string answer;
    if (line == "windows") {
      for (const std::string& label : shell_.window_labels()) answer += label + "\n";
    } else if (line.starts_with("eval ")) {
      const std::string rest = line.substr(5);
      const auto space = rest.find(' ');
      const std::string label = rest.substr(0, space);
      const std::string script = space == std::string::npos ? std::string() : rest.substr(space + 1);
      auto ran = shell_.eval_script(label, script);
      answer = ran ? "ok\n" : "error " + ran.error().message + "\n";
    } else {
      answer = "error unknown request\n";
    }
    send_all(client, answer);
    ::close(client);
  }
}

}  // namespace rovuvirod::desktop::lib
