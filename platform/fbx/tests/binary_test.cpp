// Binary FBX records: both header widths, zlib arrays, and hostile lengths.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "fbx_test_util.h"

namespace rovuvirod::platform::fbx {
namespace {

using testing::converter_options;

// A record: name, encoded properties, children.
struct Rec {
  explicit Rec(std::string n) : name(std::move(n)) {}
  std::string name;
  // Properties are stored already encoded, so their byte length is the size of this vector. The
  // record header also needs their number, which cannot be read back from the bytes and is counted
  // separately.
  std::vector<uint8_t> props;
  uint32_t num_props = 0;
  std::vector<Rec> children;

  template <class T>
  Rec& scalar(char type, T v) {
    // A scalar is its type letter followed by the value's bytes as they lie in memory, so the
    // tests rely on a little-endian host.
    props.push_back(static_cast<uint8_t>(type));
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    props.insert(props.end(), p, p + sizeof v);
    ++num_props;
    return *this;
  }
  Rec& i64(int64_t v) { return scalar('L', v); }
  Rec& i32(int32_t v) { return scalar('I', v); }
  // The text is preceded by a 32-bit length and has no terminator, which lets names contain zero
  // bytes.
  Rec& str(std::string_view s) {
    props.push_back('S');
    uint32_t n = static_cast<uint32_t>(s.size());
    const auto* p = reinterpret_cast<const uint8_t*>(&n);
    props.insert(props.end(), p, p + 4);
    props.insert(props.end(), s.begin(), s.end());
    ++num_props;
    return *this;
  }
  // An array; `claim` overrides the element count written.
  template <class T>
  Rec& array(char type, const std::vector<T>& values, bool compress, int64_t claim = -1) {
    std::vector<uint8_t> raw(values.size() * sizeof(T));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!raw.empty()) std::memcpy(raw.data(), values.data(), raw.size());
    std::vector<uint8_t> stored = raw;
    if (compress) {
      // compressBound gives the worst case size. compress2 then replaces len with the size really
      // used, and the second resize cuts the buffer to it.
      uLongf len = compressBound(raw.size());
      stored.resize(len);
      compress2(stored.data(), &len, raw.data(), raw.size(), 6);
      stored.resize(len);
    }
    props.push_back(static_cast<uint8_t>(type));
    // The array head holds the element count, the encoding (1 for zlib) and the stored byte
    // length. A claim changes only the count, so the stored length stays true and the reader has
    // to notice the mismatch itself.
    uint32_t head[3] = {static_cast<uint32_t>(claim >= 0 ? claim : static_cast<int64_t>(values.size())),
                        compress ? 1u : 0u, static_cast<uint32_t>(stored.size())};
    const auto* p = reinterpret_cast<const uint8_t*>(head);
    props.insert(props.end(), p, p + 12);
    props.insert(props.end(), stored.begin(), stored.end());
    ++num_props;
    return *this;
  }
};

// Offsets, counts and lengths take 8 bytes in the wide layout and 4 in the narrow one.
void put(std::vector<uint8_t>& out, uint64_t v, bool wide) {
  if (wide) {
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 8);
  } else {
    auto w = static_cast<uint32_t>(v);
    out.insert(out.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4);
  }
}

void write(std::vector<uint8_t>& out, const Rec& r, bool wide) {
  // The header comes first in the file but holds sizes known only once the body is written, so its
  // space is reserved and filled at the end. The place is kept as an index because later inserts
  // can move the buffer.
  size_t at = out.size();
  // Three numbers and one byte for the name length: 3 * 8 + 1 = 25 or 3 * 4 + 1 = 13.
  size_t hdr = wide ? 25 : 13;
  out.resize(at + hdr);
  out.insert(out.end(), r.name.begin(), r.name.end());
  out.insert(out.end(), r.props.begin(), r.props.end());
  for (const Rec& c : r.children) write(out, c, wide);
  // A header of zeros closes a list of children. A record without children gets none.
  if (!r.children.empty()) out.resize(out.size() + hdr, 0);
  std::vector<uint8_t> h;
  // The end offset counts from the start of the file, not of the record, and includes the children
  // and their closing header. It must therefore be taken after both are written.
  put(h, out.size(), wide);
  put(h, r.num_props, wide);
  put(h, r.props.size(), wide);
  // The name length is a single byte, so names can have at most 255 characters.
  h.push_back(static_cast<uint8_t>(r.name.size()));
  std::memcpy(&out[at], h.data(), hdr);
}

std::vector<uint8_t> file(uint32_t version, const std::vector<Rec>& top) {
  static const char kMagic[] = "Kaydara FBX Binary  \x00\x1a\x00";
  // The literal has 24 bytes with its implicit terminator, and only the first 23 belong to the
  // signature. With the 4 version bytes after it, the first record starts at offset 27.
  std::vector<uint8_t> out(kMagic, kMagic + 23);
  out.insert(out.end(), reinterpret_cast<uint8_t*>(&version), reinterpret_cast<uint8_t*>(&version) + 4);
  // From version 7500 on, record headers use the 64-bit layout.
  bool wide = version >= 7500;
  for (const Rec& r : top) write(out, r, wide);
  // The top-level list is closed by a header of zeros too, as wide as the records before it.
  out.resize(out.size() + (wide ? 25 : 13), 0);
  out.resize(out.size() + 160, 0);  // footer
  return out;
}

// Builds one square of 100 cm on the XY plane. The claim is passed to the vertex array alone, so
// the index array stays valid in the damaged variants.
std::vector<Rec> quad_scene(bool compress, int64_t claim = -1) {
  Rec objects{"Objects"};
  Rec model{"Model"};
  // The names hold a zero byte between the object's name and its class, so the length is passed
  // explicitly. Built from a plain C string they would end after Quad.
  model.i64(1).str(std::string("Quad\x00\x01Model", 12)).str("Mesh");
  Rec geo{"Geometry"};
  geo.i64(2).str(std::string("Quad\x00\x01Geometry", 15)).str("Mesh");
  Rec verts{"Vertices"};
  verts.array<double>('d', {0, 0, 0, 100, 0, 0, 100, 100, 0, 0, 100, 0}, compress, claim);
  Rec index{"PolygonVertexIndex"};
  // A negative index ends a polygon and stands for its bitwise complement: -4 is vertex 3, which
  // makes a single face of four corners.
  index.array<int32_t>('i', {0, 1, 2, -4}, compress);
  // Children are copied by value, so a record must be complete before it is put into its parent.
  geo.children = {verts, index};
  objects.children = {model, geo};
  Rec conns{"Connections"};
  Rec c1{"C"}, c2{"C"};
  // The model is attached to 0, the scene root, and the geometry to the model.
  c1.str("OO").i64(1).i64(0);
  c2.str("OO").i64(2).i64(1);
  conns.children = {c1, c2};
  return {objects, conns};
}

TEST(BinaryFbx, RecordWidthsAndArrayEncodings) {
  for (uint32_t version : {7400u, 7500u}) {
    for (bool compress : {false, true}) {
      auto bytes = file(version, quad_scene(compress));
      auto r = load_memory(bytes, converter_options(FileFormat::fbx));
      ASSERT_TRUE(r.has_value()) << version << " " << compress << ": " << r.error().text();
      EXPECT_EQ(r->metadata.version, version);
      EXPECT_FALSE(r->metadata.ascii);
      ASSERT_EQ(r->meshes.size(), 1u);
      const Mesh& m = r->meshes[0];
      ASSERT_EQ(m.vertices.size(), 4u);
      EXPECT_EQ(m.vertices[2], (Vec3{1, 1, 0}));  // centimetres to metres
      ASSERT_EQ(m.faces.size(), 1u);
      EXPECT_EQ(m.faces[0].num_indices, 4u);
      // The file carries no normals, so the loader has to make them. The corners run
      // counterclockwise seen from +Z, hence the normal (0, 0, 1).
      EXPECT_TRUE(m.generated_normals);
      EXPECT_EQ(m.vertex_normal.values[m.vertex_normal.indices[0]], (Vec3{0, 0, 1}));
    }
  }
}

TEST(BinaryFbx, EveryTruncationFailsCleanly) {
  for (uint32_t version : {7400u, 7500u}) {
    auto bytes = file(version, quad_scene(true));
    // Cut inside the records (the footer and null records are not needed).
    size_t records_end = bytes.size() - 160 - (version >= 7500 ? 25 : 13);
    // Each length from 0 upwards is tried, so the cut falls at every position in headers, names,
    // properties and compressed data.
    for (size_t n = 0; n < records_end; ++n) {
      auto r = load_memory(std::span<const uint8_t>(bytes.data(), n), converter_options(FileFormat::fbx));
      if (r.has_value()) continue;  // a cut between top-level records is a shorter valid file
      // A failed load must always say what went wrong, with both an error type and a text.
      EXPECT_NE(r.error().type, ErrorType::none);
      EXPECT_NE(r.error().text(), "");
    }
  }
}

TEST(BinaryFbx, HostileLengthsAndVersions) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    ErrorType type;
  };
  std::vector<Case> cases;
  {
    auto b = file(7400, quad_scene(false));
    uint32_t huge = 0x7fffffff;
    // Offset 27 follows the 23 signature bytes and the 4 version bytes, and a record begins with
    // its end offset.
    std::memcpy(&b[27], &huge, 4);  // first record's end offset far past the file
    cases.push_back({"end offset past the file", b, ErrorType::truncated_file});
  }
  {
    auto b = file(7400, quad_scene(false));
    uint32_t back = 10;
    std::memcpy(&b[27], &back, 4);  // end offset before the record's own header
    cases.push_back({"end offset before the header", b, ErrorType::truncated_file});
  }
  // A compressed array claiming a billion doubles from a few bytes.
  cases.push_back({"zlib bomb claim", file(7400, quad_scene(true, 1000000000)), ErrorType::malformed});
  // Claims fewer elements than it inflates to.
  cases.push_back({"short inflate", file(7400, quad_scene(true, 5)), ErrorType::malformed});
  // Thirteen doubles would need 104 bytes, but the twelve stored ones take 96.
  cases.push_back({"raw array size mismatch", file(7400, quad_scene(false, 13)), ErrorType::malformed});
  cases.push_back({"version 5800", file(5800, {}), ErrorType::unsupported_version});
  cases.push_back({"version 8000", file(8000, {}), ErrorType::unsupported_version});
  {
    auto b = file(7400, quad_scene(false));
    // 25 bytes hold the signature but only half of the version number.
    b.resize(25);
    cases.push_back({"header cut", b, ErrorType::truncated_file});
  }
  for (const Case& c : cases) {
    auto r = load_memory(c.bytes, converter_options(FileFormat::fbx));
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().type, c.type) << c.what << ": " << r.error().text();
  }
}

TEST(BinaryFbx, MemoryLimitStopsLargeArraysBeforeInflating) {
  // 100000 zero doubles compress to a few hundred bytes but need 800 KB.
  Rec objects{"Objects"};
  Rec geo{"Geometry"};
  geo.i64(2).str(std::string("Big\x00\x01Geometry", 14)).str("Mesh");
  Rec verts{"Vertices"};
  // The memory limit below lies between the compressed size and the 800000 bytes of the inflated
  // array, so only the latter can exceed it.
  verts.array<double>('d', std::vector<double>(100000, 0.0), true);
  geo.children = {verts};
  objects.children = {geo};
  auto bytes = file(7400, {objects});
  LoadOptions o = converter_options(FileFormat::fbx);
  o.memory_limit = 400000;
  auto r = load_memory(bytes, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().type, ErrorType::memory_limit);
  // The same bytes load under a larger limit, which shows that the limit and not the data caused
  // the failure.
  o.memory_limit = 64 << 20;
  EXPECT_TRUE(load_memory(bytes, o).has_value());
}

TEST(BinaryFbx, RecordNestingLimit) {
  Rec leaf{"Leaf"};
  Rec chain = leaf;
  // Each pass wraps the chain so far in a new record, giving 40 nested records around the leaf, 41
  // levels in all. That is beyond the limit of 16 and within the limit of 64.
  for (int i = 0; i < 40; ++i) {
    Rec up{"Nest"};
    up.children = {chain};
    chain = up;
  }
  auto bytes = file(7400, {chain});
  LoadOptions o = converter_options(FileFormat::fbx);
  o.node_depth_limit = 16;
  auto r = load_memory(bytes, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().type, ErrorType::node_depth_limit);
  o.node_depth_limit = 64;
  EXPECT_TRUE(load_memory(bytes, o).has_value());
}

TEST(BinaryFbx, FormatComesFromTheOptionsAlone) {
  auto bytes = file(7400, quad_scene(false));
  auto as_obj = load_memory(bytes, converter_options(FileFormat::obj));
  // Binary bytes read as OBJ hold no statements: an empty scene, no mesh.
  ASSERT_TRUE(as_obj.has_value());
  EXPECT_TRUE(as_obj->meshes.empty());
  // The reverse case: a valid OBJ text is not recognised as FBX, and the loader must fail instead
  // of switching format.
  std::string_view obj = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
  auto as_fbx = load_memory(testing::bytes_of(obj), converter_options(FileFormat::fbx));
  ASSERT_FALSE(as_fbx.has_value());
  EXPECT_EQ(as_fbx.error().type, ErrorType::unrecognized_file_format);
}

}  // namespace
}  // namespace rovuvirod::platform::fbx
