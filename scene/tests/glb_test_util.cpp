/*
 * Takes a written GLB apart again so that tests can look at its JSON and its binary data.
 * write_and_parse runs the writer and hands the bytes to parse_glb; decoded_view then uses that
 * result to find one buffer view and return its bytes. A mismatch is recorded as a non-fatal
 * GoogleTest failure and parsing goes on where it can, so a caller may receive a partly filled
 * ParsedGlb.
 */
#include "glb_test_util.h"

#include <gtest/gtest.h>
#include <meshoptimizer.h>

#include <cstring>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::test {
namespace {

// Little-endian read: the loop starts from the highest byte, so 02 00 00 00 gives 2. The caller
// must keep at + 4 within the buffer.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

}  // namespace

ParsedGlb parse_glb(const Bytes& glb) {
  ParsedGlb out;
  // 28 is the 12-byte file header plus two 8-byte chunk headers, which the fixed offsets below
  // rely on.
  if (glb.size() < 28) {
    ADD_FAILURE() << "GLB of " << glb.size() << " bytes";
    return out;
  }
  EXPECT_EQ(std::string(glb.begin(), glb.begin() + 4), "glTF");
  EXPECT_EQ(u32_at(glb, 4), 2u);
  EXPECT_EQ(u32_at(glb, 8), glb.size());
  const std::uint32_t j = u32_at(glb, 12);
  EXPECT_EQ(j % 4, 0u);
  EXPECT_EQ(std::string(glb.begin() + 16, glb.begin() + 20), "JSON");
  if (28 + std::size_t{j} > glb.size()) {
    ADD_FAILURE() << "JSON chunk past the end";
    return out;
  }
  out.json_text.assign(glb.begin() + 20, glb.begin() + 20 + j);
  const std::uint32_t b = u32_at(glb, 20 + j);
  EXPECT_EQ(b % 4, 0u);
  EXPECT_EQ(std::memcmp(glb.data() + 24 + j, "BIN\0", 4), 0);
  EXPECT_EQ(28 + std::size_t{j} + b, glb.size()) << "bytes after the binary chunk";
  // EXPECT failures don't stop the function, so the claimed length is capped at the bytes present.
  out.bin.assign(glb.begin() + 28 + j, glb.begin() + 28 + j + std::min<std::size_t>(b, glb.size() - 28 - j));

  std::string_view json = out.json_text;
  while (!json.empty() && json.back() == ' ') json.remove_suffix(1);
  auto parsed = common::parse_json_value(json, {.max_bytes = 1 << 30, .max_depth = 64});
  EXPECT_TRUE(parsed.has_value()) << (parsed ? "" : parsed.error().message);
  if (parsed) out.document = std::move(*parsed);
  return out;
}

ParsedGlb write_and_parse(const Scene& scene, job::Recipe recipe, const nlohmann::json& carried) {
  auto glb = glb_out::write_glb(scene, recipe, carried);
  if (!glb) {
    ADD_FAILURE() << glb.error().text;
    return {};
  }
  return parse_glb(*glb);
}

Bytes decoded_view(const ParsedGlb& glb, Index view) {
  const nlohmann::json& v = glb.document["bufferViews"][view];
  const auto slice = [&](const nlohmann::json& range) {
    const std::size_t offset = range["byteOffset"], length = range["byteLength"];
    EXPECT_LE(offset + length, glb.bin.size());
    return Bytes(glb.bin.begin() + offset, glb.bin.begin() + offset + length);
  };
  if (!v.contains("extensions")) return slice(v);
  const nlohmann::json& inner = v["extensions"]["EXT_meshopt_compression"];
  // The extension's own offset and length locate the encoded bytes; the view's describe the
  // decoded layout.
  const Bytes encoded = slice(inner);
  const std::size_t count = inner["count"], stride = inner["byteStride"];
  Bytes out(count * stride);
  const int status =
      inner["mode"] == "TRIANGLES"
          ? meshopt_decodeIndexBuffer(out.data(), count, stride, encoded.data(), encoded.size())
          : meshopt_decodeVertexBuffer(out.data(), count, stride, encoded.data(), encoded.size());
  EXPECT_EQ(status, 0) << "view " << view;
  return out;
}

}  // namespace rovuvirod::scene::test
