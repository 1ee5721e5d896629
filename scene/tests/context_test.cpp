/*
 * Checks how a ConversionContext gathers what happened during a conversion and how it reports it.
 * add_note appends to notes and adds its count to tallies under a category and code.
 * feature_tallies then folds the codes of one category into features and adds counts held in other
 * fields, such as simplifications and texture_outcomes. notes_text prints simplifications and
 * notes as lines. The name tables and cap_text, which shortens long text, are checked on their
 * own.
 */
#include "rovuvirod/scene/context.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace rovuvirod::scene::job {
namespace {

// U+2026 in UTF-8. Its three bytes come on top of the 240 kept, so a capped text can reach 243
// bytes.
const std::string kEllipsis = "\xE2\x80\xA6";

TEST(CapText, CutsAtCharacterBoundary) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::string(240, 'a') + kEllipsis},
      // byte 240 is the second byte of "é": the cut moves back to 239
      {std::string(239, 'a') + "\xC3\xA9" + "zz", std::string(239, 'a') + kEllipsis},
      // a four-byte character starting at 238
      {std::string(238, 'a') + "\xF0\x9F\x98\x80" + "z", std::string(238, 'a') + kEllipsis},
  };
  // Prints the input length on failure, which is enough to tell the cases apart.
  for (const auto& c : cases) EXPECT_EQ(cap_text(c.in), c.want) << c.in.size();
}

TEST(Notes, VocabularyIsConsistent) {
  int log_only = 0;
  for (std::size_t i = 0; i < kNoteCodeCount; ++i)
    if (!feature_of(static_cast<NoteCode>(i))) ++log_only;
  // Codes without a feature reach the log but no feature list. Adding a code without a feature, or
  // giving one of these a feature, changes this number.
  EXPECT_EQ(log_only, 20);
  for (std::size_t i = 0; i < kFeatureCount; ++i)
    EXPECT_EQ(feature_from_name(name(static_cast<Feature>(i))), static_cast<Feature>(i));
  EXPECT_EQ(name(NoteCode::carried_report_ignored), "carried_report_ignored");
  // Pins the numeric value, so inserting or reordering codes before this one fails here.
  EXPECT_EQ(static_cast<int>(NoteCode::carried_report_ignored), 9);
  EXPECT_EQ(name(NoteCode::vertex_colour_unlit), "vertex_colour_unlit");
  EXPECT_EQ(feature_of(NoteCode::usd_purpose_fallback), Feature::usd_purpose_proxy);
  EXPECT_EQ(feature_of(NoteCode::frame_rate), Feature::animation_resampled);
  EXPECT_EQ(name(Feature::tangents), "tangents");
  // Lookup is case-sensitive, and an unknown name yields an empty result.
  EXPECT_FALSE(feature_from_name("Tangents"));
}

TEST(Notes, CapKeepsCountingPastTheLimit) {
  ConversionContext ctx;
  // Each call leaves the count out and adds 1, hence the tally of 4097 below.
  for (int i = 0; i < 4097; ++i)
    ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, "n", std::nullopt);
  // A code first seen after the list is full still gets its tally, here 3, though its note is not
  // kept.
  ctx.add_note(FeatureCategory::excluded, NoteCode::lod_level, std::nullopt, std::string("late"), 3);
  EXPECT_EQ(ctx.notes.size(), kNoteCap);
  auto list = ctx.feature_tallies(FeatureCategory::excluded);
  ASSERT_EQ(list.size(), 2u);
  // lod_sibling leads despite being added last and having the smaller count, so the list follows
  // neither insertion nor size.
  EXPECT_EQ(list[0], std::make_pair(Feature::lod_sibling, uint64_t{3}));
  EXPECT_EQ(list[1], std::make_pair(Feature::hidden_node, uint64_t{4097}));
}

TEST(Notes, ZeroCountCreatesTheTallyAndKeepsTheNote) {
  ConversionContext ctx;
  ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(ctx.notes.size(), 1u);
  // at() throws on a missing key, so this tells a tally of zero from no tally.
  EXPECT_EQ((ctx.tallies.at({FeatureCategory::excluded, NoteCode::hidden_node})), 0u);
}

TEST(Notes, FeatureListsMergeCodesAndAddRunCounts) {
  ConversionContext ctx;
  // Both codes map to usd_purpose_proxy, so the excluded list shows 2 + 5 = 7.
  ctx.add_note(FeatureCategory::excluded, NoteCode::usd_purpose_fallback, std::nullopt, std::nullopt, 2);
  ctx.add_note(FeatureCategory::excluded, NoteCode::usd_purpose_proxy, std::nullopt, std::nullopt, 5);
  ctx.add_note(FeatureCategory::excluded, NoteCode::posed_at_t0, std::nullopt, std::nullopt);  // log only
  ctx.add_note(FeatureCategory::approximated, NoteCode::normals, std::nullopt, std::nullopt);
  ctx.add_note(FeatureCategory::unsupported, NoteCode::normals, std::nullopt, std::nullopt);
  ctx.add_note(FeatureCategory::approximated, NoteCode::triangles_simplified, std::nullopt, std::nullopt);
  // Three entries plus the one triangles_simplified note above give 4.
  ctx.simplifications.resize(3);
  // A set rate counts as one animation_resampled, without a note.
  ctx.resampled_fps = 24.0;
  // "a" gives one texture_downscaled; "d" and "e" give two texture_dropped.
  ctx.texture_outcomes = {
      {"a", std::nullopt, PixelSize{100, 100}, PixelSize{50, 100}, {}, false},  // downscaled
      {"b", std::nullopt, PixelSize{100, 100}, std::nullopt, {}, false},  // no output size: not downscaled
      {"c", "missing", std::nullopt, std::nullopt, {}, false},            // missing is never dropped
      {"d", "dropped", PixelSize{8, 8}, std::nullopt, {}, false},
      {"e", "corrupt", std::nullopt, std::nullopt, {}, false},
  };
  ctx.tangents_generated = 4;

  using L = std::vector<std::pair<Feature, uint64_t>>;
  // The parentheses are needed: braces do not shield commas from the macro.
  EXPECT_EQ(ctx.feature_tallies(FeatureCategory::excluded), (L{{Feature::usd_purpose_proxy, 7}}));
  // normals was noted first but is listed last.
  EXPECT_EQ(ctx.feature_tallies(FeatureCategory::approximated), (L{{Feature::triangles_simplified, 4},
                                                                   {Feature::texture_downscaled, 1},
                                                                   {Feature::texture_dropped, 2},
                                                                   {Feature::animation_resampled, 1},
                                                                   {Feature::normals, 1}}));
  EXPECT_EQ(ctx.feature_tallies(FeatureCategory::unsupported), (L{{Feature::normals, 1}}));
  EXPECT_EQ(ctx.feature_tallies(FeatureCategory::synthesized), (L{{Feature::tangents, 4}}));
}

TEST(Notes, EmptyContextHasEmptyListsAndPrintsNothing) {
  ConversionContext ctx;
  for (int c = 0; c < 4; ++c) EXPECT_TRUE(ctx.feature_tallies(static_cast<FeatureCategory>(c)).empty());
  EXPECT_EQ(ctx.notes_text(), "");
}

TEST(Notes, PrintedLines) {
  ConversionContext ctx;
  ctx.simplifications.push_back({"chair", "sloppy", 1200, 300, 0.0123f});
  ctx.add_note(FeatureCategory::approximated, NoteCode::posed_at_t0, std::nullopt, std::string("posed"));
  ctx.add_note(FeatureCategory::excluded, NoteCode::hidden_node, "Lamp", std::nullopt);
  ctx.add_note(FeatureCategory::synthesized, NoteCode::normals, std::string(300, 'x'), std::string("made"));
  // Simplifications print before notes. A missing name prints as a dash, while a missing detail
  // leaves a trailing space.
  EXPECT_EQ(ctx.notes_text(),
            "simplified chair 1200\u2192300 sloppy error 0.0123\n"
            "note approximated posed_at_t0 (log only) - posed\n"
            "note excluded hidden_node Lamp \n"
            "note synthesized normals " +
                std::string(240, 'x') + kEllipsis + " made\n");
}

TEST(Notes, SimplifiedErrorRoundsToFourPlacesAsPrintfDoes) {
  // Ties (odd multiples of 1/32) go to the even digit; a carry reaches the
  // integer part.
  const std::pair<float, std::string_view> cases[] = {
      {0.0f, "0.0000"},        {0.03125f, "0.0312"},
      {0.09375f, "0.0938"},    {0.15625f, "0.1562"},
      {0.99996f, "1.0000"},    {0.00004999f, "0.0000"},
      {0.00005001f, "0.0001"}, {1234.5678f, "1234.5677"},
      {-0.25f, "-0.2500"},     {3.0e38f, "300000000549775575777803994281145270272.0000"},
  };
  // 0.03125 lies midway between 0.0312 and 0.0313 and takes the even 2; 1234.5678f is stored as
  // about 1234.56775, hence the final 7. The largest case needs 39 integer digits, with no
  // exponent form.
  for (const auto& [error, text] : cases) {
    ConversionContext ctx;
    ctx.simplifications.push_back({"m", "permissive", 10, 2, error});
    EXPECT_EQ(ctx.notes_text(), "simplified m 10\u21922 permissive error " + std::string(text) + "\n")
        << error;
  }
}

}  // namespace
}  // namespace rovuvirod::scene::job
