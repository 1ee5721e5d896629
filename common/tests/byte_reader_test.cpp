#include "rovuvirod/common/byte_reader.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <vector>

namespace rovuvirod::common {
namespace {

constexpr std::array<std::uint8_t, 8> kBytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};

TEST(ByteReader, ReadsEachWidthInEitherOrder) {
  struct Case {
    std::endian order;
    std::uint16_t u16;
    std::uint32_t u32;
    std::uint64_t u64;
    std::int16_t i16_at_6;
  } cases[] = {
      {std::endian::little, 0x0201, 0x04030201, 0x8807060504030201, static_cast<std::int16_t>(0x8807)},
      {std::endian::big, 0x0102, 0x01020304, 0x0102030405060788, static_cast<std::int16_t>(0x0788)},
  };
  for (const Case& c : cases) {
    ByteReader r(kBytes, c.order);
    EXPECT_EQ(r.u8(7), 0x88);
    EXPECT_EQ(r.u16(0), c.u16);
    EXPECT_EQ(r.u32(0), c.u32);
    EXPECT_EQ(r.u64(0), c.u64);
    EXPECT_EQ(r.i16(6), c.i16_at_6);
    EXPECT_FALSE(r.truncated());
    EXPECT_TRUE(r.status());
  }
}

TEST(ByteReader, FloatsKeepTheirBits) {
  const std::vector<std::uint8_t> bytes{0x00, 0x00, 0xC0, 0x3F,                          // 1.5f
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0xBF,  // -1.0
                                        0x01, 0x00, 0x80, 0x7F};                         // signalling NaN
  ByteReader r(bytes);
  EXPECT_EQ(r.f32(0), 1.5f);
  EXPECT_EQ(r.f64(4), -1.0);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(r.f32(12)), 0x7F800001u);
  EXPECT_EQ(r.i32(4), 0);
}

TEST(ByteReader, ReadsPastTheEndYieldZeroAndLatchTheFirst) {
  ByteReader r(kBytes);
  EXPECT_EQ(r.u32(4), 0x88070605u);  // ends exactly at the end
  EXPECT_FALSE(r.truncated());
  EXPECT_EQ(r.u32(5), 0u);
  EXPECT_EQ(r.u64(8), 0u);
  EXPECT_EQ(r.u8(0), 1u);  // later reads inside still read
  ASSERT_TRUE(r.truncated());
  EXPECT_EQ(*r.truncation(), (Truncated{5, 4, 8}));
  const Status status = r.status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), (Error{ErrorKind::corrupt, "truncated: 4 bytes at offset 5 of 8"}));
}

TEST(ByteReader, OffsetsNearTheTopDoNotWrap) {
  constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t offset : {kTop, kTop - 1, kTop - 3, std::uint64_t{1} << 63}) {
    ByteReader r(kBytes);
    EXPECT_EQ(r.u32(offset), 0u) << offset;
    EXPECT_TRUE(r.span(offset, 2).empty()) << offset;
    EXPECT_EQ(r.truncation()->offset, offset);
  }
  ByteReader r(kBytes);
  EXPECT_FALSE(r.fits(1, kTop));
  EXPECT_TRUE(r.span(2, kTop).empty());
  EXPECT_TRUE(r.truncated());
}

TEST(ByteReader, SpansAndSlicesStayInside) {
  ByteReader r(kBytes, std::endian::big);
  const auto span = r.span(2, 3);
  ASSERT_EQ(span.size(), 3u);
  EXPECT_EQ(span[0], 0x03);
  EXPECT_EQ(r.span(8, 0).size(), 0u);  // an empty read at the end is inside
  EXPECT_FALSE(r.truncated());

  ByteReader record = r.slice(4, 2);
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record.u16(0), 0x0506);  // the slice keeps the byte order
  EXPECT_EQ(record.u16(1), 0u);      // and its own end
  EXPECT_TRUE(record.truncated());
  EXPECT_FALSE(r.truncated());

  ByteReader outside = r.slice(6, 3);
  EXPECT_EQ(outside.size(), 0u);
  EXPECT_TRUE(outside.truncated());
  EXPECT_EQ(r.truncation(), (Truncated{6, 3, 8}));
}

}  // namespace
}  // namespace rovuvirod::common
