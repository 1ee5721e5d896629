// The USD library's error value, as far as loading layers makes it: the
// stage adds its own alternatives beside these.
#pragma once

#include <string>
#include <variant>

#include "rovuvirod/usd/sdf/errors.h"

namespace rovuvirod::usd::usd {

class Error final : public tf::DynError {
 public:
  struct UnresolvedAsset {
    std::string asset_path;
  };
  struct NoFileFormat {
    std::string resolved;
  };
  std::variant<UnresolvedAsset, NoFileFormat, sdf::LayerIoError, sdf::FieldReadError, sdf::SaveError,
               sdf::LayerRegistryError>
      v;

  template <class T>
  Error(T alt) : v(std::move(alt)) {}
  // Takes a layer error over; the display text stays the same.
  static Error from_layer_error(sdf::LayerError error);

  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

}  // namespace rovuvirod::usd::usd
