// The one error type of the stage's composition machinery: failures of
// layer reads, path parsing, casts, edits, clip manifests, clip layers and
// the layer registry, each with its fixed text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/errors.h"

namespace rovuvirod::usd::pcp {

using sdf::Path;

namespace detail {
template <class T, class V>
inline constexpr bool is_variant_alternative = false;
template <class T, class... A>
inline constexpr bool is_variant_alternative<T, std::variant<A...>> = (std::is_same_v<T, A> || ...);
}  // namespace detail

class StageError final : public tf::DynError {
 public:
  struct Poisoned {
    std::optional<uint64_t> transaction;  // none: composing
  };
  struct InvalidPath {
    std::string text, reason;
    size_t offset = 0;
  };
  enum class CastKind : uint8_t { NotCastable = 0, OutOfRange = 1 };
  // The source is the value's text when out of range, else its type's name.
  struct Cast {
    CastKind kind = CastKind::NotCastable;
    std::string target, source;
  };
  struct EditRejected {
    std::string reason;
  };
  struct ClipManifest {
    std::string clip_set;
    Path prim;
  };
  struct ClipLayer {
    std::string identifier;
    std::shared_ptr<const sdf::LayerError> failure;
  };
  using Variant = std::variant<Poisoned, sdf::FieldReadError, InvalidPath, Cast, EditRejected, sdf::SpecError,
                               ClipManifest, ClipLayer, sdf::LayerRegistryError>;
  Variant v;

  // Exactly one of the alternatives. Asking whether the variant could be
  // built from T instead would make every std::expected holding a
  // StageError ask that question of itself under clang.
  template <class T>
  requires(detail::is_variant_alternative<std::decay_t<T>, Variant>) StageError(T alt) : v(std::move(alt)) {}
  static StageError from_path_error(const sdf::PathParseError& e) {
    return InvalidPath{e.input, std::string(e.reason), e.offset};
  }

  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

}  // namespace rovuvirod::usd::pcp
