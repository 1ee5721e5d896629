// SDP as a data-channel answerer needs it: the offer's sessions and media
// sections with the ICE, DTLS and SCTP attributes, and the answer.
//
// The offer is outside input and treated as hostile: its size, line count,
// line length and number of media sections and fingerprints are capped; a
// line that breaks the "<letter>=<value>" form, a malformed m= line, port or
// fingerprint is an error naming the line. Attributes this side does not use
// are skipped without being interpreted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/webrtc.h"

namespace rovuvirod::platform::webrtc::sdp {

inline constexpr size_t kMaxOfferBytes = 65536;
inline constexpr size_t kMaxLines = 2048;
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxMediaSections = 64;
inline constexpr size_t kMaxFingerprints = 8;
// What max-message-size means when the offer does not say (RFC 8841).
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;

struct Fingerprint {
  std::string algorithm;  // lower case: "sha-256"
  std::vector<uint8_t> digest;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

enum class Setup : uint8_t { none, actpass, active, passive, holdconn };

// ICE and DTLS attributes, at session or media level.
struct Transport {
  std::string ice_ufrag;
  std::string ice_password;
  std::vector<Fingerprint> fingerprints;
  Setup setup = Setup::none;
};

struct MediaSection {
  std::string media;  // "application"
  uint16_t port = 0;
  std::string proto;  // "UDP/DTLS/SCTP"
  std::vector<std::string> formats;
  std::string mid;
  Transport transport;
  std::optional<uint16_t> sctp_port;
  std::optional<uint64_t> max_message_size;  // 0: no limit
};

struct SessionDescription {
  Transport transport;  // session level
  bool ice_lite = false;
  std::vector<MediaSection> media;
};

// Lines end with CRLF or LF. Errors are kind invalid_argument.
common::Result<SessionDescription> parse(std::string_view text);

// A digest's algorithm this side can compute, and its length.
std::optional<size_t> digest_size(std::string_view algorithm);
// "sha-256 AB:CD:..." for the answer.
std::string format_fingerprint(const Fingerprint& fingerprint);

// What the answerer takes from the offer's data-channel section.
struct DataChannelOffer {
  size_t index = 0;  // of the media section
  std::string mid;
  std::string ice_ufrag;
  std::string ice_password;
  std::vector<Fingerprint> fingerprints;  // those with an algorithm we compute
  uint16_t sctp_port = 5000;
  uint64_t max_message_size = kDefaultMaxMessageSize;
};

// The first usable data-channel section, with media-level attributes taking
// precedence. Errors (kind unsupported) say what cannot be answered.
common::Result<DataChannelOffer> select_data_channel(const SessionDescription& offer);

struct AnswerParams {
  uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_password;
  Fingerprint fingerprint;
  std::vector<SocketAddr> candidates;  // at least one
  uint16_t sctp_port = 5000;
  uint32_t max_message_size = 262144;
};

// The answer: the chosen section accepted as ICE-lite, passive DTLS and SCTP
// with our host candidates; every other section refused with port 0.
std::string build_answer(const SessionDescription& offer, const DataChannelOffer& chosen,
                         const AnswerParams& params);

}  // namespace rovuvirod::platform::webrtc::sdp
