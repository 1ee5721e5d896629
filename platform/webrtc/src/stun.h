// STUN messages as an ICE-lite agent meets them: binding requests from the
// remote agent, and the responses this side builds.
//
// The decoder reads bytes from the network and treats them as hostile: the
// header and every attribute are bounds-checked against the message's end,
// the attribute walk always advances, the count of attributes is capped, and
// a length field that disagrees with the datagram is refused (a STUN message
// is exactly one datagram: trailing bytes are an error, not another message).
// Integrity and fingerprint are checked separately, on the raw bytes, so that
// a decoded message can be inspected before its key is known.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/webrtc.h"

namespace rovuvirod::platform::webrtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kMaxAttributes = 64;

enum class Class : uint8_t { request = 0, indication = 1, success = 2, error = 3 };
inline constexpr uint16_t kMethodBinding = 0x001;

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

using TransactionId = std::array<uint8_t, 12>;

struct Attribute {
  uint16_t type = 0;
  size_t offset = 0;  // of the attribute's header within the message
  std::span<const uint8_t> value;
};

// A decoded message; its spans borrow the bytes given to `decode`.
struct Message {
  Class cls = Class::request;
  uint16_t method = 0;
  TransactionId transaction{};
  std::vector<Attribute> attributes;  // in wire order

  const Attribute* find(uint16_t type) const;  // the first of that type
};

// Whether a datagram looks like STUN at all (first byte 0..3, cookie in place);
// the demultiplexing rule of a port that also carries DTLS.
bool looks_like_stun(std::span<const uint8_t> datagram);

common::Result<Message> decode(std::span<const uint8_t> bytes);

// Checks MESSAGE-INTEGRITY (HMAC-SHA1 under `key`) of a decoded message.
// False when the attribute is missing or does not match.
bool check_integrity(std::span<const uint8_t> bytes, const Message& message, std::span<const uint8_t> key);
// Checks FINGERPRINT, which must be the last attribute. False when missing,
// misplaced or wrong.
bool check_fingerprint(std::span<const uint8_t> bytes, const Message& message);

// Reads an XOR-MAPPED-ADDRESS value.
common::Result<SocketAddr> read_xor_address(std::span<const uint8_t> value, const TransactionId& transaction);

// Builds a message attribute by attribute; integrity and fingerprint close it.
class Builder {
 public:
  Builder(Class cls, uint16_t method, const TransactionId& transaction);

  void add(uint16_t type, std::span<const uint8_t> value);
  void add_text(uint16_t type, std::string_view value);
  void add_xor_address(uint16_t type, const SocketAddr& address);
  void add_error_code(int code, std::string_view reason);
  void add_integrity(std::span<const uint8_t> key);
  // Appends FINGERPRINT and returns the finished message.
  std::vector<uint8_t> finish_with_fingerprint();
  std::vector<uint8_t> finish();

 private:
  void set_length(size_t body);
  std::vector<uint8_t> bytes_;
  TransactionId transaction_;
};

// What an ICE-lite agent makes of one datagram that looks like STUN.
struct CheckResult {
  enum class Outcome : uint8_t {
    valid,     // a binding request with our credentials: answer `response`
    rejected,  // a request we refuse: answer `response` (an error response)
    ignored,   // not a request for us, or unauthenticated noise: no answer
  };
  Outcome outcome = Outcome::ignored;
  bool use_candidate = false;
  std::vector<uint8_t> response;
};

// Handles a binding request sent to this agent: USERNAME must be
// "<local ufrag>:<remote ufrag>", MESSAGE-INTEGRITY keyed with the local
// password, FINGERPRINT present and right.
CheckResult answer_binding_request(std::span<const uint8_t> datagram, const SocketAddr& source,
                                   std::string_view local_ufrag, std::string_view local_password,
                                   std::string_view remote_ufrag);

}  // namespace rovuvirod::platform::webrtc::stun
