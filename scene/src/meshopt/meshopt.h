// The meshopt codecs as the glTF reader needs them: the vertex codec in its
// versions 0 and 1, the two index codecs, and the four attribute filters.
//
// The system library (meshoptimizer 0.18) decodes the index codecs, vertex
// codec version 0 and the octahedral, quaternion and exponential filters;
// vertex codec version 1 and the colour filter are decoded here.
//
// Every decoder reads hostile bytes: lengths are checked before every read,
// loops are bounded by the element count, and a malformed input gives a
// negative result, never a read or write outside the spans given. The
// callers check the library's preconditions before calling (strides, index
// sizes, counts divisible by 3), so that no assertion can be reached from
// input; the functions here check them again and refuse with kBadArguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rovuvirod::scene::meshopt {

// Results, as the library gives them.
inline constexpr int kDecoded = 0;
inline constexpr int kBadHeader = -1;     // not a meshopt stream, or a version this build cannot read
inline constexpr int kMalformed = -2;     // cut short or inconsistent
inline constexpr int kSizeMismatch = -3;  // bytes left over, or missing, after the last element
inline constexpr int kBadArguments =
    -4;  // a precondition of the call does not hold (never from a checked caller)

// A vertex stream of any version into `out` (count x stride bytes; stride a
// multiple of 4 from 4 to 256).
int decode_vertex_buffer(std::span<std::uint8_t> out, std::size_t count, std::size_t stride,
                         std::span<const std::uint8_t> encoded);

// Version 1 only (header byte 0xa1): 8, 16 and 32-bit channel deltas and
// rotated exclusive-or channels, byte groups of 0, 1, 2, 4 or 8 bits.
int decode_vertex_buffer_v1(std::span<std::uint8_t> out, std::size_t count, std::size_t stride,
                            std::span<const std::uint8_t> encoded);

// Triangle lists (count divisible by 3) and index sequences; index size 2 or 4.
int decode_index_buffer(std::span<std::uint8_t> out, std::size_t count, std::size_t index_size,
                        std::span<const std::uint8_t> encoded);
int decode_index_sequence(std::span<std::uint8_t> out, std::size_t count, std::size_t index_size,
                          std::span<const std::uint8_t> encoded);

// The filters, in place over count elements of `stride` bytes. They cannot
// fail once their stride holds: octahedral 4 or 8, quaternion 8, exponential
// a multiple of 4, colour 4 or 8. They return false on any other stride or
// a span shorter than count x stride, and then leave the data as it was.
bool decode_filter_oct(std::span<std::uint8_t> data, std::size_t count, std::size_t stride);
bool decode_filter_quat(std::span<std::uint8_t> data, std::size_t count, std::size_t stride);
bool decode_filter_exp(std::span<std::uint8_t> data, std::size_t count, std::size_t stride);

// YCoCg colour with alpha: four 8-bit (stride 4) or 16-bit (stride 8)
// components Y, Co, Cg (signed), A, whose highest set bit in A gives the bit
// count K of the encoding; decoded into normalised unsigned RGBA.
bool decode_filter_color(std::span<std::uint8_t> data, std::size_t count, std::size_t stride);

}  // namespace rovuvirod::scene::meshopt
