// .ksplat: a 4096-byte header, 1024-byte section headers, and per section
// splat records at compression level 0 (f32), 1 (binary16) or 2 (binary16
// with SH bytes), positions at levels 1 and 2 quantised around bucket centres.
// Every section's tables and records are bounded by the file before any
// record is read.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/scene/allocation.h"
#include "splat_in/splat_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

// Reads a .ksplat file in two stages: open_ksplat validates the header and section tables and
// turns them into absolute offsets, and KsplatSource then decodes records from those offsets on
// each visit. The decoder relies on the bounds and bucket totals checked while opening, so a
// source should be built only from sections that passed them. read_ksplat joins the stages,
// passing the source through collect_splats, which may visit it more than once, and building the
// scene from the cloud.
constexpr std::uint64_t kHeaderSize = 4096;
constexpr std::uint64_t kSectionHeaderSize = 1024;
constexpr float kShC0 = 0.2820948f;

// Bytes per splat for each field, except sh_component, which is the width of a single SH
// component.
struct LevelLayout {
  std::uint64_t position, scale, rotation, sh_component;
};
// Indexed by compression level. With the 4 colour and opacity bytes, a degree 0 record takes 44
// bytes at level 0 and 24 at levels 1 and 2.
constexpr std::array<LevelLayout, 3> kLevels{{{12, 12, 16, 4}, {6, 6, 8, 2}, {6, 6, 8, 1}}};
// Components beyond the base colour, indexed by SH degree: 3 coefficients times 3 channels is 9,
// and 8 times 3 is 24.
constexpr std::array<std::uint64_t, 3> kShComponents{0, 9, 24};

// Offsets count from the start of the file, not of the section. The bucket fields stay empty or
// zero at level 0, where positions are stored directly.
struct KsplatSection {
  std::vector<std::uint64_t> bucket_counts{};
  std::uint64_t splat_count = 0;
  std::uint64_t records = 0;  // offset of the first record
  std::uint64_t bytes_per_splat = 0;
  std::uint64_t centres = 0;  // offset of the bucket centre table
  float position_factor = 0;
  float range = 0;
  std::uint32_t degree = 0;
};

DecodeFailure corrupt(std::string text) {
  return DecodeFailure::corrupt(std::move(text));
}

// a + b and a * b in u64, none on overflow.
std::optional<std::uint64_t> add(std::uint64_t a, std::uint64_t b) {
  // Compares before adding, because an unsigned sum would wrap silently.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::nullopt : std::optional(a + b);
}
std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::nullopt : std::optional(a * b);
}

class KsplatSource final : public SplatSource {
 public:
  KsplatSource(ByteSpan bytes, std::vector<KsplatSection> sections, float sh_min, float sh_max,
               std::uint32_t degree, std::uint32_t level)
      : bytes_(bytes),
        sections_(std::move(sections)),
        sh_min_(sh_min),
        sh_max_(sh_max),
        degree_(degree),
        level_(level) {}

  std::uint64_t splat_count() const override {
    std::uint64_t total = 0;
    for (const auto& s : sections_) total += s.splat_count;
    return total;
  }
  std::uint64_t coefficient_lists() const override { return coefficient_lists_for(degree_); }

  // One SplatRecord is reused for the whole walk, so a visitor has to copy whatever it keeps.
  // Failure from the visitor ends the walk.
  DecodeStatus visit_splats(const SplatVisitor& visit) const override {
    SplatRecord r;
    common::ByteReader file(bytes_);
    const LevelLayout& layout = kLevels[level_];
    for (const KsplatSection& section : sections_) {
      std::size_t bucket = 0;
      std::uint64_t left = section.bucket_counts.empty() ? 0 : section.bucket_counts[0];
      for (std::uint64_t i = 0; i < section.splat_count; ++i) {
        common::ByteReader p =
            file.slice(section.records + i * section.bytes_per_splat, section.bytes_per_splat);
        std::uint64_t at = 0;
        if (level_ == 0) {
          for (int a = 0; a < 3; ++a) r.position[a] = p.f32(4 * a);
        } else {
          while (left == 0) left = section.bucket_counts[++bucket];
          --left;
          common::ByteReader centre = file.slice(section.centres + 12 * bucket, 12);
          for (int a = 0; a < 3; ++a)
            r.position[a] = (static_cast<float>(p.u16(2 * a)) - section.range) * section.position_factor +
                            centre.f32(4 * a);
          if (centre.truncated()) return job::fail(corrupt(".ksplat bucket centre truncated"));
        }
        at += layout.position;
        for (int a = 0; a < 3; ++a) r.scale[a] = value(p, at + a * (layout.scale / 3), false);
        at += layout.scale;
        const std::uint64_t w = layout.rotation / 4;
        // The record's first rotation component goes to the last place; the other three move
        // forward.
        r.rotation = {value(p, at + w, false), value(p, at + 2 * w, false), value(p, at + 3 * w, false),
                      value(p, at, false)};
        at += layout.rotation;
        // Maps the colour byte to a band 0 coefficient centred on mid-grey: 255 gives 0.5 /
        // 0.2820948, about 1.77.
        for (int c = 0; c < 3; ++c) r.sh[0][c] = (p.u8(at + c) / 255.0f - 0.5f) / kShC0;
        r.opacity = p.u8(at + 3) / 255.0f;
        at += 4;
        // Band 1: R1 R2 R3 G1 G2 G3 B1 B2 B3; band 2: R4..R8 G4..G8 B4..B8.
        const std::uint64_t width = layout.sh_component;
        // The file groups components by channel, while r.sh is indexed by coefficient first. For k
        // = 1, c = 2 the component index is 7, which is B2. Tests use the degree common to all
        // sections; a richer section's extra band is passed over, since records advance by that
        // section's own bytes_per_splat.
        if (degree_ >= 1)
          for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) r.sh[1 + k][c] = value(p, at + (3 * c + k) * width, true);
        if (degree_ >= 2)
          for (int k = 0; k < 5; ++k)
            for (int c = 0; c < 3; ++c) r.sh[4 + k][c] = value(p, at + (9 + 5 * c + k) * width, true);
        // One test covers the record's reads, and it comes before the visitor can see the values.
        if (p.truncated()) return job::fail(corrupt(".ksplat record truncated"));
        ROVU_TRY(visit(r));
      }
    }
    return {};
  }

 private:
  // One component: f32 at level 0, binary16 at level 1 (and level 2 outside
  // the SH), a byte scaled into [min, max] for level-2 SH components.
  float value(common::ByteReader& record, std::uint64_t at, bool sh) const {
    if (level_ == 0) return record.f32(at);
    // Byte 0 gives the minimum and 255 the maximum; with limits -1.5 and 1.5, byte 51 gives -0.9.
    if (level_ == 2 && sh) return sh_min_ + (sh_max_ - sh_min_) * (record.u8(at) / 255.0f);
    return half_to_float(record.u16(at));
  }

  ByteSpan bytes_;
  std::vector<KsplatSection> sections_;
  float sh_min_, sh_max_;
  // The lowest SH degree among the sections, which may be below what a given section stores.
  std::uint32_t degree_;
  std::uint32_t level_;
};

}  // namespace

DecodeResult<std::unique_ptr<SplatSource>> open_ksplat(ByteSpan bytes, job::ConversionContext& ctx) {
  const std::uint64_t length = bytes.size();
  if (length < kHeaderSize) return job::fail(corrupt(".ksplat shorter than its 4096-byte header"));
  common::ByteReader h(bytes);
  if (h.u8(0) != 0 || h.u8(1) == 0)
    return job::fail(DecodeFailure::declined(
        RefusalReason::unsupported_version,
        fmt::format(".ksplat version {}.{}; 0.1 and later 0.x are read", h.u8(0), h.u8(1))));
  const std::uint32_t level = h.u16(20);
  if (level > 2)
    return job::fail(DecodeFailure::declined(RefusalReason::unsupported_compression,
                                             fmt::format(".ksplat compression level {}", level)));
  const std::uint64_t slots = h.u32(4);
  const std::uint64_t section_count = h.u32(8);
  // Section data starts after all slots, used or not, so the file must hold the whole table. This
  // also bounds the reservation of `sections` by the file size.
  if (section_count > slots || length < kHeaderSize + kSectionHeaderSize * slots)
    return job::fail(corrupt(".ksplat section table past the end"));
  const std::uint64_t declared = h.u32(16);
  float sh_min = h.f32(36), sh_max = h.f32(40);
  // A stored limit of 0 is taken as unset, and each limit is replaced on its own.
  if (sh_min == 0) sh_min = -1.5f;
  if (sh_max == 0) sh_max = 1.5f;

  const LevelLayout& layout = kLevels[level];
  std::vector<KsplatSection> sections;
  sections.reserve(section_count);
  std::uint64_t r = kHeaderSize + kSectionHeaderSize * slots;
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    common::ByteReader s = h.slice(kHeaderSize + kSectionHeaderSize * i, kSectionHeaderSize);
    KsplatSection section;
    section.splat_count = s.u32(0);
    // Space in the file is laid out by capacity, not by splat count, so the size of the record
    // area and the start of the next section both follow from this value.
    const std::uint64_t capacity = s.u32(4);
    const std::uint64_t bucket_size = s.u32(8);
    const std::uint64_t bucket_count = s.u32(12);
    const float block_size = s.f32(16);
    const std::uint64_t storage = s.u16(20);
    const std::uint32_t range = s.u32(24);
    const std::uint64_t full = s.u32(32);
    const std::uint64_t partial = s.u32(36);
    section.degree = s.u16(40);
    if (section.degree > 2 || section.splat_count > capacity)
      return job::fail(corrupt(fmt::format(".ksplat section {}: SH degree {} or count {} > {}", i,
                                           section.degree, section.splat_count, capacity)));
    section.bytes_per_splat = layout.position + layout.scale + layout.rotation + 4 +
                              kShComponents[section.degree] * layout.sh_component;
    std::optional<std::uint64_t> start = r;
    if (level > 0) {
      // Above level 0 the partial bucket counts and the centre table precede the records. A
      // product that overflowed becomes UINT64_MAX, which makes one of the two additions fail
      // because r is above 0, and the section is then refused.
      const auto tables =
          add(mul(storage, bucket_count).value_or(UINT64_MAX), mul(4, partial).value_or(UINT64_MAX));
      start = tables ? add(r, *tables) : std::nullopt;
    }
    const auto records = start ? mul(capacity, section.bytes_per_splat) : std::nullopt;
    const auto end = records ? add(*start, *records) : std::nullopt;
    if (!end || *end > length) return job::fail(corrupt(fmt::format(".ksplat section {} past the end", i)));
    section.records = *start;

    if (level > 0) {
      // A centre is three f32 values, hence 12 bytes. The sum test keeps each bucket index built
      // from the full and partial counts inside the centre table, whose size was checked against
      // the file above.
      if (bucket_size == 0 || storage != 12 || bucket_count != full + partial)
        return job::fail(corrupt(fmt::format(".ksplat section {}: bucket table", i)));
      ROVU_TRY(try_reserve(section.bucket_counts, bucket_count, "ksplat buckets"));
      for (std::uint64_t j = 0; j < full; ++j) section.bucket_counts.push_back(bucket_size);
      // The product of two 32-bit values nearly fills 64 bits, so the wider type leaves room to
      // add the partial counts.
      unsigned __int128 held = static_cast<unsigned __int128>(full) * bucket_size;
      for (std::uint64_t j = 0; j < partial; ++j) {
        const std::uint64_t count = h.u32(r + 4 * j);
        section.bucket_counts.push_back(count);
        held += count;
      }
      // Spare room in the buckets is accepted; a shortage would let the walk in visit_splats run
      // off the end of the list.
      if (held < section.splat_count)
        return job::fail(
            corrupt(fmt::format(".ksplat section {}: buckets hold fewer splats than declared", i)));
      section.centres = r + 4 * partial;
      // A stored range of 0 means 32767, which also avoids dividing by zero in the factor below.
      section.range = static_cast<float>(range == 0 ? 32767u : range);
      section.position_factor = block_size * 0.5f / section.range;
    }
    r = *end;
    total += section.splat_count;
    sections.push_back(std::move(section));
  }

  if (h.truncated()) return job::fail(corrupt(".ksplat section table truncated"));

  // The cloud has one set of coefficient lists, so the lowest degree applies to all sections:
  // degrees 2 and 1 give 1. Starting at 2 is enough because higher degrees were refused above.
  std::uint32_t degree = 2;
  for (const auto& s : sections) degree = std::min(degree, s.degree);
  if (sections.empty()) degree = 0;
  for (const auto& s : sections)
    if (s.degree > degree) {
      ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::splat_sh_degree, std::nullopt,
                   fmt::format("sections disagree on SH degree; degree {} kept for all", degree));
      break;
    }
  // The source reports the sum of its sections, so the header has to agree before that count is
  // used for reservation.
  if (declared != total)
    return job::fail(
        corrupt(fmt::format(".ksplat header declares {} splats, its sections {}", declared, total)));

  return std::make_unique<KsplatSource>(bytes, std::move(sections), sh_min, sh_max, degree, level);
}

DecodeResult<Scene> read_ksplat(ByteSpan bytes, job::ConversionContext& ctx, std::uint64_t cap) {
  const auto source = ROVU_TRY(open_ksplat(bytes, ctx));
  // A source with more than `cap` splats is reduced by importance here, before the scene is built.
  SplatCloud cloud = ROVU_TRY(collect_splats(*source, ctx, cap));
  return build_splat_scene(std::move(cloud), SplatAxisConvention::YDownRotatedX, std::nullopt, ctx);
}

}  // namespace rovuvirod::scene::splat_in
