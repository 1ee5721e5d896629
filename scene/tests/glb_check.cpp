/*
 * Checks a binary glTF file held in memory and returns a list of issues, each with a code, a JSON
 * pointer to the place and an optional detail. The container is split into a JSON document and a
 * BIN chunk, buffer views are copied or decompressed, and accessors are expanded into arrays of
 * doubles that the later checks read. A broken container ends the run early, whereas a view or
 * accessor that cannot be read just stays empty, and the checks that need it skip it. Order
 * matters: the view and accessor tables must be sized before they are filled, and the node pass
 * builds the parent table that skins and scenes use. Problems in the file's content are recorded
 * as issues and the checks carry on where they can.
 */
#include "glb_check.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"

namespace rovuvirod::scene::glb_check {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// The validator's tolerances: the length of a unit vector (normals, tangents)
// and of a unit quaternion (rotations), and the allowance per summed weight.
constexpr double kUnitVector = 0.00674;
// Compared with the distance of a length from 1, so a quaternion of length 1.007 passes and one of
// length 1.008 does not.
constexpr double kUnitQuaternion = 0.00769;
// Multiplied by the number of non-zero weights on a vertex, so four weights may miss a sum of 1 by
// 8e-7.
constexpr double kWeightSumStep = 2e-7;

// The componentType numbers that glTF stores in an accessor.
constexpr std::uint32_t kByte = 5120, kUnsignedByte = 5121, kShort = 5122, kUnsignedShort = 5123,
                        kUnsignedInt = 5125, kFloat = 5126;

// Builds the number from single bytes, lowest first, so the result does not depend on the host's
// byte order or on alignment. The caller must make sure that four bytes exist at this offset.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

// Looks up a key without ever failing: a missing key, or a value that is no object, gives a shared
// null. Lookups can therefore be nested, and since a null has size 0, loops over a missing list do
// not run. A missing key and an explicit null look the same here, so check_values reports the
// explicit ones separately.
const Json& member(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Element i of an array, or null.
const Json& element(const Json& array, std::uint64_t i) {
  // Static because the function returns a reference, which must outlive the call.
  static const Json kNull;
  return array.is_array() && i < array.size() ? array[i] : kNull;
}

// Accepts only numbers stored as unsigned integers. A negative number, a floating-point number, a
// string or null gives nullopt, and callers treat that as a missing or bad reference.
std::optional<std::uint64_t> index_of(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  return std::nullopt;
}

// Gives the bytes per component, or 0 for an unknown code. read_accessor must refuse the 0 before
// it uses the size as a divisor.
std::size_t component_size(std::uint32_t type) {
  switch (type) {
    case kByte:
    case kUnsignedByte:
      return 1;
    case kShort:
    case kUnsignedShort:
      return 2;
    case kUnsignedInt:
    case kFloat:
      return 4;
    default:
      return 0;
  }
}

// Names not listed, MAT2 and MAT3 among them, give 0, which read_accessor reports as a bad type.
std::size_t component_count(std::string_view type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  if (type == "MAT4") return 16;
  return 0;
}

// One component as glTF reads it, dequantised when normalised.
double read_component(const std::uint8_t* at, std::uint32_t type, bool normalized) {
  switch (type) {
    case kByte: {
      // The signed range has one more negative step than positive ones: -128 / 127 is about
      // -1.008, so the result is clamped to -1.
      const auto v = static_cast<std::int8_t>(*at);
      return normalized ? std::max(v / 127.0, -1.0) : v;
    }
    case kUnsignedByte:
      return normalized ? *at / 255.0 : *at;
    case kShort: {
      std::int16_t v;
      // Copied rather than read through a cast pointer, since the address may not be aligned for
      // the type.
      std::memcpy(&v, at, 2);
      return normalized ? std::max(v / 32767.0, -1.0) : v;
    }
    case kUnsignedShort: {
      std::uint16_t v;
      std::memcpy(&v, at, 2);
      return normalized ? v / 65535.0 : v;
    }
    case kUnsignedInt: {
      std::uint32_t v;
      std::memcpy(&v, at, 4);
      // The normalized flag has no effect on this type. A double holds each 32-bit integer
      // exactly, so later comparisons of indices are exact.
      return v;
    }
    // Reached for kFloat, as read_accessor turns away unknown component codes before it reads
    // values.
    default: {
      float v;
      std::memcpy(&v, at, 4);
      return v;
    }
  }
}

// An accessor format: component type, normalised, type text.
struct Format {
  // All three fields must match an accessor for has_format to accept it.
  std::uint32_t component;
  bool normalized;
  std::string_view type;
};

// The set number of "TEXCOORD_<n>".
std::optional<std::uint32_t> texcoord_set(std::string_view name) {
  // The prefix has 9 characters and the whole name at most 18, which leaves one to nine digits, so
  // n cannot overflow while it is built.
  if (!name.starts_with("TEXCOORD_") || name.size() == 9 || name.size() > 18) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name.substr(9)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "TEXCOORD_12" n goes from 0 to 1 and then to 12.
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n > 0xFFFFFFFFu ? std::nullopt : std::optional<std::uint32_t>(static_cast<std::uint32_t>(n));
}

// The formats glTF with KHR_mesh_quantization allows for each use.
std::vector<Format> formats_with_types(std::span<const std::string_view> types,
                                       std::initializer_list<std::pair<std::uint32_t, bool>> components) {
  // Pairs each type with each component choice: two types and three components give six formats.
  std::vector<Format> out;
  for (std::string_view t : types)
    for (const auto& [c, n] : components) out.push_back({c, n, t});
  return out;
}

std::vector<Format> vector_formats(std::initializer_list<std::string_view> types) {
  // Copied into a vector so that the types can be handed on as a span.
  const std::vector<std::string_view> t(types);
  return formats_with_types(t, {{kFloat, false},
                                {kByte, false},
                                {kByte, true},
                                {kUnsignedByte, false},
                                {kUnsignedByte, true},
                                {kShort, false},
                                {kShort, true},
                                {kUnsignedShort, false},
                                {kUnsignedShort, true}});
}

// Directions and rotations have components between -1 and 1, so only floats and normalised signed
// integers fit. Unsigned types could not hold the negative half.
std::vector<Format> direction_formats(std::string_view type) {
  const std::string_view t[] = {type};
  return formats_with_types(t, {{kFloat, false}, {kByte, true}, {kShort, true}});
}

// An accessor's data after reading, free of its stride, offset and component type. One is stored
// in accessors_ only when its data was read in full, so code that holds a pointer to one may rely
// on values having count x components entries and on count being at least 1.
struct Accessor {
  std::uint32_t component = 0;
  bool normalized = false;
  std::string type;
  std::size_t components = 0;
  std::size_t count = 0;
  std::vector<double> values;  // count x components
  // Elements lie one after another: component 1 of element 2 in a VEC3 accessor is values[7].
  // Nothing is bounds-checked here, so callers keep within count and components.
  double at(std::size_t element, std::size_t c) const { return values[element * components + c]; }
};

// Holds the state of one pass over one file. The methods share the parsed document and the tables
// built from it, and report through add. The tables are not resized after they have been set up,
// so pointers returned by view and accessor stay valid for the rest of the run.
class Checker {
 public:
  // Only a span is kept, so the caller's bytes must outlive the checker.
  explicit Checker(std::span<const std::uint8_t> glb) : glb_(glb) {}

  // Meant to be called once per object, since the issues are moved out at the end.
  std::vector<Issue> run() {
    if (!read_container()) return std::move(issues_);
    check_values(doc_, "");
    check_extension_lists();
    check_buffers();
    // The view tables must have their final size before the accessors are read, because view
    // treats an index outside them as not existing.
    const std::size_t views = member(doc_, "bufferViews").size();
    decoded_views_.assign(views, std::nullopt);
    view_tried_.assign(views, false);
    const Json& accessors = member(doc_, "accessors");
    accessors_.assign(accessors.size(), std::nullopt);
    // Comes before the mesh, skin and animation checks, which get their values from accessors_.
    for (std::size_t a = 0; a < accessors.size(); ++a) read_accessor(a);
    // Reading the accessors has already loaded the views they use. This pass reaches the remaining
    // ones, such as image data or views nothing refers to, so that their errors are reported too.
    for (std::size_t v = 0; v < views; ++v) view(v);
    // Must run before check_skins and check_scenes, which follow parents_.
    check_nodes();
    check_meshes();
    check_skins();
    check_animations();
    check_materials();
    check_textures();
    check_cameras();
    check_scenes();
    return std::move(issues_);
  }

 private:
  // Appends in the order of discovery; nothing is sorted or merged. An empty pointer stands for
  // the whole document.
  void add(std::string code, std::string pointer, std::string detail) {
    issues_.push_back({std::move(code), std::move(pointer), std::move(detail)});
  }

  // --- Container ---------------------------------------------------------------

  bool read_container() {
    // The 12-byte file header and the first 8-byte chunk header make 20 bytes. Testing the size
    // first keeps the fixed-offset reads that follow inside the buffer.
    if (glb_.size() < 20 || std::memcmp(glb_.data(), "glTF", 4) != 0 || u32_at(glb_, 4) != 2) {
      add("GLB_INVALID_MAGIC", "", "not a version 2 GLB");
      return false;
    }
    // Noted but not fatal, because the bounds below are tested against the real size and not the
    // declared one.
    if (u32_at(glb_, 8) != glb_.size()) add("GLB_LENGTH_MISMATCH", "", "declared length differs");
    // The first chunk's length is at byte 12, its type at byte 16 and its content from byte 20.
    // The size test above guarantees that size - 20 does not wrap.
    const std::uint32_t json_length = u32_at(glb_, 12);
    if (std::memcmp(glb_.data() + 16, "JSON", 4) != 0 || json_length == 0 || json_length % 4 != 0 ||
        json_length > glb_.size() - 20) {
      add("GLB_UNEXPECTED_FIRST_CHUNK", "", "no whole JSON chunk first");
      return false;
    }
    // A JSON chunk is padded with spaces to a multiple of four bytes. They are cut off here, so
    // the parser receives only the text itself.
    std::string_view text(reinterpret_cast<const char*>(glb_.data()) + 20, json_length);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    // Parsed with a depth limit of 128. check_values, check_declared and texture_infos later
    // recurse once per nesting level of the result.
    auto parsed = common::parse_json_value(text, {.max_bytes = 1u << 31, .max_depth = 128});
    if (!parsed) {
      add("INVALID_JSON", "", parsed.error().message);
      return false;
    }
    doc_ = std::move(*parsed);
    // Later code looks up members of the root, so an array or a plain value ends the run here.
    if (!doc_.is_object()) {
      add("TYPE_MISMATCH", "", "the document is not an object");
      return false;
    }
    // A JSON chunk of 100 bytes puts the next chunk's header at byte 120 and its content at byte
    // 128. A file that ends here has no BIN chunk, and bin_ stays empty.
    std::size_t at = 20 + std::size_t{json_length};
    if (at < glb_.size()) {
      // The size is tested first, so that the header's 8 bytes exist before its type is compared.
      // The type is the three letters and a zero byte.
      if (glb_.size() - at < 8 || std::memcmp(glb_.data() + at + 4, "BIN\0", 4) != 0) {
        add("GLB_UNEXPECTED_BIN_CHUNK", "", "what follows the JSON chunk is no BIN chunk");
        return false;
      }
      const std::uint32_t bin_length = u32_at(glb_, at);
      if (bin_length % 4 != 0) add("GLB_CHUNK_LENGTH_UNALIGNED", "", "BIN chunk");
      // At least 8 bytes are known to remain, so the subtraction cannot wrap, whereas adding an
      // untested length to the offset is avoided.
      if (bin_length > glb_.size() - at - 8) {
        add("GLB_CHUNK_TOO_BIG", "", "BIN chunk past the end");
        return false;
      }
      bin_ = glb_.subspan(at + 8, bin_length);
      at += 8 + std::size_t{bin_length};
      if (at != glb_.size()) add("GLB_EXTRA_DATA", "", "bytes after the BIN chunk");
    }
    return true;
  }

  // --- Values that glTF never allows to be null ---------------------------------

  void check_values(const Json& value, const std::string& pointer) {
    if (value.is_object()) {
      for (const auto& [key, v] : value.items()) {
        // Applications may put anything under extras, nulls included, so its content is left
        // alone.
        if (key == "extras") continue;
        if (v.is_null()) add("TYPE_MISMATCH", pointer + "/" + key, "null");
        check_values(v, pointer + "/" + key);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Null array elements get a code of their own, different from that for null object
        // members.
        if (value[i].is_null()) add("ARRAY_TYPE_MISMATCH", fmt::format("{}/{}", pointer, i), "null element");
        check_values(value[i], fmt::format("{}/{}", pointer, i));
      }
    }
  }

  void check_extension_lists() {
    std::set<std::string> used;
    const Json& list = member(doc_, "extensionsUsed");
    // The type test comes first in the condition, so the text is fetched only from strings. insert
    // reports false for a name already in the set, which reveals a repeat.
    for (std::size_t i = 0; i < list.size(); ++i)
      if (!list[i].is_string() || !used.insert(list[i].get<std::string>()).second)
        add("DUPLICATE_ELEMENTS", fmt::format("/extensionsUsed/{}", i), "repeated or not a name");
    std::set<std::string> required;
    const Json& req = member(doc_, "extensionsRequired");
    // The used set must be complete by now, since a required extension also has to be listed as
    // used.
    for (std::size_t i = 0; i < req.size(); ++i) {
      if (!req[i].is_string() || !required.insert(req[i].get<std::string>()).second)
        add("DUPLICATE_ELEMENTS", fmt::format("/extensionsRequired/{}", i), "repeated or not a name");
      else if (!used.contains(req[i].get<std::string>()))
        add("UNDECLARED_EXTENSION", fmt::format("/extensionsRequired/{}", i), "required but not used");
    }
    check_declared(doc_, "", used);
  }

  // Looks for "extensions" objects at any depth outside extras and reports each name that is not
  // in used. The walk goes on into the extensions themselves, so one nested in another, such as a
  // texture transform inside a material extension, is found as well.
  void check_declared(const Json& value, const std::string& pointer, const std::set<std::string>& used) {
    if (value.is_object()) {
      for (const auto& [key, v] : value.items()) {
        if (key == "extras") continue;
        if (key == "extensions" && v.is_object())
          for (const auto& [name, e] : v.items())
            if (!used.contains(name)) add("UNDECLARED_EXTENSION", pointer + "/extensions/" + name, name);
        check_declared(v, pointer + "/" + key, used);
      }
    } else if (value.is_array()) {
      for (std::size_t i = 0; i < value.size(); ++i)
        check_declared(value[i], fmt::format("{}/{}", pointer, i), used);
    }
  }

  // --- Buffers and views -------------------------------------------------------

  void check_buffers() {
    const Json& buffers = member(doc_, "buffers");
    for (std::size_t b = 0; b < buffers.size(); ++b) {
      const auto length = index_of(member(buffers[b], "byteLength"));
      const std::string ptr = fmt::format("/buffers/{}", b);
      if (!length || *length == 0) add("VALUE_NOT_IN_RANGE", ptr + "/byteLength", "a buffer needs bytes");
      // A fallback buffer only reserves room for the decompressed data and need not have bytes of
      // its own, so it is exempt from the two data checks below. The comparison with true makes a
      // missing or non-boolean value count as false.
      const bool fallback = member(member(member(buffers[b], "extensions"), "EXT_meshopt_compression"),
                                   "fallback") == Json(true);
      // Only a buffer longer than the chunk is an error, as the chunk may carry padding at its
      // end.
      if (b == 0 && !fallback && length && *length > bin_.size())
        add("BUFFER_BYTE_LENGTH_MISMATCH", ptr, "longer than the BIN chunk");
      if (b > 0 && !fallback && !buffers[b].contains("uri"))
        add("BUFFER_MISSING_GLB_DATA", ptr, "a second buffer without data");
    }
  }

  // The bytes of a range {buffer 0, byteOffset, byteLength} of the BIN chunk.
  std::optional<std::span<const std::uint8_t>> bin_range(const Json& range, const std::string& ptr) {
    // Works for a plain view and for the inner object of a compressed one, since both name their
    // bytes with the same three members.
    const auto buffer = index_of(member(range, "buffer"));
    // glTF lets byteOffset be left out, which means 0.
    const std::uint64_t offset = index_of(member(range, "byteOffset")).value_or(0);
    const auto length = index_of(member(range, "byteLength"));
    if (!buffer || *buffer != 0) {
      add("UNRESOLVED_REFERENCE", ptr + "/buffer", "not the BIN chunk");
      return std::nullopt;
    }
    if (!length || *length == 0) {
      add("VALUE_NOT_IN_RANGE", ptr + "/byteLength", "a view needs bytes");
      return std::nullopt;
    }
    // Testing the offset first keeps the subtraction from wrapping, and no sum is formed that
    // could overflow. With a chunk of 100 bytes, offset 90 and length 20, only 10 bytes are left
    // and the view is refused.
    if (offset > bin_.size() || *length > bin_.size() - offset) {
      add("BUFFER_VIEW_TOO_LONG", ptr, "past the BIN chunk");
      return std::nullopt;
    }
    return bin_.subspan(offset, *length);
  }

  // The bytes a view stands for, compressed views decoded and unfiltered.
  const Bytes* view(std::size_t v) {
    // Adds no issue for an index out of range; the caller knows which reference was wrong and
    // reports it.
    if (v >= decoded_views_.size()) return nullptr;
    // The first outcome is kept, failure included, so a view shared by many accessors is decoded
    // once and its issues appear once.
    if (view_tried_[v]) return decoded_views_[v] ? &*decoded_views_[v] : nullptr;
    view_tried_[v] = true;
    const Json& object = element(member(doc_, "bufferViews"), v);
    const std::string ptr = fmt::format("/bufferViews/{}", v);
    if (const auto stride = member(object, "byteStride"); !stride.is_null()) {
      const auto s = index_of(stride);
      // A stride must be a multiple of 4 from 4 to 252. A bad one is reported, but the bytes are
      // still loaded so that the other checks can go on.
      if (!s || *s < 4 || *s > 252 || *s % 4 != 0) add("VALUE_NOT_IN_RANGE", ptr + "/byteStride", "");
    }
    const Json& meshopt = member(member(object, "extensions"), "EXT_meshopt_compression");
    // A compressed view takes its bytes from the range in the extension object. The outer range
    // may point into a fallback buffer that has no data, so it is not read here.
    if (meshopt.is_null()) {
      const auto bytes = bin_range(object, ptr);
      if (bytes) decoded_views_[v] = Bytes(bytes->begin(), bytes->end());
    } else {
      decoded_views_[v] = decode_meshopt(object, meshopt, ptr);
    }
    return decoded_views_[v] ? &*decoded_views_[v] : nullptr;
  }

  // Outer is the buffer view and gives the raw length; inner is its extension object and gives the
  // encoded range, count, stride, mode and filter. Decoding yields count x stride bytes, and a
  // filter then rewrites them in place.
  std::optional<Bytes> decode_meshopt(const Json& outer, const Json& inner, const std::string& ptr) {
    const std::string iptr = ptr + "/extensions/EXT_meshopt_compression";
    const auto encoded = bin_range(inner, iptr);
    const auto count = index_of(member(inner, "count"));
    const auto stride = index_of(member(inner, "byteStride"));
    const auto raw = index_of(member(outer, "byteLength"));
    const Json& mode = member(inner, "mode");
    if (!encoded || !count || !stride || !raw) return std::nullopt;
    // The limits on stride and count are tested before the product is formed. With at most 256 and
    // 2^32 it stays within 2^40 and cannot overflow 64 bits.
    if (*count == 0 || *stride == 0 || *stride > 256 || *count > (std::uint64_t{1} << 32) ||
        *raw < *count * *stride) {
      add("VALUE_NOT_IN_RANGE", iptr, "count, stride and raw length disagree");
      return std::nullopt;
    }
    Bytes out(*count * *stride);
    int status = -1;
    // The decoders take these conditions as preconditions: vertex strides in multiples of 4, and
    // indices of 2 or 4 bytes in whole triangles. They are tested here so that a bad file becomes
    // an issue and not a failed assertion in the library.
    if (mode == "ATTRIBUTES" && *stride % 4 == 0) {
      status = meshopt_decodeVertexBuffer(out.data(), *count, *stride, encoded->data(), encoded->size());
    } else if (mode == "TRIANGLES" && (*stride == 2 || *stride == 4) && *count % 3 == 0) {
      status = meshopt_decodeIndexBuffer(out.data(), *count, *stride, encoded->data(), encoded->size());
    } else {
      add("VALUE_NOT_IN_RANGE", iptr + "/mode", "mode, stride and count do not fit");
      return std::nullopt;
    }
    // The decoders return 0 on success and another value when the encoded data is malformed or has
    // the wrong length.
    if (status != 0) {
      add("MESHOPT_DECODE", iptr, fmt::format("the codec refuses the view ({})", status));
      return std::nullopt;
    }
    const Json& filter = member(inner, "filter");
    if (filter.is_null() || filter == "NONE") return out;
    // Filters decode vertex attributes, so they make no sense on index data.
    if (mode != "ATTRIBUTES") {
      add("VALUE_NOT_IN_RANGE", iptr + "/filter", "a filter on indices");
      return std::nullopt;
    }
    // Each filter works on a fixed layout, four components of 8 or 16 bits for octahedral data and
    // four of 16 bits for quaternions, which is why the stride is tested before the call.
    if (filter == "OCTAHEDRAL" && (*stride == 4 || *stride == 8)) {
      meshopt_decodeFilterOct(out.data(), *count, *stride);
    } else if (filter == "QUATERNION" && *stride == 8) {
      meshopt_decodeFilterQuat(out.data(), *count, *stride);
    } else if (filter == "EXPONENTIAL") {
      // Needs a stride that is a multiple of 4, which the ATTRIBUTES branch above has already
      // ensured.
      meshopt_decodeFilterExp(out.data(), *count, *stride);
    } else {
      add("VALUE_NOT_IN_RANGE", iptr + "/filter", "filter and stride do not fit");
      return std::nullopt;
    }
    return out;
  }

  // --- Accessors -----------------------------------------------------------------

  const Accessor* accessor(std::optional<std::uint64_t> a) {
    // Gives null both for a missing or out-of-range index and for an accessor that could not be
    // read. use tells the two apart.
    if (!a || *a >= accessors_.size()) return nullptr;
    return accessors_[*a] ? &*accessors_[*a] : nullptr;
  }

  // Fills accessors_[a] only at the very end, so each early return leaves it empty and the checks
  // that follow skip the accessor. Issues that do not stop the reading, such as a wrong normalized
  // flag or a misaligned offset, are added without returning.
  void read_accessor(std::size_t a) {
    const Json& object = element(member(doc_, "accessors"), a);
    const std::string ptr = fmt::format("/accessors/{}", a);
    Accessor out;
    const auto component = index_of(member(object, "componentType"));
    const Json& type = member(object, "type");
    const auto count = index_of(member(object, "count"));
    const auto view_index = index_of(member(object, "bufferView"));
    out.normalized = member(object, "normalized") == Json(true);
    // A size of 0 has to be refused here, because the alignment test below takes the offset modulo
    // this size.
    if (!component || component_size(static_cast<std::uint32_t>(*component)) == 0) {
      add("VALUE_NOT_IN_LIST", ptr + "/componentType", "");
      return;
    }
    out.component = static_cast<std::uint32_t>(*component);
    out.components = type.is_string() ? component_count(type.get<std::string>()) : 0;
    if (out.components == 0) {
      add("VALUE_NOT_IN_LIST", ptr + "/type", "");
      return;
    }
    out.type = type.get<std::string>();
    // The range test below computes count - 1, which would wrap for 0.
    if (!count || *count == 0) {
      add("VALUE_NOT_IN_RANGE", ptr + "/count", "an accessor needs at least one element");
      return;
    }
    out.count = *count;
    if (out.normalized && (out.component == kFloat || out.component == kUnsignedInt))
      add("ACCESSOR_NORMALIZED_INVALID", ptr, "");
    if (object.contains("sparse")) {
      add("UNSUPPORTED", ptr + "/sparse", "the writer never writes sparse accessors");
      return;
    }
    if (!view_index) {
      add("UNDEFINED_PROPERTY", ptr + "/bufferView", "an accessor without data");
      return;
    }
    const Bytes* bytes = view(*view_index);
    if (bytes == nullptr) {
      // view says nothing about an index that does not exist, so that case is reported here.
      if (*view_index >= decoded_views_.size()) add("UNRESOLVED_REFERENCE", ptr + "/bufferView", "");
      return;
    }
    const std::size_t size = component_size(out.component);
    const std::size_t element_size = size * out.components;
    const std::uint64_t offset = index_of(member(object, "byteOffset")).value_or(0);
    const auto declared_stride =
        index_of(member(element(member(doc_, "bufferViews"), *view_index), "byteStride"));
    // Without a byteStride the elements are packed tightly, so a float VEC3 advances by 12 bytes.
    const std::size_t stride = declared_stride ? *declared_stride : element_size;
    if (offset % size != 0) add("ACCESSOR_OFFSET_ALIGNMENT", ptr, "");
    // With a smaller stride, neighbouring elements would overlap.
    if (stride < element_size) {
      add("ACCESSOR_SMALL_BYTESTRIDE", ptr, "");
      return;
    }
    // The last element needs only its own size and not a full stride: 10 elements of 12 bytes at
    // stride 16 take 9 x 16 + 12 = 156 bytes. The offset is compared first so that the subtraction
    // cannot wrap.
    if (offset > bytes->size() || (out.count - 1) * stride + element_size > bytes->size() - offset) {
      add("ACCESSOR_TOO_LONG", ptr, "past its view");
      return;
    }
    // Interleaving ends here: the source address moves by stride per element and by size per
    // component, while the target is packed.
    out.values.resize(out.count * out.components);
    for (std::size_t i = 0; i < out.count; ++i)
      for (std::size_t c = 0; c < out.components; ++c)
        out.values[i * out.components + c] =
            read_component(bytes->data() + offset + i * stride + c * size, out.component, out.normalized);

    // Only floats can hold a NaN or an infinity. Returning before the accessor is stored keeps
    // such values out of the length, order and sum checks. Dividing the flat index by the
    // component count gives the element, so value 7 of a VEC3 belongs to element 2.
    if (out.component == kFloat) {
      for (std::size_t i = 0; i < out.values.size(); ++i)
        if (!std::isfinite(out.values[i])) {
          add("ACCESSOR_INVALID_FLOAT", ptr,
              fmt::format("element {} is {}", i / out.components, out.values[i]));
          return;
        }
    }
    // Has to come before the move, which empties out.values.
    check_bounds(out, object, ptr);
    accessors_[a] = std::move(out);
  }

  void check_bounds(const Accessor& data, const Json& object, const std::string& ptr) {
    for (const char* key : {"min", "max"}) {
      const Json& bound = member(object, key);
      // Absent bounds are accepted here; the places that require them, such as POSITION and
      // animation times, test for that themselves.
      if (bound.is_null()) continue;
      if (!bound.is_array() || bound.size() != data.components) {
        add("ARRAY_LENGTH_NOT_IN_LIST", ptr + "/" + key, "");
        continue;
      }
      // The second letter tells "min" from "max".
      const bool is_min = key[1] == 'i';
      for (std::size_t c = 0; c < data.components; ++c) {
        // Starts at the far infinity, so the first value always replaces it.
        double actual = is_min ? INFINITY : -INFINITY;
        for (std::size_t i = 0; i < data.count; ++i)
          actual = is_min ? std::min(actual, data.at(i, c)) : std::max(actual, data.at(i, c));
        // The comparison is exact, with no tolerance. For a float accessor the declared number
        // must be the float's own value as a double: a stored 0.1f is 0.10000000149011612, so a
        // declared 0.1 counts as a mismatch.
        if (!bound[c].is_number() || bound[c].get<double>() != actual)
          add(is_min ? "ACCESSOR_MIN_MISMATCH" : "ACCESSOR_MAX_MISMATCH",
              fmt::format("{}/{}/{}", ptr, key, c),
              fmt::format("declared {}, actual {}", bound[c].dump(), actual));
      }
    }
  }

  // Component type, normalized flag and type text must all agree with one entry.
  bool has_format(const Accessor& a, std::span<const Format> formats) {
    return std::any_of(formats.begin(), formats.end(), [&](const Format& f) {
      return f.component == a.component && f.normalized == a.normalized && f.type == a.type;
    });
  }

  // The accessor an attribute or sampler names, in one of `formats`.
  const Accessor* use(const Json& reference, const std::string& ptr, std::span<const Format> formats) {
    // Returns null in three cases: the reference does not resolve, the accessor could not be read,
    // or its format is not allowed. The first and last add an issue here. Callers test for null
    // and then leave out their value checks.
    const auto a = index_of(reference);
    if (!a || *a >= accessors_.size()) {
      add("UNRESOLVED_REFERENCE", ptr, "no such accessor");
      return nullptr;
    }
    const Accessor* data = accessor(a);
    // An empty list of formats means that any format will do.
    if (data != nullptr && !formats.empty() && !has_format(*data, formats)) {
      add("MESH_PRIMITIVE_ATTRIBUTES_ACCESSOR_INVALID_FORMAT", ptr,
          fmt::format("{} {}{}", data->component, data->type, data->normalized ? " normalized" : ""));
      return nullptr;
    }
    return data;
  }

  // Looks at the first `components` values of each element, so a tangent can be tested by x, y and
  // z without its w. It stops at the first bad element, which gives at most one issue per call.
  void expect_unit(const Accessor& a, std::size_t components, double tolerance, const std::string& code,
                   const std::string& ptr) {
    for (std::size_t i = 0; i < a.count; ++i) {
      double s = 0;
      for (std::size_t c = 0; c < components; ++c) s += a.at(i, c) * a.at(i, c);
      if (std::abs(std::sqrt(s) - 1) > tolerance) {
        add(code, ptr, fmt::format("element {} has length {}", i, std::sqrt(s)));
        return;
      }
    }
  }

  // --- Nodes ---------------------------------------------------------------------

  void check_nodes() {
    const Json& nodes = member(doc_, "nodes");
    // Sized anew from the node list; an empty entry means that no node has claimed this one as a
    // child.
    parents_.assign(nodes.size(), std::nullopt);
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const Json& node = nodes[n];
      const std::string ptr = fmt::format("/nodes/{}", n);
      const Json& children = member(node, "children");
      for (std::size_t k = 0; k < children.size(); ++k) {
        const auto c = index_of(children[k]);
        // The range test also protects the access to parents_ in the next branch.
        if (!c || *c >= nodes.size()) {
          add("UNRESOLVED_REFERENCE", fmt::format("{}/children/{}", ptr, k), "");
        } else if (parents_[*c]) {
          // The first parent is kept. A node that lists the same child twice ends up here as well.
          add("NODE_PARENT_OVERRIDE", fmt::format("{}/children/{}", ptr, k), "two parents");
        } else {
          parents_[*c] = n;
        }
      }
      for (const auto& [key, size] : {std::pair{"translation", 3u}, {"scale", 3u}, {"rotation", 4u}}) {
        const Json& v = member(node, key);
        if (v.is_null()) continue;
        if (!v.is_array() || v.size() != size ||
            !std::all_of(v.begin(), v.end(), [](const Json& x) { return x.is_number(); })) {
          add("TYPE_MISMATCH", ptr + "/" + key, v.dump());
          continue;
        }
        // Wrapped in a string_view because key is a character pointer, and == on pointers would
        // compare addresses.
        if (std::string_view(key) == "rotation") {
          double s = 0;
          for (const Json& x : v) s += x.get<double>() * x.get<double>();
          if (std::abs(1 - std::sqrt(s)) > kUnitQuaternion)
            add("ROTATION_NON_UNIT", ptr + "/rotation", v.dump());
        }
      }
      const Json& instancing = member(member(node, "extensions"), "EXT_mesh_gpu_instancing");
      if (!instancing.is_null()) check_instancing(instancing, ptr + "/extensions/EXT_mesh_gpu_instancing");
    }
    // A node whose line of parents ends in a loop; each line is walked once.
    enum : std::uint8_t { kUnseen, kOnLine, kDone };
    // Follows parents upwards from each node until it meets a root or a node seen before. If 0 has
    // parent 1, 1 has parent 2 and 2 has parent 1, the walk from 0 collects 0, 1 and 2 and stops
    // at 1, which is still kOnLine, so all three are marked. Node 0 counts too, although it only
    // hangs below the loop.
    std::vector<std::uint8_t> state(nodes.size(), kUnseen);
    std::vector<bool> loops(nodes.size(), false);
    std::vector<std::size_t> line;
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      line.clear();
      std::optional<std::size_t> at = n;
      while (at && state[*at] == kUnseen) {
        state[*at] = kOnLine;
        line.push_back(*at);
        at = parents_[*at];
      }
      // At a root `at` is empty and there is no loop. Otherwise kOnLine means that this walk met
      // itself, since earlier walks have turned their nodes to kDone, and a finished node passes
      // on its own result.
      const bool loop = at && (state[*at] == kOnLine || loops[*at]);
      for (const std::size_t k : line) {
        state[k] = kDone;
        loops[k] = loop;
      }
    }
    for (std::size_t n = 0; n < nodes.size(); ++n)
      if (loops[n]) add("NODE_LOOP", fmt::format("/nodes/{}", n), "");
  }

  void check_instancing(const Json& extension, const std::string& ptr) {
    const Json& attributes = member(extension, "attributes");
    std::optional<std::size_t> count;
    for (const auto& [name, ref] : attributes.items()) {
      const bool rotation = name == "ROTATION";
      // ROTATION is checked as a quaternion; the other names are checked as vectors of three.
      const std::vector<Format> formats = rotation ? direction_formats("VEC4") : vector_formats({"VEC3"});
      const Accessor* a = use(ref, ptr + "/attributes/" + name, formats);
      if (a == nullptr) continue;
      // Each count is compared with the one before it, and attributes that could not be used are
      // skipped.
      if (count && *count != a->count)
        add("MESH_PRIMITIVE_UNEQUAL_ACCESSOR_COUNT", ptr, "instance attributes");
      count = a->count;
      if (rotation) expect_unit(*a, 4, kUnitQuaternion, "ACCESSOR_NON_UNIT", ptr + "/attributes/ROTATION");
    }
  }

  // --- Meshes ---------------------------------------------------------------------

  // For each mesh, the largest joint index any skin of a node drawing it
  // allows; one pass over the nodes, as a file may hold many of both.
  std::vector<std::optional<std::size_t>> joint_limits(std::size_t meshes) {
    std::vector<std::optional<std::size_t>> limits(meshes);
    for (const Json& node : member(doc_, "nodes")) {
      const auto m = index_of(member(node, "mesh"));
      const auto skin = index_of(member(node, "skin"));
      // Only nodes with both a mesh and a skin set a limit. A mesh without such a node keeps
      // nullopt, and its joint indices are not bounded.
      if (!m || *m >= meshes || !skin) continue;
      const std::size_t joints = member(element(member(doc_, "skins"), *skin), "joints").size();
      // Keeps the smallest joint count, as the indices must be valid for each skin in use: skins
      // of 40 and 25 joints give 25, so joint 24 is the highest one allowed.
      limits[*m] = std::min(limits[*m].value_or(joints), joints);
    }
    return limits;
  }

  void check_meshes() {
    const Json& meshes = member(doc_, "meshes");
    const auto limits = joint_limits(meshes.size());
    for (std::size_t m = 0; m < meshes.size(); ++m) {
      const std::string ptr = fmt::format("/meshes/{}", m);
      const Json& primitives = member(meshes[m], "primitives");
      if (!primitives.is_array() || primitives.empty()) {
        add("EMPTY_ENTITY", ptr + "/primitives", "a mesh needs a primitive");
        continue;
      }
      // Holds the previous primitive's number of morph targets, as all primitives of a mesh must
      // have the same number.
      std::optional<std::size_t> targets;
      for (std::size_t p = 0; p < primitives.size(); ++p) {
        const std::size_t t = member(primitives[p], "targets").size();
        if (targets && *targets != t) add("MESH_PRIMITIVES_UNEQUAL_TARGETS_COUNT", ptr, "");
        targets = t;
        check_primitive(primitives[p], fmt::format("{}/primitives/{}", ptr, p), limits[m]);
      }
      const Json& weights = member(meshes[m], "weights");
      // The mesh's default weights need one entry per morph target, so weights on a mesh without
      // targets are reported too, unless the list is empty.
      if (!weights.is_null() && weights.size() != targets.value_or(0))
        add("MESH_INVALID_WEIGHTS_COUNT", ptr + "/weights", "");
    }
  }

  void check_primitive(const Json& primitive, const std::string& ptr,
                       std::optional<std::size_t> joint_limit) {
    const Json& attributes = member(primitive, "attributes");
    // The remaining checks build on the vertex attributes, so a primitive without POSITION is
    // reported once and then left.
    if (!attributes.is_object() || !attributes.contains("POSITION")) {
      add("MESH_PRIMITIVE_NO_POSITION", ptr, "");
      return;
    }
    std::optional<std::size_t> count;
    std::set<std::uint32_t> uv_sets;
    // Holds only the attributes whose accessor was usable, so check_skinning never meets a null
    // pointer.
    std::map<std::string, const Accessor*> by_name;
    for (const auto& [name, ref] : attributes.items()) {
      const std::string aptr = ptr + "/attributes/" + name;
      const Accessor* a = attribute(name, ref, aptr);
      if (a == nullptr) continue;
      by_name[name] = a;
      if (count && *count != a->count) add("MESH_PRIMITIVE_UNEQUAL_ACCESSOR_COUNT", aptr, "");
      count = a->count;
      if (const auto set = texcoord_set(name)) uv_sets.insert(*set);
    }
    // A set of n distinct numbers is free of gaps when it contains 0 to n - 1. With sets 0 and 2
    // the size is 2, and the missing 1 is reported.
    for (std::uint32_t s = 0; s < uv_sets.size(); ++s)
      if (!uv_sets.contains(s))
        add("MESH_PRIMITIVE_INDEXED_SEMANTIC_CONTINUITY", ptr + "/attributes", "TEXCOORD");
    // A malformed reference becomes the largest index, for which element gives null, so no
    // separate test is needed.
    if (const Json& pos = member(
            element(member(doc_, "accessors"), index_of(member(attributes, "POSITION")).value_or(~0ull)),
            "min");
        pos.is_null())
      add("MESH_PRIMITIVE_POSITION_ACCESSOR_WITHOUT_BOUNDS", ptr + "/attributes/POSITION", "");
    check_skinning(by_name, ptr, joint_limit);

    // Mode 4, triangles, is the default when the member is absent; 0 means points.
    const std::uint64_t mode = index_of(member(primitive, "mode")).value_or(4);
    if (mode != 0 && mode != 4)
      add("VALUE_NOT_IN_LIST", ptr + "/mode", "the writer draws triangles or points");
    if (const Json& indices = member(primitive, "indices"); !indices.is_null()) {
      static const std::vector<Format> kIndex = {{kUnsignedByte, false, "SCALAR"},
                                                 {kUnsignedShort, false, "SCALAR"},
                                                 {kUnsignedInt, false, "SCALAR"}};
      const Accessor* a = use(indices, ptr + "/indices", kIndex);
      if (a != nullptr) check_indices(*a, count.value_or(0), mode, ptr + "/indices");
    }
    if (const Json& material = member(primitive, "material"); !material.is_null()) {
      const auto m = index_of(material);
      if (!m || *m >= member(doc_, "materials").size())
        add("UNRESOLVED_REFERENCE", ptr + "/material", "");
      else
        check_material_texcoords(element(member(doc_, "materials"), *m), uv_sets, ptr);
    }
    // A morph target may move only attributes the base primitive has, with one entry per vertex.
    // The entries are differences, so normals are not tested for unit length, and tangents use
    // VEC3 as the w sign does not change.
    const Json& targets = member(primitive, "targets");
    for (std::size_t t = 0; t < targets.size(); ++t) {
      for (const auto& [name, ref] : targets[t].items()) {
        const std::string tptr = fmt::format("{}/targets/{}/{}", ptr, t, name);
        if (!attributes.contains(name)) add("MESH_PRIMITIVE_MORPH_TARGET_NO_BASE_ACCESSOR", tptr, "");
        const Accessor* a = use(ref, tptr, vector_formats({"VEC3"}));
        if (a != nullptr && count && a->count != *count)
          add("MESH_PRIMITIVE_MORPH_TARGET_INVALID_ATTRIBUTE_COUNT", tptr, "");
      }
    }
  }

  // One attribute with the checks of its semantic.
  const Accessor* attribute(const std::string& name, const Json& ref, const std::string& ptr) {
    if (name == "POSITION") return use(ref, ptr, vector_formats({"VEC3"}));
    if (name == "NORMAL" || name == "TANGENT") {
      const bool tangent = name == "TANGENT";
      const Accessor* a = use(ref, ptr, direction_formats(tangent ? "VEC4" : "VEC3"));
      if (a == nullptr) return nullptr;
      // Only x, y and z form the unit vector; the w of a tangent is a sign.
      expect_unit(*a, 3, kUnitVector, "ACCESSOR_VECTOR3_NON_UNIT", ptr);
      // The exact comparison also works for normalised integers, as 127 / 127.0 is exactly 1 and
      // -127 / 127.0 is exactly -1.
      if (tangent)
        for (std::size_t i = 0; i < a->count; ++i)
          if (a->at(i, 3) != 1 && a->at(i, 3) != -1) {
            add("ACCESSOR_INVALID_SIGN", ptr, fmt::format("element {} has w {}", i, a->at(i, 3)));
            break;
          }
      return a;
    }
    if (name.starts_with("TEXCOORD_")) return use(ref, ptr, vector_formats({"VEC2"}));
    if (name.starts_with("COLOR_")) {
      const std::vector<Format> formats =
          formats_with_types(std::vector<std::string_view>{"VEC3", "VEC4"},
                             {{kFloat, false}, {kUnsignedByte, true}, {kUnsignedShort, true}});
      // Normalised unsigned integers always lie between 0 and 1, so only float colours need the
      // range test.
      const Accessor* a = use(ref, ptr, formats);
      if (a != nullptr && a->component == kFloat)
        for (double v : a->values)
          if (v < 0 || v > 1) {
            add("ACCESSOR_NON_CLAMPED", ptr, fmt::format("{}", v));
            break;
          }
      return a;
    }
    if (name.starts_with("JOINTS_")) {
      static const std::vector<Format> kJoints = {{kUnsignedByte, false, "VEC4"},
                                                  {kUnsignedShort, false, "VEC4"}};
      // Joint numbers are indices, so the normalised formats are not accepted.
      return use(ref, ptr, kJoints);
    }
    if (name.starts_with("WEIGHTS_")) {
      static const std::vector<Format> kWeights = {
          {kFloat, false, "VEC4"}, {kUnsignedByte, true, "VEC4"}, {kUnsignedShort, true, "VEC4"}};
      return use(ref, ptr, kWeights);
    }
    // Application attributes and the splatting extension's own names.
    if (!name.starts_with("_") && !name.starts_with("KHR_gaussian_splatting:"))
      add("MESH_PRIMITIVE_INVALID_ATTRIBUTE", ptr, "");
    // The empty list lets these attributes have any format, while the reference itself must still
    // resolve.
    return use(ref, ptr, {});
  }

  void check_skinning(const std::map<std::string, const Accessor*>& attributes, const std::string& ptr,
                      std::optional<std::size_t> joint_limit) {
    const auto joints = attributes.find("JOINTS_0");
    const auto weights = attributes.find("WEIGHTS_0");
    const bool has_joints = joints != attributes.end(), has_weights = weights != attributes.end();
    // One is meaningless without the other: joints say which bones move a vertex, weights say by
    // how much.
    if (has_joints != has_weights) {
      add("MESH_PRIMITIVE_JOINTS_WEIGHTS_MISMATCH", ptr + "/attributes", "");
      return;
    }
    // Unequal counts have been reported by check_primitive. Going on would read past the end of
    // the shorter accessor.
    if (!has_joints || joints->second->count != weights->second->count) return;
    const Accessor& j = *joints->second;
    const Accessor& w = *weights->second;
    for (std::size_t i = 0; i < j.count; ++i) {
      float sum = 0;  // summed in single precision, as the validator sums
      // Grows with each non-zero weight. A vertex with no weight at all has a sum of 0 and an
      // allowance of 0, so it is reported as not normalised.
      double allowed = 0;
      // Holds the joints with a non-zero weight. Joint 5 twice with weights 1 and 0 is fine, but
      // with 0.5 and 0.5 it is a duplicate.
      std::set<double> used;
      for (std::size_t c = 0; c < 4; ++c) {
        const double joint = j.at(i, c), weight = w.at(i, c);
        // Tested before the weight, so a joint index must be in range even where its weight is 0.
        if (joint_limit && joint >= static_cast<double>(*joint_limit)) {
          add("ACCESSOR_JOINTS_INDEX_OOB", ptr + "/attributes/JOINTS_0", fmt::format("vertex {}", i));
          return;
        }
        if (weight == 0) continue;
        if (weight < 0) {
          add("ACCESSOR_WEIGHTS_NEGATIVE", ptr + "/attributes/WEIGHTS_0", fmt::format("vertex {}", i));
          return;
        }
        if (!used.insert(joint).second) {
          add("ACCESSOR_JOINTS_INDEX_DUPLICATE", ptr + "/attributes/JOINTS_0", fmt::format("vertex {}", i));
          return;
        }
        sum = static_cast<float>(sum + weight);
        allowed += kWeightSumStep;
      }
      if (std::abs(sum - 1.0) > allowed) {
        add("ACCESSOR_WEIGHTS_NON_NORMALIZED", ptr + "/attributes/WEIGHTS_0",
            fmt::format("vertex {} sums to {}", i, sum));
        return;
      }
    }
  }

  void check_indices(const Accessor& a, std::size_t vertices, std::uint64_t mode, const std::string& ptr) {
    // Each triangle takes three indices; points may have any number.
    if (mode == 4 && a.count % 3 != 0) add("MESH_PRIMITIVE_INCOMPATIBLE_MODE", ptr, "not whole triangles");
    // The highest value of each index type is reserved for primitive restart. It is tested before
    // the vertex range so that it gets its own code and does not appear as an ordinary index out
    // of bounds.
    const double restart = a.component == kUnsignedByte    ? 0xFF
                           : a.component == kUnsignedShort ? 0xFFFF
                                                           : 0xFFFFFFFFu;
    for (std::size_t i = 0; i < a.count; ++i) {
      const double v = a.values[i];
      if (v == restart) {
        add("ACCESSOR_INDEX_PRIMITIVE_RESTART", ptr, fmt::format("index {}", i));
        return;
      }
      if (v >= static_cast<double>(vertices)) {
        add("ACCESSOR_INDEX_OOB", ptr, fmt::format("index {} is {} of {} vertices", i, v, vertices));
        return;
      }
    }
  }

  // Every texture info under a material, with the UV sets it reads.
  void texture_infos(const Json& value, const std::string& ptr,
                     std::vector<std::pair<std::string, std::vector<std::uint64_t>>>& out) {
    // Recognises a texture info by its key, which ends in "Texture", and by its "index" member, so
    // textures inside material extensions are found without a list of names. The paths begin with
    // ptr: an empty one gives "/pbrMetallicRoughness/baseColorTexture".
    if (!value.is_object()) return;
    for (const auto& [key, v] : value.items()) {
      if (key == "extras") continue;
      if (key.ends_with("Texture") && v.is_object() && v.contains("index")) {
        std::vector<std::uint64_t> sets = {index_of(member(v, "texCoord")).value_or(0)};
        const Json& transform = member(member(v, "extensions"), "KHR_texture_transform");
        // A texCoord in the transform extension replaces the one in the texture info: with 0
        // outside and 1 inside, only set 1 is read.
        if (const auto over = index_of(member(transform, "texCoord"))) sets = {*over};
        out.emplace_back(ptr + "/" + key, std::move(sets));
      } else {
        texture_infos(v, ptr + "/" + key, out);
      }
    }
  }

  void check_material_texcoords(const Json& material, const std::set<std::uint32_t>& uv_sets,
                                const std::string& ptr) {
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> infos;
    texture_infos(material, "", infos);
    // The test against 0xFFFFFFFF is needed because the set numbers are 32 bits wide: 4294967296
    // would be cut to 0 and wrongly match TEXCOORD_0.
    for (const auto& [where, sets] : infos)
      for (std::uint64_t s : sets)
        if (!uv_sets.contains(static_cast<std::uint32_t>(s)) || s > 0xFFFFFFFFu)
          add("MESH_PRIMITIVE_TOO_FEW_TEXCOORDS", ptr + "/material",
              fmt::format("{} reads TEXCOORD_{}", where, s));
  }

  // --- Skins ------------------------------------------------------------------------

  void check_skins() {
    const Json& skins = member(doc_, "skins");
    const Json& nodes = member(doc_, "nodes");
    for (std::size_t s = 0; s < skins.size(); ++s) {
      const std::string ptr = fmt::format("/skins/{}", s);
      const Json& joints = member(skins[s], "joints");
      if (!joints.is_array() || joints.empty()) {
        add("EMPTY_ENTITY", ptr + "/joints", "a skin needs joints");
        continue;
      }
      std::set<std::uint64_t> seen;
      std::optional<std::set<std::size_t>> common;  // nodes above or at every joint
      for (std::size_t k = 0; k < joints.size(); ++k) {
        const auto j = index_of(joints[k]);
        if (!j || *j >= nodes.size()) {
          add("UNRESOLVED_REFERENCE", fmt::format("{}/joints/{}", ptr, k), "");
          // A joint that does not resolve is left out of the search for a common root.
          continue;
        }
        if (!seen.insert(*j).second) add("DUPLICATE_ELEMENTS", fmt::format("{}/joints/{}", ptr, k), "");
        std::set<std::size_t> line;
        std::size_t steps = 0;
        // Collects the joint and all nodes above it. The step limit ends the walk when the parents
        // form a loop, and by then each node of the line has been collected.
        for (std::optional<std::size_t> n = *j; n && steps <= nodes.size(); n = parents_[*n], ++steps)
          line.insert(*n);
        if (!common) {
          common = std::move(line);
        } else {
          std::set<std::size_t> both;
          // Needs sorted input, which std::set provides. If joints 2 and 3 are children of 1, and
          // 1 is a child of 0, then {0,1,2} and {0,1,3} leave {0,1}.
          std::set_intersection(common->begin(), common->end(), line.begin(), line.end(),
                                std::inserter(both, both.begin()));
          common = std::move(both);
        }
      }
      // An empty result means that the joints lie in separate trees. With no valid joint `common`
      // is unset, and neither this test nor the skeleton test applies.
      if (common && common->empty()) add("SKIN_NO_COMMON_ROOT", ptr + "/joints", "");
      // The skeleton node must be one of the shared ancestors, or a joint that is itself above all
      // the others.
      if (const auto skeleton = index_of(member(skins[s], "skeleton"));
          skeleton && common && !common->contains(*skeleton))
        add("SKIN_SKELETON_INVALID", ptr + "/skeleton", "");
      const Json& ibm = member(skins[s], "inverseBindMatrices");
      if (ibm.is_null()) continue;
      static const std::vector<Format> kMatrix = {{kFloat, false, "MAT4"}};
      const Accessor* a = use(ibm, ptr + "/inverseBindMatrices", kMatrix);
      if (a == nullptr) continue;
      // More matrices than joints are accepted; too few would leave joints without one.
      if (a->count < joints.size()) add("INVALID_IBM_ACCESSOR_COUNT", ptr + "/inverseBindMatrices", "");
      // glTF stores matrices column by column, so entries 3, 7, 11 and 15 form the bottom row,
      // which must be 0, 0, 0, 1 for an affine transform.
      for (std::size_t i = 0; i < a->count; ++i)
        if (a->at(i, 3) != 0 || a->at(i, 7) != 0 || a->at(i, 11) != 0 || a->at(i, 15) != 1) {
          add("ACCESSOR_INVALID_IBM", ptr + "/inverseBindMatrices", fmt::format("matrix {}", i));
          break;
        }
    }
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      const auto skin = index_of(member(nodes[n], "skin"));
      if (!skin) continue;
      if (*skin >= skins.size()) add("UNRESOLVED_REFERENCE", fmt::format("/nodes/{}/skin", n), "");
      const auto mesh = index_of(member(nodes[n], "mesh"));
      // One primitive with JOINTS_0 is enough for the mesh to count as skinned. A node with a skin
      // but no usable mesh is reported as well.
      bool skinned = false;
      if (mesh && *mesh < member(doc_, "meshes").size())
        for (const Json& p : member(element(member(doc_, "meshes"), *mesh), "primitives"))
          skinned = skinned || member(p, "attributes").contains("JOINTS_0");
      if (!skinned) add("NODE_SKIN_WITH_NON_SKINNED_MESH", fmt::format("/nodes/{}", n), "");
    }
  }

  // --- Animations -----------------------------------------------------------------

  std::size_t morph_targets_of_node(std::uint64_t node) {
    const auto mesh = index_of(member(element(member(doc_, "nodes"), node), "mesh"));
    if (!mesh) return 0;
    const Json& primitives = member(element(member(doc_, "meshes"), *mesh), "primitives");
    // The first primitive speaks for the whole mesh, since check_meshes reports meshes whose
    // primitives differ in their number of targets.
    return primitives.empty() ? 0 : member(primitives[0], "targets").size();
  }

  void check_animations() {
    const Json& animations = member(doc_, "animations");
    const std::size_t nodes = member(doc_, "nodes").size();
    for (std::size_t a = 0; a < animations.size(); ++a) {
      const std::string ptr = fmt::format("/animations/{}", a);
      const Json& channels = member(animations[a], "channels");
      const Json& samplers = member(animations[a], "samplers");
      if (channels.empty()) add("EMPTY_ENTITY", ptr + "/channels", "");
      if (samplers.empty()) add("EMPTY_ENTITY", ptr + "/samplers", "");
      // Within one animation, a node's property may be driven by only one channel.
      std::set<std::pair<std::uint64_t, std::string>> targets;
      for (std::size_t c = 0; c < channels.size(); ++c) {
        const std::string cptr = fmt::format("{}/channels/{}", ptr, c);
        const auto node = index_of(member(member(channels[c], "target"), "node"));
        const Json& path = member(member(channels[c], "target"), "path");
        const auto s = index_of(member(channels[c], "sampler"));
        // This test must come before the node, path and sampler are used below, as they are
        // dereferenced without another check.
        if (!node || *node >= nodes || !path.is_string() || !s || *s >= samplers.size()) {
          add("UNRESOLVED_REFERENCE", cptr, "");
          continue;
        }
        if (!targets.emplace(*node, path.get<std::string>()).second)
          add("ANIMATION_DUPLICATE_TARGETS", cptr, "");
        // The number of morph targets, which only the weights path uses; for other paths it stays
        // 0.
        std::size_t width = 0;
        if (path == "weights") {
          width = morph_targets_of_node(*node);
          if (width == 0) add("ANIMATION_CHANNEL_TARGET_NODE_WEIGHTS_NO_MORPHS", cptr, "");
        }
        // Runs once per channel and not once per sampler, because the path decides which output
        // format and count are right. A sampler shared by two channels is checked twice.
        check_sampler(samplers[*s], path.get<std::string>(), width, fmt::format("{}/samplers/{}", ptr, *s));
      }
    }
  }

  void check_sampler(const Json& sampler, const std::string& path, std::size_t weights,
                     const std::string& ptr) {
    static const std::vector<Format> kTimes = {{kFloat, false, "SCALAR"}};
    const Accessor* input = use(member(sampler, "input"), ptr + "/input", kTimes);
    if (input != nullptr) {
      // The index can be dereferenced, as use returned an accessor and so the reference resolved.
      const Json& object = element(member(doc_, "accessors"), *index_of(member(sampler, "input")));
      if (member(object, "min").is_null() || member(object, "max").is_null())
        add("ANIMATION_SAMPLER_INPUT_ACCESSOR_WITHOUT_BOUNDS", ptr + "/input", "");
      for (std::size_t i = 0; i < input->count; ++i) {
        if (input->values[i] < 0) {
          add("ACCESSOR_ANIMATION_INPUT_NEGATIVE", ptr + "/input", fmt::format("key {}", i));
          break;
        }
        // Key times must rise strictly, so two equal times are an error.
        if (i > 0 && !(input->values[i] > input->values[i - 1])) {
          add("ACCESSOR_ANIMATION_INPUT_NON_INCREASING", ptr + "/input", fmt::format("key {}", i));
          break;
        }
      }
    }
    // glTF's default when no interpolation is given.
    const std::string interpolation = member(sampler, "interpolation").is_string()
                                          ? member(sampler, "interpolation").get<std::string>()
                                          : "LINEAR";
    const bool cubic = interpolation == "CUBICSPLINE";
    std::vector<Format> formats;
    if (path == "rotation")
      formats = direction_formats("VEC4");
    else if (path == "weights")
      formats = vector_formats({"SCALAR"});
    else
      formats = vector_formats({"VEC3"});
    // Looked up before the null test on input, so that a bad output is reported even when the
    // input is unusable too.
    const Accessor* output = use(member(sampler, "output"), ptr + "/output", formats);
    if (input == nullptr || output == nullptr) return;
    // A cubic spline needs two keys to have a segment between them.
    if (cubic && input->count < 2)
      add("ANIMATION_SAMPLER_INPUT_ACCESSOR_TOO_FEW_ELEMENTS", ptr + "/input", "");
    // A cubic spline stores an in-tangent, a value and an out-tangent per key, and weights store
    // one number per morph target. Five cubic keys for four targets need 5 x 3 x 4 = 60 values.
    const std::size_t expected = input->count * (cubic ? 3 : 1) * (path == "weights" ? weights : 1);
    if (output->count != expected)
      add("ANIMATION_SAMPLER_OUTPUT_ACCESSOR_INVALID_COUNT", ptr + "/output",
          fmt::format("{} of {}", output->count, expected));
    // Cubic output mixes tangents with the quaternions, and tangents need not have length 1, so it
    // is not tested.
    if (path == "rotation" && !cubic)
      expect_unit(*output, 4, kUnitQuaternion, "ACCESSOR_ANIMATION_SAMPLER_OUTPUT_NON_NORMALIZED_QUATERNION",
                  ptr + "/output");
  }

  // --- Materials ---------------------------------------------------------------------

  void expect_range(const Json& object, std::string_view key, double lo, double hi, const std::string& ptr) {
    // Takes a single number or an array, in which each element must be in range. A missing value
    // passes because glTF defines defaults; anything that is no number fails. An upper limit of
    // INFINITY means there is none.
    const Json& v = member(object, key);
    if (v.is_null()) return;
    const auto in_range = [&](const Json& x) {
      return x.is_number() && x.get<double>() >= lo && x.get<double>() <= hi;
    };
    if (v.is_array() ? !std::all_of(v.begin(), v.end(), in_range) : !in_range(v))
      add("VALUE_NOT_IN_RANGE", ptr + "/" + std::string(key), v.dump());
  }

  void check_texture_info(const Json& info, const std::string& ptr) {
    // A null info passes; otherwise the texture index must resolve, and offset and scale, if
    // present, must be pairs.
    if (info.is_null()) return;
    const auto t = index_of(member(info, "index"));
    if (!t || *t >= member(doc_, "textures").size()) add("UNRESOLVED_REFERENCE", ptr + "/index", "");
    const Json& transform = member(member(info, "extensions"), "KHR_texture_transform");
    for (const char* key : {"offset", "scale"}) {
      const Json& v = member(transform, key);
      if (!v.is_null() && (!v.is_array() || v.size() != 2)) add("TYPE_MISMATCH", ptr + "/" + key, "");
    }
  }

  void check_materials() {
    const Json& materials = member(doc_, "materials");
    for (std::size_t m = 0; m < materials.size(); ++m) {
      const Json& material = materials[m];
      const std::string ptr = fmt::format("/materials/{}", m);
      const Json& pbr = member(material, "pbrMetallicRoughness");
      expect_range(pbr, "baseColorFactor", 0, 1, ptr + "/pbrMetallicRoughness");
      expect_range(pbr, "metallicFactor", 0, 1, ptr + "/pbrMetallicRoughness");
      expect_range(pbr, "roughnessFactor", 0, 1, ptr + "/pbrMetallicRoughness");
      expect_range(material, "emissiveFactor", 0, 1, ptr);
      expect_range(material, "alphaCutoff", 0, INFINITY, ptr);
      expect_range(member(material, "occlusionTexture"), "strength", 0, 1, ptr + "/occlusionTexture");
      const Json& ext = member(material, "extensions");
      expect_range(member(ext, "KHR_materials_emissive_strength"), "emissiveStrength", 0, INFINITY,
                   ptr + "/extensions/KHR_materials_emissive_strength");
      // An ior of 0 is allowed as a special value; values between 0 and 1 and negative ones are
      // refused.
      if (const Json& ior = member(member(ext, "KHR_materials_ior"), "ior"); !ior.is_null())
        if (!ior.is_number() || !(ior.get<double>() == 0 || ior.get<double>() >= 1))
          add("VALUE_NOT_IN_RANGE", ptr + "/extensions/KHR_materials_ior/ior", ior.dump());
      const Json& coat = member(ext, "KHR_materials_clearcoat");
      for (const char* k : {"clearcoatFactor", "clearcoatRoughnessFactor"})
        expect_range(coat, k, 0, 1, ptr + "/extensions/KHR_materials_clearcoat");
      const Json& sheen = member(ext, "KHR_materials_sheen");
      for (const char* k : {"sheenColorFactor", "sheenRoughnessFactor"})
        expect_range(sheen, k, 0, 1, ptr + "/extensions/KHR_materials_sheen");
      const Json& specular = member(ext, "KHR_materials_specular");
      expect_range(specular, "specularFactor", 0, 1, ptr + "/extensions/KHR_materials_specular");
      expect_range(specular, "specularColorFactor", 0, INFINITY, ptr + "/extensions/KHR_materials_specular");
      std::vector<std::pair<std::string, std::vector<std::uint64_t>>> infos;
      texture_infos(material, "", infos);
      for (const auto& [where, sets] : infos) {
        // Joins both parts into a full pointer, such as /materials/2/normalTexture, and fetches
        // from doc_ the object that texture_infos found.
        const Json& info = doc_.at(Json::json_pointer(ptr + where));
        check_texture_info(info, ptr + where);
      }
      const Json& mode = member(material, "alphaMode");
      if (!mode.is_null() && mode != "OPAQUE" && mode != "MASK" && mode != "BLEND")
        add("VALUE_NOT_IN_LIST", ptr + "/alphaMode", mode.dump());
    }
  }

  // --- Textures, images, samplers ------------------------------------------------

  void check_textures() {
    const Json& textures = member(doc_, "textures");
    const Json& images = member(doc_, "images");
    const Json& samplers = member(doc_, "samplers");
    for (std::size_t t = 0; t < textures.size(); ++t) {
      const std::string ptr = fmt::format("/textures/{}", t);
      auto source = index_of(member(textures[t], "source"));
      bool webp = false;
      // With the WebP extension its own source takes the place of the plain one, and the image
      // must then be image/webp rather than PNG or JPEG.
      if (const Json& e = member(member(textures[t], "extensions"), "EXT_texture_webp"); !e.is_null()) {
        source = index_of(member(e, "source"));
        webp = true;
      }
      if (!source || *source >= images.size()) {
        add("UNRESOLVED_REFERENCE", ptr + "/source", "");
      } else {
        const Json& mime = member(element(images, *source), "mimeType");
        const bool fits = webp ? mime == "image/webp" : (mime == "image/png" || mime == "image/jpeg");
        if (!fits) add("TEXTURE_INVALID_IMAGE_MIME_TYPE", ptr, mime.dump());
      }
      // A sampler is optional. A malformed index becomes the largest number and so fails the range
      // test.
      if (const Json& s = member(textures[t], "sampler");
          !s.is_null() && index_of(s).value_or(~0ull) >= samplers.size())
        add("UNRESOLVED_REFERENCE", ptr + "/sampler", "");
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto v = index_of(member(images[i], "bufferView"));
      const std::string ptr = fmt::format("/images/{}", i);
      // Images must have their bytes in a buffer view. The views were loaded earlier, so this call
      // only looks up the result.
      if (!v || view(*v) == nullptr) {
        add("UNRESOLVED_REFERENCE", ptr + "/bufferView", "an image without bytes");
        continue;
      }
      // byteStride is meant for vertex data, and image bytes are one unbroken block.
      if (member(element(member(doc_, "bufferViews"), *v), "byteStride").is_number())
        add("IMAGE_BUFFER_VIEW_WITH_BYTESTRIDE", ptr, "");
    }
    static const std::set<std::uint64_t> kMag = {9728, 9729};
    static const std::set<std::uint64_t> kMin = {9728, 9729, 9984, 9985, 9986, 9987};
    static const std::set<std::uint64_t> kWrap = {33071, 33648, 10497};
    for (std::size_t s = 0; s < samplers.size(); ++s) {
      const std::string ptr = fmt::format("/samplers/{}", s);
      for (const auto& [key, allowed] :
           {std::pair{"magFilter", &kMag}, {"minFilter", &kMin}, {"wrapS", &kWrap}, {"wrapT", &kWrap}}) {
        const Json& v = member(samplers[s], key);
        // A value that is no valid index becomes 0, which is in none of the lists and is therefore
        // reported.
        if (!v.is_null() && !allowed->contains(index_of(v).value_or(0)))
          add("INVALID_GL_VALUE", ptr + "/" + key, v.dump());
      }
    }
  }

  // --- Cameras and scenes ---------------------------------------------------------

  void check_cameras() {
    const Json& cameras = member(doc_, "cameras");
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      const std::string ptr = fmt::format("/cameras/{}", c);
      // Gives nullopt for a missing member and for one that is no number, so tests on an optional
      // member also need contains to tell the two apart.
      const auto number = [](const Json& o, const char* k) -> std::optional<double> {
        const Json& v = member(o, k);
        return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
      };
      if (const Json& p = member(cameras[c], "perspective"); p.is_object()) {
        const auto yfov = number(p, "yfov"), znear = number(p, "znear"), zfar = number(p, "zfar"),
                   aspect = number(p, "aspectRatio");
        if (!yfov || *yfov <= 0) add("VALUE_NOT_IN_RANGE", ptr + "/perspective/yfov", "");
        if (!znear || *znear <= 0) add("VALUE_NOT_IN_RANGE", ptr + "/perspective/znear", "");
        // zfar may be left out of a perspective camera, which then has no far limit, but if
        // present it must be a positive number.
        if (p.contains("zfar") && (!zfar || *zfar <= 0))
          add("VALUE_NOT_IN_RANGE", ptr + "/perspective/zfar", "");
        if (zfar && znear && *zfar <= *znear) add("CAMERA_ZFAR_LEQUAL_ZNEAR", ptr + "/perspective", "");
        if (p.contains("aspectRatio") && (!aspect || *aspect <= 0))
          add("VALUE_NOT_IN_RANGE", ptr + "/perspective/aspectRatio", "");
      } else if (const Json& o = member(cameras[c], "orthographic"); o.is_object()) {
        // Unlike the perspective case, zfar is required here and znear may be 0.
        const auto xmag = number(o, "xmag"), ymag = number(o, "ymag"), znear = number(o, "znear"),
                   zfar = number(o, "zfar");
        if (!xmag || !ymag || *xmag == 0 || *ymag == 0)
          add("CAMERA_XMAG_YMAG_ZERO", ptr + "/orthographic", "");
        if (!znear || *znear < 0) add("VALUE_NOT_IN_RANGE", ptr + "/orthographic/znear", "");
        if (!zfar || *zfar <= 0) add("VALUE_NOT_IN_RANGE", ptr + "/orthographic/zfar", "");
        if (zfar && znear && *zfar <= *znear) add("CAMERA_ZFAR_LEQUAL_ZNEAR", ptr + "/orthographic", "");
      } else {
        add("ONE_OF_MISMATCH", ptr, "neither perspective nor orthographic");
      }
    }
    const Json& nodes = member(doc_, "nodes");
    // Compares each optional mesh, camera and skin reference of a node with the length of the list
    // it points into.
    for (std::size_t n = 0; n < nodes.size(); ++n)
      for (const auto& [key, list] : {std::pair{"mesh", "meshes"}, {"camera", "cameras"}, {"skin", "skins"}})
        if (const Json& v = member(nodes[n], key);
            !v.is_null() && index_of(v).value_or(~0ull) >= member(doc_, list).size())
          add("UNRESOLVED_REFERENCE", fmt::format("/nodes/{}/{}", n, key), "");
  }

  void check_scenes() {
    const Json& scenes = member(doc_, "scenes");
    const std::size_t nodes = member(doc_, "nodes").size();
    if (const Json& s = member(doc_, "scene"); !s.is_null() && index_of(s).value_or(~0ull) >= scenes.size())
      add("UNRESOLVED_REFERENCE", "/scene", "");
    for (std::size_t s = 0; s < scenes.size(); ++s) {
      const Json& roots = member(scenes[s], "nodes");
      std::set<std::uint64_t> seen;
      for (std::size_t k = 0; k < roots.size(); ++k) {
        // The order of the tests below matters: the index must be in range before parents_ is read
        // with it. A node that has a parent cannot be a scene root, and repeats are looked for
        // only among valid roots.
        const auto n = index_of(roots[k]);
        const std::string ptr = fmt::format("/scenes/{}/nodes/{}", s, k);
        if (!n || *n >= nodes)
          add("UNRESOLVED_REFERENCE", ptr, "");
        else if (parents_[*n])
          add("SCENE_NON_ROOT_NODE", ptr, "");
        else if (!seen.insert(*n).second)
          add("DUPLICATE_ELEMENTS", ptr, "");
      }
    }
  }

  // Refers to the caller's memory; bin_ is a part of the same range.
  std::span<const std::uint8_t> glb_;
  std::span<const std::uint8_t> bin_;
  // Not changed after read_container, so references to its members stay valid during the checks.
  Json doc_;
  // One entry per buffer view, with filters undone; empty when the view has not been loaded or has
  // failed. view_tried_ tells these two cases apart.
  std::vector<std::optional<Bytes>> decoded_views_;
  std::vector<bool> view_tried_;
  // One entry per accessor; empty when its data could not be read.
  std::vector<std::optional<Accessor>> accessors_;
  // The parent of each node by index. It may contain loops, so code that walks upwards needs a
  // limit or a record of visited nodes.
  std::vector<std::optional<std::size_t>> parents_;
  std::vector<Issue> issues_;
};

}  // namespace

// An empty result means that none of the checks found an issue.
std::vector<Issue> check_glb(std::span<const std::uint8_t> glb) {
  return Checker(glb).run();
}

// An issue about the whole document has an empty pointer, shown as "/". Without a detail the colon
// is left out, as in "NODE_LOOP at /nodes/3".
std::string to_text(const Issue& issue) {
  return issue.code + " at " + (issue.pointer.empty() ? "/" : issue.pointer) +
         (issue.detail.empty() ? "" : ": " + issue.detail);
}

// Puts each issue on a line of its own; an empty list gives an empty string.
std::string to_text(const std::vector<Issue>& issues) {
  std::string out;
  for (const Issue& issue : issues) out += to_text(issue) + "\n";
  return out;
}

}  // namespace rovuvirod::scene::glb_check
