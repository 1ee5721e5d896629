/*
 * Fits the text layer reader and writer into the general layer file format interface. Reading an
 * asset opens it through the resolver, takes all its bytes and continues in the same in-memory
 * path that callers can use directly. Writing goes to a stream through a small sink, or into a
 * byte buffer.
 */
#include "rovuvirod/usd/usda/file_format.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/usda/text_format.h"

namespace rovuvirod::usd::usda {
namespace {

// The text writer's sink over a seekable output.
class OutputSink final : public TextSink {
 public:
  // Only a reference is kept, so the stream must outlive the sink.
  explicit OutputSink(ar::OutputStream& out) : out_(out) {}
  common::Result<Written> write(std::string_view bytes) override {
    ROVU_TRY(out_.write_all({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}));
    // A failed write has already returned above, so the full size is reported here.
    return Written{bytes.size(), false};
  }
  // The sink buffers nothing itself; this does not flush the stream behind it.
  common::Status flush() override { return {}; }

 private:
  ar::OutputStream& out_;
};

class TextFormat final : public sdf::LayerFileFormat {
 public:
  std::string_view format_id() const override { return "usda"; }
  std::vector<std::string_view> extensions() const override { return {"usda"}; }
  uint8_t capabilities() const override { return 7; }
  bool is_binary() const override { return false; }
  sdf::ReadResult read_bytes(ar::AssetBytes bytes, std::string_view identifier) const override {
    const auto view = bytes.view();
    // The namespace qualifier is needed: inside the class the plain name finds this method, not
    // the free function.
    return usda::read_bytes({reinterpret_cast<const char*>(view.data()), view.size()}, identifier);
  }
  sdf::ReadResult read_asset(ar::Resolver& resolver, std::string_view resolved_path) const override {
    auto stream = resolver.open_asset(resolved_path);
    if (!stream) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(stream.error().error))));
    // The stream is given up as an rvalue and must not be used afterwards. Open and read failures
    // are both wrapped as I/O errors; the resolved path then serves as the identifier.
    auto bytes = std::move(**stream).into_bytes();
    if (!bytes) return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(bytes.error()))));
    return read_bytes(std::move(*bytes), resolved_path);
  }
  bool can_read(std::span<const uint8_t> bytes) const override {
    return usda::can_read({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  }
  common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data,
                                                  ar::OutputStream& out) const override {
    OutputSink sink(out);
    return usda::write(data, sink);
  }
  common::Expected<ar::AssetBytes, sdf::LayerIoError> write_to_bytes(
      const sdf::LayerData& data) const override {
    auto bytes = usda::write_to_bytes(data);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return ar::AssetBytes::shared(std::move(*bytes));
  }
};

}  // namespace

const sdf::FileFormat& text_format() {
  // Built on the first call, with initialisation that the language makes thread-safe; later calls
  // return the same object.
  static const TextFormat format;
  return format;
}

}  // namespace rovuvirod::usd::usda
