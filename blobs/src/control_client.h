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
#include <asio/generic/stream_protocol.hpp>

#include "json_rpc.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::control_client {

using json_rpc::Json;

// The control connection: TCP to 127.0.0.1, or a unix socket.
using Socket = asio::generic::stream_protocol::socket;

inline constexpr size_t kReadBufferSize = 8192;
inline constexpr size_t kHelloLineLimit = 4096;
// After the hello a line may carry a view offer or a gossip message in
// base64; anything longer than this is no frame of ours and ends the loop.
inline constexpr size_t kLineLimit = 4u << 20;

// Reads lines through an 8 KiB buffer; bytes past a line stay for the next.
class LineReader {
 public:
  explicit LineReader(Socket& socket) : socket_(socket) {}
  struct Line {
    std::string text;  // without the line feed
    bool terminated;   // a line feed ended it (else the stream ended)
    bool too_long;     // `limit` bytes came without a line feed
  };
  // None at the end of the stream with nothing buffered.
  asio::awaitable<common::Result<std::optional<Line>>> read_line(size_t limit);

 private:
  Socket& socket_;
  std::string buffer_;
};

// A dialled connection before and during the hello.
struct Connection {
  std::unique_ptr<Socket> socket;
  std::unique_ptr<LineReader> reader;
  std::string binding;  // see control_hello.h
  std::string address;  // "127.0.0.1:<port>", or the socket's path
};

// Up to 50 attempts, 100 ms apart, to 127.0.0.1:`port`, or to the unix
// socket `socket_path` when one is given.
asio::awaitable<common::Result<Connection>> connect(uint16_t port,
                                                    const std::optional<std::string>& socket_path = {});

// The opening exchange (hello, attest) within 5 seconds.
asio::awaitable<common::Status> run_hello(Connection& c, std::string_view secret);

// HMAC-SHA256 proof over role \0 first \0 second \0 binding.
std::array<uint8_t, 32> proof(std::string_view secret, std::string_view role, std::string_view first,
                              std::string_view second, std::string_view binding);

// Reads one answer line of the opening exchange (at most 4096 bytes) and
// returns the success value of the response with `id`.
asio::awaitable<common::Result<Json>> expect_control_answer(LineReader& reader, std::string_view id,
                                                            std::string_view step);

// Bounds the controller's requests that run at once. The read loop takes a
// place for each request before it reads on, so while every place is taken
// the socket is not read: a controller that pipelines without end waits in
// its own writes, memory stays flat, and requests start in the order they
// came. A request that waits for the controller's answer to one of the
// service's own requests lends its place back for the wait, so that answer
// can always be read.
class RequestGate : public std::enable_shared_from_this<RequestGate> {
 public:
  explicit RequestGate(size_t places) : places_(places) {}

  // Held by a running request; leaving frees the place. Move-only.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&&) noexcept;
    ~Place() { leave(); }

   private:
    friend class RequestGate;
    explicit Place(std::shared_ptr<RequestGate> g) : gate_(std::move(g)) {}
    void leave();
    std::shared_ptr<RequestGate> gate_;
  };
  // One more request may run while a loan lives. Move-only.
  class Loan {
   public:
    Loan() = default;
    Loan(Loan&&) noexcept = default;
    Loan& operator=(Loan&&) noexcept = delete;
    ~Loan();

   private:
    friend class RequestGate;
    explicit Loan(std::shared_ptr<RequestGate> g) : gate_(std::move(g)) {}
    std::shared_ptr<RequestGate> gate_;
  };

  // A place, waiting while all are taken.
  asio::awaitable<Place> enter();
  Loan lend();
  size_t running() const;

 private:
  void changed(int running, int lent);
  mutable std::mutex mu_;
  size_t places_;
  size_t running_ = 0;
  size_t lent_ = 0;
  common::async::detail::WaitQueue waiters_;
};

// Requests of the controller that run at once before the read loop pauses.
inline constexpr size_t kRequestPlaces = 128;

class ControlClient : public std::enable_shared_from_this<ControlClient> {
 public:
  explicit ControlClient(std::unique_ptr<Socket> socket, size_t request_places = kRequestPlaces);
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
  // False when no request of this side waits on its id.
  bool deliver(json_rpc::Response response);
  // Wakes every waiting request with "closed" and refuses new ones.
  void close_pending();

  Socket& socket() { return *socket_; }
  const std::shared_ptr<RequestGate>& gate() const { return gate_; }

 private:
  using Slot = common::async::OneshotSender<std::variant<Json, json_rpc::ErrorInfo>>;
  std::unique_ptr<Socket> socket_;
  std::shared_ptr<RequestGate> gate_;
  std::shared_ptr<common::async::Semaphore> writer_ = std::make_shared<common::async::Semaphore>(1);
  std::mutex pending_mu_;
  std::map<std::string, Slot> pending_;
  bool closed_ = false;
  std::atomic<uint64_t> next_id_{3};
};

// What the read loop hands on: each request to `on_request` (which starts a
// task of its own, holding the place until the request is answered, and
// returns at once).
using RequestHandler = std::function<void(json_rpc::Request, RequestGate::Place)>;

// Runs until the controller closes the connection (success), or a read
// fails or a line is malformed or too long (the error: "control frame parse
// error: ..."); logs why, as its target says.
asio::awaitable<common::Status> read_control_frames(std::shared_ptr<ControlClient> client,
                                                    std::unique_ptr<LineReader> reader,
                                                    RequestHandler on_request);

}  // namespace rovuvirod::blobs::control_client
