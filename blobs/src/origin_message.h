// The messages of the original-transfer protocol "rovuvirod/original/1",
// one per frame (wire.h) on the first stream of a connection: the
// consumer's hello and renewals, the origin's progress, readiness,
// refusals, closing word and own proof.
//
// Decoding takes outside bytes: see wire.h for the limits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/error.h"
#include "wire.h"

namespace rovuvirod::blobs::origin {

using wire::Bytes;

enum class DenyClass : uint8_t {
  permission,
  unknown_requester,
  unavailable,
  changed,
  upgrade_required,
  busy
};
inline constexpr uint32_t kDenyClasses = 6;
// "unknown-requester"; "UnknownRequester".
std::string_view deny_word(DenyClass c);
std::string_view deny_name(DenyClass c);
std::optional<DenyClass> deny_class_from_word(std::string_view word);

namespace message {
struct Hello {
  std::string grant;
  uint32_t protocol_version = 1;
  Bytes blobs_alpn;
  friend bool operator==(const Hello&, const Hello&) = default;
};
struct Preparing {
  uint64_t hashed_bytes = 0;
  uint64_t total_bytes = 0;
  friend bool operator==(const Preparing&, const Preparing&) = default;
};
struct Ready {
  std::string hash;
  uint64_t size = 0;
  std::string xxh3;
  std::optional<std::string> xxh64;
  uint64_t exp_unix_ms = 0;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Renew {
  std::string grant;
  friend bool operator==(const Renew&, const Renew&) = default;
};
struct Renewed {
  uint64_t exp_unix_ms = 0;
  friend bool operator==(const Renewed&, const Renewed&) = default;
};
struct Deny {
  DenyClass cls = DenyClass::unavailable;
  friend bool operator==(const Deny&, const Deny&) = default;
};
struct Close {
  std::string reason;
  friend bool operator==(const Close&, const Close&) = default;
};
struct HelloBound {
  std::string grant;
  uint32_t protocol_version = 1;
  Bytes blobs_alpn;
  Bytes credential;
  Bytes binding;
  friend bool operator==(const HelloBound&, const HelloBound&) = default;
};
struct Bound {
  Bytes proof;
  Bytes binding;
  friend bool operator==(const Bound&, const Bound&) = default;
};
}  // namespace message

struct OriginMessage {
  using Hello = message::Hello;
  using Preparing = message::Preparing;
  using Ready = message::Ready;
  using Renew = message::Renew;
  using Renewed = message::Renewed;
  using Deny = message::Deny;
  using Close = message::Close;
  using HelloBound = message::HelloBound;
  using Bound = message::Bound;
  std::variant<Hello, Preparing, Ready, Renew, Renewed, Deny, Close, HelloBound, Bound> v;
  friend bool operator==(const OriginMessage&, const OriginMessage&) = default;
};

Bytes encode(const OriginMessage& m);
common::Result<OriginMessage> decode_origin(std::span<const uint8_t> payload);
// "Deny { class: Busy }", "Renewed { exp_unix_ms: 300 }".
std::string to_text(const OriginMessage& m);

// The first stream of an original-transfer connection. Shared by the task
// that writes on it and the reader task that feeds its frames to a channel.
struct OriginStream {
  platform::transport::BiStream stream;
  wire::FramedRecv framed;
};

// Starts a task that reads frames off the stream into the channel it
// returns; its last item is the read error (the end of the stream is
// "stream closed"). Frames are never lost to a wait that gives up: waiters
// race the channel's wait_ready() and take with try_recv().
common::async::Receiver<common::Result<OriginMessage>> start_reader(const asio::any_io_executor& ex,
                                                                    std::shared_ptr<OriginStream> stream);

asio::awaitable<common::Result<void>> write_origin_frame(platform::transport::SendStream& out,
                                                         const OriginMessage& m);
asio::awaitable<common::Result<OriginMessage>> read_origin_frame(wire::FramedRecv& in);

}  // namespace rovuvirod::blobs::origin
