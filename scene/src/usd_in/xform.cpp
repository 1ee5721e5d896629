// Transform operations: a prim's op stack into one local matrix (each op's
// matrix is the schema library's), and that matrix into a node's
// translation, rotation and scale.
//
// Matrices are USD's: row-vector convention, row by row, translation in the
// last row. That array is, element for element, the column-major matrix of
// the scene model, so it goes to `decompose_affine` unchanged.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "rovuvirod/scene/animation.h"
#include "rovuvirod/usd/gf/math.h"
#include "rovuvirod/usd_schemas/geom/xform_op.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace geom = usd_schemas::geom;
using job::FeatureCategory;
using job::NoteCode;

usd::gf::Matrix4d to_gf(const Mat4d& m) {
  usd::gf::Matrix4d out;
  out.m = m;
  return out;
}

// Whether a product of the identity and this matrix is this matrix bit
// for bit: each entry then gains only zeros, which leave a nonzero entry
// as it is and a +0 entry +0. An infinity or NaN makes 0 * x a NaN, and
// -0 may become +0. Two entries at a time, as the walk asks it of each
// prim: 0 * x equals 0 just when x is finite, and a zero's bits are its
// sign bit alone.
bool passes_identity(const Mat4d& m) {
  using Pair = double __attribute__((vector_size(16)));
  using Bits = std::int64_t __attribute__((vector_size(16)));
  const Pair zero{0, 0};
  Bits finite{-1, -1}, negative_zero{0, 0};
  for (int i = 0; i < 16; i += 2) {
    Pair x;
    std::memcpy(&x, &m[i], sizeof x);
    finite &= x * zero == zero;
    negative_zero |= (x == zero) & std::bit_cast<Bits>(x);
  }
  return (finite[0] & finite[1]) != 0 && (negative_zero[0] | negative_zero[1]) == 0;
}

bool is_identity(const Mat4d& m) {
  return std::memcmp(m.data(), kIdentity4.data(), sizeof m) == 0;
}

Mat4d mul(const Mat4d& a, const Mat4d& b) {
  // Most prims hold one op, and most parents none.
  if (is_identity(a) && passes_identity(b)) return b;
  if (is_identity(b) && passes_identity(a)) return a;
  return usd::gf::mul(to_gf(a), to_gf(b)).m;
}

}  // namespace

DecodeFailure error_to_string(std::string_view message) {
  return DecodeFailure::corrupt(job::cap_text(fmt::format("usd: {}", message)));
}

DecodeResult<LocalTransform> local_transform(const XformInput& input) {
  const auto& ops = input.ops;
  Mat4d m = kIdentity4;
  // From the last op of the order to the first, so that the last op applies
  // to points first; an op and its inverse on one attribute, next to each
  // other, cancel.
  for (std::size_t i = ops.size(); i-- > 0;) {
    if (i > 0 && ops[i - 1].inverse != ops[i].inverse && ops[i - 1].name == ops[i].name) {
      --i;
      continue;
    }
    const XformOpInput& op = ops[i];
    const auto kind = geom::from_op_name(op.name);
    if (kind == geom::XformOpType::None || !op.value) continue;
    const auto op_m = geom::op_matrix(kind, *op.value, op.inverse);
    if (!op_m)
      return std::unexpected(
          error_to_string(fmt::format("xformOp `{}{}` matrix is singular and cannot be inverted",
                                      op.inverse ? "!invert!" : "", op.name)));
    m = mul(m, op_m->m);
  }

  std::vector<double> times;
  for (const XformOpInput& op : ops)
    for (double t : op.sample_times)
      if (std::isfinite(t)) times.push_back(t);
  const auto before = [](double a, double b) { return std::strong_order(a, b) < 0; };
  // Authored samples come in time order: sorted already, most often.
  if (!std::is_sorted(times.begin(), times.end(), before)) std::sort(times.begin(), times.end(), before);
  // == treats 0.0 and -0.0 as one time.
  times.erase(std::unique(times.begin(), times.end()), times.end());

  if (!std::all_of(m.begin(), m.end(), [](double x) { return std::isfinite(x); })) m = kIdentity4;
  return LocalTransform{m, input.resets_xform_stack, times.size() >= 2};
}

ResetTransform reset_transform_stack(const Mat4d& m, const Mat4d& parent_world) {
  const auto inverse = usd::gf::inverse(to_gf(parent_world), 1e-12);
  if (!inverse) return {m, std::nullopt};
  return {mul(m, inverse->m), inverse->m};
}

Mat4d multiply(const Mat4d& a, const Mat4d& b) {
  return mul(a, b);
}

NodeTransform reduce_to_trs(const Mat4d& m, job::ConversionContext& context, std::string_view subject) {
  // Most prims are placed by their parent alone: the identity (its zeros
  // +0) decomposes to the default TRS bit for bit and holds no shear.
  if (is_identity(m)) return NodeTransform{};
  const NodeTransform trs = decompose_affine(m);
  const auto [x, y, z, w] = trs.rotation;
  const double r[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w)},
                          {2 * (x * y - z * w), 1 - 2 * (z * z + x * x), 2 * (y * z + x * w)},
                          {2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y)}};
  const auto expected = [&](int row, int col) -> double {
    if (row < 3 && col < 3) return trs.scale[row] * r[row][col];
    if (col == 3) return row == 3 ? 1.0 : 0.0;
    return trs.translation[col];
  };
  bool exact = true;
  for (int i = 0; i < 16 && exact; ++i) {
    const double v = m[i];
    exact = std::abs(v - expected(i / 4, i % 4)) <= (std::abs(v) + 1) * 1e-6;
  }
  if (!exact)
    context.add_note(FeatureCategory::approximated, NoteCode::usd_shear, subject,
                     "a sheared or projective transform was reduced to TRS");
  // A finite matrix can still have rows too long to measure (elements past
  // about 1e154); such a node would carry an infinite scale.
  const auto finite = [](const auto& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
  };
  if (!finite(trs.translation) || !finite(trs.scale) || !finite(trs.rotation)) return NodeTransform{};
  return trs;
}

namespace {

template <class T>
void reserve_within_cap(const UsdImportState& state, std::vector<T>& list, std::uint64_t more) {
  // A walk refused at the prim cap makes no more than the prims left.
  more = std::min(more, state.prim_cap - std::min(state.prim_cap, state.prim_count));
  if (list.capacity() - list.size() >= more) return;
  // Growing by half at least keeps many small requests linear.
  list.reserve(std::max(list.size() + more, list.capacity() + list.capacity() / 2));
}

}  // namespace

void reserve_nodes(UsdImportState& state, std::uint64_t more) {
  reserve_within_cap(state, state.scene.nodes, more);
}

void reserve_meshes(UsdImportState& state, std::uint64_t more) {
  const std::size_t before = state.scene.meshes.capacity();
  reserve_within_cap(state, state.scene.meshes, more);
  // A mesh files at most one entry: the table grows along with the list.
  if (state.scene.meshes.capacity() != before) state.mesh_table.reserve(state.scene.meshes.capacity());
}

Index push_node(UsdImportState& state, Node node) {
  state.scene.nodes.push_back(std::move(node));
  return state.scene.nodes.size() - 1;
}

void push_animated_transform(UsdImportState& state, AnimatedTransform record) {
  state.animated_transforms.push_back(std::move(record));
}

}  // namespace rovuvirod::scene::usd_in
