// What the generator files share: the dice every generator draws from, the
// byte writers, the GLB container, and the generators kept in files of
// their own.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/testing/hostile_scenes.h"

namespace rovuvirod::test_support::hostile::detail {

class Dice {
 public:
  explicit Dice(std::uint64_t seed) : engine_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  // Uniform in [lo, hi].
  std::uint64_t between(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(engine_);
  }
  // Log-uniform in [lo, hi].
  std::uint64_t around(double lo, double hi) {
    return static_cast<std::uint64_t>(
        std::exp(std::uniform_real_distribution<double>(std::log(lo), std::log(hi))(engine_)));
  }
  bool coin() { return between(0, 1) == 1; }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& options) {
    return options[between(0, N - 1)];
  }

 private:
  std::mt19937_64 engine_;
};

// The bytes of a value in the machine's (little-endian) order.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

std::string deflated(std::string_view plain);

// The GLB container of a JSON chunk and a binary chunk (padded to 4).
std::string glb(std::string json, const std::string& bin);

// A quad with UVs drawn once per image, each time with a material whose
// base colour samples that image (of MIME type `mime`), as GLB.
std::string textured_glb(const std::vector<std::string>& images, std::string_view mime);

// The same quad in OBJ, its material library naming `texture`: the scene's
// files (the OBJ, the library, the texture as a dependency).
std::vector<SceneFile> textured_obj(std::string texture_name, std::string texture);

HostileScene texture_damage(Dice& dice, std::uint64_t seed);
HostileScene jpeg_scans(Dice& dice, std::uint64_t seed);
HostileScene stream_window(Dice& dice, std::uint64_t seed);
HostileScene report_size(Dice& dice, std::uint64_t seed);

}  // namespace rovuvirod::test_support::hostile::detail
