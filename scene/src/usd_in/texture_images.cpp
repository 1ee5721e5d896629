// Scene textures and images of texture records: UV set indices, slot checks,
// one image per file shared by every texture that names it, and the file
// bytes read through the import's texture files.
#include <cmath>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "alloc/ceiling_allocator.h"
#include "usd_in/material.h"

namespace rovuvirod::scene::usd_in {
namespace {

using job::FeatureCategory;
using job::NoteCode;

// The text after the last "/" or backslash.
std::string_view last_component(std::string_view path) {
  // Either separator counts, so "tex\wood.png" and "tex/wood.png" both give "wood.png". A path
  // without one comes back whole, and one that ends in a separator gives an empty view.
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

std::string colour_space_detail(std::string_view space, std::string_view slot) {
  return fmt::format("sourceColorSpace {} on a {} slot; the slot's color space is used", space, slot);
}

// A package entry's resolved form: "pack.usdz[entry]".
bool is_package_entry(std::string_view resolved) {
  // Both tests are needed: "a[1].png" holds a bracket but doesn't end with "]", so it is a plain
  // file.
  return resolved.find('[') != std::string_view::npos && resolved.ends_with(']');
}

}  // namespace

// An error from the resolver is dropped here and becomes null, which read_texture_bytes takes as a
// missing file unless a pending failure is waiting.
std::unique_ptr<usd::ar::AssetStream> ResolverTextureFiles::open_asset(std::string_view resolved_path) {
  auto asset = resolver_->open_asset(resolved_path);
  if (!asset) return nullptr;
  return std::move(*asset);
}

// Appends a name not seen before, so indices handed out earlier stay valid as long as the list is
// only added to. With uv_sets {"st"}, a record naming "uv1" gets 1, and a later record without a
// primvar gets 0.
std::uint32_t uv_set_index(const TextureRecord& record, std::vector<std::string>& uv_sets) {
  const std::string_view name = record.uv_primvar ? std::string_view(*record.uv_primvar) : "st";
  for (std::size_t i = 0; i < uv_sets.size(); ++i)
    if (uv_sets[i] == name) return static_cast<std::uint32_t>(i);
  uv_sets.emplace_back(name);
  return static_cast<std::uint32_t>(uv_sets.size() - 1);
}

// An empty optional means the file is missing and the import can go on; an unexpected result is a
// failure the caller has to pass up.
DecodeResult<std::optional<Bytes>> read_texture_bytes(TextureFiles* files, const TextureRecord& record) {
  if (!record.resolved_path || files == nullptr) return std::optional<Bytes>{};
  std::unique_ptr<usd::ar::AssetStream> asset = files->open_asset(*record.resolved_path);
  // Asked before the null check, since a failed open may also give null and would otherwise pass
  // for a missing file.
  if (auto pending = files->take_pending_failure()) return std::unexpected(std::move(*pending));
  if (!asset) return std::optional<Bytes>{};

  // An unavailable size counts as 0: nothing is reserved and the loop below grows the buffer as it
  // reads.
  const std::uint64_t size = asset->size().value_or(0);
  Bytes bytes;
  if (size != 0) {
    // Asked of the ceiling first: a size beyond it is refused before the heap
    // sees it (the program's heap charges the same ceiling again).
    bool refused = size > bytes.max_size() || !CeilingAllocator::charge(size);
    if (!refused) {
      // The charge was only a probe. It is given back before the reserve, or the same bytes would
      // count twice against the ceiling.
      CeilingAllocator::uncharge(size);
      try {
        FallibleRegion region;
        bytes.reserve(static_cast<std::size_t>(size));
      } catch (const std::bad_alloc&) {
        refused = true;
      } catch (const std::length_error&) {
        refused = true;
      }
    }
    if (refused)
      return std::unexpected(DecodeFailure::declined(
          RefusalReason::oversized, fmt::format("USD texture: {} elements exceed the memory limit", size)));
  }
  // Read to the end; a read failure leaves the file missing.
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    // Spare capacity is read into directly. Once the buffer is full, the read goes through the
    // chunk, so a file of exactly the reserved size meets its end without the buffer growing just
    // to find it.
    if (bytes.capacity() > bytes.size()) {
      const std::size_t at = bytes.size();
      bytes.resize(bytes.capacity());
      const auto n = asset->read(std::span(bytes).subspan(at));
      if (!n) return std::optional<Bytes>{};
      // Cuts the buffer back to what was really read; the tail added by the resize above must not
      // end up in the image.
      bytes.resize(at + *n);
      if (*n == 0) break;
    } else {
      const auto n = asset->read(chunk);
      if (!n) return std::optional<Bytes>{};
      if (*n == 0) break;
      bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  // A file of zero bytes gives present but empty bytes, which is not the same as a missing file.
  return std::optional<Bytes>{std::move(bytes)};
}

// Each successful call adds a new texture, while the image is looked up by key and made only once.
// The color space and bias notes come before that lookup, so they are added for a shared image
// too.
DecodeResult<TextureRef> add_texture(UsdImportState& state, const TextureRecord& record,
                                     std::uint32_t tex_coord, std::optional<std::string_view> subject,
                                     bool colour_slot) {
  job::ConversionContext& context = *state.context;
  if (const auto& space = record.source_color_space) {
    if (colour_slot && *space == "raw")
      context.add_note(FeatureCategory::approximated, NoteCode::usd_texture_colour_space, subject,
                       colour_space_detail("raw", "color"));
    else if (!colour_slot && *space == "sRGB")
      context.add_note(FeatureCategory::approximated, NoteCode::usd_texture_colour_space, subject,
                       colour_space_detail("sRGB", "data"));
  }
  if (colour_slot && (std::fabs(record.bias[0]) > 1e-6f || std::fabs(record.bias[1]) > 1e-6f ||
                      std::fabs(record.bias[2]) > 1e-6f))
    context.add_note(FeatureCategory::approximated, NoteCode::usd_texture_scale_bias, subject,
                     "texture bias is not carried");

  // The prefix keeps an unresolved "a.png" apart from a file whose resolved path is the same text.
  std::string key = record.resolved_path ? *record.resolved_path : "missing:" + record.authored_path;
  Index image = 0;
  if (const auto it = state.image_table.find(key); it != state.image_table.end()) {
    image = it->second;
  } else {
    std::string origin =
        record.resolved_path && is_package_entry(*record.resolved_path) ? "embedded" : "resolved";
    // Read before anything is pushed, so a failure leaves neither an image nor a table entry
    // behind.
    std::optional<Bytes> bytes = ROVU_TRY(read_texture_bytes(state.texture_files, record));
    Image out;
    // Name and uri come from the first record to use the key; later records that share the image
    // don't change them.
    out.name = job::cap_text(last_component(record.authored_path));
    out.uri = job::cap_text(record.authored_path);
    if (bytes) {
      out.source.value = ImageSource::Encoded{std::move(*bytes)};
      out.origin = std::move(origin);
    } else {
      out.source.value = ImageSource::Missing{};
      out.origin = "missing";
    }
    state.scene.images.push_back(std::move(out));
    image = state.scene.images.size() - 1;
    // Missing images are filed as well, so a repeated unresolved path shares one placeholder
    // image.
    state.image_table.emplace(std::move(key), image);
  }

  // Wrap modes sit on the texture and the UV transform on the returned reference, so records can
  // differ in these and still share an image.
  Texture texture;
  texture.image = image;
  texture.wrap_s = record.wrap_s;
  texture.wrap_t = record.wrap_t;
  state.scene.textures.push_back(texture);
  return TextureRef{state.scene.textures.size() - 1, tex_coord, record.transform};
}

// Picks the channel a scalar map is read from and returns the file's bytes. Without a record, the
// channel entry keeps its value. The bytes bypass the image table, so every call with a resolved
// record opens the file again.
DecodeResult<std::optional<Bytes>> read_channel_source(std::array<std::uint8_t, 3>& channels,
                                                       std::optional<std::string_view> subject,
                                                       TextureFiles* files, job::ConversionContext& context,
                                                       const TextureRecord* record, std::size_t position) {
  if (record == nullptr) return std::optional<Bytes>{};
  const std::string& output = record->output_name;
  std::uint8_t channel = 0;
  if (output == "r" || output.empty())
    channel = 0;
  else if (output == "g")
    channel = 1;
  else if (output == "b")
    channel = 2;
  else if (output == "a")
    channel = 3;
  else
    context.add_note(FeatureCategory::approximated, NoteCode::usd_texture_channel, subject,
                     fmt::format("channel {} of a scalar map read as red", output));
  // Position must be below 3, or at() throws. Output "g" at position 2 sets channels[2] to 1.
  channels.at(position) = channel;
  return read_texture_bytes(files, *record);
}

bool same_resolved_file(const TextureRecord& a, const TextureRecord& b) {
  return a.resolved_path == b.resolved_path;
}

// Not symmetric: only the candidate's output is checked, so swapping the arguments can change the
// answer.
bool is_alpha_of_same_image(const TextureRecord& candidate, const TextureRecord& other) {
  return same_resolved_file(candidate, other) && candidate.output_name == "a";
}

}  // namespace rovuvirod::scene::usd_in
