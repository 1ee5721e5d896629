/*
 * Gives a family of layer errors their texts, their ErrorKind and their causes. Each class holds
 * one case in the variant v, and its methods branch on that case: fmt_display writes a sentence,
 * fmt_debug writes the structure through DebugOut, error_kind sorts the case for callers, and
 * source returns the next error down. The classes nest, for example a SpecError inside an
 * EditError inside a LayerRegistryError, and calls pass down through them. SpecError and others
 * print the text of a wrapped FieldReadError as their own, so their source skips it and returns
 * its cause.
 */
#include "rovuvirod/usd/sdf/errors.h"

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::sdf {
namespace {

using tf::DebugOut;

// Appends the pieces of a message template; texts as they are, paths as their text.
void put(std::string& out, std::string_view s) {
  out += s;
}
void put(std::string& out, const Path& p) {
  out += p.str();
}
// The comma fold calls put on the parts from left to right, and overload resolution picks the text
// or the path version for each. With field "size" and path /A, the parts "no field ", field, " at
// ", path become "no field size at /A".
template <class... A>
void msg(std::string& out, A&&... parts) {
  (put(out, parts), ...);
}

// Takes a pointer so that an absent cause prints as None instead of being dereferenced. Callers
// that hold the error by value pass its address, which is never null.
void debug_dyn(DebugOut& d, const tf::DynError* e) {
  if (e == nullptr) {
    d.raw("None");
    return;
  }
  tf::debug_nested(d, *e);
}

}  // namespace

// ---- FieldReadError ----

void FieldReadError::fmt_display(std::string& out) const {
  if (auto* m = std::get_if<Missing>(&v)) return msg(out, "no field ", m->field, " at ", m->path);
  // The message leaves out why decoding failed; a caller gets that from source().
  if (auto* d = std::get_if<Decode>(&v))
    return msg(out, "failed to decode field ", d->field, " at ", d->path);
  // std::get throws std::bad_variant_access on any other case, so an alternative added to the
  // variant needs its own test above this line.
  msg(out, "path ", std::get<MissingSpec>(v).path, " reported by spec_paths() has no spec");
}

void FieldReadError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  if (auto* m = std::get_if<Missing>(&v)) {
    d.struct_("Missing")
        .field("path", [&] { debug_into(d, m->path); })
        .field("field", [&] { d.quoted(m->field); })
        .finish();
  } else if (auto* x = std::get_if<Decode>(&v)) {
    d.struct_("Decode")
        .field("path", [&] { debug_into(d, x->path); })
        .field("field", [&] { d.quoted(x->field); })
        .field("source", [&] { debug_dyn(d, x->source.get()); })
        .finish();
  } else {
    d.struct_("MissingSpec").field("path", [&] { debug_into(d, std::get<MissingSpec>(v).path); }).finish();
  }
}

// Decode and MissingSpec both count as corrupt, since in each the layer's listing disagrees with
// what can be read. Only Missing is an ordinary not_found.
common::ErrorKind FieldReadError::error_kind() const {
  // A field the layer lists but cannot give is damaged data.
  return std::holds_alternative<Missing>(v) ? common::ErrorKind::not_found : common::ErrorKind::corrupt;
}

// Returns a borrowed pointer that stays owned by the Decode case, so it must not outlive this
// error or a change of its variant.
const tf::DynError* FieldReadError::source() const {
  auto* d = std::get_if<Decode>(&v);
  return d != nullptr ? d->source.get() : nullptr;
}

// ---- SpecError ----

void SpecError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PathParseError>) {
          e.fmt_display(out);
        } else if constexpr (std::is_same_v<T, FieldType>) {
          msg(out, "field ", e.field, " exists with non-", e.expected, " value");
        } else if constexpr (std::is_same_v<T, FieldReadError>) {
          e.fmt_display(out);
        } else if constexpr (std::is_same_v<T, vt::ValueTypeError>) {
          out += e.display();
        } else if constexpr (std::is_same_v<T, InvalidPath>) {
          msg(out, "path ", e.path, " is not valid here: ", e.reason);
        } else {
          // This last branch takes whatever type is left. A new alternative without the members
          // set and prim stops the build here until it gets a branch of its own.
          msg(out, "the selection of variant set ", e.set, " on ", e.prim, " is empty");
        }
      },
      v);
}

void SpecError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  // Prints a one-member tuple named after the case, and inner writes the member. The cases that
  // have no error type of their own inside skip this helper and print a struct directly.
  auto wrap = [&](std::string_view name, auto&& inner) { d.tuple(name).member(inner).finish(); };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, PathParseError>) {
          wrap("Parse", [&] { debug_into(d, e); });
        } else if constexpr (std::is_same_v<T, FieldType>) {
          // Two levels are printed here, although the variant holds FieldType directly: the result
          // has the shape Spec(FieldType { field: .., expected: .. }). Code that compares debug
          // text depends on the outer name.
          wrap("Spec", [&] {
            d.struct_("FieldType")
                .field("field", [&] { d.quoted(e.field); })
                .field("expected", [&] { d.quoted(e.expected); })
                .finish();
          });
        } else if constexpr (std::is_same_v<T, FieldReadError>) {
          wrap("Data", [&] { debug_dyn(d, &e); });
        } else if constexpr (std::is_same_v<T, vt::ValueTypeError>) {
          wrap("ValueType", [&] { d.nested(e); });
        } else if constexpr (std::is_same_v<T, InvalidPath>) {
          d.struct_("InvalidPath")
              .field("path", [&] { debug_into(d, e.path); })
              .field("reason", [&] { d.quoted(e.reason); })
              .finish();
        } else {
          d.struct_("EmptyVariantSelection")
              .field("prim", [&] { debug_into(d, e.prim); })
              .field("set", [&] { d.quoted(e.set); })
              .finish();
        }
      },
      v);
}

common::ErrorKind SpecError::error_kind() const {
  // The second argument is the kind for alternatives that carry none of their own, such as
  // InvalidPath.
  return tf::alternative_kind(v, common::ErrorKind::invalid_argument);
}

const tf::DynError* SpecError::source() const {
  // The FieldReadError itself is not returned, because fmt_display has already printed its text.
  // For a Decode case the result is the decoder's error; for the other cases of FieldReadError it
  // is null.
  if (auto* f = std::get_if<FieldReadError>(&v)) return f->source();
  return nullptr;
}

// ---- EditError ----

void EditError::fmt_display(std::string& out) const {
  // No prefix is added, so an edit that fails on its spec reads exactly like the SpecError alone.
  // Only the debug form shows the extra layer, as Author(..).
  if (auto* s = std::get_if<SpecError>(&v)) return s->fmt_display(out);
  msg(out, "edit rejected by sink: ", std::get<Rejected>(v).reason);
}

void EditError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  if (auto* s = std::get_if<SpecError>(&v)) {
    d.tuple("Author").member([&] { debug_dyn(d, s); }).finish();
  } else {
    d.tuple("Rejected").member([&] { d.quoted(std::get<Rejected>(v).reason); }).finish();
  }
}

common::ErrorKind EditError::error_kind() const {
  // The fallback kind covers Rejected, where the sink refused the edit and gave only a text as
  // reason.
  return tf::alternative_kind(v, common::ErrorKind::permission_denied);
}

const tf::DynError* EditError::source() const {
  if (auto* s = std::get_if<SpecError>(&v)) return s->source();
  return nullptr;
}

// ---- LayerIoError ----

void LayerIoError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, DynErrorPtr>) {
          // This alternative is a pointer to an error, not an error, hence the arrow. It must hold
          // an error here and in error_kind and source, which also dereference it; only fmt_debug
          // copes with null.
          e->fmt_display(out);
        } else if constexpr (std::is_same_v<T, Encode>) {
          msg(out, "cannot encode: ", e.reason);
        } else if constexpr (std::is_same_v<T, Unrecognized>) {
          msg(out, "no file format recognizes the content of ", e.identifier);
        } else {
          // Reached by IoError, FieldReadError and PathParseError, which each bring their own
          // message.
          e.fmt_display(out);
        }
      },
      v);
}

void LayerIoError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, tf::IoError>) {
          d.tuple("Io").member([&] { debug_dyn(d, &e); }).finish();
        } else if constexpr (std::is_same_v<T, DynErrorPtr>) {
          // The variant has no type named Decode; the label is what tells a reader that the bare
          // DynErrorPtr stands for a decoding failure.
          d.tuple("Decode").member([&] { debug_dyn(d, e.get()); }).finish();
        } else if constexpr (std::is_same_v<T, Encode>) {
          d.struct_("Encode").field("reason", [&] { d.quoted(e.reason); }).finish();
        } else if constexpr (std::is_same_v<T, FieldReadError>) {
          d.tuple("Data").member([&] { debug_dyn(d, &e); }).finish();
        } else if constexpr (std::is_same_v<T, PathParseError>) {
          d.tuple("Path").member([&] { debug_into(d, e); }).finish();
        } else {
          d.tuple("Unrecognized").member([&] { d.quoted(e.identifier); }).finish();
        }
      },
      v);
}

common::ErrorKind LayerIoError::error_kind() const {
  // The pointer has to be followed by hand, as the kind belongs to the error it points to. A
  // decoder error of kind corrupt therefore makes the whole LayerIoError corrupt.
  if (auto* e = std::get_if<DynErrorPtr>(&v)) return (*e)->error_kind();
  // This test must stay ahead of the shared helper below, so that a bad path found in a layer's
  // content is always reported as damaged data, whatever kind the helper would choose for it.
  if (std::holds_alternative<PathParseError>(v)) return common::ErrorKind::corrupt;  // read from the content
  return tf::alternative_kind(v, common::ErrorKind::unsupported);                    // Encode, Unrecognized
}

const tf::DynError* LayerIoError::source() const {
  // Goes one step past the decoder's error, whose text is already this error's message. Returning
  // the pointer itself would make a printed chain repeat that text.
  if (auto* e = std::get_if<DynErrorPtr>(&v)) return (*e)->source();
  if (auto* f = std::get_if<FieldReadError>(&v)) return f->source();
  return nullptr;
}

// ---- SaveError ----

void SaveError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoExtension>) {
          msg(out, "layer path ", e.filename, " has no extension; cannot choose format");
        } else if constexpr (std::is_same_v<T, UnsupportedExtension>) {
          msg(out, "unsupported layer extension ", e.extension, " (expected usda/usdc/usd/usdz)");
        } else if constexpr (std::is_same_v<T, NotWritable>) {
          msg(out, "file format ", e.format, " does not support writing");
        } else if constexpr (std::is_same_v<T, Anonymous>) {
          msg(out, "cannot save anonymous layer ", e.identifier);
        } else if constexpr (std::is_same_v<T, NotAFilePath>) {
          msg(out, "cannot save layer ", e.identifier,
              ": identifier is not an absolute file path; use Layer::export(path) to choose a destination");
        } else if constexpr (std::is_same_v<T, NotEditable>) {
          msg(out, "cannot save layer ", e.identifier, " in place: the ", e.format,
              " format is not editable; use Layer::export(path) to write a new copy");
        } else if constexpr (std::is_same_v<T, Create>) {
          // Only the file name is given here and in Replace. The reason, such as a full disk, is
          // left to source(), so a log that prints just the top message lacks it.
          msg(out, "failed to create ", e.filename);
        } else if constexpr (std::is_same_v<T, Replace>) {
          msg(out, "failed to replace ", e.filename);
        } else {
          // Left for LayerIoError, whose text stands as the whole message.
          e.fmt_display(out);
        }
      },
      v);
}

void SaveError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  // Covers the cases with a single text member. The value is taken by reference and read when the
  // field is written, which happens before the helper returns, so no copy is needed.
  auto text_struct = [&](std::string_view name, std::string_view f1, const std::string& v1) {
    d.struct_(name).field(f1, [&] { d.quoted(v1); }).finish();
  };
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, NoExtension>) {
          text_struct("NoExtension", "filename", e.filename);
        } else if constexpr (std::is_same_v<T, UnsupportedExtension>) {
          text_struct("UnsupportedExtension", "extension", e.extension);
        } else if constexpr (std::is_same_v<T, NotWritable>) {
          text_struct("NotWritable", "format", e.format);
        } else if constexpr (std::is_same_v<T, Anonymous>) {
          text_struct("Anonymous", "identifier", e.identifier);
        } else if constexpr (std::is_same_v<T, NotAFilePath>) {
          text_struct("NotAFilePath", "identifier", e.identifier);
        } else if constexpr (std::is_same_v<T, NotEditable>) {
          d.struct_("NotEditable")
              .field("identifier", [&] { d.quoted(e.identifier); })
              .field("format", [&] { d.quoted(e.format); })
              .finish();
        } else if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Replace>) {
          // Both cases have the same members, so one branch serves them and only the name is
          // chosen by type. A missing source prints as None.
          d.struct_(std::is_same_v<T, Create> ? "Create" : "Replace")
              .field("filename", [&] { d.quoted(e.filename); })
              .field("source", [&] { debug_dyn(d, e.source.get()); })
              .finish();
        } else {
          d.tuple("Format").member([&] { debug_dyn(d, &e); }).finish();
        }
      },
      v);
}

common::ErrorKind SaveError::error_kind() const {
  return std::visit(
      [](const auto& e) -> common::ErrorKind {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Create> || std::is_same_v<T, Replace>) {
          // The kind comes from the cause, not from the failed step: if the cause says
          // permission_denied, so does the SaveError. The source must be set for this call, unlike
          // in fmt_debug and source(), which accept null.
          return e.source->error_kind();
        } else if constexpr (std::is_same_v<T, LayerIoError>) {
          return e.error_kind();
        } else if constexpr (std::is_same_v<T, NoExtension> || std::is_same_v<T, Anonymous> ||
                             std::is_same_v<T, NotAFilePath>) {
          return common::ErrorKind::invalid_argument;
        } else {
          // UnsupportedExtension, NotWritable and NotEditable end here, and so would any
          // alternative added without a branch above, with no build error to point it out.
          return common::ErrorKind::unsupported;  // the extension or the format cannot do it
        }
      },
      v);
}

const tf::DynError* SaveError::source() const {
  // Create and Replace hand out the cause itself, because their message does not contain it.
  // LayerIoError is skipped over below, because its text was already the message.
  if (auto* c = std::get_if<Create>(&v)) return c->source.get();
  if (auto* r = std::get_if<Replace>(&v)) return r->source.get();
  if (auto* f = std::get_if<LayerIoError>(&v)) return f->source();
  return nullptr;
}

// ---- LayerRegistryError ----

void LayerRegistryError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Busy>) {
          out += "the layer or its registry is in use by a borrow or an edit";
        } else if constexpr (std::is_same_v<T, Duplicate>) {
          msg(out, "a layer with identifier ", e.identifier, " is already open in this registry");
        } else if constexpr (std::is_same_v<T, Repeated>) {
          msg(out, "layer ", e.identifier, " is named twice in one edit");
        } else if constexpr (std::is_same_v<T, Foreign>) {
          msg(out, "layer ", e.identifier, " belongs to another registry");
        } else if constexpr (std::is_same_v<T, Moved>) {
          msg(out, "layer ", e.identifier, " now resolves to ", e.resolved, ", and a reload cannot move it");
        } else {
          // EditError, FieldReadError and SaveError speak for themselves here, with nothing added
          // about the registry.
          e.fmt_display(out);
        }
      },
      v);
}

void LayerRegistryError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Busy>) {
          // Busy prints as a bare name, since this case has no members to show and, as its display
          // text suggests, cannot tell which borrow is in the way.
          d.raw("Busy");
        } else if constexpr (std::is_same_v<T, Duplicate> || std::is_same_v<T, Repeated> ||
                             std::is_same_v<T, Foreign>) {
          std::string_view name = std::is_same_v<T, Duplicate>  ? "Duplicate"
                                  : std::is_same_v<T, Repeated> ? "Repeated"
                                                                : "Foreign";
          d.struct_(name).field("identifier", [&] { d.quoted(e.identifier); }).finish();
        } else if constexpr (std::is_same_v<T, Moved>) {
          d.struct_("Moved")
              .field("identifier", [&] { d.quoted(e.identifier); })
              .field("resolved", [&] { d.quoted(e.resolved); })
              .finish();
        } else {
          // SaveError gets the name Export only because it is the type left over. Another wrapped
          // error type added to the variant would also print as Export unless this choice is
          // extended.
          std::string_view name = std::is_same_v<T, EditError>        ? "Edit"
                                  : std::is_same_v<T, FieldReadError> ? "Data"
                                                                      : "Export";
          d.tuple(name).member([&] { debug_dyn(d, &e); }).finish();
        }
      },
      v);
}

common::ErrorKind LayerRegistryError::error_kind() const {
  return std::visit(
      [](const auto& e) -> common::ErrorKind {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Busy>) {
          return common::ErrorKind::unavailable;  // free again when the borrow or edit ends
        } else if constexpr (std::is_same_v<T, Duplicate>) {
          return common::ErrorKind::already_exists;
        } else if constexpr (std::is_same_v<T, Repeated> || std::is_same_v<T, Foreign>) {
          return common::ErrorKind::invalid_argument;
        } else if constexpr (std::is_same_v<T, Moved>) {
          return common::ErrorKind::unsupported;
        } else {
          // Wrapped errors keep their own kind, so a failed save inside a registry call is classed
          // the same as a direct one. For example, a SaveError with the case NoExtension gives
          // invalid_argument through both.
          return e.error_kind();
        }
      },
      v);
}

const tf::DynError* LayerRegistryError::source() const {
  // The call can run through several levels. With an EditError holding a SpecError holding a
  // FieldReadError in its Decode case, each source() passes to the next and the decoder's error
  // comes back, while fmt_display printed "failed to decode field .." just once.
  if (auto* e = std::get_if<EditError>(&v)) return e->source();
  if (auto* f = std::get_if<FieldReadError>(&v)) return f->source();
  if (auto* s = std::get_if<SaveError>(&v)) return s->source();
  return nullptr;
}

// ---- SublayerError ----

void SublayerError::fmt_display(std::string& out) const {
  if (auto* u = std::get_if<UnresolvedAsset>(&v))
    return msg(out, "failed to resolve sublayer asset: ", u->asset_path, " (referenced by ",
               u->referencing_layer, ")");
  // Names the asset and the layer that refers to it, but not the read failure, which source()
  // supplies.
  if (auto* r = std::get_if<UnreadableAsset>(&v))
    return msg(out, "failed to read sublayer asset: ", r->asset_path, " (referenced by ",
               r->referencing_layer, ")");
  // Relies on the two tests above having ruled out the other cases, because std::get throws on a
  // mismatch.
  const auto& x = std::get<InvalidExpression>(v);
  msg(out, "invalid sublayer expression ", x.expression, " in ", x.referencing_layer, ": ", x.reason);
}

void SublayerError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  if (auto* u = std::get_if<UnresolvedAsset>(&v)) {
    d.struct_("UnresolvedAsset")
        .field("asset_path", [&] { d.quoted(u->asset_path); })
        .field("referencing_layer", [&] { d.quoted(u->referencing_layer); })
        .finish();
  } else if (auto* r = std::get_if<UnreadableAsset>(&v)) {
    d.struct_("UnreadableAsset")
        .field("asset_path", [&] { d.quoted(r->asset_path); })
        .field("referencing_layer", [&] { d.quoted(r->referencing_layer); })
        .field("source", [&] { debug_dyn(d, r->source.get()); })
        .finish();
  } else {
    const auto& x = std::get<InvalidExpression>(v);
    d.struct_("InvalidExpression")
        .field("expression", [&] { d.quoted(x.expression); })
        .field("referencing_layer", [&] { d.quoted(x.referencing_layer); })
        .field("reason", [&] { d.quoted(x.reason); })
        .finish();
  }
}

common::ErrorKind SublayerError::error_kind() const {
  if (std::holds_alternative<UnresolvedAsset>(v)) return common::ErrorKind::not_found;
  // An unreadable asset takes the kind of the read failure, so it can differ from the not_found
  // given for an unresolved one. The source must not be null here.
  if (auto* r = std::get_if<UnreadableAsset>(&v)) return r->source->error_kind();
  return common::ErrorKind::invalid_argument;
}

// The two other cases have no deeper error: an unresolved asset has only its names, and an invalid
// expression carries its reason as text.
const tf::DynError* SublayerError::source() const {
  auto* r = std::get_if<UnreadableAsset>(&v);
  return r != nullptr ? r->source.get() : nullptr;
}

// ---- LayerError ----

void LayerError::fmt_display(std::string& out) const {
  if (auto* u = std::get_if<Unresolved>(&v)) return msg(out, "failed to resolve asset path: ", u->asset_path);
  if (auto* f = std::get_if<UnsupportedFormat>(&v))
    return msg(out, "no file format registered for ", f->resolved);
  std::visit(
      [&](const auto& e) {
        // std::visit builds this lambda for every alternative, including the two plain structs
        // handled above, which are not DynErrors. Without the compile-time test the call would
        // have to compile for them too. A further plain struct added to the variant would print
        // nothing until it gets its own test above.
        if constexpr (std::is_base_of_v<tf::DynError, std::decay_t<decltype(e)>>) e.fmt_display(out);
      },
      v);
}

void LayerError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  if (auto* u = std::get_if<Unresolved>(&v)) {
    d.struct_("Unresolved").field("asset_path", [&] { d.quoted(u->asset_path); }).finish();
  } else if (auto* f = std::get_if<UnsupportedFormat>(&v)) {
    d.struct_("UnsupportedFormat").field("resolved", [&] { d.quoted(f->resolved); }).finish();
  } else {
    // Indexed by v.index(), so the order must match the order of the alternatives in the variant:
    // index 3 prints as Data(..). The first two entries are empty because Unresolved and
    // UnsupportedFormat never get this far. Reordering the variant changes the labels without a
    // build error, and a longer variant needs a longer table.
    static constexpr std::string_view kNames[] = {"", "", "Format", "Data", "Rejected", "Layer"};
    std::visit(
        [&](const auto& e) {
          if constexpr (std::is_base_of_v<tf::DynError, std::decay_t<decltype(e)>>)
            d.tuple(kNames[v.index()]).member([&] { debug_dyn(d, &e); }).finish();
        },
        v);
  }
}

common::ErrorKind LayerError::error_kind() const {
  // Checked first because Unresolved would otherwise take the fallback kind below, and callers
  // could not tell a missing asset from a format nobody handles.
  if (std::holds_alternative<Unresolved>(v)) return common::ErrorKind::not_found;
  return tf::alternative_kind(v, common::ErrorKind::unsupported);  // UnsupportedFormat
}

const tf::DynError* LayerError::source() const {
  return tf::alternative_source(v);
}

}  // namespace rovuvirod::usd::sdf
