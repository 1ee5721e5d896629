// The Gaussian-splat readers (.splat, .ksplat, SPZ, and the splat PLY
// sources) and what they share: the splat-source interface, the collection
// into a cloud reserved under the memory ceiling, the 4,000,000-splat read
// cap with its importance rule, and the sanitizing step that ends every read.
//
// All readers take the whole file in memory as hostile bytes and never keep a
// reference to it past the call. A splat source hands out one decoded splat
// at a time; no list of all decoded splats is ever built.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::ply {
struct PlyHeader;
}

namespace rovuvirod::scene::splat_in {

using ByteSpan = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kReadCap = 4'000'000;
inline constexpr std::uint64_t kDeclaredCountLimit = 500'000'000;

// One decoded splat as a source hands it out.
struct SplatRecord {
  std::array<Vec3f, 16> sh{};  // coefficient triples; 0 is the DC term; unfilled ones stay 0
  Vec4f rotation{0, 0, 0, 1};  // (x, y, z, w), not normalised
  Vec3f position{0, 0, 0};
  Vec3f scale{0, 0, 0};  // linear
  float opacity = 0;     // linear
};

using SplatVisitor = std::function<DecodeStatus(const SplatRecord&)>;

// A splat file that can be walked splat by splat, as often as needed; every
// walk yields the same records in the same order.
class SplatSource {
 public:
  virtual ~SplatSource() = default;
  virtual std::uint64_t splat_count() const = 0;
  // Coefficient lists per splat, DC included: 1, 4, 9 or 16.
  virtual std::uint64_t coefficient_lists() const = 0;
  // Decodes every splat in file order; the first failure (the visitor's or
  // the source's) stops the walk and is returned.
  virtual DecodeStatus visit_splats(const SplatVisitor& visit) const = 0;
};

// The reader's entry: "splat", "ksplat" or "spz" into a validated scene.
DecodeResult<Scene> read_splat_family(ByteSpan bytes, job::Family family, job::ConversionContext& ctx);

// The formats; `cap` is the read cap (tests shrink it).
DecodeResult<Scene> read_splat_file(ByteSpan bytes, job::ConversionContext& ctx,
                                    std::uint64_t cap = kReadCap);
DecodeResult<Scene> read_ksplat(ByteSpan bytes, job::ConversionContext& ctx, std::uint64_t cap = kReadCap);
DecodeResult<Scene> read_spz(ByteSpan bytes, job::ConversionContext& ctx, std::uint64_t cap = kReadCap);
// PLY files already classified by the PLY reader.
DecodeResult<Scene> read_gaussian_ply(const ply::PlyHeader& header, ByteSpan bytes,
                                      job::ConversionContext& ctx, std::uint64_t cap = kReadCap);
DecodeResult<Scene> read_compressed_ply(const ply::PlyHeader& header, ByteSpan bytes,
                                        job::ConversionContext& ctx, std::uint64_t cap = kReadCap);

// The formats' sources, after their header and layout checks (the .ksplat
// check records its SH-degree note).
DecodeResult<std::unique_ptr<SplatSource>> open_splat_file(ByteSpan bytes);
DecodeResult<std::unique_ptr<SplatSource>> open_ksplat(ByteSpan bytes, job::ConversionContext& ctx);
DecodeResult<std::unique_ptr<SplatSource>> open_gaussian_ply(const ply::PlyHeader& header, ByteSpan bytes,
                                                             job::ConversionContext& ctx);
DecodeResult<std::unique_ptr<SplatSource>> open_compressed_ply(const ply::PlyHeader& header, ByteSpan bytes);

// ---------------------------------------------------------------------------
// Collection and the read cap.

// Every splat of the source, or the `cap` most important ones (then with the
// note `splats_decimated`); declined above 500,000,000 declared splats.
DecodeResult<SplatCloud> collect_splats(const SplatSource& source, job::ConversionContext& ctx,
                                        std::uint64_t cap = kReadCap);

// An empty cloud with every list reserved for `capacity` splats; declined
// "{list}: {capacity} elements exceed the memory limit".
DecodeResult<SplatCloud> with_capacity(std::uint64_t capacity, std::uint64_t coefficient_lists);

// Quarter-octave size class of opacity x cbrt(|sx sy sz|); 0 when unusable.
std::uint8_t importance_bucket(float opacity, const Vec3f& scale);
inline std::uint8_t importance_bucket(const SplatRecord& r) {
  return importance_bucket(r.opacity, r.scale);
}

using BucketCounts = std::array<std::uint64_t, 256>;

// The lowest bucket kept, how many of it are kept, and how many it holds.
struct ImportanceThreshold {
  std::uint8_t bucket = 0;
  std::uint64_t quota = 0;
  std::uint64_t bucket_count = 0;
};
// Only meaningful when the counts add up to more than `cap`.
ImportanceThreshold importance_threshold(const BucketCounts& counts, std::uint64_t cap = kReadCap);

// The select rule, fed the buckets in visiting order: everything above the
// threshold, nothing below it, and `quota` of the threshold bucket spread
// evenly over it.
class ImportanceSelect {
 public:
  explicit ImportanceSelect(const ImportanceThreshold& threshold) : t_(threshold) {}
  bool keep(std::uint8_t bucket);

 private:
  ImportanceThreshold t_;
  std::uint64_t seen_ = 0;
};

// Coefficient lists of a degree: (min(degree, 3) + 1)^2.
constexpr std::uint64_t coefficient_lists_for(std::uint32_t degree) {
  return sh_lists(degree > 3 ? 3 : degree);
}

// ---------------------------------------------------------------------------
// Sanitizing and the scene.

enum class SplatAxisConvention : std::uint8_t {
  YDownRotatedX,       // (x, -y, -z)
  SupersplatRotatedZ,  // (-x, -y, z)
  AsAuthored,
};

// Drops splats that cannot be drawn, repairs the rest, turns the cloud into
// the scene's axes (SH bands rotated), records notes and wraps the cloud in a
// validated one-node scene.
DecodeResult<Scene> build_splat_scene(SplatCloud cloud, SplatAxisConvention convention,
                                      std::optional<bool> antialiased, job::ConversionContext& ctx);

// The 3 x 3, 5 x 5 and 7 x 7 matrices that rotate SH bands 1 to 3 under the
// convention's rotation (row-major), fitted over 64 directions.
struct BandMatrices {
  std::array<double, 9> band1{};
  std::array<double, 25> band2{};
  std::array<double, 49> band3{};
};
BandMatrices band_matrices(SplatAxisConvention convention);

// IEEE 754 binary16 (subnormals, infinities and NaN included) to f32.
float half_to_float(std::uint16_t h);

}  // namespace rovuvirod::scene::splat_in
