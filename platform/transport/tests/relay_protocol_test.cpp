// The relay protocol's messages: golden bytes, exact payload shapes, caps
// and input cut short.
#include "rovuvirod/platform/relay_protocol.h"

#include <gtest/gtest.h>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::platform::transport::relay {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(RelayProtocol, MessagesHaveTheirGoldenBytesAndDecodeBack) {
  Message connect;
  connect.type = Type::connect;
  connect.id.fill(0xab);
  connect.token = "tk";
  Message incoming;
  incoming.type = Type::incoming;
  incoming.session.fill(0x01);
  Message refused;
  refused.type = Type::refused;
  refused.reason = "no";
  Message ready;
  ready.type = Type::ready;
  // The first byte is the type and the next two are the payload length, high byte first. CONNECT
  // has 0x0023 = 35 bytes: 32 of id, one for the token's length (02) and two of token. The reason
  // in "0800026e6f" has no length of its own, because it fills the whole payload.
  const std::pair<Message, std::string> golden[] = {
      {connect,
       "070023"
       "abababababababababababababababababababababababababababababababab"
       "02746b"},
      {incoming,
       "050010"
       "01010101010101010101010101010101"},
      {refused, "0800026e6f"},
      {ready, "040000"},
  };
  for (const auto& [m, hex] : golden) {
    Bytes out;
    encode(out, m);
    EXPECT_EQ(common::hex_encode(out), hex);
    Decoded d = decode(out);
    ASSERT_EQ(d.status, Decoded::Status::message);
    EXPECT_EQ(d.message, m);
    EXPECT_EQ(d.consumed, out.size());
    // Each proper prefix, the empty one included, must ask for more input and not report an error;
    // for the 38-byte CONNECT that is lengths 0 to 37.
    for (size_t n = 0; n < out.size(); ++n)
      EXPECT_EQ(decode(std::span(out).first(n)).status, Decoded::Status::need_more);
  }
}

TEST(RelayProtocol, WrongShapesAndLengthsAreRefused) {
  // "080201" is a header alone, announcing 0x0201 = 513 bytes, so the cap has to be applied before
  // any payload arrives. In the CONNECT case the payload is 32 bytes of id and the length byte 05,
  // with nothing left for the five token bytes.
  const struct {
    const char* hex;
    const char* error;
  } cases[] = {
      {"000000", "unknown relay message type 0"},
      {"0b0000", "unknown relay message type 11"},
      {"080201", "relay message of 513 bytes over the cap of 512"},
      {"040001ff", "relay message type 4 with a payload of 1 bytes"},
      {"02000100", "relay message type 2 with a payload of 1 bytes"},
      // A CONNECT whose token length says more than the payload holds.
      {"070021"
       "0000000000000000000000000000000000000000000000000000000000000000"
       "05",
       "relay message type 7 with a payload of 33 bytes"},
  };
  for (const auto& c : cases) {
    // The decoded hex is dereferenced unchecked, so each entry in the table must be valid hex.
    Decoded d = decode(*common::hex_decode(c.hex));
    ASSERT_EQ(d.status, Decoded::Status::error) << c.hex;
    EXPECT_EQ(d.error, c.error);
  }
}

// The brackets of an IPv6 literal belong to the URL and are not part of `host`.
TEST(RelayProtocol, RelayUrlsNameAnHttpAddress) {
  auto a = parse_relay_url("http://127.0.0.1:3340/");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 3340);
  auto v6 = parse_relay_url("http://[::1]:9/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // A URL without a port gets 80.
  EXPECT_EQ(parse_relay_url("http://localhost/")->port, 80);
  // An https address is told apart by the kind `unsupported`.
  EXPECT_EQ(parse_relay_url("https://relay.example/").error().kind, common::ErrorKind::unsupported);
  EXPECT_FALSE(parse_relay_url("not a url"));
}

}  // namespace
}  // namespace rovuvirod::platform::transport::relay
