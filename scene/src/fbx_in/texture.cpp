// Texture references and texture files: each loaded texture becomes one
// scene texture and image, its bytes embedded in the file or found among the
// job's texture dependencies by its paths, a UDIM set's tile 1001, or its
// base file name in any ASCII case. A texture that is not found keeps its
// slot with a missing image.
#include <array>

#include <fmt/format.h>

#include "fbx_in/fbx_in.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/common/utf8.h"
#include "rovuvirod/scene/allocation.h"

namespace rovuvirod::scene::fbx_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// Turns FBX texture references into scene textures and images. texture_ref checks a cache keyed by
// element id, asks resolve_texture for the bytes, then appends an image and a texture and records
// both indices in the read context. resolve_texture tries embedded content, then the paths
// exactly, then base names alone. texture_bytes takes the same search without touching the scene.
constexpr std::uint32_t kWrapClamp = 33071;

// Returns a view, not a copy, so the bytes must outlive it. The encoding is not checked here;
// resolve_texture does that before it uses a raw path.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string reference_text(const fbx::Texture& t) {
  return job::cap_text(!t.relative_filename.empty() ? t.relative_filename : t.filename);
}

// Both sides of the base name comparison pass through here, so they are capped and lowered alike.
// Only A to Z change, and other UTF-8 bytes stay as they are: "C:\Tex\Wood.PNG" gives "wood.png".
std::string lowered_base(std::string_view path) {
  std::string out = job::cap_text(base_name(path));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

DecodeResult<Bytes> copy_bytes(std::span<const std::uint8_t> bytes) {
  Bytes out;
  // Reserving first lets a refused allocation return as a failure; the assign below then fits the
  // reserved capacity.
  ROVU_TRY(try_reserve(out, bytes.size(), "FBX texture bytes"));
  out.assign(bytes.begin(), bytes.end());
  return out;
}

// A UDIM set in a path: the text before and after the four tile digits.
struct UdimPattern {
  // Views into the path given to udim_pattern, valid only as long as that text.
  std::string_view prefix, suffix;
};

// Explicit tokens are looked for first. Otherwise a path counts as a set only when it names tile
// 1001, so "wood.1002.png" is a plain path.
std::optional<UdimPattern> udim_pattern(std::string_view path) {
  for (std::string_view token : {"<UDIM>", "<udim>"})
    if (const std::size_t at = path.find(token); at != std::string_view::npos)
      return UdimPattern{path.substr(0, at), path.substr(at + token.size())};
  // The token's separators stay in the result: "wood_1001.png" matches at 4, so the prefix is
  // "wood_" (at + 1) and the suffix ".png" (from at + 5).
  for (std::string_view token : {".1001.", "_1001."})
    if (const std::size_t at = path.find(token); at != std::string_view::npos)
      return UdimPattern{path.substr(0, at + 1), path.substr(at + 5)};
  return std::nullopt;
}

bool is_tile_of(std::string_view reference, const UdimPattern& u) {
  // The exact length keeps prefix and suffix from overlapping and leaves four characters between
  // them. With "wood." and ".png", "wood.1002.png" passes at 5 + 4 + 4 = 13.
  if (reference.size() != u.prefix.size() + 4 + u.suffix.size()) return false;
  if (!reference.starts_with(u.prefix) || !reference.ends_with(u.suffix)) return false;
  for (char c : reference.substr(u.prefix.size(), 4))
    if (c < '0' || c > '9') return false;
  return true;
}

// Built on first use and kept in the context; an empty list is kept too, so it is not gathered
// again.
const std::vector<std::string>& texture_references(FbxReadContext& rc) {
  if (!rc.texture_references) {
    rc.texture_references.emplace();
    for (DependencyEntry& d : rc.files.list())
      if (d.role == job::DependencyRole::texture) rc.texture_references->push_back(std::move(d.reference));
  }
  return *rc.texture_references;
}

}  // namespace

// Accepts both separators, since the paths may come from Windows. A path ending in a separator
// gives an empty name.
std::string_view base_name(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// An empty optional means not found, which the caller may tolerate. A failure means that a copy or
// a lookup went wrong, and it ends the search instead of moving on to the next candidate.
DecodeResult<std::optional<ResolvedTexture>> resolve_texture(FbxReadContext& rc,
                                                             const fbx::Texture& texture) {
  ResolvedTexture found;
  const std::string_view named = !texture.relative_filename.empty() ? texture.relative_filename
                                 : !texture.filename.empty()        ? texture.filename
                                                                    : std::string_view{};
  found.name = job::cap_text(named.empty() ? texture.name : base_name(named));

  if (!texture.content.empty()) {
    found.bytes = ROVU_TRY(copy_bytes(texture.content));
    found.origin = "embedded";
    return std::optional<ResolvedTexture>(std::move(found));
  }

  // Candidates borrow the texture's strings, and their order is their priority. Raw spellings come
  // last and only when they are valid UTF-8.
  std::vector<std::string_view> candidates;
  for (std::string_view path : {texture.relative_filename, texture.filename, texture.absolute_filename})
    if (!path.empty()) candidates.push_back(path);
  for (std::span<const std::uint8_t> raw :
       {texture.raw_relative_filename, texture.raw_filename, texture.raw_absolute_filename})
    if (!raw.empty() && common::is_valid_utf8(as_text(raw))) candidates.push_back(as_text(raw));
  if (candidates.empty()) return std::optional<ResolvedTexture>{};

  const std::vector<std::string>& references = texture_references(rc);
  for (std::string_view candidate : candidates) {
    std::string name(candidate);
    std::uint32_t tiles = 0;
    if (const auto udim = udim_pattern(candidate)) {
      // Counts the job's references that fit the pattern, 1001 included: tiles 1001, 1002 and 1003
      // give 3. Only the bytes of tile 1001 are loaded.
      for (const std::string& r : references) tiles += is_tile_of(r, *udim) ? 1 : 0;
      name = fmt::format("{}1001{}", udim->prefix, udim->suffix);
    }
    const std::optional<SharedBytes> bytes = ROVU_TRY(rc.files.resolve(name));
    if (!bytes) continue;
    found.bytes = ROVU_TRY(copy_bytes((*bytes)->bytes()));
    found.origin = "resolved";
    found.udim = tiles > 0;
    found.tiles = tiles;
    return std::optional<ResolvedTexture>(std::move(found));
  }

  // Paths written on another machine: the same file name in any ASCII case.
  std::vector<std::string> bases;
  for (std::string_view candidate : candidates) bases.push_back(lowered_base(candidate));
  // References drive this loop, so when several share a base name, the first in the job's list
  // that resolves wins, whatever the candidate order.
  for (const std::string& r : references) {
    if (std::find(bases.begin(), bases.end(), lowered_base(r)) == bases.end()) continue;
    const std::optional<SharedBytes> bytes = ROVU_TRY(rc.files.resolve(r));
    if (!bytes) continue;
    found.bytes = ROVU_TRY(copy_bytes((*bytes)->bytes()));
    found.origin = "resolved";
    return std::optional<ResolvedTexture>(std::move(found));
  }
  return std::optional<ResolvedTexture>{};
}

// Null, not found and failed all come back as no value, so a caller cannot tell them apart.
// Nothing is cached here.
std::optional<Bytes> texture_bytes(FbxReadContext& rc, const fbx::Texture* texture) {
  if (texture == nullptr) return std::nullopt;
  auto resolved = resolve_texture(rc, *texture);
  if (!resolved || !*resolved) return std::nullopt;
  return std::move((*resolved)->bytes);
}

DecodeResult<std::optional<TextureRef>> texture_ref(FbxReadContext& rc, Scene& scene,
                                                    const fbx::Texture& texture) {
  if (auto cached = rc.textures.find(texture.element_id); cached != rc.textures.end()) {
    if (!cached->second.usable) return std::optional<TextureRef>{};
    return std::optional<TextureRef>(TextureRef{cached->second.texture, 0, std::nullopt});
  }
  const std::string reference = reference_text(texture);
  std::optional<ResolvedTexture> resolved = ROVU_TRY(resolve_texture(rc, texture));

  Image image;
  if (resolved) {
    image.name = std::move(resolved->name);
    image.source.value = ImageSource::Encoded{std::move(resolved->bytes)};
    image.origin = std::move(resolved->origin);
    image.udim = resolved->udim;
    image.udim_tiles = resolved->tiles;
  } else {
    image.name = job::cap_text(base_name(reference));
    image.source.value = ImageSource::Missing{};
    image.origin = "missing";
  }
  image.uri = reference;  // empty when the texture names no path
  const std::string key = fmt::format("{}:{}:{}", image.origin, *image.name, texture.element_id);

  Index image_index = 0;
  if (auto same = rc.images.find(key); same != rc.images.end()) {
    image_index = same->second;
  } else {
    // Room is made before the push, so a refused allocation returns as a failure and the index
    // maps never name an entry that was not added.
    ROVU_TRY(try_grow(scene.images, "FBX images"));
    scene.images.push_back(std::move(image));
    image_index = scene.images.size() - 1;
    rc.images.emplace(key, image_index);
  }

  ROVU_TRY(try_grow(scene.textures, "FBX textures"));
  Texture t;
  t.image = image_index;
  // Any mode other than repeat becomes clamp.
  t.wrap_s = texture.wrap_u == fbx::WrapMode::repeat ? kWrapRepeat : kWrapClamp;
  t.wrap_t = texture.wrap_v == fbx::WrapMode::repeat ? kWrapRepeat : kWrapClamp;
  scene.textures.push_back(t);
  const Index index = scene.textures.size() - 1;
  rc.textures.emplace(texture.element_id, CachedTexture{true, index});

  // Reached once per element, because later calls return from the cache; the note is therefore not
  // repeated for each use.
  if (texture.has_uv_transform)
    rc.ctx.add_note(FeatureCategory::approximated, NoteCode::fbx_uv_transform, job::cap_text(texture.name),
                    "texture UV transform not carried");
  return std::optional<TextureRef>(TextureRef{index, 0, std::nullopt});
}

}  // namespace rovuvirod::scene::fbx_in
