// The USD library's error value: the one error every fallible operation of
// the library answers. Each alternative wraps the error of a layer below
// (or carries a text of its own); the message is the wrapped error's.
#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/usd/edit_errors.h"

namespace rovuvirod::usd::usd {

// A population mask path that is no absolute prim path.
class PopulationMaskError final : public tf::DynError {
 public:
  struct NotAbsolutePrimPath {
    sdf::Path path;
  };
  std::variant<sdf::PathParseError, NotAbsolutePrimPath> v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> PopulationMaskError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  common::ErrorKind error_kind() const override { return common::ErrorKind::invalid_argument; }
};

class Error final : public tf::DynError {
 public:
  struct UnresolvedAsset {
    std::string asset_path;
  };
  struct NoFileFormat {
    std::string resolved;
  };
  struct Message {
    std::string text;
  };
  struct Other {
    std::string text;
  };
  struct Unsupported {
    std::string_view kind;
    std::string name, context;
  };
  // Any error object of its own, shown by its own message.
  struct External {
    std::shared_ptr<const tf::DynError> error;
  };
  std::variant<UnresolvedAsset, NoFileFormat, sdf::LayerIoError, sdf::FieldReadError, sdf::SaveError,
               sdf::LayerRegistryError, tf::IoError, sdf::PathParseError, Message, Other, Unsupported,
               External, PopulationMaskError, pcp::StageError, EditTargetError, NamespaceEditError>
      v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> Error(T alt) : v(std::move(alt)) {}
  // Takes a layer error over; the display text stays the same.
  static Error from_layer_error(sdf::LayerError error);

  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// The message of the whole error.
std::string fmt_error(const Error& error);

}  // namespace rovuvirod::usd::usd
