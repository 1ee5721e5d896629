// MikkTSpace tangent generation for triangle meshes, written here from the
// published algorithm with its default settings (angular threshold 180
// degrees): corners equal in position, normal and texture coordinate are one
// vertex; triangles are grouped per vertex by connectivity and orientation;
// each group's frame is the angle-weighted average of its triangles'
// projected texture-space derivatives; degenerate triangles borrow the frame
// of a healthy triangle that shares their vertex.
//
// Every corner of every three-corner face receives a frame (the default one,
// x axis and orientation reversed, where no group reaches it); faces of
// another corner count are skipped and receive nothing.
#pragma once

#include <array>
#include <cstddef>

namespace rovuvirod::scene::tangents {

using Float3 = std::array<float, 3>;
using Float2 = std::array<float, 2>;

// The mesh as the generator reads it, face by face. Read once per corner.
class Geometry {
 public:
  virtual ~Geometry() = default;
  virtual std::size_t face_count() const = 0;
  virtual std::size_t corners_of_face(std::size_t face) const = 0;
  virtual Float3 position(std::size_t face, std::size_t corner) const = 0;
  virtual Float3 normal(std::size_t face, std::size_t corner) const = 0;
  virtual Float2 texcoord(std::size_t face, std::size_t corner) const = 0;
  // `preserving`: the frame keeps the orientation of texture space.
  virtual void set_tangent(std::size_t face, std::size_t corner, const Float3& tangent, bool preserving) = 0;
};

// False (and no frame set) when the mesh has no three-corner face.
bool generate(Geometry& geometry);

}  // namespace rovuvirod::scene::tangents
