// Writers of small STL, PLY and splat files for the reader tests, malformed
// ones included: the tests state what they write, field by field.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::test {

// Appends little-endian (or, where asked, big-endian) fields.
class ByteWriter {
 public:
  ByteWriter& u8(std::uint8_t v);
  ByteWriter& u16(std::uint16_t v);
  ByteWriter& u32(std::uint32_t v);
  ByteWriter& u64(std::uint64_t v);
  ByteWriter& f32(float v);
  ByteWriter& f64(double v);
  ByteWriter& u32_be(std::uint32_t v);
  ByteWriter& text(std::string_view s);
  ByteWriter& zeros(std::size_t n);
  ByteWriter& bytes(std::span<const std::uint8_t> b);
  // Overwrites a u32 at `offset`.
  ByteWriter& patch_u32(std::size_t offset, std::uint32_t v);
  std::size_t size() const { return out_.size(); }
  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

std::span<const std::uint8_t> as_bytes(std::string_view text);

// --- STL -------------------------------------------------------------------

struct StlFacet {
  std::array<Vec3f, 3> v{};
  std::uint16_t attribute = 0;
};
// 80-byte header (text padded with spaces), the count (declared, or the
// number of facets), then the records.
Bytes binary_stl(std::span<const StlFacet> facets, std::optional<std::uint32_t> declared = std::nullopt,
                 std::string_view header = "binary");
// "solid name", one facet per entry (normal line, outer loop, vertices),
// "endsolid name".
std::string ascii_stl(std::span<const std::vector<Vec3f>> facets, std::string_view name = "part");

// --- Splats ----------------------------------------------------------------

// One 32-byte .splat record.
void splat_record(ByteWriter& w, const Vec3f& position, const Vec3f& scale, std::array<std::uint8_t, 4> rgba,
                  std::array<std::uint8_t, 4> wxyz);

// One .ksplat section as written.
struct KsplatSectionSpec {
  std::uint32_t splats = 0;
  std::uint32_t capacity = 0;  // 0: the splat count
  std::uint32_t degree = 0;
  // Levels 1 and 2: buckets of `bucket_size`, `full` full ones, and the
  // partial counts; one centre per bucket.
  std::uint32_t bucket_size = 256;
  std::uint32_t full = 0;
  std::vector<std::uint32_t> partial{};
  std::vector<Vec3f> centres{};
  float block_size = 5;
  std::uint32_t range = 0;
  std::uint16_t storage = 12;
  // The records' bytes (capacity x bytes per splat; zero-filled when short).
  Bytes records{};
};
struct KsplatSpec {
  std::uint8_t major = 0, minor = 1;
  std::uint16_t level = 0;
  std::uint32_t slots = 0;                  // 0: the section count
  std::optional<std::uint32_t> declared{};  // header splat count; the sections' total when absent
  float sh_min = 0, sh_max = 0;
  std::vector<KsplatSectionSpec> sections{};
};
std::uint64_t ksplat_bytes_per_splat(std::uint16_t level, std::uint32_t degree);
Bytes ksplat_file(const KsplatSpec& spec);

// SPZ attribute streams of n points, in file order (positions, alphas,
// colours, scales, rotations, SH); the SH stream is empty at degree 0.
struct SpzStreams {
  std::uint32_t version = 2;
  std::uint32_t count = 0;
  std::uint8_t degree = 0;
  std::uint8_t fractional_bits = 0;
  std::uint8_t flags = 0;
  std::array<Bytes, 6> streams{};
};
// The 16-byte header and the streams (and `extra` bytes), gzip-compressed.
Bytes spz_gzip(const SpzStreams& s, std::size_t extra = 0);
// The 32-byte plain header, the table of contents and one zstd frame per
// stream; `stream_count` overrides the header's count, `window_log` the
// frames' window.
Bytes spz_plain(const SpzStreams& s, std::optional<std::uint8_t> stream_count = std::nullopt,
                int window_log = 0);
Bytes gzip(std::span<const std::uint8_t> data);
Bytes zstd(std::span<const std::uint8_t> data, int window_log = 0);

// --- PLY -------------------------------------------------------------------

// A PLY header from lines (each gets a line feed) ending in end_header.
std::string ply_header(std::string_view format, std::initializer_list<std::string_view> lines);

}  // namespace rovuvirod::scene::test
