/*
 * Runs the conversion phases one at a time and checks what each leaves in the scene and in the
 * ConversionContext. The image probe, the reducer and the GLB writer are passed in as callables,
 * so a test can fix their answers, count their calls or make them fail; some tests then run the
 * built-in probe or writer as well. Several tests call a phase again with the same context, which
 * checks that results of the earlier call are replaced or cleared. Decoding is checked only for
 * its refusals.
 */
#include <cmath>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/scene_phases.h"
#include "scene_test_util.h"

namespace rovuvirod::scene::lib {
namespace {

using ::testing::HasSubstr;

TEST(MeasureScene, CountsUsedImagesAndTheLargestProbedEdge) {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  auto image = [](auto source) {
    Image i;
    i.source.value = std::move(source);
    return i;
  };
  // The single byte serves as a tag by which the probe below tells the images apart.
  auto encoded = [](std::uint8_t tag) { return ImageSource::Encoded{Bytes{tag}}; };
  s.images = {image(encoded(1)),  // 4096 x 1024, used twice
              image(encoded(2)),  // 512 x 2048
              image(encoded(3)),  // unreadable
              image(ImageSource::Missing{}),
              image(ImageSource::Candidates{}),
              image(encoded(4))};  // only an unused texture names it
  // Textures 0 to 5 name the image of the same number. Texture 6, added next, names image 0 again,
  // so counting textures instead of images would give one too many.
  for (Index i = 0; i < 6; ++i) s.textures.push_back({.image = i});
  s.textures.push_back({.image = 0});
  s.materials.push_back(
      {.base_colour_texture = TextureRef{.texture = 0}, .normal_texture = TextureRef{.texture = 1}});
  s.materials.push_back(
      {.base_colour_texture = TextureRef{.texture = 6}, .emissive_texture = TextureRef{.texture = 2}});
  // A missing image has nothing to show and is not counted. Candidates are counted, although they
  // add no edge length because there are no encoded bytes to probe.
  s.materials.push_back(
      {.occlusion_texture = TextureRef{.texture = 3}, .emissive_texture = TextureRef{.texture = 4}});
  // An image the probe cannot read returns no size. It still counts as a texture but leaves the
  // largest edge alone.
  const SizeProbe probe =
      [](std::span<const std::uint8_t> b) -> std::optional<std::pair<std::uint32_t, std::uint32_t>> {
    if (b[0] == 1) return std::pair{4096u, 1024u};
    if (b[0] == 2) return std::pair{512u, 2048u};
    return std::nullopt;
  };
  const job::DrawnCounts c = measure_scene(s, probe);
  EXPECT_EQ(c.textures, 4u);  // images 0, 1, 2 and the candidates; not the missing one
  // The larger of width and height counts, over all used images: 4096 from the first beats 2048
  // from the second.
  EXPECT_EQ(c.texture_max_px, 4096u);
  EXPECT_EQ(c.triangles, 12u);

  // The built-in probe reads the edges from the image headers.
  std::ifstream png(ROVUVIROD_TEST_DATA "/glb/red_green_2x2.png", std::ios::binary);
  Scene real = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  real.images = {image(ImageSource::Encoded{Bytes(std::istreambuf_iterator<char>(png), {})}),
                 image(encoded(3))};
  real.textures = {{.image = 0}, {.image = 1}};
  real.materials.push_back(
      {.base_colour_texture = TextureRef{.texture = 0}, .emissive_texture = TextureRef{.texture = 1}});
  // A file that did not open would give an empty buffer. The test stops here then, instead of
  // failing later on a wrong edge length.
  ASSERT_GT(std::get<ImageSource::Encoded>(real.images[0].source.value).bytes.size(), 8u);
  const job::DrawnCounts measured = measure_scene(real);
  EXPECT_EQ(measured.textures, 2u);
  EXPECT_EQ(measured.texture_max_px, 2u);
}

// The rate is the inverse of the key spacing, moved to a nearby standard rate: 1/0.0417 is about
// 23.98 and becomes 23.976. 1/0.07 is about 14.3, near none of them, so no rate is set, yet the
// source still reads "inferred". Spacings of 1/30, 1/24 and 1/60 give the fractional rates, not
// 30, 24 and 60.
TEST(SummarizeAnimations, FrameRatesFromTheWorkedExamples) {
  struct Case {
    double spacing;
    std::optional<double> fps;
  };
  for (const Case& c :
       {Case{1.0 / 30, 29.97}, Case{1.0 / 24, 23.976}, Case{1.0 / 25, 25}, Case{1.0 / 60, 59.94},
        Case{1.0 / 120, 120}, Case{0.0417, 23.976}, Case{0.07, std::nullopt}}) {
    Animation a;
    std::vector<float> times;
    // Times are stored as float, so the gaps between keys differ slightly from the spacing and the
    // match has to tolerate that.
    for (int k = 0; k < 10; ++k) times.push_back(static_cast<float>(k * c.spacing));
    // The repeated time makes a gap of zero, which would mean an infinite rate if it were used.
    times.insert(times.begin() + 3, times[3]);  // a duplicate key is ignored
    a.channels.push_back(test::channel(0, ChannelPath::scale, Interpolation::linear, times, {}));
    job::ConversionContext ctx;
    summarize_animations(std::vector<Animation>{a}, ctx);
    EXPECT_EQ(ctx.fps, c.fps) << c.spacing;
    EXPECT_EQ(ctx.fps_source, "inferred");
  }
}

TEST(SummarizeAnimations, ClipsAuthoredRatesAndEmptyLists) {
  Animation first{.name = std::string("walk")};
  first.channels.push_back(test::channel(0, ChannelPath::scale, Interpolation::linear, {0, 2}, {}));
  first.channels.push_back(test::channel(0, ChannelPath::scale, Interpolation::linear, {1, 5}, {}));
  Animation single;
  single.channels.push_back(test::channel(0, ChannelPath::scale, Interpolation::linear, {3}, {}));
  Animation third{.authored_fps = 48};
  job::ConversionContext ctx;
  summarize_animations(std::vector<Animation>{first, single, third}, ctx);
  ASSERT_EQ(ctx.clips.size(), 3u);
  EXPECT_EQ(ctx.clips[0].name, "walk");
  // The clip spans all its channels, up to the last key at 5. The longest single channel lasts
  // only 4, and the two lengths add up to 6.
  EXPECT_EQ(ctx.clips[0].seconds, 5);
  EXPECT_EQ(ctx.clips[1].name, "");
  EXPECT_EQ(ctx.clips[2].seconds, 0);
  // An authored rate wins over inference even when it belongs to the last animation and the first
  // one has keys to infer from.
  EXPECT_EQ(ctx.fps, 48);
  EXPECT_EQ(ctx.fps_source, "authored");

  // The same context is used again on purpose: the authored 48 must not remain when no animation
  // in the new list states a rate.
  summarize_animations(std::vector<Animation>{single, first}, ctx);
  EXPECT_FALSE(ctx.fps.has_value());  // single keys in the first animation
  EXPECT_EQ(ctx.fps_source, "inferred");
  summarize_animations({}, ctx);
  EXPECT_TRUE(ctx.clips.empty());
  EXPECT_EQ(ctx.fps_source, "none");
}

// The old grid is removed and the new one appended, so "other" moves from index 1 to 0 and the
// grid lands at 1. The frame's buffer_view has to name that new position.
TEST(PresentPhase, AnalysedRoomReplacesTheCollisionGridAttachment) {
  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {10, 4, 10}, true)});
  s.attachments = {{"collisionGrid", Bytes{1}}, {"other", Bytes{2}}};
  job::ConversionContext ctx;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(present_phase(ctx, s, {}).has_value());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, ::testing::StartsWith("presentation mesh tris=12 "));
  EXPECT_THAT(err, ::testing::EndsWith("start=seeded\n"));

  ASSERT_EQ(s.attachments.size(), 2u);
  EXPECT_EQ(s.attachments[0].key, "other");
  EXPECT_EQ(s.attachments[1].key, "collisionGrid");
  EXPECT_EQ(std::string(s.attachments[1].bytes.begin(), s.attachments[1].bytes.begin() + 4), "DUDU");
  EXPECT_EQ(ctx.presentation_class, job::PresentationClass::space);
  EXPECT_EQ(ctx.presentation_basis, job::PresentationBasis::interior_mesh);
  ASSERT_TRUE(ctx.presentation_frame.collision_grid.has_value());
  EXPECT_EQ(ctx.presentation_frame.collision_grid->buffer_view, 1u);
  ASSERT_TRUE(ctx.bounds.has_value());
  EXPECT_EQ(ctx.bounds->size, (Vec3d{10, 4, 10}));
  EXPECT_TRUE(ctx.presentation_frame.eye.has_value());

  // Analysed again as a plain object: no grid attachment is left.
  Scene plain = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  // The context still refers to the room's grid. A class without a grid must clear that reference
  // as well as the attachment, or the frame would point at nothing.
  plain.attachments = {{"collisionGrid", Bytes{1}}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(present_phase(ctx, plain, {}).has_value());
  ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(plain.attachments.empty());
  EXPECT_FALSE(ctx.presentation_frame.collision_grid.has_value());
}

// A carried report stands in for the analysis: class, frame, bounds and yaw radius are copied from
// it, and nothing is printed because nothing was measured. Attachments stay as they are, even the
// duplicate grid.
TEST(PresentPhase, CarriedReportIsTakenOverWithoutAnalysis) {
  job::ConversionContext ctx;
  ctx.carried_report = std::make_unique<job::ConvertedReport>();
  job::ConvertedReport& r = *ctx.carried_report;
  r.presentation.presentation_class = job::PresentationClass::landscape;
  r.presentation.basis = job::PresentationBasis::footprint;
  r.presentation.eye = Vec3d{1, 2, 3};
  // Buffer view 7 belongs to the file the report came from. It is replaced by the index of the
  // first "collisionGrid" attachment here, which is 1; the dimensions are kept.
  r.presentation.collision_grid = job::CollisionGrid{7, 0.5, {4, 5, 6}, {1, 1, 1}};
  r.bounds.center = {9, 8, 7};
  r.bounds.radius = 3;
  r.bounds.yaw_radius = 2.5;
  r.dimensions.size = {1, 2, 3};
  // A value left over from before, which the report's 2.5 must overwrite.
  ctx.yaw_radius = 99;

  Scene s = test::mesh_scene({test::box_primitive({0, 0, 0}, {1, 1, 1})});
  s.attachments = {{"a", {}}, {"collisionGrid", {}}, {"collisionGrid", {}}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(present_phase(ctx, s, {}).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(ctx.presentation_class, job::PresentationClass::landscape);
  EXPECT_EQ(ctx.presentation_frame.eye, (Vec3d{1, 2, 3}));
  ASSERT_TRUE(ctx.presentation_frame.collision_grid.has_value());
  EXPECT_EQ(ctx.presentation_frame.collision_grid->buffer_view, 1u);
  EXPECT_EQ(ctx.presentation_frame.collision_grid->dims, (std::array<std::uint64_t, 3>{4, 5, 6}));
  EXPECT_EQ(ctx.bounds->center, (Vec3d{9, 8, 7}));
  EXPECT_EQ(ctx.bounds->size, (Vec3d{1, 2, 3}));
  EXPECT_FALSE(ctx.bounds->robust);
  EXPECT_EQ(ctx.yaw_radius, 2.5);
  EXPECT_EQ(s.attachments.size(), 3u);

  s.attachments.clear();  // the proxy lost its grid: no reference
  ASSERT_TRUE(present_phase(ctx, s, {}).has_value());
  EXPECT_FALSE(ctx.presentation_frame.collision_grid.has_value());
}

// The reducer runs before the recipe's profile, and its error ends the phase with the text
// unchanged. The index of refraction is the witness: it is still set after the failure and gone
// once a reducer succeeds.
TEST(ReducePhase, ReducerFailureSkipsTheProfile) {
  Scene s = test::mesh_scene({test::triangle_primitive({0, 0, 0}, {1, 0, 0}, {0, 1, 0})});
  s.materials.push_back({.ior = 2.0f});
  s.meshes[0].primitives[0].material = 0;
  job::Job job;
  job::ConversionContext ctx;
  const Reducer failing = [](Scene&, job::Recipe, const job::Budgets&,
                             job::ConversionContext&) -> job::JobStatus {
    return job::fail(job::JobFailure::corrupt("reducer failed"));
  };
  const auto failed = reduce_phase(ctx, s, job, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "reducer failed");
  EXPECT_TRUE(s.materials[0].ior.has_value());

  const Reducer ok = [](Scene&, job::Recipe, const job::Budgets&, job::ConversionContext&) -> job::JobStatus {
    return {};
  };
  job.emit = job::Recipe::device;
  ASSERT_TRUE(reduce_phase(ctx, s, job, ok).has_value());
  EXPECT_FALSE(s.materials[0].ior.has_value());
  EXPECT_FALSE(s.meshes[0].primitives[0].normals.has_value());  // no geometry for "device"
  // The same scene goes through again. Normals appear only now, so the geometry step depends on
  // the recipe, while the material step had already run for "device".
  job.emit = job::Recipe::render;
  ASSERT_TRUE(reduce_phase(ctx, s, job, ok).has_value());
  EXPECT_TRUE(s.meshes[0].primitives[0].normals.has_value());
}

// A full set for degree d has (d + 1) squared coefficient lists, so 1, 4, 9 and 16 lists are
// degrees 0 to 3. All lists are copies of the first; the tests look only at how many there are.
SplatCloud cloud_of(std::size_t n, std::size_t lists) {
  SplatCloud c = test::splat_cloud(std::vector<Vec3f>(n, Vec3f{0, 0, 0}));
  c.sh.resize(lists, c.sh[0]);
  return c;
}

TEST(ShProjection, KeepsTheHighestDegreeThatFits) {
  // A writer whose output is 100 bytes per coefficient list and splat.
  std::vector<std::size_t> trials;
  const GlbWriter writer = [&](const Scene& trial, job::Recipe,
                               const nlohmann::json& carried) -> job::JobResult<Bytes> {
    // Trial files are written without a carried report.
    EXPECT_TRUE(carried.is_null());
    const SplatCloud& c = trial.splat_clouds.at(0);
    trials.push_back(c.sh.size());
    return Bytes(100 * c.sh.size() * c.size());
  };
  Scene s;
  s.splat_clouds = {cloud_of(10, 16), cloud_of(10, 1), cloud_of(0, 16), cloud_of(10, 20)};
  // The attachment's 1000 bytes are part of the projection: 66,536 is the fixed 65,536 plus these.
  s.attachments = {{"collisionGrid", Bytes(1000)}};
  job::ConversionContext ctx;
  // 10 splats, all sampled: degree 2 projects 9000 x 1.03 + 66,536 = 75,806.
  ASSERT_TRUE(sh_projection_phase(ctx, s, {}, 75'806, writer).has_value());
  EXPECT_EQ(s.splat_clouds[0].sh.size(), 9u);
  EXPECT_EQ(s.splat_clouds[1].sh.size(), 1u);
  EXPECT_EQ(s.splat_clouds[2].sh.size(), 16u);
  EXPECT_EQ(s.splat_clouds[3].sh.size(), 9u);  // 20 lists count as degree 3
  // Only the first and last clouds are tried, at degree 3 and then 2. The second has just its DC
  // list, so nothing can be dropped, and the third has no splats.
  EXPECT_EQ(trials, (std::vector<std::size_t>{16, 9, 16, 9}));
  ASSERT_EQ(ctx.notes.size(), 2u);
  EXPECT_EQ(ctx.notes[0].detail, "SH degree 3 reduced to 2: the encoded file is projected over its budget");

  // Nothing fits: only the DC list stays; a writer failure stops the phase.
  Scene tight;
  tight.splat_clouds = {cloud_of(10, 16)};
  // The fixed part alone is over 1000 bytes, so no degree can fit. The phase still succeeds with
  // the smallest cloud and leaves a note; being over budget is no refusal here.
  ASSERT_TRUE(sh_projection_phase(ctx, tight, {}, 1000, writer).has_value());
  EXPECT_EQ(tight.splat_clouds[0].sh.size(), 1u);
  EXPECT_EQ(ctx.notes.back().detail,
            "SH degree 3 reduced to 0: the encoded file is projected over its budget");
  const GlbWriter failing = [](const Scene&, job::Recipe, const nlohmann::json&) -> job::JobResult<Bytes> {
    return job::fail(
        job::JobFailure::declined(job::RefusalReason::oversized, "GLB of 4294967296 bytes exceeds 4 GiB"));
  };
  Scene refused;
  refused.splat_clouds = {cloud_of(10, 4)};
  const auto failed = sh_projection_phase(ctx, refused, {}, 1000, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text, "GLB of 4294967296 bytes exceeds 4 GiB");

  // The built-in phase projects with the real writer.
  Scene real;
  real.splat_clouds = {cloud_of(10, 4)};
  ASSERT_TRUE(sh_projection_phase(ctx, real, {}, 1u << 30).has_value());
  EXPECT_EQ(real.splat_clouds[0].sh.size(), 4u);
  ASSERT_TRUE(sh_projection_phase(ctx, real, {}, 1000).has_value());
  EXPECT_EQ(real.splat_clouds[0].sh.size(), 1u);
}

// Large clouds are projected from a sample, since writing all splats for every degree would be
// slow. 40,000 splats in runs of 1,250 are 32 runs, and the written size is scaled by 1,000,000 /
// 40,000 = 25.
TEST(ShProjection, SamplesEvenlySpacedRuns) {
  // 1,000,000 splats: m = 40,000 in runs of 1,250; the projection scales by h / s.
  std::size_t sampled = 0;
  const GlbWriter writer = [&](const Scene& trial, job::Recipe,
                               const nlohmann::json&) -> job::JobResult<Bytes> {
    sampled = trial.splat_clouds[0].size();
    return Bytes(1000);
  };
  Scene s;
  s.splat_clouds = {cloud_of(1'000'000, 4)};
  job::ConversionContext ctx;
  // 1000 x 25 x 1.03 + 65,536 = 91,286.
  ASSERT_TRUE(sh_projection_phase(ctx, s, {}, 91'286, writer).has_value());
  EXPECT_EQ(sampled, 40'000u);
  EXPECT_EQ(s.splat_clouds[0].sh.size(), 4u);
  // One byte less than the projection. The writer returns 1000 bytes for any degree, so no lower
  // one fits either and the cloud drops to its DC list.
  ASSERT_TRUE(sh_projection_phase(ctx, s, {}, 91'285, writer).has_value());
  EXPECT_EQ(s.splat_clouds[0].sh.size(), 1u);
}

// The bytes are empty both times, so the two different refusals can only come from the family
// named in the job.
TEST(Decode, FamilyAloneChoosesTheReader) {
  job::Job job;
  job::ConversionContext ctx;
  const SharedBytes bytes = std::make_shared<const ReservedBytes>();
  fdio::DependencyIndex files({}, std::nullopt);
  job.family = job::Family::vdb;
  const auto refused = decode(ctx, job, bytes, files);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), job::JobFailure::declined(job::RefusalReason::unsupported_container,
                                                       "Alembic and OpenVDB are not converted"));
  // An empty file sent as STL is judged by the STL rules only.
  job.family = job::Family::stl;
  const auto stl = decode(ctx, job, bytes, files);
  ASSERT_FALSE(stl.has_value());
  EXPECT_EQ(stl.error(),
            job::JobFailure::declined(job::RefusalReason::unsupported_container,
                                      "not a recognized STL: neither 84 + 50·N bytes nor ASCII"));
}

}  // namespace
}  // namespace rovuvirod::scene::lib
