// The pieces of the SPZ reader that have rules of their own: the stream
// kinds and their sizes, the count check and the attribute decodings.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::splat_in {

enum class SpzStreamKind : std::uint8_t { Positions, Alphas, Colors, Scales, Rotations, Sh };
std::string_view name(SpzStreamKind kind);

// The streams in file order: all six, or five without `Sh` at degree 0.
std::span<const SpzStreamKind> expected_spz_streams(std::uint32_t degree);

// Coefficient triples per point beside the DC colour: 0, 3, 8, 15, 24.
std::uint32_t spz_sh_dim(std::uint32_t degree);
std::uint64_t spz_bytes_per_point(SpzStreamKind kind, std::uint32_t version, std::uint32_t degree);

// 1 <= n <= 2^31 - 1 and n <= L x 1024 / 9 (corrupt "SPZ: implausible point
// count {}"), then n <= 500,000,000 (declined `oversized`).
DecodeStatus check_declared_count(std::uint64_t file_length, std::uint64_t n);

// The attribute decodings, all in single precision.
// Each reads its point's bytes through `p`.
Vec3f spz_position_v1(common::ByteReader& p);                              // three binary16
Vec3f spz_position(common::ByteReader& p, std::uint32_t fractional_bits);  // three signed 24-bit
float spz_scale(std::uint8_t b);
float spz_colour(std::uint8_t b);
Vec4f spz_rotation_v1(common::ByteReader& p);  // three bytes, w derived
Vec4f spz_rotation_smallest_three(std::uint32_t v);

}  // namespace rovuvirod::scene::splat_in
