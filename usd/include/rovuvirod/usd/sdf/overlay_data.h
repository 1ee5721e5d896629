// The edit overlay every loaded layer keeps its specs in: a LayerData over
// the data its file format read (the base), recording edits beside it
// instead of changing it. Per path it may hold one entry: a spec created in
// the overlay, changes to a spec of the base, or a mark that the spec is
// deleted. Queries answer from the entry when it decides them, else from the
// base; commit() writes every entry into the base and leaves no entries.
//
// Owns the base. Single-threaded, like every LayerData; values borrowed from
// an entry live until the next edit of the overlay.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/layer_data.h"

namespace rovuvirod::usd::sdf {

class OverlayData final : public LayerData {
 public:
  struct Created {
    SpecType spec_type;
    SpecData fields;  // spec_type unused; the field vector rules of SpecData
  };
  struct Edited {
    SpecData fields;                         // set over the base spec
    std::unordered_set<std::string> erased;  // hidden from it; never also in fields
  };
  struct Deleted {};
  using Entry = std::variant<Created, Edited, Deleted>;

  explicit OverlayData(std::unique_ptr<LayerData> base) : base_(std::move(base)) {}

  // The overlay's answer for one field: undecided (ask the base), a value, or absent.
  struct Decision {
    enum Kind { Undecided, Value, Absent } kind = Undecided;
    const vt::Value* value = nullptr;
  };
  Decision lookup_field(const Path& path, std::string_view field) const;

  bool has_spec(const Path& path) const override;
  SpecLookup lookup_spec(const Path& path) const override;
  bool has_field(const Path& path, std::string_view field) const override;
  std::optional<SpecType> spec_type(const Path& path) const override;
  common::Expected<std::optional<FieldValue>, FieldReadError> get_field(
      const Path& path, std::string_view field) const override;
  common::Expected<std::optional<vt::ValueType>, FieldReadError> field_value_type(
      const Path& path, std::string_view field) const override;
  std::optional<std::vector<std::string>> list_fields(const Path& path) const override;
  uint32_t has_fields(const Path& path, std::span<const std::string_view> names) const override;
  std::vector<Path> spec_paths() const override;
  // The base's, while no edit waits.
  bool lists_property_name_with(std::string_view prefix, size_t& at, size_t budget) const override {
    return entries_.empty() ? base_->lists_property_name_with(prefix, at, budget)
                            : LayerData::lists_property_name_with(prefix, at, budget);
  }
  SpecLookup lookup_property(const Path& prim, std::string_view name) const override {
    return entries_.empty() ? base_->lookup_property(prim, name) : LayerData::lookup_property(prim, name);
  }
  // The base's, while no edit waits (an edit may create or delete the spec).
  const Path* stored_child_path(const Path& parent, std::string_view name) const override {
    return entries_.empty() ? base_->stored_child_path(parent, name) : nullptr;
  }
  void create_spec(Path path, SpecType type) override;
  void erase_spec(const Path& path) override;
  void set_field(const Path& path, std::string_view field, vt::Value value) override;
  void erase_field(const Path& path, std::string_view field) override;

  // Applies every entry to the base (in map order) and empties the overlay.
  void commit();

  const LayerData& base() const { return *base_; }
  LayerData& base() { return *base_; }
  const Entry* entry(const Path& path) const;
  bool empty() const { return entries_.empty(); }
  // The paths with edits not yet committed.
  size_t entry_count() const { return entries_.size(); }

 private:
  std::unique_ptr<LayerData> base_;
  std::unordered_map<Path, Entry> entries_;
};

// A spec of a layer named by its path; valid while the data is.
struct SpecView {
  const LayerData* data = nullptr;
  Path path;
};

// The spec at "/" when the data holds a PseudoRoot spec there.
std::optional<SpecView> pseudo_root_view(const LayerData& data);

}  // namespace rovuvirod::usd::sdf
