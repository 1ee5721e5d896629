// Drives a PeerConnection on a loopback UDP socket with Asio, and runs the
// browser-side scripts (headless Chromium through chromedriver, or werift
// under node) that talk to it.
//
// The script and the test speak one JSON object per line: the script prints
// {"offer": sdp}, the test answers {"answer": sdp}; the script prints
// {"done": ...} at its end.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/platform/webrtc.h"

extern char** environ;

namespace rovuvirod::platform::webrtc::test {

inline SocketAddr to_addr(const asio::ip::udp::endpoint& e) {
  if (e.address().is_v4()) return SocketAddr::v4(e.address().to_v4().to_bytes(), e.port());
  return SocketAddr::v6(e.address().to_v6().to_bytes(), e.port());
}

inline asio::ip::udp::endpoint to_endpoint(const SocketAddr& a) {
  if (a.family == SocketAddr::Family::v4) {
    asio::ip::address_v4::bytes_type b;
    std::copy_n(a.ip.begin(), 4, b.begin());
    return {asio::ip::address_v4(b), a.port};
  }
  return {asio::ip::address_v6(a.ip), a.port};
}

// A child process with its standard input and output on pipes. It leads a
// process group of its own, so that ending it also ends what it started (a
// driver and its browser), whether it finished, failed or hangs.
class Script {
 public:
  Script() = default;
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  ~Script() {
    if (pid_ > 0) {
      // The group is signalled while its leader is not yet reaped, so that
      // its id cannot have gone to another process.
      kill(-pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!exited() && std::chrono::steady_clock::now() < deadline) usleep(10000);
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool start(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawnp(&pid_, args[0], &fa, &attr, args.data(), env.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // A line of the script's output, or nothing when none came in time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || eof_) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  bool write_line(const std::string& line) {
    std::string all = line + "\n";
    size_t at = 0;
    while (at < all.size()) {
      ssize_t n = ::write(in_, all.data() + at, all.size() - at);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  // The exit code, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      usleep(10000);
    }
    return exit_code_;
  }

 private:
  // Whether the child has ended, leaving it to be reaped.
  bool exited() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  int exit_code_ = -1;
  std::string buffer_;
};

// One PeerConnection on one UDP socket, run until `stop` or a deadline.
// The handler sees every event and may write to the peer.
class LoopbackPeer {
 public:
  using Handler = std::function<void(LoopbackPeer&, const Event&)>;

  LoopbackPeer(asio::io_context& io, PeerConnection peer,
               asio::ip::address bind = asio::ip::address_v4::loopback())
      : io_(io), socket_(io, {bind, 0}), timer_(io), peer_(std::move(peer)) {
    local_ = to_addr(socket_.local_endpoint());
  }

  const SocketAddr& local() const { return local_; }
  PeerConnection& peer() { return peer_; }
  void on_event(Handler h) { handler_ = std::move(h); }

  // Queues a message; it goes out in order, as the channel takes it.
  void send(uint16_t channel, std::vector<uint8_t> bytes) {
    outbox_.push_back({channel, std::move(bytes)});
    flush_outbox();
  }
  size_t queued() const { return outbox_.size(); }
  // Called for more messages whenever everything queued was taken; none ends it.
  void set_source(uint16_t channel, std::function<std::optional<std::vector<uint8_t>>()> next) {
    source_channel_ = channel;
    source_ = std::move(next);
    flush_outbox();
  }

  void stop() {
    stopped_ = true;
    timer_.cancel();
    std::error_code ec;
    socket_.cancel(ec);
  }
  // What went out: each datagram split into DTLS records by their headers.
  struct Sent {
    size_t datagrams = 0;
    size_t shared = 0;     // datagrams that carried more than one record
    size_t largest = 0;    // bytes of the largest datagram
    size_t malformed = 0;  // datagrams that are not a whole number of records
  };
  const Sent& sent() const { return sent_; }

  bool stopped() const { return stopped_; }
  const std::optional<common::Error>& failure() const { return failure_; }
  size_t refused_inputs() const { return refused_inputs_; }

  void start() { asio::co_spawn(io_, loop(), asio::detached); }

 private:
  void flush_outbox() {
    for (;;) {
      if (outbox_.empty() && source_) {
        auto more = source_();
        if (!more) {
          source_ = nullptr;
          return;
        }
        outbox_.push_back({source_channel_, std::move(*more)});
      }
      if (outbox_.empty()) return;
      auto r = peer_.write(outbox_.front().first, outbox_.front().second);
      if (!r) {
        failure_ = r.error();
        stop();
        return;
      }
      if (*r == WriteOutcome::not_now) return;
      outbox_.pop_front();
    }
  }

  // Takes output until the peer names its next timeout.
  std::optional<std::chrono::steady_clock::time_point> drain() {
    for (;;) {
      auto out = peer_.poll_output(std::chrono::steady_clock::now());
      if (!out) {
        failure_ = out.error();
        return std::nullopt;
      }
      if (auto* t = std::get_if<Transmit>(&*out)) {
        count(t->bytes);
        std::error_code ec;
        socket_.send_to(asio::buffer(t->bytes), to_endpoint(t->destination), 0, ec);
      } else if (auto* e = std::get_if<Event>(&*out)) {
        if (handler_) handler_(*this, *e);
        if (stopped_) return std::nullopt;
      } else {
        return std::get<Instant>(*out);
      }
    }
  }

  void count(const std::vector<uint8_t>& d) {
    ++sent_.datagrams;
    sent_.largest = std::max(sent_.largest, d.size());
    if (d.empty() || d[0] < 20 || d[0] > 63) return;  // STUN
    size_t records = 0, at = 0;
    while (at + 13 <= d.size()) {
      if (d[at] == 23) ++records;  // handshake flights share datagrams anyway
      at += 13 + (size_t{d[at + 11]} << 8 | d[at + 12]);
    }
    if (at != d.size()) ++sent_.malformed;
    if (records > 1) ++sent_.shared;
  }

  // Datagrams go to the peer as they come; each wakes the main loop.
  asio::awaitable<void> receive() {
    std::vector<uint8_t> buf(65536);
    asio::ip::udp::endpoint from;
    while (!stopped_) {
      std::error_code ec;
      size_t n = co_await socket_.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) break;
      if (ec) continue;
      if (!peer_.handle_input(to_addr(from), local_, {buf.data(), n}, std::chrono::steady_clock::now()))
        ++refused_inputs_;
      timer_.cancel();
    }
  }

  asio::awaitable<void> loop() {
    asio::co_spawn(io_, receive(), asio::detached);
    while (!stopped_) {
      flush_outbox();
      auto next = drain();
      if (!next || stopped_) break;
      flush_outbox();
      timer_.expires_at(*next);
      std::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopped_) break;
      auto now = std::chrono::steady_clock::now();
      if (now >= *next) {
        if (auto t = peer_.handle_timeout(now); !t) {
          failure_ = t.error();
          break;
        }
      }
    }
    stop();
  }

  asio::io_context& io_;
  asio::ip::udp::socket socket_;
  asio::steady_timer timer_;
  PeerConnection peer_;
  SocketAddr local_;
  Handler handler_;
  uint16_t source_channel_ = 0;
  std::function<std::optional<std::vector<uint8_t>>()> source_;
  std::deque<std::pair<uint16_t, std::vector<uint8_t>>> outbox_;
  bool stopped_ = false;
  std::optional<common::Error> failure_;
  size_t refused_inputs_ = 0;
  Sent sent_;
};

}  // namespace rovuvirod::platform::webrtc::test
