// The records of the peer protocol "rovuvirod/peer/1": their compact
// encoding (wire.h), their text forms for diagnostics, and their JSON forms
// on the control channel.
//
// Order on a connection: the dialler opens one bidirectional stream and
// sends a PeerHello; the responder answers there with a PeerAnswer (the hello
// stream). Each later request opens a stream of its own: one PeerRequest
// frame, one PeerResponse frame (for a granted GetObject, the object's bytes
// follow unframed).
//
// Decoders take outside bytes (see wire.h); JSON readers take the
// controller's values and yield none for anything not of their shape.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "outcome.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"
#include "wire.h"

namespace rovuvirod::blobs::peer_wire {

using wire::Bytes;

inline constexpr uint32_t kProtocolVersion = 1;

// The enumerators are numbered implicitly, permission = 0 to disabled = 6, so inserting or
// reordering one changes the numbers of those after it. Both PeerDeny (hello stream) and Refused
// (later streams) carry this class.
enum class PeerDenyClass : uint8_t {
  permission,
  revoked,
  unavailable,
  upgrade_required,
  busy,
  unanchored,
  disabled
};
// Kept in step with PeerDenyClass by hand: one more than the last enumerator, disabled = 6. A raw
// number n names a class only when n < 7, so a new class has to raise this too.
inline constexpr uint32_t kDenyClasses = 7;
// "upgrade-required"; "UpgradeRequired".
std::string_view deny_word(PeerDenyClass c);
std::string_view deny_name(PeerDenyClass c);
// Yields an optional rather than a fallback class, so the caller decides what an unknown word
// means.
std::optional<PeerDenyClass> deny_class_from_word(std::string_view word);

// A flat record tagged by kind, not a variant: the byte fields exist for each kind, and the notes
// beside them say which kind fills them. Equality compares them all, so bytes left in a field the
// kind does not use make two proofs unequal.
struct PeerProof {
  enum class Kind : uint8_t { cert, roster, pairing, revocation, bound };
  Kind kind = Kind::roster;
  Bytes cert;        // cert
  Bytes credential;  // bound
  Bytes binding;     // bound
  friend bool operator==(const PeerProof&, const PeerProof&) = default;
};

struct PeerHello {
  // Preset, so a sender only fills in the team and the proof.
  uint32_t protocol_version = kProtocolVersion;
  std::string team_id;
  PeerProof proof;
  friend bool operator==(const PeerHello&, const PeerHello&) = default;
};

// First alternative of PeerAnswer, so a default-constructed answer is a PeerReady with an empty
// device_id, not a denial.
struct PeerReady {
  std::string device_id;
  friend bool operator==(const PeerReady&, const PeerReady&) = default;
};
struct PeerDeny {
  // Set explicitly because plain zero-initialisation would give permission, the enumerator
  // numbered 0.
  PeerDenyClass cls = PeerDenyClass::unavailable;
  friend bool operator==(const PeerDeny&, const PeerDeny&) = default;
};
struct PeerReadyBound {
  std::string device_id;
  Bytes credential;
  Bytes binding;
  friend bool operator==(const PeerReadyBound&, const PeerReadyBound&) = default;
};
using PeerAnswer = std::variant<PeerReady, PeerDeny, PeerReadyBound>;

// The type ties neither the length nor the letter case of hex to kind. Equality is a plain string
// comparison, so "AB" and "ab" differ.
struct Digest {
  enum class Kind : uint8_t { xxh3, md5 };
  Kind kind = Kind::xxh3;
  std::string hex;
  friend bool operator==(const Digest&, const Digest&) = default;
};

namespace request {
struct RowsRead {
  std::string author_device_id;
  uint64_t after_version = 0;
  uint32_t limit = 0;
  friend bool operator==(const RowsRead&, const RowsRead&) = default;
};
struct CrdtSync {
  std::string doc_id;
  Bytes version_vector;
  friend bool operator==(const CrdtSync&, const CrdtSync&) = default;
};
struct GetObject {
  std::string file_id;
  std::string artifact_name;
  uint64_t size_bytes = 0;
  Digest digest;
  friend bool operator==(const GetObject&, const GetObject&) = default;
};
struct Pair {
  // The braces zero the array. Without them a default-initialised Pair would hold indeterminate
  // bytes here and in hmac.
  std::array<uint8_t, 16> pairing_id{};
  std::array<uint8_t, 32> hmac{};
  std::string workos_user_id;
  std::string device_id;
  std::string device_name;
  friend bool operator==(const Pair&, const Pair&) = default;
};
struct Assembly {
  std::string body;
  friend bool operator==(const Assembly&, const Assembly&) = default;
};
// Has no fields: the choice of alternative is the whole message. Two of these are always equal,
// yet a PeerRequest holding one never equals a PeerRequest holding Upgrade, because variant
// equality compares the index first.
struct Revocations {
  friend bool operator==(const Revocations&, const Revocations&) = default;
};
// Pair's fields plus the device's public key, kept as a type of its own so that the variant index
// tells the two apart.
struct PairBound {
  std::array<uint8_t, 16> pairing_id{};
  std::array<uint8_t, 32> hmac{};
  std::string workos_user_id;
  std::string device_id;
  std::string device_name;
  Bytes device_public_key;
  friend bool operator==(const PairBound&, const PairBound&) = default;
};
struct Upgrade {
  friend bool operator==(const Upgrade&, const Upgrade&) = default;
};
}  // namespace request

// Requests and responses live in separate namespaces because Assembly and Revocations exist on
// both sides. The aliases let callers write PeerRequest::Pair without naming the namespace.
struct PeerRequest {
  using RowsRead = request::RowsRead;
  using CrdtSync = request::CrdtSync;
  using GetObject = request::GetObject;
  using Pair = request::Pair;
  using Assembly = request::Assembly;
  using Revocations = request::Revocations;
  using PairBound = request::PairBound;
  using Upgrade = request::Upgrade;
  // Indexes run from RowsRead = 0 to Upgrade = 7, so anything that relies on index() depends on
  // this order. A default-constructed request is a RowsRead with limit 0.
  std::variant<RowsRead, CrdtSync, GetObject, Pair, Assembly, Revocations, PairBound, Upgrade> v;
  friend bool operator==(const PeerRequest&, const PeerRequest&) = default;
};

struct RowEntry {
  std::string author_device_id;
  std::string table;
  std::string key;
  uint64_t version = 0;
  uint64_t signed_at_ms = 0;
  // Absent and empty are distinct: nullopt does not equal an engaged empty string, so conversions
  // must keep the difference.
  std::optional<std::string> row_json;
  std::string key_json;
  Bytes signature;
  friend bool operator==(const RowEntry&, const RowEntry&) = default;
};

struct RosterDevice {
  std::string device_id;
  std::string endpoint_id;
  std::string device_name;
  Bytes cert;
  friend bool operator==(const RosterDevice&, const RosterDevice&) = default;
};

struct ObjectStatus {
  enum class Kind : uint8_t { ok, missing, denied };
  Kind kind = Kind::missing;
  // Equality compares this for the other kinds too: {missing, 5} differs from {missing, 0}. Leave
  // it 0 unless kind is ok.
  uint64_t size_bytes = 0;  // ok
  friend bool operator==(const ObjectStatus&, const ObjectStatus&) = default;
};

namespace response {
struct RowsPage {
  std::vector<RowEntry> entries;
  uint64_t through = 0;
  bool more = false;
  friend bool operator==(const RowsPage&, const RowsPage&) = default;
};
struct CrdtUpdate {
  std::string doc_id;
  Bytes update;
  Bytes version_vector;
  friend bool operator==(const CrdtUpdate&, const CrdtUpdate&) = default;
};
// For GetObject the object's bytes follow without a frame of their own, so the size in status is
// the only length this record gives for them.
struct ObjectHeader {
  ObjectStatus status;
  friend bool operator==(const ObjectHeader&, const ObjectHeader&) = default;
};
struct Paired {
  std::array<uint8_t, 32> root_secret{};
  Bytes cert;
  std::vector<RosterDevice> roster;
  friend bool operator==(const Paired&, const Paired&) = default;
};
struct Refused {
  PeerDenyClass cls = PeerDenyClass::unavailable;
  friend bool operator==(const Refused&, const Refused&) = default;
};
struct Assembly {
  std::string body;
  friend bool operator==(const Assembly&, const Assembly&) = default;
};
struct Revocations {
  std::vector<std::string> records;
  friend bool operator==(const Revocations&, const Revocations&) = default;
};
struct PairedBound {
  // Variable-length, unlike the 32-byte array root_secret in Paired, so the type does not fix its
  // size.
  Bytes root_seed;
  Bytes cert;
  Bytes transition;
  std::vector<RosterDevice> roster;
  std::array<uint8_t, 32> granter_mac{};
  friend bool operator==(const PairedBound&, const PairedBound&) = default;
};
// The field order differs from PairedBound, which starts with root_seed, cert, transition. All
// three are Bytes, so positional initialisation in the wrong order still compiles; assign by name
// when copying between the two.
struct Upgraded {
  Bytes transition;
  Bytes root_seed;
  Bytes cert;
  friend bool operator==(const Upgraded&, const Upgraded&) = default;
};
}  // namespace response

struct PeerResponse {
  using RowsPage = response::RowsPage;
  using CrdtUpdate = response::CrdtUpdate;
  using ObjectHeader = response::ObjectHeader;
  using Paired = response::Paired;
  using Refused = response::Refused;
  using Assembly = response::Assembly;
  using Revocations = response::Revocations;
  using PairedBound = response::PairedBound;
  using Upgraded = response::Upgraded;
  // Indexes run from RowsPage = 0 to Upgraded = 8, with Refused at 4. A default-constructed
  // response is an empty RowsPage with more = false, which reads as a valid result, so failure
  // paths must set Refused explicitly.
  std::variant<RowsPage, CrdtUpdate, ObjectHeader, Paired, Refused, Assembly, Revocations, PairedBound,
               Upgraded>
      v;
  friend bool operator==(const PeerResponse&, const PeerResponse&) = default;
};

inline PeerResponse refused(PeerDenyClass c) {
  // The inner braces build the Refused, and its type selects the alternative:
  // refused(PeerDenyClass::busy) gives v.index() == 4.
  return PeerResponse{PeerResponse::Refused{c}};
}

// --- binary ---

Bytes encode(const PeerHello& r);
// PeerAnswer is a bare variant, so a PeerDeny converts to it implicitly. PeerRequest and
// PeerResponse are structs around a variant, so their alternatives must be wrapped first, as
// refused() does.
Bytes encode(const PeerAnswer& r);
Bytes encode(const PeerRequest& r);
Bytes encode(const PeerResponse& r);
// The place in the exchange decides which decoder applies: hello and answer on the hello stream,
// request and response on each later one.
common::Result<PeerHello> decode_hello(std::span<const uint8_t> payload);
common::Result<PeerAnswer> decode_answer(std::span<const uint8_t> payload);
common::Result<PeerRequest> decode_request(std::span<const uint8_t> payload);
common::Result<PeerResponse> decode_response(std::span<const uint8_t> payload);

// Frame writers and readers with their caps.
asio::awaitable<common::Result<void>> write_peer_hello_frame(platform::transport::SendStream& out,
                                                             const PeerHello& r);
// These coroutines take references, and an awaitable starts only when awaited. The stream and the
// record must outlive the whole operation; a temporary record is fine inside a single co_await
// expression but dangles if the awaitable is stored and awaited later.
asio::awaitable<common::Result<void>> write_peer_answer_frame(platform::transport::SendStream& out,
                                                              const PeerAnswer& r);
asio::awaitable<common::Result<void>> write_peer_request_frame(platform::transport::SendStream& out,
                                                               const PeerRequest& r);
asio::awaitable<common::Result<void>> write_peer_response_frame(platform::transport::SendStream& out,
                                                                const PeerResponse& r);
asio::awaitable<common::Result<PeerHello>> read_peer_hello_frame(wire::FramedRecv& in);
asio::awaitable<common::Result<PeerAnswer>> read_peer_answer_frame(wire::FramedRecv& in);
asio::awaitable<common::Result<PeerRequest>> read_peer_request_frame(wire::FramedRecv& in);
asio::awaitable<common::Result<PeerResponse>> read_peer_response_frame(wire::FramedRecv& in);

// --- text forms ---

std::string to_text(const PeerHello& r);
std::string to_text(const PeerAnswer& r);
std::string to_text(const PeerRequest& r);
std::string to_text(const PeerResponse& r);

// --- JSON ---

std::optional<PeerProof> proof_from_json(const Json& j);
Json proof_to_json(const PeerProof& p);
// Always returns a class, unlike deny_class_from_word, so the caller cannot tell from the result
// whether the input was readable.
PeerDenyClass deny_class_from_json(const Json& j);
// "deny": Refused with the object's class; "allow": what `payload` makes of
// the same object; anything else Refused{Unavailable}.
using PayloadReader = std::optional<PeerResponse> (*)(const Json&);
PeerResponse decision_from_json(const Json& answer, PayloadReader payload);
// This reader and the next two have exactly the PayloadReader signature, so they can be passed
// directly, as in decision_from_json(answer, assembly_from_json). PayloadReader is a plain
// function pointer: a lambda with captures will not convert to it.
std::optional<PeerResponse> upgraded_from_json(const Json& j);
std::optional<PeerResponse> paired_bound_from_json(const Json& j);
std::optional<PeerResponse> assembly_from_json(const Json& j);
std::optional<RosterDevice> roster_device_from_json(const Json& j);
std::optional<RowEntry> row_entry_from_json(const Json& j);
std::optional<std::vector<std::string>> text_list_from_json(const Json& j);
std::optional<Digest> digest_from_json(const Json& j);
Json digest_to_json(const Digest& d);
Json row_entry_to_json(const RowEntry& e);
Json roster_device_to_json(const RosterDevice& d);

// The request object of peer.request; `target` is kept for getObject.
struct RequestFromJson {
  PeerRequest request;
  // Travels beside the request because GetObject has no field for it; encode() takes only the
  // PeerRequest, so it never reaches the peer.
  std::optional<std::string> target;
};
std::optional<RequestFromJson> request_from_json(const Json& j);

// The result of peer.request for an answer, or the error: "refused:{word}"
// for Refused, "protocol" for a response that does not answer the request.
Outcome response_to_json(const PeerRequest& request, const PeerResponse& response);

// Endpoint ids: 64 lowercase hex or base32 text of a curve point.
using EndpointId = platform::transport::EndpointId;
// One endpoint can be written in two ways, so compare parsed ids, not the texts.
common::Result<EndpointId> parse_endpoint_id(std::string_view text);
std::string endpoint_text(const EndpointId& id);
// teamId and endpointId of peer.connect, peer.disconnect and peer.request.
common::Expected<std::pair<std::string, EndpointId>, Failure> endpoint_params(const Json& params);

// Control-channel records.
Json binding_context(std::string_view team_id, std::string_view alpn, std::string_view role,
                     const EndpointId& local, const EndpointId& remote, std::span<const uint8_t> exporter);
// Takes the remote as text, whereas binding_context takes an EndpointId.
Json request_context(std::string_view team_id, std::string_view remote, bool bound);

// Strict standard base64 of a JSON string; none otherwise.
std::optional<Bytes> base64_at(const Json& object, std::string_view key);

}  // namespace rovuvirod::blobs::peer_wire
