/*
 * Pins down conversion reports from the writer to the builder: a sample is written as text and as
 * a key-sorted JSON value, that value is read back and then broken one edit at a time, and
 * conversion contexts are built into reports to check limits, fallbacks and merging. The writer
 * and reader tests start from the same sample, so a new member there changes the expected strings
 * of both forms. The size tests measure with the writer whose text is compared here. Tests share
 * only constants and helper functions, so they can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "report/carried.h"
#include "report/report_build.h"
#include "report/report_json.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {
namespace {

using Json = nlohmann::json;
// Stands in for a measurement that came out as no number. The writers turn it into null, while the
// builder turns it into 0 for a clip's seconds or a box's extent.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Values are picked for how they print: -0.0 keeps its sign, 1e16 takes an exponent while 1e15 is
// written out in full, and whole reals such as 2 gain ".0".
ConvertedReport sample_report() {
  ConvertedReport r;
  r.outcome = Outcome::partial;
  r.bounds.center = {0.0, 0.25, -0.0};
  r.bounds.radius = 1e16;
  r.dimensions.size = {2, 1.5, 0.5};
  r.up_axis = {UpAxisSource::override_, UpAxis::pos_z, UpAxis::pos_y};
  r.animation.clips = {{"walk", 0}};
  r.animation.fps_source = FpsSource::inferred;
  r.counts.after.draw_calls = 3;
  r.counts.before.triangles = 12;
  r.approximated = {{Feature::hidden_node, 2}};
  // The quote and the control byte must both be escaped in the output. The hex escape ends at the
  // dot, which is no hex digit.
  r.textures.missing = {{false, "a\"b\x01.png"}};
  r.textures.missing_omitted = 44;
  r.merged_parts = {3, 3};
  r.selection.variants = {{"red", "color"}};
  // The NaN has to come out as null, since JSON has no literal for it. The reader refuses a null
  // here, so this sample does not survive a round trip as it stands.
  r.origin_offset = {1e-6, 1e15, kNaN};
  r.timings = {10, {{"read", 3, 9}}};
  return r;
}

// Both forms can share this text because its keys are already in alphabetical order at both
// levels. It ends without a comma, so whatever follows has to supply one.
const char* const kCountsText =
    R"("counts":{"after":{"drawCalls":3,"nodes":0,"points":0,"shDegree":0,"splats":0,"textureMaxPx":0,"textures":0,"triangles":0,"vertices":0},)"
    R"("before":{"drawCalls":0,"nodes":0,"points":0,"shDegree":0,"splats":0,"textureMaxPx":0,"textures":0,"triangles":12,"vertices":0}})";

// Compares the whole string, so moving, renaming or adding a written member fails here. Some unset
// members are written as null (family, fps, start), while others leave no key at all, such as the
// count of omitted clips, the eye and the collision grid.
TEST(Report, TextFormKeepsDeclarationOrder) {
  std::string text;
  write_converted_report(sample_report(), text);
  EXPECT_EQ(
      text,
      std::string(
          R"({"version":1,"outcome":"partial","family":null,"kind":"mesh",)"
          R"("presentation":{"class":"object","basis":"fallback","start":null},)"
          R"("bounds":{"center":[0.0,0.25,-0.0],"radius":1e+16},)"
          R"("dimensions":{"size":[2.0,1.5,0.5],"metersPerUnit":null},)"
          R"("upAxis":{"source":"override","value":"+Z","fileValue":"+Y"},)"
          R"("animation":{"clips":[{"name":"walk","seconds":0.0}],"fps":null,"fpsSource":"inferred"},)") +
          kCountsText +
          R"(,"excluded":[],"approximated":[{"feature":"hidden_node","count":2}],"unsupported":[],"synthesized":[],)"
          R"("textures":{"relocated":[],"missing":[{"blocked":false,"reference":"a\"b\u0001.png"}],"missing_omitted":44},)"
          R"("mergedParts":{"after":3,"before":3},)"
          R"("selection":{"scene":null,"variants":[{"choice":"red","set":"color"}]},)"
          R"("originOffset":[1e-6,1000000000000000.0,null],"antiAliased":null,)"
          R"("timings":{"peakBytes":10,"phases":[{"phase":"read","ms":3.0,"peakBytes":9}]}})");
}

// The value is held in nlohmann's default object type, which sorts its keys, so "version" moves
// from first place to last. Array elements keep their order.
TEST(Report, ValueFormSortsKeysAtEveryLevel) {
  ConvertedReport r = sample_report();
  // Eye and collision grid are unset in the sample, so setting them here covers their keys. The
  // grid's dims print as integers, but its origin prints as reals: -5 becomes -5.0.
  r.presentation.eye = Vec3{1, 2, 3};
  r.presentation.collision_grid = CollisionGrid{0, 0.25, {40, 12, 30}, {-5, 0, -3.75}};
  std::string text = common::write_json_value(report_to_json_value(r));
  EXPECT_EQ(
      text,
      std::string(
          R"({"animation":{"clips":[{"name":"walk","seconds":0.0}],"fps":null,"fpsSource":"inferred"},)"
          R"("antiAliased":null,"approximated":[{"count":2,"feature":"hidden_node"}],)"
          R"("bounds":{"center":[0.0,0.25,-0.0],"radius":1e+16},)") +
          kCountsText +
          R"(,"dimensions":{"metersPerUnit":null,"size":[2.0,1.5,0.5]},"excluded":[],"family":null,"kind":"mesh",)"
          R"("mergedParts":{"after":3,"before":3},"originOffset":[1e-6,1000000000000000.0,null],"outcome":"partial",)"
          R"("presentation":{"basis":"fallback","class":"object","collisionGrid":{"bufferView":0,"cellSize":0.25,"dims":[40,12,30],"origin":[-5.0,0.0,-3.75]},"eye":[1.0,2.0,3.0],"start":null},)"
          R"("selection":{"scene":null,"variants":[{"choice":"red","set":"color"}]},"synthesized":[],)"
          R"("textures":{"missing":[{"blocked":false,"reference":"a\"b\u0001.png"}],"missing_omitted":44,"relocated":[]},)"
          R"("timings":{"peakBytes":10,"phases":[{"ms":3.0,"peakBytes":9,"phase":"read"}]},"unsupported":[],)"
          R"("upAxis":{"fileValue":"+Y","source":"override","value":"+Z"},"version":1})");
}

// Unset reason and detail lose their keys, but an unset family is still written as null. A detail
// that is set but empty is kept as "", so empty and unset stay distinguishable.
TEST(Report, RefusalMembers) {
  RefusalReport panic{1, Outcome::panic, Family::gltf, std::nullopt, "", {0, {}}};
  RefusalReport declined{1, Outcome::declined, std::nullopt, RefusalReason::oversized, "too big", {5, {}}};
  RefusalReport bare{1, Outcome::corrupt, std::nullopt, std::nullopt, std::nullopt, {0, {}}};
  EXPECT_EQ(
      scene_report_write(panic),
      R"({"version":1,"outcome":"panic","family":"gltf","detail":"","timings":{"peakBytes":0,"phases":[]}})");
  EXPECT_EQ(
      scene_report_write(declined),
      R"({"version":1,"outcome":"declined","family":null,"reason":"oversized","detail":"too big","timings":{"peakBytes":5,"phases":[]}})");
  EXPECT_EQ(scene_report_write(bare),
            R"({"version":1,"outcome":"corrupt","family":null,"timings":{"peakBytes":0,"phases":[]}})");
  // Sorting applies to refusals too: the same members as in the text above, now starting with
  // "detail".
  EXPECT_EQ(
      common::write_json_value(report_to_json_value(WireReport(declined))),
      R"({"detail":"too big","family":null,"outcome":"declined","reason":"oversized","timings":{"peakBytes":5,"phases":[]},"version":1})");
}

// The value form of a finite sample, as text, for editing in the reader tests.
Json finite_value() {
  ConvertedReport r = sample_report();
  // Replaces the offset holding the NaN, whose null the reader would refuse. Without this every
  // edit case would fail for that reason instead of its own.
  r.origin_offset = {1, 2, 3};
  r.family = Family::gltf;
  return report_to_json_value(r);
}

// Compares written forms rather than structs: the report read back must write the same value
// again, so a written member lost in reading shows up as a difference.
TEST(Report, ReadsBackWhatItWrites) {
  Json value = finite_value();
  auto read = read_wire_report(value);
  ASSERT_TRUE(read) << read.error().message;
  // The two alternatives are held differently: a converted report behind a unique_ptr, a refusal
  // directly by value.
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ConvertedReport>>(*read));
  EXPECT_EQ(report_to_json_value(*read), value);

  RefusalReport refusal{1,   Outcome::declined,      Family::stl, RefusalReason::oversized,
                        "x", {1, {{"read", 2.5, 3}}}};
  auto back = read_wire_report(report_to_json_value(WireReport(refusal)));
  ASSERT_TRUE(back && std::holds_alternative<RefusalReport>(*back));
  EXPECT_EQ(scene_report_write(*back), scene_report_write(WireReport(refusal)));
}

// The reader takes no tag to tell the two report kinds apart, so a value has to fit one of them
// completely. Integers are accepted where reals are expected, but floats are refused where
// integers are expected, even 1.0 or 8.0. Names are matched by exact case and extra keys are
// refused.
TEST(Report, ReaderRefusesWhatDoesNotFit) {
  // Every refusal below is expected to carry this one message, whatever member was wrong, so only
  // the case name tells which edit misbehaved.
  const std::string kNoMatch = "data did not match any variant of untagged enum WireReport";
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    bool reads;
  } cases[] = {
      {"version 7 reads", [](Json& v) { v["version"] = 7u; }, true},
      {"family left out", [](Json& v) { v.erase("family"); }, true},
      {"antiAliased left out", [](Json& v) { v.erase("antiAliased"); }, true},
      {"integer reals", [](Json& v) { v["originOffset"] = Json::parse("[0,0,0]"); }, true},
      {"integer ms", [](Json& v) { v["timings"]["phases"][0]["ms"] = 3u; }, true},
      {"extra key", [](Json& v) { v["reason"] = "oversized"; }, false},
      {"refusal outcome", [](Json& v) { v["outcome"] = "declined"; }, false},
      {"version as float", [](Json& v) { v["version"] = 1.0; }, false},
      {"two offsets", [](Json& v) { v["originOffset"] = Json::parse("[0,0]"); }, false},
      {"null offset", [](Json& v) { v["originOffset"] = Json::parse("[0,null,0]"); }, false},
      {"float dims",
       [](Json& v) {
         // Only the last of the dims is a float. The integer cell size and origin are fine, as
         // integers pass for reals, so the refusal comes from 8.0 alone.
         v["presentation"]["collisionGrid"] =
             Json::parse(R"({"bufferView":0,"cellSize":1,"dims":[8,8,8.0],"origin":[0,0,0]})");
       },
       false},
      {"float bufferView",
       [](Json& v) {
         // 2.0 is a whole number but is parsed as a float, and that is enough for the refusal.
         v["presentation"]["collisionGrid"] =
             Json::parse(R"({"bufferView":2.0,"cellSize":1,"dims":[8,8,8],"origin":[0,0,0]})");
       },
       false},
      {"basis case", [](Json& v) { v["presentation"]["basis"] = "Fallback"; }, false},
      {"extra presentation member", [](Json& v) { v["presentation"]["heading"] = 1u; }, false},
      {"unknown feature", [](Json& v) { v["excluded"] = Json::parse(R"([{"feature":"teapot","count":1}])"); },
       false},
      {"counts without vertices", [](Json& v) { v["counts"]["before"].erase("vertices"); }, false},
      {"timings without peak", [](Json& v) { v["timings"].erase("peakBytes"); }, false},
      {"negative peak", [](Json& v) { v["timings"]["peakBytes"] = -1; }, false},
      {"fpsSource case", [](Json& v) { v["animation"]["fpsSource"] = "Inferred"; }, false},
      {"blocked as text", [](Json& v) { v["textures"]["missing"][0]["blocked"] = "false"; }, false},
      {"variant third member", [](Json& v) { v["selection"]["variants"][0]["x"] = "y"; }, false},
  };
  for (const auto& c : cases) {
    // A new value for each case, so that one edit cannot spoil the next.
    Json v = finite_value();
    c.edit(v);
    auto read = read_wire_report(v);
    EXPECT_EQ(read.has_value(), c.reads) << c.name;
    if (!read) {
      // The extra parentheses are needed: the preprocessor would otherwise split the macro's
      // arguments at the comma inside the braces.
      EXPECT_EQ(read.error(), (common::Error{common::ErrorKind::corrupt, kNoMatch}));
    }
  }
  // Explicit nulls for reason and detail read as unset, so they vanish when written again. The
  // family, left out here, comes back as null.
  auto refusal = read_wire_report(Json::parse(
      R"({"version":1,"outcome":"corrupt","reason":null,"detail":null,"timings":{"peakBytes":0,"phases":[]}})"));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(scene_report_write(*refusal),
            R"({"version":1,"outcome":"corrupt","family":null,"timings":{"peakBytes":0,"phases":[]}})");
}

// Lists keep their first 256 entries and count the rest: 300 missing textures leave 256 and an
// omitted count of 44, and 257 clips leave 256 and 1. Phases stop at 64.
TEST(ReportBuild, ListsAreCutAndCounted) {
  ConversionContext ctx;
  for (int i = 0; i < 300; ++i)
    ctx.texture_outcomes.push_back({"t" + std::to_string(i) + ".png", "missing", {}, {}, {}, false});
  // A texture without a failure must not be counted. If it were, the omitted count would be 45.
  ctx.texture_outcomes.push_back({"found.png", std::nullopt, {}, {}, {}, false});
  // The first three clips are special: a name of 300 bytes, a negative length and a NaN length.
  // The last two must both become 0 seconds.
  for (int i = 0; i < 257; ++i)
    ctx.clips.push_back({i == 0 ? std::string(300, 'c') : "c", i == 1 ? -1.5 : i == 2 ? kNaN : 2.0});
  // Exactly at the limit nothing is cut, and the omitted count stays unset rather than becoming 0.
  for (int i = 0; i < 256; ++i) ctx.variants.push_back({"set", "choice"});
  for (int i = 0; i < 70; ++i) ctx.phases.push_back({"read", 1, 1});
  ConvertedReport r = build_converted_report(ctx);
  EXPECT_EQ(r.textures.missing.size(), 256u);
  EXPECT_EQ(r.textures.missing[255].reference, "t255.png");
  EXPECT_EQ(r.textures.missing_omitted, 44u);
  EXPECT_EQ(r.animation.clips.size(), 256u);
  EXPECT_EQ(r.animation.clips_omitted, 1u);
  // The cut name keeps 240 bytes and gains an ellipsis, which takes three bytes in UTF-8, so it is
  // 243 bytes long.
  EXPECT_EQ(r.animation.clips[0].name, std::string(240, 'c') + "\xE2\x80\xA6");
  EXPECT_EQ(r.animation.clips[1].seconds, 0.0);
  EXPECT_EQ(r.animation.clips[2].seconds, 0.0);
  EXPECT_EQ(r.selection.variants.size(), 256u);
  EXPECT_EQ(r.selection.variants_omitted, std::nullopt);
  EXPECT_EQ(r.timings.phases.size(), 64u);
  EXPECT_EQ(r.outcome, Outcome::partial);  // missing textures
}

// 240 control characters: each written as \u00XX, 1,440 bytes of text.
std::string control_text(int salt) {
  std::string out;
  // Stays within 0x0E to 0x1F, past the control characters that JSON writes with short escapes
  // such as \n and \t, so each byte really takes six. The salt shifts the sequence, which makes
  // neighbouring entries differ.
  for (int i = 0; i < 240; ++i) out += static_cast<char>(0x0E + (salt + i) % 18);
  return out;
}

std::size_t text_size(const ConvertedReport& r) {
  std::string text;
  write_converted_report(r, text);
  return text.size();
}

// Every list within its 256 entries, the carried ones beside the own clips:
// the text passes its cap, and the clips, then the variants, then the
// missing textures are cut from their ends, no more than it takes.
TEST(ReportBuild, TextsOfControlCharactersAreCutToTheReportLimit) {
  // Each variant holds two such texts, about 2,880 bytes, against 1,440 for a missing texture.
  const auto carrying = [](int missing, int variants) {
    auto carried = std::make_unique<ConvertedReport>();
    for (int i = 0; i < missing; ++i) carried->textures.missing.push_back({false, control_text(i)});
    for (int i = 0; i < variants; ++i)
      carried->selection.variants.push_back({control_text(i), control_text(i + 1)});
    return carried;
  };
  ConversionContext ctx;
  for (int i = 0; i < 256; ++i) ctx.clips.push_back({control_text(i), 1.0});
  // The clips add about 369,000 bytes to the carried lists. Those lists fit on their own, so
  // cutting clips has to be enough and the other lists must come through whole.
  ctx.carried_report = carrying(256, 220);  // 0.95 MB of lists
  ConvertedReport r = build_converted_report(ctx);
  EXPECT_LE(text_size(r), kReportLimit);
  ASSERT_TRUE(r.animation.clips_omitted);
  EXPECT_EQ(r.animation.clips.size() + *r.animation.clips_omitted, 256u);
  EXPECT_EQ(r.animation.clips[0].name, control_text(0));  // from the end
  EXPECT_EQ(r.selection.variants.size(), 220u);
  EXPECT_EQ(r.textures.missing.size(), 256u);
  // Putting a single clip back must break the limit, which proves that no more clips were cut than
  // necessary.
  ConvertedReport one_more = r;
  one_more.animation.clips.push_back({control_text(0), 1.0});
  EXPECT_GT(text_size(one_more), kReportLimit);

  // Carried lists alone past the cap once the clips are gone: the variants go next.
  ctx.carried_report = carrying(256, 256);
  r = build_converted_report(ctx);
  EXPECT_LE(text_size(r), kReportLimit);
  EXPECT_TRUE(r.animation.clips.empty());
  EXPECT_EQ(r.animation.clips_omitted, 256u);
  ASSERT_TRUE(r.selection.variants_omitted);
  EXPECT_EQ(r.selection.variants.size() + *r.selection.variants_omitted, 256u);
  EXPECT_EQ(r.textures.missing.size(), 256u);
  EXPECT_EQ(r.textures.missing_omitted, std::nullopt);

  // Only relocated textures, which no count covers, past the cap: it stays
  // over and says so.
  ConvertedReport relocated;
  for (int i = 0; i < 256; ++i)
    relocated.textures.relocated.push_back({control_text(i), control_text(i), control_text(i)});
  // A false result means the report is still over the limit after everything that may be cut has
  // been cut.
  EXPECT_FALSE(fit_report(relocated));
}

TEST(ReportBuild, FallbacksWithoutMeasurements) {
  ConversionContext ctx;
  ConvertedReport r = build_converted_report(ctx);
  EXPECT_EQ(r.outcome, Outcome::ok);
  EXPECT_EQ(r.bounds.center, (Vec3{0, 0, 0}));
  // The smallest positive normal double: with nothing measured, the radius is still above zero.
  EXPECT_EQ(r.bounds.radius, 2.2250738585072014e-308);
  EXPECT_EQ(r.up_axis.source, UpAxisSource::assumed);
  EXPECT_EQ(r.up_axis.value, UpAxis::pos_y);
  EXPECT_EQ(r.animation.fps_source, FpsSource::none);
  EXPECT_EQ(r.kind, SceneKind::mesh);
  EXPECT_FALSE(r.family);

  // The NaN makes the depth 0, leaving a size of 2 by 2 by 0. The radius is half the diagonal,
  // sqrt(4 + 4) / 2, about 1.414.
  ctx.scene_box = SceneBox{{-1, 0, -1}, {1, 2, kNaN}};
  // A rate of 0 counts as no rate, so fps stays unset.
  ctx.fps = 0.0;
  ctx.yaw_radius = 3.0;
  ctx.stats_after = SceneStats{};
  // Only the statistics after conversion are given, so their 5 draw calls serve as the part count
  // before merging as well.
  ctx.stats_after->draw_calls = 5;
  r = build_converted_report(ctx);
  EXPECT_EQ(r.bounds.center[1], 1.0);
  EXPECT_EQ(r.dimensions.size, (Vec3{2, 2, 0}));
  EXPECT_DOUBLE_EQ(r.bounds.radius, std::sqrt(8.0) / 2);
  EXPECT_EQ(r.bounds.yaw_radius, 3.0);
  EXPECT_FALSE(r.animation.fps);
  EXPECT_EQ(r.merged_parts.after, 5u);
  EXPECT_EQ(r.merged_parts.before, 5u);

  ctx.kind = SceneKind::points;  // no yaw radius for points, nor with robust bounds
  EXPECT_FALSE(build_converted_report(ctx).bounds.yaw_radius);
  ctx.kind = SceneKind::mesh;
  // Given bounds take the place of the scene box: the size is now theirs, with the negative extent
  // raised to 0.
  ctx.bounds = Framing{{0, 0, 0}, 1, {1, -1, 1}, true};
  r = build_converted_report(ctx);
  EXPECT_FALSE(r.bounds.yaw_radius);
  EXPECT_EQ(r.bounds.robust, true);
  EXPECT_EQ(r.dimensions.size, (Vec3{1, 0, 1}));
}

// The file's axis is read with or without a plus sign and in either case. An authored or hinted Z
// is reported as +Y, while a guessed -X stays -X and counts as assumed. An override supplies the
// value itself, and only then is the file's own axis reported beside it.
TEST(ReportBuild, UpAxisAndOutcome) {
  struct Case {
    std::optional<SceneHeader> header;
    WireUpAxis want;
  } cases[] = {
      {SceneHeader{std::nullopt, std::nullopt, "Z", "authored", std::nullopt},
       {UpAxisSource::authored, UpAxis::pos_y, std::nullopt}},
      {SceneHeader{std::nullopt, std::nullopt, "+z", "producer_hint", std::nullopt},
       {UpAxisSource::hinted, UpAxis::pos_y, std::nullopt}},
      {SceneHeader{std::nullopt, std::nullopt, "-X", "guess", std::nullopt},
       {UpAxisSource::assumed, UpAxis::neg_x, std::nullopt}},
      {SceneHeader{std::nullopt, std::nullopt, "-Y", "authored", UpAxis::pos_z},
       {UpAxisSource::override_, UpAxis::pos_z, UpAxis::neg_y}},
  };
  for (const auto& c : cases) {
    ConversionContext ctx;
    ctx.scene_header = c.header;
    WireUpAxis got = build_converted_report(ctx).up_axis;
    EXPECT_EQ(got.source, c.want.source);
    EXPECT_EQ(got.value, c.want.value);
    EXPECT_EQ(got.file_value, c.want.file_value);
  }
  ConversionContext ctx;
  ctx.tangents_generated = 2;
  // A note with a count of 0 must leave no entry. Neither it nor the generated tangents may turn
  // the outcome partial, whereas the unmet budget below does so alone.
  ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, std::nullopt, std::nullopt, 0);
  ConvertedReport zero_count = build_converted_report(ctx);
  EXPECT_TRUE(zero_count.excluded.empty());
  EXPECT_EQ(zero_count.outcome, Outcome::ok);
  ctx.budget_unmet = true;
  EXPECT_EQ(build_converted_report(ctx).outcome, Outcome::partial);
}

// Counts of the same feature are added up: 1 from the context and 2 carried give 3 hidden nodes.
// Where both name a family the carried one wins, and carried values also fill in what the context
// has not set.
TEST(ReportBuild, CarriedReportIsFoldedIn) {
  ConversionContext ctx;
  ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, std::nullopt, std::nullopt, 1);
  ctx.add_note(FeatureCategory::excluded, NoteCode::lod_level, std::nullopt, std::nullopt, 3);
  ctx.family = Family::gltf;
  ctx.anti_aliased = std::nullopt;
  auto carried = std::make_unique<ConvertedReport>();
  carried->excluded = {{Feature::hidden_node, 2}};
  carried->family = Family::usd;
  carried->anti_aliased = true;
  carried->origin_offset = {1, 2, 3};
  carried->counts.before.nodes = 9;
  ctx.carried_report = std::move(carried);
  ConvertedReport r = build_converted_report(ctx);
  ASSERT_EQ(r.excluded.size(), 2u);
  // The lod_level note is reported as lod_sibling. It comes first although it was added second, so
  // the list does not follow the order of adding.
  EXPECT_EQ(r.excluded[0].feature, Feature::lod_sibling);
  EXPECT_EQ(r.excluded[0].count, 3u);
  EXPECT_EQ(r.excluded[1].feature, Feature::hidden_node);
  EXPECT_EQ(r.excluded[1].count, 3u);
  EXPECT_EQ(r.family, Family::usd);
  EXPECT_EQ(r.anti_aliased, true);
  EXPECT_EQ(r.origin_offset, (Vec3{1, 2, 3}));
  EXPECT_EQ(r.counts.before.nodes, 9u);
  EXPECT_EQ(r.outcome, Outcome::partial);
}

// Only a declined job has a reason here, and a usage failure yields no report at all. A fault
// always yields one, even with an empty detail.
TEST(ReportBuild, Refusals) {
  ConversionContext ctx;
  ctx.family = Family::ply;
  auto declined =
      refusal_from_failure(ctx, JobFailure::declined(RefusalReason::oversized, std::string(300, 'x')));
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->outcome, Outcome::declined);
  EXPECT_EQ(declined->reason, RefusalReason::oversized);
  // 240 bytes of the 300 plus the three-byte ellipsis, the same cut as for clip names.
  EXPECT_EQ(declined->detail->size(), 243u);
  auto corrupt = refusal_from_failure(ctx, JobFailure::corrupt("bad"));
  EXPECT_EQ(corrupt->outcome, Outcome::corrupt);
  EXPECT_FALSE(corrupt->reason);
  EXPECT_FALSE(refusal_from_failure(ctx, JobFailure::usage("x")));
  RefusalReport panic = refusal_from_fault(ctx, "");
  EXPECT_EQ(panic.outcome, Outcome::panic);
  EXPECT_EQ(panic.detail, "");
  EXPECT_EQ(panic.family, Family::ply);
}

// References and found names keep only what follows the last slash or backslash, so "dir/" becomes
// empty. The via text is passed on unchanged, the blocked flag is dropped, and the omitted count
// is spelled missingOmitted, unlike in the text form.
TEST(Carried, ReviewValueNamesNoDirectories) {
  ConvertedReport r;
  r.textures.missing = {{false, "a/b/c.png"}, {false, "dir/"}, {false, "plain.png"}, {false, "x\\y.png"}};
  r.textures.relocated = {{"f/found.png", "r/ref.png", "via/route"}};
  r.textures.missing_omitted = 3;
  Json value = carried_report_value(r);
  EXPECT_EQ(
      common::write_json_value(value["textures"]),
      R"({"missing":[{"reference":"c.png"},{"reference":""},{"reference":"plain.png"},{"reference":"y.png"}],)"
      R"("missingOmitted":3,"relocated":[{"found":"found.png","reference":"ref.png","via":"via/route"}]})");
}

}  // namespace
}  // namespace rovuvirod::scene::job
