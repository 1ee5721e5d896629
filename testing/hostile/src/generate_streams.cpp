// Compressed-stream generators: SPZ files whose Zstandard frames declare
// windows the job's memory cannot hold (the decoder would set them aside
// before reading a byte), and gzip SPZ files under limits of a few
// megabytes.
#include <zlib.h>

#include <fmt/format.h>

#include "generate_internal.h"

namespace rovuvirod::test_support::hostile::detail {
namespace {

// One Zstandard frame of raw blocks holding `payload`, declaring a window of
// 2^log x (1 + mantissa / 8) bytes and no content size.
std::string zstd_raw_frame(std::string_view payload, unsigned log, unsigned mantissa) {
  std::string out("\x28\xB5\x2F\xFD", 4);
  out += '\0';  // no content size, not single-segment, no checksum, no dictionary
  out += static_cast<char>((log - 10) << 3 | mantissa);
  constexpr std::size_t kBlockMax = 128 << 10;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kBlockMax, payload.size() - at);
    const bool last = at + n == payload.size();
    const auto header = static_cast<std::uint32_t>((last ? 1 : 0) | n << 3);  // raw block
    out.append({static_cast<char>(header), static_cast<char>(header >> 8), static_cast<char>(header >> 16)});
    out.append(payload.substr(at, n));
    at += n;
  } while (at < payload.size());
  return out;
}

// The five streams of a degree-0 SPZ of n points, each decoded stream's bytes.
std::array<std::string, 5> spz_streams(std::uint32_t n) {
  std::array<std::string, 5> streams;
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int axis = 0; axis < 3; ++axis) {  // signed 24-bit positions
      const std::uint32_t q = (i * 4096 + static_cast<std::uint32_t>(axis) * 1000) & 0x7FFFFF;
      streams[0].append({static_cast<char>(q), static_cast<char>(q >> 8), static_cast<char>(q >> 16)});
    }
    streams[1] += '\xC0';                           // alpha
    streams[2].append({'\x80', '\x40', '\x20'});    // colour
    streams[3].append({'\x70', '\x70', '\x70'});    // scales
    streams[4].append({'\0', '\0', '\0', '\xC0'});  // rotation: w largest, the rest 0
  }
  return streams;
}

std::string spz_header(std::uint32_t version, std::uint32_t n) {
  std::string h = "NGSP";
  put(h, version);
  put(h, n);
  h += '\0';    // SH degree 0
  h += '\x0C';  // 12 fractional bits
  h += '\0';    // flags
  return h;
}

}  // namespace

HostileScene stream_window(Dice& dice, std::uint64_t seed) {
  const auto n = static_cast<std::uint32_t>(dice.around(2, 5000));
  const auto streams = spz_streams(n);
  HostileScene scene;
  scene.family = "spz";
  scene.kind = "abort";
  std::string file;
  if (dice.between(0, 3) == 0) {
    // gzip: a 32 KiB window and the decoder's state, under a limit of 1 to 4 MiB.
    scene.memory_limit = std::uint64_t{1} << dice.between(20, 22);
    std::string plain = spz_header(dice.between(2, 3), n) + '\0';
    for (const std::string& s : streams) plain += s;
    file = std::string("\x1F\x8B\x08\0\0\0\0\0\0\xFF", 10);
    std::string raw = deflated(plain);  // zlib: strip its 2-byte header and 4-byte trailer
    file += raw.substr(2, raw.size() - 6);
    put(file, static_cast<std::uint32_t>(
                  crc32(0, reinterpret_cast<const Bytef*>(plain.data()), static_cast<uInt>(plain.size()))));
    put(file, static_cast<std::uint32_t>(plain.size()));
    scene.name = fmt::format("stream_window-gzip-{}", seed);
    scene.note = fmt::format("gzip SPZ of {} points under {} bytes", n, scene.memory_limit);
  } else {
    // Zstandard: every stream, or one, declares a window of up to 128 MiB,
    // sometimes in a second frame after a small first one.
    const auto limit_log = static_cast<unsigned>(dice.between(20, 26));
    scene.memory_limit = std::uint64_t{1} << limit_log;
    const unsigned log = static_cast<unsigned>(dice.between(limit_log, 27));
    const unsigned mantissa = log == 27 ? 0 : static_cast<unsigned>(dice.between(0, 7));
    const std::size_t only = dice.coin() ? dice.between(0, 4) : 5;
    const bool second_frame = dice.coin();
    std::array<std::string, 5> frames;
    for (std::size_t k = 0; k < 5; ++k) {
      const bool wide = only == 5 || only == k;
      if (wide && second_frame) {
        const std::size_t half = streams[k].size() / 2;
        frames[k] = zstd_raw_frame(std::string_view(streams[k]).substr(0, half), 17, 0) +
                    zstd_raw_frame(std::string_view(streams[k]).substr(half), log, mantissa);
      } else {
        frames[k] = zstd_raw_frame(streams[k], wide ? log : 17, wide ? mantissa : 0);
      }
    }
    file = spz_header(4, n);
    file += '\x05';  // streams
    put(file, std::uint32_t{32});
    file.append(12, '\0');
    for (std::size_t k = 0; k < 5; ++k) {
      put(file, static_cast<std::uint64_t>(frames[k].size()));
      put(file, static_cast<std::uint64_t>(streams[k].size()));
    }
    for (const std::string& f : frames) file += f;
    scene.name = fmt::format("stream_window-zstd-{}", seed);
    scene.note = fmt::format("SPZ v4 of {} points, {} declaring a window of 2^{} x {}/8 bytes{}", n,
                             only == 5 ? "every stream" : "one stream", log, 8 + mantissa,
                             second_frame ? " in its second frame" : "");
  }
  scene.files.push_back({"w.spz", "", "", std::move(file)});
  return scene;
}

}  // namespace rovuvirod::test_support::hostile::detail
