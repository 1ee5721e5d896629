// BC1 to BC7 block decoders. Every index into the tables below comes from a
// bounded bit field, so no block can read outside them.
#include "textures/bc.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace rovuvirod::scene::textures::bc {
namespace {

// ---------------------------------------------------------------------------
// BC1 to BC5.

std::uint16_t le16(const std::uint8_t* p) {
  // Assembles the value byte by byte, lowest byte first, so the result doesn't depend on the byte
  // order of the host. Bytes 0x34, 0x12 give 0x1234.
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}

// Widens each field to 8 bits by repeating its top bits in the gap below, which makes both ends of
// the range exact: red 31 becomes 248 | 7 = 255, red 16 becomes 128 | 4 = 132, and 0 stays 0. A
// plain shift would stop at 248.
void rgb565(std::uint16_t c, int* rgb) {
  const int r = c >> 11 & 31, g = c >> 5 & 63, b = c & 31;
  rgb[0] = r << 3 | r >> 2;
  rgb[1] = g << 2 | g >> 4;
  rgb[2] = b << 3 | b >> 2;
}

// The colour half of BC1/BC2/BC3; `four_colour` forces the 4-colour mode.
void colour_block(const std::uint8_t* block, std::uint8_t* out, bool four_colour) {
  // The two endpoints are kept as raw 16-bit values as well, because their numeric order selects
  // the palette mode below.
  const std::uint16_t c0 = le16(block), c1 = le16(block + 2);
  int palette[4][4];
  rgb565(c0, palette[0]);
  rgb565(c1, palette[1]);
  palette[0][3] = palette[1][3] = 255;
  // A BC1 block signals its mode through endpoint order. With c0 > c1 it has four opaque colours;
  // otherwise, equal endpoints included, it has three colours and a transparent entry. BC2 and BC3
  // carry alpha elsewhere, so their callers pass true and the order is ignored.
  if (four_colour || c0 > c1) {
    for (int k = 0; k < 3; ++k) {
      // Thirds between the endpoints, truncated: channel values 255 and 0 give 170 for entry 2 and
      // 85 for entry 3.
      palette[2][k] = (2 * palette[0][k] + palette[1][k]) / 3;
      palette[3][k] = (palette[0][k] + 2 * palette[1][k]) / 3;
    }
    palette[2][3] = palette[3][3] = 255;
  } else {
    for (int k = 0; k < 3; ++k) {
      // Entry 2 is the midpoint; entry 3 is black with alpha 0, the one palette colour that isn't
      // opaque.
      palette[2][k] = (palette[0][k] + palette[1][k]) / 2;
      palette[3][k] = 0;
    }
    palette[2][3] = 255;
    palette[3][3] = 0;
  }
  // Each byte is widened to 32 bits before its shift, so that a top byte of 0x80 or more doesn't
  // shift into the sign of an int.
  const std::uint32_t bits = std::uint32_t{block[4]} | std::uint32_t{block[5]} << 8 |
                             std::uint32_t{block[6]} << 16 | std::uint32_t{block[7]} << 24;
  for (int i = 0; i < 16; ++i) {
    // Two bits a pixel, pixel 0 in the lowest pair. Pixel 5, for example, takes bits 10 and 11.
    const int* c = palette[bits >> (2 * i) & 3];
    // All four bytes are written, alpha included, so a caller with its own alpha data must store
    // it after this function has run.
    for (int k = 0; k < 4; ++k) out[i * 4 + k] = static_cast<std::uint8_t>(c[k]);
  }
}

// The 8-value interpolated channel of BC3 alpha, BC4 and BC5, written to
// byte `channel` of each pixel.
void channel_block(const std::uint8_t* block, std::uint8_t* out, int channel, bool is_signed) {
  int values[8];
  int e0 = block[0], e1 = block[1];
  if (is_signed) {
    // Both -128 and -127 stand for -1.0. Folding them together keeps values within -127..127, the
    // range that the byte mapping at the end expects.
    e0 = std::max(static_cast<int>(static_cast<std::int8_t>(block[0])), -127);
    e1 = std::max(static_cast<int>(static_cast<std::int8_t>(block[1])), -127);
  }
  values[0] = e0;
  values[1] = e1;
  const int lo = is_signed ? -127 : 0, hi = is_signed ? 127 : 255;
  // Endpoint order selects the mode here too. A larger first endpoint gives six steps in between;
  // otherwise, also when the two are equal, there are four steps plus the exact ends of the range.
  if (e0 > e1) {
    // Sevenths, truncated: endpoints 255 and 0 give values[2] = 1530 / 7 = 218, and values[7] =
    // 255 / 7 = 36.
    for (int i = 1; i < 7; ++i) values[i + 1] = ((7 - i) * e0 + i * e1) / 7;
  } else {
    // Fifths fill entries 2 to 5: endpoints 0 and 255 give 51, 102, 153 and 204. Entries 6 and 7
    // then hold the range limits, so a block can reach them without spending its endpoints on
    // them.
    for (int i = 1; i < 5; ++i) values[i + 1] = ((5 - i) * e0 + i * e1) / 5;
    values[6] = lo;
    values[7] = hi;
  }
  // Sixteen 3-bit indices fill the remaining 6 bytes, 48 bits in all. They straddle byte
  // boundaries, hence the single 64-bit word.
  std::uint64_t bits = 0;
  for (int i = 0; i < 6; ++i) bits |= std::uint64_t{block[2 + i]} << (8 * i);
  for (int i = 0; i < 16; ++i) {
    int v = values[bits >> (3 * i) & 7];
    // Adding 127 before the division rounds to nearest: -127 becomes 0, 0 becomes 32512 / 254 =
    // 128, and 127 becomes 255.
    if (is_signed) v = ((v + 127) * 255 + 127) / 254;  // -1..1 to 0..255
    out[i * 4 + channel] = static_cast<std::uint8_t>(v);
  }
}

// ---------------------------------------------------------------------------
// Shared by BC6H and BC7: partitions, anchors, weights, a bit reader.

// Two-subset partitions: bit i set puts pixel i in subset 1.
constexpr std::uint16_t kPartitions2[64] = {
    0xCCCC, 0x8888, 0xEEEE, 0xECC8, 0xC880, 0xFEEC, 0xFEC8, 0xEC80, 0xC800, 0xFFEC, 0xFE80, 0xE800, 0xFFE8,
    0xFF00, 0xFFF0, 0xF000, 0xF710, 0x008E, 0x7100, 0x08CE, 0x008C, 0x7310, 0x3100, 0x8CCE, 0x088C, 0x3110,
    0x6666, 0x366C, 0x17E8, 0x0FF0, 0x718E, 0x399C, 0xAAAA, 0xF0F0, 0x5A5A, 0x33CC, 0x3C3C, 0x55AA, 0x9696,
    0xA55A, 0x73CE, 0x13C8, 0x324C, 0x3BDC, 0x6996, 0xC33C, 0x9966, 0x0660, 0x0272, 0x04E4, 0x4E40, 0x2720,
    0xC936, 0x936C, 0x39C6, 0x639C, 0x9336, 0x9CC6, 0x817E, 0xE718, 0xCCF0, 0x0FCC, 0x7744, 0xEE22};

// Three-subset partitions: subset of each pixel, two bits a pixel, pixel 0 lowest.
constexpr std::uint32_t kPartitions3[64] = {
    0xAA685050, 0x6A5A5040, 0x5A5A4200, 0x5450A0A8, 0xA5A50000, 0xA0A05050, 0x5555A0A0, 0x5A5A5050,
    0xAA550000, 0xAA555500, 0xAAAA5500, 0x90909090, 0x94949494, 0xA4A4A4A4, 0xA9A59450, 0x2A0A4250,
    0xA5945040, 0x0A425054, 0xA5A5A500, 0x55A0A0A0, 0xA8A85454, 0x6A6A4040, 0xA4A45000, 0x1A1A0500,
    0x0050A4A4, 0xAAA59090, 0x14696914, 0x69691400, 0xA08585A0, 0xAA821414, 0x50A4A450, 0x6A5A0200,
    0xA9A58000, 0x5090A0A8, 0xA8A09050, 0x24242424, 0x00AA5500, 0x24924924, 0x24499224, 0x50A50A50,
    0x500AA550, 0xAAAA4444, 0x66660000, 0xA5A0A5A0, 0x50A050A0, 0x69286928, 0x44AAAA44, 0x66666600,
    0xAA444444, 0x54A854A8, 0x95809580, 0x96969600, 0xA85454A8, 0x80959580, 0xAA141414, 0x96960000,
    0xAAAA1414, 0xA05050A0, 0xA0A5A5A0, 0x96000000, 0x40804080, 0xA9A8A9A8, 0xAAAAAA44, 0x2A4A5254};

// Anchor pixel of subset 1 for each two-subset partition; subset 0 is anchored at pixel 0.
// Partition 17, mask 0x008E, puts pixels 1, 2, 3 and 7 in subset 1 and is anchored at pixel 2.
constexpr std::uint8_t kAnchor2[64] = {15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15,
                                       15, 2,  8,  2,  2,  8,  8,  15, 2,  8,  2,  2,  8,  8,  2,  2,
                                       15, 15, 6,  8,  2,  8,  15, 15, 2,  8,  2,  2,  2,  15, 15, 6,
                                       6,  2,  6,  8,  15, 15, 2,  2,  15, 15, 15, 15, 15, 2,  2,  15};
// Anchor of subset 1 in each three-subset partition. In partition 0 it is pixel 3, whose two bits
// in 0xAA685050 are 01.
constexpr std::uint8_t kAnchor3a[64] = {3, 3,  15, 15, 8, 3,  15, 15, 8,  8,  6,  6,  6,  5,  3,  3,
                                        3, 3,  8,  15, 3, 3,  6,  10, 5,  8,  8,  6,  8,  5,  15, 15,
                                        8, 15, 3,  5,  6, 10, 8,  15, 15, 3,  15, 5,  15, 15, 15, 15,
                                        3, 15, 5,  5,  5, 8,  5,  10, 5,  10, 8,  13, 15, 12, 3,  3};
// Anchor of subset 2 in the same partitions. In partition 0 it is pixel 15, whose two bits are 10.
constexpr std::uint8_t kAnchor3b[64] = {15, 8, 8,  3,  15, 15, 3,  8,  15, 15, 15, 15, 15, 15, 15, 8,
                                        15, 8, 15, 3,  15, 8,  15, 8,  3,  15, 6,  10, 15, 15, 10, 8,
                                        15, 3, 15, 10, 10, 8,  9,  10, 6,  15, 8,  15, 3,  6,  6,  8,
                                        15, 3, 15, 15, 15, 15, 15, 15, 15, 15, 15, 15, 3,  15, 15, 8};

// Interpolation weights in 64ths for 2-bit, 3-bit and 4-bit indices. They run from 0 to 64, so the
// first and last index reproduce the endpoints exactly.
constexpr int kWeights2[4] = {0, 21, 43, 64};
constexpr int kWeights3[8] = {0, 9, 18, 27, 37, 46, 55, 64};
constexpr int kWeights4[16] = {0, 4, 9, 13, 17, 21, 26, 30, 34, 38, 43, 47, 51, 55, 60, 64};

// Any width other than 2 or 3 gets the 16-entry table, so callers must pass 2, 3 or 4. The pointer
// refers to a constant table and stays valid.
const int* weights_for(int bits) {
  return bits == 2 ? kWeights2 : bits == 3 ? kWeights3 : kWeights4;
}

// With one subset the partition number is ignored and every pixel belongs to subset 0.
int subset_of(int subsets, int partition, int pixel) {
  if (subsets == 2) return kPartitions2[partition] >> pixel & 1;
  if (subsets == 3) return static_cast<int>(kPartitions3[partition] >> (2 * pixel) & 3);
  return 0;
}

// Whether `pixel` is the anchor of its subset: its index has one bit less.
bool is_anchor(int subsets, int partition, int pixel) {
  // Pixel 0 anchors subset 0 whatever the partition, so a block has as many anchors as it has
  // subsets. The missing top index bit counts as 0.
  if (pixel == 0) return true;
  if (subsets == 2) return pixel == kAnchor2[partition];
  if (subsets == 3) return pixel == kAnchor3a[partition] || pixel == kAnchor3b[partition];
  return false;
}

// Reads a 16-byte block as one stream of 128 bits. The position only moves forward, so the
// decoders must read fields in exactly the order in which the format stores them.
class BitReader {
 public:
  explicit BitReader(const std::uint8_t* block) {
    // On a little-endian host, stream bit 0 is the lowest bit of block[0] and bit 64 the lowest
    // bit of block[8]. The copy avoids any alignment demand on the block pointer.
    std::memcpy(&lo_, block, 8);
    std::memcpy(&hi_, block + 8, 8);
  }
  // The next n bits (n <= 32), first bit lowest.
  std::uint32_t read(int n) {
    // A width of 0 reads nothing and returns 0. The BC7 decoder relies on this for fields that a
    // mode doesn't have.
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= bit() << i;
    return v;
  }
  std::uint32_t bit() {
    // The position advances even on reads past the end.
    const int at = pos_++;
    if (at >= 128) return 0;  // callers never read past 128 bits; a stray read is a zero
    return static_cast<std::uint32_t>((at < 64 ? lo_ >> at : hi_ >> (at - 64)) & 1);
  }
  int position() const { return pos_; }

 private:
  std::uint64_t lo_ = 0, hi_ = 0;
  int pos_ = 0;
};

// ---------------------------------------------------------------------------
// BC7.

struct Bc7Mode {
  // Field widths of one BC7 mode, 0 where a field is absent. The two pbits members are flags: one
  // extra low bit for each endpoint, or one shared by both endpoints of a subset. A nonzero
  // index2_bits means colour and alpha have separate indices.
  int subsets, partition_bits, rotation_bits, selector_bits, colour_bits, alpha_bits, endpoint_pbits,
      shared_pbits, index_bits, index2_bits;
};
// Indexed by mode number. Each mode fills the block exactly: mode 6 uses 7 mode bits, 56 endpoint
// bits, 2 p-bits and 63 index bits, 128 together.
constexpr Bc7Mode kBc7Modes[8] = {{3, 4, 0, 0, 4, 0, 1, 0, 3, 0}, {2, 6, 0, 0, 6, 0, 0, 1, 3, 0},
                                  {3, 6, 0, 0, 5, 0, 0, 0, 2, 0}, {2, 6, 0, 0, 7, 0, 1, 0, 2, 0},
                                  {1, 0, 2, 1, 5, 6, 0, 0, 2, 3}, {1, 0, 2, 0, 7, 8, 0, 0, 2, 2},
                                  {1, 0, 0, 0, 7, 7, 1, 0, 4, 0}, {2, 6, 0, 0, 5, 5, 1, 0, 2, 0}};

// Repeats the top bits in the vacated low ones, so that all-ones becomes 255. A 5-bit 16 becomes
// 128 | 4 = 132. The width must be at least 4, or the right shift count would be negative; the
// narrowest that reaches this function is 5, after p-bits.
int expand_bits(int v, int bits) {
  return bits >= 8 ? v : (v << (8 - bits)) | (v >> (2 * bits - 8));
}

// Blends in 64ths, with 32 added to round. For a = 0, b = 255 and weight 21 that is (5355 + 32) >>
// 6 = 84. BC6H uses it too, on values of up to 16 bits and negative ones, which still fit an int
// comfortably.
int interpolate8(int a, int b, int weight) {
  return ((64 - weight) * a + weight * b + 32) >> 6;
}

// ---------------------------------------------------------------------------
// BC6H.

enum Field : std::uint8_t { RW, GW, BW, RX, GX, BX, RY, GY, BY, RZ, GZ, BZ, D };

// One run of consecutive header bits that belong to the same field. Fields are scattered: in the
// first mode BZ arrives as bit 4, then bits 0, 1, 2 and 3, in five separate runs.
struct Bits {
  Field field;
  std::uint8_t first;  // first bit of the run
  std::uint8_t count;  // bits in the run, read upwards; a run read downwards is stored bit by bit
};

// One BC6H mode. The first endpoint (RW, GW, BW) has endpoint_bits per channel; the others have
// delta_bits, given separately for red, green and blue. When transformed is set, those others are
// signed offsets from the first endpoint. The runs member says how many layout entries are walked.
struct Bc6Mode {
  int regions;
  int endpoint_bits;
  int delta_bits[3];
  bool transformed;
  int runs;
  Bits layout[32];
};

// The header layouts after the mode bits, in stream order.
const Bc6Mode kBc6Modes[14] = {
    // 00: 10.555
    {2, 10, {5, 5, 5}, true, 20, {{GY, 4, 1},  {BY, 4, 1}, {BZ, 4, 1}, {RW, 0, 10}, {GW, 0, 10},
                                  {BW, 0, 10}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4},  {GX, 0, 5},
                                  {BZ, 0, 1},  {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1},  {BY, 0, 4},
                                  {RY, 0, 5},  {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1},  {D, 0, 5}}},
    // 01: 7.666
    {2, 7, {6, 6, 6}, true, 24, {{GY, 5, 1}, {GZ, 4, 1}, {GZ, 5, 1}, {RW, 0, 7}, {BZ, 0, 1}, {BZ, 1, 1},
                                 {BY, 4, 1}, {GW, 0, 7}, {BY, 5, 1}, {BZ, 2, 1}, {GY, 4, 1}, {BW, 0, 7},
                                 {BZ, 3, 1}, {BZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 6}, {GY, 0, 4}, {GX, 0, 6},
                                 {GZ, 0, 4}, {BX, 0, 6}, {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {D, 0, 5}}},
    // 00010: 11.544
    {2,
     11,
     {5, 4, 4},
     true,
     19,
     {{RW, 0, 10},
      {GW, 0, 10},
      {BW, 0, 10},
      {RX, 0, 5},
      {RW, 10, 1},
      {GY, 0, 4},
      {GX, 0, 4},
      {GW, 10, 1},
      {BZ, 0, 1},
      {GZ, 0, 4},
      {BX, 0, 4},
      {BW, 10, 1},
      {BZ, 1, 1},
      {BY, 0, 4},
      {RY, 0, 5},
      {BZ, 2, 1},
      {RZ, 0, 5},
      {BZ, 3, 1},
      {D, 0, 5}}},
    // 00110: 11.454
    {2, 11, {4, 5, 4}, true, 21, {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4}, {RW, 10, 1}, {GZ, 4, 1},
                                  {GY, 0, 4},  {GX, 0, 5},  {GW, 10, 1}, {GZ, 0, 4}, {BX, 0, 4},  {BW, 10, 1},
                                  {BZ, 1, 1},  {BY, 0, 4},  {RY, 0, 4},  {BZ, 0, 1}, {BZ, 2, 1},  {RZ, 0, 4},
                                  {GY, 4, 1},  {BZ, 3, 1},  {D, 0, 5}}},
    // 01010: 11.445
    {2, 11, {4, 4, 5}, true, 21, {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4}, {RW, 10, 1}, {BY, 4, 1},
                                  {GY, 0, 4},  {GX, 0, 4},  {GW, 10, 1}, {BZ, 0, 1}, {GZ, 0, 4},  {BX, 0, 5},
                                  {BW, 10, 1}, {BY, 0, 4},  {RY, 0, 4},  {BZ, 1, 1}, {BZ, 2, 1},  {RZ, 0, 4},
                                  {BZ, 4, 1},  {BZ, 3, 1},  {D, 0, 5}}},
    // 01110: 9.555
    {2, 9, {5, 5, 5}, true, 20, {{RW, 0, 9}, {BY, 4, 1}, {GW, 0, 9}, {GY, 4, 1}, {BW, 0, 9},
                                 {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4}, {GX, 0, 5},
                                 {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1}, {BY, 0, 4},
                                 {RY, 0, 5}, {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {D, 0, 5}}},
    // 10010: 8.655
    {2, 8, {6, 5, 5}, true, 20, {{RW, 0, 8}, {GZ, 4, 1}, {BY, 4, 1}, {GW, 0, 8}, {BZ, 2, 1},
                                 {GY, 4, 1}, {BW, 0, 8}, {BZ, 3, 1}, {BZ, 4, 1}, {RX, 0, 6},
                                 {GY, 0, 4}, {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 5},
                                 {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {D, 0, 5}}},
    // 10110: 8.565
    {2, 8, {5, 6, 5}, true, 22, {{RW, 0, 8}, {BZ, 0, 1}, {BY, 4, 1}, {GW, 0, 8}, {GY, 5, 1}, {GY, 4, 1},
                                 {BW, 0, 8}, {GZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4},
                                 {GX, 0, 6}, {GZ, 0, 4}, {BX, 0, 5}, {BZ, 1, 1}, {BY, 0, 4}, {RY, 0, 5},
                                 {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {D, 0, 5}}},
    // 11010: 8.556
    {2, 8, {5, 5, 6}, true, 22, {{RW, 0, 8}, {BZ, 1, 1}, {BY, 4, 1}, {GW, 0, 8}, {BY, 5, 1}, {GY, 4, 1},
                                 {BW, 0, 8}, {BZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 5}, {GZ, 4, 1}, {GY, 0, 4},
                                 {GX, 0, 5}, {BZ, 0, 1}, {GZ, 0, 4}, {BX, 0, 6}, {BY, 0, 4}, {RY, 0, 5},
                                 {BZ, 2, 1}, {RZ, 0, 5}, {BZ, 3, 1}, {D, 0, 5}}},
    // 11110: 6.666, endpoints stored directly
    {2, 6, {6, 6, 6}, false, 24, {{RW, 0, 6}, {GZ, 4, 1}, {BZ, 0, 1}, {BZ, 1, 1}, {BY, 4, 1}, {GW, 0, 6},
                                  {GY, 5, 1}, {BY, 5, 1}, {BZ, 2, 1}, {GY, 4, 1}, {BW, 0, 6}, {GZ, 5, 1},
                                  {BZ, 3, 1}, {BZ, 5, 1}, {BZ, 4, 1}, {RX, 0, 6}, {GY, 0, 4}, {GX, 0, 6},
                                  {GZ, 0, 4}, {BX, 0, 6}, {BY, 0, 4}, {RY, 0, 6}, {RZ, 0, 6}, {D, 0, 5}}},
    // 00011: 10.10, one region
    {1,
     10,
     {10, 10, 10},
     false,
     6,
     {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 10}, {GX, 0, 10}, {BX, 0, 10}}},
    // 00111: 11.9
    {1,
     11,
     {9, 9, 9},
     true,
     9,
     {{RW, 0, 10},
      {GW, 0, 10},
      {BW, 0, 10},
      {RX, 0, 9},
      {RW, 10, 1},
      {GX, 0, 9},
      {GW, 10, 1},
      {BX, 0, 9},
      {BW, 10, 1}}},
    // 01011: 12.8, the high bits stored downwards
    {1,
     12,
     {8, 8, 8},
     true,
     12,
     {{RW, 0, 10},
      {GW, 0, 10},
      {BW, 0, 10},
      {RX, 0, 8},
      {RW, 11, 1},
      {RW, 10, 1},
      {GX, 0, 8},
      {GW, 11, 1},
      {GW, 10, 1},
      {BX, 0, 8},
      {BW, 11, 1},
      {BW, 10, 1}}},
    // 01111: 16.4, the high bits stored downwards
    {1, 16, {4, 4, 4}, true, 27, {{RW, 0, 10}, {GW, 0, 10}, {BW, 0, 10}, {RX, 0, 4},  {RW, 15, 1},
                                  {RW, 14, 1}, {RW, 13, 1}, {RW, 12, 1}, {RW, 11, 1}, {RW, 10, 1},
                                  {GX, 0, 4},  {GW, 15, 1}, {GW, 14, 1}, {GW, 13, 1}, {GW, 12, 1},
                                  {GW, 11, 1}, {GW, 10, 1}, {BX, 0, 4},  {BW, 15, 1}, {BW, 14, 1},
                                  {BW, 13, 1}, {BW, 12, 1}, {BW, 11, 1}, {BW, 10, 1}}},
};

// Mode bits to the index of kBc6Modes; -1 for the reserved values.
int bc6_mode(BitReader& bits) {
  // Two modes have a 2-bit code, and the rest have 5 bits whose low two are 2 or 3. The extra
  // three bits may only be read for the latter, as for the short codes they already belong to the
  // layout.
  const std::uint32_t low = bits.read(2);
  if (low < 2) return static_cast<int>(low);
  // The later bits go above the first two: low = 2 followed by 2 gives 2 | 8 = 0x0A, which is
  // table entry 4.
  const std::uint32_t full = low | bits.read(3) << 2;
  switch (full) {
    case 0x02:
      return 2;
    case 0x06:
      return 3;
    case 0x0A:
      return 4;
    case 0x0E:
      return 5;
    case 0x12:
      return 6;
    case 0x16:
      return 7;
    case 0x1A:
      return 8;
    case 0x1E:
      return 9;
    case 0x03:
      return 10;
    case 0x07:
      return 11;
    case 0x0B:
      return 12;
    case 0x0F:
      return 13;
    // Reached by 0x13, 0x17, 0x1B and 0x1F.
    default:
      return -1;
  }
}

// Moves the sign bit of the field to bit 31 and shifts back arithmetically. With 5 bits, 0x1F
// becomes -1 and 0x0F stays 15. Bits above the field are dropped, and the width must be 1 to 32.
int sign_extend(int v, int bits) {
  const int shift = 32 - bits;
  return static_cast<int>(static_cast<std::uint32_t>(v) << shift) >> shift;
}

// Stretches an endpoint to the full 16-bit range, or to -0x7FFF..0x7FFF when signed, before
// interpolation. Zero and the largest code are handled apart so that they land exactly on the
// limits.
int bc6_unquantize(int v, int bits, bool is_signed) {
  if (!is_signed) {
    if (bits >= 15) return v;
    if (v == 0) return 0;
    if (v == (1 << bits) - 1) return 0xFFFF;
    // Scales to 16 bits with half a step added: a 10-bit 512 becomes (33554432 + 32768) >> 10 =
    // 32800.
    return ((v << 16) + 0x8000) >> bits;
  }
  if (bits >= 16) return v;
  // Works on the magnitude so that positive and negative codes mirror each other. The most
  // negative code, such as -512 in 10 bits, is caught by the >= test and gives -0x7FFF, the same
  // as -511.
  const bool negative = v < 0;
  int magnitude = negative ? -v : v;
  int q;
  if (magnitude == 0)
    q = 0;
  else if (magnitude >= (1 << (bits - 1)) - 1)
    q = 0x7FFF;
  else
    q = ((magnitude << 15) + 0x4000) >> (bits - 1);
  return negative ? -q : q;
}

// Scales the interpolated value so that its integer result is the bit pattern of a half float.
// Unsigned 0xFFFF and signed 0x7FFF both give 0x7BFF, the largest finite half.
std::uint16_t bc6_finish(int v, bool is_signed) {
  if (!is_signed) return static_cast<std::uint16_t>((v * 31) >> 6);
  // Halves store sign and magnitude, not two's complement, so the magnitude is scaled and the sign
  // bit set separately.
  if (v < 0) return static_cast<std::uint16_t>(0x8000 | ((-v * 31) >> 5));
  return static_cast<std::uint16_t>((v * 31) >> 5);
}

}  // namespace

void decode_bc1(const std::uint8_t* block, std::uint8_t* out) {
  colour_block(block, out, false);
}

void decode_bc2(const std::uint8_t* block, std::uint8_t* out) {
  // Colour sits in the second 8 bytes. It is decoded first because it writes alpha 255, which the
  // loop then replaces.
  colour_block(block + 8, out, true);
  for (int i = 0; i < 16; ++i) {
    // Explicit 4-bit alpha, low nibble first. Multiplying by 17 spreads 0..15 over 0..255 exactly.
    const int a = block[i / 2] >> (4 * (i & 1)) & 15;
    out[i * 4 + 3] = static_cast<std::uint8_t>(a * 17);
  }
}

void decode_bc3(const std::uint8_t* block, std::uint8_t* out) {
  // The order matters: the colour half sets alpha to 255 and the channel half then overwrites it.
  colour_block(block + 8, out, true);
  channel_block(block, out, 3, false);
}

void decode_bc4(const std::uint8_t* block, std::uint8_t* out, bool is_signed) {
  // Only byte 0 of each pixel comes from the block, so the other three get their constants here.
  for (int i = 0; i < 16; ++i) {
    out[i * 4 + 1] = out[i * 4 + 2] = 0;
    out[i * 4 + 3] = 255;
  }
  channel_block(block, out, 0, is_signed);
}

void decode_bc5(const std::uint8_t* block, std::uint8_t* out, bool is_signed) {
  for (int i = 0; i < 16; ++i) {
    out[i * 4 + 2] = 0;
    out[i * 4 + 3] = 255;
  }
  channel_block(block, out, 0, is_signed);
  // Two independent 8-byte channel blocks, red first and green second, each with its own endpoints
  // and mode.
  channel_block(block + 8, out, 1, is_signed);
}

void decode_bc7(const std::uint8_t* block, std::uint8_t* out) {
  // The mode number is the count of zero bits below the lowest set bit of the first byte: 0x40 is
  // mode 6. A zero byte names no mode.
  int mode_index = 0;
  while (mode_index < 8 && !(block[0] >> mode_index & 1)) ++mode_index;
  if (mode_index == 8) {
    std::memset(out, 0, 64);
    return;
  }
  const Bc7Mode& mode = kBc7Modes[mode_index];
  BitReader bits(block);
  // Skips the zeros and the set bit that ended them.
  bits.read(mode_index + 1);
  const int partition = static_cast<int>(bits.read(mode.partition_bits));
  const int rotation = static_cast<int>(bits.read(mode.rotation_bits));
  const int selector = static_cast<int>(bits.read(mode.selector_bits));

  int endpoints[6][4];  // [subset * 2 + end][channel]
  const int ends = mode.subsets * 2;
  // Endpoints are stored by channel, all reds, then all greens, then all blues, so the channel
  // loop has to be the outer one.
  for (int c = 0; c < 3; ++c)
    for (int e = 0; e < ends; ++e) endpoints[e][c] = static_cast<int>(bits.read(mode.colour_bits));
  for (int e = 0; e < ends; ++e) endpoints[e][3] = static_cast<int>(bits.read(mode.alpha_bits));
  int colour_bits = mode.colour_bits, alpha_bits = mode.alpha_bits;
  // P-bits follow all endpoint values in the stream. Each becomes the new lowest bit of every
  // channel present in its endpoint.
  if (mode.endpoint_pbits != 0 || mode.shared_pbits != 0) {
    int pbits[6];
    if (mode.endpoint_pbits != 0) {
      for (int e = 0; e < ends; ++e) pbits[e] = static_cast<int>(bits.bit());
    } else {
      for (int s = 0; s < mode.subsets; ++s) pbits[2 * s] = pbits[2 * s + 1] = static_cast<int>(bits.bit());
    }
    for (int e = 0; e < ends; ++e)
      for (int c = 0; c < 4; ++c)
        if (c < 3 || alpha_bits != 0) endpoints[e][c] = endpoints[e][c] << 1 | pbits[e];
    // The widths grow along with the values, since the expansion below must know where the top bit
    // now is: mode 6 goes from 7 to 8 bits and needs no expansion.
    ++colour_bits;
    if (alpha_bits != 0) ++alpha_bits;
  }
  for (int e = 0; e < ends; ++e) {
    for (int c = 0; c < 3; ++c) endpoints[e][c] = expand_bits(endpoints[e][c], colour_bits);
    // Modes without alpha bits are opaque.
    endpoints[e][3] = alpha_bits != 0 ? expand_bits(endpoints[e][3], alpha_bits) : 255;
  }

  int index1[16], index2[16] = {};
  for (int i = 0; i < 16; ++i) {
    // An anchor is stored one bit short. Reading the full width there would shift every later
    // index.
    const int n = mode.index_bits - (is_anchor(mode.subsets, partition, i) ? 1 : 0);
    index1[i] = static_cast<int>(bits.read(n));
  }
  // The second index set follows the whole first set. Modes that have one use a single subset, so
  // pixel 0 is its only anchor.
  if (mode.index2_bits != 0)
    for (int i = 0; i < 16; ++i) index2[i] = static_cast<int>(bits.read(mode.index2_bits - (i == 0 ? 1 : 0)));

  for (int i = 0; i < 16; ++i) {
    const int s = subset_of(mode.subsets, partition, i);
    const int* e0 = endpoints[2 * s];
    const int* e1 = endpoints[2 * s + 1];
    int colour_weight, alpha_weight;
    // With one index set, colour and alpha share a weight. With two, the selector bit decides
    // which set drives colour; in mode 4 a selector of 1 gives colour the 3-bit set and alpha the
    // 2-bit one.
    if (mode.index2_bits == 0) {
      colour_weight = alpha_weight = weights_for(mode.index_bits)[index1[i]];
    } else if (selector == 0) {
      colour_weight = weights_for(mode.index_bits)[index1[i]];
      alpha_weight = weights_for(mode.index2_bits)[index2[i]];
    } else {
      colour_weight = weights_for(mode.index2_bits)[index2[i]];
      alpha_weight = weights_for(mode.index_bits)[index1[i]];
    }
    int px[4];
    for (int c = 0; c < 3; ++c) px[c] = interpolate8(e0[c], e1[c], colour_weight);
    px[3] = interpolate8(e0[3], e1[3], alpha_weight);
    // Rotation 1, 2 or 3 means that alpha was stored in place of red, green or blue. The swap must
    // follow interpolation, because the separately indexed channel is the one that gets exchanged.
    if (rotation != 0) std::swap(px[3], px[rotation - 1]);
    for (int c = 0; c < 4; ++c) out[i * 4 + c] = static_cast<std::uint8_t>(px[c]);
  }
}

void decode_bc6h_half(const std::uint8_t* block, std::uint16_t* out, bool is_signed) {
  BitReader bits(block);
  const int mode_index = bc6_mode(bits);
  if (mode_index < 0) {
    std::memset(out, 0, 48 * sizeof(std::uint16_t));
    return;
  }
  const Bc6Mode& mode = kBc6Modes[mode_index];
  // One slot for each Field value, zeroed because bits are OR-ed in and because one-region modes
  // never fill the Y, Z and D slots.
  int fields[13] = {};
  for (int r = 0; r < mode.runs; ++r) {
    const Bits& run = mode.layout[r];
    for (int b = 0; b < run.count; ++b) fields[run.field] |= static_cast<int>(bits.bit()) << (run.first + b);
  }
  // D is 5 bits wide, so BC6H reaches only the first 32 two-subset partitions.
  const int partition = mode.regions == 2 ? fields[D] : 0;
  // endpoints[end][channel]: ends w, x (region 0) and y, z (region 1).
  int endpoints[4][3] = {{fields[RW], fields[GW], fields[BW]},
                         {fields[RX], fields[GX], fields[BX]},
                         {fields[RY], fields[GY], fields[BY]},
                         {fields[RZ], fields[GZ], fields[BZ]}};
  const int ends = mode.regions * 2;
  const int eb = mode.endpoint_bits;
  for (int c = 0; c < 3; ++c) {
    // The first endpoint must be sign-extended before offsets are added to it, and must not be
    // unquantized until all offsets are applied. Hence the separate loop at the end.
    if (is_signed) endpoints[0][c] = sign_extend(endpoints[0][c], eb);
    for (int e = 1; e < ends; ++e) {
      if (mode.transformed) {
        // Offsets are signed even in the unsigned format. The sum wraps within the endpoint width:
        // in 10 bits, 1020 + 10 gives 1030 & 1023 = 6.
        const int delta = sign_extend(endpoints[e][c], mode.delta_bits[c]);
        endpoints[e][c] = (endpoints[0][c] + delta) & ((1 << eb) - 1);
        if (is_signed) endpoints[e][c] = sign_extend(endpoints[e][c], eb);
      } else if (is_signed) {
        endpoints[e][c] = sign_extend(endpoints[e][c], eb);
      }
    }
    for (int e = 0; e < ends; ++e) endpoints[e][c] = bc6_unquantize(endpoints[e][c], eb, is_signed);
  }
  // Header and indices together fill the block: 82 + 46 bits in the first two-region mode, 65 + 63
  // with one region.
  const int index_bits = mode.regions == 2 ? 3 : 4;
  const int* weights = weights_for(index_bits);
  for (int i = 0; i < 16; ++i) {
    const int n = index_bits - (is_anchor(mode.regions, partition, i) ? 1 : 0);
    const int index = static_cast<int>(bits.read(n));
    const int s = subset_of(mode.regions, partition, i);
    for (int c = 0; c < 3; ++c) {
      const int v = interpolate8(endpoints[2 * s][c], endpoints[2 * s + 1][c], weights[index]);
      out[i * 3 + c] = bc6_finish(v, is_signed);
    }
  }
}

void decode_bc6h(const std::uint8_t* block, std::uint8_t* out, bool is_signed) {
  std::uint16_t half[48];
  decode_bc6h_half(block, half, is_signed);
  for (int i = 0; i < 16; ++i) {
    for (int c = 0; c < 3; ++c) {
      const float f = half_to_float(half[i * 3 + c]);
      // NaN is replaced first, since clamp would pass it through and its conversion to an integer
      // is undefined. Infinities clamp to 0 or 1, and adding 0.5 makes the truncating cast round.
      const float v = std::clamp(std::isnan(f) ? 0.0f : f, 0.0f, 1.0f) * 255.0f + 0.5f;
      out[i * 4 + c] = static_cast<std::uint8_t>(v);
    }
    // Alpha is set here for reserved modes too, so they come out as opaque black.
    out[i * 4 + 3] = 255;
  }
}

float half_to_float(std::uint16_t half) {
  const std::uint32_t sign = std::uint32_t{half} >> 15;
  const std::uint32_t exponent = half >> 10 & 31;
  const std::uint32_t mantissa = half & 1023;
  float magnitude;
  // Exponent 0 has no implicit leading bit, so the value is mantissa * 2^-24; this also covers
  // zero. Exponent 31 is infinity or NaN. Otherwise the leading bit is added: 0x3C00 has exponent
  // 15 and gives 1024 * 2^-10 = 1.0.
  if (exponent == 0)
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  else if (exponent == 31)
    magnitude = mantissa == 0 ? INFINITY : NAN;
  else
    magnitude = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
  return sign ? -magnitude : magnitude;
}

}  // namespace rovuvirod::scene::textures::bc
