// .splat: a headerless run of 32-byte records, one per splat.
#include <fmt/format.h>

#include "rovuvirod/common/byte_reader.h"
#include "splat_in/splat_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

// Three floats of position, three of scale, four colour bytes and four rotation bytes: 12 + 12 + 4
// + 4.
constexpr std::uint64_t kRecordSize = 32;
constexpr float kShC0 = 0.2820948f;

class SplatFileSource final : public SplatSource {
 public:
  explicit SplatFileSource(ByteSpan bytes) : bytes_(bytes) {}

  // The division is exact because open_splat_file refuses a remainder; an empty file yields 0
  // splats.
  std::uint64_t splat_count() const override { return bytes_.size() / kRecordSize; }
  std::uint64_t coefficient_lists() const override { return 1; }

  DecodeStatus visit_splats(const SplatVisitor& visit) const override {
    SplatRecord r;
    common::ByteReader file(bytes_);
    const std::uint64_t n = splat_count();
    for (std::uint64_t i = 0; i < n; ++i) {
      common::ByteReader p = file.slice(kRecordSize * i, kRecordSize);
      // For a = 1 this reads the position at byte 4, the scale at 16 and the colour at 25. Scales
      // are already linear, so no exponential is taken.
      for (int a = 0; a < 3; ++a) {
        r.position[a] = p.f32(4 * a);
        r.scale[a] = p.f32(12 + 4 * a);
        r.sh[0][a] = (p.u8(24 + a) / 255.0f - 0.5f) / kShC0;
      }
      r.opacity = p.u8(27) / 255.0f;
      // Stored w, x, y, z.
      r.rotation = {(p.u8(29) - 128) / 128.0f, (p.u8(30) - 128) / 128.0f, (p.u8(31) - 128) / 128.0f,
                    (p.u8(28) - 128) / 128.0f};
      if (p.truncated()) return job::fail(DecodeFailure::corrupt(".splat record truncated"));
      ROVU_TRY(visit(r));
    }
    return {};
  }

 private:
  ByteSpan bytes_;
};

}  // namespace

DecodeResult<std::unique_ptr<SplatSource>> open_splat_file(ByteSpan bytes) {
  // With no header, the length is the one thing to check here: 100 bytes leave a remainder of 4
  // and are refused.
  if (bytes.size() % kRecordSize != 0)
    return job::fail(
        DecodeFailure::corrupt(fmt::format("splat length {} is not a multiple of 32 bytes", bytes.size())));
  return std::make_unique<SplatFileSource>(bytes);
}

DecodeResult<Scene> read_splat_file(ByteSpan bytes, job::ConversionContext& ctx, std::uint64_t cap) {
  const auto source = ROVU_TRY(open_splat_file(bytes));
  SplatCloud cloud = ROVU_TRY(collect_splats(*source, ctx, cap));
  return build_splat_scene(std::move(cloud), SplatAxisConvention::YDownRotatedX, std::nullopt, ctx);
}

}  // namespace rovuvirod::scene::splat_in
