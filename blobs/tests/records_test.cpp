// Golden bytes, cut-short input and text forms of the peer, original-transfer
// and gossip records, and the JSON readers that take the controller's values.
#include <gtest/gtest.h>

#include <functional>

#include "gossip_wire.h"
#include "origin_message.h"
#include "peer_wire.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobs {
namespace {

using wire::Bytes;
namespace pr = peer_wire::request;
namespace ps = peer_wire::response;
namespace om = origin::message;

// The golden strings use lower-case digits, so hex_encode must give lower case for the comparison
// to hold.
std::string hex(const Bytes& b) {
  return common::hex_encode(b);
}
// Spells a fixed-size array in the golden text: rep("11", 16) gives 32 digits for 16 bytes. Such
// arrays are written raw, with no length in front, unlike strings and byte lists.
std::string rep(std::string_view byte_hex, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += byte_hex;
  return out;
}
// The size can't be deduced from the argument, so the caller names it, and it must match the
// field: filled<16> doesn't convert to a 32-byte array.
template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
  std::array<uint8_t, N> a;
  a.fill(v);
  return a;
}

// One record: its golden encoding, and whether its own decoder gives it back.
struct Golden {
  std::string name;
  Bytes encoded;
  // May hold blanks as visual breaks, even inside a byte; the test strips them before comparing.
  std::string expected_hex;
  // Type-erased, so records of different types and decoders fit in one vector. False means either
  // a decode error or a decoded record that differs from the one encoded.
  std::function<bool(std::span<const uint8_t>)> round_trips;
};

// encode is picked by the type of record, so the table passes the outer message (PeerRequest, not
// pr::RowsRead): the leading variant tag belongs to that outer type. The closure copies record and
// decode because the table's records are temporaries, gone by the time the test calls round_trips.
template <class T, class Decode>
Golden golden(std::string name, const T& record, std::string expected_hex, Decode decode) {
  return Golden{std::move(name), encode(record), std::move(expected_hex),
                [record, decode](std::span<const uint8_t> b) {
                  // The result may be dereferenced only after has_value, so the order of the two
                  // checks matters.
                  auto d = decode(b);
                  return d.has_value() && *d == record;
                }};
}

// How to read the expected bytes: a message opens with its variant's number (a PeerHello with its
// version), strings and lists carry their length or count first, an option is 00 or 01 and then
// the value, and integers take seven bits a byte, lowest first, with the top bit set while more
// follow. So RowsRead{"a", 300, 5} is 00, 01 61, ac 02, 05: 300 is 2 * 128 + 44, and 44 with the
// top bit set is ac.
std::vector<Golden> goldens() {
  using peer_wire::PeerDenyClass;
  using peer_wire::PeerProof;
  using PK = PeerProof::Kind;
  // The bytes don't say which family of record they belong to: 01 opens a PeerHello, a deny and a
  // CrdtSync alike. Hence a row of the table has to name the decoder that fits its record.
  auto hello = [](std::span<const uint8_t> b) { return peer_wire::decode_hello(b); };
  auto answer = [](std::span<const uint8_t> b) { return peer_wire::decode_answer(b); };
  auto request = [](std::span<const uint8_t> b) { return peer_wire::decode_request(b); };
  auto response = [](std::span<const uint8_t> b) { return peer_wire::decode_response(b); };
  auto origin_msg = [](std::span<const uint8_t> b) { return origin::decode_origin(b); };
  auto gossip_msg = [](std::span<const uint8_t> b) { return gossip::decode_gossip(b); };
  using gossip::GossipMessage;
  using origin::OriginMessage;
  using peer_wire::PeerAnswer;
  using peer_wire::PeerRequest;
  using peer_wire::PeerResponse;

  // Encodes as 01 61, 01 74, 01 6b for the three texts, 01 and 02 for the numbers, 00 for the
  // absent row JSON, 02 7b 7d for "{}" and 01 05 for the last byte list. The second rows page puts
  // 01 01 72 where this one has 00.
  const peer_wire::RowEntry row{"a", "t", "k", 1, 2, std::nullopt, "{}", {5}};
  const peer_wire::RosterDevice device{"d", "e", "n", {2}};
  return {
      golden("hello cert", peer_wire::PeerHello{1, "t1", PeerProof{PK::cert, {1, 2}, {}, {}}},
             "0102743100020102", hello),
      golden("hello roster", peer_wire::PeerHello{1, "t", PeerProof{PK::roster, {}, {}, {}}}, "01017401",
             hello),
      golden("hello pairing", peer_wire::PeerHello{1, "t", PeerProof{PK::pairing, {}, {}, {}}}, "01017402",
             hello),
      golden("hello revocation", peer_wire::PeerHello{1, "t", PeerProof{PK::revocation, {}, {}, {}}},
             "01017403", hello),
      golden("hello bound", peer_wire::PeerHello{1, "t", PeerProof{PK::bound, {}, {0xaa}, {0xbb, 0xcc}}},
             "0101740401aa02bbcc", hello),
      golden("ready", PeerAnswer{peer_wire::PeerReady{"d1"}}, "00026431", answer),
      golden("deny busy", PeerAnswer{peer_wire::PeerDeny{PeerDenyClass::busy}}, "0104", answer),
      golden("ready bound", PeerAnswer{peer_wire::PeerReadyBound{"d", {1}, {2, 3}}}, "020164010102020 3",
             answer),
      golden("rows read", PeerRequest{pr::RowsRead{"a", 300, 5}}, "000161ac0205", request),
      golden("crdt sync", PeerRequest{pr::CrdtSync{"x", {9}}}, "0101780109", request),
      golden("get object md5", PeerRequest{pr::GetObject{"f", "n", 5, {peer_wire::Digest::Kind::md5, "ab"}}},
             "020166016e05010261 62", request),
      golden("pair", PeerRequest{pr::Pair{filled<16>(0x11), filled<32>(0x22), "u", "d", "n"}},
             "03" + rep("11", 16) + rep("22", 32) + "017501640 16e", request),
      golden("assembly", PeerRequest{pr::Assembly{"b"}}, "040162", request),
      golden("revocations", PeerRequest{pr::Revocations{}}, "05", request),
      golden("pair bound", PeerRequest{pr::PairBound{filled<16>(0x11), filled<32>(0x22), "u", "d", "n", {7}}},
             "06" + rep("11", 16) + rep("22", 32) + "0175016401 6e0107", request),
      golden("upgrade", PeerRequest{pr::Upgrade{}}, "07", request),
      golden("rows page", PeerResponse{ps::RowsPage{{row}, 3, true}},
             "0001 0161017401 6b0102 00027b7d0105 0301", response),
      golden("rows page with row json",
             PeerResponse{ps::RowsPage{{peer_wire::RowEntry{"a", "t", "k", 1, 2, "r", "{}", {5}}}, 3, false}},
             "0001 0161017401 6b0102 010172 027b7d0105 0300", response),
      golden("crdt update", PeerResponse{ps::CrdtUpdate{"x", {1}, {2}}}, "01017801010102", response),
      golden("object ok", PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::ok, 5}}}, "020005",
             response),
      golden("object missing", PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::missing, 0}}},
             "0201", response),
      golden("object denied", PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::denied, 0}}},
             "0202", response),
      golden("paired", PeerResponse{ps::Paired{filled<32>(0x33), {1}, {device}}},
             "03" + rep("33", 32) + "0101 01 0164016501 6e0102", response),
      golden("refused disabled", PeerResponse{ps::Refused{PeerDenyClass::disabled}}, "0406", response),
      golden("assembly answer", PeerResponse{ps::Assembly{"b"}}, "050162", response),
      golden("revocations answer", PeerResponse{ps::Revocations{{"r"}}}, "06010172", response),
      golden("paired bound", PeerResponse{ps::PairedBound{{1}, {2}, {3}, {}, filled<32>(0x44)}},
             "07010101020103 00" + rep("44", 32), response),
      golden("upgraded", PeerResponse{ps::Upgraded{{1}, {2}, {3}}}, "08010101020103", response),
      golden("origin hello",
             OriginMessage{
                 om::Hello{"g", 1, Bytes{'/', 'k', 'e', 'l', 'v', '-', 'b', 'y', 't', 'e', 's', '/', '4'}}},
             "0001670 10d2f6b656c762d62797465732f34", origin_msg),
      golden("preparing", OriginMessage{om::Preparing{1, 2}}, "010102", origin_msg),
      golden("ready without xxh64", OriginMessage{om::Ready{"h", 5, "x", std::nullopt, 300}},
             "020168050178 00ac02", origin_msg),
      golden("ready with xxh64", OriginMessage{om::Ready{"h", 5, "x", "y", 300}}, "020168050178 010179ac02",
             origin_msg),
      golden("renew", OriginMessage{om::Renew{"g"}}, "030167", origin_msg),
      golden("renewed", OriginMessage{om::Renewed{300}}, "04ac02", origin_msg),
      golden("origin deny busy", OriginMessage{om::Deny{origin::DenyClass::busy}}, "0505", origin_msg),
      golden("close", OriginMessage{om::Close{"expired"}}, "0607657870697265 64", origin_msg),
      golden("hello bound", OriginMessage{om::HelloBound{"g", 1, {0x61}, {1}, {2}}}, "0701670101610101 0102",
             origin_msg),
      golden("bound", OriginMessage{om::Bound{{1}, {2}}}, "0801010102", origin_msg),
      golden("join", GossipMessage{gossip::GossipMessage::Join{filled<32>(1)}}, "00" + rep("01", 32),
             gossip_msg),
      golden("leave", GossipMessage{gossip::GossipMessage::Leave{filled<32>(1)}}, "01" + rep("01", 32),
             gossip_msg),
      golden("data", GossipMessage{gossip::GossipMessage::Data{filled<32>(1), filled<32>(2), {'h', 'i'}}},
             "02" + rep("01", 32) + rep("02", 32) + "026869", gossip_msg),
  };
}

// Takes its argument by value and edits the copy, so the table's text stays as written. Only the
// space character goes; a tab or line break would stay and fail the comparison.
std::string without_blanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

// Non-fatal checks under a trace with the record's name, so one wrong encoding doesn't hide the
// results for the rest of the table.
TEST(Records, GoldenBytesRoundTripAndEveryCutShortPrefixFails) {
  for (const auto& g : goldens()) {
    SCOPED_TRACE(g.name);
    const std::string expected = without_blanks(g.expected_hex);
    EXPECT_EQ(hex(g.encoded), expected);
    EXPECT_TRUE(g.round_trips(g.encoded));
    // Starts at the empty input and stops one byte short of the whole record. A new field at the
    // end of a record must therefore be required by its decoder: if it could be left out, the
    // prefix without it might still give the record back.
    for (size_t n = 0; n < g.encoded.size(); ++n)
      EXPECT_FALSE(g.round_trips(std::span(g.encoded).first(n))) << "prefix of " << n << " bytes";
    // Bytes behind a whole record are ignored.
    Bytes padded = g.encoded;
    // 0xff has the top bit set, so it would also show an integer read too far: Renewed{300}
    // becomes 04 ac 02 ff, and the number has to end at 02.
    padded.push_back(0xff);
    EXPECT_TRUE(g.round_trips(padded));
  }
}

// Each lambda returns true when the decoder refuses. The tag cases use a number just past the
// known ones, so adding a variant, class or kind means moving its case up by one.
TEST(Records, UnknownVariantsAndBadFieldsAreDecodeErrors) {
  const std::vector<std::pair<std::string, std::function<bool()>>> cases = {
      {"proof 5",
       [] {
         // Version 1, the one-letter team "t", then proof tag 5; the highest in the golden table
         // is 4, for bound.
         return !peer_wire::decode_hello(Bytes{1, 1, 't', 5}).has_value();
       }},
      {"answer 3", [] { return !peer_wire::decode_answer(Bytes{3}).has_value(); }},
      {"deny class 7",
       [] {
         // Tag 1 is a deny, so the 7 is read as its class; disabled, the highest in the golden
         // table, is 6.
         return !peer_wire::decode_answer(Bytes{1, 7}).has_value();
       }},
      {"request 8", [] { return !peer_wire::decode_request(Bytes{8}).has_value(); }},
      {"response 9", [] { return !peer_wire::decode_response(Bytes{9}).has_value(); }},
      {"object status 3",
       [] {
         // Tag 2 is an object header, whose statuses are 0 ok, 1 missing and 2 denied.
         return !peer_wire::decode_response(Bytes{2, 3}).has_value();
       }},
      {"digest 2",
       [] {
         // The trailing 0 is an empty digest text, so the request is complete and only the digest
         // kind 2 can be what fails.
         return !peer_wire::decode_request(Bytes{2, 1, 'f', 1, 'n', 5, 2, 0}).has_value();
       }},
      {"origin 9", [] { return !origin::decode_origin(Bytes{9}).has_value(); }},
      {"origin deny class 6",
       [] {
         return !origin::decode_origin(Bytes{5, 6}).has_value();
       }},
      {"option tag 2",
       [] {
         // A Ready message whose optional field has the tag 2 instead of 0 or 1. The bytes 0xac, 2
         // behind it are a valid 300, so the input isn't refused for being short.
         return !origin::decode_origin(Bytes{2, 1, 'h', 5, 1, 'x', 2, 0xac, 2}).has_value();
       }},
      {"six-byte u32 version",
       [] {
         // The version's bytes 81 80 80 80 80 00 add up to just 1, but they are six, while 32 bits
         // need at most five groups of seven. The length is what is refused, not the value; the
         // last 0 is the empty byte list that completes the Hello.
         return !origin::decode_origin(Bytes{0, 1, 'g', 0x81, 0x80, 0x80, 0x80, 0x80, 0, 0}).has_value();
       }},
      {"invalid utf-8",
       [] {
         // A Close whose text has the right length of 1, so the failure comes from the text check:
         // the byte 0xff occurs nowhere in valid UTF-8.
         return !origin::decode_origin(Bytes{6, 1, 0xff}).has_value();
       }},
      {"gossip 3", [] { return !gossip::decode_gossip(Bytes{3}).has_value(); }},
  };
  for (const auto& [name, refused] : cases) EXPECT_TRUE(refused()) << name;
}

TEST(Records, TextForms) {
  using peer_wire::PeerDenyClass;
  // A peer answer shows both the variant and the record inside it, whereas the origin Deny further
  // down prints its fields straight after the variant's name.
  EXPECT_EQ(peer_wire::to_text(peer_wire::PeerAnswer{peer_wire::PeerDeny{PeerDenyClass::busy}}),
            "Deny(PeerDeny { class: Busy })");
  EXPECT_EQ(
      peer_wire::to_text(peer_wire::PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::ok, 5}}}),
      "ObjectHeader { status: Ok { size_bytes: 5 } }");
  // The size given here is not printed, just as it is not encoded: only an ok status carries one.
  EXPECT_EQ(peer_wire::to_text(
                peer_wire::PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::missing, 0}}}),
            "ObjectHeader { status: Missing }");
  // A quote inside a text comes out escaped, byte lists print as decimal numbers, and an empty one
  // as [].
  EXPECT_EQ(peer_wire::to_text(peer_wire::PeerResponse{ps::CrdtUpdate{"x\"", {1, 2}, {}}}),
            "CrdtUpdate { doc_id: \"x\\\"\", update: [1, 2], version_vector: [] }");
  EXPECT_EQ(origin::to_text(origin::OriginMessage{om::Deny{origin::DenyClass::busy}}),
            "Deny { class: Busy }");
  EXPECT_EQ(origin::to_text(origin::OriginMessage{om::Renewed{300}}), "Renewed { exp_unix_ms: 300 }");
  EXPECT_EQ(origin::to_text(origin::OriginMessage{om::Ready{"h", 5, "x", "y", 7}}),
            "Ready { hash: \"h\", size: 5, xxh3: \"x\", xxh64: Some(\"y\"), exp_unix_ms: 7 }");
}

TEST(PeerJson, ReadersTakeOnlyTheirShape) {
  using peer_wire::PeerDenyClass;
  EXPECT_FALSE(peer_wire::proof_from_json(Json{{"kind", "cert"}}));
  EXPECT_FALSE(peer_wire::proof_from_json(Json{{"kind", "cert"}, {"cert", "not base64!"}}));
  auto bound =
      peer_wire::proof_from_json(Json{{"kind", "bound"}, {"credential", "AQ=="}, {"binding", "Ag=="}});
  // Fatal, because the lines below dereference the result.
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->credential, Bytes{1});
  EXPECT_EQ(peer_wire::proof_to_json(*bound),
            (Json{{"kind", "bound"}, {"credential", "AQ=="}, {"binding", "Ag=="}}));

  // Class words match by exact case. A word that isn't known, or a value that isn't an object,
  // becomes unavailable instead of an error, so a caller always has a class to send.
  EXPECT_EQ(peer_wire::deny_class_from_json(Json{{"class", "Busy"}}), PeerDenyClass::unavailable);
  EXPECT_EQ(peer_wire::deny_class_from_json(Json{{"class", "busy"}}), PeerDenyClass::busy);
  EXPECT_EQ(peer_wire::deny_class_from_json(Json::array()), PeerDenyClass::unavailable);

  const std::string mac32 = "REREREREREREREREREREREREREREREREREREREREREQ=";  // 32 bytes of 0x44
  const std::string mac31 = "RERERERERERERERERERERERERERERERERERERERERA==";  // 31 bytes
  Json paired = {{"decision", "allow"},  {"rootSeed", "AQ=="},      {"cert", "Ag=="},
                 {"transition", "Aw=="}, {"roster", Json::array()}, {"granterMac", mac32}};
  // The reader passed in handles the fields of an allow. A deny gives its own class, and an allow
  // the reader can't take, or an unknown decision, gives a refusal with unavailable.
  auto allowed = peer_wire::decision_from_json(paired, peer_wire::paired_bound_from_json);
  ASSERT_TRUE(std::holds_alternative<ps::PairedBound>(allowed.v));
  EXPECT_EQ(std::get<ps::PairedBound>(allowed.v).granter_mac, filled<32>(0x44));
  // Still valid base64, so it is the decoded length of 31 that turns the allow into a refusal. The
  // steps here edit the same object in turn; a case added below sees the earlier changes.
  paired["granterMac"] = mac31;
  EXPECT_EQ(peer_wire::decision_from_json(paired, peer_wire::paired_bound_from_json),
            peer_wire::refused(PeerDenyClass::unavailable));
  paired.erase("granterMac");
  EXPECT_EQ(peer_wire::decision_from_json(paired, peer_wire::paired_bound_from_json),
            peer_wire::refused(PeerDenyClass::unavailable));
  EXPECT_EQ(peer_wire::decision_from_json(Json{{"decision", "deny"}, {"class", "revoked"}},
                                          peer_wire::assembly_from_json),
            peer_wire::refused(PeerDenyClass::revoked));
  EXPECT_EQ(peer_wire::decision_from_json(Json{{"decision", "maybe"}}, peer_wire::assembly_from_json),
            peer_wire::refused(PeerDenyClass::unavailable));

  // A null rootSeed doesn't spoil the allow: it is taken as no bytes and written back as an empty
  // string, not as null.
  auto upgraded = peer_wire::decision_from_json(
      Json{{"decision", "allow"}, {"transition", "AQ=="}, {"cert", "Ag=="}, {"rootSeed", nullptr}},
      peer_wire::upgraded_from_json);
  auto json = peer_wire::response_to_json(peer_wire::PeerRequest{pr::Upgrade{}}, upgraded);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["rootSeed"], "");

  EXPECT_FALSE(peer_wire::digest_from_json(Json{{"kind", "sha256"}, {"hex", "00"}}));
  // rowJson is left out altogether here. A row without one is written with the key present and
  // null, as the next test shows, so a missing key is not the same as null.
  EXPECT_FALSE(peer_wire::row_entry_from_json(Json{{"authorDeviceId", "a"},
                                                   {"table", "t"},
                                                   {"key", "k"},
                                                   {"version", 1},
                                                   {"signedAtMs", 2},
                                                   {"keyJson", "{}"},
                                                   {"signature", ""}}));
  // The braces build the array ["a", 1]; a single element that isn't text refuses the whole list.
  EXPECT_FALSE(peer_wire::text_list_from_json(Json{"a", 1}));
}

// response_to_json needs the request as well as the response, because a response that decodes
// correctly can still be the wrong kind for what was asked.
TEST(PeerJson, ResponsesAnswerOnlyTheirRequest) {
  const peer_wire::PeerRequest crdt{pr::CrdtSync{"x", {}}};
  const peer_wire::PeerResponse page{
      ps::RowsPage{{peer_wire::RowEntry{"a", "t", "k", 1, 2, std::nullopt, "{}", {}}}, 3, false}};
  auto mismatch = peer_wire::response_to_json(crdt, page);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().class_word, "protocol");
  // Only the start is compared, since the printed page follows it; the variant's name is enough to
  // show which response came.
  EXPECT_TRUE(mismatch.error().detail.starts_with("response does not answer the request: RowsPage {"));

  auto rows = peer_wire::response_to_json(peer_wire::PeerRequest{pr::RowsRead{"a", 0, 1}}, page);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)["kind"], "rowsPage");
  EXPECT_TRUE((*rows)["entries"][0]["rowJson"].is_null());

  // A refusal fits any kind of request, so it isn't a protocol error: its class word goes into the
  // failure behind "refused:", where callers can tell busy from the other classes.
  auto refused = peer_wire::response_to_json(crdt, peer_wire::refused(peer_wire::PeerDenyClass::busy));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Failure{"refused:busy", "responder refused: busy"}));

  // The kinds do match here, yet the result is still a protocol failure: an object header has no
  // JSON form, as the object's bytes follow it on the stream.
  auto header = peer_wire::response_to_json(
      peer_wire::PeerRequest{pr::GetObject{"f", "n", 1, {}}},
      peer_wire::PeerResponse{ps::ObjectHeader{{peer_wire::ObjectStatus::Kind::ok, 1}}});
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().class_word, "protocol");
}

}  // namespace
}  // namespace rovuvirod::blobs
