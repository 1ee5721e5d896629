// Texture generators: ordinary-looking images that decoders read with a
// warning (other colour models, stray bytes, damaged chunks), which must
// not reach the GLB as they are, and progressive JPEGs whose scans spin the
// decoder.
#include <fmt/format.h>

#include <algorithm>

#include "generate_internal.h"
#include "rovuvirod/testing/hostile_images.h"

namespace rovuvirod::test_support::hostile::detail {
namespace {

// The chunks glTF validators check for length, with their own lengths.
struct SizedChunk {
  std::string_view type;
  std::uint32_t length;
};
// damaged_png picks one of these and gives it some other length, so each length here must be the
// right one for its type.
constexpr std::array<SizedChunk, 4> kSizedChunks = {{{"gAMA", 4}, {"sRGB", 1}, {"cHRM", 32}, {"pHYs", 9}}};

// A PNG with one damaged chunk, and what was done to it.
std::pair<std::string, std::string> damaged_png(Dice& dice, std::uint32_t width, std::uint32_t height) {
  switch (dice.between(0, 2)) {
    case 0: {
      const SizedChunk& chunk = dice.pick(kSizedChunks);
      // From empty to 8 bytes too long. The one right value moves up by one, so the length is
      // always wrong: for gAMA a draw of 4 becomes 5, the others stay.
      std::uint32_t length = static_cast<std::uint32_t>(dice.between(0, chunk.length + 8));
      if (length == chunk.length) ++length;
      const std::string data(length, '\1');
      return {png_rgb(width, height, png_chunk(chunk.type, data)),
              fmt::format("a {} chunk of {} bytes (not {})", chunk.type, length, chunk.length)};
    }
    case 1:
      // The count of 15 keeps the NUL between keyword and text (7 + 1 + 7); without it the string
      // would end at "Comment". The empty length makes png_chunk declare the true size, so the CRC
      // alone is wrong.
      return {png_rgb(width, height, png_chunk("tEXt", std::string("Comment\0damaged", 15), {}, true)),
              "a text chunk whose CRC is wrong"};
    default:
      return {png_rgb(width, height, {}, png_chunk("tIME", std::string(7, '\1'), {}, true)),
              "a time chunk after the image data whose CRC is wrong"};
  }
}

// Returns the file and a phrase for the scene's note, as damaged_png does. The first case keeps
// the stream whole and changes only the colour model; the other two disturb the bytes of a YCbCr
// file.
std::pair<std::string, std::string> damaged_jpeg(Dice& dice, std::uint32_t width, std::uint32_t height) {
  static constexpr std::array<JpegColour, 3> kOtherColours = {JpegColour::cmyk, JpegColour::ycck,
                                                              JpegColour::rgb};
  const bool progressive = dice.coin();
  switch (dice.between(0, 2)) {
    case 0: {
      const JpegColour colour = dice.pick(kOtherColours);
      return {jpeg(width, height, colour, progressive),
              fmt::format("a {} {} JPEG", name(colour), progressive ? "progressive" : "baseline")};
    }
    case 1: {
      // Half of them where glTF validators read (up to the frame header).
      static constexpr std::array<std::uint8_t, 6> kMarkers = {0xE0, 0xDB, 0xC0, 0xC4, 0xDA, 0xD9};
      std::uint8_t marker = dice.pick(kMarkers);
      // A progressive file has its frame header under C2. Without the swap
      // with_bytes_before_marker would find no C0 and return the file undamaged.
      if (marker == 0xC0 && progressive) marker = 0xC2;
      // One value repeated, at most 0xFE: an FF among the stray bytes could be read as the start
      // of a marker.
      const std::string stray(dice.between(1, 8), static_cast<char>(dice.between(0, 0xFE)));
      return {with_bytes_before_marker(jpeg(width, height, JpegColour::ycbcr, progressive), marker, stray),
              fmt::format("a JPEG with {} stray bytes before its {:02X} marker", stray.size(), marker)};
    }
    default: {
      std::string file = jpeg(width, height, JpegColour::ycbcr, progressive);
      // Multiplied before dividing, since the percentage is a whole number: 1000 bytes at 73 keep
      // 730. At least a twentieth goes, and the end marker with it.
      const std::size_t kept = file.size() * dice.between(50, 95) / 100;
      file.resize(kept);
      return {file, fmt::format("a JPEG cut to {} bytes", kept)};
    }
  }
}

}  // namespace

HostileScene texture_damage(Dice& dice, std::uint64_t seed) {
  const auto width = static_cast<std::uint32_t>(dice.between(8, 256));
  const auto height = static_cast<std::uint32_t>(dice.between(8, 256));
  const bool png = dice.coin();
  auto [image, damage] = png ? damaged_png(dice, width, height) : damaged_jpeg(dice, width, height);
  const bool obj = dice.coin();
  HostileScene scene;
  scene.name = fmt::format("texture_damage-{}-{}-{}", png ? "png" : "jpeg", obj ? "obj" : "glb", seed);
  scene.memory_limit = std::uint64_t{256} << 20;
  scene.kind = "invalid:IMAGE_DATA_INVALID";
  scene.note = fmt::format("a {}x{} base colour texture: {}, within the edge budget", width, height, damage);
  const std::string file = png ? "tex.png" : "tex.jpg";
  if (obj) {
    scene.family = "obj";
    scene.files = textured_obj(file, std::move(image));
  } else {
    scene.family = "gltf";
    scene.files.push_back({"tex.glb", "", "", textured_glb({image}, png ? "image/png" : "image/jpeg")});
  }
  return scene;
}

HostileScene jpeg_scans(Dice& dice, std::uint64_t seed) {
  const std::uint64_t count = dice.between(4, 16);
  // One choice for the whole scene, because the note describes all the images with one phrase.
  const bool full_band = dice.coin();
  std::vector<std::string> images;
  std::uint64_t blocks = 0;
  std::uint64_t most_scans = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto edge = static_cast<std::uint32_t>(dice.around(1024, 4096));
    // Scans of single coefficients stop at kMaxDistinctScans, above which progressive_scan_jpeg
    // fails its check. Full-band scans have no such limit there.
    const auto scans = static_cast<std::uint32_t>(full_band ? dice.between(100, 1000)
                                                            : dice.between(100, kMaxDistinctScans));
    // Each image a little shorter, so that no two are alike.
    const auto height = static_cast<std::uint32_t>(edge - i);
    images.push_back(progressive_scan_jpeg(edge, height, scans, full_band));
    // Sizes round up to whole 8x8 blocks, as in progressive_scan_jpeg: 1024x1024 has 128 * 128 =
    // 16384 blocks, so 100 scans add 1638400. The cast keeps the product in 64 bits.
    blocks += std::uint64_t{scans} * ((edge + 7) / 8) * ((height + 7) / 8);
    most_scans = std::max<std::uint64_t>(most_scans, scans);
  }
  HostileScene scene;
  scene.name = fmt::format("jpeg_scans-{}", seed);
  scene.family = "gltf";
  scene.memory_limit = std::uint64_t{256} << 20;
  scene.kind = "hang";
  scene.note =
      fmt::format("{} grey progressive JPEGs of up to {} scans {}, whose scans visit {} blocks in all", count,
                  most_scans, full_band ? "of the whole band" : "of one coefficient each", blocks);
  scene.files.push_back({"scans.glb", "", "", textured_glb(images, "image/jpeg")});
  return scene;
}

}  // namespace rovuvirod::test_support::hostile::detail
