// The multiplexer's frame codec: golden bytes, caps, and input cut short.
#include "mux_frame.h"

#include <gtest/gtest.h>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::platform::transport::mux {
namespace {

using Bytes = std::vector<uint8_t>;

// Dereferences the result unchecked, so the input must be valid hex; callers strip the spaces they
// use for legibility first.
Bytes unhex(std::string_view h) {
  return *common::hex_decode(h);
}

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Each frame is a type byte followed by varint fields and any payload. For example, pong 300 is
// type 0d, then 300 = 0x012c with the two-byte marker 0x40 on top: 41 2c. Stream 4 with "hi" is
// type 02, id 04, length 02, then 68 69.
TEST(MuxFrame, EveryFrameHasItsGoldenBytesAndDecodesBack) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> put;
    const char* hex;
  } cases[] = {
      {"ping", [](Bytes& b) { put_ping(b, 7); }, "0107"},
      {"pong", [](Bytes& b) { put_ping(b, 300, true); }, "0d412c"},
      {"stream", [](Bytes& b) { put_stream(b, 4, bytes_of("hi"), false); }, "0204026869"},
      {"stream_fin", [](Bytes& b) { put_stream(b, 1, {}, true); }, "030100"},
      {"reset", [](Bytes& b) { put_reset_stream(b, 8, 12); }, "04080c"},
      {"stop", [](Bytes& b) { put_stop_sending(b, 5, 0); }, "050500"},
      {"max_stream_data", [](Bytes& b) { put_max_stream_data(b, 0, 1 << 20); }, "060080100000"},
      {"max_data", [](Bytes& b) { put_max_data(b, kMaxVarint); }, "07ffffffffffffffff"},
      {"max_streams", [](Bytes& b) { put_max_streams(b, 9); }, "0809"},
      {"end_read", [](Bytes& b) { put_stream_end_read(b, 16383); }, "097fff"},
      {"close_transport", [](Bytes& b) { put_close(b, false, 7, "x"); }, "0a070178"},
      {"close_application", [](Bytes& b) { put_close(b, true, 20, "three-strikes"); },
       "0b140d74687265652d737472696b6573"},
      {"settings", [](Bytes& b) { put_settings(b, 4, 64, 100); }, "0c0440404064"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    c.put(out);
    std::string want = c.hex;
    std::erase(want, ' ');
    EXPECT_EQ(common::hex_encode(out), want);
    Decoded d = decode(out);
    ASSERT_EQ(d.status, Decoded::Status::frame);
    EXPECT_EQ(d.consumed, out.size());
    Bytes again;
    // Writing the decoded frame again must give the same bytes, which shows that decode() kept
    // every field, flags such as fin included.
    put_frame(again, d.frame);
    EXPECT_EQ(again, out);
    // Cut short at every byte: more is needed, never an error.
    for (size_t n = 0; n < out.size(); ++n) {
      EXPECT_EQ(decode(std::span(out).first(n)).status, Decoded::Status::need_more) << n;
    }
  }
}

// Each input ends at the length or type, yet the result must be an error and not need_more. A
// receiver that asked for more would go on buffering for a frame it is bound to refuse. 80010001
// is the four-byte form of 65537, and 4401 the two-byte form of 1025.
TEST(MuxFrame, LengthsOverTheirCapsAreRefusedBeforeThePayload) {
  struct Case {
    const char* hex;
    TransportCode code;
    const char* text;
  } cases[] = {
      // STREAM of 65537 bytes, with no byte of it present.
      {"0204 80010001", TransportCode::frame_encoding_error,
       "stream frame of 65537 bytes over the cap of 65536"},
      {"0a07 4401", TransportCode::frame_encoding_error, "close reason of 1025 bytes over the cap of 1024"},
      {"0e", TransportCode::frame_encoding_error, "unknown frame type 0x0e"},
      {"00", TransportCode::frame_encoding_error, "unknown frame type 0x00"},
  };
  for (const auto& c : cases) {
    std::string h = c.hex;
    std::erase(h, ' ');
    Decoded d = decode(unhex(h));
    ASSERT_EQ(d.status, Decoded::Status::error) << c.hex;
    EXPECT_EQ(d.error.code, c.code);
    EXPECT_EQ(d.error.text, c.text);
  }
  // Exactly at the cap: a whole frame.
  Bytes big;
  // Only the header is written by the codec; the payload is added by hand below. The cap is
  // inclusive, so 65536 bytes pass where 65537 are refused above.
  put_stream_header(big, 0, kMaxStreamData, false);
  big.resize(big.size() + kMaxStreamData, 0xab);
  Decoded d = decode(big);
  ASSERT_EQ(d.status, Decoded::Status::frame);
  EXPECT_EQ(d.frame.data.size(), kMaxStreamData);
}

// The top two bits of the first byte choose a length of 1, 2, 4 or 8 bytes, leaving 6, 14, 30 or
// 62 for the value. The cases sit on both sides of each step: 63 is 3f, 64 needs 4040.
TEST(MuxFrame, VarintsTakeTheShortestFormAndLongerOnesAreRead) {
  const struct {
    uint64_t v;
    const char* hex;
  } cases[] = {{0, "00"},
               {63, "3f"},
               {64, "4040"},
               {16383, "7fff"},
               {16384, "80004000"},
               {(1u << 30) - 1, "bfffffff"},
               {1u << 30, "c000000040000000"}};
  for (const auto& c : cases) {
    Bytes out;
    put_varint(out, c.v);
    EXPECT_EQ(common::hex_encode(out), c.hex);
  }
  // MAX_STREAMS of 5 written in eight bytes still reads as 5.
  Decoded d = decode(unhex("08c000000000000005"));
  ASSERT_EQ(d.status, Decoded::Status::frame);
  EXPECT_EQ(d.frame.value, 5u);
  // One type byte and eight of varint: consumed follows the form that was read, not the shortest
  // one, or the next frame would be read from the wrong place.
  EXPECT_EQ(d.consumed, 9u);
}

// The writer shortens the reason because decode() refuses a longer one, so the peer would see an
// encoding error instead of the close.
TEST(MuxFrame, LongReasonsAreCutToTheCapWhenWritten) {
  Bytes out;
  put_close(out, true, 1, std::string(5000, 'r'));
  Decoded d = decode(out);
  ASSERT_EQ(d.status, Decoded::Status::frame);
  EXPECT_EQ(d.frame.reason.size(), kMaxReason);
}

}  // namespace
}  // namespace rovuvirod::platform::transport::mux
