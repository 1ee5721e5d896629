// OBJ and MTL: one node and mesh per "o"/"g" run of faces under the root,
// material slots in order of "usemtl" use, vertex colours from "v x y z r g
// b", negative indices counted back from the current end, "p" points as
// one-corner faces and "l" polylines as two-corner faces. Lines may be
// continued with a trailing backslash.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "build_internal.h"

namespace rovuvirod::platform::fbx {
namespace {

// Turns OBJ text, and MTL text supplied in the load options, into materials, textures, meshes and
// nodes of a scene. Both texts go through the same line splitter and tokenizer. ObjBuilder reads
// the MTL data first, then gathers positions, UVs, normals, corners and faces into flat file-wide
// lists, and last cuts those lists into one mesh per group that has faces. Corners hold file-wide
// indices until that last step renumbers positions for each mesh. Text that must outlive its line
// is copied into the scene's arena, since a joined line sits in a buffer that is reused.
struct Line {
  std::string_view text;
};

// Carriage return counts as space, so files with CRLF endings need no separate handling. Newline
// is absent because lines are already split when this is used.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Cuts the next token off the front of s and leaves s just behind it. An empty result means the
// line is used up, which callers rely on both to end loops and to detect absent values.
std::string_view next_token(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  size_t n = 0;
  while (n < s.size() && !is_space(s[n])) ++n;
  std::string_view t = s.substr(0, n);
  s.remove_prefix(n);
  return t;
}

// Accepts a number followed by other text, as the end of the parse isn't checked: "1.5x" gives
// 1.5. An empty or non-numeric token gives the fallback, which is how callers supply defaults for
// missing components.
double to_double(std::string_view t, double fallback) {
  // std::from_chars rejects a leading plus sign, so it is dropped first.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  double d = fallback;
  auto r = std::from_chars(t.data(), t.data() + t.size(), d);
  if (r.ec == std::errc::result_out_of_range) return t.starts_with("-") ? -HUGE_VAL : HUGE_VAL;
  return r.ec == std::errc() ? d : fallback;
}

// Stricter than to_double: the whole token has to be digits with an optional sign, so "3x" fails
// rather than reading as 3.
bool to_int(std::string_view t, int64_t& v) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  return r.ec == std::errc() && r.ptr == t.data() + t.size();
}

// Splits into logical lines (joining "\\\n" continuations) and calls f.
template <class F>
void for_lines(std::span<const uint8_t> data, List<char>& joined, F&& f) {
  std::string_view all(reinterpret_cast<const char*>(data.data()), data.size());
  size_t p = 0;
  while (p < all.size()) {
    size_t e = all.find('\n', p);
    if (e == std::string_view::npos) e = all.size();
    std::string_view line = all.substr(p, e - p);
    p = e + 1;
    std::string_view t = trim(line);
    // The test uses the trimmed copy, so a backslash followed by a carriage return or blanks still
    // continues the line.
    if (!t.empty() && t.back() == '\\') {
      // The view handed to f for a joined line lasts only until the next joined line overwrites
      // this buffer. Callbacks have to copy any text they keep.
      joined.clear();
      for (;;) {
        t = trim(t);
        if (!t.empty() && t.back() == '\\') {
          t.remove_suffix(1);
          joined.insert(joined.end(), t.begin(), t.end());
          // The space keeps tokens on both sides of the break apart: "f 1 2\" followed by "3"
          // becomes "f 1 2 3", not "f 1 23".
          joined.push_back(' ');
          // A backslash on the last line has nothing to join, so what was gathered so far is
          // passed on.
          if (p >= all.size()) break;
          size_t e2 = all.find('\n', p);
          if (e2 == std::string_view::npos) e2 = all.size();
          t = all.substr(p, e2 - p);
          p = e2 + 1;
        } else {
          joined.insert(joined.end(), t.begin(), t.end());
          break;
        }
      }
      f(std::string_view(joined.data(), joined.size()));
    } else {
      f(line);
    }
  }
}

// Resolved 0-based indices; kNone for an absent UV or normal.
struct Corner {
  uint32_t v, vt, vn;
};

// One face as a run of num entries in corners_ starting at corner_begin. The material is kNone
// when no "usemtl" came before the face.
struct FaceRec {
  uint64_t corner_begin;
  uint32_t num;
  uint32_t material;  // global material index
};

// A half-open range of faces_. Faces are appended in file order, so a group needs no list of its
// own.
struct Group {
  std::string_view name;
  uint64_t face_begin = 0, face_end = 0;
};

class ObjBuilder {
 public:
  ObjBuilder(std::span<const uint8_t> data, const LoadOptions& o, Scene& s)
      : data_(data), opts_(o), scene_(s), arena_(s.storage->arena) {}

  // Order matters: MTL materials take the first indices and are found by name when "usemtl" is
  // read, and build needs the complete lists. A "usemtl" name the MTL data lacks still gets a
  // material, without properties.
  void run() {
    scene_.metadata.file_format = FileFormat::obj;
    scene_.metadata.ascii = true;
    scene_.settings.axes = opts_.obj_axes;
    scene_.settings.unit_meters = opts_.obj_unit_meters > 0 ? opts_.obj_unit_meters : 0;
    parse_mtl();
    parse_obj();
    build();
  }

 private:
  std::span<const uint8_t> data_;
  const LoadOptions& opts_;
  Scene& scene_;
  Arena& arena_;
  // Scratch buffer for continued lines, shared by the MTL and OBJ passes, which run one after the
  // other.
  List<char> joined_;
  List<Vec3> v_;
  // Runs parallel to v_ but is filled lazily: it stays empty until a coloured vertex appears, and
  // is padded with white to match.
  List<Vec4> vc_;
  bool any_color_ = false;
  List<Vec2> vt_;
  List<Vec3> vn_;
  List<Corner> corners_;
  List<FaceRec> faces_;
  List<Group> groups_;
  // Keys view the arena copies of the names, not the parsed line, so they stay valid after the
  // line buffer is reused.
  Map<std::string_view, uint32_t> material_by_name_;
  // Parallel to scene_.materials; material_named grows both together, and build indexes both with
  // the same number.
  List<List<TextureBinding>> mat_textures_;
  Map<std::string_view, uint32_t> texture_by_name_;
  // Starts at 1 because the root node takes id 0. Materials, textures, meshes and the other nodes
  // draw from this one sequence.
  uint32_t element_counter_ = 1;

  // Finds or creates, so a repeated "newmtl" goes on filling the first material of that name
  // instead of adding a second.
  uint32_t material_named(std::string_view name) {
    auto it = material_by_name_.find(name);
    if (it != material_by_name_.end()) return it->second;
    uint32_t idx = static_cast<uint32_t>(scene_.materials.size());
    scene_.materials.emplace_back();
    Material& m = scene_.materials.back();
    m.name = arena_.text(name);
    m.element_id = element_counter_++;
    m.typed_id = idx;
    material_by_name_.emplace(m.name, idx);
    mat_textures_.emplace_back();
    return idx;
  }

  uint32_t texture_named(std::string_view file, std::string_view options) {
    // The path alone is the key, so the options seen at the first use of a file are the ones that
    // apply.
    std::string_view key = file;
    auto it = texture_by_name_.find(key);
    if (it != texture_by_name_.end()) return it->second;
    uint32_t idx = static_cast<uint32_t>(scene_.textures.size());
    scene_.textures.emplace_back();
    Texture& t = scene_.textures.back();
    t.element_id = element_counter_++;
    t.typed_id = idx;
    auto raw = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    t.raw_relative_filename = t.raw_filename = arena_.copy(raw);
    t.relative_filename = t.filename = arena_.text(file);
    // Both separators are accepted: "tex\wood.png" and "tex/wood.png" are both named "wood.png".
    size_t slash = t.filename.find_last_of("/\\");
    t.name = slash == std::string_view::npos ? t.filename : t.filename.substr(slash + 1);
    // Options: -clamp on, -o u v w, -s u v w.
    std::string_view o = options;
    for (std::string_view tok = next_token(o); !tok.empty(); tok = next_token(o)) {
      if (tok == "-clamp") {
        std::string_view v = next_token(o);
        if (v == "on") t.wrap_u = t.wrap_v = WrapMode::clamp;
      } else if (tok == "-o" || tok == "-s") {
        // Just two values are read and z keeps its default. In "-s 2 3 1" the final 1 comes round
        // as an unknown token in the outer loop and is ignored.
        Vec3 val = tok == "-o" ? Vec3{} : Vec3{1, 1, 1};
        std::string_view a = next_token(o), b = next_token(o);
        val.x = to_double(a, val.x);
        val.y = to_double(b, val.y);
        if (tok == "-o")
          t.uv_transform.translation = val;
        else
          t.uv_transform.scale = val;
        // Set only by a value that differs from the identity, and never cleared by a later option.
        t.has_uv_transform = t.has_uv_transform || (tok == "-o" ? !(val == Vec3{}) : !(val == Vec3{1, 1, 1}));
      }
    }
    texture_by_name_.emplace(t.relative_filename, idx);
    return idx;
  }

  // "map_Kd -s 1 1 1 -clamp on path with spaces.png": options, then the
  // rest of the line is the file name.
  static void split_map(std::string_view rest, std::string_view& options, std::string_view& file) {
    // The args value is an upper limit, since the loop below stops early at a token that doesn't
    // look like an argument.
    static constexpr struct {
      std::string_view name;
      int args;
    } kOpts[] = {{"-blendu", 1}, {"-blendv", 1},  {"-bm", 1},  {"-boost", 1}, {"-cc", 1},
                 {"-clamp", 1},  {"-imfchan", 1}, {"-mm", 2},  {"-o", 3},     {"-s", 3},
                 {"-t", 3},      {"-texres", 1},  {"-type", 1}};
    std::string_view s = trim(rest);
    // s only ever loses characters from its front, so its distance from this pointer is later the
    // length of the options text.
    const char* opt_begin = s.data();
    for (;;) {
      std::string_view probe = s;
      std::string_view tok = next_token(probe);
      int args = -1;
      for (const auto& k : kOpts) {
        if (k.name == tok) args = k.args;
      }
      if (args < 0) break;
      s = probe;
      for (int i = 0; i < args; ++i) {
        // Reads ahead on a copy; s moves on only once the token is accepted. With "-s 2 2
        // wood.png" the third read meets "wood.png", stops, and leaves it for the file name.
        std::string_view p2 = s;
        std::string_view a = next_token(p2);
        bool numeric = !a.empty() && (std::isdigit(static_cast<unsigned char>(a[0])) || a[0] == '-' ||
                                      a[0] == '.' || a[0] == '+');
        bool word = a == "on" || a == "off" || a == "r" || a == "g" || a == "b" || a == "m" || a == "l" ||
                    a == "z" || a == "sphere" || a == "cube_top" || a == "cube_bottom" || a == "cube_front" ||
                    a == "cube_back" || a == "cube_left" || a == "cube_right";
        if (a.empty() || (a.starts_with("-") && !numeric) || (!numeric && !word)) break;
        // A leading dash already counted as numeric, so the second character decides: "-.5" and
        // "-1" are values, while "-clamp" begins the next option.
        if (a.starts_with("-") && a.size() > 1 && !std::isdigit(static_cast<unsigned char>(a[1])) &&
            a[1] != '.')
          break;
        s = p2;
      }
    }
    options = std::string_view(opt_begin, static_cast<size_t>(s.data() - opt_begin));
    file = trim(s);
  }

  void parse_mtl() {
    if (opts_.obj_mtl_data.empty()) return;
    // Statements ahead of the first "newmtl" have no material to go to and are dropped.
    uint32_t cur = kNone;
    List<Props> pending;  // props per material, sorted at the end
    for_lines(opts_.obj_mtl_data, joined_, [&](std::string_view line) {
      std::string_view rest = line;
      std::string_view key = next_token(rest);
      if (key.empty() || key.front() == '#') return;
      if (key == "newmtl") {
        cur = material_named(trim(rest));
        return;
      }
      if (cur == kNone) return;
      Material& m = scene_.materials[cur];
      if (key.starts_with("map_") || key == "bump" || key == "norm" || key == "disp" || key == "decal" ||
          key == "refl") {
        std::string_view options, file;
        split_map(rest, options, file);
        if (file.empty()) return;
        uint32_t tex = texture_named(file, options);
        // The key may lie in the joined-line buffer, hence the arena copy.
        mat_textures_[cur].push_back({arena_.text(key), tex});
        return;
      }
      Vec4 v{0, 0, 0, 1};
      std::string_view a = next_token(rest), b = next_token(rest), c = next_token(rest);
      if (a.empty()) return;
      v.x = to_double(a, 0);
      bool three = !b.empty();
      // Missing components repeat the one before: "Kd 0.5" becomes the grey 0.5 0.5 0.5, and "Kd
      // 0.2 0.4" becomes 0.2 0.4 0.4.
      v.y = three ? to_double(b, v.x) : v.x;
      v.z = three ? to_double(c, v.y) : v.x;
      PropType type = (key == "Kd" || key == "Ks" || key == "Ka" || key == "Ke" || key == "Tf")
                          ? PropType::color
                          : PropType::number;
      // Keys outside the colour list keep just their first value, so "Ns 96" is stored as 96, 0,
      // 0, 0.
      if (type == PropType::number) v = {v.x, 0, 0, 0};
      add_prop(m.props, arena_.text(key), type, v);
    });
    // Sorting waits for the last line because a repeated "newmtl" can still add properties to an
    // earlier material.
    for (Material& m : scene_.materials) sort_props(m.props);
  }

  // 1-based, or negative from the end; clamped into the list.
  static uint32_t resolve(std::string_view t, size_t count) {
    int64_t i;
    // Zero is not a valid OBJ index, so it counts as absent, just like an empty or malformed part.
    if (t.empty() || count == 0 || !to_int(t, i) || i == 0) return kNone;
    int64_t n = static_cast<int64_t>(count);
    // With 10 entries read so far, "3" gives 2 and "-1" gives 9; "-20" gives -10, which is clamped
    // to 0.
    int64_t r = i > 0 ? i - 1 : n + i;
    return static_cast<uint32_t>(std::clamp<int64_t>(r, 0, n - 1));
  }

  // Appends the usable corners of one statement to corners_, then records faces over them
  // according to kind. Indices resolve against the list sizes at this moment, so negative ones
  // count back from what has been read so far.
  void add_face(std::string_view rest, int kind, uint32_t material) {
    // kind 0 face, 1 points, 2 polyline
    uint64_t begin = corners_.size();
    for (std::string_view tok = next_token(rest); !tok.empty(); tok = next_token(rest)) {
      size_t s1 = tok.find('/');
      std::string_view a = tok.substr(0, s1), b, c;
      if (s1 != std::string_view::npos) {
        std::string_view r = tok.substr(s1 + 1);
        size_t s2 = r.find('/');
        // "5//7" leaves b empty and c as "7", giving a corner with a normal but no UV; a plain "5"
        // leaves both empty.
        b = r.substr(0, s2);
        if (s2 != std::string_view::npos) c = r.substr(s2 + 1);
      }
      Corner cn{resolve(a, v_.size()), resolve(b, vt_.size()), resolve(c, vn_.size())};
      if (cn.v == kNone) continue;  // a corner without a position is skipped
      corners_.push_back(cn);
    }
    uint64_t n = corners_.size() - begin;
    // Counts statements that left no usable corner. They add no face.
    if (n == 0) ++scene_.metadata.obj_unreadable_faces;
    if (n >= UINT32_MAX)
      fail(ErrorType::memory_limit, "OBJ face with %llu corners", static_cast<unsigned long long>(n));
    if (kind == 0) {
      if (n > 0) faces_.push_back({begin, static_cast<uint32_t>(n), material});
    } else if (kind == 1) {
      for (uint64_t k = 0; k < n; ++k) faces_.push_back({begin + k, 1, material});
    } else {
      // A polyline with a single usable corner is kept as a point, since it has no segment.
      if (n == 1) faces_.push_back({begin, 1, material});
      // "l 1 2 3" adds the pairs 1-2 and 2-3 behind its three original corners, which no face then
      // refers to. Testing k + 1 < n also keeps n = 0 out of the loop, where an unsigned n - 1
      // would wrap.
      for (uint64_t k = 0; k + 1 < n; ++k) {
        // Segments share corners: copy the pair.
        faces_.push_back({corners_.size(), 2, material});
        corners_.push_back(corners_[begin + k]);
        corners_.push_back(corners_[begin + k + 1]);
      }
    }
  }

  // `name` may point into the joined-line buffer: it is copied.
  void start_group(std::string_view raw_name) {
    std::string_view name = arena_.text(raw_name);
    // No face has arrived since the last group opened, so "o Car" directly followed by "g Body"
    // yields one group called Body.
    if (!groups_.empty() && groups_.back().face_begin == faces_.size()) {
      groups_.back().name = name;  // empty group: renamed
      return;
    }
    if (!groups_.empty()) groups_.back().face_end = faces_.size();
    groups_.push_back({name, faces_.size(), faces_.size()});
  }

  // One quick pass counting statements, so that the lists are reserved once.
  void reserve_lists() {
    // These counts are only capacity hints. Continued lines and the copied polyline corners aren't
    // fully counted, and the lists grow as needed.
    uint64_t nv = 0, nvt = 0, nvn = 0, nf = 0, nc = 0;
    const char* p = reinterpret_cast<const char*>(data_.data());
    const char* end = p + data_.size();
    while (p < end) {
      const char* e = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      if (e == nullptr) e = end;
      while (p < e && is_space(*p)) ++p;
      if (e - p >= 2 && p[0] == 'v') {
        nv += p[1] == ' ' || p[1] == '\t';
        nvt += p[1] == 't';
        nvn += p[1] == 'n';
      } else if (e - p >= 2 && (p[0] == 'f' || p[0] == 'l' || p[0] == 'p') && is_space(p[1])) {
        ++nf;
        // Counts places where a blank is followed by a non-blank, which is the number of corners:
        // "f 1 2 3" gives 3.
        for (const char* q = p + 1; q < e; ++q) nc += is_space(q[0]) && q + 1 < e && !is_space(q[1]);
      }
      p = e + 1;
    }
    v_.reserve(nv);
    vt_.reserve(nvt);
    vn_.reserve(nvn);
    faces_.reserve(nf);
    corners_.reserve(nc);
  }

  void parse_obj() {
    reserve_lists();
    // Stays in force across "o" and "g" lines until the next "usemtl".
    uint32_t material = kNone;
    // An unnamed group is open from the start, so faces ahead of any "o" or "g" have a home. If
    // there are none, the first such line renames it.
    groups_.push_back({{}, 0, 0});
    for_lines(data_, joined_, [&](std::string_view line) {
      std::string_view rest = line;
      std::string_view key = next_token(rest);
      if (key.empty() || key.front() == '#') return;
      if (key == "v") {
        std::string_view x = next_token(rest), y = next_token(rest), z = next_token(rest);
        std::string_view r = next_token(rest), g = next_token(rest), b = next_token(rest);
        v_.push_back({to_double(x, 0), to_double(y, 0), to_double(z, 0)});
        // Colour needs all six values; a lone fourth value, as in "v x y z w", is ignored.
        if (!b.empty()) {
          any_color_ = true;
          // Growing to the size of v_ fills earlier uncoloured vertices with white. If the third
          // vertex is the first with a colour, entries 0 and 1 become white and entry 2 is set
          // next.
          vc_.resize(v_.size(), Vec4{1, 1, 1, 1});
          vc_.back() = {to_double(r, 1), to_double(g, 1), to_double(b, 1), 1};
        }
      } else if (key == "vt") {
        std::string_view u = next_token(rest), v = next_token(rest);
        vt_.push_back({to_double(u, 0), to_double(v, 0)});
      } else if (key == "vn") {
        std::string_view x = next_token(rest), y = next_token(rest), z = next_token(rest);
        vn_.push_back({to_double(x, 0), to_double(y, 0), to_double(z, 0)});
      } else if (key == "f") {
        add_face(rest, 0, material);
      } else if (key == "p") {
        add_face(rest, 1, material);
      } else if (key == "l") {
        add_face(rest, 2, material);
      } else if (key == "o" || key == "g") {
        start_group(trim(rest));
      } else if (key == "usemtl") {
        material = material_named(trim(rest));
      } else if (key == "mtllib" && scene_.metadata.obj_material_library.empty()) {
        // Only the name is recorded, and the first non-empty one wins; the material text itself
        // comes from the options.
        scene_.metadata.obj_material_library = arena_.text(trim(rest));
      }
    });
    // Closes the last group, which no later "o" or "g" line has ended.
    groups_.back().face_end = faces_.size();
    // Uncoloured vertices after the last coloured one still need entries, because build indexes
    // vc_ by position index.
    if (any_color_) vc_.resize(v_.size(), Vec4{1, 1, 1, 1});
  }

  void build() {
    // The root has to be node 0: mesh nodes name 0 as their parent and are added to its children.
    scene_.nodes.emplace_back();
    scene_.nodes[0].is_root = true;
    scene_.nodes[0].element_id = 0;
    scene_.nodes[0].typed_id = 0;
    bool blender = false;
    for (uint32_t i = 0; i < scene_.materials.size(); ++i) {
      map_material(scene_.materials[i], mat_textures_[i], blender, true);
    }
    // Maps a file-wide position to its vertex number in the current mesh. It is allocated once for
    // all groups and is entirely kNone whenever a group starts.
    List<uint32_t> local_of(v_.size(), kNone);
    List<uint32_t> touched;
    size_t used_groups = 0;
    for (const Group& g : groups_) used_groups += g.face_end > g.face_begin;
    const bool single_group = used_groups == 1;
    for (const Group& g : groups_) {
      // A group without faces produces neither a mesh nor a node.
      if (g.face_end <= g.face_begin) continue;
      uint32_t mesh_index = static_cast<uint32_t>(scene_.meshes.size());
      scene_.meshes.emplace_back();
      Mesh& mesh = scene_.meshes.back();
      mesh.name = g.name;
      mesh.element_id = element_counter_++;
      mesh.typed_id = mesh_index;
      // Held by pointer, so the lists inside stay at the same address even if the meshes
      // themselves are moved.
      mesh.storage = std::make_unique<MeshStorage>();
      MeshStorage& st = *mesh.storage;
      // Material slots in order of use.
      List<uint32_t> slot_of_material(scene_.materials.size(), kNone);
      uint64_t ncorners = 0;
      bool has_uv = false, has_normal = false;
      for (uint64_t f = g.face_begin; f < g.face_end; ++f) {
        const FaceRec& fr = faces_[f];
        ncorners += fr.num;
        // Slots are numbered per mesh at first use: faces with materials 4, 1, 4 give
        // mesh.materials {4, 1} and slots 0, 1, 0.
        if (fr.material != kNone && slot_of_material[fr.material] == kNone) {
          slot_of_material[fr.material] = static_cast<uint32_t>(mesh.materials.size());
          mesh.materials.push_back(fr.material);
        }
        for (uint32_t k = 0; k < fr.num; ++k) {
          has_uv |= corners_[fr.corner_begin + k].vt != kNone;
          has_normal |= corners_[fr.corner_begin + k].vn != kNone;
        }
      }
      // Face starts and vertex numbers are stored in 32 bits, so a larger mesh is refused before
      // anything is narrowed.
      if (ncorners >= UINT32_MAX)
        fail(ErrorType::memory_limit, "OBJ mesh with %llu corners",
             static_cast<unsigned long long>(ncorners));
      mesh.vertex_indices.reserve(ncorners);
      mesh.vertices.reserve(std::min<uint64_t>(ncorners, v_.size()));
      mesh.faces.reserve(g.face_end - g.face_begin);
      mesh.face_material.reserve(g.face_end - g.face_begin);
      // Reserved up front because uv_ix points into this list; growing it for the normal indices
      // could otherwise move the UV list away.
      st.index_lists.reserve(3);
      List<uint32_t>* uv_ix = nullptr;
      List<uint32_t>* n_ix = nullptr;
      if (has_uv) {
        st.index_lists.emplace_back();
        uv_ix = &st.index_lists.back();
        uv_ix->reserve(ncorners);
      }
      if (has_normal) {
        st.index_lists.emplace_back();
        n_ix = &st.index_lists.back();
        n_ix->reserve(ncorners);
      }
      touched.clear();
      for (uint64_t f = g.face_begin; f < g.face_end; ++f) {
        const FaceRec& fr = faces_[f];
        mesh.faces.push_back({static_cast<uint32_t>(mesh.vertex_indices.size()), fr.num});
        // Faces without a material also get slot 0, so that slot can occur while mesh.materials is
        // empty.
        uint32_t slot = fr.material == kNone ? 0 : slot_of_material[fr.material];
        mesh.face_material.push_back(slot);
        for (uint32_t k = 0; k < fr.num; ++k) {
          const Corner& c = corners_[fr.corner_begin + k];
          uint32_t& local = local_of[c.v];
          // Vertices are numbered at first use: position indices 7, 2, 9 and then 9, 2, 4 become
          // 0, 1, 2 and 2, 1, 3, with touched holding 7, 2, 9, 4.
          if (local == kNone) {
            local = static_cast<uint32_t>(mesh.vertices.size());
            mesh.vertices.push_back(v_[c.v]);
            touched.push_back(c.v);
          }
          mesh.vertex_indices.push_back(local);
          // Corners without a UV or normal point one past the values: a zero entry.
          if (uv_ix) uv_ix->push_back(c.vt != kNone ? c.vt : static_cast<uint32_t>(vt_.size()));
          if (n_ix) n_ix->push_back(c.vn != kNone ? c.vn : static_cast<uint32_t>(vn_.size()));
        }
      }
      if (has_uv) {
        st.uvs.emplace_back();
        List<Vec2>& uvs = st.uvs.back();
        if (single_group) {
          // Moving has to come after the index loop above, which reads vt_.size() for corners
          // without a UV.
          uvs = std::move(vt_);  // the only user: no copy
        } else {
          // UV indices stay file-wide, unlike positions, so each mesh with UVs takes the full list
          // plus one entry.
          uvs.reserve(vt_.size() + 1);
          uvs.assign(vt_.begin(), vt_.end());
        }
        // This is the zero entry at index vt_.size(): with 4 UVs, corners lacking one use index 4.
        // It is added before the view is taken, since appending may move the data.
        uvs.push_back({});
        UvSet set;
        set.name = {};
        set.vertex_uv = {true, {uvs.data(), uvs.size()}, {uv_ix->data(), uv_ix->size()}};
        mesh.uv_sets.push_back(set);
        mesh.vertex_uv = set.vertex_uv;
      }
      if (has_normal) {
        if (single_group) {
          st.normals = std::move(vn_);
        } else {
          st.normals.reserve(vn_.size() + 1);
          st.normals.assign(vn_.begin(), vn_.end());
        }
        st.normals.push_back({});
        mesh.vertex_normal = {true, {st.normals.data(), st.normals.size()}, {n_ix->data(), n_ix->size()}};
      }
      if (any_color_) {
        st.colors.reserve(mesh.vertices.size());
        // touched has the order of mesh.vertices, so colours line up with local vertex numbers and
        // can share vertex_indices.
        for (uint32_t gi : touched) st.colors.push_back(vc_[gi]);
        mesh.vertex_color = {true,
                             {st.colors.data(), st.colors.size()},
                             {mesh.vertex_indices.data(), mesh.vertex_indices.size()}};
      }
      // Resets just the entries this mesh used, which costs less than clearing the whole map. Left
      // in place, they would make the next mesh reuse vertex numbers that belong to this one.
      for (uint32_t gi : touched) local_of[gi] = kNone;
      // Its node.
      uint32_t ni = static_cast<uint32_t>(scene_.nodes.size());
      scene_.nodes.emplace_back();
      Node& node = scene_.nodes.back();
      node.name = mesh.name;
      node.element_id = element_counter_++;
      node.typed_id = ni;
      node.parent = 0;
      node.attrib_type = AttribType::mesh;
      node.mesh = mesh_index;
      node.materials.assign(mesh.materials.begin(), mesh.materials.end());
      // The root is looked up again here because adding the node may have moved the list.
      scene_.nodes[0].children.push_back(ni);
      mesh.instances.push_back(ni);
    }
  }
};

}  // namespace

// Entry point. scene.storage must already exist, because the builder binds to its arena on
// construction. The builder refers to data and options only during this call.
void build_obj_scene(std::span<const uint8_t> data, const LoadOptions& options, Scene& scene) {
  ObjBuilder b(data, options, scene);
  b.run();
}

}  // namespace rovuvirod::platform::fbx
