/*
 * Renders the errors of schema registration and of applying API schemas, once as a sentence for
 * users and once in a structured debug form, and gives the API schema errors a kind and a source.
 * Each renderer visits the variant with a compile-time chain of type tests, so only the branch for
 * the active alternative is instantiated and may use its fields. Underlying errors held by pointer
 * are tested for null before they are used. A new alternative needs a branch in both renderers of
 * its class.
 */
#include "rovuvirod/usd/usd/registry_errors.h"

#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usd {
void SchemaRegistryError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Schematics>) {
          // The underlying error is left out of this sentence and appears only in the debug form.
          out += "Unable to read schematics for schema family " + e.family;
        } else if constexpr (std::is_same_v<T, Manifest>) {
          out += "Unable to read manifest for schema family " + e.family;
        } else if constexpr (std::is_same_v<T, Schema>) {
          out += "Unable to read schema " + e.identifier + " of family " + e.family + ": ";
          // The cause is itself a registry error, so this recurses and its whole sentence follows
          // the colon.
          if (e.cause) e.cause->fmt_display(out);
        } else if constexpr (std::is_same_v<T, MissingSchemaKind>) {
          out += "schemaKind is required";
        } else if constexpr (std::is_same_v<T, UnknownSchemaKind>) {
          out += "Unknown schemaKind " + e.kind;
        } else if constexpr (std::is_same_v<T, ExtraPlugInfoNotDictionary>) {
          out += "customData.extraPlugInfo must be a dictionary, not a ";
          out += vt::name(e.kind);
        } else if constexpr (std::is_same_v<T, PlugInfoNotNameList>) {
          out += "plug info " + e.key + " must be a list of names, not a ";
          out += vt::name(e.kind);
        } else if constexpr (std::is_same_v<T, InvalidIdentifier>) {
          out +=
              "Schema identifier " + e.identifier + " of family " + e.family + " is not a valid identifier";
        } else if constexpr (std::is_same_v<T, DuplicateFamily>) {
          out += "Schema family " + e.family + " is already registered";
        } else if constexpr (std::is_same_v<T, DuplicateMetadataField>) {
          out += "Metadata field ";
          out += e.field.str();
          // The first name is the family that registered the field earlier, the second the one
          // being added when the clash was found.
          out += " is declared by both " + e.first + " and " + e.second;
        } else if constexpr (std::is_same_v<T, Kind>) {
          // No prefix is added: the kind error's own sentence is the whole message.
          if (e.error) e.error->fmt_display(out);
        } else if constexpr (std::is_same_v<T, ReservedField>) {
          out += e.path.str();
          out += " of family " + e.family + " declares the reserved field " + e.field;
        } else if constexpr (std::is_same_v<T, UnknownValueType>) {
          out += e.path.str();
          out += " of family " + e.family + " declares the unknown value type " + e.type_name;
        } else if constexpr (std::is_same_v<T, Authoring>) {
          out += "Unable to author the schematics of family " + e.family;
        } else if constexpr (std::is_same_v<T, DuplicateIdentifier>) {
          out += "Duplicate schema identifier " + e.identifier + " registering family " + e.family;
        } else if constexpr (std::is_same_v<T, MissingManifestEntry>) {
          out += "No manifest entry for schema " + e.identifier;
        } else if constexpr (std::is_same_v<T, MissingSchematics>) {
          out += "No schematics registered for schema " + e.identifier;
        } else if constexpr (std::is_same_v<T, MissingClassPrim>) {
          out += "No class prim for schema " + e.identifier + " in the schematics of family " + e.family;
        } else {
          // Makes a new alternative fail to compile here until it has a branch, instead of being
          // printed as a path error.
          static_assert(std::is_same_v<T, sdf::PathParseError>);
          out += "invalid path " + e.input + ": ";
          out += e.reason;
          // The position counts bytes, not characters, so it can exceed the visible column once
          // the path holds multi-byte text.
          out += " (at byte " + std::to_string(e.offset) + ")";
        }
      },
      v);
}

void SchemaRegistryError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  // These helpers return callbacks because a value has to be written after its field name and
  // punctuation, at a moment the builder picks. They capture views and references, so the error's
  // strings must outlive the builder chain; the visited variant holds them throughout.
  auto text = [&](std::string_view t) { return [&d, t] { d.quoted(t); }; };
  auto path = [&](const sdf::Path& p) { return [&d, &p] { d.quoted(p.str()); }; };
  // Type names are written raw, so they read as enumerators and not as quoted strings.
  auto value_type = [&](vt::ValueType k) { return [&d, k] { d.raw(vt::name(k)); }; };
  // The variants that carry a family and, maybe, the error underneath.
  auto family_and_source = [&](const char* name, const auto& e) {
    d.struct_(name)
        .field("family", text(e.family))
        .field("source",
               [&] {
                 // A present source is nested in its own debug form; a missing one prints the bare
                 // word None, so the field shows up either way.
                 if (e.source) {
                   d.nested(*e.source);
                 } else {
                   d.raw("None");
                 }
               })
        .finish();
  };
  // Serves the three alternatives that carry just these two fields; the name passed in is what
  // tells them apart in the output.
  auto identifier_and_family = [&](const char* name, const auto& e) {
    d.struct_(name).field("identifier", text(e.identifier)).field("family", text(e.family)).finish();
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Schematics>) {
          family_and_source("Schematics", e);
        } else if constexpr (std::is_same_v<T, Manifest>) {
          family_and_source("Manifest", e);
        } else if constexpr (std::is_same_v<T, Schema>) {
          d.struct_("Schema")
              .field("identifier", text(e.identifier))
              .field("family", text(e.family))
              .field("cause",
                     [&] {
                       if (e.cause) d.nested(*e.cause);
                     })
              .finish();
        } else if constexpr (std::is_same_v<T, MissingSchemaKind>) {
          // This alternative has no fields, so the bare name is its complete debug form.
          d.raw("MissingSchemaKind");
        } else if constexpr (std::is_same_v<T, UnknownSchemaKind>) {
          d.struct_("UnknownSchemaKind").field("kind", text(e.kind)).finish();
        } else if constexpr (std::is_same_v<T, ExtraPlugInfoNotDictionary>) {
          d.struct_("ExtraPlugInfoNotDictionary").field("kind", value_type(e.kind)).finish();
        } else if constexpr (std::is_same_v<T, PlugInfoNotNameList>) {
          d.struct_("PlugInfoNotNameList")
              .field("key", text(e.key))
              .field("kind", value_type(e.kind))
              .finish();
        } else if constexpr (std::is_same_v<T, InvalidIdentifier>) {
          identifier_and_family("InvalidIdentifier", e);
        } else if constexpr (std::is_same_v<T, DuplicateFamily>) {
          d.struct_("DuplicateFamily").field("family", text(e.family)).finish();
        } else if constexpr (std::is_same_v<T, DuplicateMetadataField>) {
          d.struct_("DuplicateMetadataField")
              .field("field", text(e.field.str()))
              .field("first", text(e.first))
              .field("second", text(e.second))
              .finish();
        } else if constexpr (std::is_same_v<T, Kind>) {
          d.tuple("Kind")
              .member([&] {
                if (e.error) d.nested(*e.error);
              })
              .finish();
        } else if constexpr (std::is_same_v<T, ReservedField>) {
          d.struct_("ReservedField")
              .field("path", path(e.path))
              .field("family", text(e.family))
              .field("field", text(e.field))
              .finish();
        } else if constexpr (std::is_same_v<T, UnknownValueType>) {
          d.struct_("UnknownValueType")
              .field("path", path(e.path))
              .field("family", text(e.family))
              .field("type_name", text(e.type_name))
              .finish();
        } else if constexpr (std::is_same_v<T, Authoring>) {
          family_and_source("Authoring", e);
        } else if constexpr (std::is_same_v<T, DuplicateIdentifier>) {
          identifier_and_family("DuplicateIdentifier", e);
        } else if constexpr (std::is_same_v<T, MissingManifestEntry>) {
          d.struct_("MissingManifestEntry").field("identifier", text(e.identifier)).finish();
        } else if constexpr (std::is_same_v<T, MissingSchematics>) {
          d.struct_("MissingSchematics").field("identifier", text(e.identifier)).finish();
        } else if constexpr (std::is_same_v<T, MissingClassPrim>) {
          identifier_and_family("MissingClassPrim", e);
        } else {
          // Takes the one alternative left over, the path parse error, as the static_assert in
          // fmt_display confirms at compile time.
          d.tuple("Path").member([&] { sdf::debug_into(d, e); }).finish();
        }
      },
      v);
}

// Returns views of string literals, so callers may keep the result. The switch has no default,
// which lets the compiler warn when an enumerator is added without a name.
std::string_view name(EditArcKind kind) noexcept {
  switch (kind) {
    case EditArcKind::Reference:
      return "Reference";
    case EditArcKind::Payload:
      return "Payload";
    case EditArcKind::Inherit:
      return "Inherit";
    case EditArcKind::Specialize:
      return "Specialize";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast; the function
  // still has to return something.
  return "Reference";
}

void ApplyApiSchemaError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoPrim>) {
          out += "no prim at ";
          out += e.path.str();
          out += " to apply an API schema to";
        } else if constexpr (std::is_same_v<T, Stage>) {
          // The stage error's sentence is passed on unchanged, which is why source() looks past
          // that error.
          e.error.fmt_display(out);
        } else if constexpr (std::is_same_v<T, NotAppliedApi>) {
          out += e.schema.str();
          out += " is not an applied API schema";
        } else if constexpr (std::is_same_v<T, MissingInstanceName>) {
          out += "multiple-apply schema ";
          out += e.schema.str();
          out += " needs an instance name";
        } else if constexpr (std::is_same_v<T, UnexpectedInstanceName>) {
          out += "single-apply schema ";
          out += e.schema.str();
          out += " takes no instance name, got ";
          out += e.instance.str();
        } else if constexpr (std::is_same_v<T, DisallowedInstanceName>) {
          out += e.instance.str();
          out += " is not an allowed instance name for ";
          out += e.schema.str();
        } else {
          // The remaining alternative is a schema limited to certain prim types. For schema S and
          // the types A and B the text says that S can only be applied to a bracketed list of A
          // and B, each name quoted.
          out += e.schema.str();
          out += " can only be applied to [";
          for (size_t i = 0; i < e.can_only_apply_to.size(); ++i) {
            // The separator goes before each name but the first, so a single name gets no comma
            // and an empty list prints as a bare pair of brackets.
            if (i > 0) out += ", ";
            tf::write_debug_quoted(out, e.can_only_apply_to[i].str());
          }
          out += "]";
        }
      },
      v);
}

void ApplyApiSchemaError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  // Captures the token by reference, so it must belong to the visited error and not be a
  // temporary.
  auto token = [&](const tf::Token& t) { return [&d, &t] { d.quoted(t.str()); }; };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoPrim>) {
          d.tuple("NoPrim").member([&] { d.quoted(e.path.str()); }).finish();
        } else if constexpr (std::is_same_v<T, Stage>) {
          d.tuple("Stage").member([&] { d.nested(e.error); }).finish();
        } else if constexpr (std::is_same_v<T, NotAppliedApi>) {
          d.tuple("NotAppliedApi").member(token(e.schema)).finish();
        } else if constexpr (std::is_same_v<T, MissingInstanceName>) {
          d.tuple("MissingInstanceName").member(token(e.schema)).finish();
        } else if constexpr (std::is_same_v<T, UnexpectedInstanceName>) {
          d.tuple("UnexpectedInstanceName").member(token(e.schema)).member(token(e.instance)).finish();
        } else if constexpr (std::is_same_v<T, DisallowedInstanceName>) {
          d.tuple("DisallowedInstanceName").member(token(e.schema)).member(token(e.instance)).finish();
        } else {
          // The list is opened inside the callback so that its bracket comes after the schema
          // name, in the place of the second member.
          auto list = [&] {
            auto l = d.list();
            for (const auto& t : e.can_only_apply_to) l.member(token(t));
            l.finish();
          };
          d.tuple("NotApplicable").member(token(e.schema)).member(list).finish();
        }
      },
      v);
}

// A Stage error is shown with the wrapped error's own text, so the chain goes on with that error's
// source and the same message is not met twice. For the other alternatives the chain ends here.
const tf::DynError* ApplyApiSchemaError::source() const {
  if (const auto* s = std::get_if<Stage>(&v)) return s->error.source();
  return nullptr;
}

// A wrapped stage error keeps its own kind. Of the others only a missing prim counts as not found;
// a wrong schema, instance name or prim type lies in the caller's input and gives
// invalid_argument.
common::ErrorKind ApplyApiSchemaError::error_kind() const {
  if (const auto* s = std::get_if<Stage>(&v)) return s->error.error_kind();
  if (std::holds_alternative<NoPrim>(v)) return common::ErrorKind::not_found;
  return common::ErrorKind::invalid_argument;
}

}  // namespace rovuvirod::usd::usd
