// Occupancy of an analysis grid with one bit per cell: the cells of a row
// along x packed into 64-bit words (cell i at bit i % 64 of word i / 64),
// one row per (y, z) pair, row j + ny k. The walkable-space search fills,
// dilates, reads and encodes it; a byte per cell would be eight times the
// memory to touch for the same answers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "rovuvirod/scene/present.h"

namespace rovuvirod::scene::present {

// Set bits of a word, by halves (no population-count instruction is
// assumed: the generic call is several times slower).
inline std::uint64_t bit_count(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return (v * 0x0101010101010101ull) >> 56;
}

class BitGrid {
 public:
  // An empty grid of the dims, or none when its memory cannot be had.
  static std::optional<BitGrid> make(const std::array<std::uint64_t, 3>& dims);
  BitGrid() = default;
  // The same, where a refused allocation ends the process.
  explicit BitGrid(const std::array<std::uint64_t, 3>& dims);

  std::array<std::uint64_t, 3> dims() const { return {nx_, ny_, nz_}; }
  std::uint64_t words() const { return words_; }  // per row
  std::uint64_t* row(std::uint64_t j, std::uint64_t k) { return &bits_[(j + ny_ * k) * words_]; }
  const std::uint64_t* row(std::uint64_t j, std::uint64_t k) const { return &bits_[(j + ny_ * k) * words_]; }
  bool test(std::uint64_t i, std::uint64_t j, std::uint64_t k) const {
    return (row(j, k)[i >> 6] >> (i & 63)) & 1;
  }
  void set(std::uint64_t i, std::uint64_t j, std::uint64_t k) {
    row(j, k)[i >> 6] |= std::uint64_t(1) << (i & 63);
  }
  // The bits of the last word of a row that are cells.
  std::uint64_t last_word_mask() const {
    return nx_ % 64 == 0 ? ~std::uint64_t(0) : (std::uint64_t(1) << (nx_ % 64)) - 1;
  }

 private:
  std::uint64_t nx_ = 0, ny_ = 0, nz_ = 0, words_ = 0;
  std::vector<std::uint64_t> bits_;
};

// Conversions from and to one byte per cell (non-zero is occupied; 0 or 1).
BitGrid bits_of(std::span<const std::uint8_t> occupancy, const std::array<std::uint64_t, 3>& dims);
std::vector<std::uint8_t> bytes_of(const BitGrid& bits);

// A cell is set when any cell within r cells on every axis is set.
BitGrid dilate_bits(const BitGrid& occupancy, std::uint64_t r);
// Layer j (y) of dilate_bits(occupancy, r) alone: its rows along x, row k
// at k x words().
std::vector<std::uint64_t> dilated_layer(const BitGrid& occupancy, std::uint64_t j, std::uint64_t r);
// Sets the cells of the samples a + (i/n)(b - a) + (j/n)(c - a), i + j <= n,
// that lie inside the grid, each cell floor((p - origin) / cell_size);
// `scratch` is room it reuses from call to call.
void mark_triangle_samples(const AnalysisGrid& grid, BitGrid& cells, const Vec3d& a, const Vec3d& b,
                           const Vec3d& c, std::uint64_t n, std::vector<double>& scratch);
Heading best_heading_bits(const AnalysisGrid& grid, const BitGrid& occupancy, const Vec3d& eye);
// The collision grid payload of the occupancy (see encode_collision_grid).
Bytes encode_collision_bits(const AnalysisGrid& grid, const BitGrid& occupancy, double floor_y,
                            const Vec3d& eye);

}  // namespace rovuvirod::scene::present
