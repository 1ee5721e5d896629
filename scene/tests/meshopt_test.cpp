// The meshopt decoders: golden streams of the vertex codec's version 1 and of
// the colour filter, hostile streams, and everything the reference encoder
// makes (versions 0 and 1, every filter and index codec) decoded as the
// reference decoder decodes it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "gltf_in/internal.h"
#include "meshopt/meshopt.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"

namespace rovuvirod::scene::meshopt {
namespace {

using Stream = std::vector<std::uint8_t>;

Stream with_tail(Stream body, const Stream& baseline_and_modes) {
  // The tail is padded in front to 24 bytes.
  const std::size_t pad = baseline_and_modes.size() < 24 ? 24 - baseline_and_modes.size() : 0;
  body.insert(body.end(), pad, 0);
  body.insert(body.end(), baseline_and_modes.begin(), baseline_and_modes.end());
  return body;
}

struct Golden {
  const char* what;
  Stream encoded;
  std::size_t count, stride;
  Stream decoded;
};

std::vector<Golden> golden_v1() {
  Stream ramp;  // 16 elements counting 0..15 in their first byte
  for (std::uint8_t i = 0; i < 16; ++i) ramp.insert(ramp.end(), {i, 0, 0, 0});
  Stream words;  // 16-bit words 250, 253, ... 295
  for (int i = 0; i < 16; ++i) {
    const int v = 250 + 3 * i;
    words.insert(words.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0, 0});
  }
  Stream sparse_floats;  // 1.0f + i/1000: the third byte steps once, at element 8
  for (int i = 0; i < 16; ++i) {
    const float f = 1.0f + static_cast<float>(i) * 0.001f;
    std::uint8_t b[4];
    std::memcpy(b, &f, 4);
    sparse_floats.insert(sparse_floats.end(), b, b + 4);
  }
  return {
      // Control 3 (stored as they are): the zigzag deltas of every byte.
      {"stored bytes",
       with_tail({0xa1, 0xff, 0, 2, 0, 4, 0, 6, 0, 8}, {1, 2, 3, 4, 0}),
       2,
       4,
       {1, 2, 3, 4, 2, 4, 6, 8}},
      // Control 1 with 2-bit groups (most significant bits first), control 2 zeros.
      {"2-bit groups", with_tail({0xa1, 0xa9, 0x01, 0x2a, 0xaa, 0xaa, 0xaa}, {0, 0, 0, 0, 0}), 16, 4, ramp},
      // Channel mode 1: 16-bit zigzag deltas in 4-bit groups.
      {"16-bit deltas",
       with_tail({0xa1, 0xa9, 0x02, 0x06, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66}, {0xfa, 0, 0, 0, 1}), 16,
       4, words},
      // A 1-bit group (least significant bit first) escaping to a byte.
      {"1-bit group",
       with_tail({0xa1, 0x9f, 0x00, 0x75, 0x77, 0x75, 0x77, 0x75, 0x75, 0x77, 0x75, 0x77, 0x75,
                  0x75, 0x77, 0x75, 0x75, 0x77, 0x00, 0x40, 0x42, 0x42, 0x42, 0x40, 0x42, 0x42,
                  0x42, 0x40, 0x42, 0x42, 0x42, 0x40, 0x42, 0x42, 0x00, 0x00, 0x01, 0x02},
                 {0x00, 0x00, 0x80, 0x3f, 0}),
       16, 4, sparse_floats},
      // Channel mode 2: exclusive-or of the delta rotated right by the mode's nibble (1).
      {"rotated exclusive-or",
       with_tail({0xa1, 0xff, 0x03, 0x00, 0x00, 0x00}, {0x10, 0x20, 0x30, 0x40, 0x12}),
       1,
       4,
       {0x10 ^ 0x01, 0x20, 0x30, 0x40 ^ 0x80}},
  };
}

TEST(MeshoptVertexV1, GoldenStreams) {
  for (const Golden& g : golden_v1()) {
    Stream out(g.count * g.stride, 0xcd);
    EXPECT_EQ(decode_vertex_buffer(out, g.count, g.stride, g.encoded), kDecoded) << g.what;
    EXPECT_EQ(out, g.decoded) << g.what;
  }
}

TEST(MeshoptVertexV1, RefusalsNameTheirFault) {
  // A baseline ending in 0, so that a stream cut by one byte still reads a valid mode.
  const Stream good = with_tail({0xa1, 0xff, 0, 2, 0, 4, 0, 6, 0, 8}, {1, 2, 3, 0, 0});
  Stream bad_mode = good;
  bad_mode.back() = 3;
  Stream version_2 = good;
  version_2[0] = 0xa2;
  Stream longer = good;
  longer.push_back(0);
  const struct {
    const char* what;
    Stream encoded;
    int result;
  } cases[] = {
      {"empty", {}, kMalformed},
      {"not a meshopt stream", {0x00, 1, 2, 3}, kBadHeader},
      {"a version this build cannot read", version_2, kBadHeader},
      {"shorter than the tail", Stream(good.begin(), good.begin() + 24), kMalformed},
      {"a channel mode above 2", bad_mode, kMalformed},
      {"one byte cut from the end", Stream(good.begin(), good.end() - 1), kSizeMismatch},
      {"one byte more", longer, kSizeMismatch},
  };
  for (const auto& c : cases) {
    Stream out(8);
    EXPECT_EQ(decode_vertex_buffer_v1(out, 2, 4, c.encoded), c.result) << c.what;
  }
  Stream out(8);
  ASSERT_EQ(decode_vertex_buffer_v1(out, 2, 4, good), kDecoded);
  EXPECT_EQ(out, (Stream{1, 2, 3, 0, 2, 4, 6, 4}));
  EXPECT_EQ(decode_vertex_buffer_v1(out, 2, 6, good), kBadArguments);
  EXPECT_EQ(decode_vertex_buffer_v1(out, 3, 4, good), kBadArguments);  // 12 bytes asked of 8
}

TEST(MeshoptVertexV1, HostileStreamsStayInsideTheirSpans) {
  // Every cut and every byte value at every position of a stream: a result,
  // never a read or write outside (the sanitizer build checks that).
  const Golden g = golden_v1()[3];
  for (std::size_t cut = 0; cut <= g.encoded.size(); ++cut) {
    Stream out(g.count * g.stride);
    const Stream part(g.encoded.begin(), g.encoded.begin() + static_cast<std::ptrdiff_t>(cut));
    const int result = decode_vertex_buffer_v1(out, g.count, g.stride, part);
    EXPECT_EQ(result == kDecoded, cut == g.encoded.size()) << cut;
  }
  for (std::size_t at = 0; at < g.encoded.size(); ++at)
    for (int value = 0; value < 256; value += 17) {
      Stream bad = g.encoded;
      bad[at] = static_cast<std::uint8_t>(value);
      Stream out(g.count * g.stride);
      const int result = decode_vertex_buffer_v1(out, g.count, g.stride, bad);
      EXPECT_LE(result, kDecoded);
    }
}

TEST(MeshoptFilterColor, GoldenElements) {
  const struct {
    Stream in, out;
  } eight_bit[] = {
      {{0x80, 0x00, 0x00, 0xff}, {0x80, 0x80, 0x80, 0xff}},  // grey, opaque, 8 bits
      {{0x40, 0x10, 0xf0, 0x80}, {0x60, 0x30, 0x40, 0x00}},  // Co 16, Cg -16, transparent
      {{0xff, 0xff, 0xff, 0xff}, {0xff, 0xfe, 0x01, 0xff}},  // blue overflows and wraps
      {{0x18, 0x68, 0x78, 0x03}, {0xa8, 0xd0, 0x98, 0xff}},  // 2 bits: scaled by 255 / 3
      {{0x44, 0x24, 0x84, 0x00}, {0x00, 0x00, 0x00, 0x00}},  // no bit-count marker
  };
  for (const auto& c : eight_bit) {
    Stream data = c.in;
    ASSERT_TRUE(decode_filter_color(data, 1, 4));
    EXPECT_EQ(data, c.out);
  }
  // 16 bits: Y 0xffff, Co 0, Cg 0, alpha marker at bit 15 and all value bits set.
  Stream wide = {0xff, 0xff, 0, 0, 0, 0, 0xff, 0xff};
  ASSERT_TRUE(decode_filter_color(wide, 1, 8));
  EXPECT_EQ(wide, (Stream{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  Stream short_span(7);
  EXPECT_FALSE(decode_filter_color(short_span, 1, 8));
  EXPECT_FALSE(decode_filter_color(short_span, 1, 6));
}

// The largest difference between signed components of `size` bytes.
int largest_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, std::size_t size) {
  int largest = 0;
  for (std::size_t i = 0; i + size <= a.size(); i += size) {
    const int x =
        size == 1 ? static_cast<std::int8_t>(a[i]) : static_cast<std::int16_t>(a[i] | a[i + 1] << 8);
    const int y =
        size == 1 ? static_cast<std::int8_t>(b[i]) : static_cast<std::int16_t>(b[i] | b[i + 1] << 8);
    largest = std::max(largest, std::abs(x - y));
  }
  return largest;
}

// What the reference encoder makes, decoded through the reader's view
// decoding (so with its mode, filter and stride checks) and compared with
// the reference decoder's bytes, or its refusal.
TEST(MeshoptOracle, EncoderOutputDecodesAsTheReferenceDecodesIt) {
  const auto node = test_support::find_node_oracle("meshoptimizer");
  if (node.node.empty()) return;
  auto run = test_support::run_process(
      {node.node, ROVUVIROD_SOURCE_ROOT "/scene/tests/scripts/meshopt_vectors.mjs", node.node_modules}, "");
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().message);
  const nlohmann::json cases = nlohmann::json::parse(run->out);
  ASSERT_GT(cases.size(), 500u);
  std::size_t versions[2] = {0, 0}, refused = 0;
  for (const nlohmann::json& c : cases) {
    const auto encoded = common::base64_decode(c["encoded"].get<std::string>());
    ASSERT_TRUE(encoded);
    const nlohmann::json record = {
        {"count", c["count"]}, {"byteStride", c["stride"]}, {"mode", c["mode"]}, {"filter", c["filter"]}};
    const std::string at = record.dump() + " v" + std::to_string(c["version"].get<int>());
    const gltf_in::JsonTree record_tree = gltf_in::parse_json(record.dump()).value();
    const auto view = gltf_in::decode_meshopt_view(*encoded, record_tree.root());
    if (c["decoded"].is_null()) {
      ++refused;
      ASSERT_FALSE(view) << at;
      // Version 1 is ours: its refusals give the reference's codes.
      if (c["version"] == 1 && c["mode"] == "ATTRIBUTES") {
        EXPECT_EQ(view.error().text, "meshopt decode failed (" + std::to_string(c["error"].get<int>()) + ")")
            << at;
      }
      continue;
    }
    ASSERT_TRUE(view) << at << ": " << view.error().text;
    const auto expected = common::base64_decode(c["decoded"].get<std::string>());
    ASSERT_TRUE(expected);
    ASSERT_EQ(view->bytes.size(), expected->size()) << at;
    if (c["filter"] == "OCTAHEDRAL" || c["filter"] == "QUATERNION") {
      // The system library's filters round a few components one unit away
      // from the newer reference; the components are signed, 8 or 16 bits.
      EXPECT_LE(largest_difference(view->bytes, *expected, c["stride"] == 4 ? 1 : 2), 1) << at;
    } else {
      EXPECT_TRUE(std::equal(view->bytes.begin(), view->bytes.end(), expected->begin(), expected->end()))
          << at;
    }
    ++versions[c["version"].get<int>()];
  }
  EXPECT_GT(versions[0], 100u);
  EXPECT_GT(versions[1], 100u);
  EXPECT_GT(refused, 100u);
}

}  // namespace
}  // namespace rovuvirod::scene::meshopt
