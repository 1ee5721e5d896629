// The errors of the layer subsystem. Each has a message (display text), a
// derived debug text (variant name and fields in declaration order) and a
// cause. Wrapper variants are transparent: they show the wrapped error's
// message and pass its cause on.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/vt/convert.h"

namespace rovuvirod::usd::sdf {

using DynErrorPtr = std::shared_ptr<const tf::DynError>;

// The base of the layer errors: LayerData's getters return it, and SpecError, LayerIoError,
// LayerRegistryError and LayerError each hold it by value. It must stay copyable and be defined
// before them.
class FieldReadError final : public tf::DynError {
 public:
  // LayerData::get_field answers absence with an empty optional, not with this error.
  // require_field turns that absence into Missing, for callers that cannot go on without the
  // field.
  struct Missing {
    Path path;
    std::string field;
  };
  // The cause is shared and const, so copying the error up through the wrappers copies a pointer,
  // not the decoder's own error object.
  struct Decode {
    Path path;
    std::string field;
    DynErrorPtr source;
  };
  struct MissingSpec {
    Path path;
  };
  std::variant<Missing, Decode, MissingSpec> v;

  // Implicit, so a function returning FieldReadError can simply return Missing{path, field}. The
  // constraint turns away types that select no single alternative, this class among them, which
  // leaves copying to the ordinary copy constructor.
  template <class T>
  requires std::is_constructible_v<decltype(v), T> FieldReadError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// Failures found while working with a spec. Read and value type failures are kept whole as
// alternatives, so a caller can still tell Missing from Decode inside one.
class SpecError final : public tf::DynError {
 public:
  // Both texts are views and the error does not own them. Pass string literals or other static
  // text: a view of a local string would dangle once the error is returned.
  struct FieldType {
    std::string_view field, expected;
  };
  // Holds a Path that already exists, unlike the PathParseError alternative, which is about text
  // that gave no path. The reason is a view and needs static text, as in FieldType.
  struct InvalidPath {
    Path path;
    std::string_view reason;
  };
  struct EmptyVariantSelection {
    Path prim;
    std::string set;
  };
  // Parse, Spec, Data, ValueType, InvalidPath, EmptyVariantSelection.
  std::variant<PathParseError, FieldType, FieldReadError, vt::ValueTypeError, InvalidPath,
               EmptyVariantSelection>
      v;

  // Made only from what `v` holds, as every error here: one that claims
  // every type (an Expected of it among them) sends clang's check of that
  // Expected's constructors round in a circle.
  template <class T>
  requires std::is_constructible_v<decltype(v), T> SpecError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// A FieldReadError also converts to this type, through SpecError: it ends up as v holding a
// SpecError whose own v holds the FieldReadError. Code that looks for a read failure has to unwrap
// both levels.
class EditError final : public tf::DynError {
 public:
  // The reason is an owned string, unlike the views in SpecError, so it may be built at run time.
  struct Rejected {
    std::string reason;
  };
  std::variant<SpecError, Rejected> v;  // Author, Rejected

  template <class T>
  requires std::is_constructible_v<decltype(v), T> EditError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// The error of both directions of a FileFormat: read_bytes and read_asset return it, and so do
// write and write_to_bytes.
class LayerIoError final : public tf::DynError {
 public:
  struct Encode {
    std::string reason;
  };
  struct Unrecognized {
    std::string identifier;
  };
  // Io, Decode (an owned error object), Encode, Data, Path, Unrecognized.
  std::variant<tf::IoError, DynErrorPtr, Encode, FieldReadError, PathParseError, Unrecognized> v;

  // A shared pointer to a concrete error class converts to DynErrorPtr, so a format can hand over
  // its own error type without this header knowing it.
  template <class T>
  requires std::is_constructible_v<decltype(v), T> LayerIoError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

class SaveError final : public tf::DynError {
 public:
  struct NoExtension {
    std::string filename;
  };
  struct UnsupportedExtension {
    std::string extension;
  };
  struct NotWritable {
    std::string format;
  };
  struct Anonymous {
    std::string identifier;
  };
  struct NotAFilePath {
    std::string identifier;
  };
  struct NotEditable {
    std::string identifier, format;
  };
  // Create and Replace hold the I/O error by shared pointer, so copies of a SaveError share one
  // cause.
  struct Create {
    std::string filename;
    std::shared_ptr<const tf::IoError> source;
  };
  struct Replace {
    std::string filename;
    std::shared_ptr<const tf::IoError> source;
  };
  // ... and Format, the last.
  std::variant<NoExtension, UnsupportedExtension, NotWritable, Anonymous, NotAFilePath, NotEditable, Create,
               Replace, LayerIoError>
      v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> SaveError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

class LayerRegistryError final : public tf::DynError {
 public:
  struct Busy {};
  struct Duplicate {
    std::string identifier;
  };
  struct Repeated {
    std::string identifier;
  };
  struct Foreign {
    std::string identifier;
  };
  struct Moved {
    std::string identifier, resolved;
  };
  // Busy, Duplicate, Repeated, Foreign, Moved, Edit, Data, Export.
  std::variant<Busy, Duplicate, Repeated, Foreign, Moved, EditError, FieldReadError, SaveError> v;

  // The best match picks the alternative. A FieldReadError could also become an EditError through
  // SpecError or a SaveError through LayerIoError, but the exact match wins and it is stored as
  // itself. Without that alternative the two conversions would be ambiguous.
  template <class T>
  requires std::is_constructible_v<decltype(v), T> LayerRegistryError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// Declared early because the two types refer to each other: LayerError holds a SublayerError by
// value, and SublayerError points back to a LayerError.
class LayerError;

// The referencing layer is kept as text in each case, so the error stays usable after that layer
// is gone.
class SublayerError final : public tf::DynError {
 public:
  struct UnresolvedAsset {
    std::string asset_path, referencing_layer;
  };
  // The pointer is what ends the recursion, since a LayerError held by value would make both types
  // contain themselves. It also lets failures nest: if a layer lists b and b lists c, the error
  // for b can carry a LayerError that holds the SublayerError for c.
  struct UnreadableAsset {
    std::string asset_path, referencing_layer;
    std::shared_ptr<const LayerError> source;
  };
  struct InvalidExpression {
    std::string expression, referencing_layer, reason;
  };
  std::variant<UnresolvedAsset, UnreadableAsset, InvalidExpression> v;

  template <class T>
  requires std::is_constructible_v<decltype(v), T> SublayerError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

// The outermost error of this header. StageError's ClipLayer shares one by pointer, while
// StageError takes FieldReadError, SpecError and LayerRegistryError directly.
class LayerError final : public tf::DynError {
 public:
  // Keeps the asset path as it was asked for, since there is no resolved path yet;
  // UnsupportedFormat comes after resolution and keeps the resolved one.
  struct Unresolved {
    std::string asset_path;
  };
  struct UnsupportedFormat {
    std::string resolved;
  };
  // Unresolved, UnsupportedFormat, Format, Data, Rejected, Layer.
  std::variant<Unresolved, UnsupportedFormat, LayerIoError, FieldReadError, SublayerError, LayerRegistryError>
      v;

  // As in LayerRegistryError, a FieldReadError is stored as itself, although LayerIoError and
  // LayerRegistryError could each be made from one.
  template <class T>
  requires std::is_constructible_v<decltype(v), T> LayerError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

}  // namespace rovuvirod::usd::sdf
