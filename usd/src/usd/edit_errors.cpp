/*
 * Gives the two edit error types their display text, debug text, source and error kind. shape_of
 * visits the stored variant and builds a Shape that carries both the message and the debug
 * structure, so the two forms of an alternative are defined side by side. fmt_display appends the
 * message, and fmt_debug passes the Shape to write_debug, which prints a bare name, a struct or a
 * tuple. source and error_kind work on the variant directly. A Shape can refer back to the error
 * it was built from, so it must not outlive it.
 */
#include "rovuvirod/usd/usd/edit_errors.h"

#include <functional>
#include <utility>
#include <vector>

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::usd {
namespace {

// One variant as its message and its structural form: a unit, a struct of
// named fields (paths bare, texts quoted), or a tuple around a nested error.
struct Shape {
  // A view, so the text must outlive the Shape; the callers here pass string literals.
  std::string_view name;
  std::string message;
  // Writers run later, in list order. They receive both the DebugOut and the string beneath it
  // because quoted text goes through the former and bare text straight into the latter.
  std::vector<std::pair<std::string_view, std::function<void(tf::DebugOut&, std::string&)>>> fields;
  // Set by nested_case alone. write_debug tests it first, so any fields beside it would be
  // ignored.
  std::function<void(tf::DebugOut&, std::string&, bool)> nested;  // tuple variants
};

// Captures a copy of the path, so this writer does not depend on the error staying alive.
auto path_field(const sdf::Path& p) {
  return [p](tf::DebugOut&, std::string& out) { out += p.str(); };
}
// Owns its text and writes it through quoted, unlike the path and name writers, which append bare
// text.
auto text_field(std::string t) {
  return [t = std::move(t)](tf::DebugOut& d, std::string&) { d.quoted(t); };
}
// Keeps just the view, so it suits names with static storage, such as the literals from arc_name.
// A temporary string passed here would dangle by the time the writer runs.
auto name_field(std::string_view t) {
  return [t](tf::DebugOut&, std::string& out) { out += t; };
}

// For alternatives whose one field is a path. NoPrim at /World gives the message "no prim composes
// at /World" and a struct named NoPrim with the bare field path.
Shape path_case(std::string_view name, std::string prefix, const sdf::Path& path, std::string suffix = {}) {
  return {name, prefix + std::string(path.str()) + suffix, {{"path", path_field(path)}}, nullptr};
}
// Like path_case, but the caller names the field and the value is quoted in debug text.
// LayerNotInStage for a.usda reads "layer a.usda is not in the stage", with no quotes in the
// message.
Shape text_case(std::string_view name, std::string_view field, std::string prefix, const std::string& text,
                std::string suffix = {}) {
  return {name, prefix + text + suffix, {{field, text_field(text)}}, nullptr};
}
// Wraps an alternative that is an error in its own right. The message is the inner one unchanged,
// with no prefix, so the wrapper's name appears in debug text alone.
template <class E>
Shape nested_case(std::string_view name, const E& e) {
  std::string message;
  // vt::CastError returns its text where the others append to a string. Any other type used here
  // must offer fmt_display and fmt_debug with these signatures, or the template does not compile.
  if constexpr (std::is_base_of_v<tf::DynError, E>)
    e.fmt_display(message);
  else if constexpr (std::is_same_v<E, vt::CastError>)
    message = e.display();
  else
    e.fmt_display(message);
  // The lambda holds e by reference, so the variant must stay alive and unchanged until the Shape
  // has been written. fmt_display and fmt_debug keep to this by using the Shape as a temporary
  // within one call.
  return {name, std::move(message), {}, [&e](tf::DebugOut& d, std::string& out, bool multi_line) {
            // Errors derived from tf::DynError are printed through the DebugOut, while the rest
            // append to the string themselves and need to be told whether the output is
            // multi-line.
            if constexpr (std::is_base_of_v<tf::DynError, E>) {
              (void)out;
              (void)multi_line;
              tf::debug_nested(d, e);
            } else {
              (void)d;
              e.fmt_debug(out, multi_line);
            }
          }};
}

std::string_view spec_type_name(sdf::SpecType t) {
  return sdf::name(t);
}

// The result appears in the message and in the debug field: NoArcToAuthor for a payload on /A
// reads "prim /A has no Payload arc to author into".
std::string_view arc_name(EditTargetError::ArcKind arc) {
  using A = EditTargetError::ArcKind;
  // With no default label, compilers can warn when an enumerator has no case. The return after the
  // switch covers values outside the enumeration.
  switch (arc) {
    case A::Reference:
      return "Reference";
    case A::Payload:
      return "Payload";
    case A::Inherit:
      return "Inherit";
    case A::Specialize:
      return "Specialize";
  }
  return "Reference";
}

// Maps each alternative to its message and debug structure. An alternative with no branch of its
// own lands in the final else and is labelled "Registry", so a new one needs a branch above it.
// Debug fields follow their own order, not the message's: DeclarationConflict mentions the path
// first in the message but lists it last as a field.
Shape shape_of(const EditTargetError::Variant& v) {
  using E = EditTargetError;
  // The explicit Shape return type lets some branches return a braced list and others the result
  // of a helper.
  return std::visit(
      [](const auto& e) -> Shape {
        using T = std::decay_t<decltype(e)>;
        // if constexpr drops the branches that do not match T, which is why each may use members
        // that exist in its own alternative alone. T has const and reference removed; without
        // that, is_same_v would match nothing.
        if constexpr (std::is_same_v<T, sdf::PathParseError>)
          return nested_case("InvalidPath", e);
        else if constexpr (std::is_same_v<T, E::NoPrim>)
          return path_case("NoPrim", "no prim composes at ", e.path);
        else if constexpr (std::is_same_v<T, E::PrototypeAuthoring>)
          return path_case("PrototypeAuthoring",
                           "authoring to an instancing prototype is not allowed: ", e.path);
        else if constexpr (std::is_same_v<T, E::InstanceProxyAuthoring>)
          return path_case("InstanceProxyAuthoring",
                           "authoring to an instance proxy is not allowed: ", e.path);
        else if constexpr (std::is_same_v<T, E::TargetInPrototype>)
          return path_case("TargetInPrototype",
                           "a target cannot name a prototype or an object within one: ", e.path);
        else if constexpr (std::is_same_v<T, sdf::SpecError>)
          return nested_case("Spec", e);
        else if constexpr (std::is_same_v<T, vt::CastError>)
          return nested_case("Cast", e);
        else if constexpr (std::is_same_v<T, E::DeclarationConflict>)
          return {"DeclarationConflict",
                  std::string(e.path.str()) + " composes as " + e.composed +
                      " but the edit-target layer declares it " + e.declared,
                  {{"composed", text_field(e.composed)},
                   {"declared", text_field(e.declared)},
                   {"path", path_field(e.path)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::SpecTypeMismatch>)
          return {"SpecTypeMismatch",
                  std::string(e.path.str()) + " is a " + std::string(spec_type_name(e.found)) +
                      " spec where a " + std::string(spec_type_name(e.expected)) + " spec was expected",
                  {{"found", name_field(spec_type_name(e.found))},
                   {"expected", name_field(spec_type_name(e.expected))},
                   {"path", path_field(e.path)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::SetterOnlyField>)
          return text_case("SetterOnlyField", "field", "field ", e.field,
                           " is authored through its own setter, not as metadata");
        else if constexpr (std::is_same_v<T, E::SinkRejected>)
          return text_case("SinkRejected", "error", "edit rejected by sink: ", e.error);
        else if constexpr (std::is_same_v<T, pcp::StageError>)
          return nested_case("StageFailure", e);
        else if constexpr (std::is_same_v<T, ApplyApiSchemaError>)
          return nested_case("ApplySchema", e);
        else if constexpr (std::is_same_v<T, E::InvalidIdentifier>)
          return {"InvalidIdentifier",
                  "invalid " + std::string(e.kind) + " " + e.name + ": must be a valid identifier",
                  {{"kind", text_field(std::string(e.kind))}, {"name", text_field(e.name)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::LayerNotInStage>)
          return text_case("LayerNotInStage", "identifier", "layer ", e.identifier, " is not in the stage");
        else if constexpr (std::is_same_v<T, E::NonCanonicalLayer>)
          return {"NonCanonicalLayer",
                  "layer identifier " + e.identifier +
                      " is not canonical under the stage's resolver, which spells it " + e.resolver_form,
                  {{"identifier", text_field(e.identifier)}, {"resolver_form", text_field(e.resolver_form)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::TargetMoved>)
          return {"TargetMoved", "the edit target moved while the batch was open", {}, nullptr};
        else if constexpr (std::is_same_v<T, E::ForeignProperty>)
          return path_case("ForeignProperty", "property ", e.path,
                           " belongs to another stage than the batch");
        else if constexpr (std::is_same_v<T, E::SchemaChangedUnderQueue>)
          return path_case("SchemaChangedUnderQueue", "a queued property under ", e.path,
                           " was planned against a schema the batch changes");
        else if constexpr (std::is_same_v<T, E::UnplannableQueue>)
          return path_case("UnplannableQueue", "the effect of the batch's queued specs on ", e.path,
                           " cannot be planned");
        else if constexpr (std::is_same_v<T, E::ChangedDuringBatch>)
          return path_case("ChangedDuringBatch", "", e.path, " changed while the batch was open");
        else if constexpr (std::is_same_v<T, E::DuplicateProperty>)
          return path_case("DuplicateProperty", "property ", e.path, " appears more than once in the batch");
        else if constexpr (std::is_same_v<T, E::DuplicateLayer>)
          return text_case("DuplicateLayer", "identifier", "layer ", e.identifier,
                           " appears more than once in the batch");
        else if constexpr (std::is_same_v<T, E::NoArcToAuthor>)
          return {"NoArcToAuthor",
                  "prim " + std::string(e.path.str()) + " has no " + std::string(arc_name(e.arc)) +
                      " arc to author into",
                  {{"arc", name_field(arc_name(e.arc))}, {"path", path_field(e.path)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::ForeignEditTarget>)
          return {"ForeignEditTarget", "edit target belongs to a different stage", {}, nullptr};
        else if constexpr (std::is_same_v<T, E::AuthoringStackUnavailable>)
          return text_case("AuthoringStackUnavailable", "identifier",
                           "edit target authoring stack unavailable: layer ", e.identifier,
                           " cannot be loaded");
        else if constexpr (std::is_same_v<T, E::OutsideEditTarget>)
          return path_case("OutsideEditTarget", "path ", e.path, " is outside the current edit target");
        else if constexpr (std::is_same_v<T, E::VariantSelectsNothing>)
          return {"VariantSelectsNothing",
                  "variant set " + e.set + " on " + std::string(e.prim.str()) + " selects no variant",
                  {{"prim", path_field(e.prim)}, {"set", text_field(e.set)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::StageMetadataLayer>)
          return text_case(
              "StageMetadataLayer", "identifier",
              "stage metadata can only be authored on the root or session layer, not edit-target layer ",
              e.identifier);
        else
          return nested_case("Registry", e);
      },
      v);
}

// The counterpart for namespace edits, built from the same helpers. Here the final else labels
// whatever is left "EditTargetFailure", so again a new alternative needs its own branch. Some
// messages end in a suffix that closes the text, as NotRepresentable does with the ")" after "(at
// /A".
Shape shape_of(const NamespaceEditError::Variant& v) {
  using E = NamespaceEditError;
  // The branches are tried in order at compile time, so exactly one body remains per alternative.
  return std::visit(
      [](const auto& e) -> Shape {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::NothingStaged>)
          return {"NothingStaged", "no namespace edits staged", {}, nullptr};
        else if constexpr (std::is_same_v<T, E::SourceNotAbsolute>)
          return path_case("SourceNotAbsolute", "source path ", e.path,
                           " is not an absolute prim or property path");
        else if constexpr (std::is_same_v<T, E::DestinationInvalid>)
          return path_case("DestinationInvalid", "destination path ", e.path,
                           " is not a valid absolute object path");
        else if constexpr (std::is_same_v<T, E::PseudoRootEdit>)
          return {"PseudoRootEdit", "cannot namespace-edit the pseudo-root", {}, nullptr};
        else if constexpr (std::is_same_v<T, E::NothingAtSource>)
          return path_case("NothingAtSource", "nothing composed at the source path ", e.path);
        else if constexpr (std::is_same_v<T, E::DestinationExists>)
          return path_case("DestinationExists", "an object already exists at the destination ", e.path);
        else if constexpr (std::is_same_v<T, E::NotRepresentable>)
          return path_case("NotRepresentable",
                           "the requested edits cannot be represented as valid relocates (at ", e.path, ")");
        else if constexpr (std::is_same_v<T, E::DestinationUnderSource>)
          return {"DestinationUnderSource",
                  "destination " + std::string(e.destination.str()) + " is the source or a descendant of " +
                      std::string(e.source.str()),
                  {{"destination", path_field(e.destination)}, {"source", path_field(e.source)}},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::WrongNamespaceKind>)
          return {"WrongNamespaceKind",
                  "path is the wrong namespace kind for this edit (prim vs property)",
                  {},
                  nullptr};
        else if constexpr (std::is_same_v<T, E::RelocateNotAuthorable>)
          return path_case("RelocateNotAuthorable", "the edit at ", e.path,
                           " would need a relocate the current edit target cannot author");
        else if constexpr (std::is_same_v<T, pcp::StageError>)
          return nested_case("StageFailure", e);
        else
          return nested_case("EditTargetFailure", e);
      },
      v);
}

void write_debug(const Shape& s, std::string& out, bool multi_line) {
  // Built over the same string the writers append to, so bare text lands in place between what the
  // DebugOut writes. Giving the writers another string would separate names from values.
  tf::DebugOut d(out, multi_line);
  if (s.nested) {
    // Prints the wrapper's name around the inner error's own debug text, as in StageFailure around
    // a pcp::StageError.
    d.tuple(s.name).member([&] { s.nested(d, out, multi_line); }).finish();
  } else if (s.fields.empty()) {
    // An alternative without data, such as NothingStaged, is just its name, with no brackets.
    out += s.name;
  } else {
    auto group = d.struct_(s.name);
    // Fields come out in the order shape_of listed them, so reordering a list there changes the
    // debug text.
    for (const auto& [name, write] : s.fields) group.field(name, [&] { write(d, out); });
    group.finish();
  }
}

// Finds the inner error for source(). The pointer leads into the variant itself, so it is valid
// while the error object lives and is not assigned to.
template <class Variant>
const tf::DynError* nested_source(const Variant& v) {
  return std::visit(
      [](const auto& e) -> const tf::DynError* {
        // Alternatives not derived from tf::DynError give nullptr, even where nested_case prints
        // them as a wrapped error. The explicit return type above is needed because &e and nullptr
        // have different types.
        if constexpr (std::is_base_of_v<tf::DynError, std::decay_t<decltype(e)>>)
          return &e;
        else
          return nullptr;
      },
      v);
}

}  // namespace

// Appends to out without clearing it. The whole Shape is built, field writers included, though
// just the message is used.
void EditTargetError::fmt_display(std::string& out) const {
  out += shape_of(v).message;
}
// The Shape lives until write_debug returns, and v outlives it, which the reference held by
// nested_case needs.
void EditTargetError::fmt_debug(std::string& out, bool multi_line) const {
  write_debug(shape_of(v), out, multi_line);
}
const tf::DynError* EditTargetError::source() const {
  return nested_source(v);
}
// Malformed paths and identifiers are invalid arguments whatever they contain, and a cast error
// answers for itself. The remaining alternatives go through tf::alternative_kind, so these tests
// must come before that call.
common::ErrorKind EditTargetError::error_kind() const {
  if (std::holds_alternative<sdf::PathParseError>(v) || std::holds_alternative<InvalidIdentifier>(v))
    return common::ErrorKind::invalid_argument;
  // get_if yields null when the variant holds something else, so the pointer doubles as the test.
  if (const auto* cast = std::get_if<vt::CastError>(&v)) return cast->error_kind();
  return tf::alternative_kind(v, common::ErrorKind::invalid_argument);
}

// Appends the message alone; for a wrapped error that is the inner error's own text.
void NamespaceEditError::fmt_display(std::string& out) const {
  out += shape_of(v).message;
}
void NamespaceEditError::fmt_debug(std::string& out, bool multi_line) const {
  write_debug(shape_of(v), out, multi_line);
}
// Lets callers walk from a namespace edit error to the error it wraps, if that one derives from
// tf::DynError.
const tf::DynError* NamespaceEditError::source() const {
  return nested_source(v);
}
// No alternative is singled out here, unlike in EditTargetError, so the kind rests wholly on
// tf::alternative_kind.
common::ErrorKind NamespaceEditError::error_kind() const {
  return tf::alternative_kind(v, common::ErrorKind::invalid_argument);
}

}  // namespace rovuvirod::usd::usd
