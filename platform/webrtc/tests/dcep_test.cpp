/*
 * Pins the wire form of the data-channel open and acknowledge messages in both directions, then
 * feeds the decoder messages that each break the format in one way and must be refused.
 */
#include "dcep.h"

#include <gtest/gtest.h>

namespace rovuvirod::platform::webrtc::dcep {
namespace {

TEST(Dcep, OpenAndAckGoldenBytes) {
  // In the second case 256 appears as 01 00 and 3000 as 0b b8, both big-endian; the lengths 1 and
  // 2 follow, then label and protocol run together with no separator.
  struct Case {
    Open open;
    std::vector<uint8_t> bytes;
  } cases[] = {
      // What a browser sends for createDataChannel("view").
      {{ChannelType::reliable, 0, 0, "view", ""},
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 'v', 'i', 'e', 'w'}},
      {{ChannelType::partial_reliable_timed_unordered, 256, 3000, "a", "pr"},
       {0x03, 0x82, 0x01, 0x00, 0x00, 0x00, 0x0b, 0xb8, 0x00, 0x01, 0x00, 0x02, 'a', 'p', 'r'}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode(c.open), c.bytes);
    auto m = decode(c.bytes);
    ASSERT_TRUE(m.has_value()) << m.error().message;
    ASSERT_TRUE(std::holds_alternative<Open>(*m));
    EXPECT_EQ(std::get<Open>(*m), c.open);
  }
  EXPECT_TRUE(cases[1].open.unordered());
  EXPECT_FALSE(cases[0].open.unordered());

  EXPECT_EQ(encode_ack(), std::vector<uint8_t>{0x02});
  auto ack = decode(encode_ack());
  ASSERT_TRUE(ack.has_value());
  EXPECT_TRUE(std::holds_alternative<Ack>(*ack));
}

TEST(Dcep, MalformedMessagesAreRefused) {
  // The fixed part is 12 bytes, so the cut case has 11. The last three cases carry the 4 bytes of
  // "view" but announce 5, 4 plus 65535, and 3: the lengths must add up exactly.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"unknown message type", {0x04}},
      {"ACK with more bytes", {0x02, 0x00}},
      {"fixed part cut short", {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"unknown channel type", {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"label past the end",
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 'v', 'i', 'e', 'w'}},
      {"protocol past the end",
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff, 0xff, 'v', 'i', 'e', 'w'}},
      {"bytes after the protocol",
       {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 'v', 'i', 'e', 'w'}},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes).has_value()) << c.name;
}

}  // namespace
}  // namespace rovuvirod::platform::webrtc::dcep
