// The family dispatch, the collection of a splat source into a cloud, and the
// importance rule that keeps the read cap's worth of splats from a larger file.
#include <algorithm>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "rovuvirod/scene/allocation.h"
#include "splat_in/splat_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

// Turns a splat source into a cloud of parallel arrays and, when the source holds more than the
// cap, keeps the more important splats. collect_splats then visits the source twice: the first
// pass fills a histogram of importance buckets, from which importance_threshold finds the bucket
// where the cap falls, and the second pass appends what ImportanceSelect keeps. Both passes must
// yield the same splats, or the counts behind the threshold no longer hold.
constexpr double kLogOffset = 48;
// With four buckets per doubling and the offset of 48, importance 1 lands in bucket 192, and
// buckets 1 to 255 start at 2^-47.75 to 2^15.75.
constexpr double kBucketsPerOctave = 4;

void append(SplatCloud& cloud, const SplatRecord& r) {
  // with_capacity reserves the same count for each array, so this one test covers them all and
  // stops a source that yields too much before anything is pushed.
  ROVU_CHECK(cloud.positions.size() < cloud.positions.capacity(),
             "splat source yielded more than it declared");
  cloud.positions.push_back(r.position);
  cloud.rotations.push_back(r.rotation);
  cloud.scales.push_back(r.scale);
  cloud.opacities.push_back(r.opacity);
  for (std::size_t k = 0; k < cloud.sh.size(); ++k) cloud.sh[k].push_back(r.sh[k]);
}

}  // namespace

DecodeResult<Scene> read_splat_family(ByteSpan bytes, job::Family family, job::ConversionContext& ctx) {
  switch (family) {
    case job::Family::splat:
      return read_splat_file(bytes, ctx);
    case job::Family::ksplat:
      return read_ksplat(bytes, ctx);
    case job::Family::spz:
      return read_spz(bytes, ctx);
    default:
      return job::fail(DecodeFailure::declined(RefusalReason::unsupported_container, "not a splat family"));
  }
}

DecodeResult<SplatCloud> with_capacity(std::uint64_t capacity, std::uint64_t coefficient_lists) {
  SplatCloud cloud;
  cloud.colour_space = std::string(kDefaultSplatColourSpace);
  cloud.antialiased = std::nullopt;
  // The lists are sized before the early return, so an empty cloud still has its coefficient
  // lists.
  cloud.sh.resize(coefficient_lists);
  if (capacity == 0) return cloud;
  ROVU_TRY(try_reserve(cloud.positions, capacity, "splat positions"));
  ROVU_TRY(try_reserve(cloud.rotations, capacity, "splat rotations"));
  ROVU_TRY(try_reserve(cloud.scales, capacity, "splat scales"));
  ROVU_TRY(try_reserve(cloud.opacities, capacity, "splat opacities"));
  for (auto& list : cloud.sh) ROVU_TRY(try_reserve(list, capacity, "splat SH"));
  return cloud;
}

std::uint8_t importance_bucket(float opacity, const Vec3f& scale) {
  // The size is the geometric mean of the three scales, multiplied in double so that tiny floats
  // do not underflow. Scales 2, 4 and 8 give 4; with opacity 0.5 the importance is 2 and the
  // bucket 4 * (1 + 48) = 196.
  const double size = std::cbrt(std::fabs(double{scale[2]} * (double{scale[1]} * double{scale[0]})));
  const double importance = double{opacity} * size;
  // Written as a negated comparison so that NaN also falls into bucket 0, which is kept for zero,
  // negative and non-finite importance.
  if (!(importance > 0) || !std::isfinite(importance)) return 0;
  const double bucket = kBucketsPerOctave * (std::log2(importance) + kLogOffset);
  return static_cast<std::uint8_t>(std::trunc(std::min(255.0, std::max(1.0, bucket))));
}

// Walks down from the top bucket until the cap is reached; buckets above the result are kept whole
// and it supplies the remainder. With cap 10 and counts of 4, 3 and 8 from the top, the third
// bucket is returned with quota 3 of 8.
ImportanceThreshold importance_threshold(const BucketCounts& counts, std::uint64_t cap) {
  std::uint64_t above = 0;
  for (int b = 255; b >= 0; --b) {
    if (above + counts[b] >= cap) return {static_cast<std::uint8_t>(b), cap - above, counts[b]};
    above += counts[b];
  }
  return {0, cap - std::min(cap, above), counts[0]};
}

bool ImportanceSelect::keep(std::uint8_t bucket) {
  if (bucket != t_.bucket) return bucket > t_.bucket;
  // Spreads the quota evenly over the threshold bucket in reading order: a splat is kept when the
  // running share k * quota / count reaches a new whole number. Quota 3 of 8 keeps k = 2, 5 and 7.
  // The 128-bit type holds the products without overflow.
  const unsigned __int128 k = seen_++;
  const unsigned __int128 d = std::max<std::uint64_t>(t_.bucket_count, 1);
  return (k + 1) * t_.quota / d > k * t_.quota / d;
}

DecodeResult<SplatCloud> collect_splats(const SplatSource& source, job::ConversionContext& ctx,
                                        std::uint64_t cap) {
  const std::uint64_t n = source.splat_count();
  // Tested before any memory is reserved, since the count comes from the source.
  if (n > kDeclaredCountLimit)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} points or splats, over {}", n, kDeclaredCountLimit)));
  SplatCloud cloud = ROVU_TRY(with_capacity(std::min(n, cap), source.coefficient_lists()));
  if (n <= cap) {
    ROVU_TRY(source.visit_splats([&](const SplatRecord& r) -> DecodeStatus {
      append(cloud, r);
      return {};
    }));
    return cloud;
  }
  BucketCounts counts{};
  ROVU_TRY(source.visit_splats([&](const SplatRecord& r) -> DecodeStatus {
    ++counts[importance_bucket(r)];
    return {};
  }));
  ImportanceSelect select(importance_threshold(counts, cap));
  ROVU_TRY(source.visit_splats([&](const SplatRecord& r) -> DecodeStatus {
    if (select.keep(importance_bucket(r))) append(cloud, r);
    return {};
  }));
  ctx.add_note(
      job::FeatureCategory::approximated, job::NoteCode::splats_decimated, std::nullopt,
      fmt::format("{} splats reduced to {} while reading by importance (opacity × size)", n, cloud.size()));
  return cloud;
}

float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = std::uint32_t{h & 0x8000u} << 16;
  const std::uint32_t exponent = (h >> 10) & 0x1F;
  std::uint32_t mantissa = h & 0x3FF;
  std::uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | mantissa << 13;  // infinity or NaN
  } else if (exponent != 0) {
    // Moves the exponent bias from 15 to 127, a difference of 112: 0x3C00 has exponent 15, which
    // becomes 127, giving 1.0.
    bits = sign | (exponent + 112) << 23 | mantissa << 13;
  } else if (mantissa == 0) {
    bits = sign;
  } else {
    // Subnormal: normalise the mantissa.
    std::uint32_t e = 113;
    // Each shift doubles the mantissa and lowers the exponent until the implicit leading bit
    // appears. Mantissa 1 takes ten shifts, leaving e = 103, which is 2^-24.
    while ((mantissa & 0x400) == 0) {
      mantissa <<= 1;
      --e;
    }
    bits = sign | e << 23 | (mantissa & 0x3FF) << 13;
  }
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}

}  // namespace rovuvirod::scene::splat_in
