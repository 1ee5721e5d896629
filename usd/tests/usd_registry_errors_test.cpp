// The schema registry's error messages and debug texts.
#include "rovuvirod/usd/usd/registry_errors.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::usd {
namespace {

using E = SchemaRegistryError;
using A = ApplyApiSchemaError;

tf::Token tok(std::string_view s) {
  return tf::Token::from_str(s);
}

// Compares whole messages, so any change of wording has to be made here too.
TEST(RegistryErrors, EveryRegistryMessage) {
  const sdf::Path path = sdf::Path::from_text_unchecked("/Mesh.points");
  // Causes are held through shared pointers to const errors, so this one can be nested in several
  // outer errors without being copied.
  const auto inner =
      std::make_shared<const E>(E::PlugInfoNotNameList{"apiSchemaCanOnlyApplyTo", vt::ValueType::Token});
  const auto kind = std::make_shared<const kind::KindError>(
      kind::KindError::Duplicate{"model", kind::KindOwner::built_in(), kind::KindOwner::source("usdGeom")});
  // The cases with a null cause print their own sentence alone. Schema instead appends its cause
  // after a colon, Kind prints just the text of the kind error, and a path parse error converts to
  // the registry error without a wrapper.
  const std::pair<E, std::string> cases[] = {
      {E::Schematics{"usdGeom", nullptr}, "Unable to read schematics for schema family usdGeom"},
      {E::Manifest{"usdGeom", nullptr}, "Unable to read manifest for schema family usdGeom"},
      {E::Schema{"FooAPI", "usdGeom", inner},
       "Unable to read schema FooAPI of family usdGeom: plug info apiSchemaCanOnlyApplyTo must be a list of "
       "names, not "
       "a Token"},
      {E::MissingSchemaKind{}, "schemaKind is required"},
      {E::UnknownSchemaKind{"weird"}, "Unknown schemaKind weird"},
      {E::ExtraPlugInfoNotDictionary{vt::ValueType::Int},
       "customData.extraPlugInfo must be a dictionary, not a Int"},
      {E::InvalidIdentifier{"A_01", "usdGeom"},
       "Schema identifier A_01 of family usdGeom is not a valid identifier"},
      {E::DuplicateFamily{"usd"}, "Schema family usd is already registered"},
      {E::DuplicateMetadataField{tok("upAxis"), "usdGeom", "usdShade"},
       "Metadata field upAxis is declared by both usdGeom and usdShade"},
      {E::Kind{kind}, "kind `model` is declared by the built-in hierarchy and again by `usdGeom`"},
      {E::ReservedField{path, "usdGeom", "custom"},
       "/Mesh.points of family usdGeom declares the reserved field custom"},
      {E::UnknownValueType{path, "usdGeom", "point9f"},
       "/Mesh.points of family usdGeom declares the unknown value type point9f"},
      {E::Authoring{"usdGeom", nullptr}, "Unable to author the schematics of family usdGeom"},
      {E::DuplicateIdentifier{"Mesh", "usdSkel"},
       "Duplicate schema identifier Mesh registering family usdSkel"},
      {E::MissingManifestEntry{"Mesh"}, "No manifest entry for schema Mesh"},
      {E::MissingSchematics{"Mesh"}, "No schematics registered for schema Mesh"},
      {E::MissingClassPrim{"Mesh", "usdGeom"},
       "No class prim for schema Mesh in the schematics of family usdGeom"},
      {sdf::PathParseError{"/a b", "bad character", 2}, "invalid path /a b: bad character (at byte 2)"},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.display(), message);
  // Nesting: a Schema around a Schema ends with its cause's whole message.
  E outer(E::Schema{"BarAPI", "usdShade", std::make_shared<const E>(E::Schema{"FooAPI", "usdGeom", inner})});
  EXPECT_EQ(outer.display(),
            "Unable to read schema BarAPI of family usdShade: Unable to read schema FooAPI of family "
            "usdGeom: plug info "
            "apiSchemaCanOnlyApplyTo must be a list of names, not a Token");
}

// The second argument picks the layout, false for one line and true for the indented form.
TEST(RegistryErrors, DebugTexts) {
  std::string one_line;
  // Text is appended to the string that is passed in, so each check starts with a fresh one.
  E(E::DuplicateMetadataField{tok("upAxis"), "usdGeom", "usdShade"}).fmt_debug(one_line, false);
  EXPECT_EQ(one_line,
            "DuplicateMetadataField { field: \"upAxis\", first: \"usdGeom\", second: \"usdShade\" }");
  std::string pretty;
  E(E::DuplicateIdentifier{"Mesh", "usdSkel"}).fmt_debug(pretty, true);
  // In the indented form each field stands on its own line with four spaces and a trailing comma,
  // the last one included. No newline follows the closing brace.
  EXPECT_EQ(pretty, "DuplicateIdentifier {\n    identifier: \"Mesh\",\n    family: \"usdSkel\",\n}");
  std::string unit;
  E(E::MissingSchemaKind{}).fmt_debug(unit, false);
  // An error without fields prints as its bare name, with no braces.
  EXPECT_EQ(unit, "MissingSchemaKind");
  std::string nested;
  E(E::Kind{
        std::make_shared<const kind::KindError>(kind::KindError::Cycle{"a", kind::KindOwner::source("x")})})
      .fmt_debug(nested, false);
  // An error that wraps a single value uses round brackets and prints the wrapped error in its own
  // debug form. The origin is nested in the same way.
  EXPECT_EQ(nested, "Kind(Cycle { kind: \"a\", origin: Source(\"x\") })");
}

// These messages are built from the tokens and paths stored in the error, so the expected texts
// show which details each case must carry.
TEST(RegistryErrors, ApplyApiSchemaMessages) {
  // The allowed types print as a quoted, comma-separated list in square brackets, even when there
  // is just one. The expected Stage text is taken from the stage error itself, so its wording can
  // change without touching this test.
  const std::pair<A, std::string> cases[] = {
      {A::NoPrim{sdf::Path::from_text_unchecked("/World/Gone")},
       "no prim at /World/Gone to apply an API schema to"},
      {A::NotAppliedApi{tok("ModelAPI")}, "ModelAPI is not an applied API schema"},
      {A::MissingInstanceName{tok("CollectionAPI")},
       "multiple-apply schema CollectionAPI needs an instance name"},
      {A::UnexpectedInstanceName{tok("MotionAPI"), tok("x")},
       "single-apply schema MotionAPI takes no instance name, got x"},
      {A::DisallowedInstanceName{tok("CollectionAPI"), tok("bad")},
       "bad is not an allowed instance name for CollectionAPI"},
      {A::NotApplicable{tok("VisibilityAPI"), {tok("Imageable")}},
       "VisibilityAPI can only be applied to [\"Imageable\"]"},
      {A::NotApplicable{tok("XAPI"), {tok("Mesh"), tok("Points")}},
       "XAPI can only be applied to [\"Mesh\", \"Points\"]"},
      {A::Stage{pcp::StageError(pcp::StageError::EditRejected{"read-only"})},
       pcp::StageError(pcp::StageError::EditRejected{"read-only"}).display()},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.display(), message);
  // The names are the spellings of the enumerators, so renaming one of these also changes the text
  // checked here.
  EXPECT_EQ(name(EditArcKind::Reference), "Reference");
  EXPECT_EQ(name(EditArcKind::Specialize), "Specialize");
}

}  // namespace
}  // namespace rovuvirod::usd::usd
