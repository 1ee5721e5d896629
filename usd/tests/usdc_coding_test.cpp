// The crate integer coding and the LZ4 blob framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "usdc/coding.h"

namespace rovuvirod::usd::usdc {
namespace {

std::string hex(const std::vector<uint8_t>& b) {
  std::string out;
  for (uint8_t x : b) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", x);
  return out;
}

// Joins the display text of the error and of each source under it, outermost first, so one string
// comparison covers the whole chain.
std::string message(const CrateError& e) {
  std::string out = e.display();
  for (const tf::DynError* s = e.source(); s != nullptr; s = s->source()) out += " <- " + s->display();
  return out;
}

// The coded form is the common delta in four little-endian bytes, then 2-bit codes packed four to
// a byte from the low bits up, then each delta that differs from the common one in 1, 2 or 4
// bytes. For 7, 0, 7, 0, 7 the deltas are 7, -7, 7, -7, 7: the common one is 7, the codes 0, 1, 0,
// 1, 0 pack to 44 00, and each -7 is stored as F9.
TEST(CrateIntegerCoding, EncodesTheDocumentedVectors) {
  struct Case {
    std::vector<uint32_t> u;
    std::string coded;
  } cases[] = {
      {{5, 5, 5, 5}, "00 00 00 00 01 05"},
      {{1, 2, 3, 4, 5}, "01 00 00 00 00 00"},
      {{7, 0, 7, 0, 7}, "07 00 00 00 44 00 F9 F9"},
      {{100, 300, 70000}, "64 00 00 00 38 C8 00 44 10 01 00"},
      {{4294967295u, 0}, "01 00 00 00 03 FF FF FF FF"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    auto coded = encode_u32s(c.u);
    EXPECT_EQ(hex(coded), c.coded);
    // The coded bytes hold no element count, so the caller has to pass it.
    auto back = decode_ints32(coded, c.u.size());
    ASSERT_TRUE(back) << message(back.error());
    EXPECT_EQ(*back, c.u);
  }
  // The single delta -1 is also the common one, so its code is 0 and no value byte follows.
  EXPECT_EQ(hex(encode_i32s(std::vector<int32_t>{-1})), "FF FF FF FF 00");
  // An empty 32-bit list codes to nothing, but an empty 64-bit list still writes its eight-byte
  // common delta.
  EXPECT_EQ(hex(encode_ints64(std::vector<uint64_t>{})), "00 00 00 00 00 00 00 00");
}

TEST(CrateIntegerCoding, SixtyFourBitValuesRoundTripAtEveryWidth) {
  // The deltas 1, 39999 and 2^40 + 5 need two, four and eight bytes, and the step from 7 to
  // INT64_MIN holds only in wrapping arithmetic.
  std::vector<uint64_t> v = {0, 1, 40000, uint64_t(-5), 1ull << 40, 1ull << 40, 7, uint64_t(INT64_MIN), 3};
  auto back = decode_ints64(encode_ints64(v), v.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(CrateIntegerCoding, LongRunsOfTheCommonDeltaRoundTrip) {
  // Runs of the common delta broken at irregular places (inside a code
  // byte, at its edges, around the decoder's blocks of 1024), for lengths
  // around those blocks.
  const std::vector<size_t> breaks = {0, 5, 6, 7, 8, 13, 1021, 1023, 1024, 1025, 2047, 3000, 4095};
  for (size_t n : {size_t{3}, size_t{1023}, size_t{1024}, size_t{1025}, size_t{4099}}) {
    std::vector<int32_t> v32(n);
    std::vector<uint64_t> v64(n);
    int64_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
      const bool broken = std::find(breaks.begin(), breaks.end(), i) != breaks.end();
      sum += broken ? -static_cast<int64_t>(i * 977 + 40000) : 11;
      v32[i] = static_cast<int32_t>(sum);
      // The shift makes the common delta 11 << 20 and pushes the breaks past 32 bits, so they take
      // the eight-byte form.
      v64[i] = static_cast<uint64_t>(sum) << 20;
    }
    auto back32 = decode_ints32(encode_i32s(v32), n);
    ASSERT_TRUE(back32) << n;
    ASSERT_EQ(back32->size(), n);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(static_cast<int32_t>((*back32)[i]), v32[i]) << n << ", " << i;
    auto back64 = decode_ints64(encode_ints64(v64), n);
    ASSERT_TRUE(back64) << n;
    EXPECT_EQ(*back64, v64) << n;
  }
}

TEST(CrateIntegerCoding, DecodingKeepsNAndRefusesMissingBytes) {
  // The code byte has room for four codes, but n = 3 yields just three values, each 2 above the
  // one before, starting from 0.
  auto three = decode_ints32(std::vector<uint8_t>{2, 0, 0, 0, 0}, 3);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, (std::vector<uint32_t>{2, 4, 6}));
  // In the first case five codes need two code bytes, so the values would start at 4 + 2 = 6, past
  // the end of the five bytes given.
  struct Case {
    std::vector<uint8_t> coded;
    uint64_t n;
    std::string error;
  } cases[] = {
      {{1, 0, 0, 0, 0}, 5, "corrupt crate data: offset 6 is past the 5-byte stream"},
      {{1, 0},
       1,
       "failed to read pod i32 <- corrupt crate data: 4 bytes at offset 0 reach past the 2-byte stream"},
      // A code 3 in the last byte consumes value bytes even past n.
      {{0, 0, 0, 0, 0xC0},
       3,
       "failed to read pod i32 <- corrupt crate data: 4 bytes at offset 5 reach past the 5-byte stream"},
  };
  for (const auto& c : cases) {
    auto r = decode_ints32(c.coded, c.n);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), c.error);
  }
}

TEST(CrateIntegerCoding, CommonDeltaTiesGoToTheSmallest) {
  std::vector<int64_t> d = {3, -2, 3, -2, 9};
  EXPECT_EQ(most_common_delta(d), -2);
  EXPECT_EQ(most_common_delta({}), 0);
}

// Puts the eight-byte length that read_compressed_bytes expects in front of the framed data. The
// length counts the framed bytes, not the decompressed ones.
std::vector<uint8_t> blob(const std::vector<uint8_t>& framed) {
  std::vector<uint8_t> out(8 + framed.size(), 0);
  uint64_t n = framed.size();
  std::memcpy(out.data(), &n, 8);
  std::copy(framed.begin(), framed.end(), out.begin() + 8);
  return out;
}

TEST(CrateBlobs, FramingRoundTripsAndRefusesWhatIsMalformed) {
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i % 7);
  auto framed = compress_chunks(data, max_block_input());
  ASSERT_TRUE(framed);
  // The leading byte is the chunk count, and 0 marks a single unchunked block. A count of 1 is
  // refused as chunked data in the cases below.
  EXPECT_EQ((*framed)[0], 0);
  auto bytes = blob(*framed);
  ByteCursor c(bytes);
  auto back = read_compressed_bytes(c, data.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<uint8_t>(back->bytes().begin(), back->bytes().end()), data);
  // The cursor has to stop right after the blob, since whatever is read next starts there.
  EXPECT_EQ(c.pos(), bytes.size());

  auto empty = compress_chunks({}, max_block_input());
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "00 00");

  struct Case {
    std::vector<uint8_t> bytes;
    uint64_t expected;
    std::string error;
  } cases[] = {
      {blob({}), 10, "corrupt crate data: lz4 block has no chunk count"},
      {blob({1, 0}), 10, "unsupported crate data: Support lz4 chunked decompression"},
      {blob({0}), 10, "failed to decompress crate data"},
      // An expected size below the data fails in the decoder.
      {bytes, 999, "failed to decompress crate data"},
      {{3, 0, 0, 0, 0, 0, 0, 0, 0},
       10,
       "corrupt crate data: 3 bytes at offset 8 reach past the 9-byte stream"},
      {{3, 0, 0},
       10,
       "failed to read pod u64 <- corrupt crate data: 8 bytes at offset 0 reach past the 3-byte stream"},
  };
  for (const auto& k : cases) {
    ByteCursor cur(k.bytes);
    auto r = read_compressed_bytes(cur, k.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), k.error);
  }
}

// The limit applies to the input size before compression and is inclusive: 100 bytes fail against
// 99 and pass against 100.
TEST(CrateBlobs, InputTooLargeForOneBlockIsAnEncodeError) {
  std::vector<uint8_t> data(100, 1);
  auto r = compress_chunks(data, 99);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "a blob of 100 bytes is too large for one LZ4 block (at most 99)");
  EXPECT_EQ(r.error().kind, common::ErrorKind::invalid_argument);
  EXPECT_TRUE(compress_chunks(data, 100));
}

}  // namespace
}  // namespace rovuvirod::usd::usdc
