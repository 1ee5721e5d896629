/*
 * Converts the peer messages between C++ values, binary frames, JSON and a readable text form. In
 * binary, a message is its variant index followed by its fields in a fixed order, and each decoder
 * must read in the order its encoder writes. The write and read coroutines wrap these payloads in
 * length-limited frames. On the JSON side, request_from_json() and response_to_json() serve the
 * asking end, while the decision and payload readers turn a controller's answer into a response.
 * The order of variant alternatives, enum values and the deny tables therefore has to stay in
 * step.
 */
#include "peer_wire.h"

#include <fmt/format.h>

#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/crypto/ed25519.h"

namespace rovuvirod::blobs::peer_wire {

using wire::Decoder;
using wire::Encoder;

namespace {

// A class's number is its position here: "busy" is entry 4 and so belongs to the class with value
// 4. Both lookups cast between index and enum, so inserting a word in the middle changes the
// meaning of those after it.
constexpr std::string_view kDenyWords[] = {"permission", "revoked",    "unavailable", "upgrade-required",
                                           "busy",       "unanchored", "disabled"};
// Same order as kDenyWords, but used for the text forms, while the words go into JSON and failure
// kinds.
constexpr std::string_view kDenyNames[] = {"Permission", "Revoked",    "Unavailable", "UpgradeRequired",
                                           "Busy",       "Unanchored", "Disabled"};

// Propagates a failed read out of a decoder function.
#define PW_READ(var, expr)                                                \
  auto var##_read = (expr);                                               \
  if (!var##_read) return std::unexpected(std::move(var##_read).error()); \
  auto var = std::move(*var##_read)

// --- encoding pieces ---

void put(Encoder& e, const PeerProof& p) {
  // The index tells the reader which fields follow. Roster, pairing and revocation proofs have
  // none, so the index is their whole encoding.
  e.variant(static_cast<uint32_t>(p.kind));
  switch (p.kind) {
    case PeerProof::Kind::cert:
      e.bytes(p.cert);
      break;
    case PeerProof::Kind::bound:
      e.bytes(p.credential);
      e.bytes(p.binding);
      break;
    default:
      break;
  }
}

// The hex digits travel as text, with no check of their length or alphabet against the kind.
void put(Encoder& e, const Digest& d) {
  e.variant(static_cast<uint32_t>(d.kind));
  e.text(d.hex);
}

void put(Encoder& e, const RowEntry& r) {
  e.text(r.author_device_id);
  e.text(r.table);
  e.text(r.key);
  e.u64(r.version);
  e.u64(r.signed_at_ms);
  // The flag is written in either case and the text only when a row is there, so a row without
  // JSON stays distinct from one whose text has no characters. key_json has no such flag and is
  // always written.
  e.option(r.row_json.has_value());
  if (r.row_json) e.text(*r.row_json);
  e.text(r.key_json);
  e.bytes(r.signature);
}

void put(Encoder& e, const RosterDevice& d) {
  e.text(d.device_id);
  e.text(d.endpoint_id);
  e.text(d.device_name);
  e.bytes(d.cert);
}

void put_roster(Encoder& e, const std::vector<RosterDevice>& roster) {
  // get_list() reads this count before the first element.
  e.count(roster.size());
  for (const auto& d : roster) put(e, d);
}

// --- decoding pieces ---

common::Result<PeerProof> get_proof(Decoder& d) {
  // The argument is the number of proof kinds. The cast below has no check of its own and relies
  // on variant() to turn down a larger index, so a new kind needs a new count here.
  PW_READ(index, d.variant(5));
  PeerProof p;
  p.kind = static_cast<PeerProof::Kind>(index);
  if (p.kind == PeerProof::Kind::cert) {
    PW_READ(cert, d.bytes());
    p.cert = std::move(cert);
  } else if (p.kind == PeerProof::Kind::bound) {
    // Both fields are read before either is stored, in the order put() wrote them. As both are
    // plain byte strings, a swap would decode without an error.
    PW_READ(credential, d.bytes());
    PW_READ(binding, d.bytes());
    p.credential = std::move(credential);
    p.binding = std::move(binding);
  }
  return p;
}

common::Result<PeerDenyClass> get_deny_class(Decoder& d) {
  // The result later indexes the deny tables unchecked, so the limit must not exceed their length.
  PW_READ(index, d.variant(kDenyClasses));
  return static_cast<PeerDenyClass>(index);
}

common::Result<Digest> get_digest(Decoder& d) {
  // The kind is limited to the two known digests. The hex text is taken as it comes, and comparing
  // it is left to the code that uses the digest.
  PW_READ(index, d.variant(2));
  PW_READ(hex, d.text());
  return Digest{static_cast<Digest::Kind>(index), std::move(hex)};
}

// Mirrors put() for RowEntry field by field. The fields carry no names on the wire, so a read that
// is left out or moved would shift all that follow it.
common::Result<RowEntry> get_row_entry(Decoder& d) {
  RowEntry r;
  PW_READ(author, d.text());
  PW_READ(table, d.text());
  PW_READ(key, d.text());
  PW_READ(version, d.u64());
  PW_READ(signed_at, d.u64());
  // This flag decides whether a row text comes next. When it is false, the next text read is
  // already key_json, and row_json stays unset.
  PW_READ(has_row, d.option());
  r.author_device_id = std::move(author);
  r.table = std::move(table);
  r.key = std::move(key);
  r.version = version;
  r.signed_at_ms = signed_at;
  if (has_row) {
    PW_READ(row, d.text());
    r.row_json = std::move(row);
  }
  PW_READ(key_json, d.text());
  PW_READ(signature, d.bytes());
  r.key_json = std::move(key_json);
  r.signature = std::move(signature);
  return r;
}

common::Result<RosterDevice> get_roster_device(Decoder& d) {
  PW_READ(device_id, d.text());
  PW_READ(endpoint_id, d.text());
  PW_READ(device_name, d.text());
  PW_READ(cert, d.bytes());
  return RosterDevice{std::move(device_id), std::move(endpoint_id), std::move(device_name), std::move(cert)};
}

// Reads a count and then that many elements with the given function. The first element that fails
// ends the read, and those already decoded are dropped.
template <class T, class F>
common::Result<std::vector<T>> get_list(Decoder& d, F element) {
  size_t reserve = 0;
  // The count comes from the sender, so memory is set aside by the separate reserve value that
  // count() fills in, given the element size. The loop still runs to n, and the vector grows by
  // itself if reserve was smaller.
  PW_READ(n, d.count(reserve, sizeof(T)));
  std::vector<T> out;
  out.reserve(reserve);
  for (uint64_t i = 0; i < n; ++i) {
    PW_READ(item, element(d));
    out.push_back(std::move(item));
  }
  return out;
}

common::Result<std::vector<RosterDevice>> get_roster(Decoder& d) {
  return get_list<RosterDevice>(d, get_roster_device);
}

// --- text pieces ---

std::string text_of(const PeerProof& p) {
  switch (p.kind) {
    case PeerProof::Kind::cert:
      return "Cert { cert: " + wire::byte_list(p.cert) + " }";
    case PeerProof::Kind::roster:
      return "Roster";
    case PeerProof::Kind::pairing:
      return "Pairing";
    case PeerProof::Kind::revocation:
      return "Revocation";
    case PeerProof::Kind::bound:
      return "Bound { credential: " + wire::byte_list(p.credential) +
             ", binding: " + wire::byte_list(p.binding) + " }";
  }
  // Reached only by a value outside the enum, since the cases above each return.
  return {};
}

std::string text_of(const Digest& d) {
  return std::string(d.kind == Digest::Kind::xxh3 ? "Xxh3" : "Md5") + "(" + wire::quoted(d.hex) + ")";
}

std::string text_of(const RowEntry& r) {
  // The text follows the shape of Rust's derived Debug output: a row shows as Some(...) or None.
  // Doubled braces are fmt's escape for a single one.
  return fmt::format(
      "RowEntry {{ author_device_id: {}, table: {}, key: {}, version: {}, signed_at_ms: {}, row_json: {}, "
      "key_json: {}, signature: {} }}",
      wire::quoted(r.author_device_id), wire::quoted(r.table), wire::quoted(r.key), r.version, r.signed_at_ms,
      r.row_json ? "Some(" + wire::quoted(*r.row_json) + ")" : std::string("None"), wire::quoted(r.key_json),
      wire::byte_list(r.signature));
}

std::string text_of(const RosterDevice& d) {
  return fmt::format("RosterDevice {{ device_id: {}, endpoint_id: {}, device_name: {}, cert: {} }}",
                     wire::quoted(d.device_id), wire::quoted(d.endpoint_id), wire::quoted(d.device_name),
                     wire::byte_list(d.cert));
}

// Joins items with commas inside brackets, so two items read "[a, b]" and none gives "[]". Strings
// take their own branch because text_of() has no form for them.
template <class T>
std::string list_text(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    if constexpr (std::is_same_v<T, std::string>) {
      out += wire::quoted(items[i]);
    } else {
      out += text_of(items[i]);
    }
  }
  return out + "]";
}

std::string text_of(const ObjectStatus& s) {
  switch (s.kind) {
    case ObjectStatus::Kind::ok:
      return fmt::format("Ok {{ size_bytes: {} }}", s.size_bytes);
    case ObjectStatus::Kind::missing:
      return "Missing";
    case ObjectStatus::Kind::denied:
      return "Denied";
  }
  return {};
}

// --- JSON pieces ---

const Json* member(const Json& object, std::string_view key) {
  // Null stands for a missing key as well as for a value that is no object, so callers need not
  // test the outer type. A key holding JSON null gives a non-null pointer, a difference that
  // rowJson and rootSeed depend on. The pointer refers into the object and is good only while that
  // stays unchanged.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A missing key, JSON null and a value of another type all give nullopt. Callers that must tell
// null from missing use member() instead.
std::optional<std::string> string_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<uint64_t> unsigned_at(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  // Nothing is converted: the text "7", a negative number and 7.0 are all turned down rather than
  // rounded or wrapped.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<uint64_t>();
}

template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_at(const Json& object, std::string_view key) {
  auto b = base64_at(object, key);
  // The decoded length must match exactly. For N = 16, 15 or 17 bytes are rejected, never padded
  // or cut.
  if (!b || b->size() != N) return std::nullopt;
  std::array<uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::string b64(std::span<const uint8_t> b) {
  return common::base64_encode(b);
}

// All or nothing: one bad device rejects the roster. An array without devices is valid and gives
// an empty roster, which callers can tell from the nullopt of a failure.
std::optional<std::vector<RosterDevice>> roster_from_json(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<RosterDevice> out;
  for (const Json& e : j) {
    auto d = roster_device_from_json(e);
    if (!d) return std::nullopt;
    out.push_back(std::move(*d));
  }
  return out;
}

Json roster_to_json(const std::vector<RosterDevice>& roster) {
  Json out = Json::array();
  for (const auto& d : roster) out.push_back(roster_device_to_json(d));
  return out;
}

}  // namespace

std::string_view deny_word(PeerDenyClass c) {
  // The index is not checked, so the class must be one of the enum's values. Decoded classes have
  // been through variant(kDenyClasses) first.
  return kDenyWords[static_cast<size_t>(c)];
}

std::string_view deny_name(PeerDenyClass c) {
  return kDenyNames[static_cast<size_t>(c)];
}

// The match is exact and case-sensitive: "busy" is found, while "Busy", the spelling of the text
// form, is not.
std::optional<PeerDenyClass> deny_class_from_word(std::string_view word) {
  for (size_t i = 0; i < std::size(kDenyWords); ++i)
    if (kDenyWords[i] == word) return static_cast<PeerDenyClass>(i);
  return std::nullopt;
}

// --- binary ---

Bytes encode(const PeerHello& r) {
  Encoder e;
  e.u32(r.protocol_version);
  e.text(r.team_id);
  put(e, r.proof);
  return e.take();
}

Bytes encode(const PeerAnswer& r) {
  Encoder e;
  // The position of the alternative in the variant is its number on the wire: ready is 0, deny 1
  // and the bound form 2, as decode_answer() expects. Reordering the alternatives would change the
  // protocol.
  e.variant(static_cast<uint32_t>(r.index()));
  if (auto* ready = std::get_if<PeerReady>(&r)) {
    e.text(ready->device_id);
  } else if (auto* deny = std::get_if<PeerDeny>(&r)) {
    e.variant(static_cast<uint32_t>(deny->cls));
  } else {
    const auto& b = std::get<PeerReadyBound>(r);
    e.text(b.device_id);
    e.bytes(b.credential);
    e.bytes(b.binding);
  }
  return e.take();
}

// Writes the alternative's index and then its fields. Revocations and Upgrade match no branch and
// consist of the index alone. A new alternative without a branch would still compile and would be
// sent without its fields.
Bytes encode(const PeerRequest& r) {
  Encoder e;
  e.variant(static_cast<uint32_t>(r.v.index()));
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PeerRequest::RowsRead>) {
          e.text(q.author_device_id);
          e.u64(q.after_version);
          e.u32(q.limit);
        } else if constexpr (std::is_same_v<T, PeerRequest::CrdtSync>) {
          e.text(q.doc_id);
          e.bytes(q.version_vector);
        } else if constexpr (std::is_same_v<T, PeerRequest::GetObject>) {
          e.text(q.file_id);
          e.text(q.artifact_name);
          e.u64(q.size_bytes);
          put(e, q.digest);
        } else if constexpr (std::is_same_v<T, PeerRequest::Pair> ||
                             std::is_same_v<T, PeerRequest::PairBound>) {
          e.fixed(q.pairing_id);
          e.fixed(q.hmac);
          e.text(q.workos_user_id);
          e.text(q.device_id);
          e.text(q.device_name);
          // Pair and PairBound share their first five fields, and the bound form adds the key at
          // the end. The decoder relies on this to read both in one case.
          if constexpr (std::is_same_v<T, PeerRequest::PairBound>) e.bytes(q.device_public_key);
        } else if constexpr (std::is_same_v<T, PeerRequest::Assembly>) {
          e.text(q.body);
        }
      },
      r.v);
  return e.take();
}

Bytes encode(const PeerResponse& r) {
  Encoder e;
  e.variant(static_cast<uint32_t>(r.v.index()));
  std::visit(
      [&](const auto& q) {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PeerResponse::RowsPage>) {
          // The page is the counted rows followed by "through" and "more". decode_response() can
          // find those two only after reading exactly that many rows.
          e.count(q.entries.size());
          for (const auto& entry : q.entries) put(e, entry);
          e.u64(q.through);
          e.boolean(q.more);
        } else if constexpr (std::is_same_v<T, PeerResponse::CrdtUpdate>) {
          e.text(q.doc_id);
          e.bytes(q.update);
          e.bytes(q.version_vector);
        } else if constexpr (std::is_same_v<T, PeerResponse::ObjectHeader>) {
          e.variant(static_cast<uint32_t>(q.status.kind));
          // The size follows only an "ok" status. For a missing or denied object the number in the
          // struct is not sent, and the receiver sets it to 0.
          if (q.status.kind == ObjectStatus::Kind::ok) e.u64(q.status.size_bytes);
        } else if constexpr (std::is_same_v<T, PeerResponse::Paired>) {
          e.fixed(q.root_secret);
          e.bytes(q.cert);
          put_roster(e, q.roster);
        } else if constexpr (std::is_same_v<T, PeerResponse::Refused>) {
          e.variant(static_cast<uint32_t>(q.cls));
        } else if constexpr (std::is_same_v<T, PeerResponse::Assembly>) {
          e.text(q.body);
        } else if constexpr (std::is_same_v<T, PeerResponse::Revocations>) {
          e.count(q.records.size());
          for (const auto& s : q.records) e.text(s);
        } else if constexpr (std::is_same_v<T, PeerResponse::PairedBound>) {
          // The seed is written with bytes(), unlike the fixed-size secret of Paired, so the two
          // messages need different readers.
          e.bytes(q.root_seed);
          e.bytes(q.cert);
          e.bytes(q.transition);
          put_roster(e, q.roster);
          e.fixed(q.granter_mac);
        } else if constexpr (std::is_same_v<T, PeerResponse::Upgraded>) {
          // The transition comes first here but third in PairedBound. All three fields are byte
          // strings, so reading them in the other message's order would put them into the wrong
          // members without an error.
          e.bytes(q.transition);
          e.bytes(q.root_seed);
          e.bytes(q.cert);
        }
      },
      r.v);
  return e.take();
}

common::Result<PeerHello> decode_hello(std::span<const uint8_t> payload) {
  Decoder d(payload);
  // The version is handed on as read: decoding does not depend on it or compare it with a
  // supported one.
  PW_READ(version, d.u32());
  PW_READ(team, d.text());
  PW_READ(proof, get_proof(d));
  return PeerHello{version, std::move(team), std::move(proof)};
}

common::Result<PeerAnswer> decode_answer(std::span<const uint8_t> payload) {
  Decoder d(payload);
  PW_READ(index, d.variant(3));
  // Indexes 0 and 1 return from their own blocks. What follows them is for index 2, the last one
  // the count of 3 allows for.
  if (index == 0) {
    PW_READ(device, d.text());
    return PeerAnswer{PeerReady{std::move(device)}};
  }
  if (index == 1) {
    PW_READ(cls, get_deny_class(d));
    return PeerAnswer{PeerDeny{cls}};
  }
  PW_READ(device, d.text());
  PW_READ(credential, d.bytes());
  PW_READ(binding, d.bytes());
  return PeerAnswer{PeerReadyBound{std::move(device), std::move(credential), std::move(binding)}};
}

common::Result<PeerRequest> decode_request(std::span<const uint8_t> payload) {
  Decoder d(payload);
  // There are eight request kinds, and the case numbers are their positions in the PeerRequest
  // variant. encode() takes the number from the variant itself, so these cases must be kept in
  // step by hand.
  PW_READ(index, d.variant(8));
  switch (index) {
    case 0: {
      PW_READ(author, d.text());
      PW_READ(after, d.u64());
      PW_READ(limit, d.u32());
      return PeerRequest{PeerRequest::RowsRead{std::move(author), after, limit}};
    }
    case 1: {
      PW_READ(doc, d.text());
      PW_READ(vv, d.bytes());
      return PeerRequest{PeerRequest::CrdtSync{std::move(doc), std::move(vv)}};
    }
    case 2: {
      PW_READ(file, d.text());
      PW_READ(artifact, d.text());
      PW_READ(size, d.u64());
      PW_READ(digest, get_digest(d));
      return PeerRequest{
          PeerRequest::GetObject{std::move(file), std::move(artifact), size, std::move(digest)}};
    }
    // Pair (3) and PairBound (6) begin with the same fields, so they share the reads.
    case 3:
    case 6: {
      PW_READ(pairing, d.fixed<16>());
      PW_READ(hmac, d.fixed<32>());
      PW_READ(user, d.text());
      PW_READ(device, d.text());
      PW_READ(name, d.text());
      // A Pair is complete at this point. Trying to read a key for it would run past its last
      // field.
      if (index == 3)
        return PeerRequest{
            PeerRequest::Pair{pairing, hmac, std::move(user), std::move(device), std::move(name)}};
      PW_READ(key, d.bytes());
      return PeerRequest{PeerRequest::PairBound{pairing, hmac, std::move(user), std::move(device),
                                                std::move(name), std::move(key)}};
    }
    case 4: {
      PW_READ(body, d.text());
      return PeerRequest{PeerRequest::Assembly{std::move(body)}};
    }
    case 5:
      // No fields follow the index, just as encode() writes none.
      return PeerRequest{PeerRequest::Revocations{}};
    // Index 7, the one left of the eight, is Upgrade, which has no fields either.
    default:
      return PeerRequest{PeerRequest::Upgrade{}};
  }
}

common::Result<PeerResponse> decode_response(std::span<const uint8_t> payload) {
  Decoder d(payload);
  // Nine response kinds, numbered by their position in the PeerResponse variant. The default case
  // at the end takes index 8, Upgraded.
  PW_READ(index, d.variant(9));
  switch (index) {
    case 0: {
      PW_READ(entries, get_list<RowEntry>(d, get_row_entry));
      PW_READ(through, d.u64());
      PW_READ(more, d.boolean());
      return PeerResponse{PeerResponse::RowsPage{std::move(entries), through, more}};
    }
    case 1: {
      PW_READ(doc, d.text());
      PW_READ(update, d.bytes());
      PW_READ(vv, d.bytes());
      return PeerResponse{PeerResponse::CrdtUpdate{std::move(doc), std::move(update), std::move(vv)}};
    }
    case 2: {
      PW_READ(kind, d.variant(3));
      // The size starts at 0 and is read only for "ok", as the sender leaves it out otherwise.
      ObjectStatus s{static_cast<ObjectStatus::Kind>(kind), 0};
      if (s.kind == ObjectStatus::Kind::ok) {
        PW_READ(size, d.u64());
        s.size_bytes = size;
      }
      return PeerResponse{PeerResponse::ObjectHeader{s}};
    }
    case 3: {
      PW_READ(secret, d.fixed<32>());
      PW_READ(cert, d.bytes());
      PW_READ(roster, get_roster(d));
      return PeerResponse{PeerResponse::Paired{secret, std::move(cert), std::move(roster)}};
    }
    case 4: {
      PW_READ(cls, get_deny_class(d));
      return PeerResponse{PeerResponse::Refused{cls}};
    }
    case 5: {
      PW_READ(body, d.text());
      return PeerResponse{PeerResponse::Assembly{std::move(body)}};
    }
    case 6: {
      // The lambda adapts Decoder::text() to the element function that get_list() calls.
      PW_READ(records, get_list<std::string>(d, [](Decoder& x) { return x.text(); }));
      return PeerResponse{PeerResponse::Revocations{std::move(records)}};
    }
    // Seed, cert, transition, roster, MAC: the order of encode(). The MAC is the only one here
    // with a size fixed by its type.
    case 7: {
      PW_READ(seed, d.bytes());
      PW_READ(cert, d.bytes());
      PW_READ(transition, d.bytes());
      PW_READ(roster, get_roster(d));
      PW_READ(mac, d.fixed<32>());
      return PeerResponse{PeerResponse::PairedBound{std::move(seed), std::move(cert), std::move(transition),
                                                    std::move(roster), mac}};
    }
    // Here the transition is read before the seed and the cert, the reverse of what the case above
    // might suggest.
    default: {
      PW_READ(transition, d.bytes());
      PW_READ(seed, d.bytes());
      PW_READ(cert, d.bytes());
      return PeerResponse{PeerResponse::Upgraded{std::move(transition), std::move(seed), std::move(cert)}};
    }
  }
}

asio::awaitable<common::Result<void>> write_peer_hello_frame(platform::transport::SendStream& out,
                                                             const PeerHello& r) {
  // Encoding comes before the first write, and the payload is then moved on. Since an asio
  // awaitable starts only when awaited, the message must live until then, but is not touched
  // during the write.
  wire::Bytes payload = encode(r);
  co_return co_await wire::write_frame(out, std::move(payload), wire::kFrameLimit);
}

asio::awaitable<common::Result<void>> write_peer_answer_frame(platform::transport::SendStream& out,
                                                              const PeerAnswer& r) {
  wire::Bytes payload = encode(r);
  co_return co_await wire::write_frame(out, std::move(payload), wire::kFrameLimit);
}

asio::awaitable<common::Result<void>> write_peer_request_frame(platform::transport::SendStream& out,
                                                               const PeerRequest& r) {
  wire::Bytes payload = encode(r);
  co_return co_await wire::write_frame(out, std::move(payload), wire::kFrameLimit);
}

asio::awaitable<common::Result<void>> write_peer_response_frame(platform::transport::SendStream& out,
                                                                const PeerResponse& r) {
  wire::Bytes payload = encode(r);
  // Responses have their own frame limit, and read_peer_response_frame() has to use the same one.
  // An object's bytes are not part of this frame; they follow the header on the stream.
  co_return co_await wire::write_frame(out, std::move(payload), wire::kResponseFrameLimit);
}

asio::awaitable<common::Result<PeerHello>> read_peer_hello_frame(wire::FramedRecv& in) {
  // The wrapper is made once and lives until the program ends, so it is there for as long as any
  // read is suspended. The other read functions do the same.
  static const wire::DecodeFn<PeerHello> decode = decode_hello;
  co_return co_await wire::read_frame(in, wire::kFrameLimit, decode);
}

asio::awaitable<common::Result<PeerAnswer>> read_peer_answer_frame(wire::FramedRecv& in) {
  static const wire::DecodeFn<PeerAnswer> decode = decode_answer;
  co_return co_await wire::read_frame(in, wire::kFrameLimit, decode);
}

asio::awaitable<common::Result<PeerRequest>> read_peer_request_frame(wire::FramedRecv& in) {
  static const wire::DecodeFn<PeerRequest> decode = decode_request;
  co_return co_await wire::read_frame(in, wire::kFrameLimit, decode);
}

asio::awaitable<common::Result<PeerResponse>> read_peer_response_frame(wire::FramedRecv& in) {
  static const wire::DecodeFn<PeerResponse> decode = decode_response;
  // The limit must match that of write_peer_response_frame(). With a lower one here, a response
  // that was sent properly could be turned down on arrival.
  co_return co_await wire::read_frame(in, wire::kResponseFrameLimit, decode);
}

// --- text forms ---

std::string to_text(const PeerHello& r) {
  return fmt::format("PeerHello {{ protocol_version: {}, team_id: {}, proof: {} }}", r.protocol_version,
                     wire::quoted(r.team_id), text_of(r.proof));
}

std::string to_text(const PeerAnswer& r) {
  if (auto* ready = std::get_if<PeerReady>(&r))
    return "Ready(PeerReady { device_id: " + wire::quoted(ready->device_id) + " })";
  if (auto* deny = std::get_if<PeerDeny>(&r))
    return "Deny(PeerDeny { class: " + std::string(deny_name(deny->cls)) + " })";
  // Both other alternatives have returned by now, so this get() cannot throw for a variant that
  // holds a value.
  const auto& b = std::get<PeerReadyBound>(r);
  return "ReadyBound(PeerReadyBound { device_id: " + wire::quoted(b.device_id) +
         ", credential: " + wire::byte_list(b.credential) + ", binding: " + wire::byte_list(b.binding) +
         " })";
}

std::string to_text(const PeerRequest& r) {
  return std::visit(
      [](const auto& q) -> std::string {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PeerRequest::RowsRead>) {
          return fmt::format("RowsRead {{ author_device_id: {}, after_version: {}, limit: {} }}",
                             wire::quoted(q.author_device_id), q.after_version, q.limit);
        } else if constexpr (std::is_same_v<T, PeerRequest::CrdtSync>) {
          return fmt::format("CrdtSync {{ doc_id: {}, version_vector: {} }}", wire::quoted(q.doc_id),
                             wire::byte_list(q.version_vector));
        } else if constexpr (std::is_same_v<T, PeerRequest::GetObject>) {
          return fmt::format("GetObject {{ file_id: {}, artifact_name: {}, size_bytes: {}, digest: {} }}",
                             wire::quoted(q.file_id), wire::quoted(q.artifact_name), q.size_bytes,
                             text_of(q.digest));
        } else if constexpr (std::is_same_v<T, PeerRequest::Pair> ||
                             std::is_same_v<T, PeerRequest::PairBound>) {
          // The opening leaves out the closing brace, so that the bound form can add its key. The
          // return below closes both.
          std::string out = fmt::format(
              "{} {{ pairing_id: {}, hmac: {}, workos_user_id: {}, device_id: {}, device_name: {}",
              std::is_same_v<T, PeerRequest::Pair> ? "Pair" : "PairBound", wire::byte_list(q.pairing_id),
              wire::byte_list(q.hmac), wire::quoted(q.workos_user_id), wire::quoted(q.device_id),
              wire::quoted(q.device_name));
          if constexpr (std::is_same_v<T, PeerRequest::PairBound>)
            out += ", device_public_key: " + wire::byte_list(q.device_public_key);
          return out + " }";
        } else if constexpr (std::is_same_v<T, PeerRequest::Assembly>) {
          return "Assembly { body: " + wire::quoted(q.body) + " }";
        } else if constexpr (std::is_same_v<T, PeerRequest::Revocations>) {
          return "Revocations";
        } else {
          // The branch for what is left, which is Upgrade today. A further request type would be
          // printed under this name until it has its own branch.
          return "Upgrade";
        }
      },
      r.v);
}

std::string to_text(const PeerResponse& r) {
  return std::visit(
      [](const auto& q) -> std::string {
        using T = std::decay_t<decltype(q)>;
        if constexpr (std::is_same_v<T, PeerResponse::RowsPage>) {
          return fmt::format("RowsPage {{ entries: {}, through: {}, more: {} }}", list_text(q.entries),
                             q.through, q.more);
        } else if constexpr (std::is_same_v<T, PeerResponse::CrdtUpdate>) {
          return fmt::format("CrdtUpdate {{ doc_id: {}, update: {}, version_vector: {} }}",
                             wire::quoted(q.doc_id), wire::byte_list(q.update),
                             wire::byte_list(q.version_vector));
        } else if constexpr (std::is_same_v<T, PeerResponse::ObjectHeader>) {
          return "ObjectHeader { status: " + text_of(q.status) + " }";
        } else if constexpr (std::is_same_v<T, PeerResponse::Paired>) {
          return fmt::format("Paired {{ root_secret: {}, cert: {}, roster: {} }}",
                             wire::byte_list(q.root_secret), wire::byte_list(q.cert), list_text(q.roster));
        } else if constexpr (std::is_same_v<T, PeerResponse::Refused>) {
          return "Refused { class: " + std::string(deny_name(q.cls)) + " }";
        } else if constexpr (std::is_same_v<T, PeerResponse::Assembly>) {
          return "Assembly { body: " + wire::quoted(q.body) + " }";
        } else if constexpr (std::is_same_v<T, PeerResponse::Revocations>) {
          return "Revocations { records: " + list_text(q.records) + " }";
        } else if constexpr (std::is_same_v<T, PeerResponse::PairedBound>) {
          return fmt::format(
              "PairedBound {{ root_seed: {}, cert: {}, transition: {}, roster: {}, granter_mac: {} }}",
              wire::byte_list(q.root_seed), wire::byte_list(q.cert), wire::byte_list(q.transition),
              list_text(q.roster), wire::byte_list(q.granter_mac));
        } else {
          return fmt::format("Upgraded {{ transition: {}, root_seed: {}, cert: {} }}",
                             wire::byte_list(q.transition), wire::byte_list(q.root_seed),
                             wire::byte_list(q.cert));
        }
      },
      r.v);
}

// --- JSON ---

std::optional<Bytes> base64_at(const Json& object, std::string_view key) {
  // One nullopt covers a missing key, a value that is not text and text that does not decode.
  // Callers thus need a single check per field.
  auto text = string_at(object, key);
  if (!text) return std::nullopt;
  auto bytes = common::base64_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The "kind" member picks the fields that are required: a cert needs "cert", a bound proof needs
// both "credential" and "binding", and the other three need nothing more. Extra members are
// ignored, and an unknown kind gives nullopt.
std::optional<PeerProof> proof_from_json(const Json& j) {
  auto kind = string_at(j, "kind");
  if (!kind) return std::nullopt;
  PeerProof p;
  if (*kind == "cert") {
    auto cert = base64_at(j, "cert");
    if (!cert) return std::nullopt;
    p.kind = PeerProof::Kind::cert;
    p.cert = std::move(*cert);
  } else if (*kind == "roster") {
    p.kind = PeerProof::Kind::roster;
  } else if (*kind == "pairing") {
    p.kind = PeerProof::Kind::pairing;
  } else if (*kind == "revocation") {
    p.kind = PeerProof::Kind::revocation;
  } else if (*kind == "bound") {
    auto credential = base64_at(j, "credential");
    auto binding = base64_at(j, "binding");
    if (!credential || !binding) return std::nullopt;
    p.kind = PeerProof::Kind::bound;
    p.credential = std::move(*credential);
    p.binding = std::move(*binding);
  } else {
    return std::nullopt;
  }
  return p;
}

// The counterpart of proof_from_json(), with the same kind words and member names, and byte fields
// in base64.
Json proof_to_json(const PeerProof& p) {
  switch (p.kind) {
    case PeerProof::Kind::cert:
      return Json{{"kind", "cert"}, {"cert", b64(p.cert)}};
    case PeerProof::Kind::roster:
      return Json{{"kind", "roster"}};
    case PeerProof::Kind::pairing:
      return Json{{"kind", "pairing"}};
    case PeerProof::Kind::revocation:
      return Json{{"kind", "revocation"}};
    case PeerProof::Kind::bound:
      return Json{{"kind", "bound"}, {"credential", b64(p.credential)}, {"binding", b64(p.binding)}};
  }
  return Json::object();
}

PeerDenyClass deny_class_from_json(const Json& j) {
  auto word = string_at(j, "class");
  if (!word) return PeerDenyClass::unavailable;
  // An unknown word falls back in the same way as a missing one: "revoked" stays revoked, but a
  // word that is not in the table becomes unavailable.
  return deny_class_from_word(*word).value_or(PeerDenyClass::unavailable);
}

PeerResponse decision_from_json(const Json& answer, PayloadReader payload) {
  // A missing decision is nullopt and equals neither word, so it ends in the refusal at the
  // bottom. So does an "allow" whose payload the reader rejects: a permission without usable data
  // is not passed on as a success.
  auto decision = string_at(answer, "decision");
  if (decision == "deny") return refused(deny_class_from_json(answer));
  if (decision == "allow") {
    if (auto r = payload(answer)) return std::move(*r);
  }
  return refused(PeerDenyClass::unavailable);
}

std::optional<PeerResponse> upgraded_from_json(const Json& j) {
  auto transition = base64_at(j, "transition");
  auto cert = base64_at(j, "cert");
  if (!transition || !cert) return std::nullopt;
  Bytes seed;
  // The seed is optional: with the member missing or null, the response carries no seed bytes. If
  // it is present, it must decode, so a damaged seed is an error and not mistaken for an absent
  // one.
  const Json* s = member(j, "rootSeed");
  if (s && !s->is_null()) {
    auto decoded = base64_at(j, "rootSeed");
    if (!decoded) return std::nullopt;
    seed = std::move(*decoded);
  }
  return PeerResponse{PeerResponse::Upgraded{std::move(*transition), std::move(seed), std::move(*cert)}};
}

std::optional<PeerResponse> paired_bound_from_json(const Json& j) {
  auto seed = base64_at(j, "rootSeed");
  auto cert = base64_at(j, "cert");
  auto transition = base64_at(j, "transition");
  const Json* roster = member(j, "roster");
  auto mac = fixed_at<32>(j, "granterMac");
  // Unlike in an upgrade, the seed is required here. One missing or malformed field, such as a MAC
  // that does not decode to exactly 32 bytes, rejects the whole answer.
  if (!seed || !cert || !transition || !roster || !mac) return std::nullopt;
  auto devices = roster_from_json(*roster);
  if (!devices) return std::nullopt;
  return PeerResponse{PeerResponse::PairedBound{std::move(*seed), std::move(*cert), std::move(*transition),
                                                std::move(*devices), *mac}};
}

// Looks for "body" alone and consults no "decision" member, which sets it apart from the payload
// readers used through decision_from_json().
std::optional<PeerResponse> assembly_from_json(const Json& j) {
  auto body = string_at(j, "body");
  if (!body) return std::nullopt;
  return PeerResponse{PeerResponse::Assembly{std::move(*body)}};
}

std::optional<RosterDevice> roster_device_from_json(const Json& j) {
  auto device = string_at(j, "deviceId");
  auto endpoint = string_at(j, "endpointId");
  auto name = string_at(j, "deviceName");
  auto cert = base64_at(j, "cert");
  // All four fields are needed; a roster entry is never filled in with defaults.
  if (!device || !endpoint || !name || !cert) return std::nullopt;
  return RosterDevice{std::move(*device), std::move(*endpoint), std::move(*name), std::move(*cert)};
}

std::optional<RowEntry> row_entry_from_json(const Json& j) {
  auto author = string_at(j, "authorDeviceId");
  auto table = string_at(j, "table");
  auto key = string_at(j, "key");
  auto version = unsigned_at(j, "version");
  auto signed_at = unsigned_at(j, "signedAtMs");
  // Looked up with member() because three cases matter: a missing key is an error, null means
  // there is no row text, and a string is the text itself. string_at() would merge the first two.
  const Json* row = member(j, "rowJson");
  auto key_json = string_at(j, "keyJson");
  auto signature = base64_at(j, "signature");
  if (!author || !table || !key || !version || !signed_at || !row || !key_json || !signature)
    return std::nullopt;
  if (!row->is_null() && !row->is_string()) return std::nullopt;
  // The values follow the declaration order of RowEntry. The row text starts unset and is filled
  // in below only if the JSON holds a string.
  RowEntry e{std::move(*author), std::move(*table), std::move(*key),      *version,
             *signed_at,         std::nullopt,      std::move(*key_json), std::move(*signature)};
  if (row->is_string()) e.row_json = row->get<std::string>();
  return e;
}

std::optional<std::vector<std::string>> text_list_from_json(const Json& j) {
  if (!j.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& e : j) {
    // Other element types are not converted to text: a number among the strings rejects the list.
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<Digest> digest_from_json(const Json& j) {
  auto kind = string_at(j, "kind");
  auto hex = string_at(j, "hex");
  if (!kind || !hex) return std::nullopt;
  // The kind words are matched exactly. The hex text is accepted without a look at its length or
  // digits.
  if (*kind == "xxh3") return Digest{Digest::Kind::xxh3, std::move(*hex)};
  if (*kind == "md5") return Digest{Digest::Kind::md5, std::move(*hex)};
  return std::nullopt;
}

Json digest_to_json(const Digest& d) {
  return Json{{"kind", d.kind == Digest::Kind::xxh3 ? "xxh3" : "md5"}, {"hex", d.hex}};
}

Json row_entry_to_json(const RowEntry& e) {
  // rowJson is written even for an entry without a row, as null, because row_entry_from_json()
  // rejects an entry that lacks the key.
  return Json{{"authorDeviceId", e.author_device_id},
              {"table", e.table},
              {"key", e.key},
              {"version", e.version},
              {"signedAtMs", e.signed_at_ms},
              {"rowJson", e.row_json ? Json(*e.row_json) : Json(nullptr)},
              {"keyJson", e.key_json},
              {"signature", b64(e.signature)}};
}

Json roster_device_to_json(const RosterDevice& d) {
  return Json{{"deviceId", d.device_id},
              {"endpointId", d.endpoint_id},
              {"deviceName", d.device_name},
              {"cert", b64(d.cert)}};
}

std::optional<RequestFromJson> request_from_json(const Json& j) {
  auto kind = string_at(j, "kind");
  if (!kind) return std::nullopt;
  // The request starts as Revocations just to have a value. Each known kind sets its own below,
  // and an unknown kind returns nullopt, so this start value never stands in for a failed parse.
  RequestFromJson out{PeerRequest{PeerRequest::Revocations{}}, std::nullopt};
  if (*kind == "rowsRead") {
    auto author = string_at(j, "authorDeviceId");
    auto after = unsigned_at(j, "afterVersion");
    auto limit = unsigned_at(j, "limit");
    // The number is read with 64 bits, but the wire has 32 for it. 4294967295 still passes;
    // 4294967296 is rejected here, where the cast alone would have made it 0.
    if (!author || !after || !limit || *limit > UINT32_MAX) return std::nullopt;
    out.request.v = PeerRequest::RowsRead{std::move(*author), *after, static_cast<uint32_t>(*limit)};
  } else if (*kind == "crdtSync") {
    auto doc = string_at(j, "docId");
    auto vv = base64_at(j, "versionVector");
    if (!doc || !vv) return std::nullopt;
    out.request.v = PeerRequest::CrdtSync{std::move(*doc), std::move(*vv)};
  } else if (*kind == "getObject") {
    auto target = string_at(j, "target");
    auto file = string_at(j, "fileId");
    auto artifact = string_at(j, "artifactName");
    auto size = unsigned_at(j, "sizeBytes");
    const Json* digest = member(j, "digest");
    if (!target || !file || !artifact || !size || !digest) return std::nullopt;
    // The target must be an absolute path, so that it does not depend on the working directory. A
    // NUL byte is refused because file system calls would cut the path there.
    if (target->empty() || target->front() != '/' || target->find('\0') != std::string::npos)
      return std::nullopt;
    auto d = digest_from_json(*digest);
    if (!d) return std::nullopt;
    // The target stays beside the request and is not part of it, so it is never encoded or sent to
    // the responder. The other request kinds leave it unset.
    out.target = std::move(*target);
    out.request.v = PeerRequest::GetObject{std::move(*file), std::move(*artifact), *size, std::move(*d)};
  } else if (*kind == "pair" || *kind == "pairBound") {
    // The sizes of 16 and 32 bytes are those the binary decoder reads, so an id or HMAC of another
    // length is caught before anything is sent.
    auto pairing = fixed_at<16>(j, "pairingId");
    auto hmac = fixed_at<32>(j, "hmac");
    auto user = string_at(j, "workosUserId");
    auto device = string_at(j, "deviceId");
    auto name = string_at(j, "deviceName");
    if (!pairing || !hmac || !user || !device || !name) return std::nullopt;
    if (*kind == "pair") {
      out.request.v =
          PeerRequest::Pair{*pairing, *hmac, std::move(*user), std::move(*device), std::move(*name)};
    } else {
      // Only the bound form needs the key. A plain "pair" is accepted without one, and a key given
      // with it is ignored.
      auto key = base64_at(j, "devicePublicKey");
      if (!key) return std::nullopt;
      out.request.v = PeerRequest::PairBound{
          *pairing, *hmac, std::move(*user), std::move(*device), std::move(*name), std::move(*key)};
    }
  } else if (*kind == "assembly") {
    auto body = string_at(j, "body");
    if (!body) return std::nullopt;
    out.request.v = PeerRequest::Assembly{std::move(*body)};
  } else if (*kind == "revocations") {
    out.request.v = PeerRequest::Revocations{};
  } else if (*kind == "upgrade") {
    out.request.v = PeerRequest::Upgrade{};
  } else {
    return std::nullopt;
  }
  return out;
}

// Request and response are matched in pairs, so a well-formed response of the wrong type counts as
// a protocol failure and not as a result.
Outcome response_to_json(const PeerRequest& request, const PeerResponse& response) {
  const auto& q = request.v;
  const auto& r = response.v;
  // Checked before the pairs, since a refusal can answer any request. A "busy" refusal gives the
  // failure kind "refused:busy".
  if (auto* refusal = std::get_if<PeerResponse::Refused>(&r)) {
    const std::string word(deny_word(refusal->cls));
    return std::unexpected(Failure{"refused:" + word, "responder refused: " + word});
  }
  if (auto* page = std::get_if<PeerResponse::RowsPage>(&r);
      page && std::holds_alternative<PeerRequest::RowsRead>(q)) {
    Json entries = Json::array();
    for (const auto& e : page->entries) entries.push_back(row_entry_to_json(e));
    return Json{{"kind", "rowsPage"},
                {"entries", std::move(entries)},
                {"through", page->through},
                {"more", page->more}};
  }
  if (auto* u = std::get_if<PeerResponse::CrdtUpdate>(&r);
      u && std::holds_alternative<PeerRequest::CrdtSync>(q)) {
    return Json{{"kind", "crdtUpdate"},
                {"docId", u->doc_id},
                {"update", b64(u->update)},
                {"versionVector", b64(u->version_vector)}};
  }
  if (auto* a = std::get_if<PeerResponse::Assembly>(&r);
      a && std::holds_alternative<PeerRequest::Assembly>(q)) {
    return Json{{"kind", "assembly"}, {"body", a->body}};
  }
  if (auto* v = std::get_if<PeerResponse::Revocations>(&r);
      v && std::holds_alternative<PeerRequest::Revocations>(q)) {
    return Json{{"kind", "revocations"}, {"records", v->records}};
  }
  // Accepted for PairBound alone. A plain Pair has no matching success here, so it ends in a
  // refusal or a protocol failure.
  if (auto* p = std::get_if<PeerResponse::PairedBound>(&r);
      p && std::holds_alternative<PeerRequest::PairBound>(q)) {
    return Json{{"kind", "pairedBound"},
                {"rootSeed", b64(p->root_seed)},
                {"cert", b64(p->cert)},
                {"transition", b64(p->transition)},
                {"roster", roster_to_json(p->roster)},
                {"granterMac", b64(p->granter_mac)}};
  }
  if (auto* u = std::get_if<PeerResponse::Upgraded>(&r);
      u && std::holds_alternative<PeerRequest::Upgrade>(q)) {
    // rootSeed is written here even when the response holds no seed bytes, whereas the
    // controller's own answer may leave it out or set it to null.
    return Json{{"kind", "upgraded"},
                {"transition", b64(u->transition)},
                {"rootSeed", b64(u->root_seed)},
                {"cert", b64(u->cert)}};
  }
  // Mismatched pairs land here, and so do ObjectHeader and Paired, which have no JSON form in this
  // function. An object's header is thus not something to pass in when its transfer should count
  // as a success.
  return protocol("response does not answer the request: " + to_text(response));
}

common::Result<EndpointId> parse_endpoint_id(std::string_view text) {
  auto h = blobstore::hash::parse(text);
  if (!h) {
    // An id is read with the blob hash parser, whose two kinds of error are turned into argument
    // errors. Other than for the length, the position of the bad character is reported.
    if (h.error().kind == blobstore::hash::ParseError::invalid_length)
      return common::fail(common::ErrorKind::invalid_argument, "invalid length");
    return common::fail(common::ErrorKind::invalid_argument,
                        fmt::format("invalid character at position {}", h.error().position));
  }
  EndpointId id;
  id = h->bytes;
  // The right number of bytes is not enough: not every such value encodes a point on the curve, so
  // an unusable key is turned down here and not later, at its first use.
  if (!crypto::ed25519::is_public_key(id))
    return common::fail(common::ErrorKind::invalid_argument, "not an Ed25519 public key");
  return id;
}

std::string endpoint_text(const EndpointId& id) {
  return common::hex_encode(id);
}

// The fields are checked in order, so if both are missing, the failure names teamId. For a
// malformed id, the message repeats the given text and drops the parser's own reason.
common::Expected<std::pair<std::string, EndpointId>, Failure> endpoint_params(const Json& params) {
  auto team = string_at(params, "teamId");
  if (!team) return protocol("missing teamId");
  auto endpoint = string_at(params, "endpointId");
  if (!endpoint) return protocol("missing endpointId");
  auto id = parse_endpoint_id(*endpoint);
  if (!id) return protocol("invalid endpointId " + *endpoint);
  return std::make_pair(std::move(*team), *id);
}

// Local and remote ids have the same type, as do the three texts before them, so the compiler does
// not notice swapped arguments.
Json binding_context(std::string_view team_id, std::string_view alpn, std::string_view role,
                     const EndpointId& local, const EndpointId& remote, std::span<const uint8_t> exporter) {
  return Json{{"teamId", team_id},
              {"alpn", alpn},
              {"role", role},
              {"localEndpointId", endpoint_text(local)},
              {"remoteEndpointId", endpoint_text(remote)},
              {"exporter", b64(exporter)}};
}

Json request_context(std::string_view team_id, std::string_view remote, bool bound) {
  Json out{{"teamId", team_id}, {"remoteEndpointId", remote}};
  // The key is added only when true and is otherwise absent, never false. Whoever reads the
  // context has to take its absence as not bound.
  if (bound) out["bound"] = true;
  return out;
}

}  // namespace rovuvirod::blobs::peer_wire
