// View sessions: a remote viewer's HTTP-like requests over one WebRTC data
// channel, relayed to a loopback HTTP upstream.
//
// This header holds the session's protocol engine: the frames, the request
// head, the checks and limits applied to each request, the per-request
// credit that paces response bodies, the refusals and the order in which
// frames leave. The engine is single-threaded and owned by the session task;
// relays reach it only through their bounded response queues and the
// session's wake-up channel. Frames from the viewer are outside input: every
// length is checked before it is trusted, and the declared body sizes are
// bounded before any body byte is held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobs::view_peer {

inline constexpr size_t kMinViewFrame = 5;
inline constexpr size_t kMaxViewFrame = 65536;
inline constexpr size_t kMaxRequestsInFlight = 32;
inline constexpr uint64_t kMaxRequestBody = 25165824;
inline constexpr uint64_t kMaxBodyBytesInFlight = 33554432;
inline constexpr size_t kMaxPath = 4096;
inline constexpr size_t kMaxContentType = 256;
inline constexpr size_t kResponseQueueFrames = 8;
inline constexpr uint64_t kInitialResponseWindow = 1048576;
inline constexpr uint64_t kMaxResponseWindow = 67108864;
inline constexpr size_t kRelayBodyChunk = 65531;

enum class FrameKind : uint8_t {
  head = 1,
  body = 2,
  end = 3,
  response_head = 4,
  cancel = 5,
  refusal = 6,
  credit = 7,
};

using Frame = std::vector<uint8_t>;

// kind, request id (big-endian), payload: exactly payload + 5 bytes.
Frame encode_frame(uint8_t kind, uint32_t request_id, std::span<const uint8_t> payload);
// A kind 6 frame whose payload is {"code":...,"message":...}.
Frame refusal_frame(uint32_t request_id, std::string_view code, std::string_view message);

struct ByteRange {
  uint64_t start = 0;
  std::optional<uint64_t> end;  // inclusive; none is open-ended
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct RequestHead {
  std::string method;
  std::string path;
  std::optional<ByteRange> range;
  std::optional<std::string> content_type;
  uint64_t body_length = 0;
  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// The JSON payload of a Head frame: exactly the known keys, each at most once.
common::Result<RequestHead> parse_request_head(std::span<const uint8_t> payload);
// The path rules; also refuses percent-encoded dot segments, which a URL
// parser would turn into ".." on the way to the upstream.
bool valid_path(std::string_view path);
bool valid_content_type(const std::optional<std::string>& content_type);

// What a relay task gets from the engine, and how the engine stops it.
using FrameSender = common::async::Sender<Frame>;
using FrameReceiver = common::async::Receiver<Frame>;
using WakeSender = common::async::Sender<char>;

struct RelayStart {
  uint32_t request_id = 0;
  RequestHead head;
  std::vector<uint8_t> body;
  FrameSender frames;
  WakeSender wake;
};
// Aborts the relay task (a no-op once it ended).
using RelayAbort = std::function<void()>;
using RelayStarter = std::function<RelayAbort(RelayStart)>;

// Puts one frame into a relay's response queue, waiting while it is full;
// false when the queue is closed (the frame is dropped). Either way one
// wake-up notice goes to the session.
asio::awaitable<bool> send_frame(FrameSender& frames, WakeSender& wake, Frame frame);

// A write of one binary message to the data channel.
enum class ChannelWrite : uint8_t { accepted, not_now };
using ChannelWriter = std::function<common::Result<ChannelWrite>(std::span<const uint8_t>)>;

class ViewProtocol {
 public:
  ViewProtocol(RelayStarter starter, WakeSender wake);
  ~ViewProtocol();
  ViewProtocol(const ViewProtocol&) = delete;
  ViewProtocol& operator=(const ViewProtocol&) = delete;

  // One message of the session's data channel.
  void on_message(std::span<const uint8_t> message);
  // Writes what may go now; an error is a failed write (the session ends).
  common::Status send_step(const ChannelWriter& write);

  void set_draining() { draining_ = true; }
  bool draining() const { return draining_; }
  size_t in_flight() const { return requests_.size(); }
  bool outbox_empty() const { return outbox_.empty(); }
  // The session ends: every request is dropped and its relay aborted.
  void clear();

  // For tests: a request's remaining response window.
  std::optional<uint64_t> window(uint32_t request_id) const;

  // Exposed for tests; the engine's own operations.
  bool within_byte_budget(uint64_t declared) const;
  void remove_request(uint32_t request_id);
  void fail_request(uint32_t request_id, std::string_view code, std::string_view message);

 private:
  struct InFlight {
    std::optional<RequestHead> head;  // until the relay starts
    std::vector<uint8_t> body;
    uint64_t declared = 0;
    bool relaying = false;
    std::optional<Frame> pending;
    RelayAbort abort;
    std::optional<FrameReceiver> queue;
    uint64_t window = kInitialResponseWindow;
    bool finished = false;
  };

  void refuse(uint32_t request_id, std::string_view code, std::string_view message);
  void on_head(uint32_t id, std::span<const uint8_t> payload);
  void on_body(uint32_t id, std::span<const uint8_t> payload);
  void on_end(uint32_t id);
  void on_credit(uint32_t id, std::span<const uint8_t> payload);

  RelayStarter starter_;
  WakeSender wake_;
  std::unordered_map<uint32_t, InFlight> requests_;
  std::deque<uint32_t> order_;
  std::deque<Frame> outbox_;
  bool draining_ = false;
};

}  // namespace rovuvirod::blobs::view_peer
