/*
 * Gives StageError its text, debug form, cause and broad kind, each by looking at which
 * alternative the variant v holds. Alternatives without a branch of their own are asked directly:
 * their fmt_display supplies the text, and the tf helpers find the cause and kind. The debug form
 * wraps the display text, so a change of wording shows in both.
 */
#include "rovuvirod/usd/pcp/stage_error.h"

#include <string>

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::pcp {

void StageError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Poisoned>) {
          out += "the stage is poisoned: a panic interrupted ";
          out += e.transaction ? "applying transaction " + std::to_string(*e.transaction) + "'s change"
                               : std::string("composing it");
        } else if constexpr (std::is_same_v<T, InvalidPath>) {
          out += "invalid path " + e.text + ": " + e.reason + " (at byte " + std::to_string(e.offset) + ")";
        } else if constexpr (std::is_same_v<T, Cast>) {
          out += e.kind == CastKind::OutOfRange ? e.source + " value is out of range for " + e.target
                                                : "cannot cast " + e.source + " to " + e.target;
        } else if constexpr (std::is_same_v<T, EditRejected>) {
          out += "edit rejected by sink: " + e.reason;
        } else if constexpr (std::is_same_v<T, ClipManifest>) {
          out += "cannot generate a complete manifest for clip set " + e.clip_set + " on ";
          out += e.prim.str();
        } else if constexpr (std::is_same_v<T, ClipLayer>) {
          out += "failed to load clip layer " + e.identifier;
        } else {
          e.fmt_display(out);
        }
      },
      v);
}

void StageError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  // Indexed by v.index(), so the names must stand in the order of the variant's alternatives; a
  // new alternative needs its name at the matching position.
  static constexpr const char* kNames[] = {"Poisoned",     "FieldRead",    "InvalidPath",
                                           "Cast",         "EditRejected", "Spec",
                                           "ClipManifest", "ClipLayer",    "LayerRegistry"};
  d.tuple(kNames[v.index()]).member([&] { d.quoted(display()); }).finish();
}

const tf::DynError* StageError::source() const {
  // A clip layer can fail without a recorded cause; failure is then null, and so is the result.
  if (const auto* c = std::get_if<ClipLayer>(&v)) return c->failure.get();
  return tf::alternative_source(v);
}

common::ErrorKind StageError::error_kind() const {
  if (std::holds_alternative<Poisoned>(v)) return common::ErrorKind::internal;
  if (std::holds_alternative<InvalidPath>(v) || std::holds_alternative<Cast>(v) ||
      std::holds_alternative<EditRejected>(v))
    return common::ErrorKind::invalid_argument;
  // A recorded cause passes its own kind through, so callers can tell why loading failed; without
  // one the layer counts as not found.
  if (const auto* c = std::get_if<ClipLayer>(&v))
    return c->failure ? c->failure->error_kind() : common::ErrorKind::not_found;
  if (std::holds_alternative<ClipManifest>(v)) return common::ErrorKind::corrupt;
  return tf::alternative_kind(v, common::ErrorKind::internal);
}

}  // namespace rovuvirod::usd::pcp
