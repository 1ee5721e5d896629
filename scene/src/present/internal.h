// Internal records shared by the pieces of the presentation analysis.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/scene/present.h"

namespace rovuvirod::scene::present {

inline constexpr double kTiny = 2.2250738585072014e-308;   // smallest positive normal double
inline constexpr double kSinHalfFov = 0.3007057995042731;  // sin 17.5 degrees
// Distance at which a sphere of radius r fills a 35-degree view with margin.
inline double framing_distance(double r) {
  return r * 1.08 / kSinHalfFov;
}

using Triangle = std::array<std::uint32_t, 3>;

// Triangles read from a corner list, three corners each.
class TriangleList {
 public:
  class Iterator {
   public:
    Iterator(const std::uint32_t* at) : at_(at) {}
    Triangle operator*() const { return {at_[0], at_[1], at_[2]}; }
    Iterator& operator++() {
      at_ += 3;
      return *this;
    }
    bool operator!=(const Iterator& o) const { return at_ != o.at_; }

   private:
    const std::uint32_t* at_;
  };
  TriangleList() = default;
  explicit TriangleList(std::span<const std::uint32_t> corners) : corners_(corners) {}
  std::size_t size() const { return corners_.size() / 3; }
  Triangle operator[](std::size_t t) const {
    return {corners_[3 * t], corners_[3 * t + 1], corners_[3 * t + 2]};
  }
  Iterator begin() const { return Iterator(corners_.data()); }
  Iterator end() const { return Iterator(corners_.data() + 3 * size()); }

 private:
  std::span<const std::uint32_t> corners_;
};

// Every drawn triangle of the posed scene in world space, gathered into its
// own lists; for a scene of one primitive drawn once where it stands, the
// triangles are read from the primitive's own index list (the gathered
// list would be a copy). Move-only: the views point into the lists.
struct WorldMesh {
  WorldMesh() = default;
  WorldMesh(WorldMesh&&) = default;
  WorldMesh& operator=(WorldMesh&&) = default;
  WorldMesh(const WorldMesh&) = delete;
  WorldMesh& operator=(const WorldMesh&) = delete;

  std::span<const Vec3f> positions;
  TriangleList triangles;
  bool as_is = false;  // one primitive drawn where it stands: its index list is the triangles
  Vec3d min{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
            std::numeric_limits<double>::infinity()};
  Vec3d max{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
            -std::numeric_limits<double>::infinity()};
  std::vector<Vec3f> own_positions;
  std::vector<std::uint32_t> own_corners;

  void append(const Vec3f& p) {
    own_positions.push_back(p);
    grow(p);
  }
  void grow(const Vec3f& p) { grow_box(min, max, p); }
  static void grow_box(Vec3d& lo, Vec3d& hi, const Vec3f& p) {
    for (int a = 0; a < 3; ++a) {
      const double c = p[a];
      if (c < lo[a]) lo[a] = c;  // NaN never compares
      if (c > hi[a]) hi[a] = c;
    }
  }
  Vec3d corner(std::size_t i) const { return {positions[i][0], positions[i][1], positions[i][2]}; }
};

struct MeshMeasures {
  std::uint64_t triangles = 0;
  double area = 0;
  Vec3d centroid{};
  Vec3d extents{};
  double thin = 0;
  Vec3d normal{};
  double footprint = 0;
  bool flat = false;
  bool enclosed = false;
  bool planar = false;
  std::string trace;
};
MeshMeasures measure_mesh(const WorldMesh& mesh, double framing_radius);

struct CloudMeasures {
  std::uint64_t n = 0;
  bool weighted = false;  // false: no weighted sample; only n and trace are set
  double w = 0;
  Vec3d c{}, low{}, high{};
  double r50 = 0, r90 = 0, r95 = 0, r99 = 0;
  double floater = 0, core_fill = 0, center_share = 0, d = 0;
  bool free_centre = false;
  std::uint64_t sectors = 0;
  Vec3d std{};
  double thin = 0, footprint = 0;
  bool flat = false;
  Vec3d box_min{}, box_max{};  // the points' box clipped to c +/- R99
  PresentationClass cls = PresentationClass::object;
  PresentationBasis basis = PresentationBasis::fallback;
  std::string trace;
};
DecodeResult<CloudMeasures> measure_cloud(std::span<const CloudPlacement> placements);

// What the walkable-space search works on.
struct WalkInput {
  const WorldMesh* mesh = nullptr;               // a mesh scene, or
  std::span<const CloudPlacement> placements{};  // a cloud scene
  Vec3d bounds_min{}, bounds_max{};
  double framing_radius = 0;
  Vec3d centre{};
  bool overridden = false;
  std::optional<Vec3d> camera_eye{};
};

struct WalkOutcome {
  enum class Kind : std::uint8_t { kept, rejected, no_eye };
  Kind kind = Kind::no_eye;
  Vec3d eye{};
  double heading = 0;
  bool eye_from_camera = false;
  std::optional<CollisionGridData> grid{};
  std::string trace;
};
DecodeResult<WalkOutcome> walk_space(const WalkInput& input);

// The occupancy payload with its 104-byte header, brick table and mixed bricks.
Bytes encode_collision_grid(const AnalysisGrid& grid, std::span<const std::uint8_t> occupancy, double floor_y,
                            const Vec3d& eye);

struct CameraEye {
  Vec3d position{};
  Vec3d forward{};
};
std::optional<CameraEye> camera_eye(const Scene& scene, std::span<const Mat4d> world);

std::optional<StartView> start_view(PresentationClass cls, const std::optional<StartView>& override_start,
                                    const WalkOutcome* kept_walk, const std::optional<CameraEye>& camera,
                                    const Vec3d& plane_normal, const Vec3d& centre, double radius);

}  // namespace rovuvirod::scene::present
