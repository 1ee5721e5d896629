// Image files as careless or hostile producers write them, for the hostile
// scene generators and the texture tests: JPEGs in every colour model
// libjpeg writes, files with stray bytes or damaged chunks that decoders
// read with a warning, progressive JPEGs whose scans each visit every block,
// and PNGs that declare far more pixels than they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuvirod::test_support::hostile {

// One PNG chunk: its length (the data's, or `length` when given), type,
// data and CRC (of type and data; wrong when `bad_crc`).
std::string png_chunk(std::string_view type, std::string_view data, std::optional<std::uint32_t> length = {},
                      bool bad_crc = false);

// A PNG of width x height 8-bit RGB pixels (a checkerboard of 8-pixel
// squares, which PNG holds in fewer bytes than JPEG): signature, IHDR,
// the chunks `before_data` (whole chunks, as png_chunk makes them), IDAT,
// then `after_data` and IEND.
std::string png_rgb(std::uint32_t width, std::uint32_t height, std::string_view before_data = {},
                    std::string_view after_data = {});

// A PNG whose header declares width x height, with pixel data for at most
// `rows` of them: the stream ends there, or its chunk claims more bytes
// than the file holds.
std::string png_bomb(std::uint32_t width, std::uint32_t height, std::uint8_t depth, std::uint8_t colour,
                     std::uint64_t rows, bool chunk_overruns);

// The colour models libjpeg writes: grey, YCbCr, RGB (Adobe transform 0),
// CMYK and YCCK (both with Adobe's marker).
enum class JpegColour : std::uint8_t { grey, ycbcr, rgb, cmyk, ycck };
std::string_view name(JpegColour colour);

// A width x height JPEG of a gradient, written by libjpeg in `colour`,
// baseline or progressive (libjpeg's own scan script).
std::string jpeg(std::uint32_t width, std::uint32_t height, JpegColour colour, bool progressive = false);

// `bytes` inserted before the first marker `marker` (0xC0 to 0xFE) of a
// JPEG, where decoders find them as stray data and warn; unchanged when the
// marker is not there.
std::string with_bytes_before_marker(std::string jpeg, std::uint8_t marker, std::string_view bytes);

// The most scans a grey progressive JPEG can have without repeating one:
// the DC scan, then each AC coefficient alone at 14 successive levels.
inline constexpr std::uint32_t kMaxDistinctScans = 1 + 63 * 14;

// A grey progressive JPEG of flat blocks with `scans` scans, each of which
// visits every block; only the DC scan holds a bit per block, the others a
// few bytes of end-of-band runs. The scans take each AC coefficient alone,
// at 14 successive levels (at most kMaxDistinctScans scans), or when
// `full_band` all 63 at once: a first scan, then refinements of the same
// bit over and over (decoders warn, and walk every coefficient of every
// block in each).
std::string progressive_scan_jpeg(std::uint32_t width, std::uint32_t height, std::uint32_t scans,
                                  bool full_band = false);

}  // namespace rovuvirod::test_support::hostile
