// Runs the real rovuvirod-scene on generated inputs under a rising series of
// memory limits, from the smallest that start-up needs up to one where the
// input converts: every run must end with a report (converted, declined or
// corrupt) and never by a signal, whichever allocation the limit refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kProgram = ROVUVIROD_BINARY_ROOT "/scene/rovuvirod-scene";

// Start-up (the job's text, its parse, the opened files) needs about 80 KiB
// under the ceiling; from this floor on every limit must give a report.
constexpr std::uint64_t kFloor = std::uint64_t{96} << 10;
// Each run's limit is the last one times this: small enough that no band of
// limits a phase could fail in is stepped over (the narrowest seen was
// 384 to 512 MiB, a factor of 1.33), large enough to keep the sweep short.
constexpr double kStep = 1.3;
// The last limit tried is at most this. From 96 KiB in steps of 1.3 that makes no more than 41
// runs for an input.
constexpr std::uint64_t kHighest = std::uint64_t{4} << 30;

// Appends the value's bytes as they lie in memory, which on a little-endian machine is the order
// STL, splat and GLB files use. The width comes from the argument's type, so callers cast: a plain
// 0 would write four bytes where a 16-bit field needs two.
template <class T>
void put(std::string& out, T v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  out.append(bytes, sizeof v);
}

using Vec = std::array<float, 3>;

// Writes one record of 50 bytes: 12 for the normal, 36 for the corners and 2 for the trailing
// field.
void put_triangle(std::string& out, const Vec& a, const Vec& b, const Vec& c) {
  for (int i = 0; i < 3; ++i) put(out, 0.0f);  // the normal, recomputed by readers
  for (const Vec* v : {&a, &b, &c})
    for (float f : *v) put(out, f);
  put(out, std::uint16_t{0});
}

// Gives only the 80-byte header and the count, with room reserved for the records. The caller must
// then add exactly that many triangles: 12 of them make 84 + 600 = 684 bytes.
std::string binary_stl(std::uint32_t triangles) {
  std::string out(80, ' ');
  put(out, triangles);
  out.reserve(84 + 50 * std::size_t{triangles});
  return out;
}

std::string cube_stl() {
  std::string out = binary_stl(12);
  // The three low bits of i are x, y and z: corner 5 (binary 101) is (1, 0, 1).
  auto corner = [](int i) { return Vec{float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)}; };
  // Two triangles per face, each face given by its four corners in order.
  const int faces[6][4] = {{0, 1, 3, 2}, {4, 6, 7, 5}, {0, 4, 5, 1},
                           {2, 3, 7, 6}, {0, 2, 6, 4}, {1, 5, 7, 3}};
  for (const auto& f : faces) {
    // Cuts the face along the diagonal from its first to its third corner: face 0, 1, 3, 2 gives
    // triangles 0, 1, 3 and 0, 3, 2.
    put_triangle(out, corner(f[0]), corner(f[1]), corner(f[2]));
    put_triangle(out, corner(f[0]), corner(f[2]), corner(f[3]));
  }
  return out;
}

// A rolling height field of 400 x 250 quads: 200,000 triangles.
std::string terrain_stl() {
  constexpr int kX = 400, kZ = 250;
  std::string out = binary_stl(2 * kX * kZ);
  auto at = [](int x, int z) {
    return Vec{x * 0.1f, static_cast<float>(std::sin(x * 0.07) * std::cos(z * 0.11)), z * 0.1f};
  };
  for (int z = 0; z < kZ; ++z)
    for (int x = 0; x < kX; ++x) {
      put_triangle(out, at(x, z), at(x, z + 1), at(x + 1, z + 1));
      put_triangle(out, at(x, z), at(x + 1, z + 1), at(x + 1, z));
    }
  return out;
}

// 1,000,000 records of 32 bytes: position, scale, colour, rotation.
std::string splat_cloud() {
  constexpr std::uint32_t kSplats = 1000000;
  std::string out;
  out.reserve(32 * std::size_t{kSplats});
  // A fixed start, so every run of the test sweeps the same cloud.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto unit = [&] {
    // Unsigned overflow wraps, which keeps the generator modulo 2^64. The top 24 bits divided by
    // 2^24 then give a float from 0 up to but not including 1, so positions fall in -2 to 2 and
    // colour bytes stay at 254 or below.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
  };
  for (std::uint32_t i = 0; i < kSplats; ++i) {
    for (int a = 0; a < 3; ++a) put(out, unit() * 4.0f - 2.0f);
    for (int a = 0; a < 3; ++a) put(out, 0.005f + unit() * 0.02f);
    for (int c = 0; c < 4; ++c) put(out, static_cast<std::uint8_t>(unit() * 255.0f));
    // The same rotation for every splat; it completes the record at 12 + 12 + 4 + 4 = 32 bytes.
    const std::uint8_t rotation[4] = {255, 128, 128, 128};
    out.append(reinterpret_cast<const char*>(rotation), 4);
  }
  return out;
}

// A 200 x 200 height field of quads with UVs.
std::string grid_obj() {
  std::string out;
  constexpr int kSide = 200;
  // Both ends are included, so 200 quads a side need 201 points a side, 40,401 in all.
  for (int y = 0; y <= kSide; ++y)
    for (int x = 0; x <= kSide; ++x)
      out += "v " + std::to_string(x) + " " + std::to_string(std::sin(x * y * 0.01)) + " " +
             std::to_string(y) + "\nvt " + std::to_string(x / double(kSide)) + " " +
             std::to_string(y / double(kSide)) + "\n";
  for (int y = 0; y < kSide; ++y)
    for (int x = 0; x < kSide; ++x) {
      // OBJ indices start at 1 and a row holds 201 points. The first quad has a = 1, b = 2, c =
      // 203 and d = 202, which goes round its edge. Position and UV share a number because their
      // lines are written in pairs.
      const int a = y * (kSide + 1) + x + 1, b = a + 1, c = a + kSide + 2, d = a + kSide + 1;
      out += "f " + std::to_string(a) + "/" + std::to_string(a) + " " + std::to_string(b) + "/" +
             std::to_string(b) + " " + std::to_string(c) + "/" + std::to_string(c) + " " + std::to_string(d) +
             "/" + std::to_string(d) + "\n";
    }
  return out;
}

// Ten levels of ten references to a cube under a transform: 1,000 cubes.
std::string referenced_stage() {
  std::string out =
      "#usda 1.0\n(\n  defaultPrim = \"L3\"\n)\ndef Xform \"L0\" {\n def Cube \"C\" { double size = 0.5 "
      "}\n}\n";
  // Each level holds ten references to the one before it, so L1 has 10 cubes, L2 has 100 and L3,
  // the default prim, has 1,000. The text stays small while the composed stage grows.
  for (int level = 1; level <= 3; ++level) {
    out += "def Xform \"L" + std::to_string(level) + "\" {\n";
    for (int c = 0; c < 10; ++c)
      out += " def \"c" + std::to_string(c) + "\" (prepend references = </L" + std::to_string(level - 1) +
             ">) {\n  double3 xformOp:translate = (" + std::to_string(c) +
             ", 0, 0)\n  uniform token[] xformOpOrder = [\"xformOp:translate\"]\n }\n";
    out += "}\n";
  }
  return out;
}

// A PNG chunk with its CRC.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
  // PNG stores its numbers with the high byte first, so put cannot be used here: 1024 becomes 00
  // 00 04 00.
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  };
  be32(static_cast<std::uint32_t>(data.size()));
  // The CRC covers the type and the data, whereas the length above counts the data alone.
  const std::string body = std::string(type) + std::string(data);
  out += body;
  be32(static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A quad textured with a 1024 x 1024 RGB gradient, as GLB.
std::string textured_glb() {
  constexpr std::uint32_t kEdge = 1024;
  std::string rows;
  for (std::uint32_t y = 0; y < kEdge; ++y) {
    // Each PNG row starts with a filter byte, here 0 for unfiltered, so a row takes 1 + 3 x 1024 =
    // 3073 bytes.
    rows += '\0';
    for (std::uint32_t x = 0; x < kEdge; ++x)
      rows += {static_cast<char>(x), static_cast<char>(y), static_cast<char>(x ^ y)};
  }
  uLongf packed_size = compressBound(rows.size());
  std::string packed(packed_size, '\0');
  compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
            reinterpret_cast<const Bytef*>(rows.data()), rows.size(), 6);
  // compressBound gave only an upper bound, and compress2 has set packed_size to the real length.
  // Without the cut, IDAT would end in stray zeros.
  packed.resize(packed_size);
  std::string png("\x89PNG\r\n\x1a\n", 8), header;
  for (const std::uint32_t v : {kEdge, kEdge})
    for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(v >> shift);
  // The length is given because the text holds zero bytes, at which a plain C string would end.
  header += std::string("\x08\x02\x00\x00\x00", 5);
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  std::string bin;
  for (const float f :
       {0.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 0.f, 0.f, 1.f, 0.f, 0.f, 1.f, 1.f, 1.f, 1.f, 0.f, 0.f, 0.f})
    put(bin, f);
  // The loop variable's type narrows the int list, so put writes two bytes per index. Positions
  // (48), UVs (32) and indices (12) add up to 92, the offset of the image in the JSON below.
  for (const std::uint16_t i : {0, 1, 2, 0, 2, 3}) put(bin, i);
  bin += png;
  while (bin.size() % 4 != 0) bin += '\0';
  // Built after the buffer is complete, because it embeds two sizes: the image's without the
  // padding and the buffer's with it.
  std::string json =
      R"({"asset":{"version":"2.0"},"scene":0,"scenes":[{"nodes":[0]}],"nodes":[{"mesh":0}],)"
      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0,"TEXCOORD_0":1},"indices":2,"material":0}]}],)"
      R"("materials":[{"pbrMetallicRoughness":{"baseColorTexture":{"index":0}}}],"textures":[{"source":0}],)"
      R"("images":[{"bufferView":3,"mimeType":"image/png"}],"accessors":[)"
      R"({"bufferView":0,"componentType":5126,"count":4,"type":"VEC3","min":[0,0,0],"max":[1,1,0]},)"
      R"({"bufferView":1,"componentType":5126,"count":4,"type":"VEC2"},)"
      R"({"bufferView":2,"componentType":5123,"count":6,"type":"SCALAR"}],"bufferViews":[)"
      R"({"buffer":0,"byteOffset":0,"byteLength":48},{"buffer":0,"byteOffset":48,"byteLength":32},)"
      R"({"buffer":0,"byteOffset":80,"byteLength":12},{"buffer":0,"byteOffset":92,"byteLength":)" +
      std::to_string(png.size()) + R"(}],"buffers":[{"byteLength":)" + std::to_string(bin.size()) + "}]}";
  while (json.size() % 4 != 0) json += ' ';
  std::string out = "glTF";
  put(out, std::uint32_t{2});
  // The 28 is the 12-byte GLB header plus two chunk headers of 8 bytes. Both chunks are already
  // padded to multiples of 4 and their lengths include the padding.
  put(out, static_cast<std::uint32_t>(28 + json.size() + bin.size()));
  put(out, static_cast<std::uint32_t>(json.size()));
  out += "JSON" + json;
  put(out, static_cast<std::uint32_t>(bin.size()));
  out += std::string("BIN\0", 4) + bin;
  return out;
}

// One budget for all inputs, and some exceed it: the terrain has 200,000 triangles against 50,000
// and the cloud 1,000,000 splats against 400,000. Such inputs also take the converter through the
// work of reducing them.
nlohmann::ordered_json job_for(const std::string& family, const std::string& name, std::uint64_t limit) {
  return {{"recipe", 1},
          {"emit", "render"},
          {"family", family},
          {"source", {{"slot", 3}, {"name", name}}},
          {"dependencies", nlohmann::ordered_json::array()},
          {"output", {{"slot", 4}}},
          {"selection", nlohmann::ordered_json::object()},
          {"budgets",
           {{"triangles", 50000},
            {"vertices", 50000},
            {"textures", {{"count", 8}, {"maxEdgePx", 2048}, {"gpuBytes", 100000000}}},
            {"splats", 400000},
            {"points", 100000},
            {"animation", "bake_t0"}}},
          {"memoryLimitBytes", limit}};
}

struct Outcome {
  // Stays -1 when the program could not be run, which is none of the exit codes the test accepts.
  int exit_code = -1;
  int signal = 0;
  nlohmann::json report;
  std::string err;
};

Outcome convert(const fs::path& source, const fs::path& output, const std::string& family,
                std::uint64_t limit) {
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  // O_TRUNC empties what the last run wrote, so one output path serves the whole sweep.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_TRUE(in >= 0 && out >= 0) << source;
  test_support::ProcessOptions options;
  options.stdin_bytes = job_for(family, source.filename().string(), limit).dump();
  // The child gets the files as descriptors 3 and 4, the slots that the job names.
  options.fds = {{in, 3}, {out, 4}};
  auto result = test_support::run_process({kProgram}, options);
  ::close(in);
  ::close(out);
  Outcome run;
  if (!result) {
    ADD_FAILURE() << result.error().message;
    return run;
  }
  run.exit_code = result->exit_code;
  run.signal = result->signal;
  run.err = result->err;
  // Parses without exceptions: output that is not JSON gives a discarded value, which fails the
  // caller's is_object check and so gets reported with the limit and stderr.
  run.report = nlohmann::json::parse(result->out, nullptr, false);
  return run;
}

TEST(MemorySweep, EveryLimitFromTheFloorEndsWithAReport) {
#if defined(ROVUVIROD_SANITIZED)
  GTEST_SKIP() << "malloc is not interposed in sanitizer builds: C libraries allocate past the limit";
#endif
  TempDir dir;
  struct Input {
    const char* name;
    const char* family;
    std::string bytes;
  } inputs[] = {
      {"cube.stl", "stl", cube_stl()},           {"terrain.stl", "stl", terrain_stl()},
      {"cloud.splat", "splat", splat_cloud()},   {"grid.obj", "obj", grid_obj()},
      {"stage.usda", "usd", referenced_stage()}, {"quad.glb", "gltf", textured_glb()},
  };
  for (Input& input : inputs) {
    const fs::path source = dir / input.name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the first run opens it.
    std::ofstream(source, std::ios::binary) << input.bytes;
    // Swapping with an empty string releases the storage, 32 MB for the cloud; clear() may keep
    // the capacity.
    std::string().swap(input.bytes);
    bool converted = false, declined_for_memory = false;
    // The limit stays a double so that the steps do not gather rounding, and each run gets it cut
    // to whole bytes. The sweep ends at the first limit that converts.
    for (double limit = kFloor; limit <= kHighest && !converted; limit *= kStep) {
      const auto bytes = static_cast<std::uint64_t>(limit);
      const Outcome run = convert(source, dir / "out.glb", input.family, bytes);
      const std::string where = std::string(input.name) + " at " + std::to_string(bytes) + " bytes";
      // A failed assertion here ends the whole test, so the remaining limits and inputs are not
      // run.
      ASSERT_EQ(run.signal, 0) << where << "\n" << run.err;
      ASSERT_TRUE(run.exit_code == 0 || run.exit_code == 2 || run.exit_code == 3)
          << where << ": exit " << run.exit_code << "\n"
          << run.err;
      ASSERT_TRUE(run.report.is_object() && run.report.contains("outcome")) << where << "\n" << run.err;
      converted = run.exit_code == 0;
      const std::string outcome = run.report["outcome"];
      if (converted)
        EXPECT_TRUE(outcome == "ok" || outcome == "partial") << where << ": " << outcome;
      else
        EXPECT_EQ(outcome, run.exit_code == 2 ? "declined" : "corrupt") << where;
      // A decline in this sweep may only be for size; any other reason means that the input or the
      // job was refused for something the limit does not explain.
      if (run.exit_code == 2) {
        EXPECT_EQ(run.report["reason"], "oversized") << where << ": " << run.report.dump();
        declined_for_memory = true;
      }
    }
    // Together these two show that the sweep crossed the threshold: at least one limit was too
    // small and a later one was enough. Without the second, an input that converts at the floor
    // would pass with no refused allocation tested.
    EXPECT_TRUE(converted) << input.name << " never converted below " << kHighest << " bytes";
    EXPECT_TRUE(declined_for_memory) << input.name << ": the floor already converts";
  }
}

}  // namespace
}  // namespace rovuvirod::scene
