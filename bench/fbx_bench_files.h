// Generated FBX and OBJ files of the scene benchmarks: a skinned binary FBX
// grid (zlib arrays, four bones), a flat-shaded FBX of several meshes and an
// OBJ grid with UVs and normals.
#pragma once

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovuvirod::bench::fbx_files {

// ---- a binary FBX writer ----------------------------------------------------

struct Rec {
  // One node of the FBX tree. The adders return a reference to the node so calls can be chained; a
  // chain started on a temporary is therefore wrapped in std::move, to be moved from instead of
  // copied.
  explicit Rec(std::string n) : name(std::move(n)) {}
  std::string name;
  // Properties already encoded as they will stand in the file, one after another.
  std::vector<uint8_t> props;
  // Number of properties, not bytes; the record header needs both.
  uint32_t count = 0;
  std::vector<Rec> kids;
  template <class T>
  Rec& raw(char type, T v) {
    // A property is its type letter followed by the value's bytes in memory order, which matches
    // the format's little-endian numbers on a little-endian host.
    props.push_back(static_cast<uint8_t>(type));
    props.insert(props.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + sizeof v);
    ++count;
    return *this;
  }
  Rec& l(int64_t v) { return raw('L', v); }
  Rec& i(int32_t v) { return raw('I', v); }
  Rec& d(double v) { return raw('D', v); }
  Rec& s(std::string_view v) {
    // raw writes the letter and a 32-bit length and counts the property; the characters follow
    // without a second count. "Mesh" takes 1 + 4 + 4 = 9 bytes. There is no terminator, and zero
    // bytes inside the text are kept.
    raw('S', static_cast<uint32_t>(v.size()));
    props.insert(props.end(), v.begin(), v.end());
    return *this;
  }
  template <class T>
  Rec& arr(char type, const std::vector<T>& v) {
    // `n` starts as the worst-case size, to allocate the buffer, and compress2 replaces it with
    // the real one. Only that many bytes are copied below. Level 1 favours speed over size.
    uLongf n = compressBound(v.size() * sizeof(T));
    std::vector<uint8_t> z(n);
    compress2(z.data(), &n, reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T), 1);
    props.push_back(static_cast<uint8_t>(type));
    // The array header: number of elements (not bytes), encoding 1 for zlib, and compressed
    // length.
    uint32_t head[3] = {static_cast<uint32_t>(v.size()), 1, static_cast<uint32_t>(n)};
    props.insert(props.end(), reinterpret_cast<uint8_t*>(head), reinterpret_cast<uint8_t*>(head) + 12);
    props.insert(props.end(), z.begin(), z.begin() + n);
    ++count;
    return *this;
  }
  Rec& kid(Rec r) {
    kids.push_back(std::move(r));
    return *this;
  }
};

// Writes a record and its children depth first. `at` is the absolute file offset where the record
// starts, and is moved on to its end, where the next sibling begins. The 13 header bytes are three
// 32-bit numbers (end offset, property count, property bytes) and the name's length. A childless
// "TypedIndex" with one int takes 13 + 10 + 5 = 28 bytes.
inline void emit(std::ofstream& out, uint64_t& at, const Rec& r) {
  std::vector<uint8_t> body(r.name.begin(), r.name.end());
  body.insert(body.end(), r.props.begin(), r.props.end());
  uint64_t start = at;
  at += 13 + body.size();
  // The header is written last, once the children fix the end offset.
  std::vector<uint8_t> header(13);
  out.seekp(static_cast<std::streamoff>(start + 13));
  out.write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));
  for (const Rec& k : r.kids) emit(out, at, k);
  if (!r.kids.empty()) {
    // A list of children is closed by an all-zero header. It counts towards the parent's end
    // offset, so `at` moves before the header is filled in.
    std::vector<char> zero(13, 0);
    out.write(zero.data(), 13);
    at += 13;
  }
  // Offsets are 32 bits wide here, so a document must stay below 4 GiB; the name's length has one
  // byte, which limits names to 255 characters.
  uint32_t h[3] = {static_cast<uint32_t>(at), r.count, static_cast<uint32_t>(r.props.size())};
  std::memcpy(header.data(), h, 12);
  header[12] = static_cast<uint8_t>(r.name.size());
  // The write position goes back to the end after the header is patched, because the parent's
  // closing zeros and the file's tail are written wherever the stream stands.
  auto end = out.tellp();
  out.seekp(static_cast<std::streamoff>(start));
  out.write(reinterpret_cast<const char*>(header.data()), 13);
  out.seekp(end);
}

// An empty list gives a record without children, which emit writes without closing zeros.
inline Rec prop70(std::vector<Rec> ps) {
  Rec r("Properties70");
  for (Rec& p : ps) r.kid(std::move(p));
  return r;
}
inline Rec p_int(const char* n, int v) {
  // A property entry lists name, type, second type label and flags before its values. The chain
  // yields a reference to a temporary, so the move fills the return value before that temporary
  // dies.
  return std::move(Rec("P").s(n).s("int").s("Integer").s("").i(v));
}
inline Rec p_vec(const char* n, double x, double y, double z) {
  return std::move(Rec("P").s(n).s("Lcl Translation").s("").s("A").d(x).d(y).d(z));
}
// Binary FBX stores an object's name and class in one string, separated by the bytes 0 and 1. They
// are pushed singly because a literal holding a zero would be cut short there. "Grid" and "Model"
// give 4 + 2 + 5 = 11 bytes.
inline std::string name2(std::string_view n, std::string_view cls) {
  std::string s(n);
  s.push_back('\0');
  s.push_back('\1');
  s += cls;
  return s;
}
// Links object `a` as the child of object `b`; a parent of 0 is the scene's root.
inline Rec conn(int64_t a, int64_t b) {
  return std::move(Rec("C").s("OO").l(a).l(b));
}

// The file around the objects and their connections: header, Y-up global
// settings, and the closing footer.
inline void write_document(const std::filesystem::path& path, const Rec& objects, const Rec& conns) {
  Rec header("FBXHeaderExtension");
  header.kid(std::move(Rec("FBXHeaderVersion").i(1003))).kid(std::move(Rec("FBXVersion").i(7400)));
  Rec settings("GlobalSettings");
  settings.kid(std::move(Rec("Version").i(1000)))
      .kid(prop70({p_int("UpAxis", 1), p_int("UpAxisSign", 1), p_int("FrontAxis", 2),
                   p_int("FrontAxisSign", 1), p_int("CoordAxis", 0), p_int("CoordAxisSign", 1)}));
  std::ofstream out(path, std::ios::binary);
  const char magic[] = "Kaydara FBX Binary  \x00\x1a\x00";
  // The signature is 20 characters and three bytes; the count is explicit because the array also
  // holds the literal's own terminator.
  out.write(magic, 23);
  uint32_t version = 7400;
  out.write(reinterpret_cast<const char*>(&version), 4);
  // 23 signature bytes and 4 of version: the first record starts here, and the end offsets are
  // counted from this value.
  uint64_t at = 27;
  // as_const gives all four pointers the same type, without which the braced list could not be
  // deduced.
  for (const Rec* r : {&std::as_const(header), &std::as_const(settings), &objects, &conns}) emit(out, at, *r);
  // The first 13 zeros close the top-level list of records; the other 160 take the footer's place.
  std::vector<char> tail(13 + 160, 0);
  out.write(tail.data(), static_cast<std::streamsize>(tail.size()));
}

// A Geometry of a grid's vertices and polygons, with normals by polygon
// vertex and the grid's UVs (x / side, y / side) by index.
inline Rec grid_geometry(int64_t id, const std::string& name, const std::vector<double>& verts,
                         const std::vector<int32_t>& index, const std::vector<double>& normals, int side) {
  // `side` quads need side + 1 vertices along an edge. The UVs are laid out row by row like the
  // vertices, so one index serves both.
  const int n = side + 1;
  std::vector<double> uvs;
  uvs.reserve(2 * std::size_t(n) * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) uvs.insert(uvs.end(), {double(x) / side, double(y) / side});
  std::vector<int32_t> uv_index(index.size());
  // A polygon's last corner is stored as its bitwise complement, which marks the end in the vertex
  // list. UV indexes carry no such mark, so it is undone: -4 becomes 3.
  for (size_t k = 0; k < index.size(); ++k) uv_index[k] = index[k] < 0 ? ~index[k] : index[k];
  Rec geo("Geometry");
  geo.l(id).s(name2(name, "Geometry")).s("Mesh");
  geo.kid(std::move(Rec("Vertices").arr('d', verts)))
      .kid(std::move(Rec("PolygonVertexIndex").arr('i', index)));
  // "Direct" by polygon vertex means one normal for each entry of `index`, in the same order, so
  // `normals` must hold three times as many numbers.
  Rec le_n("LayerElementNormal");
  le_n.i(0)
      .kid(std::move(Rec("MappingInformationType").s("ByPolygonVertex")))
      .kid(std::move(Rec("ReferenceInformationType").s("Direct")))
      .kid(std::move(Rec("Normals").arr('d', normals)));
  Rec le_uv("LayerElementUV");
  le_uv.i(0)
      .kid(std::move(Rec("Name").s("map1")))
      .kid(std::move(Rec("MappingInformationType").s("ByPolygonVertex")))
      .kid(std::move(Rec("ReferenceInformationType").s("IndexToDirect")))
      .kid(std::move(Rec("UV").arr('d', uvs)))
      .kid(std::move(Rec("UVIndex").arr('i', uv_index)));
  Rec layer("Layer");
  // The layer picks its elements by type and number; the zeros match the number each element was
  // given above.
  layer.i(0)
      .kid(std::move(Rec("LayerElement")
                         .kid(std::move(Rec("Type").s("LayerElementNormal")))
                         .kid(std::move(Rec("TypedIndex").i(0)))))
      .kid(std::move(Rec("LayerElement")
                         .kid(std::move(Rec("Type").s("LayerElementUV")))
                         .kid(std::move(Rec("TypedIndex").i(0)))));
  geo.kid(std::move(le_n)).kid(std::move(le_uv)).kid(std::move(layer));
  return geo;
}

// A grid of side x side quads (2 * side^2 triangles) skinned to four bones.
inline void make_fbx(const std::filesystem::path& path, int side) {
  int n = side + 1;
  std::vector<double> verts;
  verts.reserve(3 * n * n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      verts.insert(verts.end(), {double(x), double(y), std::sin(x * 0.1) * std::cos(y * 0.1)});
  std::vector<int32_t> index;
  index.reserve(4 * side * side);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // `a` is the quad's corner at (x, y), and the four corners run counter-clockwise, the last
      // complemented. With side 2, n is 3 and the first quad is 0, 1, 4, ~3.
      int a = y * n + x;
      index.insert(index.end(), {a, a + 1, a + n + 1, ~(a + n)});
    }
  std::vector<double> normals(index.size() * 3, 0.0);
  for (size_t k = 2; k < normals.size(); k += 3) normals[k] = 1;
  Rec geo = grid_geometry(2, "Grid", verts, index, normals, side);
  Rec objects("Objects");
  objects.kid(std::move(Rec("Model").l(1).s(name2("Grid", "Model")).s("Mesh").kid(prop70({}))));
  objects.kid(std::move(geo));
  Rec conns("Connections");
  // Ids are 1 for the model, 2 for the geometry and 3 for the skin. The model hangs from the root,
  // the geometry from the model and, below, the skin from the geometry.
  conns.kid(conn(1, 0)).kid(conn(2, 1));
  objects.kid(std::move(Rec("Deformer").l(3).s(name2("Skin", "Deformer")).s("Skin")));
  conns.kid(conn(3, 2));
  std::vector<double> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int b = 0; b < 4; ++b) {
    // Each kind of object has its own range of ten ids, so four bones cannot collide.
    int64_t bone = 10 + b, attr = 20 + b, cluster = 30 + b;
    std::string bn = "Bone" + std::to_string(b);
    objects.kid(std::move(Rec("Model")
                              .l(bone)
                              .s(name2(bn, "Model"))
                              .s("LimbNode")
                              .kid(prop70({p_vec("Lcl Translation", side / 4.0 * b, 0, 0)}))));
    objects.kid(std::move(Rec("NodeAttribute")
                              .l(attr)
                              .s(name2(bn, "NodeAttribute"))
                              .s("LimbNode")
                              .kid(std::move(Rec("TypeFlags").s("Skeleton")))));
    std::vector<int32_t> ix;
    std::vector<double> w;
    for (int v = 0; v < n * n; ++v) {
      int x = v % n;
      // Weights depend on the column only and fall off linearly to both sides of a bone. With n =
      // 8, column 3 lies at 1.5 and gets 0.5 from bone 1 and 0.5 from bone 2. Columns past the
      // last bone's centre have that bone alone, with a weight below 1. Vertices at a distance of
      // exactly 1 would weigh 0 and are left out.
      double t = double(x) / n * 4 - b;
      if (t > -1 && t < 1) {
        ix.push_back(v);
        w.push_back(1 - std::abs(t));
      }
    }
    std::vector<double> link = identity;
    link[12] = side / 4.0 * b;
    objects.kid(std::move(Rec("Deformer")
                              .l(cluster)
                              .s(name2(bn, "SubDeformer"))
                              .s("Cluster")
                              .kid(std::move(Rec("Indexes").arr('i', ix)))
                              .kid(std::move(Rec("Weights").arr('d', w)))
                              .kid(std::move(Rec("Transform").arr('d', identity)))
                              .kid(std::move(Rec("TransformLink").arr('d', link)))));
    // The bones form a chain, the first under the root and each other under the one before. A bone
    // is also connected to its cluster, which is how the cluster knows which bone moves its
    // vertices.
    conns.kid(conn(bone, b == 0 ? 0 : bone - 1))
        .kid(conn(attr, bone))
        .kid(conn(cluster, 3))
        .kid(conn(bone, cluster));
  }
  write_document(path, objects, conns);
}

// `meshes` bumpy grids of side x side quads, each quad two triangles,
// shaded flat: every triangle's corners carry its own normal, so no two
// corners are alike and a reader keeps one vertex per corner (about three
// vertices a triangle). UVs are shared by corners at one place. No skin.
inline void make_faceted_fbx(const std::filesystem::path& path, int meshes, int side) {
  const int n = side + 1;
  Rec objects("Objects");
  Rec conns("Connections");
  for (int m = 0; m < meshes; ++m) {
    // Meshes stand four to a row, 1.2 sides apart so they don't touch; mesh 5 is in column 1 of
    // row 1. The phase gives each a different surface.
    const double ox = 1.2 * side * (m % 4), oy = 1.2 * side * (m / 4), phase = 0.7 * m;
    std::vector<double> verts;
    verts.reserve(3 * std::size_t(n) * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        verts.insert(verts.end(), {ox + x, oy + y,
                                   3 * std::sin(x * 0.05 + phase) * std::cos(y * 0.07) +
                                       0.4 * std::sin(x * 0.9) * std::sin(y * 1.1)});
    std::vector<int32_t> index;
    index.reserve(6 * std::size_t(side) * side);
    for (int y = 0; y < side; ++y)
      for (int x = 0; x < side; ++x) {
        const int a = y * n + x;
        // The quad is split along the diagonal from `a` to a + n + 1, and each triangle ends in
        // its own complemented corner.
        index.insert(index.end(), {a, a + 1, ~(a + n + 1), a, a + n + 1, ~(a + n)});
      }
    std::vector<double> normals;
    normals.reserve(3 * index.size());
    for (std::size_t t = 0; t < index.size(); t += 3) {
      // Only the third corner carries the end mark, so only it is complemented back before
      // indexing the vertices.
      const int c[3] = {index[t], index[t + 1], ~index[t + 2]};
      const double* p0 = &verts[3 * std::size_t(c[0])];
      const double* p1 = &verts[3 * std::size_t(c[1])];
      const double* p2 = &verts[3 * std::size_t(c[2])];
      const double e1[3] = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
      const double e2[3] = {p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2]};
      // Cross product of two edges, pointing to the side from which the corners run
      // counter-clockwise. Its z is about 1 for these unit-spaced grids, so the length below
      // cannot be zero.
      double nv[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                      e1[0] * e2[1] - e1[1] * e2[0]};
      const double len = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
      // The facet's normal is repeated for its three corners, as the by-polygon-vertex layout
      // expects.
      for (int k = 0; k < 3; ++k)
        for (double v : nv) normals.push_back(v / len);
    }
    // Models take even ids from 100 and geometries the odd ones after them: mesh 3 has 106 and
    // 107.
    const int64_t model = 100 + 2 * m, geometry = model + 1;
    const std::string name = "Panel" + std::to_string(m);
    Rec geo = grid_geometry(geometry, name, verts, index, normals, side);
    objects.kid(std::move(Rec("Model").l(model).s(name2(name, "Model")).s("Mesh").kid(prop70({}))));
    objects.kid(std::move(geo));
    conns.kid(conn(model, 0)).kid(conn(geometry, model));
  }
  write_document(path, objects, conns);
}

inline void make_obj(const std::filesystem::path& path, int side) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  // Text is flushed once it passes 2 MiB, and one append adds less than 128 bytes, so the 4 MiB
  // reserved here are never outgrown.
  buf.reserve(1 << 22);
  int n = side + 1;
  char line[128];
  auto flush = [&] {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
  };
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      // snprintf fills `line` while the arguments are evaluated, before append reads it, and its
      // result is the length to copy.
      buf.append(line,
                 std::snprintf(line, sizeof line, "v %d %d %.5f\nvt %.6f %.6f\n", x, y,
                               std::sin(x * 0.1) * std::cos(y * 0.1), double(x) / side, double(y) / side));
      if (buf.size() > (1 << 21)) flush();
    }
  buf += "vn 0 0 1\ng grid\n";
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      // OBJ counts from 1, hence the extra one. Position and UV were written in pairs and share a
      // number, while the third is the single normal. With side 2 the first quad becomes 1, 2, 5
      // and 1, 5, 4.
      int a = y * n + x + 1;
      buf.append(line, std::snprintf(line, sizeof line,
                                     "f %d/%d/1 %d/%d/1 %d/%d/1\nf %d/%d/1 %d/%d/1 %d/%d/1\n", a, a, a + 1,
                                     a + 1, a + n + 1, a + n + 1, a, a, a + n + 1, a + n + 1, a + n, a + n));
      if (buf.size() > (1 << 21)) flush();
    }
  // Writes what is left below the threshold; a small grid is written here in full.
  flush();
}

}  // namespace rovuvirod::bench::fbx_files
