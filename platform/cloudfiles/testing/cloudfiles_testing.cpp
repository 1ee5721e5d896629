#include "rovuvirod/platform/cloudfiles_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace rovuvirod::platform::cloudfiles::testing {

namespace {

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t seed_of(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

bool send_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint64_t query_value(std::string_view query, std::string_view key, uint64_t fallback) {
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    auto item = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (item.starts_with(key) && item.size() > key.size() && item[key.size()] == '=') {
      uint64_t v = fallback;
      auto digits = item.substr(key.size() + 1);
      std::from_chars(digits.data(), digits.data() + digits.size(), v);
      return v;
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return fallback;
}

}  // namespace

void fill_content(std::string_view name, uint64_t offset, std::span<uint8_t> out) {
  uint64_t seed = seed_of(name);
  size_t i = 0;
  while (i < out.size()) {
    uint64_t pos = offset + i;
    uint64_t word = mix(seed + pos / 8);
    size_t in_word = pos % 8;
    size_t n = std::min<size_t>(8 - in_word, out.size() - i);
    std::memcpy(out.data() + i, reinterpret_cast<const uint8_t*>(&word) + in_word, n);
    i += n;
  }
}

std::string content(std::string_view name, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  fill_content(name, offset, {reinterpret_cast<uint8_t*>(out.data()), out.size()});
  return out;
}

// --- LoopbackSource ---------------------------------------------------------------

LoopbackSource::LoopbackSource() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 64);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackSource::~LoopbackSource() {
  stopping_ = true;
  uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections_) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void LoopbackSource::add(std::string name, uint64_t size) {
  std::lock_guard lock(mu_);
  sizes_[std::move(name)] = size;
}

uint64_t LoopbackSource::size_of(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = sizes_.find(name);
  return it == sizes_.end() ? 0 : it->second;
}

uint64_t LoopbackSource::served(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = served_.find(name);
  return it == served_.end() ? 0 : it->second;
}

uint64_t LoopbackSource::served_within(std::string_view name, uint64_t from, uint64_t to) const {
  std::lock_guard lock(mu_);
  auto it = sent_ranges_.find(name);
  if (it == sent_ranges_.end()) return 0;
  uint64_t total = 0;
  for (auto [begin, end] : it->second)
    if (std::max(begin, from) < std::min(end, to)) total += std::min(end, to) - std::max(begin, from);
  return total;
}

void LoopbackSource::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    if (stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
    }
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackSource::serve(int fd) {
  struct Closer {
    LoopbackSource* self;
    int fd;
    ~Closer() {
      std::lock_guard lock(self->mu_);
      std::erase(self->open_fds_, fd);
      ::close(fd);
    }
  } closer{this, fd};
  std::string in;
  std::vector<uint8_t> body(1u << 20);
  char buf[4096];
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (stopping_) return;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    // "GET /data/<name>[?query] HTTP/1.1"
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view t(target);
    std::string_view query;
    if (auto q = t.find('?'); q != std::string_view::npos) {
      query = t.substr(q + 1);
      t = t.substr(0, q);
    }
    bool head_only = head.starts_with("HEAD ");
    uint64_t size = 0;
    bool known = false;
    std::string name;
    if (t.starts_with("/data/")) {
      name = std::string(t.substr(6));
      std::lock_guard lock(mu_);
      auto it = sizes_.find(name);
      if (it != sizes_.end()) {
        known = true;
        size = it->second;
      }
    }
    if (!known) {
      const char* answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 12\r\n\r\nno_such_item";
      if (!send_all(fd, answer, std::strlen(answer))) break;
      continue;
    }
    uint64_t start = std::min(query_value(query, "start", 0), size);
    uint64_t stop = std::min(std::max(query_value(query, "end", size), start), size);
    if (int64_t d = delay_ms_.load(); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));
    auto header =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                    stop - start);
    if (!send_all(fd, header.data(), header.size())) break;
    if (head_only) continue;
    auto began = std::chrono::steady_clock::now();
    uint64_t sent = 0;
    bool ok = true;
    for (uint64_t pos = start; pos < stop;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(body.size(), stop - pos));
      fill_content(name, pos, {body.data(), n});
      if (!send_all(fd, body.data(), n)) {
        ok = false;
        break;
      }
      pos += n;
      sent += n;
      {
        std::lock_guard lock(mu_);
        served_[name] += n;
        sent_ranges_[name].emplace_back(pos - n, pos);
      }
      if (uint64_t rate = rate_.load(); rate > 0) {
        auto due = began + std::chrono::microseconds(sent * 1'000'000 / rate);
        std::this_thread::sleep_until(due);
      }
      if (stopping_) {
        ok = false;
        break;
      }
    }
    if (!ok) break;
  }
}

// --- SourceClient -------------------------------------------------------------------

SourceClient::~SourceClient() {
  if (fd_ >= 0) ::close(fd_);
}

common::Status SourceClient::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    return std::unexpected(common::os_error("connect to the source", err));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {};
}

common::Status SourceClient::get(const std::string& path,
                                 const std::function<common::Status(std::span<const uint8_t>)>& chunk,
                                 size_t piece) {
  for (int attempt = 0;; ++attempt) {
    if (fd_ < 0) ROVU_TRY(connect());
    auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    if (send_all(fd_, request.data(), request.size())) break;
    ::close(fd_);
    fd_ = -1;
    if (attempt > 0) return common::fail(common::ErrorKind::unavailable, "the source does not answer");
  }
  std::string head;
  std::vector<uint8_t> buf(std::max<size_t>(piece, 1));
  auto fail = [&](std::string what) {
    ::close(fd_);
    fd_ = -1;
    return common::fail(common::ErrorKind::unavailable, std::move(what));
  };
  size_t end;
  while ((end = head.find("\r\n\r\n")) == std::string::npos) {
    char part[4096];
    ssize_t n = ::recv(fd_, part, sizeof part, 0);
    if (n <= 0) return fail("the source closed the connection");
    head.append(part, static_cast<size_t>(n));
  }
  std::string_view rest = std::string_view(head).substr(end + 4);
  uint64_t length = 0;
  auto cl = head.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) length = std::strtoull(head.c_str() + cl + 16, nullptr, 10);
  bool ok = head.starts_with("HTTP/1.1 200");
  if (rest.size() > length) return fail("the source sent more than asked for");
  size_t filled = 0;
  uint64_t got = 0;
  for (;;) {
    if (filled == buf.size() || (got == length && filled > 0)) {
      if (ok) ROVU_TRY(chunk({buf.data(), filled}));
      filled = 0;
    }
    if (got >= length) break;
    const size_t room = static_cast<size_t>(std::min<uint64_t>(buf.size() - filled, length - got));
    size_t n;
    if (!rest.empty()) {
      // What came with the head starts the body.
      n = std::min(room, rest.size());
      std::memcpy(buf.data() + filled, rest.data(), n);
      rest.remove_prefix(n);
    } else {
      ssize_t r = ::recv(fd_, buf.data() + filled, room, 0);
      if (r <= 0) return fail("the body was cut short");
      n = static_cast<size_t>(r);
    }
    filled += n;
    got += n;
  }
  head.resize(end);
  if (!ok) return common::fail(common::ErrorKind::not_found, head.substr(0, head.find('\r')));
  return {};
}

// --- Child --------------------------------------------------------------------------

common::Result<std::unique_ptr<Child>> Child::spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    return std::unexpected(common::os_error("pipe2", errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(common::os_error("spawn " + argv[0], rc));
  }
  std::unique_ptr<Child> child(new Child());
  child->pid_ = pid;
  child->in_ = in[1];
  child->out_ = out[0];
  return child;
}

Child::~Child() {
  close_stdin();
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (out_ >= 0) ::close(out_);
}

std::string Child::read_line(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd fd{out_, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

bool Child::write_line(const std::string& line) {
  // A child that has gone fails the write, not the test.
  static const bool kIgnored = (std::signal(SIGPIPE, SIG_IGN), true);
  (void)kIgnored;
  const std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Child::kill(int signal) {
  if (!reaped_) ::kill(pid_, signal);
}

int Child::wait() {
  if (!reaped_) {
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return WIFSIGNALED(status_) ? -WTERMSIG(status_) : -1;
}

// --- MountReaper --------------------------------------------------------------------

namespace {
int g_reaper_pipe = -1;
}

void MountReaper::start() {
  if (g_reaper_pipe >= 0) return;
  int fds[2];
  if (::pipe(fds) != 0) return;
  pid_t child = ::fork();
  if (child < 0) return;
  if (child == 0) {
    // Keeps none of the test's descriptors: ctest waits for its output to close.
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != fds[0]) ::close(fd);
    std::string points;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      points.append(buf, static_cast<size_t>(n));
    }
    size_t pos = 0;
    while (pos < points.size()) {
      size_t nl = points.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string point = points.substr(pos, nl - pos);
      pos = nl + 1;
      if (::umount2(point.c_str(), MNT_DETACH) != 0 && errno == EPERM) {
        pid_t p = ::fork();
        if (p == 0) {
          ::execlp("fusermount3", "fusermount3", "-u", "-z", "-q", point.c_str(),
                   static_cast<char*>(nullptr));
          ::_exit(127);
        }
        int status;
        if (p > 0) ::waitpid(p, &status, 0);
      }
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  g_reaper_pipe = fds[1];
}

void MountReaper::watch(const std::filesystem::path& point) {
  if (g_reaper_pipe < 0) return;
  std::string line = point.string() + "\n";
  (void)!::write(g_reaper_pipe, line.data(), line.size());
}

// --- TestProvider -------------------------------------------------------------------

SyncRootInfo test_root_info(std::string id, std::filesystem::path path) {
  SyncRootInfo info;
  info.id = std::move(id);
  info.display_name = path.filename().string();
  info.icon = "/usr/share/icons/rovuvirod.png,0";
  info.version = "0.1.0-test";
  info.hydration_policy = HydrationPolicy::progressive;
  info.population_policy = PopulationPolicy::full;
  info.allow_pinning = true;
  info.path = std::move(path);
  return info;
}

PlaceholderCreateInfo TestProvider::file(std::string name, std::string item, uint64_t size) {
  PlaceholderCreateInfo info;
  info.relative_file_name = std::move(name);
  info.fs_metadata.file_size = static_cast<int64_t>(size);
  info.fs_metadata.basic_info.file_attributes = kAttributeNormal;
  info.file_identity.assign(item.begin(), item.end());
  info.flags = kCreateFlagMarkInSync;
  return info;
}

PlaceholderCreateInfo TestProvider::folder(std::string name, std::string item, bool populated) {
  PlaceholderCreateInfo info;
  info.relative_file_name = std::move(name);
  info.fs_metadata.basic_info.file_attributes = kAttributeDirectory;
  info.file_identity.assign(item.begin(), item.end());
  info.flags = kCreateFlagMarkInSync | (populated ? kCreateFlagDisableOnDemandPopulation : 0);
  return info;
}

TestProvider::TestProvider(std::shared_ptr<Platform> platform, std::filesystem::path root,
                           uint16_t source_port)
    : platform_(std::move(platform)), root_(std::move(root)), port_(source_port) {}

TestProvider::~TestProvider() {
  stop();
}

HResult TestProvider::start(uint32_t connect_flags) {
  auto id = fmt::format("Test!{}!{}", current_user_sid(), root_.filename().string());
  if (!platform_->sync_root_info(id)) {
    if (HResult hr = platform_->register_sync_root(test_root_info(id, root_)); failed(hr)) return hr;
  }
  CallbackTable table;
  auto add = [&](CallbackType type, Callback cb) { table.push_back({type, std::move(cb)}); };
  add(CallbackType::fetch_data, [this](auto& i, auto& p) { on_fetch_data(i, p); });
  add(CallbackType::fetch_placeholders, [this](auto& i, auto& p) { on_fetch_placeholders(i, p); });
  add(CallbackType::notify_file_open_completion, [this](auto& i, auto& p) {
    std::this_thread::sleep_for(open_notice_pause.load());
    record(CallbackType::notify_file_open_completion, i, p);
  });
  for (auto type : {CallbackType::cancel_fetch_data, CallbackType::notify_file_close_completion,
                    CallbackType::notify_delete_completion, CallbackType::notify_rename_completion})
    add(type, [this, type](auto& i, auto& p) { record(type, i, p); });
  add(CallbackType::notify_delete, [this](auto& i, auto& p) {
    record(CallbackType::notify_delete, i, p);
    OperationInfo op{OperationType::ack_delete, i.connection_key, i.transfer_key};
    OperationParameters params = AckDeleteParams{0, delete_status.load()};
    (void)platform_->execute(op, params);  // a cancelled request has nobody left to answer
  });
  add(CallbackType::notify_rename, [this](auto& i, auto& p) {
    record(CallbackType::notify_rename, i, p);
    OperationInfo op{OperationType::ack_rename, i.connection_key, i.transfer_key};
    OperationParameters params = AckRenameParams{0, rename_status.load()};
    (void)platform_->execute(op, params);  // a cancelled request has nobody left to answer
  });
  auto key = platform_->connect_sync_root(root_, std::move(table), connect_flags);
  if (!key) return key.error();
  key_ = *key;
  connected_ = true;
  return kOk;
}

void TestProvider::stop() {
  if (connected_) (void)platform_->disconnect_sync_root(key_);  // the platform may have ended it
  connected_ = false;
}

void TestProvider::set_listing(const std::string& relative, std::vector<PlaceholderCreateInfo> entries) {
  std::lock_guard lock(mu_);
  listings_[relative] = std::move(entries);
}

void TestProvider::record(CallbackType type, const CallbackInfo& info, const CallbackParameters& params) {
  SeenCallback s;
  s.type = type;
  s.path = info.normalized_path;
  s.process_id = info.process_info ? info.process_info->process_id : 0;
  s.identity.assign(info.file_identity.begin(), info.file_identity.end());
  s.params = params;
  s.transfer_key = info.transfer_key;
  std::lock_guard lock(mu_);
  seen_.push_back(std::move(s));
}

std::vector<SeenCallback> TestProvider::seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t TestProvider::count(CallbackType type) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& s : seen_) n += s.type == type;
  return n;
}

void TestProvider::clear_seen() {
  std::lock_guard lock(mu_);
  seen_.clear();
}

void TestProvider::on_fetch_data(const CallbackInfo& info, const CallbackParameters& params) {
  record(CallbackType::fetch_data, info, params);
  if (!answer_fetches) return;
  OperationInfo op{OperationType::transfer_data, info.connection_key, info.transfer_key};
  const auto& f = params.fetch_data;
  if (NtStatus status = fetch_status.load(); status != kStatusSuccess) {
    OperationParameters p = TransferDataParams{0, status, {}, f.required_file_offset, f.required_length};
    (void)platform_->execute(op, p);  // a cancelled request has nobody left to answer
    return;
  }
  std::string item(info.file_identity.begin(), info.file_identity.end());
  uint64_t size = static_cast<uint64_t>(info.file_size);
  uint64_t start = static_cast<uint64_t>(f.required_file_offset);
  uint64_t end = start + static_cast<uint64_t>(f.required_length);
  if (read_ahead && f.optional_length > 0)
    end = std::max(end, static_cast<uint64_t>(f.optional_file_offset + f.optional_length));
  end = std::min(end, size);
  {
    std::lock_guard lock(mu_);
    ++in_flight_[item];
  }
  // The last fetch of an item in flight forgets what was sent: the platform
  // may drop the data after it (a dehydration), and then it is fetched anew.
  struct Done {
    TestProvider* self;
    std::string item;
    ~Done() {
      std::lock_guard turn(self->transfer_mu_);
      std::lock_guard lock(self->mu_);
      if (--self->in_flight_[item] == 0) self->sent_.erase(item);
    }
  } done{this, item};
  std::lock_guard turn(transfer_mu_);
  auto& sent = sent_[item];
  SourceClient client(port_);
  const uint64_t step = piece_size.load();
  const uint64_t required_end = static_cast<uint64_t>(f.required_file_offset + f.required_length);
  // What was sent and has been dropped since (a dehydration while another
  // fetch of the item was still in flight) is sent again.
  if (!sent.empty()) {
    uint64_t total = 0;
    for (auto& [from, to] : sent) total += to - from;
    auto placed = platform_->placeholder_info(std::filesystem::path(info.normalized_path));
    if (!placed || static_cast<uint64_t>(placed->on_disk_data_size) < total) sent.clear();
  }
  // A read that an earlier fetch's read-ahead has served already asks for
  // nothing more: the next read past the data raises a fetch of its own.
  if (auto it = sent.upper_bound(start); it != sent.begin() && std::prev(it)->second >= required_end) return;
  for (uint64_t pos = start; pos < end;) {
    // Skip what was transferred already.
    auto it = sent.upper_bound(pos);
    if (it != sent.begin() && std::prev(it)->second > pos) {
      pos = std::prev(it)->second;
      continue;
    }
    uint64_t stop = end;
    if (it != sent.end()) stop = std::min(stop, std::max(it->first, pos + 1));
    // One request for the whole span; each piece goes to the platform as soon
    // as it is complete, so the source keeps sending meanwhile.
    uint64_t at = pos;
    bool refused = false;
    auto hand_over = [&](std::span<const uint8_t> data) -> bool {
      OperationParameters p = TransferDataParams{0, kStatusSuccess, data, static_cast<int64_t>(at),
                                                 static_cast<int64_t>(data.size())};
      if (failed(platform_->execute(op, p))) return false;
      // Adjacent pieces make one range, so a later read finds what covers it.
      if (auto next = sent.lower_bound(at); next != sent.begin() && std::prev(next)->second == at)
        std::prev(next)->second = at + data.size();
      else
        sent[at] = at + data.size();
      at += data.size();
      return true;
    };
    // The client hands over whole pieces (the tail excepted): each goes to the
    // platform from the buffer it was received into.
    auto got = client.get(
        fmt::format("/data/{}?start={}&end={}", item, pos, stop),
        [&](std::span<const uint8_t> data) -> common::Status {
          if (!hand_over(data)) {
            refused = true;
            return common::fail(common::ErrorKind::cancelled, "transfer refused");
          }
          return common::Status{};
        },
        static_cast<size_t>(step));
    if (refused) return;
    if (!got || at != stop) {
      if (at < required_end) {
        OperationParameters p = TransferDataParams{
            0, kStatusCloudFileNetworkUnavailable, {}, f.required_file_offset, f.required_length};
        (void)platform_->execute(op, p);  // a cancelled request has nobody left to answer
      }
      return;
    }
    pos = stop;
  }
}

void TestProvider::on_fetch_placeholders(const CallbackInfo& info, const CallbackParameters& params) {
  record(CallbackType::fetch_placeholders, info, params);
  std::filesystem::path full(info.normalized_path);
  std::string relative = full == root_ ? std::string() : full.lexically_relative(root_).string();
  std::vector<PlaceholderCreateInfo> entries;
  {
    std::lock_guard lock(mu_);
    auto it = listings_.find(relative);
    if (it != listings_.end()) entries = it->second;
  }
  OperationInfo op{OperationType::transfer_placeholders, info.connection_key, info.transfer_key};
  TransferPlaceholdersParams p;
  p.flags = kTransferPlaceholdersFlagDisableOnDemandPopulation;
  p.placeholder_total_count = static_cast<int64_t>(entries.size());
  p.placeholders = entries;
  OperationParameters params_variant = p;
  (void)platform_->execute(op, params_variant);  // a cancelled request has nobody left to answer
}

}  // namespace rovuvirod::platform::cloudfiles::testing
