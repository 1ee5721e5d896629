// The schema readers' error messages.
#include "rovuvirod/usd_schemas/errors.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd_schemas::lib {
namespace {

using C = SchemaError::Code;
namespace sdf = ::rovuvirod::usd::sdf;
namespace tf = ::rovuvirod::usd::tf;

// Starts from an empty string, so the tests compare exactly what fmt_error writes for one error.
std::string shown(const SchemaError& e) {
  std::string out;
  fmt_error(e, out);
  return out;
}

// The arguments after the code are positional, and each row uses distinct values so that a swapped
// pair shows in the text. MaskSize with {3, 8, 2} has to print mask 3, array 8 and element size 2,
// in that order. Codes made without arguments print a fixed sentence.
TEST(SchemaErrors, MessagesFillTheirTemplates) {
  const sdf::Path mesh = sdf::Path::from_text_unchecked("/World/Mesh");
  const sdf::Path skel = sdf::Path::from_text_unchecked("/World/Skel");
  const std::pair<SchemaError, std::string> cases[] = {
      {SchemaError::make(C::NotXformOpKind, {std::string("xformOp:shear")}),
       "`xformOp:shear` is not an xformOp kind"},
      {SchemaError::make(C::SingularXformOp, {std::string("!invert!xformOp:scale")}),
       "xformOp `!invert!xformOp:scale` matrix is singular and cannot be inverted"},
      {SchemaError::make(C::WrongRotation,
                         {mesh, std::string_view("rotateXYZ"), std::string_view("rotateZYX")}),
       "/World/Mesh rotates with `rotateXYZ`, not the `rotateZYX` asked for"},
      {SchemaError::make(C::MaskSize, {uint64_t{3}, uint64_t{8}, uint64_t{2}}),
       "a mask of 3 elements does not fit an array of 8 values at element size 2"},
      {SchemaError::make(C::ElementSizeTooSmall, {mesh, int32_t{-2}}),
       "primvar /World/Mesh has element size -2, which must be at least 1"},
      {SchemaError::make(C::IndicesOnScalar, {mesh, tf::Token::from_str("float")}),
       "primvar /World/Mesh of type `float` is not an array, so it takes no indices"},
      {SchemaError::make(C::TetrahedronIndex, {uint64_t{4}, mesh, int32_t{-1}, uint64_t{10}}),
       "tetrahedron 4 of /World/Mesh has vertex index -1, outside the mesh's 10 points"},
      {SchemaError::make(C::ElementsForInstances, {mesh, uint64_t{2}, uint64_t{3}}),
       "/World/Mesh holds 2 elements for 3 instances"},
      {SchemaError::make(C::SkinningQuerySkeleton, {mesh, skel}),
       "the skinning query of /World/Mesh was not built for skeleton /World/Skel"},
      {SchemaError::make(C::EmptyVolumeFieldName), "Volume field name must not be empty"},
      {SchemaError::make(C::EmptyLabelsTaxonomy), "Labels query taxonomy must not be empty"},
      {SchemaError::make(C::EmptyLabelsInterval), "Labels query interval must not be empty"},
      {SchemaError::make(C::EmptyPhysicsIncludePaths), "Physics parse include paths must not be empty"},
      {SchemaError::make(C::BakeExtentsFailed),
       "a skinning bake committed its geometry but failed to update extents"},
      {SchemaError::make(C::BakeExtentsHintsFailed),
       "a skinning bake committed its geometry and extents but failed to update extents hints"},
  };
  // The comparison is of whole strings, so a changed backquote or comma in a template fails here
  // too.
  for (const auto& [error, message] : cases) EXPECT_EQ(shown(error), message);
}

TEST(SchemaErrors, IndexReports) {
  auto report = std::make_shared<IndexReport>();
  // An entry is {position, index}, while the text names the index first: {1, 7} prints as "index 7
  // at position 1".
  report->entries = {{1, 7}, {3, -1}};
  report->bad = 2;
  report->length = 4;
  report->element_size = 1;
  std::string text;
  fmt_index_report(*report, text);
  EXPECT_EQ(text,
            "2 indices outside 4 values at element size 1: index 7 at position 1; index -1 at position 3;");
  // Only the recorded entries are written, with the whole count.
  auto many = std::make_shared<IndexReport>();
  // Five entries stand against a count of 12 below. The writer lists what entries holds and takes
  // the leading number from bad, so the two need not agree.
  for (uint64_t i = 0; i < 5; ++i) many->entries.push_back({i, 100});
  many->bad = 12;
  many->length = 9;
  many->element_size = 3;
  // BadIndices takes the primvar's path and a shared pointer to the report. Its message is
  // "primvar", the path and "has", followed by the same text that fmt_index_report gives for the
  // report alone.
  EXPECT_EQ(
      shown(SchemaError::make(C::BadIndices, {sdf::Path::from_text_unchecked("/M.primvars:st"), many})),
      "primvar /M.primvars:st has 12 indices outside 9 values at element size 3: index 100 at position 0; "
      "index 100 at position 1; index 100 at position 2; index 100 at position 3; index 100 at position 4;");
}

// An error of the usd layer turns into a SchemaError with the code Usd. The wrapper adds no prefix
// or text of its own, so the display of both is equal.
TEST(SchemaErrors, WrappedUsdErrorShowsAsItself) {
  usd::usd::Error inner(usd::usd::Error::Message{"layer a.usda did not parse"});
  const SchemaError wrapped(inner);
  EXPECT_EQ(wrapped.code(), C::Usd);
  EXPECT_EQ(shown(wrapped), inner.display());
  // The kind passes through as well, so a caller that branches on it gets the same answer from the
  // wrapped error as from the inner one.
  EXPECT_EQ(wrapped.error_kind(), inner.error_kind());
}

}  // namespace
}  // namespace rovuvirod::usd_schemas::lib
