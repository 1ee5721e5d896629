// The errors of authoring through a stage: choosing and using an edit
// target (EditTargetError) and namespace edits (NamespaceEditError). Each
// variant has its fixed message; a variant wrapping another error shows
// that error's message unchanged.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/usd/registry_errors.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::usd {

// Holds exactly one alternative in v; the wrapped library errors sit in it by value next to the
// cases of its own, so one type carries a failure from any of those layers. Construction picks the
// alternative by type, and the overrides below are the tf::DynError view of that choice. The case
// structs that carry a path or text are distinct types even where their members match, so the type
// alone tells such cases apart.
class EditTargetError final : public tf::DynError {
 public:
  using Path = sdf::Path;
  struct NoPrim {
    Path path;
  };
  struct PrototypeAuthoring {
    Path path;
  };
  struct InstanceProxyAuthoring {
    Path path;
  };
  struct TargetInPrototype {
    Path path;
  };
  struct DeclarationConflict {
    std::string composed, declared;
    Path path;
  };
  struct SpecTypeMismatch {
    // Both members have one type, so swapped initialisers still compile: the type found comes
    // first, the expected one second.
    sdf::SpecType found, expected;
    Path path;
  };
  struct SetterOnlyField {
    std::string field;
  };
  struct SinkRejected {
    // Only text is kept here; the rejecting error's own type does not travel with it.
    std::string error;
  };
  struct InvalidIdentifier {
    // A view, not a copy: the text behind it must outlive this error and its copies, as a string
    // literal does. The name beside it is owned.
    std::string_view kind;
    std::string name;
  };
  struct LayerNotInStage {
    std::string identifier;
  };
  struct NonCanonicalLayer {
    std::string identifier, resolver_form;
  };
  struct TargetMoved {};
  struct ForeignProperty {
    Path path;
  };
  struct SchemaChangedUnderQueue {
    Path path;
  };
  struct UnplannableQueue {
    Path path;
  };
  struct ChangedDuringBatch {
    Path path;
  };
  struct DuplicateProperty {
    Path path;
  };
  struct DuplicateLayer {
    std::string identifier;
  };
  // Has the same enumerators in the same order as EditArcKind, so the values agree (Payload is 1
  // in both), but they are separate types and need an explicit cast.
  enum class ArcKind : uint8_t { Reference, Payload, Inherit, Specialize };
  struct NoArcToAuthor {
    ArcKind arc;
    Path path;
  };
  struct ForeignEditTarget {};
  struct AuthoringStackUnavailable {
    std::string identifier;
  };
  struct OutsideEditTarget {
    Path path;
  };
  struct VariantSelectsNothing {
    Path prim;
    std::string set;
  };
  struct StageMetadataLayer {
    std::string identifier;
  };

  using Variant =
      std::variant<sdf::PathParseError, NoPrim, PrototypeAuthoring, InstanceProxyAuthoring, TargetInPrototype,
                   sdf::SpecError, vt::CastError, DeclarationConflict, SpecTypeMismatch, SetterOnlyField,
                   SinkRejected, pcp::StageError, ApplyApiSchemaError, InvalidIdentifier, LayerNotInStage,
                   NonCanonicalLayer, TargetMoved, ForeignProperty, SchemaChangedUnderQueue, UnplannableQueue,
                   ChangedDuringBatch, DuplicateProperty, DuplicateLayer, NoArcToAuthor, ForeignEditTarget,
                   AuthoringStackUnavailable, OutsideEditTarget, VariantSelectsNothing, StageMetadataLayer,
                   sdf::LayerRegistryError>;
  // There is no default constructor, so an error starts from an alternative the caller chose.
  Variant v;

  // Implicit, so a function returning this error can return an alternative directly. The self
  // check stands first: for the class itself && stops there, and copies and moves go to the
  // ordinary constructors.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, EditTargetError> && std::is_constructible_v<Variant, T>)
      EditTargetError(T alt)
      : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// Wraps EditTargetError by value, so that class must be complete before this one.
class NamespaceEditError final : public tf::DynError {
 public:
  using Path = sdf::Path;
  struct NothingStaged {};
  struct SourceNotAbsolute {
    Path path;
  };
  struct DestinationInvalid {
    Path path;
  };
  struct PseudoRootEdit {};
  struct NothingAtSource {
    Path path;
  };
  struct DestinationExists {
    Path path;
  };
  struct NotRepresentable {
    Path path;
  };
  struct DestinationUnderSource {
    // Two paths of one type: destination first, then source.
    Path destination, source;
  };
  struct WrongNamespaceKind {};
  struct RelocateNotAuthorable {
    Path path;
  };

  using Variant = std::variant<NothingStaged, SourceNotAbsolute, DestinationInvalid, PseudoRootEdit,
                               NothingAtSource, DestinationExists, NotRepresentable, DestinationUnderSource,
                               WrongNamespaceKind, RelocateNotAuthorable, pcp::StageError, EditTargetError>;
  // A pcp::StageError can sit here directly or one level down inside an EditTargetError, so code
  // looking for one must check both places.
  Variant v;

  // A pcp::StageError passed in matches its own alternative exactly and is stored directly, not
  // converted to EditTargetError first.
  template <class T>
  requires(!std::is_same_v<std::decay_t<T>, NamespaceEditError> && std::is_constructible_v<Variant, T>)
      NamespaceEditError(T alt)
      : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

}  // namespace rovuvirod::usd::usd
