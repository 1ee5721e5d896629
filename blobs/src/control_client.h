// The blob service's end of its one connection to the controller: dialling
// with retries, the opening hello, the shared client that writes frames and
// waits for answers to its own requests, and the read loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "json_rpc.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::control_client {

using json_rpc::Json;

inline constexpr size_t kReadBufferSize = 8192;
inline constexpr size_t kHelloLineLimit = 4096;
// After the hello a line may carry a view offer or a gossip message in
// base64; anything longer than this is no frame of ours and ends the loop.
inline constexpr size_t kLineLimit = 4u << 20;

// Reads lines through an 8 KiB buffer; bytes past a line stay for the next.
class LineReader {
 public:
  explicit LineReader(asio::ip::tcp::socket& socket) : socket_(socket) {}
  struct Line {
    std::string text;  // without the line feed
    bool terminated;   // a line feed ended it (else the stream ended)
    bool too_long;     // `limit` bytes came without a line feed
  };
  // None at the end of the stream with nothing buffered.
  asio::awaitable<common::Result<std::optional<Line>>> read_line(size_t limit);

 private:
  asio::ip::tcp::socket& socket_;
  std::string buffer_;
};

// A dialled connection before and during the hello.
struct Connection {
  std::unique_ptr<asio::ip::tcp::socket> socket;
  std::unique_ptr<LineReader> reader;
  std::string binding;  // transport label \0 local port \0 controller port
  std::string address;  // "127.0.0.1:<port>"
};

// Up to 50 attempts, 100 ms apart.
asio::awaitable<common::Result<Connection>> connect(uint16_t port);

// The opening exchange (hello, attest) within 5 seconds.
asio::awaitable<common::Status> run_hello(Connection& c, std::string_view secret);

// HMAC-SHA256 proof over role \0 first \0 second \0 binding.
std::array<uint8_t, 32> proof(std::string_view secret, std::string_view role, std::string_view first,
                              std::string_view second, std::string_view binding);

// Reads one answer line of the opening exchange (at most 4096 bytes) and
// returns the success value of the response with `id`.
asio::awaitable<common::Result<Json>> expect_control_answer(LineReader& reader, std::string_view id,
                                                            std::string_view step);

class ControlClient : public std::enable_shared_from_this<ControlClient> {
 public:
  explicit ControlClient(std::unique_ptr<asio::ip::tcp::socket> socket);
  ~ControlClient();

  // Sends a request and waits for its answer: "{class}: {detail}" for a failure,
  // "control connection closed while awaiting response" when none can come.
  asio::awaitable<common::Result<Json>> request(std::string method, Json params);
  asio::awaitable<common::Status> emit_event(std::optional<std::string> id, std::string event, Json data);
  asio::awaitable<common::Status> respond_error(std::string id, std::string class_word,
                                                std::optional<std::string> detail);
  asio::awaitable<common::Status> respond(std::string id, Json result);
  asio::awaitable<common::Status> write_frame(json_rpc::ControlFrame frame);

  // From the read loop: hands a response to its waiting request.
  void deliver(json_rpc::Response response);
  // Wakes every waiting request with "closed" and refuses new ones.
  void close_pending();

  asio::ip::tcp::socket& socket() { return *socket_; }

 private:
  using Slot = common::async::OneshotSender<std::variant<Json, json_rpc::ErrorInfo>>;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
  std::shared_ptr<common::async::Semaphore> writer_ = std::make_shared<common::async::Semaphore>(1);
  std::mutex pending_mu_;
  std::map<std::string, Slot> pending_;
  bool closed_ = false;
  std::atomic<uint64_t> next_id_{3};
};

// What the read loop hands on: each request to `on_request` (which starts a
// task of its own and returns at once).
using RequestHandler = std::function<void(json_rpc::Request)>;

// Runs until the controller closes the connection, a read fails or a line is
// malformed or too long; logs why, as its target says.
asio::awaitable<void> read_control_frames(std::shared_ptr<ControlClient> client,
                                          std::unique_ptr<LineReader> reader, RequestHandler on_request);

}  // namespace rovuvirod::blobs::control_client
