// One SCTP association over DTLS, on the process's userland SCTP stack.
//
// The stack runs without threads of its own: packets enter through `input`,
// leave through the stack's output callback into the association's packet
// queue, and its timers advance only when some association calls `tick`.
// The stack is one per process, so every call into it happens under one
// process-wide lock; the callbacks run inside those calls and only append to
// the association's queues (they never call back into the stack). Stack
// timers may fire from another association's tick, on another thread: their
// packets wait in this association's queue (guarded by the same lock) until
// its owner takes them.
//
// Messages are reassembled per stream up to `max_message_size`; a longer one
// is dropped whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "rovuvirod/common/error.h"

struct socket;  // the SCTP stack's

namespace rovuvirod::platform::webrtc::sctp {

struct Message {
  uint16_t stream = 0;
  uint32_t ppid = 0;
  std::vector<uint8_t> bytes;
};
struct Up {};
struct Down {};
// The peer reset these incoming streams (its way of closing channels).
struct StreamsReset {
  std::vector<uint16_t> streams;
};
using Notice = std::variant<Message, Up, Down, StreamsReset>;

struct SendOptions {
  bool unordered = false;
  enum class Limit : uint8_t { none, retransmissions, milliseconds } limit = Limit::none;
  uint32_t limit_value = 0;
};

enum class Sent : uint8_t { accepted, not_now };

// The packet size handed to DTLS (SCTP common header and chunks).
inline constexpr uint32_t kPathMtu = 1200;
inline constexpr uint16_t kStreams = 1024;

class Association {
 public:
  static common::Result<std::unique_ptr<Association>> create(uint16_t local_port, uint16_t remote_port,
                                                             size_t send_buffer, size_t max_message_size);
  ~Association();
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  // Starts the association (both sides do; the stack sorts out the collision).
  common::Status connect();
  // One SCTP packet that DTLS decrypted.
  void input(std::span<const uint8_t> packet);
  common::Result<Sent> send(uint16_t stream, uint32_t ppid, std::span<const uint8_t> bytes,
                            const SendOptions& options);
  common::Status reset_outgoing(std::span<const uint16_t> streams);
  // Aborts the association (the ABORT comes out of take_packets).
  void abort();

  std::deque<std::vector<uint8_t>> take_packets();
  std::deque<Notice> take_notices();
  bool up() const;

  // Advances the stack's timers to `now` (shared by all associations).
  static void tick(std::chrono::steady_clock::time_point now);

  struct Shared;  // what the stack's callbacks reach, under the lock

 private:
  Association() = default;
  uintptr_t id_ = 0;
  struct ::socket* socket_ = nullptr;
  uint16_t local_port_ = 0;
  uint16_t remote_port_ = 0;
  std::shared_ptr<Shared> shared_;
};

}  // namespace rovuvirod::platform::webrtc::sctp
