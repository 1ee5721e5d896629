/*
 * Adapts the usdz package functions to the sdf::FileFormat interface. The overrides pass their
 * work on to free functions, turning plain path strings into resolved paths where those are
 * needed, and package_format hands out the one format object. The class holds no data, so calls
 * share no state through it.
 */
#include "rovuvirod/usd/usdz/file_format.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/usdz/package_format.h"

namespace rovuvirod::usd::usdz {
namespace {

class PackageFormat final : public sdf::FileFormat {
 public:
  std::string_view format_id() const override { return kFormatId; }
  std::vector<std::string_view> extensions() const override { return {"usdz"}; }
  uint8_t capabilities() const override { return kCapabilities; }
  bool is_package() const override { return true; }
  bool is_binary() const override { return true; }
  // The usdz:: prefix is required: inside the class the bare name finds this member first and
  // hides the free function.
  sdf::ReadResult read_bytes(ar::AssetBytes bytes, std::string_view) const override {
    return usdz::read_bytes(std::move(bytes));
  }
  sdf::ReadResult read_asset(ar::Resolver& resolver, std::string_view resolved_path) const override {
    return read_from_path(resolver, ar::ResolvedPath{std::string(resolved_path), 0});
  }
  sdf::LayerLocation package_root_path(ar::Resolver& resolver,
                                       const sdf::LayerLocation& location) const override {
    return resolve_root_layer_path(resolver, location);
  }
  ar::EntryList package_entries(ar::Resolver& resolver, std::string_view path) const override {
    auto names = package_entry_names(resolver, ar::ResolvedPath{std::string(path), 0});
    // A null list says the package could not be listed, which a caller can tell apart from an
    // empty list.
    if (!names) return nullptr;
    return std::make_shared<const std::vector<std::string>>(std::move(*names));
  }
  void release_package(ar::Resolver& resolver, std::string_view path) const override {
    forget_package(resolver, path);
  }
  std::optional<std::string> package_root_entry(const std::vector<std::string>& names) const override {
    return root_entry_name(names);
  }
  bool can_read(std::span<const uint8_t> bytes) const override { return can_read_content(bytes); }
  common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data,
                                                  ar::OutputStream& out) const override {
    return write_to_sink(data, out);
  }
  common::Expected<ar::AssetBytes, sdf::LayerIoError> write_to_bytes(
      const sdf::LayerData& data) const override {
    return usdz::write_to_bytes(data);
  }
};

}  // namespace

const sdf::FileFormat& package_format() {
  // Built on the first call, once even with several threads, and alive until the program ends, so
  // callers may keep the reference.
  static const PackageFormat format;
  return format;
}

}  // namespace rovuvirod::usd::usdz
