// The layer file-format interface: what the layer loader and the asset
// functions ask of the text, binary and package formats. Each format is one
// stateless shared object, usable from any thread; the formats themselves
// live with their readers (usda, usdc, usdz), and a FileFormats table of the
// three (usd/file_formats.h) is handed to the code that loads layers.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/anchoring.h"
#include "rovuvirod/usd/ar/asset.h"
#include "rovuvirod/usd/ar/package_path.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::sdf {

// Where a layer was read from: a path text and a package marker byte (set
// when a package format rewrote the path to its root entry).
using LayerLocation = ar::ResolvedPath;

using ReadResult = common::Expected<std::unique_ptr<LayerData>, LayerIoError>;

// The fourteen operations, in their fixed order.
class FileFormat {
 public:
  virtual ~FileFormat() = default;
  virtual std::string_view format_id() const = 0;
  virtual std::vector<std::string_view> extensions() const = 0;
  virtual uint8_t capabilities() const = 0;
  virtual bool is_package() const = 0;
  virtual bool is_binary() const = 0;
  // Reads the layer from its bytes; `identifier` names it in errors.
  virtual ReadResult read_bytes(ar::AssetBytes bytes, std::string_view identifier) const = 0;
  // Opens the resolved path through the resolver and reads it.
  virtual ReadResult read_asset(ar::Resolver& resolver, std::string_view resolved_path) const = 0;
  // The location of the layer actually read: a package's root entry, the others unchanged.
  virtual LayerLocation package_root_path(ar::Resolver& resolver, const LayerLocation& location) const = 0;
  // A package's entry names in archive order; none for the layer formats.
  virtual ar::EntryList package_entries(ar::Resolver& resolver, std::string_view path) const = 0;
  // Lets go of a package cached in the thread's cache scope.
  virtual void release_package(ar::Resolver& resolver, std::string_view path) const = 0;
  // The root entry of a listing: the package format's first name; none for the others.
  virtual std::optional<std::string> package_root_entry(const std::vector<std::string>& names) const = 0;
  // Whether the content is this format's (the package format never says yes).
  virtual bool can_read(std::span<const uint8_t> bytes) const = 0;
  virtual common::Expected<void, LayerIoError> write(const LayerData& data, ar::OutputStream& out) const = 0;
  virtual common::Expected<ar::AssetBytes, LayerIoError> write_to_bytes(const LayerData& data) const = 0;
};

// A format of plain layer files (not packages): the package operations
// answer trivially.
class LayerFileFormat : public FileFormat {
 public:
  bool is_package() const override { return false; }
  LayerLocation package_root_path(ar::Resolver&, const LayerLocation& location) const override {
    return location;
  }
  ar::EntryList package_entries(ar::Resolver&, std::string_view) const override { return nullptr; }
  void release_package(ar::Resolver&, std::string_view) const override {}
  std::optional<std::string> package_root_entry(const std::vector<std::string>&) const override {
    return std::nullopt;
  }
};

// The three formats of this library.
struct FileFormats {
  const FileFormat* text = nullptr;
  const FileFormat* binary = nullptr;
  const FileFormat* package = nullptr;

  const FileFormat* of(FileFormatKind kind) const;
  // By extension, ASCII case ignored: "usda", "usdc" and "usd", "usdz"; else null.
  const FileFormat* for_extension(std::string_view extension) const;
  // By content, asking text, binary, package in that order; else null.
  const FileFormat* for_content(std::span<const uint8_t> bytes) const;
};

}  // namespace rovuvirod::usd::sdf
