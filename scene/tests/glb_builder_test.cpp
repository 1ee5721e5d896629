// GlbBuilder and the quantisation filters: views, accessors, bounds, the
// compressed view layout and the per-value encodings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "glb_out/builder.h"
#include "glb_out/filters.h"
#include "glb_out/glb_out.h"
#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::glb_out {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

std::string text(const Json& value) {
  return common::write_json_value(value);
}

// The JSON forms of a builder's view and accessor records.
Json view(const GlbBuilder& b, Index i) {
  return buffer_view_json(b.buffer_views().at(i));
}
Json accessor(const GlbBuilder& b, Index i) {
  return accessor_json(b.accessors().at(i), b.bounds());
}

Bytes bin_bytes(const GlbBuilder& b) {
  Bytes out;
  b.bin().copy_to(out);
  return out;
}

TEST(GlbFilters, WeightsSumTo255OnTheGreatest) {
  struct Case {
    Vec4f weights;
    std::array<std::uint8_t, 4> bytes;
  };
  const Case cases[] = {
      {{0.25f, 0.25f, 0.25f, 0.25f}, {64, 64, 64, 63}},  // last of equals absorbs
      {{0.5f, 0.5f, 0, 0}, {128, 127, 0, 0}},
      {{0, 0, 0, 0}, {0, 0, 0, 255}},
      {{-0.1f, 0.6f, 0.5f, 0}, {0, 127, 128, 0}},  // the greatest, not the last
      {{kNaN, 1.0f, 0, 0}, {0, 255, 0, 0}},
      {{2.0f, 0, 0, 0}, {255, 0, 0, 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(quantize_weights(c.weights), c.bytes) << c.weights[0] << " " << c.weights[1];
}

TEST(GlbFilters, UnitRangeAndTexcoordQuantisation) {
  EXPECT_EQ(unorm16(1.0f), 65535);
  EXPECT_EQ(unorm16(0.5f), 32768);
  EXPECT_EQ(unorm16(0.0f), 0);
  EXPECT_EQ(unorm16(2.0f), 65535);
  EXPECT_EQ(unorm16(-1.0f), 0);
  EXPECT_EQ(unorm16(kNaN), 0);

  const std::vector<Vec2f> corners = {{0, 0}, {1, 1}};
  EXPECT_TRUE(within_unit_square(corners));
  for (float outside : {1.0001f, -0.0001f, kNaN}) {
    const std::vector<Vec2f> uvs = {{0, 0}, {0.5f, outside}};
    EXPECT_FALSE(within_unit_square(uvs)) << outside;
  }
}

// A list as unorm16 takes each value, at every position of many lengths;
// and the unit-square test failing on a coordinate outside wherever it is.
TEST(GlbFilters, ListsQuantiseAndTestAsTheirValuesDo) {
  const float odd[] = {kNaN, -kInf, kInf, -0.0f, 1.0f, 1.0001f, -0.0001f, 2.0f, 0.99999994f};
  for (std::size_t count = 0; count <= 20; ++count)
    for (std::size_t at = 0; at <= count; ++at) {
      std::vector<float> values;
      for (std::size_t i = 0; i < count; ++i) values.push_back(static_cast<float>(i) / 19.0f);
      if (at < count) values[at] = odd[(at + count) % std::size(odd)];
      std::vector<std::uint16_t> words(count);
      encode_unorm16(values, words);
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(words[i], unorm16(values[i])) << count << " " << i;

      std::vector<Vec2f> uvs(count / 2 + 1, Vec2f{0.25f, 1.0f});
      EXPECT_TRUE(within_unit_square(uvs));
      const float outside = odd[(at + count) % 3];  // NaN or an infinity
      uvs[at % uvs.size()][at % 2] = outside;
      EXPECT_FALSE(within_unit_square(uvs)) << count << " " << at;
      uvs[at % uvs.size()][at % 2] = at % 2 ? 1.0001f : -0.0001f;
      EXPECT_FALSE(within_unit_square(uvs)) << count << " " << at;
    }
}

// Octahedral words of three- and four-wide elements, a non-finite value at
// each position: the library's encoding of the elements with that value 0
// (and a three-wide element's fourth 0).
TEST(GlbFilters, OctahedralWordsTakeNonFiniteValuesAsZero) {
  const float odd[] = {kNaN, kInf, -kInf};
  for (const std::size_t width : {std::size_t{3}, std::size_t{4}})
    for (std::size_t count = 1; count <= 9; ++count)
      for (std::size_t at = 0; at < count * width; ++at) {
        std::vector<float> elements;
        for (std::size_t i = 0; i < count * width; ++i)
          elements.push_back((i % 3 ? 0.6f : -0.8f) * (i % width == 3 ? (i % 2 ? 1.0f : -1.0f) : 1.0f));
        elements[at] = odd[at % 3];
        std::vector<float> clean(count * 4, 0.0f);
        for (std::size_t i = 0; i < count; ++i)
          for (std::size_t c = 0; c < width; ++c) {
            const float v = elements[i * width + c];
            clean[i * 4 + c] = std::isfinite(v) ? v : 0.0f;
          }
        Bytes expected(count * 4);
        meshopt_encodeFilterOct(expected.data(), count, 4, 8, clean.data());
        ASSERT_EQ(encode_octahedral(elements, width, count), expected) << width << " " << count << " " << at;
      }
}

TEST(GlbFilters, RotationsNormaliseOrBecomeIdentity) {
  const Vec4f identity{0, 0, 0, 1};
  EXPECT_EQ(normalize_rotation({0, 0, 0, 0}), identity);
  EXPECT_EQ(normalize_rotation({0, 0, 0, 2}), identity);
  EXPECT_EQ(normalize_rotation({kNaN, 0, 0, 1}), identity);
  EXPECT_EQ(normalize_rotation({kInf, 0, 0, 1}), identity);
  const Vec4f half = normalize_rotation({0, 3, 0, 4});
  EXPECT_FLOAT_EQ(half[1], 0.6f);
  EXPECT_FLOAT_EQ(half[3], 0.8f);
}

// The shared-component exponential filter, read back by the library's own
// decoder: one exponent per column, 16-bit precision against the column's
// largest magnitude, zeros and non-finite values as 0.
TEST(GlbFilters, SharedComponentExponentsDecodeWithinPrecision) {
  const std::vector<float> data = {1000.0f, 1e-6f,  0.0f,  //
                                   -3.25f,  2e-6f,  0.0f,  //
                                   0.001f,  0.0f,   kNaN,  //
                                   512.5f,  -5e-7f, kInf};
  std::vector<std::uint32_t> words(data.size());
  encode_exp_shared_component(data, 3, words);
  for (std::size_t i = 3; i < words.size(); ++i) EXPECT_EQ(words[i] >> 24, words[i % 3] >> 24) << i;
  decode_exp_in_place(words);
  const float column_max[3] = {1000.0f, 2e-6f, 0.0f};
  for (std::size_t i = 0; i < data.size(); ++i) {
    float decoded;
    std::memcpy(&decoded, &words[i], 4);
    const float expected = std::isfinite(data[i]) ? data[i] : 0.0f;
    EXPECT_NEAR(decoded, expected, column_max[i % 3] * std::ldexp(1.0f, -15)) << i;
  }
}

// Every width, the unrolled ones and the wider: column c's exponent is
// set by its largest magnitude (2^c here, with smaller, negative, subnormal
// and non-finite values beside it), and an all-zero column gets the lowest.
TEST(GlbFilters, SharedComponentExponentsFollowEachColumnAtEveryWidth) {
  for (std::size_t width = 1; width <= 6; ++width) {
    std::vector<float> data;
    for (const float f : {0.75f, -1.0f, 1e-40f, kNaN, -kInf, 0.5f})
      for (std::size_t c = 0; c < width; ++c)
        data.push_back(c + 1 == width && width > 1 ? 0.0f : f * std::ldexp(1.0f, static_cast<int>(c)));
    std::vector<std::uint32_t> words(data.size());
    encode_exp_shared_component(data, width, words);
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::size_t c = i % width;
      const bool zero_column = c + 1 == width && width > 1;
      // |v| < 2^e for the column's largest: 2^c needs e = c + 1, less the mantissa's 15 bits.
      const int e = zero_column ? -100 - 15 : static_cast<int>(c) + 1 - 15;
      EXPECT_EQ(static_cast<std::int8_t>(words[i] >> 24), e) << "width " << width << " value " << i;
    }
    decode_exp_in_place(words);
    for (std::size_t i = 0; i < data.size(); ++i) {
      float decoded;
      std::memcpy(&decoded, &words[i], 4);
      const float expected = std::isfinite(data[i]) ? data[i] : 0.0f;
      EXPECT_NEAR(decoded, expected, std::ldexp(1.0f, static_cast<int>(i % width) - 15))
          << "width " << width << " value " << i;
    }
  }
}

// The words themselves: the column's exponent, and each value at that scale
// rounded half away from zero (2.5 steps give 3, not the even 2); a
// subnormal value is 0 in a column of larger ones.
TEST(GlbFilters, SharedComponentWordsRoundHalvesAwayFromZero) {
  const float step = std::ldexp(1.0f, -14);  // the column's largest value 1 has exponent 1
  const std::vector<float> data = {1.0f, 1.5f * step, -1.5f * step, 2.5f * step, 1e-40f, 0.0f};
  std::vector<std::uint32_t> words(data.size());
  encode_exp_shared_component(data, 1, words);
  const std::uint32_t e = static_cast<std::uint32_t>(-14) << 24;
  EXPECT_THAT(words, ::testing::ElementsAre(e | 16384, e | 2, e | 0xFFFFFE, e | 3, e, e));
}

// Every word at every position of lists of each common width and of many
// lengths (whole blocks and the values after them), against the filter
// worked out value by value: a non-finite value, one held to the top of the
// range, a zero or a subnormal anywhere among ordinary ones.
TEST(GlbFilters, SharedComponentWordsMatchTheFilterAtEveryPosition) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const float special[] = {kNaN, -kInf, kMax, -kMax, -0.0f, 1e-40f, 0.0f, kInf};
  const float top = std::ldexp(32767.0f, 128 - 15);  // the largest magnitude that decodes finite
  for (std::size_t width = 1; width <= 4; ++width)
    for (std::size_t elements = 0; elements <= 13; ++elements)
      for (std::size_t at = 0; at <= elements * width; ++at) {
        std::vector<float> data;
        for (std::size_t i = 0; i < elements * width; ++i)
          data.push_back((i % 2 ? -1.0f : 1.0f) * (static_cast<float>(i % 7) + 0.5f) *
                         std::ldexp(1.0f, static_cast<int>(i % width) * 3 - 4));
        if (at < data.size()) data[at] = special[(at + elements) % std::size(special)];
        std::vector<std::uint32_t> words(data.size());
        encode_exp_shared_component(data, width, words);
        for (std::size_t c = 0; c < width; ++c) {
          float greatest = 0;
          for (std::size_t i = c; i < data.size(); i += width)
            if (std::isfinite(data[i])) greatest = std::max(greatest, std::fabs(data[i]));
          int exponent = 0;
          std::frexp(greatest, &exponent);
          exponent = greatest == 0 ? -100 : std::max(exponent, -100);
          const int shift = exponent - 15;
          for (std::size_t i = c; i < data.size(); i += width) {
            const float v = std::isfinite(data[i]) ? std::clamp(data[i], -top, top) : 0.0f;
            const auto m = static_cast<std::int32_t>(std::round(std::ldexp(static_cast<double>(v), -shift)));
            const std::uint32_t expected =
                (static_cast<std::uint32_t>(m) & 0xFFFFFFu) | static_cast<std::uint32_t>(shift) << 24;
            ASSERT_EQ(words[i], expected)
                << "width " << width << " elements " << elements << " special at " << at << " value " << i;
          }
        }
      }
}

TEST(GlbFilters, SeparateExponentsKeepSmallValuesBesideLargeOnes) {
  const std::vector<float> data = {1000.0f, 1e-3f, -2.5f};
  std::vector<std::uint32_t> words(data.size());
  encode_exp_separate(data, words);
  decode_exp_in_place(words);
  for (std::size_t i = 0; i < data.size(); ++i) {
    float decoded;
    std::memcpy(&decoded, &words[i], 4);
    EXPECT_NEAR(decoded, data[i], std::fabs(data[i]) * std::ldexp(1.0f, -14)) << i;
  }
}

// Values at the top of the single-precision range round up to a mantissa
// of 2^15 at the highest exponent, which decodes to infinity: both filters
// keep them finite, within the precision of their column or value.
TEST(GlbFilters, ExponentsOfTheLargestFloatsDecodeFinite) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const std::vector<float> data = {kMax, -kMax, std::nextafter(kMax, 0.0f), 1.0f, -kMax, 0.0f};
  for (const bool shared : {true, false}) {
    std::vector<std::uint32_t> words(data.size());
    if (shared)
      encode_exp_shared_component(data, 2, words);
    else
      encode_exp_separate(data, words);
    decode_exp_in_place(words);
    for (std::size_t i = 0; i < data.size(); ++i) {
      float decoded;
      std::memcpy(&decoded, &words[i], 4);
      ASSERT_TRUE(std::isfinite(decoded)) << (shared ? "shared " : "separate ") << i;
      const float scale = shared ? kMax : std::fabs(data[i]);
      EXPECT_NEAR(decoded, data[i], scale * std::ldexp(1.0f, -14)) << (shared ? "shared " : "separate ") << i;
    }
  }
}

TEST(GlbBuilder, PlainViewsArePaddedAndKeyedInByteOrder) {
  GlbBuilder b(false);
  const std::uint8_t five[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(b.push_view(five, std::nullopt, std::nullopt), 0u);
  EXPECT_EQ(b.push_view(five, 12, kArrayBuffer), 1u);
  EXPECT_EQ(b.bin().size(), 16u);
  EXPECT_EQ(bin_bytes(b), (Bytes{1, 2, 3, 4, 5, 0, 0, 0, 1, 2, 3, 4, 5, 0, 0, 0}));
  EXPECT_EQ(text(view(b, 0)), R"({"buffer":0,"byteLength":5,"byteOffset":0})");
  EXPECT_EQ(text(view(b, 1)), R"({"buffer":0,"byteLength":5,"byteOffset":8,"byteStride":12,"target":34962})");
  EXPECT_TRUE(b.extensions_used().empty());
}

// The lists as the document's text has them, written from the records,
// are their JSON forms written as JSON, byte for byte: plain and
// compressed views with and without stride, target and filter; accessors
// with and without bounds (a component without values among them) and
// normalised.
TEST(GlbBuilder, ListTextIsTheTextOfTheirJson) {
  for (const bool compressed : {false, true}) {
    GlbBuilder b(compressed);
    const std::uint8_t five[5] = {1, 2, 3, 4, 5};
    b.push_view(five, std::nullopt, std::nullopt);
    b.write_vec3(std::vector<float>{0.1f, kNaN, 1, -2, kNaN, 3e-7f}, 2, VectorKind::SharedExponent, true,
                 true);
    b.write_vec3(std::vector<float>{0, 0, 1}, 1, VectorKind::Direction, true, false);
    b.write_texcoords(std::vector<Vec2f>{{0, 0}, {1, 0.5f}});
    b.write_indices(std::vector<std::uint32_t>{0, 1, 2}, 3);
    b.write_key_times(std::vector<float>{});
    Json views = Json::array(), accessors = Json::array();
    for (const BufferView& v : b.buffer_views()) views.push_back(buffer_view_json(v));
    for (const Accessor& a : b.accessors()) accessors.push_back(accessor_json(a, b.bounds()));
    Bytes view_bytes, accessor_bytes;
    append_buffer_views(view_bytes, b.buffer_views());
    const BoundTexts bounds(b.bounds());
    append_accessors(accessor_bytes, b.accessors(), bounds);
    const std::string view_text(view_bytes.begin(), view_bytes.end());
    const std::string accessor_text(accessor_bytes.begin(), accessor_bytes.end());
    EXPECT_EQ(view_text, text(views)) << compressed;
    EXPECT_EQ(accessor_text, text(accessors)) << compressed;
    EXPECT_EQ(buffer_views_text_length(b.buffer_views()), view_text.size()) << compressed;
    EXPECT_EQ(accessors_text_length(b.accessors(), bounds), accessor_text.size()) << compressed;
  }
}

// Entries keep their order and places across the small first block and
// the large ones after it.
TEST(GlbBuilder, BlockListsKeepEveryEntryInOrder) {
  using List = BlockList<Accessor>;
  const std::size_t n = List::kFirst + 2 * List::kBlock + 3;
  List list;
  for (std::size_t i = 0; i < n; ++i) list.emplace_back().count = i;
  ASSERT_EQ(list.size(), n);
  std::size_t expected = 0;
  for (const Accessor& a : list) EXPECT_EQ(a.count, expected++);
  EXPECT_EQ(expected, n);
  for (const std::size_t i :
       {std::size_t{0}, List::kFirst - 1, List::kFirst, List::kFirst + List::kBlock, n - 1})
    EXPECT_EQ(list.at(i).count, i);
  EXPECT_THROW((void)list.at(n), std::out_of_range);
}

// The lengths measured before the lists are written count every digit, on
// both sides of each power of ten.
TEST(GlbBuilder, ListTextLengthsCountEveryDigit) {
  BufferViews views;
  Accessors accessors;
  Json json = Json::array();
  for (const std::uint64_t n : {0ull, 9ull, 10ull, 99ull, 100ull, 9999ull, 10000ull, 99999ull, 123456789ull,
                                10000000000000000000ull, ~0ull}) {
    BufferView& view = views.emplace_back();
    view.byte_offset = n;
    view.byte_length = n / 3;
    json.push_back(buffer_view_json(view));
    Accessor& accessor = accessors.emplace_back();
    accessor.view = n;
    accessor.count = n / 7;
    accessor.type = "SCALAR";
  }
  Bytes view_text, accessor_text;
  append_buffer_views(view_text, views);
  const BoundTexts no_bounds{BoundsList{}};
  append_accessors(accessor_text, accessors, no_bounds);
  EXPECT_EQ(std::string(view_text.begin(), view_text.end()), text(json));
  EXPECT_EQ(buffer_views_text_length(views), view_text.size());
  EXPECT_EQ(accessors_text_length(accessors, no_bounds), accessor_text.size());
}

TEST(GlbBuilder, AccessorBoundsSkipNaNAndShowSinglePrecision) {
  GlbBuilder b(false);
  const std::vector<float> positions = {0.1f, kNaN, 1, -2, kNaN, 3};
  const Index a = b.write_vec3(positions, 2, VectorKind::SharedExponent, true, true);
  EXPECT_EQ(text(accessor(b, a)),
            R"({"bufferView":0,"componentType":5126,"count":2,"max":[0.10000000149011612,null,3.0],)"
            R"("min":[-2.0,null,1.0],"type":"VEC3"})");
  const Index t = b.write_key_times(std::vector<float>{});
  EXPECT_EQ(accessor(b, t)["min"], Json::array({std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(text(accessor(b, t)["max"]), "[null]");
}

// Bounds of one and of three components over lists of many lengths,
// against the values walked one by one: NaN skipped, and a zero bound keeps
// the sign of the first zero met, wherever the signed zeros lie.
TEST(GlbBuilder, AccessorBoundsMatchAWalkOfTheValues) {
  const float special[] = {kNaN, -0.0f, 0.0f, -kInf, kInf, 7.5f, -7.5f};
  for (const std::size_t width : {std::size_t{1}, std::size_t{3}})
    for (std::size_t count = 0; count <= 40; ++count)
      for (std::size_t at = 0; at < 2 * std::size(special); ++at) {
        std::vector<float> data;
        // Values at or above zero (or at or below it), so that a bound is a
        // zero; some zeros of the other sign; one special value.
        const float side = at % 2 ? -1.0f : 1.0f;
        for (std::size_t i = 0; i < count; ++i) data.push_back(side * static_cast<float>(i % 5));
        for (std::size_t i = at % 3; i < count; i += 7) data[i] = std::signbit(data[i]) ? 0.0f : -0.0f;
        if (at < count) data[at] = special[at % std::size(special)];
        const AccessorBounds b = float_bounds(data, width);
        for (std::size_t c = 0; c < width; ++c) {
          float least = kInf, greatest = -kInf;
          for (std::size_t i = c; i < data.size(); i += width) {
            if (std::isnan(data[i])) continue;
            if (data[i] < least) least = data[i];
            if (data[i] > greatest) greatest = data[i];
          }
          const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
          ASSERT_EQ(bits(b.least[c]), bits(least)) << width << " " << count << " " << at << " " << c;
          ASSERT_EQ(bits(b.greatest[c]), bits(greatest)) << width << " " << count << " " << at << " " << c;
        }
      }
}

TEST(GlbBuilder, CompressedIndexViewsAndFallbackOffsets) {
  GlbBuilder b(true);
  EXPECT_EQ(b.extensions_required(),
            (std::set<std::string>{"EXT_meshopt_compression", "KHR_mesh_quantization"}));
  const std::vector<std::uint32_t> tri = {0, 1, 65534};
  const Index a16 = b.write_indices(tri, 65535);
  const std::uint8_t raw[12] = {};
  b.push_vertex_data(raw, 12, std::nullopt, false);
  const Index a32 = b.write_indices(tri, 65536);

  const Json v16 = view(b, 0);
  const Json& inner16 = v16["extensions"]["EXT_meshopt_compression"];
  EXPECT_EQ(v16["buffer"], 1);
  EXPECT_EQ(v16["byteOffset"], 0);
  EXPECT_EQ(v16["byteLength"], 6);
  EXPECT_EQ(v16["target"], kElementArrayBuffer);
  EXPECT_FALSE(v16.contains("byteStride"));
  EXPECT_EQ(inner16["byteStride"], 2);
  EXPECT_EQ(inner16["count"], 3);
  EXPECT_EQ(inner16["mode"], "TRIANGLES");
  EXPECT_FALSE(inner16.contains("filter"));
  EXPECT_EQ(accessor(b, a16)["componentType"], kUnsignedShort);

  const Json plain = view(b, 1);
  EXPECT_EQ(plain["byteOffset"], 8);
  EXPECT_FALSE(plain.contains("target"));
  EXPECT_FALSE(plain.contains("byteStride"));
  EXPECT_EQ(plain["extensions"]["EXT_meshopt_compression"]["mode"], "ATTRIBUTES");

  EXPECT_EQ(view(b, 2)["byteOffset"], 20);
  EXPECT_EQ(view(b, 2)["byteLength"], 12);
  EXPECT_EQ(view(b, 2)["extensions"]["EXT_meshopt_compression"]["byteStride"], 4);
  EXPECT_EQ(accessor(b, a32)["componentType"], kUnsignedInt);
  EXPECT_EQ(b.fallback_length(), 32u);
  // Codec headers: index codec version 1, vertex codec version 0.
  const Bytes bin = bin_bytes(b);
  const auto first_byte = [&](Index i) { return bin[b.buffer_views()[i].compressed->byte_offset]; };
  EXPECT_EQ(first_byte(0), 0xE1);
  EXPECT_EQ(first_byte(1), 0xA0);
  EXPECT_EQ(first_byte(2), 0xE1);
  // Inner offsets step through the binary chunk on 4-byte boundaries.
  for (const BufferView& v : b.buffer_views()) EXPECT_EQ(v.compressed->byte_offset % 4, 0u);
  EXPECT_EQ(b.bin().size() % 4, 0u);
}

TEST(GlbBuilder, IndicesOutsideTheRulesAreInternalFaults) {
  for (bool compressed : {false, true}) {
    GlbBuilder b(compressed);
    EXPECT_THROW(b.write_indices(std::vector<std::uint32_t>{0, 1}, 3), InternalFault);
    EXPECT_THROW(b.write_indices(std::vector<std::uint32_t>{0, 1, 3}, 3), InternalFault);
    EXPECT_THROW(b.write_vec3(std::vector<float>{1, 2}, 1, VectorKind::SharedExponent, true, false),
                 InternalFault);
  }
}

TEST(GlbBuilder, JointWidthFollowsTheLargestIndexInBothModes) {
  for (bool compressed : {false, true}) {
    GlbBuilder b(compressed);
    const std::vector<Joints4> narrow = {{0, 1, 2, 255}, {3, 3, 3, 3}};
    const std::vector<Joints4> wide = {{0, 1, 2, 255}, {256, 0, 0, 0}};
    EXPECT_EQ(accessor(b, b.write_joints(narrow))["componentType"], kUnsignedByte);
    EXPECT_EQ(accessor(b, b.write_joints(wide))["componentType"], kUnsignedShort);
    EXPECT_EQ(accessor(b, 1)["count"], 2);
  }
}

// Decodes one compressed view back to its filtered bytes.
std::vector<std::uint8_t> decode_view(const GlbBuilder& b, const Json& view) {
  const Json& inner = view["extensions"]["EXT_meshopt_compression"];
  const std::size_t count = inner["count"], stride = inner["byteStride"];
  std::vector<std::uint8_t> out(count * stride);
  const std::size_t offset = inner["byteOffset"], length = inner["byteLength"];
  const Bytes bin = bin_bytes(b);
  EXPECT_EQ(meshopt_decodeVertexBuffer(out.data(), count, stride, bin.data() + offset, length), 0);
  return out;
}

// Positions, normals and texture coordinates of sizes on both sides of where
// a view's scratch room moves from the stack to the heap decode to the
// filters' own output for the same values.
TEST(GlbBuilder, CompressedViewsHoldTheFilteredValuesAtEverySize) {
  for (const std::size_t count : {1, 255, 256, 257, 341, 342, 1024, 1025, 3000}) {
    std::vector<float> positions(count * 3), normals(count * 3);
    std::vector<Vec2f> uvs(count);
    for (std::size_t i = 0; i < count * 3; ++i) {
      positions[i] = static_cast<float>(i % 97) * 0.37f - 11.0f;
      normals[i] = i % 3 == 1 ? 1.0f : static_cast<float>(i % 7) * 0.1f;
    }
    for (std::size_t i = 0; i < count; ++i)
      uvs[i] = {static_cast<float>(i % 11) / 10, static_cast<float>(i % 5) / 4};
    GlbBuilder b(true);
    const auto decoded = [&](Index accessor_index) {
      return decode_view(b, view(b, accessor(b, accessor_index)["bufferView"].get<Index>()));
    };
    const auto bytes = [](const auto& list) {
      const auto* at = reinterpret_cast<const std::uint8_t*>(list.data());
      return std::vector<std::uint8_t>(at, at + list.size() * sizeof(list[0]));
    };

    std::vector<std::uint32_t> words(count * 3);
    encode_exp_shared_component(positions, 3, words);
    EXPECT_EQ(decoded(b.write_vec3(positions, count, VectorKind::SharedExponent, true, true)), bytes(words))
        << count;

    std::vector<float> clean(count * 4, 0.0f);
    for (std::size_t i = 0; i < count; ++i) std::copy_n(normals.begin() + i * 3, 3, clean.begin() + i * 4);
    Bytes octahedral(count * 4);
    meshopt_encodeFilterOct(octahedral.data(), count, 4, 8, clean.data());
    EXPECT_EQ(decoded(b.write_vec3(normals, count, VectorKind::Direction, true, false)), octahedral) << count;

    std::vector<std::uint16_t> q;
    for (const Vec2f& uv : uvs) q.insert(q.end(), {unorm16(uv[0]), unorm16(uv[1])});
    EXPECT_EQ(decoded(b.write_texcoords(uvs)), bytes(q)) << count;
  }
}

TEST(GlbBuilder, CompressedAttributeFormats) {
  GlbBuilder b(true);
  const std::vector<float> normals = {0, 0, 1, 1, 0, 0};
  const std::vector<Vec2f> unit_uvs = {{0, 0}, {1, 1}};
  const std::vector<Vec2f> wide_uvs = {{0, 0}, {1.0001f, 1}};
  struct Case {
    Index accessor;
    std::uint32_t component_type;
    bool normalized;
    const char* filter;  // empty: none
    std::uint32_t stride;
  };
  const Case cases[] = {
      {b.write_vec3(normals, 2, VectorKind::Direction, true, true), kByte, true, "OCTAHEDRAL", 4},
      {b.write_vec4(std::vector<float>{1, 0, 0, -1}, 1, VectorKind::Direction, true), kByte, true,
       "OCTAHEDRAL", 4},
      {b.write_vec4(std::vector<float>{1, 0.5f, 0, 2}, 1, VectorKind::UnitRange, true), kUnsignedShort, true,
       "", 8},
      {b.write_vec4(std::vector<float>{0, 0, 0, 0}, 1, VectorKind::Rotation, false), kShort, true,
       "QUATERNION", 8},
      {b.write_vec4(std::vector<float>{1, 2, 3, 4}, 1, VectorKind::SharedExponent, false), kFloat, false,
       "EXPONENTIAL", 16},
      {b.write_scalar(std::vector<float>{0.5f}, 1, true), kFloat, false, "EXPONENTIAL", 4},
      {b.write_texcoords(unit_uvs), kUnsignedShort, true, "", 4},
      {b.write_texcoords(wide_uvs), kFloat, false, "EXPONENTIAL", 8},
      {b.write_weights(std::vector<Vec4f>{{1, 0, 0, 0}}), kUnsignedByte, true, "", 4},
      {b.write_matrices(std::vector<Mat4d>{kIdentity4}), kFloat, false, "", 64},
  };
  for (const Case& c : cases) {
    const Json a = accessor(b, c.accessor);
    const Json inner = view(b, a["bufferView"].get<Index>())["extensions"]["EXT_meshopt_compression"];
    EXPECT_EQ(a["componentType"], c.component_type) << c.accessor;
    EXPECT_EQ(a.contains("normalized"), c.normalized) << c.accessor;
    EXPECT_EQ(inner.value("filter", ""), c.filter) << c.accessor;
    EXPECT_EQ(inner["byteStride"], c.stride) << c.accessor;
  }
  EXPECT_FALSE(accessor(b, cases[0].accessor).contains("min"));  // directions carry no bounds

  const auto colour = decode_view(b, view(b, accessor(b, cases[2].accessor)["bufferView"].get<Index>()));
  std::uint16_t q[4];
  std::memcpy(q, colour.data(), 8);
  EXPECT_EQ(q[0], 65535);
  EXPECT_EQ(q[1], 32768);
  EXPECT_EQ(q[2], 0);
  EXPECT_EQ(q[3], 65535);
}

// Codec outputs are kept side by side in shared blocks, large ones apart:
// every view still decodes to its own values once thousands have been
// written, across block ends and beside a large output.
TEST(GlbBuilder, CompressedViewsKeepTheirBytesAsMoreAreWritten) {
  GlbBuilder b(true);
  struct Written {
    Index accessor;
    std::vector<Vec2f> uvs;
  };
  std::vector<Written> written;
  const auto uvs_of = [](std::size_t seed, std::size_t count) {
    std::vector<Vec2f> uvs(count);
    for (std::size_t i = 0; i < count; ++i)
      uvs[i] = {static_cast<float>((seed * 7919 + i * 104729) % 65536) / 65535.0f,
                static_cast<float>((seed * 31 + i * 17) % 65536) / 65535.0f};
    return uvs;
  };
  for (std::size_t k = 0; k < 3000; ++k) {
    // A view of 40,000 vertices in the middle: its output is far past a block.
    std::vector<Vec2f> uvs = uvs_of(k, k == 1500 ? 40'000 : 3 + k % 5);
    written.push_back({b.write_texcoords(uvs), std::move(uvs)});
  }
  const Bytes bin = bin_bytes(b);
  for (const Written& w : written) {
    const Accessor& a = b.accessors().at(w.accessor);
    ASSERT_EQ(a.component_type, kUnsignedShort);
    const BufferView::Compressed& inner = *b.buffer_views().at(a.view).compressed;
    ASSERT_EQ(inner.count, w.uvs.size());
    std::vector<std::uint16_t> q(w.uvs.size() * 2);
    ASSERT_EQ(meshopt_decodeVertexBuffer(q.data(), inner.count, inner.byte_stride,
                                         bin.data() + inner.byte_offset, inner.byte_length),
              0);
    for (std::size_t i = 0; i < w.uvs.size(); ++i) {
      ASSERT_EQ(q[2 * i], unorm16(w.uvs[i][0])) << w.accessor << " " << i;
      ASSERT_EQ(q[2 * i + 1], unorm16(w.uvs[i][1])) << w.accessor << " " << i;
    }
  }
}

TEST(GlbBuilder, CompressedPositionBoundsAreTheDecodedExtremes) {
  GlbBuilder b(true);
  const std::vector<float> positions = {0.1f, -7.3f, 1e-3f, 1000.123f, 2.2f, -0.7f, 3.3f, 0.0f, 12.5f};
  const Index a = b.write_vec3(positions, 3, VectorKind::SharedExponent, true, true);
  auto bytes = decode_view(b, view(b, accessor(b, a)["bufferView"].get<Index>()));
  meshopt_decodeFilterExp(bytes.data(), 3, 12);
  std::vector<float> decoded(9);
  std::memcpy(decoded.data(), bytes.data(), 36);
  const AccessorBounds expected = float_bounds(decoded, 3);
  const auto list = [](std::span<const double> values) {
    return Json(std::vector(values.begin(), values.end()));
  };
  EXPECT_EQ(accessor(b, a)["min"], list(expected.min()));
  EXPECT_EQ(accessor(b, a)["max"], list(expected.max()));
  EXPECT_NE(accessor(b, a)["max"][0], static_cast<double>(1000.123f));  // the filter moved it
}

}  // namespace
}  // namespace rovuvirod::scene::glb_out
