/*
 * Runs texture_phase over small scenes built in memory and checks what it leaves in two places:
 * the scene, whose images get new bytes and MIME types or lose their source, and the
 * ConversionContext, which gains one outcome per image in use. A test adds materials after
 * building its scene, since an image's role, and whether it is processed at all, follow from the
 * material slots that refer to it. A context carries its outcomes and its count of scan blocks
 * from run to run, so a second run appends unless the outcomes are cleared first.
 */
#include <gtest/gtest.h>

#include "rovuvirod/testing/hostile_images.h"
#include "texture_fixtures.h"
#include "textures/textures.h"

namespace rovuvirod::scene::textures {
namespace {

using test::Bytes;

// The MIME type is left unset, so a type found after a run was written by the phase. The origin
// matters too: an image that is carried through reports it as its status, which is why these
// images expect "embedded" and the packed one further down "resolved".
Image encoded_image(Bytes bytes, std::string uri) {
  Image image;
  image.uri = std::move(uri);
  image.origin = "embedded";
  image.source.value = ImageSource::Encoded{std::move(bytes)};
  return image;
}

TextureRef ref(Index texture) {
  return TextureRef{texture, 0, std::nullopt};
}

// One texture per image; materials are set by each test.
Scene scene_of(std::vector<Image> images) {
  Scene scene;
  // Texture i points at image i, so ref(n) in a material means image n. The loop has to come
  // before the move below, which takes away the list it counts by.
  for (std::size_t i = 0; i < images.size(); ++i) scene.textures.push_back(Texture{i});
  scene.images = std::move(images);
  return scene;
}

// The default GPU budget of 2^40 is far above what these small images cost, so count and edge are
// the limits that bind.
job::Job job_with(std::uint32_t count, std::uint32_t edge, std::uint64_t gpu = 1ull << 40) {
  job::Job job;
  job.budgets.textures = {count, edge, gpu};
  return job;
}

// Starts at 2 to step over the start-of-image marker, then looks for FF DB, the marker of a
// quantisation table. Two length bytes and one byte of precision and table number follow it, so
// the first entry lies at i + 5. A smaller entry means finer quantisation, hence a higher quality.
// Without a table the result is 0, which matches neither value expected below.
std::uint8_t first_luminance_entry(const Bytes& jpeg) {
  for (std::size_t i = 2; i + 5 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDB) return jpeg[i + 5];
  return 0;
}

TEST(TexturePhase, RolesQualitiesAndUnusedImages) {
  // Quality 70 differs from the 90 and 95 the phase writes, so the table entries checked at the
  // end tell a new file from the source: libjpeg scales the standard first entry of 16 by 60
  // percent here, to 10.
  const auto jpeg = test::magick_rgba(test::pattern(64, 48, false), {"-quality", "70"}, "jpg:");
  if (!jpeg) return;
  Scene scene = scene_of({encoded_image(*jpeg, "colour.jpg"), encoded_image(*jpeg, "normal.jpg"),
                          encoded_image(*jpeg, "unused.jpg")});
  // Finding this type again at the end shows that the unreferenced image was passed over, not
  // rewritten with equal bytes.
  scene.images[2].mime_type = "image/x-left-alone";
  scene.materials.resize(2);
  scene.materials[0].emissive_texture = ref(0);
  scene.materials[1].base_colour_texture = ref(0);  // colour wins over emissive: quality 90
  scene.materials[0].occlusion_texture = ref(1);
  scene.materials[1].normal_texture = ref(1);  // normal wins over data: quality 95
  job::ConversionContext ctx;
  // An edge of 32 takes 64 x 48 to 32 x 24, so both images in use must be encoded again; a count
  // of 8 leaves room for both.
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 32), 0));

  ASSERT_EQ(ctx.texture_outcomes.size(), 2u);  // the unused image has none
  for (std::size_t i = 0; i < 2; ++i) {
    const job::TextureOutcome& o = ctx.texture_outcomes[i];
    EXPECT_EQ(o.status, "embedded");
    EXPECT_EQ(o.mime, "image/jpeg");
    EXPECT_EQ(o.source_size->width, 64u);
    EXPECT_EQ(o.output_size->width, 32u);
    EXPECT_EQ(o.output_size->height, 24u);
    EXPECT_FALSE(o.kept_as_is);
    EXPECT_EQ(scene.images[i].mime_type, "image/jpeg");
  }
  // Quality 90 scales the standard entry 16 by 20 percent: (16 x 20 + 50) / 100 = 3 in whole
  // numbers. Quality 95 scales it by 10 percent: (16 x 10 + 50) / 100 = 2.
  EXPECT_EQ(first_luminance_entry(*scene.images[0].source.encoded()), 3);
  EXPECT_EQ(first_luminance_entry(*scene.images[1].source.encoded()), 2);
  EXPECT_EQ(*scene.images[2].source.encoded(), *jpeg);
  EXPECT_EQ(scene.images[2].mime_type, "image/x-left-alone");
}

TEST(TexturePhase, FloatSourcesFollowTheRole) {
  const Bytes exr = test::exr_file(std::vector<std::array<float, 4>>(16, {0.5f, 0.5f, 0.5f, 0.5f}));
  Scene scene = scene_of({encoded_image(exr, "a.exr"), encoded_image(exr, "b.exr")});
  scene.materials.resize(1);
  scene.materials[0].base_colour_texture = ref(0);
  scene.materials[0].metallic_roughness_texture = ref(1);
  job::ConversionContext ctx;
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 64), 0));
  // Translucent, so lossless WebP: the bytes are exact.
  const auto colour = decode_texture(*scene.images[0].source.encoded(), false);
  const auto data = decode_texture(*scene.images[1].source.encoded(), false);
  ASSERT_TRUE(colour && data);
  EXPECT_EQ(scene.images[0].mime_type, "image/webp");
  // A colour role puts linear 0.5 through the sRGB curve: 1.055 x 0.5^(1/2.4) - 0.055 = 0.735, and
  // times 255 that rounds to 188. A data role scales it directly, 127.5 to 128, and so does alpha
  // even in the colour image.
  EXPECT_EQ(colour->pixels[0], 188);
  EXPECT_EQ(data->pixels[0], 128);
  EXPECT_EQ(colour->pixels[3], 128);
}

// An input is carried over byte for byte only if its format allows it and it fits the edge; a PNG
// must also win on length against the file the phase would write. The flat PNG does and stays, the
// noisy one does not and becomes a JPEG.
TEST(TexturePhase, KeptFilesAndReencodedOnes) {
  const auto flat_png =
      test::magick_rgba(DecodedTexture{std::vector<std::uint8_t>(64 * 64 * 4, 255), 64, 64}, {}, "png24:");
  const auto noisy_png = test::magick_rgba(test::pattern(64, 64, false), {}, "png24:");
  const auto deep_png = test::magick_rgba(test::pattern(8, 8, false), {"-depth", "16"}, "png64:");
  const auto jpeg = test::magick_rgba(test::pattern(64, 64, false), {}, "jpg:");
  const auto webp =
      test::magick_rgba(test::pattern(16, 16, true), {"-define", "webp:lossless=true"}, "webp:");
  const auto bmp = test::magick_rgba(test::pattern(16, 16, false), {}, "bmp:");
  if (!flat_png || !noisy_png || !deep_png || !jpeg || !webp || !bmp) return;
  // Byte 24 of a PNG is its bit depth: 8 signature bytes, 4 of length, 4 of type, then 4 each of
  // width and height come before it. Without this check the 16-bit case could pass on an 8-bit
  // file.
  ASSERT_EQ((*deep_png)[24], 16);
  struct Case {
    const char* name;
    Bytes file;
    std::uint32_t edge;
    std::string mime;
    bool kept;
  };
  const Case cases[] = {
      {"flat PNG: ours is longer", *flat_png, 64, "image/png", true},
      {"noisy PNG: ours is shorter", *noisy_png, 64, "image/jpeg", false},
      {"16-bit PNG is always encoded again", *deep_png, 64, "image/jpeg", false},
      {"JPEG within its edge", *jpeg, 64, "image/jpeg", true},
      {"JPEG over its edge", *jpeg, 32, "image/jpeg", false},
      {"WebP within its edge", *webp, 16, "image/webp", true},
      {"BMP is never kept", *bmp, 16, "image/jpeg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = scene_of({encoded_image(c.file, "t")});
    scene.materials.resize(1);
    scene.materials[0].base_colour_texture = ref(0);
    job::ConversionContext ctx;
    ASSERT_TRUE(texture_phase(ctx, scene, job_with(1, c.edge), 0));
    ASSERT_EQ(ctx.texture_outcomes.size(), 1u);
    const job::TextureOutcome& o = ctx.texture_outcomes[0];
    EXPECT_EQ(o.mime, c.mime);
    EXPECT_EQ(o.kept_as_is, c.kept);
    EXPECT_EQ(scene.images[0].mime_type, c.mime);
    // Compared in both directions: a kept image must hold the input's exact bytes, and one
    // reported as encoded again must not.
    EXPECT_EQ(*scene.images[0].source.encoded() == c.file, c.kept);
    EXPECT_LE(o.output_size->width, c.edge);

    // A second run over its own output keeps what fits and appends again.
    const Bytes written = *scene.images[0].source.encoded();
    ASSERT_TRUE(texture_phase(ctx, scene, job_with(1, c.edge), 0));
    ASSERT_EQ(ctx.texture_outcomes.size(), 2u);
    // JPEG and WebP output already fits the edge, so it has to come back unchanged instead of
    // losing quality in another lossy pass. PNG is left out, as its fate also depends on the
    // length comparison.
    if (c.mime != "image/png") {
      EXPECT_EQ(*scene.images[0].source.encoded(), written);
    }
  }
}

// A JPEG over its edge is written from its rows fitted as they are decoded:
// the file the whole decode, fitted and encoded, gives.
TEST(TexturePhase, JpegsOverTheirEdgeAreFittedAsTheyAreDecoded) {
  const auto jpeg = test::magick_rgba(test::pattern(640, 480, false), {"-quality", "85"}, "jpg:");
  if (!jpeg) return;
  // From 640 x 480, an edge of 320 is an exact halving and 200 a shrink by 3.2, with heights of
  // 240 and 150.
  for (const std::uint32_t edge : {320u, 200u}) {
    Scene scene = scene_of({encoded_image(*jpeg, "big.jpg")});
    scene.materials.resize(1);
    scene.materials[0].base_colour_texture = ref(0);
    job::ConversionContext ctx;
    ASSERT_TRUE(texture_phase(ctx, scene, job_with(1, edge), 0));
    const auto whole = decode_texture(*jpeg, false);
    ASSERT_TRUE(whole);
    // The expected file is built the long way: a full decode, a resize, and an encode at 90, the
    // quality of a colour role. Comparing whole files covers the encoder settings as well as the
    // pixels.
    const auto expected = encode_texture(resize_to_edge(*whole, edge), 90);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*scene.images[0].source.encoded(), expected->bytes) << edge;
    const job::TextureOutcome& o = ctx.texture_outcomes.at(0);
    EXPECT_EQ(o.output_size->width, edge);
    EXPECT_EQ(o.output_size->height, edge * 3 / 4);
    EXPECT_FALSE(o.kept_as_is);
  }
}

// Only files every glTF viewer decodes without a warning are carried as they
// are; the rest, which the codecs still decode, are encoded again.
TEST(TexturePhase, OnlyCleanFilesAreKeptAsTheyAre) {
  namespace hostile = test_support::hostile;
  const auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const std::string ycbcr = hostile::jpeg(48, 40, hostile::JpegColour::ycbcr);
  std::string cut = ycbcr;
  // Three quarters of the file keep the headers and part of the scan, so there is still a picture
  // to decode although the end is gone.
  cut.resize(cut.size() * 3 / 4);
  // Every file is 48 x 40 and run with an edge of 64, so size never forces a new encoding and the
  // content decides. PNG fixes gAMA at 4 bytes, sRGB at 1 and pHYs at 9, which makes lengths of 5,
  // 2 and 8 wrong. The text with a zero byte inside is given an explicit length, since a plain
  // literal would end at that zero.
  struct Case {
    std::string name;
    std::string file;
    bool kept;
  } cases[] = {
      {"baseline YCbCr JPEG", ycbcr, true},
      {"progressive YCbCr JPEG", hostile::jpeg(48, 40, hostile::JpegColour::ycbcr, true), true},
      {"grey JPEG", hostile::jpeg(48, 40, hostile::JpegColour::grey), true},
      {"PNG", hostile::png_rgb(48, 40), true},
      {"CMYK JPEG", hostile::jpeg(48, 40, hostile::JpegColour::cmyk), false},
      {"YCCK JPEG", hostile::jpeg(48, 40, hostile::JpegColour::ycck, true), false},
      {"RGB JPEG", hostile::jpeg(48, 40, hostile::JpegColour::rgb), false},
      {"stray bytes before the frame", hostile::with_bytes_before_marker(ycbcr, 0xC0, std::string(4, '\0')),
       false},
      {"stray bytes before the first scan", hostile::with_bytes_before_marker(ycbcr, 0xDA, "\x01\x02"),
       false},
      {"JPEG cut short", cut, false},
      {"gAMA of 5 bytes", hostile::png_rgb(48, 40, hostile::png_chunk("gAMA", std::string(5, '\1'))), false},
      {"sRGB of 2 bytes", hostile::png_rgb(48, 40, hostile::png_chunk("sRGB", std::string(2, '\0'))), false},
      {"pHYs of 8 bytes", hostile::png_rgb(48, 40, hostile::png_chunk("pHYs", std::string(8, '\1'))), false},
      {"ancillary chunk with a bad CRC",
       hostile::png_rgb(48, 40, hostile::png_chunk("tEXt", std::string("a\0b", 3), {}, true)), false},
      {"damage after the image data",
       hostile::png_rgb(48, 40, {}, hostile::png_chunk("tIME", "1234567", {}, true)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = scene_of({encoded_image(bytes(c.file), "t")});
    scene.materials.resize(1);
    scene.materials[0].base_colour_texture = ref(0);
    job::ConversionContext ctx;
    ASSERT_TRUE(texture_phase(ctx, scene, job_with(1, 64), 0));
    ASSERT_EQ(ctx.texture_outcomes.size(), 1u);
    const job::TextureOutcome& o = ctx.texture_outcomes[0];
    // Stops before encoded() is dereferenced on an image the phase left out; the status printed
    // then says why.
    ASSERT_FALSE(scene.images[0].source.is_missing()) << o.status.value_or("");
    EXPECT_EQ(o.kept_as_is, c.kept);
    EXPECT_EQ(*scene.images[0].source.encoded() == bytes(c.file), c.kept);
    // 0x89 is the first byte of a PNG. A kept PNG stays one, while one encoded again turns into a
    // JPEG here; JPEG input ends as JPEG either way.
    EXPECT_EQ(scene.images[0].mime_type, c.file[0] == '\x89' && c.kept ? "image/png" : "image/jpeg");
    // What was encoded again is clean: a second run keeps it.
    const auto again = decode_texture(*scene.images[0].source.encoded(), false);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->clean);
  }
}

// The JPEG scan blocks a job may decode are counted over every image and
// every run of the phase: an image past what is left is left out, before
// any of it is decoded.
TEST(TexturePhase, JpegDecodeWorkIsBoundedPerJob) {
  namespace hostile = test_support::hostile;
  // A scan block is an 8 x 8 block counted once per scan: 256 / 8 = 32, and 32 x 32 x 100 scans =
  // 102,400. The larger image comes to 128 x 128 x 100.
  const std::string small = hostile::progressive_scan_jpeg(256, 256, 100);    // 102,400 scan blocks
  const std::string large = hostile::progressive_scan_jpeg(1024, 1024, 100);  // 1,638,400
  Scene scene = scene_of({encoded_image(Bytes(small.begin(), small.end()), "small.jpg"),
                          encoded_image(Bytes(large.begin(), large.end()), "large.jpg")});
  scene.materials.resize(2);
  scene.materials[0].base_colour_texture = ref(0);
  scene.materials[1].base_colour_texture = ref(1);
  job::ConversionContext ctx;
  // Acts as the work of earlier runs and leaves 1,000,000 blocks. The small image takes 102,400 of
  // them, and the remaining 897,600 are too few for the large one.
  ctx.texture_scan_blocks = kJobScanBlocks - 1'000'000;
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(2, 2048), 0));
  ASSERT_EQ(ctx.texture_outcomes.size(), 2u);
  EXPECT_EQ(ctx.texture_outcomes[0].status, "embedded");
  EXPECT_EQ(ctx.texture_outcomes[1].status, "oversized");
  // A refused image is not charged: the count rises by the small image alone.
  EXPECT_EQ(ctx.texture_scan_blocks, kJobScanBlocks - 1'000'000 + 102'400);
  EXPECT_TRUE(scene.images[1].source.is_missing());
  EXPECT_FALSE(scene.materials[1].base_colour_texture);
}

TEST(TexturePhase, MissingBrokenAndDroppedImagesLoseTheirReferences) {
  Image missing;
  missing.uri = "gone.png";
  missing.origin = "missing";
  Scene scene = scene_of({missing, encoded_image(test::to_bytes("GIF89a......"), "anim.gif"),
                          encoded_image(test::exr_file({{1, 1, 1, 1}}), "fine.exr")});
  scene.materials.resize(1);
  // m refers into the scene, so the checks after each run see the phase's edits to the material.
  Material& m = scene.materials[0];
  m.base_colour_texture = ref(0);
  m.normal_texture = ref(1);
  m.occlusion_texture = ref(2);
  // The missing image fills two slots, and both must be cleared.
  m.emissive_texture = ref(0);
  m.emissive_factor = {1, 0.5f, 0.5f};
  job::ConversionContext ctx;
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 64), 0));
  ASSERT_EQ(ctx.texture_outcomes.size(), 3u);
  EXPECT_EQ(ctx.texture_outcomes[0].status, "missing");
  EXPECT_EQ(ctx.texture_outcomes[0].reference, "gone.png");
  EXPECT_FALSE(ctx.texture_outcomes[0].source_size);
  EXPECT_EQ(ctx.texture_outcomes[1].status, "unsupported");
  EXPECT_FALSE(ctx.texture_outcomes[1].mime);
  EXPECT_EQ(ctx.texture_outcomes[2].status, "embedded");
  EXPECT_TRUE(scene.images[1].source.is_missing());
  EXPECT_FALSE(m.base_colour_texture);
  EXPECT_FALSE(m.emissive_texture);
  EXPECT_FALSE(m.normal_texture);
  ASSERT_TRUE(m.occlusion_texture);
  EXPECT_EQ(m.emissive_factor, (Vec3f{1, 0.5f, 0.5f}));  // factors stay

  // A count of 0 drops every image that probed well.
  ctx.texture_outcomes.clear();
  m.occlusion_texture = ref(2);
  // The first run replaced the EXR with its own output, so the original bytes are set again. Image
  // 2 is then the only one referenced, which makes the last outcome its own.
  scene.images[2] = encoded_image(test::exr_file({{1, 1, 1, 1}}), "fine.exr");
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(0, 64), 0));
  EXPECT_EQ(ctx.texture_outcomes.back().status, "dropped");
  EXPECT_TRUE(material_texture_refs(m).empty());
}

// None of these materials has an emissive texture. Exact white at strength 1 is then turned to
// black, while a strength of 2 or a factor of {1, 0.5, 0.5} leaves the factor as it is. The scene
// has no images, so the rule must run even without texture work.
TEST(TexturePhase, EmissiveFactorRule) {
  struct Case {
    Vec3f factor;
    float strength;
    Vec3f after;
  };
  for (const Case& c : {Case{{1, 1, 1}, 1, {0, 0, 0}}, Case{{1, 1, 1}, 2, {1, 1, 1}},
                        Case{{1, 0.5f, 0.5f}, 1, {1, 0.5f, 0.5f}}}) {
    Scene scene;
    scene.materials.resize(1);
    scene.materials[0].emissive_factor = c.factor;
    scene.materials[0].emissive_strength = c.strength;
    job::ConversionContext ctx;
    ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 64), 0));
    EXPECT_EQ(scene.materials[0].emissive_factor, c.after);
  }
}

TEST(TexturePhase, PackedChannels) {
  const auto flat = [](std::uint32_t size, std::uint8_t r, std::uint8_t g) {
    DecodedTexture t;
    t.width = t.height = size;
    t.pixels.resize(std::size_t{size} * size * 4);
    for (std::size_t i = 0; i < t.pixels.size(); i += 4) {
      t.pixels[i] = r;
      t.pixels[i + 1] = g;
      // Blue 9 is expected nowhere below, so it shows up if a wrong channel is read.
      t.pixels[i + 2] = 9;
      t.pixels[i + 3] = 255;
    }
    return t;
  };
  const auto red = test::magick_rgba(flat(64, 77, 0), {}, "png32:");
  const auto green = test::magick_rgba(flat(32, 0, 200), {}, "png32:");
  if (!red || !green) return;
  ImageSource::Packed packed;
  // Sources and selectors go entry by entry to red, green and blue. The output takes the larger
  // size, 64 x 64; red is 77, green is inverted to 255 - 200 = 55, and blue, having no source, is
  // 255.
  packed.sources = {*red, *green, std::nullopt};
  packed.selectors = {0, 1, 2};
  packed.invert_green = true;
  std::uint64_t scan_blocks_left = kJobScanBlocks;
  const auto pixels = pack_channels(packed, scan_blocks_left);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pixels->size(), (ImageSize{64, 64}));
  for (std::size_t i = 0; i < pixels->pixels.size(); i += 4)
    ASSERT_EQ(Bytes(pixels->pixels.begin() + i, pixels->pixels.begin() + i + 4), (Bytes{77, 55, 255, 255}))
        << i;

  packed.sources[1].reset();  // no green source: 255 whatever the flag
  packed.selectors[0] = 9;    // above 3 reads alpha
  const auto white = pack_channels(packed, scan_blocks_left);
  ASSERT_TRUE(white);
  EXPECT_EQ(Bytes(white->pixels.begin(), white->pixels.begin() + 4), (Bytes{255, 255, 255, 255}));

  // The second source holds 16 bytes: the PNG signature, a length and the IHDR tag, with no
  // dimensions after them. One unreadable source makes the whole image corrupt, though the other
  // two decode. The explicit length keeps the zero bytes.
  packed.sources = {*red, test::to_bytes(std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16)), *green};
  Image image;
  image.source.value = packed;
  image.origin = "resolved";
  Scene scene = scene_of({image});
  scene.materials.resize(1);
  scene.materials[0].metallic_roughness_texture = ref(0);
  job::ConversionContext ctx;
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 64), 0));
  EXPECT_EQ(ctx.texture_outcomes[0].status, "corrupt");

  packed.sources[1] = *green;
  // Source and reference are set again because an image that fails loses both, as in the test of
  // broken images above.
  scene.images[0].source.value = packed;
  scene.materials[0].metallic_roughness_texture = ref(0);
  ctx.texture_outcomes.clear();
  ASSERT_TRUE(texture_phase(ctx, scene, job_with(8, 16), 0));
  EXPECT_EQ(ctx.texture_outcomes[0].status, "resolved");
  EXPECT_EQ(ctx.texture_outcomes[0].mime, "image/jpeg");  // packed images are opaque
  EXPECT_EQ(ctx.texture_outcomes[0].output_size->width, 16u);
}

}  // namespace
}  // namespace rovuvirod::scene::textures
