/*
 * Turns layer-loading failures into the stage-level Error variant and renders that variant as user
 * text, debug text, an error kind and a source chain. Each query first tests for the alternatives
 * it treats specially and hands the remainder to shared tf helpers, so the behaviour of one
 * alternative is spread over several functions that must agree. External stands in for the error
 * it wraps: text, kind and source come from that error, and a null pointer is tolerated in each of
 * them.
 */
#include "rovuvirod/usd/usd/error.h"

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::usd {

// Takes the layer error by value so that strings and nested errors can be moved out of it. The
// early returns narrow the variant step by step, so the final std::get may assume a registry
// error; another alternative reaching it would throw std::bad_variant_access.
Error Error::from_layer_error(sdf::LayerError error) {
  using LE = sdf::LayerError;
  auto& v = error.v;
  if (auto* u = std::get_if<LE::Unresolved>(&v)) return Error(UnresolvedAsset{std::move(u->asset_path)});
  if (auto* f = std::get_if<LE::UnsupportedFormat>(&v)) return Error(NoFileFormat{std::move(f->resolved)});
  if (auto* io = std::get_if<sdf::LayerIoError>(&v)) return Error(std::move(*io));
  if (auto* d = std::get_if<sdf::FieldReadError>(&v)) return Error(std::move(*d));
  if (auto* s = std::get_if<sdf::SublayerError>(&v)) {
    // The sublayer error travels as an owned error object inside a decode error.
    sdf::DynErrorPtr object = std::make_shared<const sdf::SublayerError>(std::move(*s));
    return Error(sdf::LayerIoError(std::move(object)));
  }
  auto& r = std::get<sdf::LayerRegistryError>(v);
  // Read and save failures inside a registry error are lifted out, so a read failure lands in the
  // same alternative whether the layer or the registry reported it.
  if (auto* d = std::get_if<sdf::FieldReadError>(&r.v)) return Error(std::move(*d));
  if (auto* e = std::get_if<sdf::SaveError>(&r.v)) return Error(std::move(*e));
  return Error(std::move(r));
}

void Error::fmt_display(std::string& out) const {
  if (auto* u = std::get_if<UnresolvedAsset>(&v)) {
    out += "failed to resolve asset path: ";
    out += u->asset_path;
    return;
  }
  if (auto* f = std::get_if<NoFileFormat>(&v)) {
    out += "no file format registered for ";
    out += f->resolved;
    return;
  }
  if (auto* p = std::get_if<sdf::PathParseError>(&v)) return p->fmt_display(out);
  if (auto* m = std::get_if<Message>(&v)) {
    out += m->text;
    return;
  }
  if (auto* o = std::get_if<Other>(&v)) {
    out += o->text;
    return;
  }
  if (auto* u = std::get_if<Unsupported>(&v)) {
    out += std::string(u->kind) + " " + u->name + " in " + u->context + " is not supported yet";
    return;
  }
  if (auto* x = std::get_if<External>(&v)) {
    // A null wrapped error adds no text.
    if (x->error) x->error->fmt_display(out);
    return;
  }
  tf::display_alternative(v, out);
}

std::string fmt_error(const Error& error) {
  return error.display();
}

void PopulationMaskError::fmt_display(std::string& out) const {
  if (auto* p = std::get_if<sdf::PathParseError>(&v)) return p->fmt_display(out);
  out += "a population mask path must be an absolute prim path, got `";
  out += std::get<NotAbsolutePrimPath>(v).path.str();
  out += "`";
}

void PopulationMaskError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  if (auto* p = std::get_if<sdf::PathParseError>(&v)) {
    d.tuple("InvalidPath").member([&] { p->fmt_debug(out, multi_line); }).finish();
  } else {
    d.struct_("NotAbsolutePrimPath")
        .field("path", [&] { out += std::get<NotAbsolutePrimPath>(v).path.str(); })
        .finish();
  }
}

void Error::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  if (auto* u = std::get_if<UnresolvedAsset>(&v)) {
    d.struct_("UnresolvedAsset").field("asset_path", [&] { d.quoted(u->asset_path); }).finish();
  } else if (auto* f = std::get_if<NoFileFormat>(&v)) {
    d.struct_("NoFileFormat").field("resolved", [&] { d.quoted(f->resolved); }).finish();
  } else if (auto* m = std::get_if<Message>(&v)) {
    d.tuple("Message").member([&] { d.quoted(m->text); }).finish();
  } else if (auto* o = std::get_if<Other>(&v)) {
    d.tuple("Other").member([&] { d.quoted(o->text); }).finish();
  } else if (auto* u = std::get_if<Unsupported>(&v)) {
    d.struct_("Unsupported")
        .field("kind", [&] { d.quoted(u->kind); })
        .field("name", [&] { d.quoted(u->name); })
        .field("context", [&] { d.quoted(u->context); })
        .finish();
  } else if (auto* x = std::get_if<External>(&v)) {
    // The wrapped error appears as its quoted display text, not in its debug form.
    d.tuple("External").member([&] { d.quoted(x->error ? x->error->display() : std::string()); }).finish();
  } else if (auto* p = std::get_if<sdf::PathParseError>(&v)) {
    d.tuple("InvalidPath").member([&] { p->fmt_debug(out, multi_line); }).finish();
  } else {
    // Indexed by v.index(), so the order must match the variant's declaration: index 2 prints
    // LayerIo and index 12 PopulationMask. Inserting or moving an alternative shifts these labels
    // without a compile error.
    static constexpr std::string_view kNames[] = {
        "", "", "LayerIo", "FieldRead",      "Save",         "LayerRegistry",     "Io",           "", "",
        "", "", "",        "PopulationMask", "StageFailure", "EditTargetFailure", "NamespaceEdit"};
    std::visit(
        [&](const auto& e) {
          // std::visit instantiates this lambda for each alternative, including those handled
          // above; the test drops the body for types that are not a DynError.
          if constexpr (std::is_base_of_v<tf::DynError, std::decay_t<decltype(e)>>) {
            d.tuple(kNames[v.index()]).member([&] { tf::debug_nested(d, e); }).finish();
          }
        },
        v);
  }
}

common::ErrorKind Error::error_kind() const {
  if (std::holds_alternative<UnresolvedAsset>(v)) return common::ErrorKind::not_found;
  if (std::holds_alternative<Message>(v) || std::holds_alternative<Other>(v))
    return common::ErrorKind::internal;
  if (std::holds_alternative<sdf::PathParseError>(v)) return common::ErrorKind::invalid_argument;
  // Checked before the generic lookup so that callers see the wrapped error's own kind.
  if (auto* x = std::get_if<External>(&v))
    return x->error ? x->error->error_kind() : common::ErrorKind::internal;
  return tf::alternative_kind(v, common::ErrorKind::unsupported);  // NoFileFormat
}

const tf::DynError* Error::source() const {
  // Skips the wrapped error itself: its text is already this error's text, and returning it would
  // repeat the message for anyone walking the chain.
  if (auto* x = std::get_if<External>(&v)) return x->error ? x->error->source() : nullptr;
  return tf::alternative_source(v);
}

}  // namespace rovuvirod::usd::usd
