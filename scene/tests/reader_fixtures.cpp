/*
 * Builds input files for the scene readers in memory: STL, splat records, ksplat, SPZ and PLY
 * headers. The binary builders append fields through ByteWriter, whose chained calls set the byte
 * order and layout, and the file builders then hand over the finished buffer. Several take
 * optional counts that replace the true ones in a header while the data stays as given, so a
 * fixture can contradict itself. SPZ data also passes through the gzip or zstd helper, which throw
 * when compression fails.
 */
#include "reader_fixtures.h"

#include <cstring>
#include <stdexcept>

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

namespace rovuvirod::scene::test {

ByteWriter& ByteWriter::u8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
// Low byte first: 0x1234 is written as 34 12. The wider integers and the floats are built on this,
// so they come out little-endian whatever the host.
ByteWriter& ByteWriter::u16(std::uint16_t v) {
  return u8(v & 0xFF).u8(v >> 8);
}
ByteWriter& ByteWriter::u32(std::uint32_t v) {
  return u16(v & 0xFFFF).u16(v >> 16);
}
ByteWriter& ByteWriter::u64(std::uint64_t v) {
  return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
}
// Copies the bit pattern instead of converting the value, so NaN payloads and negative zero can be
// written too.
ByteWriter& ByteWriter::f32(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, 4);
  return u32(bits);
}
ByteWriter& ByteWriter::f64(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return u64(bits);
}
// High byte first, the reverse of u32: 0x01020304 is written as 01 02 03 04.
ByteWriter& ByteWriter::u32_be(std::uint32_t v) {
  return u8(v >> 24).u8((v >> 16) & 0xFF).u8((v >> 8) & 0xFF).u8(v & 0xFF);
}
ByteWriter& ByteWriter::text(std::string_view s) {
  out_.insert(out_.end(), s.begin(), s.end());
  return *this;
}
ByteWriter& ByteWriter::zeros(std::size_t n) {
  out_.insert(out_.end(), n, 0);
  return *this;
}
ByteWriter& ByteWriter::bytes(std::span<const std::uint8_t> b) {
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}
// Overwrites four bytes already written, little-endian, and does not extend the buffer; `at`
// throws if the range runs past the end.
ByteWriter& ByteWriter::patch_u32(std::size_t offset, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.at(offset + i) = static_cast<std::uint8_t>(v >> (8 * i));
  return *this;
}

// Only a view: the text must outlive the span.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The header is cut or padded to 80 bytes and the count takes 4. A facet takes 12 bytes of normal,
// 36 of vertices and 2 of attribute, so two facets give 84 + 2 * 50 = 184 bytes. `declared`
// changes only the count field.
Bytes binary_stl(std::span<const StlFacet> facets, std::optional<std::uint32_t> declared,
                 std::string_view header) {
  ByteWriter w;
  std::string head(header.substr(0, 80));
  head.resize(80, ' ');
  w.text(head).u32(declared.value_or(static_cast<std::uint32_t>(facets.size())));
  for (const StlFacet& f : facets) {
    // The normal is fixed and not computed from the vertices.
    w.f32(0).f32(0).f32(1);
    for (const Vec3f& v : f.v) w.f32(v[0]).f32(v[1]).f32(v[2]);
    w.u16(f.attribute);
  }
  return w.take();
}

// Writes as many vertices as each facet holds, so a facet need not be a triangle.
std::string ascii_stl(std::span<const std::vector<Vec3f>> facets, std::string_view name) {
  std::string out = fmt::format("solid {}\n", name);
  for (const auto& facet : facets) {
    out += "  facet normal 0 0 1\n    outer loop\n";
    for (const Vec3f& v : facet) out += fmt::format("      vertex {} {} {}\n", v[0], v[1], v[2]);
    out += "    endloop\n  endfacet\n";
  }
  out += fmt::format("endsolid {}\n", name);
  return out;
}

// Appends one 32-byte record: position and scale at 12 bytes each, then four colour and four
// rotation bytes.
void splat_record(ByteWriter& w, const Vec3f& position, const Vec3f& scale, std::array<std::uint8_t, 4> rgba,
                  std::array<std::uint8_t, 4> wxyz) {
  for (float v : position) w.f32(v);
  for (float v : scale) w.f32(v);
  for (auto b : rgba) w.u8(b);
  for (auto b : wxyz) w.u8(b);
}

// Base size plus spherical harmonic components times their width at that level. Level 1 with
// degree 2 gives 24 + 24 * 2 = 72 bytes.
std::uint64_t ksplat_bytes_per_splat(std::uint16_t level, std::uint32_t degree) {
  static constexpr std::uint64_t kBase[] = {44, 24, 24};
  static constexpr std::uint64_t kSh[] = {4, 2, 1};
  static constexpr std::uint64_t kComponents[] = {0, 9, 24};
  // Out-of-range levels and degrees (refusal fixtures) are sized as 0.
  const std::uint16_t l = level <= 2 ? level : 0;
  return kBase[l] + (degree <= 2 ? kComponents[degree] : 0) * kSh[l];
}

Bytes ksplat_file(const KsplatSpec& spec) {
  ByteWriter w;
  // Zero slots means one per section. A larger number leaves zeroed section headers after the real
  // ones.
  const std::uint32_t slots = spec.slots != 0 ? spec.slots : static_cast<std::uint32_t>(spec.sections.size());
  std::uint32_t total = 0;
  for (const auto& s : spec.sections) total += s.splats;
  w.u8(spec.major)
      .u8(spec.minor)
      .u16(0)
      .u32(slots)
      .u32(static_cast<std::uint32_t>(spec.sections.size()))
      .u32(0);
  w.u32(spec.declared.value_or(total)).u16(spec.level).zeros(14).f32(spec.sh_min).f32(spec.sh_max);
  // The fields above fill 44 bytes, and the file header is padded to 4096. Each section header
  // below is padded to 1024, so with two slots the section data starts at 6144.
  w.zeros(4096 - w.size());
  for (std::uint32_t i = 0; i < slots; ++i) {
    const std::size_t start = w.size();
    if (i < spec.sections.size()) {
      const auto& s = spec.sections[i];
      w.u32(s.splats).u32(s.capacity != 0 ? s.capacity : s.splats).u32(s.bucket_size);
      w.u32(s.full + static_cast<std::uint32_t>(s.partial.size())).f32(s.block_size).u16(s.storage).u16(0);
      w.u32(s.range)
          .u32(0)
          .u32(s.full)
          .u32(static_cast<std::uint32_t>(s.partial.size()))
          .u16(static_cast<std::uint16_t>(s.degree));
    }
    w.zeros(start + 1024 - w.size());
  }
  for (const auto& s : spec.sections) {
    // Level 0 stores no bucket tables, so `partial` and `centres` are left out here, though the
    // section header still counts them.
    if (spec.level > 0) {
      for (std::uint32_t p : s.partial) w.u32(p);
      for (const Vec3f& c : s.centres) w.f32(c[0]).f32(c[1]).f32(c[2]);
    }
    // Space is reserved for the capacity, not just the splats present: 10 at level 1, degree 0
    // take 240 bytes. Longer records are written whole, and the size check keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t want =
        std::uint64_t{s.capacity != 0 ? s.capacity : s.splats} * ksplat_bytes_per_splat(spec.level, s.degree);
    w.bytes(s.records);
    if (s.records.size() < want) w.zeros(want - s.records.size());
  }
  return w.take();
}

Bytes gzip(std::span<const std::uint8_t> data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
  if (deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflate");
  // Sized from the bound so that a single Z_FINISH call can complete the stream.
  Bytes out(deflateBound(&z, data.size()) + 64);
  z.next_in = const_cast<Bytef*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes zstd(std::span<const std::uint8_t> data, int window_log) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (window_log != 0) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  Bytes out(ZSTD_compressBound(data.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{data.data(), data.size(), 0};
  // Fed before it is ended, the frame does not know its size and keeps the
  // window asked for.
  if (window_log != 0 && ZSTD_isError(ZSTD_compressStream2(c, &o, &i, ZSTD_e_continue)))
    throw std::runtime_error("zstd");
  // `i` and `o` keep their positions, so this continues after any earlier call. Zero means the
  // frame is fully flushed.
  const std::size_t left = ZSTD_compressStream2(c, &o, &i, ZSTD_e_end);
  ZSTD_freeCCtx(c);
  if (ZSTD_isError(left) || left != 0) throw std::runtime_error("zstd");
  out.resize(o.pos);
  return out;
}

namespace {
void spz_header16(ByteWriter& w, const SpzStreams& s) {
  w.text("NGSP").u32(s.version).u32(s.count).u8(s.degree).u8(s.fractional_bits).u8(s.flags).u8(0);
}
}  // namespace

// `extra` zeros go after the streams but inside the compressed data, so the unpacked payload is
// longer than its streams.
Bytes spz_gzip(const SpzStreams& s, std::size_t extra) {
  ByteWriter w;
  spz_header16(w, s);
  for (const Bytes& stream : s.streams) w.bytes(stream);
  w.zeros(extra);
  return gzip(w.data());
}

Bytes spz_plain(const SpzStreams& s, std::optional<std::uint8_t> stream_count, int window_log) {
  // The sixth stream is used only above degree 0. `stream_count` alters just the header byte, not
  // the table or the frames.
  const std::size_t streams = s.degree == 0 ? 5 : 6;
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < streams; ++i) frames.push_back(zstd(s.streams[i], window_log));
  ByteWriter w;
  w.text("NGSP").u32(s.version).u32(s.count).u8(s.degree).u8(s.fractional_bits).u8(s.flags);
  // These fields bring the header to 32 bytes, the value written here and the place where the
  // table starts. With 16 bytes per stream, the frames begin at 112 for five streams and 128 for
  // six.
  w.u8(stream_count.value_or(static_cast<std::uint8_t>(streams))).u32(32).zeros(12);
  for (std::size_t i = 0; i < streams; ++i) w.u64(frames[i].size()).u64(s.streams[i].size());
  for (const Bytes& f : frames) w.bytes(f);
  return w.take();
}

// Ends right after the `end_header` newline, so the caller can append the body directly. Lines are
// passed without their own newline.
std::string ply_header(std::string_view format, std::initializer_list<std::string_view> lines) {
  std::string out = fmt::format("ply\nformat {} 1.0\n", format);
  for (std::string_view line : lines) out += std::string(line) + "\n";
  return out + "end_header\n";
}

}  // namespace rovuvirod::scene::test
