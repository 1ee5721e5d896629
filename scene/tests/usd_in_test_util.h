// Small USD prim records for the geometry tests, built in code.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in::test {

inline PrimvarInput primvar(std::string name, Value value,
                            std::optional<std::string> interpolation = std::nullopt,
                            std::optional<std::vector<std::int32_t>> indices = std::nullopt) {
  PrimvarInput p;
  p.name = std::move(name);
  p.value = std::move(value);
  p.interpolation = std::move(interpolation);
  p.indices = std::move(indices);
  return p;
}

// A mesh of the given faces over the given points, subdivision "none".
inline MeshInput mesh(std::string path, std::vector<Vec3f> points, std::vector<std::int32_t> counts,
                      std::vector<std::int32_t> indices) {
  MeshInput m;
  m.path = path;
  m.source_path = std::move(path);
  m.points = std::move(points);
  m.face_vertex_counts = std::move(counts);
  m.face_vertex_indices = std::move(indices);
  m.subdivision_scheme = "none";
  return m;
}

// Two unit quads side by side in the XY plane sharing the edge x = 1:
// points 0 (0,0) 1 (1,0) 2 (1,1) 3 (0,1) 4 (2,0) 5 (2,1).
inline MeshInput two_quads(std::string path = "/World/quads") {
  return mesh(std::move(path), {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}, {2, 0, 0}, {2, 1, 0}}, {4, 4},
              {0, 1, 2, 3, 1, 4, 5, 2});
}

// A unit cube centred at the origin, six outward quads.
inline MeshInput cube(std::string path = "/World/cube") {
  return mesh(std::move(path),
              {{-0.5f, -0.5f, -0.5f},
               {0.5f, -0.5f, -0.5f},
               {0.5f, 0.5f, -0.5f},
               {-0.5f, 0.5f, -0.5f},
               {-0.5f, -0.5f, 0.5f},
               {0.5f, -0.5f, 0.5f},
               {0.5f, 0.5f, 0.5f},
               {-0.5f, 0.5f, 0.5f}},
              {4, 4, 4, 4, 4, 4}, {0, 3, 2, 1, 4, 5, 6, 7, 0, 1, 5, 4, 2, 3, 7, 6, 1, 2, 6, 5, 0, 4, 7, 3});
}

// An import state whose material conversion appends a material named after
// the path and reads the UV set "st"; counts its calls.
struct StateFixture {
  job::ConversionContext context{};
  UsdImportState state{context};
  int conversions = 0;

  StateFixture() {
    state.convert_material = [this](UsdImportState& s, std::string_view path,
                                    bool double_sided) -> DecodeResult<BoundMaterial> {
      ++conversions;
      Material m;
      m.name = std::string(path);
      m.double_sided = double_sided;
      s.scene.materials.push_back(m);
      return BoundMaterial{{"st"}, s.scene.materials.size() - 1};
    };
  }

  std::vector<job::NoteCode> note_codes() const {
    std::vector<job::NoteCode> codes;
    for (const job::Note& n : context.notes) codes.push_back(n.code);
    return codes;
  }
  const job::Note* note(job::NoteCode code) const {
    for (const job::Note& n : context.notes)
      if (n.code == code) return &n;
    return nullptr;
  }
};

}  // namespace rovuvirod::scene::usd_in::test
