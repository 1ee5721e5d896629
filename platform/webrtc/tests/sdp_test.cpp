/*
 * Follows an SDP offer through three steps: `parse` turns text into a description,
 * `select_data_channel` picks the media section to answer, and `build_answer` writes the reply
 * from that choice and a set of local parameters. Two kinds of refusal are kept apart. Malformed
 * text fails in `parse` with `invalid_argument`, while an offer that reads well but cannot be
 * served passes `parse` and fails in `select_data_channel` with `unsupported`. Many inputs are
 * stored offers or one-place edits of them, so the expected values and line numbers are tied to
 * the content of those fixtures.
 */
#include "sdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace rovuvirod::platform::webrtc::sdp {
namespace {

// Read in binary so that CRLF line breaks reach the parser unchanged; several edits below search
// for "\r\n". A file that cannot be opened yields an empty string, which shows up as the parse
// error "empty description".
std::string fixture(const char* name) {
  std::ifstream in(std::string(ROVUVIROD_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Changes the first match only. When `from` is absent the test is marked failed, so a case cannot
// quietly run on an unedited offer after a fixture changes. EXPECT is needed here, since a gtest
// ASSERT cannot be used in a function that returns a value.
std::string replace(std::string text, std::string_view from, std::string_view to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(Sdp, BrowserOffersParse) {
  struct Case {
    const char* file;
    std::string ufrag, password;
    uint8_t first_digest_byte;
    // The two rows expect different sizes, so one fixed value could not satisfy both.
    uint64_t max_message_size;
  } cases[] = {
      {"chromium_offer.sdp", "J1fS", "sy+tvhlEaO5Ngbk2oTzNu55S", 0x35, 262144},
      {"werift_offer.sdp", "830a", "93763f45889f4976b53886", 0xB3, 65536},
  };
  for (const auto& c : cases) {
    auto parsed = parse(fixture(c.file));
    ASSERT_TRUE(parsed.has_value()) << c.file << ": " << parsed.error().message;
    ASSERT_EQ(parsed->media.size(), 1u);
    EXPECT_EQ(parsed->media[0].media, "application");
    auto chosen = select_data_channel(*parsed);
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(chosen->mid, "0");
    EXPECT_EQ(chosen->ice_ufrag, c.ufrag);
    EXPECT_EQ(chosen->ice_password, c.password);
    ASSERT_EQ(chosen->fingerprints.size(), 1u);
    EXPECT_EQ(chosen->fingerprints[0].algorithm, "sha-256");
    // The length is asserted before the first byte is indexed. A SHA-256 digest has 32 bytes, and
    // the text "35:3E..." of the Chromium offer must give 0x35 first.
    ASSERT_EQ(chosen->fingerprints[0].digest.size(), 32u);
    EXPECT_EQ(chosen->fingerprints[0].digest[0], c.first_digest_byte);
    EXPECT_EQ(chosen->sctp_port, 5000);
    EXPECT_EQ(chosen->max_message_size, c.max_message_size);
  }
}

TEST(Sdp, AnswerGoldenText) {
  auto offer = parse(fixture("chromium_offer.sdp"));
  ASSERT_TRUE(offer.has_value());
  auto chosen = select_data_channel(*offer);
  ASSERT_TRUE(chosen.has_value());
  AnswerParams p;
  p.session_id = 4242;
  p.ice_ufrag = "abcdEFGH";
  p.ice_password = "0123456789abcdefghijklmn";
  p.fingerprint = {"sha-256", std::vector<uint8_t>(32, 0xAB)};
  // The order matters: the first candidate also supplies the port of the m= line and the address
  // of the c= line. Priorities follow the ICE formula for host candidates: 126 * 2^24 + 65535 *
  // 256 + 255 = 2130706431 for the first, and 256 less for the second, whose local preference is
  // one lower.
  p.candidates = {SocketAddr::v4({127, 0, 0, 1}, 40000),
                  SocketAddr::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40001)};
  // Starts with one pair and adds 31 more, giving the 32 colon-separated bytes of the digest set
  // above.
  std::string fp = "AB";
  for (int i = 1; i < 32; ++i) fp += ":AB";
  EXPECT_EQ(build_answer(*offer, *chosen, p),
            "v=0\r\n"
            "o=- 4242 1 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "a=ice-lite\r\n"
            "m=application 40000 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 127.0.0.1\r\n"
            "a=mid:0\r\n"
            "a=ice-ufrag:abcdEFGH\r\n"
            "a=ice-pwd:0123456789abcdefghijklmn\r\n"
            "a=fingerprint:sha-256 " +
                fp +
                "\r\n"
                "a=setup:passive\r\n"
                "a=sctp-port:5000\r\n"
                "a=max-message-size:262144\r\n"
                "a=candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host\r\n"
                "a=candidate:2 1 udp 2130706175 ::1 40001 typ host\r\n"
                "a=end-of-candidates\r\n");

  // The answer reads back with this side's own parser.
  auto again = parse(build_answer(*offer, *chosen, p));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(again->ice_lite);
  // Passive makes this side the DTLS server, so the offerer has to be the client. That is why
  // offers with setup:passive are refused in a later test.
  EXPECT_EQ(again->media[0].transport.setup, Setup::passive);
}

// The credentials and the fingerprint stand before the first m= line, so the chosen section has to
// inherit them. The data channel is the second section, which also shows that selection does not
// simply take the first.
TEST(Sdp, OtherMediaSectionsAreRefusedWithPortZero) {
  std::string offer =
      "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
      "a=ice-ufrag:uf01\r\na=ice-pwd:0123456789012345678901\r\n"
      "a=fingerprint:sha-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n";
  auto parsed = parse(offer);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  auto chosen = select_data_channel(*parsed);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(chosen->index, 1u);
  EXPECT_EQ(chosen->ice_ufrag, "uf01");                   // from the session level
  EXPECT_EQ(chosen->fingerprints[0].algorithm, "sha-1");  // likewise
  // The offer has no a=max-message-size line, so the default applies.
  EXPECT_EQ(chosen->max_message_size, kDefaultMaxMessageSize);
  AnswerParams p;
  p.ice_ufrag = "abcd";
  p.ice_password = "0123456789012345678901";
  p.fingerprint = {"sha-256", std::vector<uint8_t>(32)};
  p.candidates = {SocketAddr::v4({127, 0, 0, 1}, 1)};
  std::string answer = build_answer(*parsed, *chosen, p);
  // A refused section keeps its place, its format list and its mid, with port 0 as the refusal.
  // The BUNDLE group then names just the accepted mid, "d".
  EXPECT_NE(answer.find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:a\r\n"),
            std::string::npos);
  EXPECT_NE(answer.find("a=group:BUNDLE d\r\n"), std::string::npos);
}

// Each row changes one thing in an offer that is otherwise accepted. ICE asks for at least 4
// characters of ufrag and 22 of password, so "J1f" has 3 and the cut password 21. "J1f-S" is long
// enough but contains a hyphen. An ICE-lite offerer is refused because the answer declares this
// side lite too, and lite agents do not start connectivity checks.
TEST(Sdp, OffersThatCannotBeAnsweredAreRefused) {
  const std::string base = fixture("chromium_offer.sdp");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no data channel", replace(base, "webrtc-datachannel", "5000")},
      {"wrong transport", replace(base, "UDP/DTLS/SCTP", "TCP/DTLS/SCTP")},
      {"rejected section", replace(base, "m=application 46591", "m=application 0")},
      {"asks us to be the DTLS client", replace(base, "a=setup:actpass", "a=setup:passive")},
      {"holds the connection", replace(base, "a=setup:actpass", "a=setup:holdconn")},
      {"only an unknown hash", replace(base, "a=fingerprint:sha-256", "a=fingerprint:md5")},
      {"short ufrag", replace(base, "a=ice-ufrag:J1fS", "a=ice-ufrag:J1f")},
      {"short password",
       replace(base, "a=ice-pwd:sy+tvhlEaO5Ngbk2oTzNu55S", "a=ice-pwd:sy+tvhlEaO5Ngbk2oTzNu")},
      {"ufrag with a character ICE forbids", replace(base, "a=ice-ufrag:J1fS", "a=ice-ufrag:J1f-S")},
      {"remote ICE-lite", replace(base, "t=0 0\r\n", "t=0 0\r\na=ice-lite\r\n")},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    // Parsing has to succeed, or the row would test the wrong stage. The md5 row, for example,
    // carries a 32-byte digest under a hash name that the parser lets through and the selection
    // then turns down.
    ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
    auto chosen = select_data_channel(*parsed);
    ASSERT_FALSE(chosen.has_value()) << c.name;
    EXPECT_EQ(chosen.error().kind, common::ErrorKind::unsupported) << c.name;
  }
}

TEST(Sdp, MalformedTextIsRefusedWithItsLine) {
  const std::string base = fixture("chromium_offer.sdp");
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  } cases[] = {
      {"empty", "", "empty description"},
      {"not v=0 first", "o=- 1 1 IN IP4 0.0.0.0\r\n", "line 1: the first line must be v=0"},
      {"version 1", "v=1\r\n", "line 1: the first line must be v=0"},
      {"no equals sign", replace(base, "s=-", "s-"), "line 3: not a <type>=<value> line"},
      {"upper-case type", replace(base, "s=-", "S=-"), "line 3: not a <type>=<value> line"},
      {"empty line inside", replace(base, "s=-\r\n", "s=-\r\n\r\n"), "line 4: empty line"},
      {"m= too short",
       replace(base, "m=application 46591 UDP/DTLS/SCTP webrtc-datachannel", "m=application 1"),
       "line 8: m= needs media, port, proto and formats"},
      {"m= port", replace(base, "m=application 46591", "m=application 465910"),
       "line 8: m= port is not a port"},
      {"fingerprint hex", replace(base, "sha-256 35:3E", "sha-256 3G:3E"),
       "line 17: fingerprint digest is malformed"},
      {"fingerprint separator", replace(base, "sha-256 35:3E", "sha-256 35-3E"),
       "line 17: fingerprint digest is malformed"},
      {"fingerprint length", replace(base, ":A7:29\r\n", ":A7\r\n"),
       "line 17: fingerprint digest has the wrong length for its hash"},
      {"setup role", replace(base, "a=setup:actpass", "a=setup:both"), "line 18: unknown setup role"},
      {"sctp-port", replace(base, "a=sctp-port:5000", "a=sctp-port:0"), "line 20: sctp-port is not a port"},
      {"max-message-size", replace(base, "a=max-message-size:262144", "a=max-message-size:-1"),
       "line 21: max-message-size is not a number"},
      {"line too long", "v=0\r\na=" + std::string(kMaxLineBytes, 'x') + "\r\n", "line 2: line too long"},
      {"too large", std::string(kMaxOfferBytes + 1, 'v'), "longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.name;
    EXPECT_EQ(parsed.error().kind, common::ErrorKind::invalid_argument) << c.name;
    EXPECT_EQ(parsed.error().message, c.message) << c.name;
  }

  // The v= line plus `kMaxLines` attribute lines is one line over the limit. At 5 bytes a line the
  // text is 2049 * 5 = 10245 bytes, well under the 65536-byte limit, so the line count is what
  // gets reported.
  std::string many = "v=0\r\n";
  for (size_t i = 0; i < kMaxLines; ++i) many += "a=x\r\n";
  auto parsed = parse(many);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().message, "line 2049: too many lines");
}

TEST(Sdp, LineFeedsAloneAndAMissingFinalBreakAreRead) {
  std::string text = fixture("werift_offer.sdp");
  std::string lf;
  for (char c : text)
    if (c != '\r') lf += c;
  // Removes the last line feed, which relies on the fixture ending in a line break.
  lf.pop_back();  // no final line break
  auto parsed = parse(lf);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  ASSERT_EQ(parsed->media.size(), 1u);
  EXPECT_EQ(parsed->media[0].max_message_size, 65536u);
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc::sdp
