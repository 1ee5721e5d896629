// FBX record tree -> Scene: objects, properties and templates, connections,
// the node graph (cycles cut, depth bounded), meshes with their layer
// elements, deformers, materials, textures, cameras, lights, animation and
// the file's settings. Conversion happens afterwards (finish.cpp).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <tuple>

#include "build_internal.h"

namespace rovuvirod::platform::fbx {
namespace {

// Turns a parsed FBX record tree into a Scene in several passes. Objects and connections are first
// collected by id, then each object becomes a scene element or a helper entry, then connections
// are resolved, the node tree is built, and last come the links that need finished nodes. Between
// passes, objects refer to each other by kind and list index, because the lists still grow. Files
// below version 7000 may name objects instead of numbering them, so names are mapped to made-up
// ids, and their animation is read from takes after the nodes exist.
constexpr double kTicksPerSecond = 46186158000.0;

// Accepts the null that a missing value yields and returns an empty view for it and for
// non-strings, so callers can pass doc_.value(...) straight in.
std::string_view sv(const DValue* v) {
  return v != nullptr && v->kind == VKind::string ? v->str() : std::string_view{};
}

// Matching is case-sensitive, and an unknown type counts as a plain number. read_props may still
// turn such a number into a color by its label.
PropType prop_type_of(std::string_view t) {
  if (t == "bool" || t == "Bool") return PropType::boolean;
  if (t == "int" || t == "Integer" || t == "enum" || t == "Enum" || t == "ULongLong" || t == "KTime" ||
      t == "Time" || t == "Short" || t == "short")
    return PropType::integer;
  if (t == "Lcl Translation") return PropType::translation;
  if (t == "Lcl Rotation") return PropType::rotation;
  if (t == "Lcl Scaling") return PropType::scaling;
  if (t == "Vector3D" || t == "Vector" || t == "Vector3") return PropType::vector;
  if (t == "Color" || t == "ColorRGB") return PropType::color;
  if (t == "ColorAndAlpha" || t == "ColorRGBA") return PropType::color_with_alpha;
  if (t == "KString" || t == "String" || t == "charptr" || t == "Url" || t == "XRefUrl")
    return PropType::string;
  if (t == "DateTime") return PropType::date_time;
  if (t == "Blob") return PropType::blob;
  if (t == "Compound") return PropType::compound;
  if (t == "object" || t == "Reference") return PropType::reference;
  if (t == "Distance") return PropType::distance;
  return PropType::number;
}

// kind tells which list index refers to: models_, attrs_, videos_, layered_ and curve_nodes_ for
// helpers, or the matching scene list for the rest. The text fields are views into the document,
// which must outlive the object.
struct Obj {
  enum Kind : uint8_t {
    none,
    model,
    attribute,
    mesh,
    shape,
    material,
    texture,
    layered,
    video,
    skin,
    cluster,
    blend,
    channel,
    stack,
    layer,
    curve_node,
    curve,
  };
  uint64_t id = 0;
  std::string_view type, cls, name;
  const DNode* node = nullptr;
  Kind kind = none;
  uint32_t index = kNone;
};

// Working state of a model until it becomes a node. parent and children are positions in models_;
// node stays kNone until build_nodes, which also moves props out, so later code must read the
// properties from the node.
struct ModelInfo {
  uint32_t obj = kNone;
  uint32_t parent = kNone;  // model index, kNone = root
  // Holds a position in attrs_. model6_attributes sets the top bit on it, and fill_node masks that
  // bit off before use.
  uint32_t attr = kNone;    // obj index of its attribute (or itself in FBX 6)
  uint32_t mesh = kNone;
  List<uint32_t> materials;
  List<uint32_t> children;
  uint32_t node = kNone;
  Props props;
  String name;
};

// index points into the camera, light or bone list according to type. It stays kNone for types
// without a list, such as empty, lod_group and marker.
struct AttrInfo {
  AttribType type = AttribType::none;
  uint32_t index = kNone;  // camera, light or bone
};

// The file names are views into the document, while content is copied to the arena by read_video.
// finish_links copies the names when a texture takes them over.
struct VideoInfo {
  std::span<const uint8_t> content;
  std::span<const uint8_t> filename, relative;
};

// Matrices as stored in the file, one entry per skin cluster at the same index as in
// scene_.skin_clusters. The flags tell a stored matrix from a default one.
struct ClusterRaw {
  bool has_transform = false, has_link = false;
  Matrix transform, link;
  uint32_t skin = kNone;
};

// A curve node has two kinds of connections, to layers and to a property. The layers are gathered
// here and the properties in curve_targets_; finish_links joins the two.
struct CurveNodeInfo {
  uint32_t value = kNone;  // AnimValue index
  List<uint32_t> layers;
};

// Reads four columns of four numbers and drops the fourth of each, so the translation comes from
// elements 12 to 14. Fewer than 16 numbers give a default matrix, so callers that must know test
// the count themselves.
Matrix matrix_from_16(const List<double>& m) {
  Matrix r;
  if (m.size() < 16) return r;
  for (int c = 0; c < 4; ++c) r.cols[c] = {m[c * 4 + 0], m[c * 4 + 1], m[c * 4 + 2]};
  return r;
}

bool all_finite(const Matrix& m) {
  for (const Vec3& c : m.cols) {
    if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.z)) return false;
  }
  return true;
}

// Lenient base64 (ASCII FBX splits content into several strings).
void base64_append(std::string_view s, List<uint8_t>& out, uint32_t& acc, int& bits) {
  // acc and bits live with the caller, so a group split over two strings still decodes. For "TW"
  // the 12 bits 1238 yield 1238 >> 4 = 77, the byte 'M', and leave 4 bits for the next character.
  // Padding and line breaks fall into the skipped case.
  for (char c : s) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+')
      v = 62;
    else if (c == '/')
      v = 63;
    else
      continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
}

// Does its work in one run(). Several helper lists run parallel to scene lists, so an entry added
// to one needs its counterpart in the other.
class Builder {
 public:
  Builder(const Doc& doc, const LoadOptions& opts, Scene& scene)
      : doc_(doc), opts_(opts), scene_(scene), arena_(scene.storage->arena) {}

  void run() {
    const DNode& top = doc_.nodes[0];
    // Comes first because it sets v7_, which decides how objects, attributes and takes are read.
    read_metadata(top);
    // Must precede make_elements, where each element takes a pointer to its type's template as its
    // defaults.
    read_templates(top);
    read_settings(top);
    if (const DNode* objects = doc_.child(top, "Objects")) collect_objects(*objects);
    if (const DNode* conns = doc_.child(top, "Connections")) read_connections(*conns);
    // Needs the name map from collect_objects, since a pose may refer to its models by name.
    read_poses();
    make_elements();
    // Every connection end must have its kind and index before the connections are resolved.
    link();
    build_nodes();
    finish_links();
    // Runs after build_nodes because the animated properties are stored under the element ids of
    // nodes.
    if (!v7_) read_takes(top);
    // Comes last so that stacks made from takes can be chosen too.
    read_active_stack(top);
  }

 private:
  const Doc& doc_;
  const LoadOptions& opts_;
  Scene& scene_;
  Arena& arena_;
  bool v7_ = true;

  // Filled by collect_objects and not resized afterwards, so the pointers returned by find() stay
  // valid in the later passes.
  List<Obj> objs_;
  Map<uint64_t, uint32_t> by_id_;
  Map<std::string_view, uint64_t> by_name6_;  // FBX 6 full names
  struct Conn {
    uint64_t src, dst;
    std::string_view prop;
  };
  // Kept in file order. link() often lets the first connection win, so this order decides the
  // result.
  List<Conn> conns_;
  // The key is the bare object type; the value is the position of the first template read for that
  // type.
  Map<std::string_view, uint32_t> template_index_;  // "Model|FbxNode" style keys point into templates
  List<ModelInfo> models_;
  List<AttrInfo> attrs_;
  List<VideoInfo> videos_;
  List<List<uint32_t>> layered_;  // texture indices of each layered texture
  // Parallel to scene_.skin_clusters.
  List<ClusterRaw> clusters_raw_;
  List<CurveNodeInfo> curve_nodes_;
  // Parallel to scene_.blend_channels; finish_links goes back to these records for the in-between
  // weights.
  List<const DNode*> channel_nodes_;
  // Parallel to scene_.materials.
  List<List<TextureBinding>> mat_textures_;
  Map<uint64_t, Matrix> bind_pose_;  // model id -> world matrix at bind time
  // Scratch list shared by the readers; its content lasts until the next read into it.
  List<double> tmp_reals_;
  List<int64_t> tmp_ints_;

  // ---- properties --------------------------------------------------------

  void read_props(const DNode& owner, Props& out, const Props* defaults) {
    out.defaults = defaults;
    const DNode* block = doc_.child(owner, "Properties70");
    bool p70 = block != nullptr;
    if (block == nullptr) block = doc_.child(owner, "Properties60");
    if (block == nullptr) return;
    uint32_t count = 0;
    // Counts the entries first so that the list is allocated once at its needed size.
    for_children(doc_, *block, [&](const DNode&) { ++count; });
    out.props.reserve(count);
    for_children(doc_, *block, [&](const DNode& p) {
      auto vs = doc_.vals(p);
      // Index of the first value. A Properties70 entry holds name, type, label, flags and then
      // values, so values start at 4 and flags sit at 3; Properties60 has no label, so values
      // start at 3 and flags sit at 2.
      size_t first = p70 ? 4 : 3;
      if (vs.size() < 2 || vs[0].kind != VKind::string) return;
      Prop prop;
      prop.name = arena_.text(vs[0].str());
      std::string_view type = sv(&vs[1]);
      prop.type = prop_type_of(type);
      if (p70 && vs.size() > 2 && prop.type == PropType::number) {
        // "Number" props carry their meaning in the label ("A", "A+U" flags next).
        std::string_view label = sv(&vs[2]);
        if (label == "Color") prop.type = PropType::color;
      }
      std::string_view flags = vs.size() > first - 1 ? sv(&vs[first - 1]) : std::string_view{};
      if (flags.find('U') != std::string_view::npos) prop.flags |= kPropUser;
      int comp = 0;
      for (size_t k = first; k < vs.size(); ++k) {
        const DValue& v = vs[k];
        if (v.is_number()) {
          // The first number is also kept as an integer. A 64-bit time would lose low digits if it
          // went through a double.
          if (comp == 0) prop.value_int = v.kind == VKind::integer ? v.i : v.as_int();
          double d = v.as_real();
          if (comp == 0)
            prop.value_vec4.x = d;
          else if (comp == 1)
            prop.value_vec4.y = d;
          else if (comp == 2)
            prop.value_vec4.z = d;
          else if (comp == 3)
            prop.value_vec4.w = d;
          ++comp;
        } else if (v.kind == VKind::string) {
          // Raw bytes and blob properties are copied as they are. For text, the first non-empty
          // string is kept and later ones are ignored.
          if (v.type == 'R' || prop.type == PropType::blob) {
            prop.value_blob = arena_.copy(v.bytes);
          } else if (prop.value_str.empty()) {
            prop.value_str = arena_.text(v.str());
            if (prop.type == PropType::boolean || prop.type == PropType::integer) {
              // FBX 6 writes some flags as "Y"/"N"... keep the text only.
            }
          }
        } else if (v.kind == VKind::array && v.type == 'b') {
          // unused
        }
      }
      // Booleans are normalized, so a stored 5 reads as 1.0 through the real-valued side.
      if (prop.type == PropType::boolean) prop.value_vec4.x = prop.value_int != 0 ? 1.0 : 0.0;
      out.props.push_back(prop);
    });
    sort_props(out);
  }

  const Props* template_for(std::string_view type, std::string_view tmpl_class) {
    // Templates are keyed by the object record type ("Model") and class
    // ("FbxNode"); objects are matched by type, first template wins.
    (void)tmpl_class;
    auto it = template_index_.find(type);
    return it == template_index_.end() ? nullptr : &scene_.storage->templates[it->second];
  }

  void read_templates(const DNode& top) {
    const DNode* defs = doc_.child(top, "Definitions");
    if (defs == nullptr) return;
    uint32_t count = 0;
    for_children(doc_, *defs, [&](const DNode& ot) {
      if (ot.name != "ObjectType") return;
      for_children(doc_, ot, [&](const DNode& pt) { count += pt.name == "PropertyTemplate"; });
    });
    auto& templates = scene_.storage->templates;
    // Elements keep pointers into this list as their defaults, so it must not reallocate. The
    // count pass gives the exact size, and the size test below keeps the list within it.
    templates.reserve(count);
    for_children(doc_, *defs, [&](const DNode& ot) {
      if (ot.name != "ObjectType") return;
      std::string_view type = sv(doc_.value(ot, 0));
      for_children(doc_, ot, [&](const DNode& pt) {
        if (pt.name != "PropertyTemplate" || templates.size() >= count) return;
        templates.emplace_back();
        read_props(pt, templates.back(), nullptr);
        if (!template_index_.contains(type))
          template_index_.emplace(type, static_cast<uint32_t>(templates.size() - 1));
      });
    });
  }

  // ---- FBX 6 takes -------------------------------------------------------------

  // "Key:" lists of FBX 6: time, value, interpolation letter, then what the
  // letter carries (a constant's mode letter; a cubic's tangent mode, two
  // slopes and a weight mode with its weights). Anything unexpected ends the
  // curve at the keys read so far.
  void read_keys6(const DNode& channel, AnimCurve& curve) {
    const DNode* keys = doc_.child(channel, "Key");
    if (keys == nullptr) return;
    auto vs = doc_.vals(*keys);
    List<double> flat;
    if (vs.size() == 1 && vs[0].kind == VKind::array) {  // all numbers: linear pairs without letters
      // Numbers are taken in pairs of ticks and value: 0, 5, 46186158000, 7 gives value 5 at 0 s
      // and 7 at 1 s. An odd last number is ignored.
      doc_.reals(*keys, flat);
      for (size_t k = 0; k + 1 < flat.size(); k += 2) {
        curve.keyframes.push_back({flat[k] / kTicksPerSecond, flat[k + 1]});
      }
      return;
    }
    size_t i = 0;
    // Advances only when the next value is a number, so a mismatch leaves the position for another
    // attempt. word() does the same for strings.
    auto number = [&](double& out) {
      if (i >= vs.size() || !vs[i].is_number()) return false;
      out = vs[i++].as_real();
      return true;
    };
    auto word = [&]() -> std::string_view {
      if (i >= vs.size() || vs[i].kind != VKind::string) return {};
      return vs[i++].str();
    };
    double ignored;
    while (i < vs.size()) {
      Keyframe kf;
      double ticks;
      // Without a time and a value there is no key to build, so the curve ends here with the keys
      // it has.
      if (!number(ticks) || !number(kf.value)) break;
      kf.time = ticks / kTicksPerSecond;
      std::string_view type = word();
      if (type == "C") {
        kf.interpolation = Interpolation::constant_prev;
        // The constant's mode letter is consumed so that the next key starts at its time; the mode
        // itself is not used.
        if (i < vs.size() && vs[i].kind == VKind::string) word();
      } else if (type == "U") {
        kf.interpolation = Interpolation::cubic;
        std::string_view mode = word();
        if (!mode.empty()) {
          double right = 0, left = 0;
          if (number(right)) {
            kf.slope_right = right;
            // The second slope belongs to the left side of the next key. It waits in next_left6_,
            // moves to prev_next_left6_ once this key is stored, and is picked up when the next
            // key is.
            if (number(left)) next_left6_ = left;
          }
          std::string_view weights = word();
          if (weights == "a" || weights == "w") {
            // The weights are read past but not used, which keeps the position in step with the
            // list.
            number(ignored);
            number(ignored);
          }
        }
      } else if (type == "T") {
        kf.interpolation = Interpolation::cubic;
        // The three numbers of this key type are skipped, so its slopes keep their defaults.
        for (int k = 0; k < 3; ++k) number(ignored);
      } else if (type != "L") {
        kf.interpolation = Interpolation::linear;
        if (type.empty()) {
          // A pair without a letter: keep it as linear.
        }
      }
      if (!std::isfinite(kf.time) || !std::isfinite(kf.value)) continue;
      if (!curve.keyframes.empty()) {
        // Evaluation searches keys by time, so a key that goes back in time is dropped.
        if (kf.time < curve.keyframes.back().time) continue;
        kf.slope_left = prev_next_left6_;
      }
      prev_next_left6_ = next_left6_;
      next_left6_ = 0;
      curve.keyframes.push_back(kf);
    }
    // Clears the carried slopes so that the next curve does not start with those of this one.
    prev_next_left6_ = next_left6_ = 0;
  }
  double next_left6_ = 0, prev_next_left6_ = 0;

  // Builds one stack with one layer per take, then walks model, "Transform", T/R/S and X/Y/Z
  // channels down to the key lists. Each T, R or S channel becomes an AnimValue with up to three
  // curves.
  void read_takes(const DNode& top) {
    const DNode* takes = doc_.child(top, "Takes");
    if (takes == nullptr) return;
    for_children(doc_, *takes, [&](const DNode& take) {
      if (take.name != "Take") return;
      Obj so;
      so.name = sv(doc_.value(take, 0));
      AnimStack& st = add_element(scene_.anim_stacks, so, nullptr, nullptr);
      uint32_t stack_index = static_cast<uint32_t>(scene_.anim_stacks.size() - 1);
      if (const DNode* lt = doc_.child(take, "LocalTime")) {
        const DValue* a = doc_.value(*lt, 0);
        const DValue* b = doc_.value(*lt, 1);
        if (a && b && a->is_number() && b->is_number()) {
          double t0 = a->as_real() / kTicksPerSecond, t1 = b->as_real() / kTicksPerSecond;
          // The stack keeps its default range unless both times are finite and in order. Baking
          // then falls back on the span of the keys.
          if (std::isfinite(t0) && std::isfinite(t1) && t1 > t0) {
            st.time_begin = t0;
            st.time_end = t1;
          }
        }
      }
      Obj lo;
      lo.name = "Layer";
      AnimLayer& layer = add_element(scene_.anim_layers, lo, nullptr, nullptr);
      layer.additive = false;
      uint32_t layer_index = static_cast<uint32_t>(scene_.anim_layers.size() - 1);
      scene_.anim_stacks[stack_index].layers.push_back(layer_index);
      for_children(doc_, take, [&](const DNode& m) {
        if (m.name != "Model") return;
        // Models are found by their full record name, class prefix included, as collect_objects
        // stored it.
        auto it = by_name6_.find(sv(doc_.value(m, 0)));
        if (it == by_name6_.end()) return;
        Obj* o = find(it->second);
        if (o == nullptr || o->kind != Obj::model || models_[o->index].node == kNone) return;
        uint32_t element = scene_.nodes[models_[o->index].node].element_id;
        const DNode* transform = nullptr;
        for_children(doc_, m, [&](const DNode& c) {
          if (c.name == "Channel" && sv(doc_.value(c, 0)) == "Transform") transform = &c;
        });
        if (transform == nullptr) return;
        for_children(doc_, *transform, [&](const DNode& trs) {
          if (trs.name != "Channel") return;
          std::string_view which = sv(doc_.value(trs, 0));
          std::string_view prop = which == "T"   ? "Lcl Translation"
                                  : which == "R" ? "Lcl Rotation"
                                  : which == "S" ? "Lcl Scaling"
                                                 : "";
          if (prop.empty()) return;
          Obj vo;
          vo.name = which;
          AnimValue& av = add_element(scene_.anim_values, vo, nullptr, nullptr);
          uint32_t value_index = static_cast<uint32_t>(scene_.anim_values.size() - 1);
          bool any = false;
          for_children(doc_, trs, [&](const DNode& axis) {
            if (axis.name != "Channel") return;
            std::string_view a = sv(doc_.value(axis, 0));
            int comp = a == "X" ? 0 : a == "Y" ? 1 : a == "Z" ? 2 : -1;
            if (comp < 0) return;
            double def = 0;
            if (const DNode* d = doc_.child(axis, "Default")) {
              if (const DValue* v = doc_.value(*d, 0); v && v->is_number()) def = v->as_real();
            }
            // The default is stored even when the axis has no keys, because evaluation uses it for
            // components without a curve.
            double* slot = comp == 0   ? &scene_.anim_values[value_index].default_value.x
                           : comp == 1 ? &scene_.anim_values[value_index].default_value.y
                                       : &scene_.anim_values[value_index].default_value.z;
            *slot = std::isfinite(def) ? def : 0;
            Obj co;
            AnimCurve& curve = add_element(scene_.anim_curves, co, nullptr, nullptr);
            read_keys6(axis, curve);
            if (curve.keyframes.empty()) {
              // An axis without keys leaves no curve behind. Its element id stays used up, so ids
              // are unique but can have gaps.
              scene_.anim_curves.pop_back();
              return;
            }
            scene_.anim_values[value_index].curves[comp] =
                static_cast<uint32_t>(scene_.anim_curves.size() - 1);
            any = true;
          });
          (void)av;
          // A channel without a single curve is not attached to the layer, and its property keeps
          // the static value.
          if (any) {
            scene_.anim_layers[layer_index].anim_props.push_back({element, arena_.text(prop), value_index});
          }
        });
      });
      AnimLayer& l = scene_.anim_layers[layer_index];
      // Same order as finish_links gives other layers. It is repeated here because takes are read
      // after that pass.
      std::stable_sort(l.anim_props.begin(), l.anim_props.end(), [](const AnimProp& a, const AnimProp& b) {
        return a.element_id != b.element_id ? a.element_id < b.element_id : a.prop_name < b.prop_name;
      });
    });
    // The current take is the default stack.
    if (const DNode* cur = doc_.child(*takes, "Current")) active6_ = sv(doc_.value(*cur, 0));
  }
  std::string_view active6_;

  // ---- header, settings ---------------------------------------------------

  void read_metadata(const DNode& top) {
    Metadata& md = scene_.metadata;
    md.file_format = FileFormat::fbx;
    md.ascii = doc_.ascii;
    md.version = doc_.version;
    v7_ = doc_.version >= 7000;
    const DNode* ext = doc_.child(top, "FBXHeaderExtension");
    std::string_view creator;
    if (const DNode* c = doc_.child(top, "Creator")) creator = sv(doc_.value(*c, 0));
    // The top-level record wins; the header extension serves as fallback.
    if (creator.empty() && ext != nullptr) {
      if (const DNode* c = doc_.child(*ext, "Creator")) creator = sv(doc_.value(*c, 0));
    }
    md.creator = arena_.text(creator);
    const DNode* info = ext != nullptr ? doc_.child(*ext, "SceneInfo") : nullptr;
    if (info == nullptr) info = doc_.child(top, "SceneInfo");
    if (info != nullptr) {
      Props props;
      read_props(*info, props, nullptr);
      md.original_application = {prop_str(props, "Original|ApplicationVendor"),
                                 prop_str(props, "Original|ApplicationName"),
                                 prop_str(props, "Original|ApplicationVersion")};
      md.latest_application = {prop_str(props, "LastSaved|ApplicationVendor"),
                               prop_str(props, "LastSaved|ApplicationName"),
                               prop_str(props, "LastSaved|ApplicationVersion")};
    }
    // The exporter has effects later on: cluster_matrix reads bind matrices differently for
    // Blender, and map_material is told about it too.
    if (creator.find("Blender") != std::string_view::npos) {
      md.exporter = doc_.ascii ? Exporter::blender_ascii : Exporter::blender_binary;
    } else if (creator.starts_with("FBX SDK") || creator.starts_with("FBX SDK/FBX Plugins")) {
      md.exporter = Exporter::fbx_sdk;
    } else if (creator.find("MotionBuilder") != std::string_view::npos) {
      md.exporter = Exporter::motion_builder;
    }
  }

  void read_settings(const DNode& top) {
    // Settings may stand at the top level or among the objects, so both places are searched.
    const DNode* gs = doc_.child(top, "GlobalSettings");
    if (gs == nullptr) {
      if (const DNode* objects = doc_.child(top, "Objects")) gs = doc_.child(*objects, "GlobalSettings");
    }
    SceneSettings& st = scene_.settings;
    if (gs != nullptr) read_props(*gs, st.props, nullptr);
    auto axis = [&](const char* name, const char* sign_name, int def_axis) {
      // Packs axis and sign into one number, axis * 2 plus 1 when negative: axis 1 with sign -1
      // gives 3. CoordinateAxis must list its values in that order. An axis outside 0..2 becomes
      // unknown.
      int64_t a = prop_int(st.props, name, def_axis);
      int64_t s = prop_int(st.props, sign_name, 1);
      if (a < 0 || a > 2) return CoordinateAxis::unknown;
      return static_cast<CoordinateAxis>(a * 2 + (s < 0 ? 1 : 0));
    };
    st.axes.right = axis("CoordAxis", "CoordAxisSign", 0);
    st.axes.up = axis("UpAxis", "UpAxisSign", 1);
    st.axes.front = axis("FrontAxis", "FrontAxisSign", 2);
    double factor = prop_real(st.props, "UnitScaleFactor", 1.0);
    // The factor counts centimetres per file unit, so 1 becomes 0.01 and 2.54 becomes 0.0254. A
    // zero, negative or non-finite factor gives 0, which stands for no usable unit.
    st.unit_meters = std::isfinite(factor) && factor > 0 ? factor / 100.0 : 0.0;
    int64_t mode = prop_int(st.props, "TimeMode", 0);
    // Indexed by TimeMode, for example 6 for 30 and 11 for 24 frames per second. Entry 14 is 0
    // because that mode takes its rate from "CustomFrameRate".
    static constexpr double kRates[] = {0,  120,         100,         60,          50,          48,   30,
                                        30, 29.97002997, 29.97002997, 25,          24,          1000, 23.976,
                                        0,  96,          72,          59.94005994, 119.88011988};
    double fps = mode >= 0 && mode < 19 ? kRates[mode] : 0;
    if (mode == 14) fps = prop_real(st.props, "CustomFrameRate", 0);
    // Rates that are not finite, not positive, or not below a million are stored as 0.
    st.frames_per_second = std::isfinite(fps) && fps > 0 && fps < 1e6 ? fps : 0;
    st.default_camera = prop_str(st.props, "DefaultCamera");
  }

  void read_active_stack(const DNode& top) {
    std::string_view active;
    if (const DNode* docs = doc_.child(top, "Documents")) {
      for_children(doc_, *docs, [&](const DNode& d) {
        // The first document that names an active stack decides; later ones are passed over.
        if (d.name != "Document" || !active.empty()) return;
        Props props;
        read_props(d, props, nullptr);
        active = prop_str(props, "ActiveAnimStackName");
      });
    }
    if (active.empty()) active = active6_;
    // The first stack is the default. A name that matches none of the stacks leaves that choice in
    // place, and a scene without stacks gets kNone.
    scene_.default_anim_stack = scene_.anim_stacks.empty() ? kNone : 0;
    for (uint32_t i = 0; i < scene_.anim_stacks.size(); ++i) {
      if (!active.empty() && scene_.anim_stacks[i].name == active) {
        scene_.default_anim_stack = i;
        break;
      }
    }
  }

  // ---- objects ------------------------------------------------------------

  // "Name\0\1Class" (binary) or "Class::Name" (ASCII).
  static std::string_view display_name(std::string_view full) {
    // The separator starts with a zero byte, so its length is given explicitly; taken as a C
    // string it would be empty. "Cube\0\1Model" and "Model::Cube" both give "Cube".
    size_t sep = full.find(std::string_view("\x00\x01", 2));
    if (sep != std::string_view::npos) return full.substr(0, sep);
    size_t colons = full.find("::");
    if (colons != std::string_view::npos) return full.substr(colons + 2);
    return full;
  }

  // Registers the objects by id, and by full name where they carry no number. Nothing is converted
  // yet, because connections and poses may refer to objects that come later in the file.
  void collect_objects(const DNode& objects) {
    uint64_t synthetic = 1;
    for_children(doc_, objects, [&](const DNode& n) {
      Obj o;
      o.type = n.name;
      // Points into the document's node list, which must stay unchanged while the builder runs.
      o.node = &n;
      auto vs = doc_.vals(n);
      if (v7_ && vs.size() >= 2 && vs[0].is_number()) {
        o.id = static_cast<uint64_t>(vs[0].as_int());
        o.name = display_name(vs[1].str());
        o.cls = vs.size() > 2 ? vs[2].str() : std::string_view{};
      } else {
        std::string_view full = vs.size() >= 1 ? sv(&vs[0]) : std::string_view{};
        if (full.empty() && n.name != "GlobalSettings") return;
        // Made-up ids count up from 2^62 + 1, far from 0, which stands for the scene root in
        // connections.
        o.id = synthetic++ + (uint64_t{1} << 62);
        o.name = display_name(full);
        o.cls = vs.size() > 1 ? sv(&vs[1]) : std::string_view{};
        // Keyed by the full name because connections and takes use it. The first object with a
        // name keeps it.
        if (!by_name6_.contains(full)) by_name6_.emplace(full, o.id);
      }
      if (by_id_.contains(o.id)) return;  // duplicate id: the first object keeps it
      by_id_.emplace(o.id, static_cast<uint32_t>(objs_.size()));
      objs_.push_back(o);
    });
  }

  void read_connections(const DNode& conns) {
    for_children(doc_, conns, [&](const DNode& c) {
      auto vs = doc_.vals(c);
      if (vs.size() < 3) return;
      std::string_view kind = sv(&vs[0]);
      if (kind != "OO" && kind != "OP") return;
      Conn cn;
      // Numbers are used as ids directly. Otherwise both ends are looked up by name, and a
      // connection with an unknown end is dropped.
      if (vs[1].is_number() && vs[2].is_number()) {
        cn.src = static_cast<uint64_t>(vs[1].as_int());
        cn.dst = static_cast<uint64_t>(vs[2].as_int());
      } else {
        auto look = [&](std::string_view full, uint64_t& id) {
          if (full == "Model::Scene" || full == "Scene") {
            // Id 0 stands for the root; link() treats a destination of 0 as the scene itself.
            id = 0;
            return true;
          }
          auto it = by_name6_.find(full);
          if (it == by_name6_.end()) return false;
          id = it->second;
          return true;
        };
        if (!look(sv(&vs[1]), cn.src) || !look(sv(&vs[2]), cn.dst)) return;
      }
      // Only property connections carry a name. For object connections prop stays empty, which
      // link() uses to tell the two apart for curve nodes.
      if (kind == "OP" && vs.size() > 3) cn.prop = sv(&vs[3]);
      conns_.push_back(cn);
    });
  }

  void read_poses() {
    for (const Obj& o : objs_) {
      if (o.type != "Pose") continue;
      for_children(doc_, *o.node, [&](const DNode& pn) {
        if (pn.name != "PoseNode") return;
        const DNode* nd = doc_.child(pn, "Node");
        const DNode* mx = doc_.child(pn, "Matrix");
        if (nd == nullptr || mx == nullptr) return;
        const DValue* idv = doc_.value(*nd, 0);
        if (idv == nullptr) return;
        uint64_t id;
        if (idv->is_number()) {
          id = static_cast<uint64_t>(idv->as_int());
        } else {
          auto it = by_name6_.find(idv->str());
          if (it == by_name6_.end()) return;
          id = it->second;
        }
        doc_.reals(*mx, tmp_reals_);
        Matrix m = matrix_from_16(tmp_reals_);
        // The first usable matrix for a model is kept. Short or non-finite ones are ignored, so a
        // later pose can still supply it.
        if (tmp_reals_.size() >= 16 && all_finite(m) && !bind_pose_.contains(id)) bind_pose_.emplace(id, m);
      });
    }
  }

  // One counter serves elements of all kinds, so an element id alone identifies an element.
  // Animated properties refer to their owner that way.
  uint32_t next_element_id() { return element_counter_++; }
  uint32_t element_counter_ = 1;  // 0 is the root node

  // Appends an element and sets its name, ids and properties. typed_id is its position in the
  // list. The returned reference lasts until the list grows again, and passing no record leaves
  // the properties empty.
  template <class T>
  T& add_element(List<T>& list, const Obj& o, const Props* defaults, const DNode* props_from) {
    list.emplace_back();
    T& e = list.back();
    e.name = arena_.text(o.name);
    e.element_id = next_element_id();
    e.typed_id = static_cast<uint32_t>(list.size() - 1);
    if (props_from != nullptr) read_props(*props_from, e.props, defaults);
    return e;
  }

  // Gives each known object its kind and index and creates its element. Other types keep the kind
  // none, and link() then skips their connections. In each branch the index is taken before the
  // append, so the two steps must stay in that order.
  void make_elements() {
    for (uint32_t oi = 0; oi < objs_.size(); ++oi) {
      Obj& o = objs_[oi];
      const Props* tmpl = template_for(o.type, {});
      if (o.type == "Model") {
        o.kind = Obj::model;
        o.index = static_cast<uint32_t>(models_.size());
        models_.emplace_back();
        ModelInfo& m = models_.back();
        m.obj = oi;
        m.name = arena_.text(o.name);
        read_props(*o.node, m.props, tmpl);
        // In these files the model record itself holds the camera, light, bone or mesh data, so
        // the attribute is made here instead of from an object of its own.
        if (!v7_) model6_attributes(oi);
      } else if (o.type == "NodeAttribute") {
        o.kind = Obj::attribute;
        o.index = static_cast<uint32_t>(attrs_.size());
        attrs_.push_back(make_attribute(o, tmpl, o.node));
      } else if (o.type == "Geometry" && o.cls == "Mesh") {
        o.kind = Obj::mesh;
        o.index = static_cast<uint32_t>(scene_.meshes.size());
        Mesh& mesh = add_element(scene_.meshes, o, tmpl, o.node);
        read_mesh(*o.node, mesh);
      } else if (o.type == "Geometry" && o.cls == "Shape") {
        o.kind = Obj::shape;
        o.index = static_cast<uint32_t>(scene_.blend_shapes.size());
        BlendShape& shape = add_element(scene_.blend_shapes, o, tmpl, o.node);
        read_shape(*o.node, shape);
      } else if (o.type == "Material") {
        o.kind = Obj::material;
        o.index = static_cast<uint32_t>(scene_.materials.size());
        Material& mat = add_element(scene_.materials, o, tmpl, o.node);
        if (const DNode* sm = doc_.child(*o.node, "ShadingModel"))
          mat.shading_model_name = arena_.text(sv(doc_.value(*sm, 0)));
        // Added together with the material to keep both lists the same length; link() indexes this
        // one by material.
        mat_textures_.emplace_back();
      } else if (o.type == "Texture") {
        o.kind = Obj::texture;
        o.index = static_cast<uint32_t>(scene_.textures.size());
        Texture& tex = add_element(scene_.textures, o, tmpl, o.node);
        read_texture(*o.node, tex);
      } else if (o.type == "LayeredTexture") {
        o.kind = Obj::layered;
        o.index = static_cast<uint32_t>(layered_.size());
        layered_.emplace_back();
      } else if (o.type == "Video") {
        o.kind = Obj::video;
        o.index = static_cast<uint32_t>(videos_.size());
        videos_.push_back(read_video(*o.node));
      } else if (o.type == "Deformer" && o.cls == "Skin") {
        o.kind = Obj::skin;
        o.index = static_cast<uint32_t>(scene_.skin_deformers.size());
        add_element(scene_.skin_deformers, o, tmpl, o.node);
      } else if (o.type == "Deformer" && o.cls == "Cluster") {
        o.kind = Obj::cluster;
        o.index = static_cast<uint32_t>(scene_.skin_clusters.size());
        SkinCluster& cl = add_element(scene_.skin_clusters, o, tmpl, o.node);
        read_cluster(*o.node, cl);
      } else if (o.type == "Deformer" && o.cls == "BlendShape") {
        o.kind = Obj::blend;
        o.index = static_cast<uint32_t>(scene_.blend_deformers.size());
        add_element(scene_.blend_deformers, o, tmpl, o.node);
      } else if (o.type == "Deformer" && o.cls == "BlendShapeChannel") {
        o.kind = Obj::channel;
        o.index = static_cast<uint32_t>(scene_.blend_channels.size());
        BlendChannel& ch = add_element(scene_.blend_channels, o, tmpl, o.node);
        channel_nodes_.push_back(o.node);
        double pct = prop_real(ch.props, "DeformPercent", 0);
        // The file stores percent: 50 becomes 0.5, and a non-finite value becomes 0.
        ch.weight = std::isfinite(pct) ? pct / 100.0 : 0.0;
      } else if (o.type == "AnimationStack") {
        o.kind = Obj::stack;
        o.index = static_cast<uint32_t>(scene_.anim_stacks.size());
        AnimStack& st = add_element(scene_.anim_stacks, o, tmpl, o.node);
        // Writes t0 and t1 before it knows whether the range is usable, which is why the range is
        // reset when both attempts fail.
        auto span_of = [&](const char* a, const char* b, double& t0, double& t1) {
          const Prop* pa = find_prop(st.props, a);
          const Prop* pb = find_prop(st.props, b);
          if (pa == nullptr || pb == nullptr) return false;
          t0 = static_cast<double>(pa->value_int) / kTicksPerSecond;
          t1 = static_cast<double>(pb->value_int) / kTicksPerSecond;
          return std::isfinite(t0) && std::isfinite(t1) && t1 > t0;
        };
        if (!span_of("LocalStart", "LocalStop", st.time_begin, st.time_end) &&
            !span_of("ReferenceStart", "ReferenceStop", st.time_begin, st.time_end)) {
          st.time_begin = st.time_end = 0;
        }
      } else if (o.type == "AnimationLayer") {
        o.kind = Obj::layer;
        o.index = static_cast<uint32_t>(scene_.anim_layers.size());
        AnimLayer& ly = add_element(scene_.anim_layers, o, tmpl, o.node);
        double w = prop_real(ly.props, "Weight", 100.0);
        // Percent as well: 100 becomes 1.0, the result is clamped to 0..1, and a non-finite weight
        // counts as full.
        ly.weight = std::isfinite(w) ? std::clamp(w / 100.0, 0.0, 1.0) : 1.0;
        // Blend mode 0 is additive, and so is a layer without the property.
        ly.additive = prop_int(ly.props, "BlendMode", 0) == 0;
      } else if (o.type == "AnimationCurveNode") {
        o.kind = Obj::curve_node;
        o.index = static_cast<uint32_t>(curve_nodes_.size());
        AnimValue& av = add_element(scene_.anim_values, o, tmpl, o.node);
        // Default component values: "d|X", "d|Y", "d|Z", or a single "d|Name".
        int comp = 0;
        // Walks the node's own properties, not those of the template. A lone "d|DeformPercent" of
        // 50 lands in x, while x, y and z names go to their component.
        for (const Prop& p : av.props.props) {
          if (!p.name.starts_with("d|")) continue;
          double v = p.value_real();
          if (p.name == "d|X")
            av.default_value.x = v;
          else if (p.name == "d|Y")
            av.default_value.y = v;
          else if (p.name == "d|Z")
            av.default_value.z = v;
          else if (comp == 0)
            av.default_value.x = v;
          ++comp;
        }
        curve_nodes_.emplace_back();
        curve_nodes_.back().value = static_cast<uint32_t>(scene_.anim_values.size() - 1);
      } else if (o.type == "AnimationCurve") {
        o.kind = Obj::curve;
        o.index = static_cast<uint32_t>(scene_.anim_curves.size());
        AnimCurve& c = add_element(scene_.anim_curves, o, nullptr, nullptr);
        read_curve(*o.node, c);
      }
    }
  }

  // Maps the object's class to an attribute type and creates the camera, light or bone it needs.
  // An unknown class gives the type none. props_from is the record whose properties the new
  // element reads.
  AttrInfo make_attribute(const Obj& o, const Props* tmpl, const DNode* props_from) {
    AttrInfo a;
    std::string_view cls = o.cls;
    std::string_view type_flags;
    if (const DNode* tf = doc_.child(*o.node, "TypeFlags")) type_flags = sv(doc_.value(*tf, 0));
    if (cls == "Camera") {
      a.type = AttribType::camera;
      a.index = static_cast<uint32_t>(scene_.cameras.size());
      Camera& cam = add_element(scene_.cameras, o, tmpl, props_from);
      read_camera(cam);
    } else if (cls == "Light") {
      a.type = AttribType::light;
      a.index = static_cast<uint32_t>(scene_.lights.size());
      Light& light = add_element(scene_.lights, o, tmpl, props_from);
      read_light(light);
    } else if (cls == "LimbNode" || cls == "Limb" || cls == "Root" || type_flags == "Skeleton") {
      a.type = AttribType::bone;
      a.index = static_cast<uint32_t>(scene_.bones.size());
      Bone& bone = add_element(scene_.bones, o, tmpl, props_from);
      bone.is_root = cls == "Root";
      bone.radius = prop_real(bone.props, "Size", 1.0);
      bone.relative_length = prop_real(bone.props, "LimbLength", 1.0);
    } else if (cls == "Null") {
      a.type = AttribType::empty;
    } else if (cls == "LodGroup") {
      a.type = AttribType::lod_group;
    } else if (cls == "Marker") {
      a.type = AttribType::marker;
    }
    return a;
  }

  // FBX 6: the model record carries its attribute (and geometry) itself.
  void model6_attributes(uint32_t oi) {
    Obj& o = objs_[oi];
    ModelInfo& m = models_[o.index];
    std::string_view cls = o.cls;
    if (cls == "Mesh") {
      Obj geo = o;
      geo.name = o.name;
      // The mesh gets no properties of its own here; those of the shared record go to the node.
      Mesh& mesh = add_element(scene_.meshes, geo, nullptr, nullptr);
      read_mesh(*o.node, mesh);
      m.mesh = static_cast<uint32_t>(scene_.meshes.size() - 1);
      return;
    }
    Obj attr = o;
    if (cls == "Limb" || cls == "LimbNode") attr.cls = "LimbNode";
    // Camera, light and bone values are read from the model's own property block.
    AttrInfo a = make_attribute(attr, nullptr, o.node);
    if (a.type != AttribType::none) {
      // The position is taken before the push. The top bit marks an attribute that came from the
      // model record itself.
      m.attr = static_cast<uint32_t>(attrs_.size()) | 0x80000000u;
      attrs_.push_back(a);
    }
  }

  // ---- element readers ------------------------------------------------------

  void read_camera(Camera& cam) {
    const Props& p = cam.props;
    cam.projection_mode = prop_int(p, "CameraProjectionType", 0) == 1 ? ProjectionMode::orthographic
                                                                      : ProjectionMode::perspective;
    double fw = prop_real(p, "FilmWidth", 0.816), fh = prop_real(p, "FilmHeight", 0.612);
    cam.aperture_size_inch = {fw, fh};
    double focal = prop_real(p, "FocalLength", 0);
    cam.focal_length_mm = focal;
    double aw = prop_real(p, "AspectWidth", 0), ah = prop_real(p, "AspectHeight", 0);
    // The stated aspect is preferred, then the shape of the film. 0 means neither is known, and
    // the angle formulas below then use 1.
    cam.aspect_ratio = aw > 0 && ah > 0 ? aw / ah : (fw > 0 && fh > 0 ? fw / fh : 0);
    int64_t aperture_mode = prop_int(p, "ApertureMode", 2);
    double fov = prop_real(p, "FieldOfView", 0);
    double fovx = prop_real(p, "FieldOfViewX", 0), fovy = prop_real(p, "FieldOfViewY", 0);
    double aspect = cam.aspect_ratio > 0 ? cam.aspect_ratio : 1.0;
    constexpr double kDeg = 180.0 / 3.14159265358979323846;
    // Angle from film size and focal length, in degrees. The film is in inches and the focal
    // length in millimetres: 1 inch of film at 25.4 mm gives 2 * atan(0.5), about 53.13 degrees.
    auto from_focal = [&](double film_inch) {
      return focal > 0 && film_inch > 0 ? 2.0 * std::atan(film_inch * 25.4 / (2.0 * focal)) * kDeg : 0.0;
    };
    double h = 0, v = 0;
    switch (aperture_mode) {
      case 0:  // horizontal and vertical
        h = fovx > 0 ? fovx : fov;
        v = fovy > 0 ? fovy : fov;
        break;
      case 1:  // horizontal
        h = fov > 0 ? fov : fovx;
        // The other angle follows from the aspect through the tangents of the half angles, not by
        // dividing the angle: 90 degrees wide at aspect 2 gives about 53.13 degrees high.
        v = 2.0 * std::atan(std::tan(h / kDeg / 2.0) / aspect) * kDeg;
        break;
      case 3:  // focal length
        h = from_focal(fw);
        v = from_focal(fh);
        break;
      default:  // vertical
        v = fov > 0 ? fov : fovy;
        h = 2.0 * std::atan(std::tan(v / kDeg / 2.0) * aspect) * kDeg;
        break;
    }
    // When the chosen mode yields no angle, the focal length is used if there is one.
    if (!(v > 0) && focal > 0) {
      h = from_focal(fw);
      v = from_focal(fh);
    }
    cam.field_of_view_deg = {h, v};
    cam.near_plane = prop_real(p, "NearPlane", 10.0);
    cam.far_plane = prop_real(p, "FarPlane", 4000.0);
    // An orthographic view is 30 file units tall at zoom 1 (the FBX
    // default); its width follows the aspect ratio.
    double zoom = prop_real(p, "OrthoZoom", 1.0);
    // A zoom of 2 gives a height of 60, and with an aspect of 1.5 a width of 90. An unusable zoom
    // counts as 1.
    double ortho_h = 30.0 * (std::isfinite(zoom) && zoom > 0 ? zoom : 1.0);
    cam.orthographic_size = {ortho_h * aspect, ortho_h};
  }

  void read_light(Light& light) {
    const Props& p = light.props;
    int64_t t = prop_int(p, "LightType", 0);
    // Unknown type numbers become point lights.
    light.type = t == 1   ? LightType::directional
                 : t == 2 ? LightType::spot
                 : t == 3 ? LightType::area
                 : t == 4 ? LightType::volume
                          : LightType::point;
    light.color = prop_vec3(p, "Color", {1, 1, 1});
    // The file stores percent, so the default of 100 becomes 1.0.
    light.intensity = prop_real(p, "Intensity", 100.0) / 100.0;
    light.inner_angle = prop_real(p, "InnerAngle", 0);
    light.outer_angle = prop_real(p, "OuterAngle", 45);
    light.cast_light = prop_int(p, "CastLight", 1) != 0;
  }

  // Returns a view into the document, not a copy, and an empty one when the record is missing or
  // not a string. Callers that store the bytes in the scene copy them to the arena.
  std::span<const uint8_t> record_bytes(const DNode& owner, const char* name) {
    const DNode* r = doc_.child(owner, name);
    if (r == nullptr) return {};
    const DValue* v = doc_.value(*r, 0);
    return v != nullptr && v->kind == VKind::string ? v->bytes : std::span<const uint8_t>{};
  }

  void read_texture(const DNode& n, Texture& tex) {
    // The record name occurs in two spellings, so the second is tried when the first gives
    // nothing.
    auto abs = record_bytes(n, "FileName");
    if (abs.empty()) abs = record_bytes(n, "Filename");
    auto rel = record_bytes(n, "RelativeFilename");
    tex.raw_absolute_filename = arena_.copy(abs);
    tex.raw_relative_filename = arena_.copy(rel);
    tex.absolute_filename = arena_.text({reinterpret_cast<const char*>(abs.data()), abs.size()});
    tex.relative_filename = arena_.text({reinterpret_cast<const char*>(rel.data()), rel.size()});
    tex.wrap_u = prop_int(tex.props, "WrapModeU", 0) == 1 ? WrapMode::clamp : WrapMode::repeat;
    tex.wrap_v = prop_int(tex.props, "WrapModeV", 0) == 1 ? WrapMode::clamp : WrapMode::repeat;
    Vec3 t = prop_vec3(tex.props, "Translation", {});
    Vec3 r = prop_vec3(tex.props, "Rotation", {});
    Vec3 s = prop_vec3(tex.props, "Scaling", {1, 1, 1});
    // When present, these records override the translation and scaling properties. They hold two
    // numbers, so the third component gets its neutral value, 0 here and 1 for the scale.
    if (const DNode* mt = doc_.child(n, "ModelUVTranslation")) {
      doc_.reals(*mt, tmp_reals_);
      if (tmp_reals_.size() >= 2) t = {tmp_reals_[0], tmp_reals_[1], 0};
    }
    if (const DNode* ms = doc_.child(n, "ModelUVScaling")) {
      doc_.reals(*ms, tmp_reals_);
      if (tmp_reals_.size() >= 2) s = {tmp_reals_[0], tmp_reals_[1], 1};
    }
    tex.uv_transform.translation = t;
    Matrix rm = euler_matrix(r, RotationOrder::xyz);
    tex.uv_transform.rotation = matrix_to_quat(rm);
    tex.uv_transform.scale = s;
    // Set only if one of the three parts differs from the identity, so a texture with the plain
    // defaults is not marked.
    tex.has_uv_transform = !(t == Vec3{}) || !(r == Vec3{}) || !(s == Vec3{1, 1, 1});
    tex.uv_set = prop_str(tex.props, "UVSet");
    // The name "default" is treated as no particular UV set.
    if (tex.uv_set == "default") tex.uv_set = {};
  }

  VideoInfo read_video(const DNode& n) {
    VideoInfo v;
    v.filename = record_bytes(n, "Filename");
    if (v.filename.empty()) v.filename = record_bytes(n, "FileName");
    v.relative = record_bytes(n, "RelativeFilename");
    const DNode* content = doc_.child(n, "Content");
    if (content == nullptr) return v;
    auto vs = doc_.vals(*content);
    // Binary files hold the content as raw bytes; ASCII files hold base64 text, which may be split
    // over several strings.
    if (!doc_.ascii) {
      if (!vs.empty() && vs[0].kind == VKind::string) v.content = arena_.copy(vs[0].bytes);
      return v;
    }
    uint64_t total = 0;
    for (const DValue& x : vs) total += x.kind == VKind::string ? x.bytes.size() : 0;
    List<uint8_t> bytes;
    // Four characters give three bytes. The extra 3 covers the division rounding down: 10
    // characters reserve 9 bytes and need 7.
    bytes.reserve(total / 4 * 3 + 3);
    uint32_t acc = 0;
    int bits = 0;
    for (const DValue& x : vs) {
      if (x.kind == VKind::string) base64_append(x.str(), bytes, acc, bits);
    }
    v.content = arena_.copy(bytes);
    return v;
  }

  void read_cluster(const DNode& n, SkinCluster& cl) {
    ClusterRaw raw;
    if (const DNode* ix = doc_.child(n, "Indexes")) {
      doc_.ints(*ix, tmp_ints_);
      cl.vertices.reserve(tmp_ints_.size());
      // Unusable indices are replaced by kNone instead of removed, because each vertex pairs with
      // the weight at the same position. fill_skin_vertices skips entries that are not below the
      // vertex count.
      for (int64_t v : tmp_ints_)
        cl.vertices.push_back(v >= 0 && v < INT32_MAX ? static_cast<uint32_t>(v) : kNone);
    }
    if (const DNode* w = doc_.child(n, "Weights"))
      doc_.reals(*w, tmp_reals_), cl.weights.assign(tmp_reals_.begin(), tmp_reals_.end());
    if (const DNode* t = doc_.child(n, "Transform")) {
      doc_.reals(*t, tmp_reals_);
      raw.transform = matrix_from_16(tmp_reals_);
      // A matrix counts as stored when it has all 16 numbers and they are finite. Otherwise
      // cluster_matrix works one out from the scene.
      raw.has_transform = tmp_reals_.size() >= 16 && all_finite(raw.transform);
    }
    if (const DNode* t = doc_.child(n, "TransformLink")) {
      doc_.reals(*t, tmp_reals_);
      raw.link = matrix_from_16(tmp_reals_);
      raw.has_link = tmp_reals_.size() >= 16 && all_finite(raw.link);
    }
    // Pushed for each cluster, with or without matrices, to stay parallel to scene_.skin_clusters.
    clusters_raw_.push_back(raw);
  }

  void read_shape(const DNode& n, BlendShape& shape) {
    List<int64_t> idx;
    if (const DNode* ix = doc_.child(n, "Indexes")) doc_.ints(*ix, idx);
    List<double> pos, nrm;
    if (const DNode* v = doc_.child(n, "Vertices")) doc_.reals(*v, pos);
    if (const DNode* v = doc_.child(n, "Normals")) doc_.reals(*v, nrm);
    // Indices and offsets are paired by position, so the shorter list sets the count.
    size_t count = std::min<size_t>(idx.size(), pos.size() / 3);
    // Normals are used for the whole shape or not at all: there must be one for each offset.
    bool normals = nrm.size() / 3 >= count && count > 0;
    // Sorted by vertex, the last offset of a repeated vertex winning.
    List<uint32_t> order(count);
    for (uint32_t i = 0; i < count; ++i) order[i] = i;
    // Sorts positions instead of the data. For indices 5, 2, 5 the order is 1, 0, 2. The stable
    // sort keeps repeats in file order, so the third entry later overwrites the first.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return idx[a] < idx[b]; });
    shape.offset_vertices.reserve(count);
    shape.position_offsets.reserve(count);
    if (normals) shape.normal_offsets.reserve(count);
    for (uint32_t k = 0; k < count; ++k) {
      uint32_t i = order[k];
      if (idx[i] < 0 || idx[i] >= INT32_MAX) continue;
      auto v = static_cast<uint32_t>(idx[i]);
      Vec3 p{pos[3 * i], pos[3 * i + 1], pos[3 * i + 2]};
      Vec3 q = normals ? Vec3{nrm[3 * i], nrm[3 * i + 1], nrm[3 * i + 2]} : Vec3{};
      // Repeats are neighbours after the sort, so comparing with the last stored vertex is enough
      // to find them.
      if (!shape.offset_vertices.empty() && shape.offset_vertices.back() == v) {
        shape.position_offsets.back() = p;
        if (normals) shape.normal_offsets.back() = q;
        continue;
      }
      shape.offset_vertices.push_back(v);
      shape.position_offsets.push_back(p);
      if (normals) shape.normal_offsets.push_back(q);
    }
  }

  // Joins parallel arrays into keys. Times and values are per key, while flags and slopes sit in
  // attributes that several keys can share, so the attribute of each key is worked out before the
  // keys are built.
  void read_curve(const DNode& n, AnimCurve& c) {
    List<int64_t> times, flags, refs;
    List<double> values, data;
    if (const DNode* r = doc_.child(n, "KeyTime")) doc_.ints(*r, times);
    if (const DNode* r = doc_.child(n, "KeyValueFloat")) doc_.reals(*r, values);
    if (const DNode* r = doc_.child(n, "KeyAttrFlags")) doc_.ints(*r, flags);
    if (const DNode* r = doc_.child(n, "KeyAttrDataFloat")) doc_.reals(*r, data);
    if (const DNode* r = doc_.child(n, "KeyAttrRefCount")) doc_.ints(*r, refs);
    size_t count = std::min(times.size(), values.size());
    c.keyframes.reserve(count);
    // Attributes are shared by runs of keys ("KeyAttrRefCount").
    List<uint32_t> attr_of(count, kNone);
    size_t attr = 0;
    int64_t used = 0;
    for (size_t k = 0; k < count && !flags.empty(); ++k) {
      // Reference counts of 2 and 1 give keys 0 and 1 the first attribute and key 2 the second.
      // The loop also steps over runs with a count of zero.
      while (attr < refs.size() && used >= refs[attr]) {
        ++attr;
        used = 0;
      }
      ++used;
      // Keys beyond the last run use the last attribute that has flags, so flags[a] stays in
      // range.
      attr_of[k] = static_cast<uint32_t>(std::min(attr, flags.size() - 1));
    }
    // Each attribute has four floats; the first three are used here as this key's right slope, the
    // next key's left slope and the packed weights. Returns null when the data does not reach that
    // far, and the key then keeps its default slopes.
    auto data_of = [&](uint32_t a) -> const double* {
      return a != kNone && data.size() >= 4 * (uint64_t{a} + 1) ? &data[4 * a] : nullptr;
    };
    // The third float of an attribute holds two 16-bit tangent weights in
    // its bits (1/9999 units), not a number.
    auto packed = [](const double* d) {
      // Rejects NaN and anything beyond float range before the cast. The number passes through a
      // double, so it must go back to float for its original bits.
      if (d == nullptr || !(std::abs(d[2]) <= 3.4e38)) return 0u;
      return std::bit_cast<uint32_t>(static_cast<float>(d[2]));
    };
    for (size_t k = 0; k < count; ++k) {
      uint32_t a = attr_of[k];
      // A key without an attribute gets a flag value that none of the tests below match, which
      // makes it linear.
      int64_t f = a == kNone ? 0x4 : flags[a];
      Keyframe kf;
      kf.time = static_cast<double>(times[k]) / kTicksPerSecond;
      kf.value = values[k];
      if (!std::isfinite(kf.time) || !std::isfinite(kf.value)) continue;
      if (f & 0x2) {
        // Bit 0x100 chooses which key a constant segment takes its value from: set, it jumps to
        // the next value at once; clear, it holds the previous one.
        kf.interpolation = (f & 0x100) ? Interpolation::constant_next : Interpolation::constant_prev;
      } else if (f & 0x8) {
        kf.interpolation = Interpolation::cubic;
      } else {
        kf.interpolation = Interpolation::linear;
      }
      if (const double* d = data_of(a)) {
        kf.slope_right = std::isfinite(d[0]) ? d[0] : 0;
        // The low 16 bits hold the right weight: 3333 / 9999 gives 1/3, the value at which
        // bezier_value needs no search.
        if (f & 0x01000000) kf.weight_right = std::clamp((packed(d) & 0xffff) / 9999.0, 0.0, 1.0);
      }
      if (k > 0) {
        // The left slope and left weight of a key are stored with the key before it in the file,
        // so they come from that key's attribute.
        uint32_t pa = attr_of[k - 1];
        if (const double* d = data_of(pa)) {
          kf.slope_left = std::isfinite(d[1]) ? d[1] : 0;
          if (flags[pa] & 0x02000000) kf.weight_left = std::clamp((packed(d) >> 16) / 9999.0, 0.0, 1.0);
        }
      }
      if (!c.keyframes.empty() && kf.time < c.keyframes.back().time) continue;  // out of order: dropped
      c.keyframes.push_back(kf);
    }
    // A curve without usable keys becomes a single key at time 0 holding its default, which
    // evaluates to that value at any time.
    if (c.keyframes.empty()) {
      if (const DNode* d = doc_.child(n, "Default")) {
        if (const DValue* v = doc_.value(*d, 0);
            v != nullptr && v->is_number() && std::isfinite(v->as_real())) {
          c.keyframes.push_back(Keyframe{0, v->as_real()});
        }
      }
    }
  }

  // ---- meshes ---------------------------------------------------------------

  struct LayerData {
    const DNode* node = nullptr;
    int64_t index = 0;
  };

  // The first layer element of each kind, by its layer index.
  const DNode* first_layer(const DNode& geo, std::string_view kind) {
    const DNode* best = nullptr;
    int64_t best_index = INT64_MAX;
    for_children(doc_, geo, [&](const DNode& c) {
      if (c.name != kind) return;
      const DValue* v = doc_.value(c, 0);
      int64_t ix = v != nullptr && v->is_number() ? v->as_int() : 0;
      if (ix < best_index) {
        best = &c;
        best_index = ix;
      }
    });
    return best;
  }

  enum class Mapping { per_index, per_vertex, per_face, all_same, unsupported };

  Mapping mapping_of(const DNode& le) {
    std::string_view m;
    if (const DNode* r = doc_.child(le, "MappingInformationType")) m = sv(doc_.value(*r, 0));
    if (m == "ByPolygonVertex") return Mapping::per_index;
    if (m == "ByVertex" || m == "ByVertice" || m == "ByControlPoint") return Mapping::per_vertex;
    if (m == "ByPolygon") return Mapping::per_face;
    if (m == "AllSame") return Mapping::all_same;
    // An unknown mapping makes layer_indices refuse the element, so the attribute is left out
    // instead of being spread wrongly over the faces.
    return Mapping::unsupported;
  }

  bool indexed(const DNode& le) {
    std::string_view r;
    if (const DNode* x = doc_.child(le, "ReferenceInformationType")) r = sv(doc_.value(*x, 0));
    return r == "IndexToDirect" || r == "Index";
  }

  // Per mesh index, the value index of a layer element (clamped to the
  // values). Returns false when the element cannot be used.
  bool layer_indices(const Mesh& mesh, const List<uint32_t>& face_of_index, const DNode& le,
                     const char* index_name, uint64_t num_values, List<uint32_t>& out) {
    // With no values there is nothing to clamp to, since the last valid index would be n - 1.
    if (num_values == 0) return false;
    Mapping mapping = mapping_of(le);
    if (mapping == Mapping::unsupported) return false;
    List<int64_t> ix;
    bool use_index = indexed(le);
    if (use_index) {
      const DNode* r = doc_.child(le, index_name);
      // An element that claims to be indexed but has no index list is refused. read_mesh relies on
      // this when it tries a second name for the normals' list.
      if (r == nullptr) return false;
      doc_.ints(*r, ix);
    }
    auto clamp_to = [](int64_t v, uint64_t n) -> uint32_t {
      if (v < 0) return 0;
      return static_cast<uint64_t>(v) >= n ? static_cast<uint32_t>(n - 1) : static_cast<uint32_t>(v);
    };
    // Turns a mapping position into a value index, through the index list if there is one. With
    // indices 2, 0 and three values, position 0 gives 2, and position 5 lies past the list and
    // uses its last entry, 0.
    auto resolve = [&](uint64_t k) -> uint32_t {
      if (use_index) {
        if (ix.empty()) return 0;
        int64_t v = ix[k < ix.size() ? k : ix.size() - 1];
        return clamp_to(v, num_values);
      }
      return clamp_to(static_cast<int64_t>(std::min<uint64_t>(k, INT64_MAX)), num_values);
    };
    size_t n = mesh.vertex_indices.size();
    out.clear();
    out.reserve(n);
    // The mapping decides what the position is: the corner itself, its vertex, its face, or 0 for
    // one shared value. The output has one entry per corner in each case.
    switch (mapping) {
      case Mapping::per_index:
        for (size_t i = 0; i < n; ++i) out.push_back(resolve(i));
        break;
      case Mapping::per_vertex:
        for (size_t i = 0; i < n; ++i) out.push_back(resolve(mesh.vertex_indices[i]));
        break;
      case Mapping::per_face:
        for (size_t i = 0; i < n; ++i) out.push_back(resolve(face_of_index[i]));
        break;
      default:
        for (size_t i = 0; i < n; ++i) out.push_back(resolve(0));
        break;
    }
    return true;
  }

  template <class T>
  bool read_layer(Mesh& mesh, const List<uint32_t>& face_of_index, const DNode* le, const char* data_name,
                  const char* index_name, int comps, List<T>& values, VertexAttrib<T>& attr) {
    if (le == nullptr) return false;
    const DNode* data = doc_.child(*le, data_name);
    if (data == nullptr) return false;
    // Counts complete tuples; leftover numbers at the end are not stored.
    uint64_t count = doc_.numeric_count(*data) / comps;
    values.clear();
    values.reserve(count);
    double c[4] = {0, 0, 0, 1};
    int k = 0;
    doc_.each_number(*data, [&](double d, int64_t) {
      c[k++] = d;
      if (k < comps || values.size() >= count) return;
      k = 0;
      if constexpr (std::is_same_v<T, Vec2>) {
        values.push_back({c[0], c[1]});
      } else if constexpr (std::is_same_v<T, Vec3>) {
        values.push_back({c[0], c[1], c[2]});
      } else {
        values.push_back({c[0], c[1], c[2], comps > 3 ? c[3] : 1.0});
      }
    });
    // The index list lives in the mesh's storage because attr.indices only views it. It is removed
    // again when the element turns out unusable.
    mesh.storage->index_lists.emplace_back();
    List<uint32_t>& ix = mesh.storage->index_lists.back();
    if (!layer_indices(mesh, face_of_index, *le, index_name, count, ix)) {
      mesh.storage->index_lists.pop_back();
      values.clear();
      return false;
    }
    attr.exists = true;
    // The spans view these buffers, so values and ix must not be changed once the attribute
    // exists.
    attr.values = std::span<const T>(values.data(), values.size());
    attr.indices = std::span<const uint32_t>(ix.data(), ix.size());
    return true;
  }

  void read_mesh(const DNode& geo, Mesh& mesh) {
    // Must exist before the layers are read, since they put their value and index lists there.
    mesh.storage = std::make_unique<MeshStorage>();
    if (const DNode* v = doc_.child(geo, "Vertices")) {
      uint64_t count = doc_.numeric_count(*v) / 3;
      mesh.vertices.reserve(count);
      double c[3];
      int k = 0;
      doc_.each_number(*v, [&](double d, int64_t) {
        c[k++] = d;
        if (k < 3 || mesh.vertices.size() >= count) return;
        k = 0;
        mesh.vertices.push_back({c[0], c[1], c[2]});
      });
    }
    size_t nv = mesh.vertices.size();
    const DNode* pvi = doc_.child(geo, "PolygonVertexIndex");
    uint64_t num_indices =
        pvi != nullptr && nv > 0 ? doc_.numeric_count(*pvi) : 0;  // no control point: nothing to draw
    // Faces and corners are addressed with 32-bit numbers, so a larger mesh is refused before
    // memory is reserved for it.
    if (num_indices >= UINT32_MAX) {
      fail(ErrorType::memory_limit, "mesh with %llu indices", static_cast<unsigned long long>(num_indices));
    }
    mesh.vertex_indices.reserve(num_indices);
    List<uint32_t> face_of_index;
    face_of_index.reserve(num_indices);
    uint32_t begin = 0;
    if (num_indices > 0) {
      doc_.each_number(*pvi, [&](double, int64_t v) {
        bool last = v < 0;
        // A negative index marks the last corner of a face and holds the complement of the vertex:
        // 0, 1, 2, -4 is a quad whose last vertex is ~(-4) = 3. Indices past the end are then
        // clamped to the last vertex.
        if (last) v = ~v;
        mesh.vertex_indices.push_back(v < 0 ? 0
                                            : (static_cast<uint64_t>(v) >= nv ? static_cast<uint32_t>(nv - 1)
                                                                              : static_cast<uint32_t>(v)));
        // Remembers the face of each corner, which layers mapped per polygon need later. It must
        // run before the face is pushed, while faces.size() is still this face's index.
        face_of_index.push_back(static_cast<uint32_t>(mesh.faces.size()));
        if (last) {
          auto end = static_cast<uint32_t>(mesh.vertex_indices.size());
          mesh.faces.push_back({begin, end - begin});
          begin = end;
        }
      });
      auto end = static_cast<uint32_t>(mesh.vertex_indices.size());
      if (end > begin) mesh.faces.push_back({begin, end - begin});  // the last face needs no end mark
    }
    mesh.vertex_position.exists = true;
    // A view of the vertex list, so vertices must not grow after this point.
    mesh.vertex_position.values = std::span<const Vec3>(mesh.vertices.data(), mesh.vertices.size());
    mesh.vertex_position.indices =
        std::span<const uint32_t>(mesh.vertex_indices.data(), mesh.vertex_indices.size());
    MeshStorage& st = *mesh.storage;
    read_layer(mesh, face_of_index, first_layer(geo, "LayerElementNormal"), "Normals", "NormalsIndex", 3,
               st.normals, mesh.vertex_normal);
    // The first attempt leaves the attribute unset if the index list has another name, so the
    // other spelling is tried.
    if (!mesh.vertex_normal.exists) {
      read_layer(mesh, face_of_index, first_layer(geo, "LayerElementNormal"), "Normals", "NormalIndex", 3,
                 st.normals, mesh.vertex_normal);
    }
    read_layer(mesh, face_of_index, first_layer(geo, "LayerElementColor"), "Colors", "ColorIndex", 4,
               st.colors, mesh.vertex_color);
    // UV sets in layer order.
    List<std::pair<int64_t, const DNode*>> uvs;
    for_children(doc_, geo, [&](const DNode& c) {
      if (c.name != "LayerElementUV") return;
      const DValue* v = doc_.value(c, 0);
      uvs.emplace_back(v != nullptr && v->is_number() ? v->as_int() : 0, &c);
    });
    std::stable_sort(uvs.begin(), uvs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    st.uvs.reserve(uvs.size());
    for (const auto& [ix, le] : uvs) {
      st.uvs.emplace_back();
      UvSet set;
      // The index is the position after sorting, not the layer number from the file, so it has no
      // gaps.
      set.index = static_cast<uint32_t>(mesh.uv_sets.size());
      if (const DNode* nm = doc_.child(*le, "Name")) set.name = arena_.text(sv(doc_.value(*nm, 0)));
      // The set is added even when its data cannot be used; its attribute then stays marked as
      // missing.
      read_layer(mesh, face_of_index, le, "UV", "UVIndex", 2, st.uvs.back(), set.vertex_uv);
      mesh.uv_sets.push_back(set);
    }
    if (!mesh.uv_sets.empty()) mesh.vertex_uv = mesh.uv_sets[0].vertex_uv;
    // Materials and holes per face.
    mesh.face_material.assign(mesh.faces.size(), 0);
    if (const DNode* le = first_layer(geo, "LayerElementMaterial")) {
      Mapping m = mapping_of(*le);
      if (const DNode* r = doc_.child(*le, "Materials")) {
        doc_.ints(*r, tmp_ints_);
        for (size_t f = 0; f < mesh.faces.size() && !tmp_ints_.empty(); ++f) {
          // With a per-face list that is too short, the remaining faces repeat its last entry. For
          // other mappings the first entry applies to the whole mesh.
          int64_t v = m == Mapping::per_face ? tmp_ints_[f < tmp_ints_.size() ? f : tmp_ints_.size() - 1]
                                             : tmp_ints_[0];
          // Negative slots become 0, and large ones are capped at 0xffff.
          mesh.face_material[f] = v < 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(v, 0xffff));
        }
      }
    }
    if (const DNode* le = first_layer(geo, "LayerElementHole")) {
      if (const DNode* r = doc_.child(*le, "Hole"); r != nullptr && mapping_of(*le) == Mapping::per_face) {
        doc_.ints(*r, tmp_ints_);
        // Covers at most the faces listed, so face_hole can be shorter than faces, and readers
        // must check its size.
        mesh.face_hole.resize(std::min(tmp_ints_.size(), mesh.faces.size()));
        for (size_t f = 0; f < mesh.face_hole.size(); ++f) mesh.face_hole[f] = tmp_ints_[f] != 0;
      }
    }
    // Subdivision display ("PreviewDivisionLevels", "DisplaySubdivisions").
    int64_t levels = prop_int(mesh.props, "PreviewDivisionLevels", 0);
    int64_t display = prop_int(mesh.props, "DisplaySubdivisions", 0);
    // Negative levels count as none, and the number is capped at 64.
    mesh.subdivision_preview_levels = levels > 0 ? static_cast<uint32_t>(std::min<int64_t>(levels, 64)) : 0;
    mesh.subdivision_display_mode = display >= 0 && display <= 3
                                        ? static_cast<SubdivisionDisplayMode>(display)
                                        : SubdivisionDisplayMode::disabled;
  }

  // ---- connections ------------------------------------------------------------

  Obj* find(uint64_t id) {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : &objs_[it->second];
  }

  // Walks the connections in file order and acts on the kinds at both ends. Links between existing
  // elements are made at once; those that need nodes or complete lists are noted in side lists for
  // finish_links.
  void link() {
    // Repeated connections count once (sorted copy, first one kept).
    List<uint32_t> order(conns_.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](uint32_t i) { return std::tie(conns_[i].src, conns_[i].dst, conns_[i].prop); };
    // The position breaks ties, so among equal connections the earliest sorts first and only the
    // later ones are marked as repeated.
    std::sort(order.begin(), order.end(),
              [&](uint32_t a, uint32_t b) { return key(a) != key(b) ? key(a) < key(b) : a < b; });
    List<uint8_t> repeated(conns_.size(), 0);
    for (size_t k = 1; k < order.size(); ++k) repeated[order[k]] = key(order[k]) == key(order[k - 1]);
    for (uint32_t ci = 0; ci < conns_.size(); ++ci) {
      if (repeated[ci]) continue;
      const Conn& c = conns_[ci];
      Obj* s = find(c.src);
      if (s == nullptr) continue;
      // Destination 0 is the root, which has no object, so d stays null for it. Any other id that
      // is not found drops the connection.
      Obj* d = c.dst == 0 ? nullptr : find(c.dst);
      if (c.dst != 0 && d == nullptr) continue;
      // The root counts as a model here, and to_root keeps it from being used as an index.
      Obj::Kind dk = d == nullptr ? Obj::model : d->kind;
      bool to_root = d == nullptr;
      switch (s->kind) {
        case Obj::model:
          if (dk == Obj::model && !to_root) {
            ModelInfo& m = models_[s->index];
            // The first parent wins, and a model connected to itself is ignored. Longer loops are
            // cut in build_nodes.
            if (m.parent == kNone && d->index != s->index) m.parent = d->index;
          } else if (dk == Obj::cluster) {
            // bone of a cluster: handled after nodes exist
            cluster_bones_.emplace_back(d->index, s->index);
          }
          break;
        case Obj::attribute:
          if (dk == Obj::model && !to_root && models_[d->index].attr == kNone)
            models_[d->index].attr = s->index;
          break;
        case Obj::mesh:
          if (dk == Obj::model && !to_root && models_[d->index].mesh == kNone)
            models_[d->index].mesh = s->index;
          break;
        case Obj::material:
          // The order of these connections becomes the order of the node's material slots.
          if (dk == Obj::model && !to_root) models_[d->index].materials.push_back(s->index);
          break;
        case Obj::texture:
          if (dk == Obj::material)
            mat_textures_[d->index].push_back({arena_.text(c.prop), s->index});
          else if (dk == Obj::layered)
            layered_[d->index].push_back(s->index);
          break;
        case Obj::layered:
          if (dk == Obj::material) layered_bindings_.push_back({d->index, s->index, c.prop});
          break;
        case Obj::video:
          if (dk == Obj::texture) texture_video_.emplace_back(d->index, s->index);
          break;
        case Obj::skin:
          if (dk == Obj::mesh)
            scene_.meshes[d->index].skin_deformers.push_back(s->index);
          else if (dk == Obj::model && !to_root)
            skin_on_model_.emplace_back(d->index, s->index);
          break;
        case Obj::cluster:
          if (dk == Obj::skin) {
            // A cluster belongs to one skin, the first it is connected to, because its bind matrix
            // is worked out for that skin's mesh.
            if (clusters_raw_[s->index].skin == kNone) {
              clusters_raw_[s->index].skin = d->index;
              scene_.skin_deformers[d->index].clusters.push_back(s->index);
            }
          }
          break;
        case Obj::blend:
          if (dk == Obj::mesh) scene_.meshes[d->index].blend_deformers.push_back(s->index);
          break;
        case Obj::channel:
          if (dk == Obj::blend) scene_.blend_deformers[d->index].channels.push_back(s->index);
          break;
        case Obj::shape:
          if (dk == Obj::channel) {
            auto& kfs = scene_.blend_channels[d->index].keyframes;
            // Full weight is the starting value; finish_links replaces it where the channel lists
            // its own weights.
            kfs.push_back({s->index, 1.0});
          }
          break;
        case Obj::layer:
          // Connection order becomes layer order, which baking follows when it blends.
          if (dk == Obj::stack) scene_.anim_stacks[d->index].layers.push_back(s->index);
          break;
        case Obj::curve_node:
          if (dk == Obj::layer) {
            curve_nodes_[s->index].layers.push_back(d->index);
          } else if (!c.prop.empty() && !to_root) {
            // Stores the object id rather than an element id, because nodes get theirs in
            // build_nodes.
            curve_targets_.push_back({s->index, c.dst, c.prop});
          }
          break;
        case Obj::curve:
          if (dk == Obj::curve_node) {
            AnimValue& av = scene_.anim_values[curve_nodes_[d->index].value];
            int comp = c.prop == "d|Y" ? 1 : c.prop == "d|Z" ? 2 : 0;
            // A curve connected under another name goes to the first component, provided that one
            // is still free.
            if (c.prop != "d|X" && c.prop != "d|Y" && c.prop != "d|Z" && av.curves[0] != kNone) break;
            if (av.curves[comp] == kNone) av.curves[comp] = s->index;
          }
          break;
        default:
          break;
      }
    }
  }

  static void add_unique(List<uint32_t>& list, uint32_t v) {
    if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(v);
  }

  List<std::pair<uint32_t, uint32_t>> cluster_bones_;  // (cluster, model)
  List<std::pair<uint32_t, uint32_t>> texture_video_;  // (texture, video)
  List<std::pair<uint32_t, uint32_t>> skin_on_model_;  // (model, skin), FBX 6
  struct LayeredBinding {
    uint32_t material, layered;
    std::string_view prop;
  };
  List<LayeredBinding> layered_bindings_;
  struct CurveTarget {
    uint32_t curve_node;
    uint64_t dst;
    std::string_view prop;
  };
  List<CurveTarget> curve_targets_;

  // ---- nodes ------------------------------------------------------------------

  void build_nodes() {
    size_t nm = models_.size();
    // Cut parent cycles: walk up from each model; a walk that meets itself
    // attaches the model where it closed to the root.
    List<uint8_t> state(nm, 0);
    // 0 means not visited, 1 on the current walk, 2 finished. Finished models are not walked
    // again, so the pass touches each model once.
    List<uint32_t> path;
    for (uint32_t i = 0; i < nm; ++i) {
      path.clear();
      uint32_t m = i;
      while (m != kNone && state[m] == 0) {
        state[m] = 1;
        path.push_back(m);
        uint32_t p = models_[m].parent;
        // With A under B and B under A, the walk from A reaches B, sees that its parent A is on
        // the same walk, and makes B a root with A still below it.
        if (p != kNone && state[p] == 1) {
          models_[m].parent = kNone;  // closes a cycle
          break;
        }
        m = p;
      }
      for (uint32_t x : path) state[x] = 2;
    }
    List<uint32_t> roots;
    // Child lists are built after the cuts, so the tree walk below reaches each model exactly
    // once.
    for (uint32_t i = 0; i < nm; ++i) {
      if (models_[i].parent == kNone)
        roots.push_back(i);
      else
        models_[models_[i].parent].children.push_back(i);
    }
    // One place per model and one for the root, so the references to nodes taken below stay valid
    // while nodes are added.
    scene_.nodes.reserve(nm + 1);
    scene_.nodes.emplace_back();
    Node& root = scene_.nodes.back();
    root.is_root = true;
    root.element_id = 0;
    root.typed_id = 0;
    scene_.root_node = 0;
    // Pre-order: parents before children.
    struct Item {
      uint32_t model, parent, depth;
    };
    List<Item> stack;
    // Pushed in reverse so that models come off the stack in file order. Depth 1 is a model
    // directly under the root.
    for (size_t k = roots.size(); k-- > 0;) stack.push_back({roots[k], 0, 1});
    while (!stack.empty()) {
      Item it = stack.back();
      stack.pop_back();
      if (opts_.node_depth_limit != 0 && it.depth > opts_.node_depth_limit) {
        fail(ErrorType::node_depth_limit, "node hierarchy deeper than %u", opts_.node_depth_limit);
      }
      ModelInfo& m = models_[it.model];
      uint32_t idx = static_cast<uint32_t>(scene_.nodes.size());
      // Later passes find a model's node through this index.
      m.node = idx;
      scene_.nodes.emplace_back();
      Node& n = scene_.nodes.back();
      n.name = m.name;
      // The properties move to the node here, so m.props must not be read afterwards.
      n.props = std::move(m.props);
      n.element_id = next_element_id();
      n.typed_id = idx;
      n.parent = it.parent;
      scene_.nodes[it.parent].children.push_back(idx);
      fill_node(n, m);
      for (size_t k = m.children.size(); k-- > 0;) stack.push_back({m.children[k], idx, it.depth + 1});
    }
  }

  // Derives the node's settings from its properties, which must already have been moved in. The
  // attribute comes from a linked attribute first, then from the mesh, and last from the model's
  // class.
  void fill_node(Node& n, const ModelInfo& m) {
    double vis = prop_real(n.props, "Visibility", 1.0);
    bool show = prop_int(n.props, "Show", 1) != 0;
    // Written as a negated comparison so that a NaN visibility counts as visible.
    n.visible = !(vis <= 0.5) && show;
    int64_t inherit = prop_int(n.props, "InheritType", 0);
    n.inherit_type = inherit == 1   ? InheritType::scale_after_rotation
                     : inherit == 2 ? InheritType::ignore_parent_scale
                                    : InheritType::normal;
    int64_t order = prop_int(n.props, "RotationOrder", 0);
    // An order outside 0..6 falls back to xyz instead of being cast to an unknown value.
    n.rotation_order = order >= 0 && order <= 6 ? static_cast<RotationOrder>(order) : RotationOrder::xyz;
    std::string_view cls = objs_[m.obj].cls;
    if (m.attr != kNone) {
      // Removes the mark set by model6_attributes; what remains is the position in attrs_.
      const AttrInfo& a = attrs_[m.attr & 0x7fffffffu];
      n.attrib_type = a.type;
      if (a.type == AttribType::camera)
        n.camera = a.index;
      else if (a.type == AttribType::light)
        n.light = a.index;
      else if (a.type == AttribType::bone)
        n.bone = a.index;
    }
    // A mesh takes the place of a missing or empty attribute, but a camera, light or bone on the
    // same model keeps precedence.
    if (m.mesh != kNone && (n.attrib_type == AttribType::none || n.attrib_type == AttribType::empty)) {
      n.attrib_type = AttribType::mesh;
      n.mesh = m.mesh;
    }
    // Without an attribute the class still gives a type. A bone found this way has no entry in the
    // bone list, so n.bone is left unset.
    if (n.attrib_type == AttribType::none) {
      if (cls == "LimbNode" || cls == "Limb" || cls == "Root")
        n.attrib_type = AttribType::bone;
      else if (cls == "Null")
        n.attrib_type = AttribType::empty;
      else if (cls == "LodGroup")
        n.attrib_type = AttribType::lod_group;
      else if (cls == "Marker")
        n.attrib_type = AttribType::marker;
    }
    n.materials.assign(m.materials.begin(), m.materials.end());
  }

  // Resolves what had to wait for the nodes. Instances and skins come before cluster matrices, and
  // textures before materials, because the later steps read the results of the earlier ones.
  void finish_links() {
    // Mesh instances and material slots.
    for (uint32_t i = 0; i < scene_.nodes.size(); ++i) {
      Node& n = scene_.nodes[i];
      if (n.mesh == kNone) continue;
      Mesh& mesh = scene_.meshes[n.mesh];
      // The first node that shows a mesh supplies its materials, so this must be tested before the
      // instance is added.
      if (mesh.instances.empty()) mesh.materials.assign(n.materials.begin(), n.materials.end());
      mesh.instances.push_back(i);
    }
    for (auto [model, skin] : skin_on_model_) {
      uint32_t mesh = models_[model].mesh;
      // The same skin may already be attached to the mesh directly, so it is added only once.
      if (mesh != kNone) add_unique(scene_.meshes[mesh].skin_deformers, skin);
    }
    // Cluster bones and bind matrices (file space, before geometric transforms).
    for (auto [cluster, model] : cluster_bones_) {
      SkinCluster& cl = scene_.skin_clusters[cluster];
      // The first bone connected to a cluster is kept.
      if (cl.bone_node == kNone) cl.bone_node = models_[model].node;
    }
    for (uint32_t c = 0; c < scene_.skin_clusters.size(); ++c) cluster_matrix(c);
    // Skin weights per control point.
    for (Mesh& mesh : scene_.meshes) {
      for (uint32_t d : mesh.skin_deformers) fill_skin_vertices(scene_.skin_deformers[d], mesh);
    }
    // Textures: videos, layered textures.
    for (auto [tex, video] : texture_video_) {
      Texture& t = scene_.textures[tex];
      const VideoInfo& v = videos_[video];
      // A video fills in what the texture itself lacks; a value the texture already has is not
      // replaced.
      if (t.content.empty()) t.content = v.content;
      if (t.raw_absolute_filename.empty() && !v.filename.empty()) {
        t.raw_absolute_filename = arena_.copy(v.filename);
        t.absolute_filename =
            arena_.text({reinterpret_cast<const char*>(v.filename.data()), v.filename.size()});
      }
      if (t.raw_relative_filename.empty() && !v.relative.empty()) {
        t.raw_relative_filename = arena_.copy(v.relative);
        t.relative_filename =
            arena_.text({reinterpret_cast<const char*>(v.relative.data()), v.relative.size()});
      }
    }
    for (Texture& t : scene_.textures) {
      // The relative name is preferred when there is one, and the raw bytes follow the same rule.
      t.filename = !t.relative_filename.empty() ? t.relative_filename : t.absolute_filename;
      t.raw_filename = !t.raw_relative_filename.empty() ? t.raw_relative_filename : t.raw_absolute_filename;
    }
    for (const LayeredBinding& b : layered_bindings_) {
      // A layered texture is represented by its first connected texture. These bindings come after
      // the direct ones in the material's list.
      if (!layered_[b.layered].empty())
        mat_textures_[b.material].push_back({arena_.text(b.prop), layered_[b.layered][0]});
    }
    bool blender = scene_.metadata.exporter == Exporter::blender_binary ||
                   scene_.metadata.exporter == Exporter::blender_ascii;
    for (uint32_t i = 0; i < scene_.materials.size(); ++i)
      map_material(scene_.materials[i], mat_textures_[i], blender, false);
    // Blend channels: in-between weights from "FullWeights".
    for (uint32_t i = 0; i < scene_.blend_channels.size(); ++i) {
      BlendChannel& ch = scene_.blend_channels[i];
      {
        if (const DNode* fw = doc_.child(*channel_nodes_[i], "FullWeights")) {
          doc_.reals(*fw, tmp_reals_);
          // Weights match the shapes in connection order, so they must be assigned before the sort
          // below. The file stores percent: 50 becomes 0.5.
          for (size_t k = 0; k < ch.keyframes.size() && k < tmp_reals_.size(); ++k) {
            if (std::isfinite(tmp_reals_[k])) ch.keyframes[k].target_weight = tmp_reals_[k] / 100.0;
          }
        }
      }
      std::stable_sort(
          ch.keyframes.begin(), ch.keyframes.end(),
          [](const BlendKeyframe& a, const BlendKeyframe& b) { return a.target_weight < b.target_weight; });
      for (const BlendKeyframe& k : ch.keyframes) {
        // The shape at full weight is the channel's target; the others are in-betweens.
        if (std::abs(k.target_weight - 1.0) < 1e-9) ch.target_shape = k.shape;
      }
    }
    // Animated properties per layer.
    for (const CurveTarget& t : curve_targets_) {
      uint32_t element = element_of(t.dst);
      // Targets that are not elements of a supported kind are skipped.
      if (element == kNone) continue;
      const CurveNodeInfo& cn = curve_nodes_[t.curve_node];
      // One curve node can serve several layers, so its value is listed under each of them.
      for (uint32_t layer : cn.layers) {
        scene_.anim_layers[layer].anim_props.push_back({element, arena_.text(t.prop), cn.value});
      }
    }
    for (AnimLayer& layer : scene_.anim_layers) {
      // Groups the entries by element and then by name. The stable sort keeps entries with equal
      // keys in connection order.
      std::stable_sort(
          layer.anim_props.begin(), layer.anim_props.end(), [](const AnimProp& a, const AnimProp& b) {
            return a.element_id != b.element_id ? a.element_id < b.element_id : a.prop_name < b.prop_name;
          });
    }
    mark_animated();
  }

  uint32_t element_of(uint64_t id) {
    Obj* o = find(id);
    if (o == nullptr) return kNone;
    switch (o->kind) {
      case Obj::model:
        // Relies on build_nodes having given every model a node, which holds because each model is
        // a root or lies below one once the cycles are cut.
        return scene_.nodes[models_[o->index].node].element_id;
      case Obj::channel:
        return scene_.blend_channels[o->index].element_id;
      case Obj::material:
        return scene_.materials[o->index].element_id;
      case Obj::texture:
        return scene_.textures[o->index].element_id;
      case Obj::mesh:
        return scene_.meshes[o->index].element_id;
      case Obj::attribute: {
        const AttrInfo& a = attrs_[o->index];
        if (a.type == AttribType::camera) return scene_.cameras[a.index].element_id;
        if (a.type == AttribType::light) return scene_.lights[a.index].element_id;
        if (a.type == AttribType::bone) return scene_.bones[a.index].element_id;
        return kNone;
      }
      default:
        return kNone;
    }
  }

  void mark_animated() {
    // Flag animated props on nodes (others are rare and left unflagged).
    Map<uint32_t, uint32_t> node_by_element;
    for (uint32_t i = 0; i < scene_.nodes.size(); ++i) node_by_element.emplace(scene_.nodes[i].element_id, i);
    for (const AnimLayer& layer : scene_.anim_layers) {
      for (const AnimProp& ap : layer.anim_props) {
        auto it = node_by_element.find(ap.element_id);
        if (it == node_by_element.end()) continue;
        for (Prop& p : scene_.nodes[it->second].props.props) {
          // Marks properties stored on the node itself; one that exists only in the template is
          // not marked.
          if (p.name == ap.prop_name) p.flags |= kPropAnimated;
        }
      }
    }
  }

  Matrix model_world_at_bind(uint32_t model_node) {
    // The bind pose when the file has one, else the node's own world.
    if (node_obj_id_.empty()) {
      // Built on first use, when the nodes are complete. Maps a node back to the object id under
      // which its pose was stored.
      node_obj_id_.assign(scene_.nodes.size(), 0);
      for (const Obj& o : objs_) {
        if (o.kind == Obj::model && models_[o.index].node != kNone)
          node_obj_id_[models_[o.index].node] = o.id;
      }
    }
    if (model_node < node_obj_id_.size() && !scene_.nodes[model_node].is_root) {
      auto it = bind_pose_.find(node_obj_id_[model_node]);
      if (it != bind_pose_.end()) return it->second;
    }
    return file_world(model_node);
  }
  List<uint64_t> node_obj_id_;
  Map<uint32_t, uint32_t> skin_first_node_;  // skin deformer -> first node of a mesh using it

  Matrix file_world(uint32_t node) {
    Matrix m;
    // Limits the walk to as many steps as there are nodes, so it ends whatever the parent links
    // are.
    uint32_t guard = 0;
    for (uint32_t n = node; n != kNone && !scene_.nodes[n].is_root && guard < scene_.nodes.size();
         n = scene_.nodes[n].parent, ++guard) {
      const Node& nd = scene_.nodes[n];
      // Uses the static property values, so the result is the pose without animation.
      RawLocal raw = stack_local(nd, static_prop, nullptr);
      Matrix local = raw.rotation;
      // Scaling the columns of the rotation applies the scale before the rotation.
      local.cols[0] = {local.cols[0].x * raw.scale.x, local.cols[0].y * raw.scale.x,
                       local.cols[0].z * raw.scale.x};
      local.cols[1] = {local.cols[1].x * raw.scale.y, local.cols[1].y * raw.scale.y,
                       local.cols[1].z * raw.scale.y};
      local.cols[2] = {local.cols[2].x * raw.scale.z, local.cols[2].y * raw.scale.z,
                       local.cols[2].z * raw.scale.z};
      local.cols[3] = raw.translation;
      // The walk goes from the node towards the root, so each ancestor is multiplied on the left.
      m = matrix_mul(local, m);
    }
    return m;
  }

  // Computes the matrix from mesh space to bone space at bind time. Needs the cluster's bone and
  // the mesh instances to be set already.
  void cluster_matrix(uint32_t c) {
    SkinCluster& cl = scene_.skin_clusters[c];
    ClusterRaw& raw = clusters_raw_[c];
    // The stored bone matrix comes first, then the bone's bind pose or own world, and the identity
    // when there is no bone.
    Matrix link =
        raw.has_link ? raw.link : (cl.bone_node != kNone ? model_world_at_bind(cl.bone_node) : Matrix{});
    Matrix transform = raw.transform;
    if (!raw.has_transform) {
      // The mesh node's bind pose, or its world.
      transform = Matrix{};
      if (raw.skin != kNone) {
        if (skin_first_node_.empty()) {
          // Filled on the first cluster that needs it. emplace keeps the first entry, so a skin
          // shared by meshes uses the first mesh that has an instance.
          for (const Mesh& mesh : scene_.meshes) {
            if (mesh.instances.empty()) continue;
            for (uint32_t d : mesh.skin_deformers) skin_first_node_.emplace(d, mesh.instances[0]);
          }
        }
        auto it = skin_first_node_.find(raw.skin);
        if (it != skin_first_node_.end()) transform = model_world_at_bind(it->second);
      }
    }
    // Blender writes "Transform" already relative to the bone (link^-1 *
    // mesh world); everyone else writes the mesh's world at bind time.
    bool blender = scene_.metadata.exporter == Exporter::blender_binary ||
                   scene_.metadata.exporter == Exporter::blender_ascii;
    // Goes from the mesh to the world and from there to the bone: a mesh at x = 5 and a bone at x
    // = 2 give an offset of 3.
    cl.geometry_to_bone =
        blender && raw.has_transform ? transform : matrix_mul(matrix_invert(link), transform);
  }

  // Regroups weights stored per cluster into one run per vertex, in two passes: the first counts,
  // the second fills. Both must skip the same entries, or the runs would not match their counts.
  void fill_skin_vertices(SkinDeformer& skin, const Mesh& mesh) {
    size_t nv = mesh.vertices.size();
    if (!skin.vertices.empty()) return;  // shared by another mesh: first one wins
    List<uint32_t> counts(nv + 1, 0);
    for (uint32_t ci = 0; ci < skin.clusters.size(); ++ci) {
      const SkinCluster& cl = scene_.skin_clusters[skin.clusters[ci]];
      size_t n = std::min(cl.vertices.size(), cl.weights.size());
      for (size_t k = 0; k < n; ++k) {
        if (cl.vertices[k] < nv) ++counts[cl.vertices[k]];
      }
    }
    skin.vertices.resize(nv);
    uint64_t total = 0;
    for (size_t v = 0; v < nv; ++v) {
      // Each run starts where the previous one ends: counts of 2, 0, 1 give starts 0, 2, 2 and a
      // total of 3.
      skin.vertices[v] = {static_cast<uint32_t>(total), counts[v]};
      total += counts[v];
    }
    skin.weights.resize(total);
    // The counts are cleared to serve as write positions within each run in the second pass.
    for (size_t v = 0; v < nv; ++v) counts[v] = 0;
    for (uint32_t ci = 0; ci < skin.clusters.size(); ++ci) {
      const SkinCluster& cl = scene_.skin_clusters[skin.clusters[ci]];
      size_t n = std::min(cl.vertices.size(), cl.weights.size());
      for (size_t k = 0; k < n; ++k) {
        uint32_t v = cl.vertices[k];
        if (v >= nv) continue;
        // ci is the position within this skin's cluster list, not in scene_.skin_clusters.
        skin.weights[skin.vertices[v].weight_begin + counts[v]++] = {ci, cl.weights[k]};
      }
    }
  }
};

}  // namespace

// scene.storage must exist beforehand, because the builder takes its arena and templates from it.
// The document and options are used only during the call.
void build_fbx_scene(const Doc& doc, const LoadOptions& options, Scene& scene) {
  Builder b(doc, options, scene);
  b.run();
}

}  // namespace rovuvirod::platform::fbx
