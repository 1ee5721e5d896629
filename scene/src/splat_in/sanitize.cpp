// The common end of every splat read: drop what cannot be drawn, repair what
// can be, turn the cloud into the scene's axes (spherical harmonics
// included) and wrap it in a validated one-node scene. Compaction is in
// place, in one pass over the lists.
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "rovuvirod/scene/validate.h"
#include "splat_in/splat_in.h"

namespace rovuvirod::scene::splat_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Normalisation factors of the real SH functions; C1 is sqrt(3 / (4 pi)). A factor common to a
// whole band cancels in fit_band, so the fitted matrices depend on the ratios inside each band.
constexpr double C1 = 0.4886025119029199;
constexpr double C2a = 1.0925484305920792;
constexpr double C2b = 0.31539156525252005;
constexpr double C2c = 0.5462742152960396;
constexpr double C3a = 0.5900435899266435;
constexpr double C3b = 2.890611442640554;
constexpr double C3c = 0.4570457994644658;
constexpr double C3d = 0.3731763325901154;
constexpr double C3e = 1.445305721320277;

struct Band {
  std::size_t first;
  std::size_t n;
};
// Band l starts at coefficient l^2 and has 2l + 1 entries. The DC term is left out because a
// rotation does not change it.
constexpr std::array<Band, 3> kBands{{{1, 3}, {4, 5}, {9, 7}}};

// The real SH basis, coefficients 1 to 15, at a unit direction.
std::array<double, 16> basis(const Vec3d& d) {
  const double x = d[0], y = d[1], z = d[2];
  const double xx = x * x, yy = y * y, zz = z * z;
  return {0,
          -C1 * y,
          C1 * z,
          -C1 * x,
          C2a * x * y,
          -C2a * y * z,
          C2b * (2 * zz - xx - yy),
          -C2a * x * z,
          C2c * (xx - yy),
          -C3a * y * (3 * xx - yy),
          C3b * x * y * z,
          -C3c * y * (4 * zz - xx - yy),
          C3d * z * (2 * zz - 3 * xx - 3 * yy),
          -C3c * x * (4 * zz - xx - yy),
          C3e * z * (xx - yy),
          -C3a * x * (xx - 3 * yy)};
}

// The diagonal turns positions and SH, the quaternion turns orientations, so both must describe
// the same rotation. {1, -1, -1} and (1, 0, 0, 0) are both the half turn about x.
struct Convention {
  Vec3d diagonal;  // C, a proper rotation
  Vec4f quaternion;
  Axis up_axis;
  Provenance provenance;
  std::optional<AxisConversion> conversion;
};

Convention convention_of(SplatAxisConvention c) {
  switch (c) {
    case SplatAxisConvention::YDownRotatedX:
      return {{1, -1, -1},
              {1, 0, 0, 0},
              Axis::neg_y,
              Provenance::container_default,
              AxisConversion::splat_y_down_rotated_180_about_x};
    case SplatAxisConvention::SupersplatRotatedZ:
      return {{-1, -1, 1},
              {0, 0, 1, 0},
              Axis::neg_y,
              Provenance::container_default,
              AxisConversion::supersplat_rotated_180_about_z};
    case SplatAxisConvention::AsAuthored:
      break;
  }
  // AsAuthored ends here with the identity: unit diagonal, quaternion (0, 0, 0, 1) and no recorded
  // conversion.
  return {{1, 1, 1}, {0, 0, 0, 1}, Axis::pos_y, Provenance::authored, std::nullopt};
}

// Solves G X = H (n x n, row-major) by Gauss-Jordan elimination with partial
// pivoting; X is left in H. On equal magnitudes the later row is the pivot.
template <std::size_t N>
void solve(std::array<double, N * N>& g, std::array<double, N * N>& h, std::size_t n) {
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col; r < n; ++r)
      if (std::fabs(g[r * n + col]) >= std::fabs(g[pivot * n + col])) pivot = r;
    if (pivot != col)
      for (std::size_t c = 0; c < n; ++c) {
        // Rows are swapped in both matrices, so each right-hand side stays with its equation.
        std::swap(g[pivot * n + c], g[col * n + c]);
        std::swap(h[pivot * n + c], h[col * n + c]);
      }
    // The pivot is copied first, because the loop overwrites it with 1 when it reaches its own
    // column.
    const double p = g[col * n + col];
    for (std::size_t c = 0; c < n; ++c) {
      g[col * n + c] /= p;
      h[col * n + c] /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == col) continue;
      // Saved for the same reason as the pivot: the elimination sets this entry to 0 while later
      // columns still need the factor.
      const double f = g[r * n + col];
      if (f == 0) continue;
      for (std::size_t c = 0; c < n; ++c) {
        g[r * n + c] -= f * g[col * n + c];
        h[r * n + c] -= f * h[col * n + c];
      }
    }
  }
}

// Least-squares fit of the band's basis at the turned direction C d from its basis at d. Applied
// to coefficients, the result gives at d the colour the old ones gave at C d; a diagonal of ±1 is
// its own inverse, so this is the wanted rotation. For the half turn about x, band 1 comes out as
// about diag(-1, -1, 1).
template <std::size_t N>
std::array<double, N * N> fit_band(const Band& band, const Vec3d& diagonal) {
  std::array<double, N * N> g{}, h{};
  constexpr double kGoldenAngle = 0.7639320225002102;
  const double pi = std::acos(-1.0);
  for (int k = 0; k < 64; ++k) {
    // Heights are the middles of 64 equal slices, from 0.984375 down to -0.984375, so no sample
    // falls on a pole. The angle advances by about 2.4 radians each time, which spreads the
    // directions over the sphere.
    const double z = 1 - (2.0 * k + 1) / 64;
    const double r = std::sqrt(1 - z * z);
    const double phi = k * pi * kGoldenAngle;
    const Vec3d d{r * std::cos(phi), r * std::sin(phi), z};
    const Vec3d cd{diagonal[0] * d[0], diagonal[1] * d[1], diagonal[2] * d[2]};
    const auto a = basis(d), b = basis(cd);
    for (std::size_t i = 0; i < N; ++i)
      for (std::size_t j = 0; j < N; ++j) {
        // g collects products of the basis with itself, h with the turned basis. 64 directions far
        // outnumber the at most seven unknowns of a column.
        g[i * N + j] += a[band.first + i] * a[band.first + j];
        h[i * N + j] += a[band.first + i] * b[band.first + j];
      }
  }
  solve<N>(g, h, N);
  return h;
}

template <std::size_t N>
void rotate_band(const std::array<double, N * N>& x, std::size_t first, std::array<Vec3f, 16>& values) {
  for (int channel = 0; channel < 3; ++channel) {
    // Each new coefficient needs all N old ones, so results are gathered here and written back
    // after the sums are done.
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
      double sum = 0;
      for (std::size_t j = 0; j < N; ++j) sum += x[i * N + j] * values[first + j][channel];
      out[i] = sum;
    }
    for (std::size_t i = 0; i < N; ++i) values[first + i][channel] = static_cast<float>(out[i]);
  }
}

bool finite3(const Vec3f& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

BandMatrices band_matrices(SplatAxisConvention c) {
  const Vec3d diagonal = convention_of(c).diagonal;
  return {fit_band<3>(kBands[0], diagonal), fit_band<5>(kBands[1], diagonal),
          fit_band<7>(kBands[2], diagonal)};
}

DecodeResult<Scene> build_splat_scene(SplatCloud cloud, SplatAxisConvention convention,
                                      std::optional<bool> antialiased, job::ConversionContext& ctx) {
  const Convention conv = convention_of(convention);
  // The scratch array holds 16 triples, the full set for degree 3.
  const std::size_t lists = std::min<std::size_t>(cloud.sh.size(), 16);
  std::optional<BandMatrices> bands;
  // The matrices depend on the convention alone, so they are fitted once before the loop.
  if (convention != SplatAxisConvention::AsAuthored && lists >= 2) bands = band_matrices(convention);

  std::uint64_t dropped = 0, reset = 0, clamped = 0, zeroed = 0;
  const std::size_t n = cloud.size();
  // Next slot to write. It never passes i, and each splat's values are read before its slot is
  // written, so compaction cannot overwrite unread splats.
  std::size_t out = 0;
  std::array<Vec3f, 16> sh{};
  for (std::size_t i = 0; i < n; ++i) {
    const Vec3f p = cloud.positions[i];
    const Vec3f s = cloud.scales[i];
    const float o = cloud.opacities[i];
    // A dropped splat leaves before the other counters are touched, so it appears in one note
    // only. Bad rotations and SH values do not drop a splat; they are repaired below.
    if (!finite3(p) || !finite3(s) || !std::isfinite(o)) {
      ++dropped;
      continue;
    }
    const Vec4f r = cloud.rotations[i];
    // Squares are taken in double: a component of 1e30 would overflow as a float square, but 1e60
    // fits.
    const double norm =
        std::sqrt(double{r[0]} * r[0] + double{r[1]} * r[1] + double{r[2]} * r[2] + double{r[3]} * r[3]);
    std::array<double, 4> q{0, 0, 0, 1};
    // The lower bound keeps the division away from zero. Otherwise the identity set above remains
    // and the splat counts as reset; ordinary normalisation is not counted.
    if (std::isfinite(norm) && norm > 1e-12) {
      q = {r[0] / norm, r[1] / norm, r[2] / norm, r[3] / norm};
    } else {
      ++reset;
    }
    for (std::size_t k = 0; k < lists; ++k) {
      sh[k] = cloud.sh[k][i];
      // This has to precede the rotation, where one NaN would spread through its band. Values are
      // counted, not splats: a triple of three NaNs adds 3.
      for (float& v : sh[k])
        if (!std::isfinite(v)) {
          v = 0;
          ++zeroed;
        }
    }
    if (bands) {
      // A band turns only when all its coefficients are present: 4, 9 and 16 lists complete bands
      // 1, 2 and 3.
      if (lists >= 4) rotate_band<3>(bands->band1, 1, sh);
      if (lists >= 9) rotate_band<5>(bands->band2, 4, sh);
      if (lists >= 16) rotate_band<7>(bands->band3, 9, sh);
    }
    const Vec3d& c = conv.diagonal;
    cloud.positions[out] = {static_cast<float>(c[0] * p[0]), static_cast<float>(c[1] * p[1]),
                            static_cast<float>(c[2] * p[2])};
    const Vec4f& cq = conv.quaternion;
    const double cx = cq[0], cy = cq[1], cz = cq[2], cw = cq[3];
    const double qx = q[0], qy = q[1], qz = q[2], qw = q[3];
    // Quaternion product of the convention's rotation with the splat's own, so the splat's
    // rotation applies first and the axis turn second. An unrotated splat ends up with the
    // convention's quaternion.
    cloud.rotations[out] = {static_cast<float>(cw * qx + cx * qw + cy * qz - cz * qy),
                            static_cast<float>(cw * qy - cx * qz + cy * qw + cz * qx),
                            static_cast<float>(cw * qz + cx * qy - cy * qx + cz * qw),
                            static_cast<float>(cw * qw - cx * qx - cy * qy - cz * qz)};
    // Scales run along the splat's own axes, so the turn leaves them alone and only the sign is
    // removed.
    cloud.scales[out] = {std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])};
    cloud.opacities[out] = o < 0 ? 0.0f : o > 1 ? 1.0f : o;
    for (std::size_t k = 0; k < lists; ++k) cloud.sh[k][out] = sh[k];
    // Tests the original values and counts a splat once, however many of them were changed.
    if (s[0] < 0 || s[1] < 0 || s[2] < 0 || o < 0 || o > 1) ++clamped;
    ++out;
  }
  // Cuts off the slots behind the last kept splat, so all lists end at the same length.
  cloud.positions.resize(out);
  cloud.rotations.resize(out);
  cloud.scales.resize(out);
  cloud.opacities.resize(out);
  for (auto& list : cloud.sh) list.resize(out);

  const struct {
    NoteCode code;
    std::string_view text;
    std::uint64_t count;
  } notes[] = {
      {NoteCode::splat_non_finite_dropped, "splats with a non-finite position, scale or opacity dropped",
       dropped},
      {NoteCode::splat_rotation_normalized, "zero or non-finite rotations set to the identity", reset},
      {NoteCode::splat_value_clamped, "opacities outside 0–1 or negative scales clamped", clamped},
      {NoteCode::splat_sh_non_finite, "non-finite SH coefficients set to 0", zeroed},
  };
  for (const auto& note : notes)
    if (note.count > 0)
      ctx.add_note(FeatureCategory::approximated, note.code, std::nullopt,
                   fmt::format("{} {}", note.count, note.text));

  cloud.antialiased = antialiased;
  Scene scene;
  scene.up_axis = conv.up_axis;
  scene.up_axis_provenance = conv.provenance;
  scene.meters_per_unit = std::nullopt;
  scene.unit_provenance = Provenance::unknown;
  scene.axis_conversion = conv.conversion;
  // The applied rotation as a 3 x 3 matrix; being diagonal, it reads the same by rows and by
  // columns.
  scene.basis = {conv.diagonal[0], 0, 0, 0, conv.diagonal[1], 0, 0, 0, conv.diagonal[2]};
  scene.splat_clouds.push_back(std::move(cloud));
  Node node;
  node.name = "splats";
  // An index into splat_clouds, where the cloud pushed above is the sole entry.
  node.splat_cloud = 0;
  scene.nodes.push_back(std::move(node));
  scene.roots.push_back(0);
  // Runs last, when the cloud, node and root are all in place to be checked together.
  ROVU_TRY(validate(scene));
  return scene;
}

}  // namespace rovuvirod::scene::splat_in
