// The USD mesh conversion on prim records decoded from arbitrary bytes:
// hostile topology, indices, interpolations, subsets and transform ops. A
// converted scene must validate, and every emitted position and normal must
// be finite; a second prim of the same source shares the first one's mesh
// unless it is an instance that draws another shape.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/scene/validate.h"
#include "usd_in/usd_in.h"

using namespace rovuvirod::scene;
using namespace rovuvirod::scene::usd_in;

namespace {

// Takes values off the front of the input; zeros once it runs out.
class Input {
 public:
  explicit Input(std::span<const std::uint8_t> data) : data_(data) {}
  // Running dry is not an error: the zeros let the decoders below finish on an input of any
  // length, so no caller checks what is left.
  std::uint8_t u8() {
    if (data_.empty()) return 0;
    const std::uint8_t v = data_[0];
    data_ = data_.subspan(1);
    return v;
  }
  // Sign-extends one byte to -128..127, so 0xFF gives -1 and negative indices come up often.
  std::int32_t small_int() { return static_cast<std::int8_t>(u8()); }
  float f32() {
    // Mostly small integers, sometimes raw bits (NaN, infinity, huge).
    const std::uint8_t tag = u8();
    // Tags 0x00 to 0xEF are read as signed and halved: 0x03 gives 1.5, 0x80 gives -64. The other
    // 16 tags take four more bytes as raw bits, highest first, so 7F C0 00 00 is a NaN.
    if (tag < 0xF0) return static_cast<float>(static_cast<std::int8_t>(tag)) * 0.5f;
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits = bits << 8 | u8();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
  }
  // The first byte sets the length, 0 to max: with max 24, a byte of 30 gives 5 values.
  std::vector<std::int32_t> ints(std::size_t max) {
    std::vector<std::int32_t> out(u8() % (max + 1));
    for (auto& v : out) v = small_int();
    return out;
  }
  bool empty() const { return data_.empty(); }

 private:
  std::span<const std::uint8_t> data_;
};

const char* const kInterpolations[] = {"constant", "uniform", "varying", "vertex", "faceVarying", "other"};

std::optional<std::string> interpolation(Input& in) {
  // Seven choices for six names: 6 means no interpolation is set and must return before the table
  // is indexed.
  const std::uint8_t i = in.u8() % 7;
  if (i == 6) return std::nullopt;
  return kInterpolations[i];
}

std::optional<std::vector<std::int32_t>> maybe_indices(Input& in) {
  if (in.u8() % 2 == 0) return std::nullopt;
  return in.ints(24);
}

// `kind` is the number of floats per value. The value count is drawn without regard to the mesh,
// so it often disagrees with what the interpolation needs. Braced lists evaluate left to right,
// which keeps the byte order of the components fixed.
PrimvarInput primvar(Input& in, std::string name, int kind) {
  PrimvarInput p;
  p.name = std::move(name);
  const std::size_t n = in.u8() % 25;
  if (kind == 3) {
    std::vector<Vec3f> v(n);
    for (auto& e : v) e = {in.f32(), in.f32(), in.f32()};
    p.value = std::move(v);
  } else if (kind == 2) {
    std::vector<Vec2f> v(n);
    for (auto& e : v) e = {in.f32(), in.f32()};
    p.value = std::move(v);
  } else {
    std::vector<float> v(n);
    for (auto& e : v) e = in.f32();
    p.value = std::move(v);
  }
  p.interpolation = interpolation(in);
  p.indices = maybe_indices(in);
  // Can be zero or negative; an exhausted input lands here too and sets 0.
  if (in.u8() % 8 == 0) p.element_size = in.small_int();
  return p;
}

MeshInput mesh(Input& in) {
  MeshInput m;
  m.path = m.source_path = "/World/fuzz";
  std::vector<Vec3f> points(in.u8() % 33);
  for (auto& p : points) p = {in.f32(), in.f32(), in.f32()};
  m.points = std::move(points);
  m.points_sample_times = in.u8() % 3;
  // Counts mostly small and positive, so that topologies get built.
  std::vector<std::int32_t> counts(in.u8() % 17);
  // Sums only the positive counts: 4, -2, 3 gives 7.
  std::size_t total = 0;
  for (auto& c : counts) {
    const std::uint8_t b = in.u8();
    // Bytes below 0xF8 give 0 to 8 (0x0D gives 4); the last eight give -8 to -1.
    c = b < 0xF8 ? b % 9 : static_cast<std::int8_t>(b);
    total += c > 0 ? static_cast<std::size_t>(c) : 0;
  }
  m.face_vertex_counts = std::move(counts);
  // Usually as many indices as the counts ask for, so that faces can be built; one selector value
  // in four draws an unrelated length of 0 to 63.
  std::vector<std::int32_t> indices(in.u8() % 4 == 0 ? in.u8() % 64 : total);
  // Gives -2 to 37. With at most 32 points, both ends can fall out of range.
  for (auto& i : indices) i = in.u8() % 40 - 2;
  m.face_vertex_indices = std::move(indices);
  if (in.u8() % 2) m.hole_indices = in.ints(8);
  if (in.u8() % 2) m.orientation = "leftHanded";
  if (in.u8() % 2) m.subdivision_scheme = "none";
  m.double_sided = in.u8() % 2 == 1;
  // One byte is a mask of optional parts. Bits 1 and 32 are independent, so 0x21 gives a "normals"
  // primvar and a normals attribute on the same mesh.
  const std::uint8_t primvars = in.u8();
  if (primvars & 1) m.primvars.push_back(primvar(in, "normals", 3));
  if (primvars & 2) m.primvars.push_back(primvar(in, "displayColor", 3));
  if (primvars & 4) m.primvars.push_back(primvar(in, "displayOpacity", 1));
  if (primvars & 8) m.primvars.push_back(primvar(in, "st", 2));
  if (primvars & 16) m.primvars.push_back(primvar(in, "st1", 2));
  if (primvars & 32) {
    NormalsAttribute a;
    a.values.resize(in.u8() % 33);
    for (auto& v : a.values) v = {in.f32(), in.f32(), in.f32()};
    a.interpolation = interpolation(in);
    m.normals = std::move(a);
  }
  if (primvars & 64) m.binding.full = "/Looks/a";
  const std::size_t subsets = in.u8() % 4;
  for (std::size_t s = 0; s < subsets; ++s) {
    SubsetInput sub;
    sub.path = "/World/fuzz/s" + std::to_string(s);
    sub.family_name = in.u8() % 4 ? "materialBind" : "other";
    if (in.u8() % 4 == 0) sub.element_type = "point";
    sub.indices = in.ints(12);
    if (in.u8() % 2) sub.binding.all_purposes = in.u8() % 2 ? "/Looks/a" : "/Looks/b";
    m.subsets.push_back(std::move(sub));
  }
  return m;
}

// Up to four ops. The value's type is drawn apart from the op's name, so a translate may hold a
// matrix, or no value at all.
XformInput xform(Input& in) {
  static const char* const kNames[] = {"xformOp:translate", "xformOp:scale",          "xformOp:rotateZ",
                                       "xformOp:rotateXYZ", "xformOp:orient",         "xformOp:transform",
                                       "xformOp:scaleY",    "xformOp:translate:pivot"};
  XformInput x;
  const std::size_t n = in.u8() % 5;
  for (std::size_t i = 0; i < n; ++i) {
    XformOpInput op;
    const std::uint8_t b = in.u8();
    // The low three bits pick the name, 8 the inverse flag and 16 the samples: 0x1A is an inverse
    // rotateZ with sample times.
    op.name = kNames[b % 8];
    op.inverse = b & 8;
    namespace gf = rovuvirod::usd::gf;
    using VT = rovuvirod::usd::vt::ValueType;
    using rovuvirod::usd::vt::Value;
    switch (in.u8() % 5) {
      case 0:
        op.value = Value::make<VT::Double>(in.f32());
        break;
      case 1:
        op.value = Value::make<VT::Vec3f>(gf::Vec3f{{in.f32(), in.f32(), in.f32()}});
        break;
      case 2:
        op.value = Value::make<VT::Quatf>(gf::Quatf{{in.f32(), in.f32(), in.f32(), in.f32()}});
        break;
      case 3: {
        gf::Matrix4d m;
        for (double& e : m.m) e = in.f32();
        op.value = Value::make<VT::Matrix4d>(m);
        break;
      }
      default:
        break;
    }
    if (b & 16) op.sample_times = {0, static_cast<double>(in.f32())};
    x.ops.push_back(std::move(op));
  }
  return x;
}

bool finite(const Vec3f& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(std::span<const std::uint8_t>(data, size));
  // Counted from what is already allocated, so each input gets the same 256 MiB of room.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + (256u << 20));
  job::ConversionContext ctx;
  UsdImportState state(ctx);
  // Appends a material before taking its index, so the returned index is valid in the scene. The
  // two names match the texture coordinate primvars that mesh() can make.
  state.convert_material = [](UsdImportState& s, std::string_view, bool) -> DecodeResult<BoundMaterial> {
    s.scene.materials.emplace_back();
    return BoundMaterial{{"st", "st1"}, s.scene.materials.size() - 1};
  };
  // Must come first: this root is node 0, which the transform and attach_mesh below address by
  // number.
  state.scene.roots.push_back(push_node(state, Node{}));
  // The transform takes its bytes before the mesh; swapping the two would change what existing
  // inputs mean.
  const XformInput x = xform(in);
  MeshInput m = mesh(in);
  // A second prim of the same source, an instance of one prototype or not,
  // whose own opinions may move a point.
  m.source_is_instance = in.u8() & 1;
  // Copied once the instance flag is set, so both prims carry it; only the path, and perhaps one
  // point, differ.
  MeshInput other = m;
  other.path = "/World/fuzz2";
  // Adding 1 may change nothing, as with a huge value, so the sharing check below compares
  // geometry instead of remembering this bit.
  if (in.u8() & 1 && other.points && !other.points->empty()) (*other.points)[0][0] += 1;
  if (const auto local = local_transform(x)) {
    for (double e : local->matrix)
      if (!std::isfinite(e)) std::abort();
    state.scene.nodes[0].set_transform(reduce_to_trs(local->matrix, ctx, m.path));
  }
  // The count before attaching is also the index the first prim's mesh will get.
  const std::size_t meshes = state.scene.meshes.size();
  const auto attached = attach_mesh(state, m, 0);
  // Attaching can succeed without adding a mesh; then there is nothing to share and the second
  // conversion is skipped.
  const bool made = attached && state.scene.meshes.size() == meshes + 1;
  DecodeResult<MeshConversion> second = MeshConversion{};
  if (made) second = convert_mesh(state, other);
  // Lifted ahead of the early return, or the limit would stay set after a failed attach.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  if (!attached) return 0;
  // It shares the first prim's mesh unless, as an instance, it draws
  // another shape.
  if (made && second && *second) {
    const bool shares = (*second)->mesh == meshes;
    // A plain prim must share even when its point moved. An instance must share if the geometry is
    // the same, and must not if it differs.
    if (shares != (!m.source_is_instance || same_geometry(m, other))) std::abort();
  }
  // Runs after both conversions, so it also covers what the second one added.
  if (!validate(state.scene)) std::abort();
  for (const Node& node : state.scene.nodes) {
    const NodeTransform t = node.transform();
    for (double e : t.translation)
      if (!std::isfinite(e)) std::abort();
    for (double e : t.scale)
      if (!std::isfinite(e)) std::abort();
    for (double e : t.rotation)
      if (!std::isfinite(e)) std::abort();
  }
  for (const Mesh& mesh : state.scene.meshes)
    for (const Primitive& p : mesh.primitives) {
      // Indices are triangle lists: three per triangle, with none left over.
      if (p.indices.size() % 3 != 0) std::abort();
      for (const Vec3f& v : p.positions)
        if (!finite(v)) std::abort();
      for (const Vec3f& n : *p.normals)
        if (!finite(n)) std::abort();
    }
  return 0;
}
