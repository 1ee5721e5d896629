/*
 * Opens the control connection to the controller, has both ends prove that they know the same
 * secret, and then carries JSON frames, one per line. connect() dials and records a binding text
 * for the connection, and run_hello() must succeed on it before other frames are exchanged. After
 * that read_control_frames() is the one reader: it passes requests to the handler and hands
 * answers to the request() calls waiting in the pending map. Writers share the socket through a
 * permit. RequestGate limits the requests running at once, and a request that waits for an answer
 * lends its place so that the reader can go on.
 */
#include "control_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "rovuvirod/blobs/control_hello.h"
#include "rovuvirod/common/async/request.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/log.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/crypto/random.h"
#include "rovuvirod/crypto/secret.h"
#include "rovuvirod/crypto/sha256.h"

namespace rovuvirod::blobs::control_client {

using namespace asio::experimental::awaitable_operators;
using common::ErrorKind;

namespace {

constexpr std::string_view kTarget = "rovuvirod_blobs::control_client";
constexpr int kAttempts = 50;
constexpr auto kRetryWait = std::chrono::milliseconds(100);
constexpr auto kHelloDeadline = std::chrono::seconds(5);

// The kind matters to callers: read_control_frames() takes "cancelled" as a stop from outside and
// returns it as it is, while other read errors are reported as a broken connection.
common::Error from_asio(const std::error_code& ec) {
  const ErrorKind kind = ec == asio::error::eof                 ? ErrorKind::unavailable
                         : ec == asio::error::operation_aborted ? ErrorKind::cancelled
                                                                : ErrorKind::io;
  return common::Error{kind, ec.message()};
}

}  // namespace

// Bytes past the newline stay in buffer_ for the next call, so one LineReader has to serve the
// connection for its whole life. An empty optional means the stream ended with nothing left over.
asio::awaitable<common::Result<std::optional<LineReader::Line>>> LineReader::read_line(size_t limit) {
  for (;;) {
    const size_t scan = std::min(buffer_.size(), limit);
    // The newline itself must lie within the limit. With a limit of 10, nine characters and a
    // newline make a line, while ten characters without one are reported as too long.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos && nl < scan) {
      Line line{buffer_.substr(0, nl), true, false};
      buffer_.erase(0, nl + 1);
      co_return std::optional<Line>(std::move(line));
    }
    if (buffer_.size() >= limit) {
      Line line{buffer_.substr(0, limit), false, true};
      buffer_.erase(0, limit);
      co_return std::optional<Line>(std::move(line));
    }
    char chunk[kReadBufferSize];
    std::error_code ec;
    // The buffer is shorter than the limit here, so there is room for at least one byte, and a
    // read does not take the buffer past the limit.
    const size_t room = std::min(sizeof chunk, limit - buffer_.size());
    size_t n = co_await socket_.async_read_some(asio::buffer(chunk, room),
                                                asio::redirect_error(asio::use_awaitable, ec));
    // Appended before the error is looked at, so bytes that came along with it are kept.
    buffer_.append(chunk, n);
    if (ec == asio::error::eof) {
      if (buffer_.empty()) co_return std::optional<Line>();
      // The last piece before the end of the stream is handed out with `terminated` false. The
      // next call then finds the buffer empty and reports the end.
      Line line{std::move(buffer_), false, false};
      buffer_.clear();
      co_return std::optional<Line>(std::move(line));
    }
    if (ec) co_return std::unexpected(from_asio(ec));
  }
}

namespace {

// One attempt over TCP: the socket with send coalescing off, and its binding.
asio::awaitable<std::error_code> dial_tcp(uint16_t port, Connection& c) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect({asio::ip::address_v4::loopback(), port},
                                asio::redirect_error(asio::use_awaitable, ec));
  // Each step runs only if the ones before it worked, so `ec` keeps the first error and one test
  // at the end is enough.
  if (!ec) socket.set_option(asio::ip::tcp::no_delay(true), ec);
  asio::ip::tcp::endpoint local, peer;
  if (!ec) local = socket.local_endpoint(ec);
  if (!ec) peer = socket.remote_endpoint(ec);
  if (ec) co_return ec;
  // The zero bytes keep the fields apart: without them ports 1 and 23 would read like 12 and 3.
  // The own port comes first, and the controller has to arrive at the same text for the proofs to
  // match.
  c.binding = fmt::format("{}{}{}{}{}", hello::kTransportLabel, '\0', local.port(), '\0', peer.port());
  c.socket = std::make_unique<Socket>(std::move(socket));
  co_return ec;
}

// One attempt over a unix socket; the binding names both processes.
asio::awaitable<std::error_code> dial_unix(const std::string& path, Connection& c) {
  asio::local::stream_protocol::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  co_await socket.async_connect(asio::local::stream_protocol::endpoint(path),
                                asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return ec;
  ucred peer{};
  socklen_t len = sizeof peer;
  // The kernel supplies the process id of the other end, so the binding does not rest on anything
  // the peer says about itself.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0)
    co_return std::error_code(errno, std::system_category());
  c.binding = fmt::format("{}{}{}{}{}", hello::kUnixTransportLabel, '\0', ::getpid(), '\0', peer.pid);
  c.socket = std::make_unique<Socket>(std::move(socket));
  co_return ec;
}

}  // namespace

asio::awaitable<common::Result<Connection>> connect(uint16_t port,
                                                    const std::optional<std::string>& socket_path) {
  auto ex = co_await asio::this_coro::executor;
  Connection c;
  c.address = socket_path ? *socket_path : fmt::format("127.0.0.1:{}", port);
  std::error_code last;
  for (int attempt = 1;; ++attempt) {
    std::error_code ec = socket_path ? co_await dial_unix(*socket_path, c) : co_await dial_tcp(port, c);
    if (!ec) {
      // The reader refers to the socket. As the socket lives on the heap behind a unique_ptr, the
      // Connection can be moved without the reader losing it.
      c.reader = std::make_unique<LineReader>(*c.socket);
      co_return c;
    }
    last = ec;
    // Leaves before the wait, so the last failure is reported without another pause.
    if (attempt == kAttempts) break;
    asio::steady_timer wait(ex, kRetryWait);
    co_await wait.async_wait(asio::use_awaitable);
  }
  co_return common::fail(ErrorKind::unavailable, fmt::format("could not connect to control address {}: {}",
                                                             c.address, last.message()));
}

// The role word is part of the message, so the proof of one end cannot be sent back as the proof
// of the other. The argument order counts: both ends must pass the nonces alike for a given role.
std::array<uint8_t, 32> proof(std::string_view secret, std::string_view role, std::string_view first,
                              std::string_view second, std::string_view binding) {
  std::string message;
  // The 3 is for the zero bytes between the four parts.
  message.reserve(role.size() + first.size() + second.size() + binding.size() + 3);
  message.append(role).push_back('\0');
  message.append(first).push_back('\0');
  message.append(second).push_back('\0');
  message.append(binding);
  return crypto::hmac_sha256(common::byte_view(secret), common::byte_view(message));
}

// Reads exactly one line and accepts only the answer to `id`. During the hello nothing else is
// expected, so a request, an event or an answer to another id is an error.
asio::awaitable<common::Result<Json>> expect_control_answer(LineReader& reader, std::string_view id,
                                                            std::string_view step) {
  auto line = co_await reader.read_line(kHelloLineLimit);
  if (!line) co_return std::unexpected(std::move(line).error());
  // An answer cut off by the end of the stream is treated like no answer, even if its text would
  // parse.
  if (!*line || !(*line)->terminated) {
    if (*line && (*line)->too_long)
      co_return common::fail(ErrorKind::resource_exhausted,
                             fmt::format("controller's {} answer exceeds {} bytes", step, kHelloLineLimit));
    co_return common::fail(ErrorKind::unavailable,
                           fmt::format("controller closed the control connection during {}", step));
  }
  std::string_view text = (*line)->text;
  if (!common::is_valid_utf8(text))
    co_return common::fail(ErrorKind::invalid_argument, "stream did not contain valid UTF-8");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  auto frame = json_rpc::classify_control_frame(text);
  if (!frame) co_return std::unexpected(std::move(frame).error());
  auto* response = std::get_if<json_rpc::Response>(&*frame);
  if (!response || response->id != id) {
    co_return common::fail(
        ErrorKind::invalid_argument,
        fmt::format("expected the controller's {} answer, got {}", step, json_rpc::debug_frame(*frame)));
  }
  if (auto* info = std::get_if<json_rpc::ErrorInfo>(&response->result)) {
    co_return common::fail(
        ErrorKind::permission_denied,
        fmt::format("controller refused the {}: {}: {}", step, info->class_word, info->detail.value_or("")));
  }
  co_return std::get<Json>(std::move(response->result));
}

namespace {

// The line is taken by value so that the coroutine owns the bytes until the write has completed.
// The newline is added first, so text and line end go out in one write.
asio::awaitable<common::Status> write_line(Socket& socket, std::string line) {
  line.push_back('\n');
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(from_asio(ec));
  co_return common::Status{};
}

asio::awaitable<common::Status> exchange(Connection& c, std::string_view secret) {
  std::array<uint8_t, 16> nonce_bytes;
  // A fresh nonce for each connection means that a proof recorded from an earlier hello does not
  // match this one.
  crypto::random_bytes(nonce_bytes);
  const std::string nonce = common::base64url_encode(nonce_bytes);
  Json hello_params = {{"nonce", nonce}, {"protocolVersion", hello::kProtocolVersion}};
  // GCC 12 destroys class temporaries of a co_await expression twice: name them.
  const json_rpc::ControlFrame hello_frame = json_rpc::Request{"blobs-1", "hello", std::move(hello_params)};
  std::string hello_line = json_rpc::encode_control_frame(hello_frame);
  auto sent = co_await write_line(*c.socket, std::move(hello_line));
  if (!sent) co_return sent;
  auto answered = co_await expect_control_answer(*c.reader, "blobs-1", "hello");
  if (!answered) co_return std::unexpected(std::move(answered).error());
  const Json& answer = *answered;
  auto nonce_it = answer.is_object() ? answer.find("nonce") : answer.end();
  if (!answer.is_object() || nonce_it == answer.end() || !nonce_it->is_string())
    co_return common::fail(ErrorKind::permission_denied, "controller's hello answer carries no nonce");
  const std::string controller_nonce = nonce_it->get<std::string>();
  auto proof_it = answer.find("proof");
  std::optional<std::vector<uint8_t>> their_proof;
  if (proof_it != answer.end() && proof_it->is_string()) {
    auto decoded = common::base64url_decode(proof_it->get<std::string>());
    // A proof that does not decode is left unset and reported like a missing one.
    if (decoded) their_proof = std::move(*decoded);
  }
  if (!their_proof)
    co_return common::fail(ErrorKind::permission_denied, "controller's hello answer carries no proof");
  // The controller has to prove itself first; if this check fails, the function returns before the
  // service's own proof is sent. The nonces change places between the two proofs: here the
  // service's comes first, below the controller's.
  const auto expected = proof(secret, hello::kControllerRole, nonce, controller_nonce, c.binding);
  // The lengths are compared first; the bytes are then compared in constant time, so that the
  // duration does not tell how many of them matched.
  if (their_proof->size() != expected.size() || !crypto::constant_time_equal(*their_proof, expected))
    co_return common::fail(ErrorKind::permission_denied, "controller's hello proof does not verify");
  const auto ours = proof(secret, hello::kServiceRole, controller_nonce, nonce, c.binding);
  Json attest_params = {{"proof", common::base64url_encode(ours)}};
  const json_rpc::ControlFrame attest_frame =
      json_rpc::Request{"blobs-2", "attest", std::move(attest_params)};
  std::string attest_line = json_rpc::encode_control_frame(attest_frame);
  sent = co_await write_line(*c.socket, std::move(attest_line));
  if (!sent) co_return sent;
  // Only the absence of an error counts here; the content of the result is not looked at.
  auto attested = co_await expect_control_answer(*c.reader, "blobs-2", "attest");
  if (!attested) co_return std::unexpected(std::move(attested).error());
  co_return common::Status{};
}

}  // namespace

asio::awaitable<common::Status> run_hello(Connection& c, std::string_view secret) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kHelloDeadline);
  // One deadline of five seconds covers both round trips together, so a controller that answers
  // the hello slowly leaves less time for the attest step.
  auto r = co_await (exchange(c, secret) || deadline.async_wait(asio::use_awaitable));
  if (r.index() == 1) {
    // The exchange was abandoned mid-read: the connection is of no further use.
    std::error_code ignored;
    c.socket->close(ignored);
    co_return common::fail(ErrorKind::timeout, fmt::format("control hello with {} timed out", c.address));
  }
  co_return std::get<0>(std::move(r));
}

RequestGate::Place& RequestGate::Place::operator=(Place&& o) noexcept {
  // A place still held is given back before the new one is taken over; otherwise it would stay
  // counted as running.
  leave();
  gate_ = std::move(o.gate_);
  return *this;
}

void RequestGate::Place::leave() {
  // The pointer is moved out first, which leaves gate_ null. A second call then changes nothing,
  // and a place is given back only once.
  if (auto g = std::move(gate_)) g->changed(-1, 0);
}

RequestGate::Loan::~Loan() {
  if (gate_) gate_->changed(0, -1);
}

// Both counts change under one lock, and then the waiter is woken to look again. Callers pass +1
// or -1 for the count they mean and 0 for the other.
void RequestGate::changed(int running, int lent) {
  std::lock_guard l(mu_);
  running_ += running;
  lent_ += lent;
  waiters_.wake_all();  // the read loop is the one waiter
}

asio::awaitable<RequestGate::Place> RequestGate::enter() {
  auto self = shared_from_this();
  for (;;) {
    {
      std::lock_guard l(mu_);
      // With 4 places, 4 running and 1 lent, 4 < 5 lets a fifth request in. When the loan ends 5
      // are running against 4 places, so the next one waits until fewer than 4 are left.
      if (running_ < places_ + lent_) {
        ++running_;
        co_return Place(self);
      }
    }
    std::error_code ec;
    // The wait only tells that a place may be free. Taking it happens back at the top, where the
    // condition is tested again under the lock.
    co_await common::async::detail::async_wait_until(
        self, mu_, waiters_, [this] { return running_ < places_ + lent_; },
        asio::redirect_error(asio::use_awaitable, ec));
    if (ec) throw std::system_error(ec);
  }
}

// Must be called on a gate owned by a shared_ptr, as the loan keeps the gate alive until its
// destructor takes the count back.
RequestGate::Loan RequestGate::lend() {
  changed(0, 1);
  return Loan(shared_from_this());
}

size_t RequestGate::running() const {
  std::lock_guard l(mu_);
  return running_;
}

ControlClient::ControlClient(std::unique_ptr<Socket> socket, size_t request_places)
    : socket_(std::move(socket)), gate_(std::make_shared<RequestGate>(request_places)) {}

ControlClient::~ControlClient() {
  close_pending();
}

asio::awaitable<common::Status> ControlClient::write_frame(json_rpc::ControlFrame frame) {
  std::string line = json_rpc::encode_control_frame(frame);
  // The permit is held until the write is done, so lines of different coroutines do not mix on the
  // socket. Encoding happens before it, which keeps the time under the permit short.
  auto permit = co_await writer_->acquire();
  co_return co_await write_line(*socket_, std::move(line));
}

asio::awaitable<common::Result<Json>> ControlClient::request(std::string method, Json params) {
  const std::string id = fmt::format("blobs-{}", next_id_.fetch_add(1));
  auto ends = common::async::oneshot<std::variant<Json, json_rpc::ErrorInfo>>();
  auto reply = std::move(ends.second);
  {
    // The slot is registered before the frame is written, since the answer may arrive before the
    // write returns here. closed_ is tested under the same lock that close_pending() takes, so no
    // slot can be added after the slots were dropped and then wait forever.
    std::lock_guard l(pending_mu_);
    if (closed_)
      co_return common::fail(ErrorKind::unavailable, "control connection closed while awaiting response");
    pending_.emplace(id, std::move(ends.first));
  }
  json_rpc::ControlFrame frame = json_rpc::Request{id, std::move(method), std::move(params)};
  auto written = co_await write_frame(std::move(frame));
  if (!written) {
    std::lock_guard l(pending_mu_);
    // No answer will come for a frame that was not written, so its slot is taken out again.
    pending_.erase(id);
    co_return std::unexpected(std::move(written).error());
  }
  std::optional<std::variant<Json, json_rpc::ErrorInfo>> outcome;
  {
    // The answer comes through the read loop, which must not wait for the
    // place this request may hold.
    auto loan = gate_->lend();
    outcome = co_await reply.recv();
  }
  // An empty outcome means the sender was dropped unused, which is what close_pending() does to
  // the slots it clears.
  if (!outcome)
    co_return common::fail(ErrorKind::unavailable, "control connection closed while awaiting response");
  // Whatever class the controller gave, the error kind is "unavailable"; the class survives only
  // at the front of the message, as in "protocol: some detail".
  if (auto* info = std::get_if<json_rpc::ErrorInfo>(&*outcome))
    co_return common::fail(ErrorKind::unavailable,
                           fmt::format("{}: {}", info->class_word, info->detail.value_or("")));
  co_return std::get<Json>(std::move(*outcome));
}

asio::awaitable<common::Status> ControlClient::emit_event(std::optional<std::string> id, std::string event,
                                                          Json data) {
  json_rpc::ControlFrame frame = json_rpc::Event{std::move(id), std::move(event), std::move(data)};
  co_return co_await write_frame(std::move(frame));
}

asio::awaitable<common::Status> ControlClient::respond_error(std::string id, std::string class_word,
                                                             std::optional<std::string> detail) {
  json_rpc::ControlFrame frame =
      json_rpc::Response{std::move(id), json_rpc::ErrorInfo{std::move(class_word), std::move(detail)}};
  co_return co_await write_frame(std::move(frame));
}

asio::awaitable<common::Status> ControlClient::respond(std::string id, Json result) {
  json_rpc::ControlFrame frame = json_rpc::Response{std::move(id), std::move(result)};
  co_return co_await write_frame(std::move(frame));
}

// The slot leaves the map under the lock and is used after it, so the waiting side does not resume
// with pending_mu_ held. An unknown id returns false, and so does a second answer to the same id.
bool ControlClient::deliver(json_rpc::Response response) {
  Slot slot;
  {
    std::lock_guard l(pending_mu_);
    auto it = pending_.find(response.id);
    if (it == pending_.end()) return false;
    slot = std::move(it->second);
    pending_.erase(it);
  }
  slot.send(std::move(response.result));
  return true;
}

void ControlClient::close_pending() {
  // Declared before the lock and so destroyed after it: the dropped senders wake their requests
  // once pending_mu_ is free again. A second call finds the map empty and does no harm.
  std::map<std::string, Slot> dropped;
  std::lock_guard l(pending_mu_);
  closed_ = true;
  dropped.swap(pending_);
}

asio::awaitable<common::Status> read_control_frames(std::shared_ptr<ControlClient> client,
                                                    std::unique_ptr<LineReader> reader,
                                                    RequestHandler on_request) {
  // A controller that breaks the framing is no controller to go on with; the
  // service ends with the reason instead of as if it had been closed.
  auto broken = [](std::string why) -> common::Status {
    std::string text = "control frame parse error: " + why;
    ROVU_LOG_ERROR(kTarget, text);
    return common::fail(ErrorKind::invalid_argument, std::move(text));
  };
  // The end of the stream counts as a normal finish and returns success, unlike `broken`.
  auto closed = []() -> common::Status {
    ROVU_LOG_INFO(kTarget, "control socket closed by controller");
    return {};
  };
  for (;;) {
    auto line = co_await reader->read_line(kLineLimit);
    // Stopped from outside (the shutdown on a signal): nothing was wrong with the connection.
    if (!line && line.error().kind == ErrorKind::cancelled)
      co_return std::unexpected(std::move(line).error());
    if (!line) co_return broken(line.error().message);
    if (!*line) co_return closed();
    if ((*line)->too_long) co_return broken(fmt::format("control line exceeds {} bytes", kLineLimit));
    std::string_view text = (*line)->text;
    // Takes off the carriage return of a line that ended in CRLF.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!common::is_valid_utf8(text)) co_return broken("stream did not contain valid UTF-8");
    // Blank lines between frames are skipped. Blank text without a newline is just the tail of a
    // stream that has ended.
    if (text.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) {
      if ((*line)->terminated) continue;
      co_return closed();
    }
    auto frame = json_rpc::classify_control_frame(text);
    if (!frame) co_return broken(frame.error().message);
    if (auto* request = std::get_if<json_rpc::Request>(&*frame)) {
      // While all places are taken the loop stops here and reads no further line, which holds the
      // controller back. Answers come through this same loop, so without the loans a request
      // waiting for its answer could block the loop that has to deliver it. The handler receives
      // the place and keeps it for as long as the request counts as running.
      auto place = co_await client->gate()->enter();
      on_request(std::move(*request), std::move(place));
    } else if (auto* response = std::get_if<json_rpc::Response>(&*frame)) {
      // Both values are copied out first because deliver() takes the response by move, and they
      // are needed if nobody was waiting for it.
      std::string id = response->id;
      const bool with_method = response->with_method;
      // A request whose method is no text reads as an answer; the
      // controller waiting on it hears why instead of nothing.
      if (!client->deliver(std::move(*response)) && with_method) {
        std::string class_word = "protocol";
        std::optional<std::string> detail = "request method is not a string";
        (void)co_await client->respond_error(std::move(id), std::move(class_word), std::move(detail));
      }
    } else {
      // An event from the controller is still a well-formed frame, so it is logged and the loop
      // goes on.
      ROVU_LOG_WARN(kTarget, fmt::format("unexpected event from controller: {}",
                                         std::get<json_rpc::Event>(*frame).event));
    }
    // A last line without a newline is still handled as a frame; only then does the loop end.
    if (!(*line)->terminated) co_return closed();
  }
}

}  // namespace rovuvirod::blobs::control_client
