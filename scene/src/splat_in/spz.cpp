// SPZ: quantised attribute streams, either one gzip stream behind a 16-byte
// header or, in version 4, a plain 32-byte header with a table of contents
// and one Zstandard frame per stream. Streams are decoded in chunks of about
// 64 KiB straight into the cloud; no decompressed copy of the file is kept.
// Above the read cap a first pass reads only opacity and scale to pick the
// points to keep.
#include "splat_in/spz.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/scene/allocation.h"
#include "splat_in/splat_in.h"
#include "splat_in/streams.h"

namespace rovuvirod::scene::splat_in {
namespace {

// Recognises the container, checks the header and only then allocates and decodes. read_spz drives
// it: both containers yield the same SpzHeader, and each stream passes through decode_spz_stream,
// which has for_each_point cut it into point records and the spz_ functions turn their bytes into
// floats. The gzip form holds the streams back to back, so a pass has to consume them in order,
// while the plain form opens each one through its table entry. When the count exceeds the cap,
// spz_importance_stream runs first and its byte list is turned into the mask that the decoding
// pass follows.
constexpr std::uint64_t kCountMax = 2'147'483'647;
constexpr std::uint64_t kTrailingLimit = 67'108'864;
constexpr std::size_t kChunkBytes = 65'536;

// The gzip passes rely on this order, having no table to find a stream by. `Sh` stays last because
// expected_spz_streams drops it by taking the first five, and `Alphas` stays before `Scales`
// because the importance pass needs the opacity first.
constexpr std::array<SpzStreamKind, 6> kAllStreams{SpzStreamKind::Positions, SpzStreamKind::Alphas,
                                                   SpzStreamKind::Colors,    SpzStreamKind::Scales,
                                                   SpzStreamKind::Rotations, SpzStreamKind::Sh};

// The count is 32 bits wide in the file and widened here, so that stream sizes are computed in 64
// bits: 500,000,000 points of 72 bytes make 36,000,000,000.
struct SpzHeader {
  std::uint32_t version = 0;
  std::uint64_t count = 0;
  std::uint32_t degree = 0;
  std::uint32_t fractional_bits = 0;
  std::uint8_t flags = 0;
};

// One stream's compressed bytes in the plain-header container.
struct SpzStream {
  SpzStreamKind kind;
  ByteSpan bytes;
};

DecodeFailure corrupt(std::string text) {
  return DecodeFailure::corrupt(std::move(text));
}
// A stream's failure, with its detail: working memory the limit cannot hold
// declines the job, anything else is damage.
DecodeFailure stream_failure(const common::Error& error, std::string detail) {
  if (error.kind == common::ErrorKind::resource_exhausted)
    return DecodeFailure::declined(RefusalReason::oversized, std::move(detail));
  return corrupt(std::move(detail));
}
DecodeFailure inside(std::string_view text) {
  return corrupt(fmt::format("SPZ: {}", text));
}
DecodeFailure inside(const common::Error& error) {
  return stream_failure(error, fmt::format("SPZ: {}", error.message));
}
DecodeFailure undecodable(const common::Error& error) {
  return stream_failure(error, fmt::format("SPZ: section truncated or undecodable: {}", error.message));
}

// The 16 header bytes after the magic's check.
SpzHeader parse_header(common::ByteReader header) {
  // Fields are read by absolute offset up to byte 14, so this takes both the 16 decompressed bytes
  // of the gzip form and a reader over a whole plain file.
  return {header.u32(4), header.u32(8), header.u8(12), header.u8(13), header.u8(14)};
}

// spz_position uses the fractional bits as a shift count without testing them again, so this has
// to pass before any point is decoded.
DecodeStatus check_ranges(const SpzHeader& h) {
  if (h.degree > 4 || h.fractional_bits > 23)
    return job::fail(inside("SH degree or fractional bits out of range"));
  return {};
}

// Reads and drops n bytes of a gzip stream.
DecodeStatus skip(DecodedStream& reader, std::uint64_t n, SpzStreamKind kind,
                  std::vector<std::uint8_t>& scratch) {
  // The scratch buffer must not be empty: a request for zero bytes returns zero and would look
  // like the end of the stream. With n = 0, as for `Sh` at degree 0, nothing is read.
  while (n > 0) {
    const auto got = reader.read(scratch.data(), std::min<std::uint64_t>(n, scratch.size()));
    if (!got) return job::fail(inside(got.error()));
    if (*got == 0) return job::fail(corrupt(fmt::format("SPZ: {} section truncated", name(kind))));
    n -= *got;
  }
  return {};
}

// Reads the stream to its end; at most 64 MiB may follow the last stream.
DecodeStatus drain(DecodedStream& reader, std::string_view word, std::vector<std::uint8_t>& scratch) {
  std::uint64_t total = 0;
  // Asking for one byte beyond the limit tells exactly 64 MiB of trailing data, which passes, from
  // 67,108,865 bytes, which fail. Reading to the end also makes the decoder reach its closing
  // checksum, which a pass that stopped after the last point could miss.
  while (total <= kTrailingLimit) {
    const auto got =
        reader.read(scratch.data(), std::min<std::uint64_t>(kTrailingLimit + 1 - total, scratch.size()));
    if (!got)
      return job::fail(
          stream_failure(got.error(), fmt::format("SPZ {} stream: {}", word, got.error().message)));
    if (*got == 0) return {};
    total += *got;
  }
  return job::fail(corrupt(fmt::format("SPZ {} stream: trailing data", word)));
}

// Walks a stream chunk by chunk, calling `point(index, bytes)` per point
// with a reader over the point's own bytes.
template <class OnPoint>
DecodeStatus for_each_point(DecodedStream& reader, std::uint64_t n, std::uint64_t bpp,
                            std::vector<std::uint8_t>& chunk, OnPoint&& point) {
  // `Sh` at degree 0 has no bytes per point; leaving here also keeps the division below defined.
  if (bpp == 0) return {};
  // Whole points only, so no record straddles two chunks. The added one lets a chunk run slightly
  // over 64 KiB: 9-byte positions give 7,282 points, or 65,538 bytes.
  const std::uint64_t per_chunk = kChunkBytes / bpp + 1;
  // The buffer is shared by the streams and only grows, so older bytes may lie behind the current
  // ones. The reader below is therefore cut to the m * bpp bytes just read.
  if (chunk.size() < per_chunk * bpp) chunk.resize(per_chunk * bpp);
  for (std::uint64_t i = 0; i < n; i += per_chunk) {
    const std::uint64_t m = std::min(per_chunk, n - i);
    if (auto ok = read_exact(reader, chunk.data(), m * bpp); !ok) return job::fail(undecodable(ok.error()));
    common::ByteReader decoded(std::span<const std::uint8_t>(chunk).first(m * bpp));
    for (std::uint64_t j = 0; j < m; ++j) {
      common::ByteReader p = decoded.slice(j * bpp, bpp);
      point(i + j, p);
      // The callback returns nothing, so a read outside its record shows only in the reader it was
      // handed by reference.
      if (p.truncated()) return job::fail(inside("point record truncated"));
    }
  }
  return {};
}

// The importance byte of every point: the alpha byte after `Alphas`, the
// importance bucket after `Scales`.
DecodeStatus spz_importance_stream(SpzStreamKind kind, DecodedStream& reader, const SpzHeader& h,
                                   Bytes& importance, std::vector<std::uint8_t>& chunk) {
  // The two calls work through the same list: the alpha call stores the raw byte, and the scale
  // call reads it back as the opacity before overwriting it with the bucket. Run the other way
  // round, the scale call would see the fill value 0 for every opacity.
  const std::uint64_t bpp = spz_bytes_per_point(kind, h.version, h.degree);
  if (kind == SpzStreamKind::Alphas)
    return for_each_point(reader, h.count, bpp, chunk,
                          [&](std::uint64_t i, common::ByteReader& p) { importance[i] = p.u8(0); });
  return for_each_point(reader, h.count, bpp, chunk, [&](std::uint64_t i, common::ByteReader& p) {
    importance[i] = importance_bucket(importance[i] / 255.0f,
                                      Vec3f{spz_scale(p.u8(0)), spz_scale(p.u8(1)), spz_scale(p.u8(2))});
  });
}

// Writes the kept points' values of one stream into the pre-sized cloud.
DecodeStatus decode_spz_stream(SpzStreamKind kind, DecodedStream& reader, const SpzHeader& h,
                               const Bytes* keep, SplatCloud& cloud, std::vector<std::uint8_t>& chunk) {
  const std::uint64_t bpp = spz_bytes_per_point(kind, h.version, h.degree);
  // While i counts the points in the file, this counts the points kept: with a mask of 1, 0, 1 the
  // third point lands at index 1. Each stream starts again at 0 under the same mask, which keeps
  // all attributes of a point at one index. The cloud must already hold one entry per non-zero
  // mask byte, or per point without a mask.
  std::uint64_t out = 0;
  auto each = [&](auto&& write) {
    return for_each_point(reader, h.count, bpp, chunk, [&](std::uint64_t i, common::ByteReader& p) {
      if (keep == nullptr || (*keep)[i] != 0) write(out++, p);
    });
  };
  switch (kind) {
    case SpzStreamKind::Positions:
      // Version 1 positions are half floats, so the header's fractional bits play no part in them.
      if (h.version == 1)
        return each([&](std::uint64_t o, common::ByteReader& p) { cloud.positions[o] = spz_position_v1(p); });
      return each([&](std::uint64_t o, common::ByteReader& p) {
        cloud.positions[o] = spz_position(p, h.fractional_bits);
      });
    case SpzStreamKind::Alphas:
      return each([&](std::uint64_t o, common::ByteReader& p) { cloud.opacities[o] = p.u8(0) / 255.0f; });
    case SpzStreamKind::Colors:
      return each([&](std::uint64_t o, common::ByteReader& p) {
        cloud.sh[0][o] = {spz_colour(p.u8(0)), spz_colour(p.u8(1)), spz_colour(p.u8(2))};
      });
    case SpzStreamKind::Scales:
      return each([&](std::uint64_t o, common::ByteReader& p) {
        cloud.scales[o] = {spz_scale(p.u8(0)), spz_scale(p.u8(1)), spz_scale(p.u8(2))};
      });
    case SpzStreamKind::Rotations:
      // The version split here and the record sizes in spz_bytes_per_point must change together,
      // or the decoder would read outside its record.
      if (h.version <= 2)
        return each([&](std::uint64_t o, common::ByteReader& p) { cloud.rotations[o] = spz_rotation_v1(p); });
      return each([&](std::uint64_t o, common::ByteReader& p) {
        cloud.rotations[o] = spz_rotation_smallest_three(p.u32(0));
      });
    case SpzStreamKind::Sh: {
      // Triple j goes to list j + 1 while there is one; degree 4's last
      // triples are read and dropped.
      const std::size_t triples = std::min<std::size_t>(spz_sh_dim(h.degree), cloud.sh.size() - 1);
      // Byte 3 * j + c holds channel c of triple j, with 128 as zero: 0 gives -1 and 255 gives
      // 0.9921875. The record size follows the file's own degree, so at degree 4 each point still
      // advances by 72 bytes.
      return each([&](std::uint64_t o, common::ByteReader& p) {
        for (std::size_t j = 0; j < triples; ++j)
          for (int c = 0; c < 3; ++c) cloud.sh[j + 1][o][c] = (p.u8(3 * j + c) - 128) / 128.0f;
      });
    }
  }
  return {};
}

// A fresh gzip pass positioned after the 16 header bytes.
DecodeResult<std::unique_ptr<DecodedStream>> reopen_gzip(ByteSpan bytes) {
  // The reader only moves forward, so each pass decompresses from the start again. The header is
  // read just to get past it; read_spz has checked the same bytes before.
  auto reader = open_gzip(bytes);
  if (!reader) return job::fail(inside(reader.error()));
  std::array<std::uint8_t, 16> header{};
  if (auto ok = read_exact(**reader, header.data(), header.size()); !ok) return job::fail(inside(ok.error()));
  return std::move(*reader);
}

// A window over 128 MiB arrives as out_of_range and so ends as corrupt; only a memory refusal
// becomes a decline.
DecodeResult<std::unique_ptr<DecodedStream>> open_stream(const SpzStream& stream) {
  auto reader = open_zstd(stream.bytes);
  if (!reader)
    return job::fail(stream_failure(
        reader.error(), fmt::format("SPZ {} stream: {}", name(stream.kind), reader.error().message)));
  return std::move(*reader);
}

}  // namespace

std::string_view name(SpzStreamKind kind) {
  // Indexed by the enumerator's value, so the order must follow SpzStreamKind.
  static constexpr std::array<std::string_view, 6> kNames{"Positions", "Alphas",    "Colors",
                                                          "Scales",    "Rotations", "Sh"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::span<const SpzStreamKind> expected_spz_streams(std::uint32_t degree) {
  return std::span(kAllStreams).first(degree == 0 ? 5 : 6);
}

std::uint32_t spz_sh_dim(std::uint32_t degree) {
  // Each entry is (degree + 1)² - 1, the first coefficient being the colour stream's: degree 3
  // gives 16 - 1 = 15.
  static constexpr std::array<std::uint32_t, 5> kDims{0, 3, 8, 15, 24};
  return degree < kDims.size() ? kDims[degree] : 0;
}

// Chunk reads, skips and the table check all take their sizes from here. A version 3 point of
// degree 3 has 9 + 1 + 3 + 3 + 4 + 45 = 65 bytes.
std::uint64_t spz_bytes_per_point(SpzStreamKind kind, std::uint32_t version, std::uint32_t degree) {
  switch (kind) {
    case SpzStreamKind::Positions:
      return version == 1 ? 6 : 9;
    case SpzStreamKind::Alphas:
      return 1;
    case SpzStreamKind::Colors:
    case SpzStreamKind::Scales:
      return 3;
    case SpzStreamKind::Rotations:
      return version <= 2 ? 3 : 4;
    case SpzStreamKind::Sh:
      return 3 * std::uint64_t{spz_sh_dim(degree)};
  }
  return 0;
}

DecodeStatus check_declared_count(std::uint64_t file_length, std::uint64_t n) {
  // Formed in 128 bits because the length times 1024 could wrap in 64. A file of 1,000 bytes may
  // declare up to 113,777 points; for gzip the length is the compressed one.
  const unsigned __int128 plausible = static_cast<unsigned __int128>(file_length) * 1024 / 9;
  if (n < 1 || n > kCountMax || n > plausible)
    return job::fail(inside(fmt::format("implausible point count {}", n)));
  // Tested after plausibility, so a count the file could not hold is corrupt, while 600,000,000
  // points in a large enough file are declined.
  if (n > kDeclaredCountLimit)
    return job::fail(DecodeFailure::declined(
        RefusalReason::oversized,
        fmt::format("declares {} points or splats, over {}", n, kDeclaredCountLimit)));
  return {};
}

Vec3f spz_position_v1(common::ByteReader& p) {
  return {half_to_float(p.u16(0)), half_to_float(p.u16(2)), half_to_float(p.u16(4))};
}

Vec3f spz_position(common::ByteReader& p, std::uint32_t fractional_bits) {
  // The shift is defined because check_ranges caps the bits at 23. A signed 24-bit integer fits a
  // float exactly and the scale is a power of two, so nothing is rounded: with 12 bits, 0x001000
  // gives 1.0 and 0xFFFFFF becomes -1, then -1/4096.
  const float scale = 1.0f / static_cast<float>(1u << fractional_bits);
  Vec3f v{};
  for (int a = 0; a < 3; ++a) {
    std::int32_t q = p.u16(3 * a) | p.u8(3 * a + 2) << 16;
    if (q & 0x800000) q -= 0x1000000;  // two's complement of 24 bits
    v[a] = static_cast<float>(q) * scale;
  }
  return v;
}

// The byte is a natural logarithm in steps of 1/16, and the result is a linear size: 0 gives about
// 0.000045, 160 gives exactly 1 and 255 about 379.
float spz_scale(std::uint8_t b) {
  return std::exp(b / 16.0f - 10.0f);
}

// The result is a coefficient and not a colour in 0 to 1: bytes 0 and 255 give about -3.33 and
// 3.33.
float spz_colour(std::uint8_t b) {
  return (b / 255.0f - 0.5f) / 0.15f;
}

Vec4f spz_rotation_v1(common::ByteReader& p) {
  const float x = p.u8(0) / 127.5f - 1, y = p.u8(1) / 127.5f - 1, z = p.u8(2) / 127.5f - 1;
  // w is taken as non-negative, which loses nothing because q and -q are the same rotation. The
  // clamp keeps the root real when the three bytes are too long for a unit quaternion: three times
  // 255 gives 1 - 3 = -2, hence w = 0.
  return {x, y, z, std::sqrt(std::max(0.0f, 1 - x * x - y * y - z * z))};
}

Vec4f spz_rotation_smallest_three(std::uint32_t v) {
  // Taken before the loop, which shifts these top two bits down.
  const std::uint32_t largest = v >> 30;
  Vec4f q{0, 0, 0, 0};
  float sum = 0;
  // The lowest ten bits belong to the highest index that is not the largest, so the loop runs
  // downwards and shifts only for stored components. For 0xC0000000 the largest is index 3 and the
  // three fields are zero, which gives (0, 0, 0, 1).
  for (int i = 3; i >= 0; --i) {
    if (static_cast<std::uint32_t>(i) == largest) continue;
    const std::uint32_t magnitude = v & 511;
    const bool negative = (v & 512) != 0;
    v >>= 10;
    // No component but the largest can exceed 1/√2 in a unit quaternion, so the nine magnitude
    // bits span 0 to 0.7071: 511 with the sign bit set gives -0.7071.
    const float value = magnitude * 0.70710677f / 511;
    q[i] = negative ? -value : value;
    sum += q[i] * q[i];
  }
  // Three full fields add up to 1.5, so the clamp is needed here too. The root is non-negative,
  // and the sign of the largest component needs no bit.
  q[largest] = std::sqrt(std::max(0.0f, 1 - sum));
  return q;
}

DecodeResult<Scene> read_spz(ByteSpan bytes, job::ConversionContext& ctx, std::uint64_t cap) {
  const std::uint64_t length = bytes.size();
  const bool gzip = length >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
  // The 32 bytes asked for here cover every header field read later, up to the table offset at 16.
  const bool plain = !gzip && length >= 32 && std::memcmp(bytes.data(), "NGSP", 4) == 0;
  if (!gzip && !plain)
    return job::fail(
        DecodeFailure::declined(RefusalReason::unsupported_container, "neither a gzip nor an NGSP SPZ"));

  SpzHeader h;
  std::vector<SpzStream> streams;
  if (gzip) {
    auto reader = open_gzip(bytes);
    if (!reader)
      return job::fail(
          stream_failure(reader.error(), fmt::format("SPZ: gzip header: {}", reader.error().message)));
    std::array<std::uint8_t, 16> head{};
    if (auto ok = read_exact(**reader, head.data(), head.size()); !ok)
      return job::fail(stream_failure(ok.error(), fmt::format("SPZ: gzip header: {}", ok.error().message)));
    if (std::memcmp(head.data(), "NGSP", 4) != 0) return job::fail(inside("no NGSP magic"));
    h = parse_header(common::ByteReader(head));
    // The version is judged before the other fields, so an unknown version is declined as
    // unsupported and not called corrupt over a field it may use differently.
    if (h.version < 1 || h.version > 4)
      return job::fail(DecodeFailure::declined(RefusalReason::unsupported_version,
                                               fmt::format("SPZ version {}", h.version)));
    ROVU_TRY(check_ranges(h));
    ROVU_TRY(check_declared_count(length, h.count));
  } else {
    common::ByteReader file(bytes);
    h = parse_header(file);
    if (h.version != 4)
      return job::fail(DecodeFailure::declined(RefusalReason::unsupported_version,
                                               fmt::format("uncompressed-header SPZ version {}", h.version)));
    ROVU_TRY(check_ranges(h));
    ROVU_TRY(check_declared_count(length, h.count));
    // Both are widened to 64 bits, so the end of the table cannot wrap. The table may start later
    // than byte 32; a gap before it is not read.
    const std::uint64_t stream_count = file.u8(15);
    const std::uint64_t toc = file.u32(16);
    if (toc < 32 || toc + 16 * stream_count > length)
      return job::fail(inside("table of contents out of range"));
    const auto kinds = expected_spz_streams(h.degree);
    if (stream_count != kinds.size())
      return job::fail(inside(fmt::format("{} streams, {} expected", stream_count, kinds.size())));
    // The table check puts p within the file, and each accepted stream keeps it there. So length -
    // p cannot wrap, whereas p + compressed could with a huge 64-bit size.
    std::uint64_t p = toc + 16 * stream_count;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      common::ByteReader entry = file.slice(toc + 16 * i, 16);
      const std::uint64_t compressed = entry.u64(0), decoded = entry.u64(8);
      // The sizes must agree exactly: 1,000 points need a `Positions` entry of 9,000 bytes.
      if (decoded != h.count * spz_bytes_per_point(kinds[i], h.version, h.degree))
        return job::fail(inside(fmt::format("{} stream size {}", name(kinds[i]), decoded)));
      if (compressed > length - p) return job::fail(inside("stream past the end"));
      streams.push_back({kinds[i], bytes.subspan(p, compressed)});
      p += compressed;
    }
    if (p != length) return job::fail(inside("streams do not fill the file"));
  }

  if (h.flags & 0x02)
    ctx.add_note(job::FeatureCategory::unsupported, job::NoteCode::spz_extensions, std::nullopt,
                 "SPZ extension records skipped; the default RUB frame is assumed");
  const std::uint64_t lists = coefficient_lists_for(h.degree);
  if (h.degree == 4)
    ctx.add_note(job::FeatureCategory::approximated, job::NoteCode::splat_sh_degree, std::nullopt,
                 fmt::format("SH degree {} reduced to 3, the highest glTF carries", h.degree));

  std::vector<std::uint8_t> chunk;
  std::vector<std::uint8_t> scratch(kChunkBytes);
  std::optional<Bytes> keep;
  std::uint64_t kept = h.count;
  if (h.count > cap) {
    // One byte per point of the file, the only memory here that grows with the declared count and
    // not with the kept one.
    Bytes importance = ROVU_TRY(filled_byte_list(h.count, 0, "SPZ importance"));
    if (gzip) {
      auto reader = ROVU_TRY(reopen_gzip(bytes));
      for (SpzStreamKind kind : kAllStreams) {
        if (kind == SpzStreamKind::Alphas || kind == SpzStreamKind::Scales) {
          ROVU_TRY(spz_importance_stream(kind, *reader, h, importance, chunk));
        } else {
          // Unwanted streams still have to be decompressed to reach the next one; the plain form
          // below simply leaves them unopened.
          ROVU_TRY(skip(*reader, h.count * spz_bytes_per_point(kind, h.version, h.degree), kind, scratch));
        }
      }
      ROVU_TRY(drain(*reader, "gzip", scratch));
    } else {
      for (const SpzStream& stream : streams) {
        if (stream.kind != SpzStreamKind::Alphas && stream.kind != SpzStreamKind::Scales) continue;
        auto reader = ROVU_TRY(open_stream(stream));
        ROVU_TRY(spz_importance_stream(stream.kind, *reader, h, importance, chunk));
        ROVU_TRY(drain(*reader, "zstd", scratch));
      }
    }
    // The buckets are counted first, because the threshold that brings the points down to the cap
    // depends on all of them.
    BucketCounts counts{};
    for (std::uint8_t b : importance) ++counts[b];
    ImportanceSelect select(importance_threshold(counts, cap));
    kept = 0;
    for (std::uint8_t& b : importance) {
      // The list turns from buckets into a 0 or 1 mask in place. Its sum sizes the cloud, so it
      // has to match the non-zero bytes that decode_spz_stream will act on.
      b = select.keep(b) ? 1 : 0;
      kept += b;
    }
    keep = std::move(importance);
  }

  // Sized in advance; every entry is then written by its stream (a read that
  // ends early fails as a whole), so the zeros are never seen.
  SplatCloud cloud = ROVU_TRY(with_capacity(kept, lists));
  cloud.positions.resize(kept);
  cloud.rotations.resize(kept);
  cloud.scales.resize(kept);
  cloud.opacities.resize(kept);
  for (auto& list : cloud.sh) list.resize(kept);
  // Null means that all points are kept.
  const Bytes* mask = keep ? &*keep : nullptr;
  if (gzip) {
    auto reader = ROVU_TRY(reopen_gzip(bytes));
    for (SpzStreamKind kind : kAllStreams) ROVU_TRY(decode_spz_stream(kind, *reader, h, mask, cloud, chunk));
    ROVU_TRY(drain(*reader, "gzip", scratch));
  } else {
    for (const SpzStream& stream : streams) {
      auto reader = ROVU_TRY(open_stream(stream));
      ROVU_TRY(decode_spz_stream(stream.kind, *reader, h, mask, cloud, chunk));
      ROVU_TRY(drain(*reader, "zstd", scratch));
    }
  }
  if (h.count > cap)
    ctx.add_note(
        job::FeatureCategory::approximated, job::NoteCode::splats_decimated, std::nullopt,
        fmt::format("{} splats reduced to {} while reading by importance (opacity × size)", h.count, kept));
  // Frees the mask before the scene is built; the pointer to it is not used after this.
  keep.reset();
  return build_splat_scene(std::move(cloud), SplatAxisConvention::AsAuthored, (h.flags & 0x01) != 0, ctx);
}

}  // namespace rovuvirod::scene::splat_in
