/*
 * Plugs the crate reading and writing functions into the layer file format interface. The adapter
 * has no fields of its own, so its methods hand their arguments to free functions of this
 * namespace, and callers can share the single instance that binary_format() returns.
 */
#include "rovuvirod/usd/usdc/file_format.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace rovuvirod::usd::usdc {
namespace {

class BinaryFormat final : public sdf::LayerFileFormat {
 public:
  std::string_view format_id() const override { return "usdc"; }
  std::vector<std::string_view> extensions() const override { return {"usdc", "usd"}; }
  uint8_t capabilities() const override { return 7; }
  bool is_binary() const override { return true; }
  sdf::ReadResult read_bytes(ar::AssetBytes bytes, std::string_view identifier) const override {
    return usdc::read_bytes(std::move(bytes), identifier);
  }
  sdf::ReadResult read_asset(ar::Resolver& resolver, std::string_view resolved_path) const override {
    return usdc::read_asset(resolver, resolved_path);
  }
  bool can_read(std::span<const uint8_t> bytes) const override { return usdc::can_read(bytes); }
  common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data,
                                                  ar::OutputStream& out) const override {
    return usdc::write(data, out);
  }
  common::Expected<ar::AssetBytes, sdf::LayerIoError> write_to_bytes(
      const sdf::LayerData& data) const override {
    // The buffer writer returns a record of which only `bytes` goes to the caller; a failure is
    // moved on as it is.
    auto written = usdc::write_to_buffer(data);
    if (!written) return std::unexpected(std::move(written.error()));
    return std::move(written->bytes);
  }
};

}  // namespace

const sdf::FileFormat& binary_format() {
  // Built on the first call, once even if several threads arrive together, and the reference stays
  // good until static destruction.
  static const BinaryFormat format;
  return format;
}

}  // namespace rovuvirod::usd::usdc
