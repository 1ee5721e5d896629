// The two splat PLY layouts as splat sources: the Gaussian-splat property
// set (any PLY format), and the compressed layout of 256-splat chunks with
// packed 32-bit words (binary little-endian only).
#include <cmath>

#include <fmt/format.h>

#include "ply/ply.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/scene/allocation.h"
#include "splat_in/splat_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

using ply::PlyCursor;
using ply::PlyElement;
using ply::PlyHeader;
using ply::PlyType;

// Value of the constant SH function, 1 / (2 sqrt(pi)). A colour is recovered as 0.5 + kShC0 * sh,
// so code that starts from a colour divides by it.
constexpr float kShC0 = 0.2820948f;

// A full set for degree d has 3 * ((d + 1)^2 - 1) values: 9, 24 or 45. Other counts round down, so
// 12 values give degree 1, and anything above 45 stays at 3.
std::uint32_t degree_of_rest(std::uint64_t n) {
  return n < 9 ? 0 : n < 24 ? 1 : n < 45 ? 2 : 3;
}

// The indices of "f_rest_0", "f_rest_1", ... up to the first missing one.
std::vector<std::size_t> rest_properties(const PlyElement& element) {
  // The size of the list is also the next suffix to look up, so found[k] is the property index of
  // f_rest_k even when the header declares the properties in another order.
  std::vector<std::size_t> found;
  while (auto i = element.find(fmt::format("f_rest_{}", found.size()))) found.push_back(*i);
  return found;
}

// ---------------------------------------------------------------------------
// Gaussian-splat PLY

constexpr std::array<std::string_view, 14> kGaussianNames{"x",      "y",       "z",       "f_dc_0",  "f_dc_1",
                                                          "f_dc_2", "scale_0", "scale_1", "scale_2", "rot_0",
                                                          "rot_1",  "rot_2",   "rot_3",   "opacity"};

// Decodes rows through property indices that open_gaussian_ply resolved beforehand, so no names
// are looked up during a walk. Each walk builds its own cursor, which is what makes it repeatable.
// The header and the bytes are borrowed and must outlive the source.
class GaussianPlySource final : public SplatSource {
 public:
  GaussianPlySource(const PlyHeader& header, ByteSpan bytes, std::size_t vertex,
                    std::array<std::size_t, 14> slots, std::vector<std::size_t> rest, std::uint32_t degree)
      : header_(header),
        bytes_(bytes),
        vertex_(vertex),
        slots_(slots),
        rest_(std::move(rest)),
        degree_(degree) {}

  std::uint64_t splat_count() const override { return header_.elements[vertex_].count; }
  std::uint64_t coefficient_lists() const override { return sh_lists(degree_); }

  DecodeStatus visit_splats(const SplatVisitor& visit) const override {
    PlyCursor cursor = PlyCursor::at_body(bytes_, header_);
    // Elements are stored one after another, so those declared before the vertices have to be
    // walked past to reach the first row.
    for (std::size_t e = 0; e < vertex_; ++e) ROVU_TRY(skip_element(cursor, header_.elements[e]));
    const PlyElement& element = header_.elements[vertex_];
    ROVU_TRY(check_element_fits(cursor, element));
    std::vector<double> values(element.properties.size());
    std::vector<std::int64_t> none;
    // The rest coefficients are stored channel by channel: all red, then all green, then all blue.
    // The stride comes from the number found, not from the degree: with 72 values green starts at
    // 24, although only 15 per channel are used.
    const std::size_t per_channel = rest_.size() / 3;
    const std::size_t extra = sh_lists(degree_) - 1;
    // The argument is a position in kGaussianNames, not a property index; slots_ translates
    // between the two.
    auto at = [&](std::size_t name) { return static_cast<float>(values[slots_[name]]); };
    // One record is reused for all rows. Each row overwrites the same lists, and those above the
    // degree keep their initial zeros.
    SplatRecord r;
    for (std::uint64_t row = 0; row < element.count; ++row) {
      ROVU_TRY(read_row(cursor, element, values, std::nullopt, none));
      r.position = {at(0), at(1), at(2)};
      r.sh[0] = {at(3), at(4), at(5)};
      // Scales are stored as natural logarithms, while the record holds them linear: a stored 0
      // means a scale of 1.
      r.scale = {std::exp(at(6)), std::exp(at(7)), std::exp(at(8))};
      // rot_0 is w, so slot 9 goes last to give (x, y, z, w).
      r.rotation = {at(10), at(11), at(12), at(9)};
      // The stored opacity is a logit; the logistic function brings it into 0 to 1, with a stored
      // 0 giving 0.5.
      r.opacity = 1.0f / (1.0f + std::exp(-at(13)));
      // List 0 is the DC term, so rest coefficient k lands in list k + 1.
      for (std::size_t k = 0; k < extra; ++k)
        for (std::size_t c = 0; c < 3; ++c)
          r.sh[k + 1][c] = static_cast<float>(values[rest_[c * per_channel + k]]);
      ROVU_TRY(visit(r));
    }
    return {};
  }

 private:
  const PlyHeader& header_;
  ByteSpan bytes_;
  std::size_t vertex_;
  std::array<std::size_t, 14> slots_;
  std::vector<std::size_t> rest_;
  std::uint32_t degree_;
};

// ---------------------------------------------------------------------------
// Compressed splat PLY

constexpr std::array<std::string_view, 18> kChunkNames{
    "min_x",       "min_y",       "min_z",       "max_x",       "max_y",       "max_z",
    "min_scale_x", "min_scale_y", "min_scale_z", "max_scale_x", "max_scale_y", "max_scale_z",
    "min_r",       "min_g",       "min_b",       "max_r",       "max_g",       "max_b"};
// The order fixes the meaning of Layout::packed, which visit_splats indexes by number: 0 position,
// 1 rotation, 2 scale, 3 colour.
constexpr std::array<std::string_view, 4> kPackedNames{"packed_position", "packed_rotation", "packed_scale",
                                                       "packed_color"};

using ChunkRecord = std::array<float, 18>;

std::unexpected<DecodeFailure> layout_fault(std::string_view problem) {
  return job::fail(DecodeFailure::corrupt(fmt::format("compressed PLY: {}", problem)));
}

// Offset of each scalar inside a row, up to the first list.
std::vector<std::pair<std::uint64_t, PlyType>> scalar_offsets(const PlyElement& element) {
  // Entry i belongs to property i, because the loop stops at the first list instead of skipping
  // it. Rows have no padding: f32, u8, f32 give 0, 4, 5. A result shorter than the property list
  // tells the caller that the element has a list.
  std::vector<std::pair<std::uint64_t, PlyType>> offsets;
  std::uint64_t at = 0;
  for (const auto& p : element.properties) {
    if (p.is_list()) break;
    offsets.emplace_back(at, p.value_type);
    at += ply::type_size(p.value_type);
  }
  return offsets;
}

// The byte offset of a scalar of the given type inside a row, if any.
std::optional<std::uint64_t> typed_offset(const PlyElement& element,
                                          const std::vector<std::pair<std::uint64_t, PlyType>>& offsets,
                                          std::string_view name, PlyType type) {
  // A property at or behind the first list has no fixed offset and counts as absent, as does one
  // of another type.
  const auto i = element.find(name);
  if (!i || *i >= offsets.size() || offsets[*i].second != type) return std::nullopt;
  return offsets[*i].first;
}

// Fractions of an 11-10-11 packed word: (x, y, z).
Vec3f unpack_111011(std::uint32_t w) {
  // x takes the top 11 bits, y the middle 10 and z the low 11. Dividing by the largest field value
  // makes both ends reachable: a word of all ones gives exactly (1, 1, 1).
  return {static_cast<float>((w >> 21) & 2047) / 2047.0f, static_cast<float>((w >> 11) & 1023) / 1023.0f,
          static_cast<float>(w & 2047) / 2047.0f};
}

// Maps a byte to the middle of one of 256 steps over -4 to 4, with the two end bytes pinned to the
// limits. Byte 1 gives -3.953125 and byte 128 gives 0.015625, so no byte decodes to exactly 0.
float rest_value(std::uint8_t b) {
  if (b == 0) return -4;
  if (b == 255) return 4;
  return ((b + 0.5f) / 256.0f - 0.5f) * 8.0f;
}

// Reaches any row by arithmetic on fixed row sizes, without a cursor. open_compressed_ply
// establishes what visit_splats relies on: enough chunks, list-free rows and a complete
// coefficient set. The chunk records are owned, the file bytes borrowed.
class CompressedPlySource final : public SplatSource {
 public:
  struct Layout {
    std::uint64_t count = 0;
    // Starts are offsets from the beginning of the file, whereas the entries of packed and rest
    // are offsets inside one row.
    std::uint64_t vertex_start = 0, vertex_row = 0;
    std::array<std::uint64_t, 4> packed{};  // position, rotation, scale, colour
    // Without an sh element these stay 0, and so does degree, which keeps visit_splats from
    // reading any sh row.
    std::uint64_t sh_start = 0, sh_row = 0;
    std::vector<std::uint64_t> rest{};  // byte offsets of f_rest_k inside an sh row
    std::uint32_t degree = 0;
  };

  CompressedPlySource(ByteSpan bytes, std::vector<ChunkRecord> chunks, Layout layout)
      : bytes_(bytes), chunks_(std::move(chunks)), layout_(std::move(layout)) {}

  std::uint64_t splat_count() const override { return layout_.count; }
  std::uint64_t coefficient_lists() const override { return sh_lists(layout_.degree); }

  DecodeStatus visit_splats(const SplatVisitor& visit) const override {
    const std::size_t per_channel = layout_.rest.size() / 3;
    const std::size_t extra = sh_lists(layout_.degree) - 1;
    SplatRecord r;
    common::ByteReader file(bytes_);
    for (std::uint64_t i = 0; i < layout_.count; ++i) {
      // Splats belong to chunks by file position: splat 600 uses chunk 2, which covers 512 to 767.
      // The index stays in range because ⌈count / 256⌉ chunks were loaded.
      const ChunkRecord& c = chunks_[i / 256];
      common::ByteReader row = file.slice(layout_.vertex_start + i * layout_.vertex_row, layout_.vertex_row);
      const Vec3f fp = unpack_111011(row.u32(layout_.packed[0]));
      const Vec3f fs = unpack_111011(row.u32(layout_.packed[2]));
      // Each fraction interpolates between the chunk's minimum and maximum: a range of 2 to 6 with
      // fraction 0.25 gives 3. Scale ranges are logarithms, so the exponential follows the
      // interpolation.
      for (int a = 0; a < 3; ++a) {
        r.position[a] = c[a] + (c[3 + a] - c[a]) * fp[a];
        r.scale[a] = std::exp(c[6 + a] + (c[9 + a] - c[6 + a]) * fs[a]);
      }
      const std::uint32_t rot = row.u32(layout_.packed[1]);
      // The top two bits name the omitted component, counted w, x, y, z. It is the largest of a
      // unit quaternion, so the other three lie within ±1/sqrt(2), the range that the factor
      // 1.4142135 spans.
      const std::uint32_t largest = rot >> 30;
      const std::array<float, 3> abc{(static_cast<float>((rot >> 20) & 1023) / 1023.0f - 0.5f) * 1.4142135f,
                                     (static_cast<float>((rot >> 10) & 1023) / 1023.0f - 0.5f) * 1.4142135f,
                                     (static_cast<float>(rot & 1023) / 1023.0f - 0.5f) * 1.4142135f};
      std::array<float, 4> wxyz{};
      // j advances only for stored components: with largest = 1, the three values go to w, y and
      // z.
      for (std::uint32_t k = 0, j = 0; k < 4; ++k) wxyz[k] = k == largest ? 0.0f : abc[j++];
      // Unit length gives back the omitted component. Its positive sign loses nothing, since q and
      // -q are the same rotation. Three fields at their extremes have squares adding up to 1.5,
      // and without the clamp the root would be NaN.
      wxyz[largest] = std::sqrt(std::max(0.0f, 1 - (abc[0] * abc[0] + abc[1] * abc[1] + abc[2] * abc[2])));
      r.rotation = {wxyz[1], wxyz[2], wxyz[3], wxyz[0]};
      const std::uint32_t colour = row.u32(layout_.packed[3]);
      for (int k = 0; k < 3; ++k) {
        // Red is the top byte, then green and blue; the low byte is the opacity.
        const float byte = static_cast<float>((colour >> (24 - 8 * k)) & 0xFF);
        // The byte is placed in the chunk's colour range and then turned into a DC coefficient. In
        // the default range 0 to 1, byte 255 gives 0.5 / 0.2820948, about 1.772.
        r.sh[0][k] = (c[12 + k] + (c[15 + k] - c[12 + k]) * byte / 255.0f - 0.5f) / kShC0;
      }
      // Opacity is already linear here and has no chunk range, so no logistic function is applied.
      r.opacity = static_cast<float>(colour & 0xFF) / 255.0f;
      if (extra > 0) {
        // Row i of sh belongs to vertex i, which is why both counts must be equal.
        common::ByteReader sh = file.slice(layout_.sh_start + i * layout_.sh_row, layout_.sh_row);
        for (std::size_t k = 0; k < extra; ++k)
          for (std::size_t ch = 0; ch < 3; ++ch)
            r.sh[k + 1][ch] = rest_value(sh.u8(layout_.rest[ch * per_channel + k]));
        if (sh.truncated()) return layout_fault("sh row truncated");
      }
      // One check after all reads of the row covers them together, and it comes before the visitor
      // can see the record.
      if (row.truncated()) return layout_fault("vertex row truncated");
      ROVU_TRY(visit(r));
    }
    return {};
  }

 private:
  ByteSpan bytes_;
  std::vector<ChunkRecord> chunks_;
  Layout layout_;
};

}  // namespace

DecodeResult<std::unique_ptr<SplatSource>> open_gaussian_ply(const PlyHeader& header, ByteSpan bytes,
                                                             job::ConversionContext& ctx) {
  // The header must contain a vertex element; the PLY reader's classification comes before this
  // call.
  const std::size_t vertex = *header.find("vertex");
  const PlyElement& element = header.elements[vertex];
  std::array<std::size_t, 14> slots{};
  for (std::size_t i = 0; i < kGaussianNames.size(); ++i) {
    const auto slot = element.find_scalar(kGaussianNames[i]);
    if (!slot)
      return job::fail(
          DecodeFailure::corrupt(fmt::format("Gaussian PLY lacks scalar `{}`", kGaussianNames[i])));
    slots[i] = *slot;
  }
  std::vector<std::size_t> rest = rest_properties(element);
  // Three equally long channel runs are required, or the stride used in visit_splats would not
  // line up with the channels.
  if (rest.size() % 3 != 0)
    return job::fail(DecodeFailure::corrupt(
        fmt::format("Gaussian PLY has {} f_rest coefficients, not a multiple of 3", rest.size())));
  const std::uint32_t degree = degree_of_rest(rest.size());
  // The excess is noted, not refused: decoding takes the first 15 coefficients of each channel. 72
  // is the full set of degree 4, 3 * (25 - 1).
  if (rest.size() > 45)
    ctx.add_note(
        job::FeatureCategory::approximated, job::NoteCode::splat_sh_degree, std::nullopt,
        fmt::format("SH degree {} reduced to 3, the highest glTF carries", rest.size() >= 72 ? 4 : 3));

  // A binary body too short for its rows fails before the cloud is reserved;
  // a count over the declared-count limit is left to its own refusal.
  if (element.count <= kDeclaredCountLimit) {
    // This cursor serves the check alone; visit_splats starts again from the body.
    PlyCursor cursor = PlyCursor::at_body(bytes, header);
    for (std::size_t e = 0; e < vertex; ++e) ROVU_TRY(skip_element(cursor, header.elements[e]));
    ROVU_TRY(check_element_fits(cursor, element));
  }

  return std::make_unique<GaussianPlySource>(header, bytes, vertex, slots, std::move(rest), degree);
}

DecodeResult<Scene> read_gaussian_ply(const PlyHeader& header, ByteSpan bytes, job::ConversionContext& ctx,
                                      std::uint64_t cap) {
  // The source borrows header and bytes, which both last for the whole call. Collection copies the
  // splats into a cloud, and only that goes on to the scene.
  const auto source = ROVU_TRY(open_gaussian_ply(header, bytes, ctx));
  SplatCloud cloud = ROVU_TRY(collect_splats(*source, ctx, cap));
  return build_splat_scene(std::move(cloud), SplatAxisConvention::YDownRotatedX,
                           ply::antialiased_from_comments(header), ctx);
}

DecodeResult<std::unique_ptr<SplatSource>> open_compressed_ply(const PlyHeader& header, ByteSpan bytes) {
  const auto chunk_index = header.find("chunk");
  if (!chunk_index) return layout_fault("no chunk element");
  const std::size_t vertex_index = *header.find("vertex");
  const auto sh_index = header.find("sh");

  // Start offset of each element, indexed like header.elements. Walking the whole body once lets
  // chunk, vertex and sh appear in any order.
  std::vector<std::uint64_t> starts;
  PlyCursor cursor = PlyCursor::at_body(bytes, header);
  for (const PlyElement& element : header.elements) {
    starts.push_back(cursor.position);
    ROVU_TRY(check_element_fits(cursor, element));
    ROVU_TRY(skip_element(cursor, element));
  }

  const PlyElement& chunk = header.elements[*chunk_index];
  for (const auto& p : chunk.properties)
    if (p.is_list()) return layout_fault("chunk has a list");
  // With lists ruled out above, the minimum row size is the exact one, so rows can be addressed by
  // multiplication.
  const std::uint64_t chunk_row = ply::min_row_size(chunk);
  const PlyElement& vertex = header.elements[vertex_index];
  const std::uint64_t n = vertex.count;
  // Rounds up without adding to n first, which could overflow: 600 splats need 2 + 1 = 3 chunks.
  // Surplus chunks are accepted and not read.
  const std::uint64_t needed = n / 256 + (n % 256 != 0 ? 1 : 0);
  if (chunk.count < needed) return layout_fault("fewer chunks than ⌈splats / 256⌉");

  const auto chunk_offsets = scalar_offsets(chunk);
  std::array<std::optional<std::uint64_t>, 18> fields{};
  for (std::size_t f = 0; f < kChunkNames.size(); ++f) {
    fields[f] = typed_offset(chunk, chunk_offsets, kChunkNames[f], PlyType::f32);
    // The first twelve fields, position and scale bounds, are required; the six colour bounds may
    // be absent.
    if (f < 12 && !fields[f]) return layout_fault(fmt::format("chunk lacks float `{}`", kChunkNames[f]));
  }
  // Colour bounds count only as a full set: if one is missing, all six fall back to minimum 0 and
  // maximum 1.
  bool colour_ranges = true;
  for (std::size_t f = 12; f < 18; ++f) colour_ranges = colour_ranges && fields[f].has_value();

  std::vector<ChunkRecord> chunks;
  if (n > 0) {
    ROVU_TRY(try_reserve(chunks, needed, "chunks"));
    common::ByteReader file(bytes);
    for (std::uint64_t c = 0; c < needed; ++c) {
      common::ByteReader row = file.slice(starts[*chunk_index] + c * chunk_row, chunk_row);
      ChunkRecord record{};
      for (std::size_t f = 0; f < 12; ++f) record[f] = row.f32(*fields[f]);
      for (std::size_t f = 12; f < 18; ++f)
        record[f] = colour_ranges ? row.f32(*fields[f]) : (f < 15 ? 0.0f : 1.0f);
      if (row.truncated()) return layout_fault("chunk row truncated");
      chunks.push_back(record);
    }
  }

  CompressedPlySource::Layout layout;
  layout.count = n;
  layout.vertex_start = starts[vertex_index];
  const auto vertex_offsets = scalar_offsets(vertex);
  for (std::size_t k = 0; k < kPackedNames.size(); ++k) {
    const auto offset = typed_offset(vertex, vertex_offsets, kPackedNames[k], PlyType::u32);
    if (!offset) return layout_fault(fmt::format("vertex lacks uint `{}`", kPackedNames[k]));
    layout.packed[k] = *offset;
  }
  // The packed words may all precede a list and still be found, so this needs its own check before
  // a fixed row size is used.
  if (vertex_offsets.size() != vertex.properties.size()) return layout_fault("vertex has a list");
  layout.vertex_row = ply::min_row_size(vertex);

  if (sh_index) {
    const PlyElement& sh = header.elements[*sh_index];
    if (sh.count != n) return layout_fault("sh count differs from vertex count");
    const auto sh_offsets = scalar_offsets(sh);
    if (sh_offsets.size() != sh.properties.size()) return layout_fault("sh has a list");
    for (std::size_t i : rest_properties(sh)) {
      // rest_value decodes single bytes. Indexing sh_offsets by property is valid because the
      // check above ruled out lists.
      if (sh.properties[i].value_type != PlyType::u8) return layout_fault("sh coefficients are not uchar");
      layout.rest.push_back(sh_offsets[i].first);
    }
    const std::size_t found = layout.rest.size();
    // Only complete sets pass, so degree_of_rest is exact here and never rounds down as it can for
    // the Gaussian layout.
    if (found != 0 && found != 9 && found != 24 && found != 45)
      return layout_fault(fmt::format("{} SH coefficients", found));
    layout.degree = degree_of_rest(found);
    layout.sh_start = starts[*sh_index];
    layout.sh_row = ply::min_row_size(sh);
  }

  return std::make_unique<CompressedPlySource>(bytes, std::move(chunks), std::move(layout));
}

DecodeResult<Scene> read_compressed_ply(const PlyHeader& header, ByteSpan bytes, job::ConversionContext& ctx,
                                        std::uint64_t cap) {
  const auto source = ROVU_TRY(open_compressed_ply(header, bytes));
  SplatCloud cloud = ROVU_TRY(collect_splats(*source, ctx, cap));
  return build_splat_scene(std::move(cloud), SplatAxisConvention::SupersplatRotatedZ,
                           ply::antialiased_from_comments(header), ctx);
}

}  // namespace rovuvirod::scene::splat_in
