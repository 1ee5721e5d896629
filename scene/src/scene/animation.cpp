// Channel sampling, affine decomposition and skin-influence reduction.
#include <algorithm>
#include <cmath>

#include "rovuvirod/scene/animation.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene {

// Needs at least one key, ascending times and stride floats per key; none of this is checked here.
// Times outside the keys hold the first or last value, without extrapolation.
std::vector<float> sample_channel(const Channel& ch, std::size_t n, float t) {
  const std::size_t k = ch.times.size();
  const bool cubic = ch.interpolation == Interpolation::cubic_spline;
  // A cubic key holds three groups of n floats: incoming tangent, value, outgoing tangent. With n
  // = 3 the stride is 9, and the value of key 2 starts at 2 * 9 + 3 = 21.
  const std::size_t stride = cubic ? 3 * n : n;
  auto value_of = [&](std::size_t key) {
    const float* v = ch.values.data() + key * stride + (cubic ? n : 0);
    return std::vector<float>(v, v + n);
  };
  // NaN has to leave here: it compares false with every time, so upper_bound would return the end
  // and i1 would lie past the last key.
  if (std::isnan(t) || t <= ch.times[0]) return value_of(0);
  if (t >= ch.times[k - 1]) return value_of(k - 1);

  // Finds the first time after t. For times 0, 1, 2 and t = 1 that is i1 = 2, so i0 = 1 and u = 0.
  // The two returns above keep i1 between 1 and k - 1.
  const std::size_t i1 = std::upper_bound(ch.times.begin(), ch.times.end(), t) - ch.times.begin();
  const std::size_t i0 = i1 - 1;
  const float dt = ch.times[i1] - ch.times[i0];
  const float u = dt > 0 ? (t - ch.times[i0]) / dt : 0.0f;

  switch (ch.interpolation) {
    case Interpolation::step:
      return value_of(i0);
    case Interpolation::linear: {
      const float* a = ch.values.data() + i0 * stride;
      const float* b = ch.values.data() + i1 * stride;
      if (ch.path != ChannelPath::rotation) {
        std::vector<float> out(n);
        for (std::size_t j = 0; j < n; ++j) out[j] = a[j] + (b[j] - a[j]) * u;
        return out;
      }
      // Rotations are read as four floats whatever n says, so a rotation channel has to come with
      // n = 4.
      float q1[4] = {b[0], b[1], b[2], b[3]};
      float d = a[0] * q1[0] + a[1] * q1[1] + a[2] * q1[2] + a[3] * q1[3];
      // A quaternion and its negative are the same rotation; flipping one end makes the blend take
      // the shorter arc.
      if (d < 0) {
        for (float& c : q1) c = -c;
        d = -d;
      }
      float wa, wb;
      // For nearly equal rotations sin(theta) is close to zero and the division below loses
      // precision. Plain linear weights are close enough there, and the result is normalized
      // afterwards.
      if (std::fabs(d) > 0.9995f) {
        wa = 1.0f - u;
        wb = u;
      } else {
        const float theta = std::acos(std::max(-1.0f, std::fabs(d)));
        const float s = std::sin(theta);
        wa = std::sin((1.0f - u) * theta) / s;
        wb = std::sin(u * theta) / s;
      }
      std::vector<float> q(4);
      for (std::size_t j = 0; j < 4; ++j) q[j] = wa * a[j] + wb * q1[j];
      const float len2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
      if (len2 > 0) {
        const float len = std::sqrt(len2);
        for (float& c : q) c /= len;
      } else {
        q = {0, 0, 0, 1};
      }
      return q;
    }
    case Interpolation::cubic_spline: {
      const float* p0 = ch.values.data() + i0 * stride + n;
      const float* b0 = ch.values.data() + i0 * stride + 2 * n;
      const float* a1 = ch.values.data() + i1 * stride;
      const float* p1 = ch.values.data() + i1 * stride + n;
      const float u2 = u * u, u3 = u2 * u;
      // Cubic Hermite weights. At u = 0.5 they are 0.5, 0.125, 0.5 and -0.125. The tangents are
      // slopes per unit of time, hence the factor dt.
      const float h00 = 2 * u3 - 3 * u2 + 1, h10 = u3 - 2 * u2 + u, h01 = 3 * u2 - 2 * u3, h11 = u3 - u2;
      std::vector<float> out(n);
      for (std::size_t j = 0; j < n; ++j)
        out[j] = h00 * p0[j] + h10 * dt * b0[j] + h01 * p1[j] + h11 * dt * a1[j];
      return out;
    }
  }
  return value_of(i0);
}

// Takes the matrix by columns: the lengths of the first three are the scales, the fourth is the
// translation. Shear has no place in the result, so the split is exact for perpendicular columns.
NodeTransform decompose_affine(const Mat4d& m) {
  double sx = std::sqrt(m[0] * m[0] + m[1] * m[1] + m[2] * m[2]);
  const double sy = std::sqrt(m[4] * m[4] + m[5] * m[5] + m[6] * m[6]);
  const double sz = std::sqrt(m[8] * m[8] + m[9] * m[9] + m[10] * m[10]);
  const double det = m[0] * (m[5] * m[10] - m[6] * m[9]) - m[4] * (m[1] * m[10] - m[2] * m[9]) +
                     m[8] * (m[1] * m[6] - m[2] * m[5]);
  // A mirroring matrix cannot be a pure rotation, so the flip goes to the x scale. For diag(1, 1,
  // -1) the scale is (-1, 1, 1) and the rotation a half turn about y.
  if (det < 0) sx = -sx;

  // r[row][col]; column c of m starts at 4c.
  double r[3][3];
  const double scales[3] = {sx, sy, sz};
  for (int c = 0; c < 3; ++c) {
    const double len2 = m[4 * c] * m[4 * c] + m[4 * c + 1] * m[4 * c + 1] + m[4 * c + 2] * m[4 * c + 2];
    for (int row = 0; row < 3; ++row)
      r[row][c] = len2 == 0 ? m[4 * c + row] * 0.0 : m[4 * c + row] / scales[c];
  }

  double x, y, z, w;
  const double trace = r[0][0] + r[1][1] + r[2][2];
  // Each branch divides by four times a component that is large in its case, which keeps the
  // divisor away from zero. For the identity the trace is 3, s is 4 and w is 1.
  if (trace > 0) {
    const double s = 2 * std::sqrt(trace + 1);
    w = s / 4, x = (r[2][1] - r[1][2]) / s, y = (r[0][2] - r[2][0]) / s, z = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[0][0] - r[1][1] - r[2][2]);
    x = s / 4, y = (r[0][1] + r[1][0]) / s, z = (r[0][2] + r[2][0]) / s, w = (r[2][1] - r[1][2]) / s;
  } else if (r[1][1] > r[2][2]) {
    const double s = 2 * std::sqrt(1 + r[1][1] - r[0][0] - r[2][2]);
    y = s / 4, x = (r[0][1] + r[1][0]) / s, z = (r[1][2] + r[2][1]) / s, w = (r[0][2] - r[2][0]) / s;
  } else {
    const double s = 2 * std::sqrt(1 + r[2][2] - r[0][0] - r[1][1]);
    z = s / 4, x = (r[0][2] + r[2][0]) / s, y = (r[1][2] + r[2][1]) / s, w = (r[1][0] - r[0][1]) / s;
  }
  const double len2 = x * x + y * y + z * z + w * w;
  const double len = std::sqrt(len2);
  NodeTransform out;
  // A zero, NaN or infinite length fails this test and leaves the rotation at NodeTransform's
  // default.
  if (len2 > 0 && !std::isinf(len)) out.rotation = {x / len, y / len, z / len, w / len};
  out.translation = {m[12], m[13], m[14]};
  out.scale = {sx, sy, sz};
  return out;
}

namespace {
template <class Less>
void stable_sort_small(std::vector<Influence>& list, Less less) {
  if (list.size() > 20) {
    std::stable_sort(list.begin(), list.end(), less);
    return;
  }
  for (std::size_t i = 1; i < list.size(); ++i) {
    const Influence item = list[i];
    std::size_t j = i;
    // The comparison is strict, so equal items do not pass each other and the order stays stable,
    // as in the branch for longer lists.
    for (; j > 0 && less(item, list[j - 1]); --j) list[j] = list[j - 1];
    list[j] = item;
  }
}
}  // namespace

// Works in the caller's list, which ends up holding the kept influences, heaviest first, with
// their merged but not normalized weights.
FourInfluences keep_four_influences(std::vector<Influence>& list) {
  // Written as a negated test so that NaN, which fails weight > 0, is dropped together with zero,
  // negative and infinite weights.
  std::erase_if(list, [](const Influence& i) { return !(i.weight > 0 && std::isfinite(i.weight)); });
  FourInfluences out;
  if (list.empty()) return out;

  // Brings entries of one joint side by side for the merge. Joints 3, 1, 3 with weights 0.2, 0.5,
  // 0.4 become 1 with 0.5 and 3 with 0.6, so joint 3 then leads.
  stable_sort_small(list, [](const Influence& a, const Influence& b) { return a.joint < b.joint; });
  std::size_t merged = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (merged > 0 && list[merged - 1].joint == list[i].joint)
      list[merged - 1].weight += list[i].weight;
    else
      list[merged++] = list[i];
  }
  list.resize(merged);
  // Weights are positive here (infinite at worst), so > is the total order.
  stable_sort_small(list, [](const Influence& a, const Influence& b) { return a.weight > b.weight; });

  // Counted after merging: five entries on four joints do not set it.
  out.more_than_four = list.size() > 4;
  const std::size_t kept = std::min<std::size_t>(list.size(), 4);
  float sum = -0.0f;
  for (std::size_t i = 0; i < kept; ++i) sum += list[i].weight;
  out.weights = {0, 0, 0, 0};
  for (std::size_t i = 0; i < kept; ++i) {
    out.joints[i] = list[i].joint;
    // Divides by the sum of the kept weights alone, so they add up to about 1 after a cut: 0.4 out
    // of a kept 0.8 becomes 0.5.
    out.weights[i] = list[i].weight / sum;
  }
  list.resize(kept);
  return out;
}

}  // namespace rovuvirod::scene
