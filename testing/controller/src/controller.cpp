#include "rovuvirod/testing/controller.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "rovuvirod/blobs/control_hello.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/secret.h"
#include "rovuvirod/crypto/sha256.h"

extern char** environ;

namespace rovuvirod::test_controller {

namespace {

std::unexpected<common::Error> fail(std::string text) {
  return common::fail(common::ErrorKind::unavailable, std::move(text));
}

std::string proof(const std::string& secret, std::string_view role, const std::string& a,
                  const std::string& b, const std::string& binding) {
  std::string message = std::string(role) + '\0' + a + '\0' + b + '\0' + binding;
  auto mac = crypto::hmac_sha256(common::byte_view(secret), common::byte_view(message));
  return common::base64url_encode(mac);
}

// One line from fd within the deadline, into `buf`-backed reading.
std::optional<std::string> read_line(int fd, std::string& buf, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char chunk[8192];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

uint16_t port_of(int fd, bool peer) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if ((peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
            : ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
    return 0;
  return ntohs(a.sin_port);
}

}  // namespace

Controller::Controller(ControllerOptions options)
    : secret_(std::move(options.secret)), unix_socket_(std::move(options.unix_socket)) {
  if (!unix_socket_.empty()) {
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (unix_socket_.size() >= sizeof a.sun_path)
      common::fatal("test controller socket path too long", __FILE__, __LINE__);
    std::memcpy(a.sun_path, unix_socket_.data(), unix_socket_.size());
    ::unlink(unix_socket_.c_str());
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      common::fatal("test controller cannot listen on its unix socket", __FILE__, __LINE__);
  } else {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 4) != 0)
      common::fatal("test controller cannot listen on 127.0.0.1", __FILE__, __LINE__);
    port_ = port_of(listen_fd_, false);
  }
  char tmpl[] = "/tmp/rovu-controller-XXXXXX";
  int fd = ::mkstemp(tmpl);
  if (fd >= 0) ::close(fd);
  stderr_path_ = tmpl;
}

Controller::~Controller() {
  close();
  if (pid_ > 0 && !exit_) {
    ::kill(pid_, SIGKILL);
    (void)wait_exit(5s);
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (!unix_socket_.empty()) ::unlink(unix_socket_.c_str());
  if (reader_.joinable()) reader_.join();
  if (conn_fd_ >= 0) ::close(conn_fd_);
  ::unlink(stderr_path_.c_str());
}

common::Status Controller::spawn(const std::string& program, const std::vector<std::string>& env,
                                 const std::vector<std::string>& prefix) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos || kv.starts_with("ROVUVIROD_BLOBS_")) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  if (unix_socket_.empty())
    vars["ROVUVIROD_BLOBS_CONTROL_PORT"] = std::to_string(port_);
  else
    vars["ROVUVIROD_BLOBS_CONTROL_SOCKET"] = unix_socket_;
  vars["ROVUVIROD_BLOBS_CONTROL_SECRET"] = secret_;
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    if (eq == std::string::npos) {
      vars.erase(kv);
    } else {
      vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  std::vector<std::string> flat;
  for (auto& [k, v] : vars) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = prefix;
  args.push_back(program);
  std::vector<char*> argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return fail(fmt::format("cannot start {}: {}", program, std::strerror(rc)));
  exit_.reset();
  return {};
}

common::Status Controller::accept(HelloScript script, std::chrono::milliseconds timeout) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return fail("no connection from the service");
  conn_fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn_fd_ < 0) return fail("accept failed");
  std::string binding;
  if (unix_socket_.empty()) {
    int one = 1;
    ::setsockopt(conn_fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    binding = fmt::format("{}{}{}{}{}", blobs::hello::kTransportLabel, '\0', port_of(conn_fd_, true), '\0',
                          port_of(conn_fd_, false));
  } else {
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(conn_fd_, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return fail("SO_PEERCRED failed");
    binding = fmt::format("{}{}{}{}{}", blobs::hello::kUnixTransportLabel, '\0', peer.pid, '\0', ::getpid());
  }
  auto hello = read_line(conn_fd_, pending_, timeout);
  if (!hello) return fail("no hello from the service");
  Json request = Json::parse(*hello, nullptr, false);
  if (!request.is_object() || request.value("method", "") != "hello")
    return fail("first line is no hello: " + *hello);
  const std::string service_nonce = request["params"].value("nonce", "");
  using F = HelloScript::Fault;
  const std::string key = script.fault == F::wrong_secret ? secret_ + "-wrong" : secret_;
  Json answer = {{"id", "blobs-1"},
                 {"result",
                  {{"nonce", script.controller_nonce},
                   {"proof", proof(key, blobs::hello::kControllerRole, service_nonce, script.controller_nonce,
                                   binding)}}}};
  switch (script.fault) {
    case F::none:
    case F::wrong_secret:
      break;
    case F::bad_proof_text:
      answer["result"]["proof"] = "not+base64url/=";
      break;
    case F::refuse:
      answer = {{"id", "blobs-1"}, {"error", {{"class", "denied"}, {"detail", "no"}}}};
      break;
    case F::oversized:
      return write_line(std::string(5000, ' ') + answer.dump());
    case F::silence:
      return {};
    case F::close:
      ::shutdown(conn_fd_, SHUT_RDWR);
      return {};
    case F::event_first:
      return write_line(Json{{"event", "surprise"}}.dump());
  }
  ROVU_TRY(write_line(answer.dump()));
  if (script.fault != F::none) return {};
  auto attest = read_line(conn_fd_, pending_, timeout);
  if (!attest) return fail("no attest from the service");
  Json a = Json::parse(*attest, nullptr, false);
  const std::string expected =
      proof(secret_, blobs::hello::kServiceRole, script.controller_nonce, service_nonce, binding);
  attest_verified_ = a.is_object() && a.value("id", "") == "blobs-2" && a.value("method", "") == "attest" &&
                     a["params"].value("proof", "") == expected;
  if (!attest_verified_) {
    (void)write_line(
        Json{{"id", "blobs-2"}, {"error", {{"class", "denied"}, {"detail", "bad proof"}}}}.dump());
    return fail("the service's attest does not verify: " + *attest);
  }
  ROVU_TRY(write_line(Json{{"id", "blobs-2"}, {"result", nullptr}}.dump()));
  reader_ = std::thread([this] { read_loop(); });
  return {};
}

common::Status Controller::write_line(const std::string& line) {
  std::lock_guard l(write_mu_);
  std::string bytes = line + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(conn_fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return fail("write to the service failed");
    done += static_cast<size_t>(n);
  }
  return {};
}

common::Status Controller::send_raw(const std::string& bytes) {
  std::lock_guard l(write_mu_);
  if (::send(conn_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return fail("write to the service failed");
  return {};
}

void Controller::read_loop() {
  std::string buf = std::move(pending_);
  for (;;) {
    auto line = read_line(conn_fd_, buf, std::chrono::hours(24));
    if (!line) break;
    Json frame = Json::parse(*line, nullptr, false);
    if (!frame.is_object()) continue;
    if (frame.contains("method") && frame["method"].is_string()) {
      std::function<Json(const Json&)> handler;
      {
        std::lock_guard l(mu_);
        if (auto it = handlers_.find(frame["method"]); it != handlers_.end()) handler = it->second;
      }
      Json answer = handler ? handler(frame.value("params", Json()))
                            : Json{{"error", {{"class", "unsupported"}, {"detail", "no handler"}}}};
      answer["id"] = frame["id"];
      (void)write_line(answer.dump());
      continue;
    }
    std::lock_guard l(mu_);
    if (frame.contains("event")) {
      events_.push_back(frame);
    } else if (frame.contains("id") && frame["id"].is_string()) {
      answers_[frame["id"]] = frame;
      answer_order_.push_back(frame["id"]);
    }
    changed_.notify_all();
  }
  std::lock_guard l(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::string Controller::send_request(const std::string& method, Json params) {
  std::string id;
  {
    std::lock_guard l(mu_);
    id = fmt::format("c-{}", next_id_++);
  }
  (void)write_line(Json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump());
  return id;
}

common::Result<Json> Controller::wait_answer(const std::string& id, std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  if (!changed_.wait_for(l, timeout, [&] { return answers_.contains(id) || closed_; }) ||
      !answers_.contains(id))
    return fail(fmt::format("no answer to {}", id));
  return answers_[id];
}

bool Controller::has_answer(const std::string& id) {
  std::lock_guard l(mu_);
  return answers_.contains(id);
}

common::Result<Json> Controller::call(const std::string& method, Json params,
                                      std::chrono::milliseconds timeout) {
  return wait_answer(send_request(method, std::move(params)), timeout);
}

std::vector<Json> Controller::events() {
  std::lock_guard l(mu_);
  return events_;
}

std::optional<Json> Controller::wait_event(const std::function<bool(const Json&)>& match,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  std::optional<Json> found;
  changed_.wait_for(l, timeout, [&] {
    for (const auto& e : events_)
      if (match(e)) found = e;
    return found.has_value() || closed_;
  });
  return found;
}

void Controller::on_request(const std::string& method, std::function<Json(const Json&)> handler) {
  std::lock_guard l(mu_);
  handlers_[method] = std::move(handler);
}

std::vector<std::string> Controller::answer_order() {
  std::lock_guard l(mu_);
  return answer_order_;
}

void Controller::close() {
  if (conn_fd_ >= 0) ::shutdown(conn_fd_, SHUT_RDWR);
}

std::optional<Exit> Controller::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A descriptor that becomes readable when the child exits; without one
  // (an old kernel) the wait polls.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  std::optional<Exit> result;
  for (;;) {
    int status = 0;
    rusage usage{};
    pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
    if (r == pid_) {
      exit_ = WIFEXITED(status) ? Exit{WEXITSTATUS(status), 0} : Exit{-1, WTERMSIG(status)};
      exit_->cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
      result = exit_;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exit_ = Exit{-1, SIGKILL};
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (exited >= 0) {
      pollfd p{exited, POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    } else {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(10ms, std::chrono::milliseconds(left)));
    }
  }
  if (exited >= 0) ::close(exited);
  return result;
}

void Controller::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

std::string Controller::stderr_text() const {
  std::ifstream in(stderr_path_);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace rovuvirod::test_controller
