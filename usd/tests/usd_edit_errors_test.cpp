// Messages and structural forms of the authoring errors, and how the
// library error carries them.
#include "rovuvirod/usd/usd/edit_errors.h"

#include <gtest/gtest.h>

#include "rovuvirod/usd/usd/error.h"

namespace rovuvirod::usd::usd {
namespace {

// Unchecked construction lets the tables hold paths that the errors complain about, such as the
// relative A and B below.
sdf::Path P(std::string_view t) {
  return sdf::Path::from_text_unchecked(t);
}

using ET = EditTargetError;
using NE = NamespaceEditError;

// Each row builds one error and gives its exact message. The order of the initializers matters
// where two fields have the same type: DeclarationConflict takes the composed type before the
// declared one, SpecTypeMismatch the found spec type before the expected one, and
// NonCanonicalLayer the given identifier before the resolver's spelling. Swapping a pair would
// still compile and only the text would show it.
TEST(EditErrors, EditTargetMessages) {
  const struct {
    ET error;
    const char* message;
  } cases[] = {
      {ET::NoPrim{P("/A")}, "no prim composes at /A"},
      {ET::PrototypeAuthoring{P("/__Prototype_1")},
       "authoring to an instancing prototype is not allowed: /__Prototype_1"},
      {ET::InstanceProxyAuthoring{P("/I/C")}, "authoring to an instance proxy is not allowed: /I/C"},
      {ET::TargetInPrototype{P("/__Prototype_1/X")},
       "a target cannot name a prototype or an object within one: /__Prototype_1/X"},
      {ET::DeclarationConflict{"double", "float", P("/A.x")},
       "/A.x composes as double but the edit-target layer declares it float"},
      {ET::SpecTypeMismatch{sdf::SpecType::Relationship, sdf::SpecType::Attribute, P("/A.x")},
       "/A.x is a Relationship spec where a Attribute spec was expected"},
      {ET::SetterOnlyField{"references"},
       "field references is authored through its own setter, not as metadata"},
      {ET::SinkRejected{"full"}, "edit rejected by sink: full"},
      {pcp::StageError(pcp::StageError::ClipLayer{"clip.usda", nullptr}),
       "failed to load clip layer clip.usda"},
      {ET::InvalidIdentifier{"variant set", "1x"}, "invalid variant set 1x: must be a valid identifier"},
      {ET::LayerNotInStage{"a.usda"}, "layer a.usda is not in the stage"},
      {ET::NonCanonicalLayer{"./a.usda", "/s/a.usda"},
       "layer identifier ./a.usda is not canonical under the stage's resolver, which spells it /s/a.usda"},
      {ET::TargetMoved{}, "the edit target moved while the batch was open"},
      {ET::ForeignProperty{P("/A.x")}, "property /A.x belongs to another stage than the batch"},
      {ET::SchemaChangedUnderQueue{P("/A")},
       "a queued property under /A was planned against a schema the batch changes"},
      {ET::UnplannableQueue{P("/A")}, "the effect of the batch's queued specs on /A cannot be planned"},
      {ET::ChangedDuringBatch{P("/A")}, "/A changed while the batch was open"},
      {ET::DuplicateProperty{P("/A.x")}, "property /A.x appears more than once in the batch"},
      {ET::DuplicateLayer{"a.usda"}, "layer a.usda appears more than once in the batch"},
      {ET::NoArcToAuthor{ET::ArcKind::Specialize, P("/A")}, "prim /A has no Specialize arc to author into"},
      {ET::ForeignEditTarget{}, "edit target belongs to a different stage"},
      {ET::AuthoringStackUnavailable{"a.usda"},
       "edit target authoring stack unavailable: layer a.usda cannot be loaded"},
      {ET::OutsideEditTarget{P("/B")}, "path /B is outside the current edit target"},
      {ET::VariantSelectsNothing{P("/A"), "look"}, "variant set look on /A selects no variant"},
      {ET::StageMetadataLayer{"sub.usda"},
       "stage metadata can only be authored on the root or session layer, not edit-target layer sub.usda"},
  };
  // The pcp::StageError row converts to the edit-target error and keeps its own message without a
  // prefix. Its null cause does not affect the text.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.message);
}

// The last row wraps an edit-target error, and the wrapper adds nothing: the message is the same
// as for the bare NoPrim error. DestinationUnderSource takes the destination first and then the
// source.
TEST(EditErrors, NamespaceEditMessages) {
  const struct {
    NE error;
    const char* message;
  } cases[] = {
      {NE::NothingStaged{}, "no namespace edits staged"},
      {NE::SourceNotAbsolute{P("A")}, "source path A is not an absolute prim or property path"},
      {NE::DestinationInvalid{P("B")}, "destination path B is not a valid absolute object path"},
      {NE::PseudoRootEdit{}, "cannot namespace-edit the pseudo-root"},
      {NE::NothingAtSource{P("/A")}, "nothing composed at the source path /A"},
      {NE::DestinationExists{P("/B")}, "an object already exists at the destination /B"},
      {NE::NotRepresentable{P("/A")}, "the requested edits cannot be represented as valid relocates (at /A)"},
      {NE::DestinationUnderSource{P("/A/B"), P("/A")},
       "destination /A/B is the source or a descendant of /A"},
      {NE::WrongNamespaceKind{}, "path is the wrong namespace kind for this edit (prim vs property)"},
      {NE::RelocateNotAuthorable{P("/A")},
       "the edit at /A would need a relocate the current edit target cannot author"},
      {ET(ET::NoPrim{P("/A")}), "no prim composes at /A"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.message);
}

// The debug form depends on the shape of the variant: named fields print in braces, a variant
// without fields prints as its bare name, and a wrapper prints its name with the inner error in
// parentheses. The message form shows none of these names.
TEST(EditErrors, StructuralFormsAndTheLibraryError) {
  std::string out;
  // Paths print without quotes here, unlike the string in SinkRejected below.
  NE(NE::DestinationUnderSource{P("/A/B"), P("/A")}).fmt_debug(out, false);
  EXPECT_EQ(out, "DestinationUnderSource { destination: /A/B, source: /A }");
  // The string is reused, so it is emptied before each call to compare one error at a time.
  out.clear();
  NE(NE::PseudoRootEdit{}).fmt_debug(out, false);
  EXPECT_EQ(out, "PseudoRootEdit");
  out.clear();
  ET(ET::SinkRejected{"full"}).fmt_debug(out, false);
  EXPECT_EQ(out, "SinkRejected { error: \"full\" }");
  out.clear();
  // Two levels show up in the structural text, although the message of the same error would be
  // that of TargetMoved alone.
  NE(ET(ET::TargetMoved{})).fmt_debug(out, false);
  EXPECT_EQ(out, "EditTargetFailure(TargetMoved)");

  // The library error follows the same rule one level up: the message passes through unchanged,
  // and the debug form adds the name NamespaceEdit around the inner variant.
  const Error wrapped(NE(NE::NothingStaged{}));
  EXPECT_EQ(wrapped.display(), "no namespace edits staged");
  out.clear();
  wrapped.fmt_debug(out, false);
  EXPECT_EQ(out, "NamespaceEdit(NothingStaged)");
  EXPECT_EQ(Error(ET(ET::LayerNotInStage{"a.usda"})).display(), "layer a.usda is not in the stage");
  // A wrapping variant shows its inner error as its source.
  const NE nested(ET(ET::TargetMoved{}));
  // The assertion stops the test on a null source, since the next line dereferences it.
  ASSERT_NE(nested.source(), nullptr);
  EXPECT_EQ(nested.source()->display(), "the edit target moved while the batch was open");
}

}  // namespace
}  // namespace rovuvirod::usd::usd
