// What the USD geometry conversions read of one composed prim, as plain
// values. The stage-side reader fills these records with the typed attribute
// reads at the import's single time code (the prim definition's fallback
// applied where nothing is authored); the conversions in this folder read
// nothing else, so they run the same over a stage or over a record a test
// builds by hand.
//
// Division of work with the filler:
// - A library error of a read that must fail the prim ("usd: " and the
//   message, see `error_to_string`) is returned by the filler before the
//   conversion runs; errors the conversions drop (listing subsets, looking
//   up a primvar, an element size or an interpolation) are dropped by the
//   filler too, leaving the field as the comment says.
// - Values keep their kind, narrowed to the few shapes below: half values
//   are widened exactly to float, integer and half scalars and vectors to
//   double. A value of any other kind arrives as `OtherValue`, which every
//   conversion treats as "of another type". Transform op values are the
//   exception: they arrive as read, for the schema library's op matrix.
// - Id-target primvars (a string primvar with an ":idFrom" relationship) are
//   resolved by the filler into their string value, which arrives here as
//   `OtherValue` like every string.
//
// Ownership: plain values; a record owns everything in it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::scene::usd_in {

using Vec2d = std::array<double, 2>;
using Vec4d = std::array<double, 4>;

// One authored time sample of a vector attribute, converted: (x, y, z, 0) per
// element for 3-vectors, (i, j, k, real) for quaternions. Samples whose value
// did not convert are left out.
struct VectorSample {
  double time = 0;
  std::vector<Vec4d> values{};
};

// A value of a kind no conversion here takes (a string, a token, an int
// array, ...), named for messages.
struct OtherValue {
  std::string type_name{};
  friend bool operator==(const OtherValue&, const OtherValue&) = default;
};

// One attribute value. Scalars (bool, integers, half, float, double) arrive
// as a double; single 2-, 3- and 4-vectors (half, float, double) as doubles
// in stored order.
using Value = std::variant<OtherValue, double, Vec2d, Vec3d, Vec4d, std::vector<float>, std::vector<double>,
                           std::vector<Vec2f>, std::vector<Vec2d>, std::vector<Vec3f>, std::vector<Vec3d>>;

// One attribute of the "primvars:" namespace (not an ":indices" companion).
struct PrimvarInput {
  std::string name{};            // without "primvars:", e.g. "st", "displayColor", "skel:jointWeights"
  std::optional<Value> value{};  // none: neither an authored value nor a fallback
  std::optional<std::vector<std::int32_t>> indices{};  // "<name>:indices", int[] opinions only
  std::optional<std::string> interpolation{};          // the metadata token; none when not authored
  bool interpolation_unreadable = false;               // the metadata could not be read
  std::optional<std::int64_t> element_size{};          // the "elementSize" metadata when authored
  friend bool operator==(const PrimvarInput&, const PrimvarInput&) = default;
};

// The plain `normals` attribute of a mesh (read as 3-vectors; none of
// another type) with its "interpolation" metadata: the first found of the
// attribute's own, the composed and the definition's, when it is a token.
struct NormalsAttribute {
  std::vector<Vec3f> values{};
  std::optional<std::string> interpolation{};
  friend bool operator==(const NormalsAttribute&, const NormalsAttribute&) = default;
};

// The material a prim is bound to, by prim path text: with the purpose
// "full", and with all purposes. Lookup errors arrive as no binding.
struct MaterialBinding {
  std::optional<std::string> full{};
  std::optional<std::string> all_purposes{};
};

// A `GeomSubset` child that passed the child filter (defined, active,
// loaded, not abstract), in namespace order.
struct SubsetInput {
  std::string path{};
  std::optional<std::string> family_name{};   // the default value, token opinions only
  std::optional<std::string> element_type{};  // token; none also when unreadable
  std::optional<std::vector<std::int32_t>> indices{};
  MaterialBinding binding{};
};

// What the skinning stage made of a skinned mesh: one entry per point in the
// joint and weight lists and in every blend shape's offsets.
struct MeshSkinning {
  std::string skeleton_path{};
  std::vector<Joints4> joints{};
  std::vector<Vec4f> weights{};
  std::vector<Mat4d> inverse_binds{};  // row-vector convention, row by row
  std::vector<std::string> blend_shape_names{};
  std::vector<std::vector<Vec3f>> blend_shape_offsets{};
  std::vector<float> blend_shape_weights{};  // defaults, one per shape
};

// One `Mesh` prim.
struct MeshInput {
  std::string path{};  // the prim's full path text
  // Whose geometry it is: for a prim inside an instance its counterpart in
  // the instancing prototype, for an instance its prototype's root, else
  // `path`. Meshes of one source share one scene mesh.
  std::string source_path{};
  // The source is an instance's prototype. The instance's own opinions are
  // not part of what instances share, so it shares only a mesh of the same
  // geometry.
  bool source_is_instance = false;
  std::optional<std::vector<Vec3f>> points{};
  std::size_t points_sample_times = 0;  // authored time samples of "points"
  std::optional<std::vector<std::int32_t>> face_vertex_counts{};
  std::optional<std::vector<std::int32_t>> face_vertex_indices{};
  std::optional<std::vector<std::int32_t>> hole_indices{};
  std::optional<std::string> orientation{};         // token or string; none otherwise
  std::optional<std::string> subdivision_scheme{};  // token or string; none otherwise
  std::optional<bool> double_sided{};               // a Bool value
  // In property listing order. With `read_shading` set they are not read
  // yet: the conversion reads them through `load_shading` once it knows
  // the mesh is not one it already made (a shared mesh needs neither).
  mutable std::vector<PrimvarInput> primvars{};
  mutable std::optional<NormalsAttribute> normals{};
  mutable std::function<DecodeStatus(std::vector<PrimvarInput>&, std::optional<NormalsAttribute>&)>
      read_shading{};
  MaterialBinding binding{};
  std::vector<SubsetInput> subsets{};
  std::optional<MeshSkinning> skinning{};  // none: not skinned, or drawn unskinned

  // Runs the put-off reads of `primvars` and `normals`, once.
  DecodeStatus load_shading() const {
    if (!read_shading) return {};
    const auto read = std::exchange(read_shading, nullptr);
    return read(primvars, normals);
  }
};

// One entry of a prim's `xformOpOrder` whose attribute exists.
struct XformOpInput {
  std::string name{};    // the attribute's property name, e.g. "xformOp:translate:pivot"
  bool inverse = false;  // the entry carried "!invert!"
  // At the time code, as the library read it (no narrowing: the op's
  // matrix takes the stored shapes); none: no value.
  std::optional<usd::vt::Value> value{};
  // Authored sample times; the reader keeps the first two distinct finite
  // ones, which tell whether the transform is animated.
  std::vector<double> sample_times{};
};

// A prim's transform operations in `xformOpOrder` order (the entries before a
// "!resetXformStack!" already dropped).
struct XformInput {
  std::vector<XformOpInput> ops{};
  bool resets_xform_stack = false;
};

}  // namespace rovuvirod::scene::usd_in
