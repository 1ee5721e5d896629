// What the conversions of points, implicit shapes, cameras and point
// instancers read of a composed prim, as plain values (the companion of
// input.h, with the same division of work): the stage-side reader fills
// these records with the typed attribute reads at the import's single time
// code, the prim definition's fallback applied where nothing is authored. A
// library error of a read that must fail the prim ("usd: " and the message,
// see `error_to_string`) is returned by the filler before the conversion
// runs; errors the conversions drop are dropped by the filler too, leaving
// the field as its comment says.
//
// Point-instancer prototypes are read on demand through `PrototypeSource`, so
// that a prototype no instance uses is never visited: its prims neither count
// against the prim cap nor fail the import.
//
// Ownership: plain values; a record owns everything in it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/usd/gf/math.h"
#include "usd_in/input.h"

namespace rovuvirod::scene::usd_in {

// One `Points` prim.
struct PointsInput {
  std::string path{};                        // the prim's full path text
  std::optional<std::vector<Vec3f>> points;  // "points"; half and double arrays narrowed
  // "widths" or else "primvars:widths" has an authored value (a fallback
  // alone does not count; a failed query counts as not authored).
  bool widths_authored = false;
  std::vector<PrimvarInput> primvars{};  // "displayColor" and "displayOpacity" at least
  MaterialBinding binding{};
};

// One implicit shape: type "Cube", "Sphere", "Cylinder", "Cylinder_1",
// "Cone", "Capsule", "Capsule_1" or "Plane". The parameters are the scalar
// numbers read (any scalar kind, as a double); none when absent or of another
// kind. The filler reads only those of the type, in the order `size`,
// `radius` / `radiusBottom`, `radiusTop`, `height` / `width`, `length`.
struct ShapeInput {
  std::string path{};
  std::string type_name{};
  std::optional<double> size{};           // "size"
  std::optional<double> radius{};         // "radius"
  std::optional<double> radius_bottom{};  // "radiusBottom"
  std::optional<double> radius_top{};     // "radiusTop"
  std::optional<double> height{};         // "height"
  std::optional<double> width{};          // "width"
  std::optional<double> length{};         // "length"
  std::optional<std::string> axis{};      // "axis" token; none also when unreadable
  std::optional<bool> double_sided{};     // "doubleSided"
  std::vector<PrimvarInput> primvars{};   // "displayColor" and "displayOpacity" at least
  MaterialBinding binding{};
};

// One `Camera` prim.
struct CameraInput {
  std::string path{};
  std::optional<double> focal_length{};         // "focalLength", any scalar number
  std::optional<double> horizontal_aperture{};  // "horizontalAperture"
  std::optional<double> vertical_aperture{};    // "verticalAperture"
  std::optional<Vec2f> clipping_range{};        // "clippingRange", float2 only
  std::optional<std::string> projection{};      // token or string; none on any read problem
  bool fstop_authored = false;                  // "fStop" has an authored value; errors: false
};

// One `PointInstancer` prim. The stage side fills the instance matrices
// with `instancer_transforms_at` and the mask with `instance_mask_at`
// (instancer_stage.h), both at the time code.
struct InstancerInput {
  std::string path{};
  bool is_point_instancer = true;         // the prim is a PointInstancer by schema
  std::vector<std::string> prototypes{};  // "prototypes" targets in order; "" for an unusable one
  std::optional<std::vector<std::int32_t>> proto_indices{};  // int[] at the time code
  // One matrix per protoIndices entry (row-vector convention), or the
  // error saying why they cannot be computed; the instancer then draws
  // nothing, with a note.
  common::Result<std::vector<usd::gf::Matrix4d>> instance_matrices{};
  std::vector<bool> mask{};  // entry i false hides instance i; empty hides nothing
};

// Purpose values: 0 default, 1 render, 2 proxy, 3 guide.
using Purpose = std::uint8_t;

// One prim of a prototype subtree: what the prototype walk filters on and
// its local transform. An inactive prim (or one whose active state cannot
// be read) needs nothing else filled.
struct PrototypePrim {
  std::string path{};
  std::string type_name{};
  bool active = true;
  bool invisible = false;            // invisible at the time code
  std::optional<Purpose> purpose{};  // only when authored
  XformInput xform{};
};

// The stage side of the prototype walk. Every answer is read at the import's
// time code; an error is the failure that ends the instancer's conversion.
class PrototypeSource {
 public:
  virtual ~PrototypeSource() = default;
  // A prim path text: an absolute prim path, or "" for a target that is not
  // one (the reads of which answer as the library does for the empty path).
  virtual DecodeResult<PrototypePrim> prim(std::string_view path) = 0;
  // The composed children admitted by the hierarchy walk's prim predicate,
  // in namespace order (the walk's own child filter is not applied).
  virtual DecodeResult<std::vector<std::string>> children(std::string_view path) = 0;
  virtual DecodeResult<MeshInput> mesh(std::string_view path) = 0;
  virtual DecodeResult<ShapeInput> shape(std::string_view path, std::string_view type_name) = 0;
  // A nested instancer: its relationship and protoIndices read errors are
  // returned; an error of the instance matrices travels in the record.
  virtual DecodeResult<InstancerInput> instancer(std::string_view path) = 0;
};

}  // namespace rovuvirod::scene::usd_in
