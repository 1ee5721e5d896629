// The reader's entry: load options, load failures, the OBJ producer hint and
// material library, the producer text and the orientation header.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "fdio/fdio.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/platform/fbx/load.h"
#include "rovuvirod/scene/validate.h"

namespace rovuvirod::scene::fbx_in {
namespace {

// Bytes at the start of the file that are searched for a producer; a comment beyond them has no
// effect.
constexpr std::size_t kHintWindow = 4096;
// The order matters: when a line holds several of these words, find_producer_hint returns the one
// listed first.
constexpr std::array<std::string_view, 5> kProducerWords = {"Agisoft", "Metashape", "RealityCapture",
                                                            "RealityScan", "SketchUp"};

constexpr fbx::CoordinateAxes kYUp{fbx::CoordinateAxis::positive_x, fbx::CoordinateAxis::positive_y,
                                   fbx::CoordinateAxis::positive_z};
// Right, up and front are x, z and -y, the same three rows as the hinted basis in obj_orientation.
constexpr fbx::CoordinateAxes kZUp{fbx::CoordinateAxis::positive_x, fbx::CoordinateAxis::positive_z,
                                   fbx::CoordinateAxis::negative_y};

// The code points with the Unicode White_Space property, listed here so that the result does not
// depend on the locale.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Touches A to Z only, so the bytes of multi-byte UTF-8 characters pass through unchanged.
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Skips the leading white space of a line; whether a '#' follows.
bool is_comment_line(std::string_view line) {
  while (!line.empty()) {
    // Steps by whole characters: a no-break space takes two bytes and must be removed as one. A
    // length of 0 ends the loop, which could not advance otherwise.
    const common::Utf8Char ch = common::decode_utf8(line);
    if (ch.length == 0 || !is_white_space(ch.code_point)) break;
    line.remove_prefix(ch.length);
  }
  return !line.empty() && line.front() == '#';
}

// Sorts loader errors into refusals and corruption. Exhausted limits, nesting depth among them,
// are refused as oversized; an error type without a case of its own counts as a corrupt file.
DecodeFailure load_failure(const fbx::LoadError& error, std::string_view area) {
  std::string detail = std::string(area) + job::cap_text(error.text());
  switch (error.type) {
    case fbx::ErrorType::out_of_memory:
    case fbx::ErrorType::memory_limit:
    case fbx::ErrorType::allocation_limit:
    case fbx::ErrorType::node_depth_limit:
      return DecodeFailure::declined(RefusalReason::oversized, std::move(detail));
    case fbx::ErrorType::unrecognized_file_format:
      return DecodeFailure::declined(RefusalReason::unsupported_container, std::move(detail));
    case fbx::ErrorType::unsupported_version:
      return DecodeFailure::declined(RefusalReason::unsupported_version, std::move(detail));
    default:
      return DecodeFailure::corrupt(std::move(detail));
  }
}

// An unknown axis gives no value, and the caller decides what stands in: fbx_orientation takes Y
// for an unknown up axis and drops the authored basis if any of the three is missing.
std::optional<Axis> axis_of(fbx::CoordinateAxis a) {
  switch (a) {
    case fbx::CoordinateAxis::positive_x:
      return Axis::pos_x;
    case fbx::CoordinateAxis::negative_x:
      return Axis::neg_x;
    case fbx::CoordinateAxis::positive_y:
      return Axis::pos_y;
    case fbx::CoordinateAxis::negative_y:
      return Axis::neg_y;
    case fbx::CoordinateAxis::positive_z:
      return Axis::pos_z;
    case fbx::CoordinateAxis::negative_z:
      return Axis::neg_z;
    case fbx::CoordinateAxis::unknown:
      break;
  }
  return std::nullopt;
}

// The first material library among the dependencies (byte order), if the
// job supplies its file.
DecodeResult<std::optional<SharedBytes>> material_library(DependencySource& files) {
  // The first entry with this role settles the matter: if it resolves to nothing, later libraries
  // are not tried.
  for (const DependencyEntry& d : files.list())
    if (d.role == job::DependencyRole::material_library) return files.resolve(d.reference);
  return std::optional<SharedBytes>{};
}

}  // namespace

DecodeResult<std::optional<SharedBytes>> JobDependencies::resolve(std::string_view reference) {
  return files_.load_dependency(reference);
}

std::vector<DependencyEntry> JobDependencies::list() const {
  std::vector<DependencyEntry> out;
  out.reserve(files_.table().size());
  for (const auto& [reference, dependency] : files_.table()) out.push_back({reference, dependency.role});
  return out;
}

// The returned view refers to kProducerWords and not to the source, so it stays valid after the
// source bytes are gone.
std::optional<std::string_view> find_producer_hint(ByteSpan source) {
  const std::string_view window(reinterpret_cast<const char*>(source.data()),
                                std::min(source.size(), kHintWindow));
  // The window can end inside a multi-byte character, and OBJ comments may be in any encoding, so
  // the bytes are made valid UTF-8 before they are decoded by character.
  const std::string text = common::lossy_utf8(window);
  std::string_view rest = text;
  while (true) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    // A carriage return is dropped only as part of a CR LF pair; one at the very end of the window
    // stays in the line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (is_comment_line(line)) {
      const std::string low = lowered(line);
      for (std::string_view word : kProducerWords)
        if (low.find(lowered(word)) != std::string::npos) return word;
    }
    // The last line has no line feed and is examined before the loop ends here, so a window
    // without any line feed is still searched once.
    if (lf == std::string_view::npos) break;
    rest.remove_prefix(lf + 1);
  }
  return std::nullopt;
}

// The creator text wins over the application name, and the hint counts only when the file's
// metadata has neither.
std::optional<std::string> producer_text(const fbx::Metadata& metadata,
                                         std::optional<std::string_view> hint) {
  if (!metadata.creator.empty()) return job::cap_text(metadata.creator);
  if (!metadata.original_application.name.empty()) return job::cap_text(metadata.original_application.name);
  if (hint) return std::string(*hint);
  return std::nullopt;
}

// An OBJ file states neither axis nor unit, so the provenance records how each was settled. With a
// hint the basis takes the file's up vector (0, 0, 1) to (0, 1, 0), and (0, 1, 0) to (0, 0, -1).
Orientation obj_orientation(bool hinted) {
  Orientation o;
  o.up_axis = hinted ? Axis::pos_z : Axis::pos_y;
  o.up_axis_provenance = hinted ? Provenance::producer_hint : Provenance::assumed;
  o.unit_provenance = Provenance::unknown;
  o.basis = hinted ? Mat3d{1, 0, 0, 0, 0, 1, 0, -1, 0} : kIdentity3;
  return o;
}

Orientation fbx_orientation(const fbx::Scene& loaded) {
  const fbx::SceneSettings& s = loaded.settings;
  Orientation o;
  o.up_axis = axis_of(s.axes.up).value_or(Axis::pos_y);
  // The settings hold an up axis whether or not the file named one; the presence of the property
  // tells the two cases apart. The unit below is treated the same way.
  o.up_axis_provenance =
      fbx::find_prop(s.props, "UpAxis") != nullptr ? Provenance::authored : Provenance::container_default;
  o.unit_provenance = fbx::find_prop(s.props, "UnitScaleFactor") != nullptr ? Provenance::authored
                                                                            : Provenance::container_default;
  // Zero, negative and NaN units fail this test and leave the default of Orientation in place.
  if (s.unit_meters > 0) o.meters_per_unit = s.unit_meters;
  if (loaded.metadata.exporter == fbx::Exporter::blender_binary ||
      loaded.metadata.exporter == fbx::Exporter::blender_ascii)
    o.axis_conversion = AxisConversion::blender_root_scale_folded;

  const std::optional<Axis> axes[3] = {axis_of(s.axes.right), axis_of(s.axes.up), axis_of(s.axes.front)};
  bool distinct = axes[0] && axes[1] && axes[2];
  if (distinct) {
    // Halving drops the sign, which relies on the two directions of an axis being neighbours in
    // Axis. Right +x with front -x gives the same index twice and is rejected, since such rows
    // could not form an invertible basis.
    const int index[3] = {static_cast<int>(*axes[0]) / 2, static_cast<int>(*axes[1]) / 2,
                          static_cast<int>(*axes[2]) / 2};
    distinct = index[0] != index[1] && index[0] != index[2] && index[1] != index[2];
  }
  if (distinct) {
    // Row 0 is right, row 1 up and row 2 front, each in the file's own axes. Right x, up z and
    // front -y give 1,0,0 / 0,0,1 / 0,-1,0.
    for (int row = 0; row < 3; ++row) {
      const Vec3d v = axis_vector(*axes[row]);
      for (int c = 0; c < 3; ++c) o.basis[3 * row + c] = v[c];
    }
  } else {
    // Without three separate axes the up axis alone picks the basis; anything but +z gets the
    // identity.
    o.basis = o.up_axis == Axis::pos_z ? Mat3d{1, 0, 0, 0, 0, 1, 0, -1, 0} : kIdentity3;
  }
  return o;
}

// The hint and the material library are fetched before loading because they are load options; the
// orientation is set after conversion, and validation comes last so that it sees the finished
// scene.
DecodeResult<Scene> read(ByteSpan source, job::Family family, DependencySource& files,
                         job::ConversionContext& ctx) {
  const std::uint64_t ceiling = CeilingAllocator::soft_ceiling();
  const std::uint64_t allocated = CeilingAllocator::allocated();
  // Both values are unsigned, so the comparison keeps a total already past the ceiling from
  // wrapping round to a huge headroom.
  const std::uint64_t headroom = ceiling > allocated ? ceiling - allocated : 0;
  const bool obj = family == job::Family::obj;

  std::optional<std::string_view> hint;
  std::optional<SharedBytes> mtl;
  if (obj) {
    hint = find_producer_hint(source);
    mtl = ROVU_TRY(material_library(files));
  }

  fbx::LoadOptions options;
  // The limit counts the loader's own blocks; the ceiling itself still
  // refuses whatever would pass it. A headroom of 0 leaves only the ceiling.
  options.memory_limit = headroom;
  options.node_depth_limit = 512;
  options.generate_missing_normals = true;
  options.normalize_normals = true;
  // The format follows the job's family and is not guessed from the content.
  options.file_format = obj ? fbx::FileFormat::obj : fbx::FileFormat::fbx;
  // The loader turns geometry, cameras and lights to Y up and metres, so the converted scene is in
  // one space; the orientation set below records what the file itself used.
  options.target_axes = options.target_camera_axes = options.target_light_axes = kYUp;
  options.target_unit_meters = 1.0;
  options.obj_unit_meters = 1.0;
  options.obj_axes = hint ? kZUp : kYUp;
  // Two tests: the optional is empty when no lookup was made or no library is listed, and the
  // pointer inside is null when the file was not supplied. The answer is kept because mtl is
  // released before the notes are written.
  const bool mtl_supplied = mtl && *mtl;
  if (mtl_supplied) options.obj_mtl_data = (*mtl)->bytes();

  auto loaded = fbx::load_memory(source, options);
  // The options refer to these bytes, so they must live until the load has returned; releasing
  // them now gives the memory back before conversion begins.
  mtl.reset();
  if (!loaded) return std::unexpected(load_failure(loaded.error(), "loader: "));

  ctx.producer = producer_text(loaded->metadata, hint);
  // Without its library an OBJ loses its materials and their textures:
  // said as a missing dependency, like a layer the job does not supply.
  if (obj && !mtl_supplied && !loaded->metadata.obj_material_library.empty())
    ctx.add_note(job::FeatureCategory::unsupported, job::NoteCode::obj_missing_mtl,
                 job::cap_text(loaded->metadata.obj_material_library), "not provided");
  if (obj && loaded->metadata.obj_unreadable_faces > 0)
    ctx.add_note(
        job::FeatureCategory::excluded, job::NoteCode::obj_unreadable_faces, std::nullopt,
        fmt::format("{} faces without a readable corner dropped", loaded->metadata.obj_unreadable_faces));

  FbxReadContext rc(*loaded, files, ctx);
  Scene scene = ROVU_TRY(convert_scene(rc));
  // Assigns just the Orientation base of the scene; the nodes, meshes and the rest stay as
  // converted.
  static_cast<Orientation&>(scene) = obj ? obj_orientation(hint.has_value()) : fbx_orientation(*loaded);
  ROVU_TRY(validate(scene));
  return scene;
}

}  // namespace rovuvirod::scene::fbx_in
