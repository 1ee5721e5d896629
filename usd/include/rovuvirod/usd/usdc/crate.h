// The binary layer format (crate files).
//
// Reading does not convert a file into the in-memory store: read_crate
// decodes the tables (tokens, strings, fields, field sets, paths, specs),
// validates their cross references and builds a spec map; the CrateData it
// returns answers every LayerData query from the tables and unpacks a field's
// value from the kept bytes each time it is asked for. Edits made through
// CrateData live beside the file's fields and are never written back.
//
// Writing walks any LayerData once and produces a deterministic file: the
// same layer data always gives the same bytes (version 0.12.0).
//
// Entry points:
//   can_read(bytes)               the 8-byte magic
//   read_crate(bytes)             bytes -> CrateData, or a CrateError
//   read_bytes(bytes, id)         the same behind LayerData / LayerIoError
//   read_asset(resolver, path)    opens the asset, then read_bytes
//   write(data, out)              to a seekable output stream
//   write_to_buffer(data)         into new bytes, with CrateData over them
//   write_file(data, path)        a temporary sibling renamed into place
//
// Decoding treats the bytes as hostile: every failure is a CrateError,
// counts never size allocations before their bytes are found, path-tree
// walks visit each entry once, and nested values have a total budget tied
// to the file's size besides their depth limit of 32.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/asset.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/usdc/crate_error.h"

namespace rovuvirod::usd::ar {
class Resolver;
}

namespace rovuvirod::usd::usdc {

inline constexpr std::array<uint8_t, 8> kMagic = {0x50, 0x58, 0x52, 0x2D, 0x55, 0x53, 0x44, 0x43};
inline constexpr uint32_t kEndOfFieldSet = 0xFFFFFFFF;

struct Version {
  uint8_t major = 0, minor = 0, patch = 0;
  // Compares (major, minor); the patch plays no part.
  bool at_least(uint8_t maj, uint8_t min) const { return major > maj || (major == maj && minor >= min); }
};

struct Section {
  std::string name;
  uint64_t start = 0, size = 0;
};

struct Field {
  uint32_t token_index = 0;
  uint64_t rep = 0;  // the ValueRep word
};

struct CrateSpec {
  uint32_t path_index = 0, fieldset_index = 0;
  uint32_t spec_type = 0;
};

// The decoded tables of a crate file and the bytes its values point into.
struct CrateTables {
  std::array<uint8_t, 32> bootstrap{};
  Version version;
  std::vector<Section> sections;
  std::vector<std::string> tokens;
  std::vector<uint32_t> strings;  // token index per string
  std::vector<Field> fields;
  std::vector<uint32_t> fieldsets;  // field indexes; kEndOfFieldSet ends a set
  std::vector<sdf::Path> paths;
  std::vector<CrateSpec> specs;
  ar::AssetBytes bytes;
};

// A binary layer's data over its tables. Single-threaded like every
// LayerData; owns the layer bytes (or one reference to their buffer).
class CrateData final : public sdf::LayerData {
 public:
  // Builds the spec map. With validate set, checks every cross-table index
  // first; without it the tables must be consistent (the writer's own).
  static common::Expected<std::unique_ptr<CrateData>, CrateError> open(CrateTables tables, bool validate);

  bool has_spec(const sdf::Path& path) const override;
  bool has_field(const sdf::Path& path, std::string_view field) const override;
  std::optional<sdf::SpecType> spec_type(const sdf::Path& path) const override;
  common::Expected<std::optional<sdf::FieldValue>, sdf::FieldReadError> get_field(
      const sdf::Path& path, std::string_view field) const override;
  // From the stored word alone, except for the types that need their value.
  common::Expected<std::optional<vt::ValueType>, sdf::FieldReadError> field_value_type(
      const sdf::Path& path, std::string_view field) const override;
  std::optional<std::vector<std::string>> list_fields(const sdf::Path& path) const override;
  uint32_t has_fields(const sdf::Path& path, std::span<const std::string_view> names) const override;
  std::vector<sdf::Path> spec_paths() const override;
  void create_spec(sdf::Path path, sdf::SpecType type) override;
  void erase_spec(const sdf::Path& path) override;
  void set_field(const sdf::Path& path, std::string_view field, vt::Value value) override;
  void erase_field(const sdf::Path& path, std::string_view field) override;

  const CrateTables& tables() const { return tables_; }
  // Unpacks one stored word, as a field read does.
  common::Expected<vt::Value, CrateError> unpack(uint64_t rep) const;

 private:
  struct Edit {
    std::string name;
    std::optional<vt::Value> value;  // none: the field is erased
  };
  struct SpecEntry {
    bool has_fieldset = false;
    uint32_t fieldset_index = 0;
    std::vector<Edit> edits;
    sdf::SpecType type = sdf::SpecType::Unknown;
  };
  struct Found {
    const vt::Value* edit = nullptr;  // an edit's value, or
    std::optional<uint64_t> rep;      // a file field's word
  };
  explicit CrateData(CrateTables tables) : tables_(std::move(tables)) {}
  const SpecEntry* entry(const sdf::Path& path) const;
  std::optional<Found> find_field(const sdf::Path& path, std::string_view name) const;
  std::string_view field_name(const Field& f) const;
  bool file_has_field(const SpecEntry& e, std::string_view name) const;

  CrateTables tables_;
  std::unordered_map<sdf::Path, SpecEntry> specs_;
};

bool can_read(std::span<const uint8_t> bytes);

common::Expected<std::unique_ptr<CrateData>, CrateError> read_crate(ar::AssetBytes bytes);
common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(ar::AssetBytes bytes,
                                                                                std::string_view identifier);
common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_asset(
    ar::Resolver& resolver, std::string_view resolved_path);

// Writes the layer at the output's start: the writer seeks to 32 for the
// value data and back to 0 for the header, written last, so an output that
// fails part-way never begins with the magic.
common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data, ar::OutputStream& out);

struct WrittenLayer {
  ar::AssetBytes bytes;
  std::unique_ptr<CrateData> data;  // answers as read_bytes on the bytes would
};
common::Expected<WrittenLayer, sdf::LayerIoError> write_to_buffer(const sdf::LayerData& data);
// The bytes and the tables as a reader would decode them.
common::Expected<std::pair<std::vector<uint8_t>, CrateTables>, sdf::LayerIoError> write_layer_to_memory(
    const sdf::LayerData& data);
// Writes a temporary sibling and renames it over the path.
common::Expected<void, sdf::LayerIoError> write_file(const sdf::LayerData& data,
                                                     const std::filesystem::path& path);

}  // namespace rovuvirod::usd::usdc
