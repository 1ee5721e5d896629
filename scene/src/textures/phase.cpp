// The texture phase over the scene model.
#include <algorithm>
#include <cstring>
#include <utility>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/error.h"
#include "textures/codecs.h"
#include "textures/textures.h"

namespace rovuvirod::scene::textures {
namespace {

// Takes the scene's images through role assignment, header probing, budget planning, rewriting and
// reporting, in that order, with one Work entry per image index shared by the steps. The sizes and
// roles found first feed plan_texture_budgets, whose target edges then drive write_image. A reason
// recorded at one step keeps the image out of the later ones and becomes its outcome status.
// Images with a reason lose their source, and only after that are the material slots pointing at
// them reset.
constexpr std::uint8_t kPng[4] = {0x89, 'P', 'N', 'G'};

// Matters only for opaque images, since encode_texture hands the quality to the JPEG encoder
// alone.
std::uint8_t quality_for(TextureRole role) {
  return role == TextureRole::colour || role == TextureRole::emissive ? 90 : 95;
}
bool linear_for(TextureRole role) {
  return role == TextureRole::normal || role == TextureRole::data;
}

// The per-image working state of one phase run.
struct Work {
  std::optional<TextureRole> role;  // none: unused
  // A view, so it must refer to text that outlives the phase run, such as the literals assigned
  // below.
  std::optional<std::string_view> reason;
  // Taken from the headers, and reported as the source size even when the image is later dropped
  // or fails to decode.
  std::optional<ImageSize> probed;
  std::size_t candidate = 0;  // the encoding a Candidates source probed from
  std::optional<ImageSize> written;
  std::optional<std::string> mime;
  bool kept_as_is = false;
};

// Passes each slot by mutable reference so that texture_phase can reset it in place. A slot left
// out here would keep pointing at an image whose source has been cleared.
template <class F>
void for_each_slot(Material& m, F&& f) {
  f(m.base_colour_texture);
  f(m.metallic_roughness_texture);
  f(m.normal_texture);
  f(m.occlusion_texture);
  f(m.emissive_texture);
  if (m.clearcoat) {
    f(m.clearcoat->texture);
    f(m.clearcoat->roughness_texture);
    f(m.clearcoat->normal_texture);
  }
  if (m.sheen) {
    f(m.sheen->colour_texture);
    f(m.sheen->roughness_texture);
  }
  if (m.specular) {
    f(m.specular->texture);
    f(m.specular->colour_texture);
  }
}

// Probe and cap check of one encoded file.
TextureResult<ImageSize> probe_checked(std::span<const std::uint8_t> bytes) {
  const ImageSize size = ROVU_TRY(probe_size(bytes));
  // Refusing here keeps an image over the caps out of the candidate list, so it takes no share of
  // the texture budgets.
  ROVU_TRY(check_decode_caps(size.width, size.height));
  return size;
}

// `candidate` is written only for a Candidates source, and write_image starts its own search from
// that index.
TextureResult<ImageSize> probe_source(const ImageSource& source, std::size_t& candidate) {
  if (const auto* encoded = std::get_if<ImageSource::Encoded>(&source.value))
    return probe_checked(encoded->bytes);
  if (const auto* packed = std::get_if<ImageSource::Packed>(&source.value)) {
    std::optional<ImageSize> largest;
    for (const auto& channel : packed->sources) {
      if (!channel) continue;
      const ImageSize size = ROVU_TRY(probe_size(*channel));
      if (!largest || size.area() > largest->area()) largest = size;
    }
    // With no channel present the answer is 1 x 1, the size pack_channels also starts from.
    const ImageSize size = largest.value_or(ImageSize{1, 1});
    ROVU_TRY(check_decode_caps(size.width, size.height));
    return size;
  }
  // Candidates: the first encoding that probes well serves.
  const auto& encodings = std::get<ImageSource::Candidates>(source.value).encodings;
  std::optional<TextureError> first_failure;
  for (std::size_t i = 0; i < encodings.size(); ++i) {
    if (!encodings[i]) continue;
    auto size = probe_checked(*encodings[i]);
    if (size) {
      candidate = i;
      return size;
    }
    if (!first_failure) first_failure = std::move(size).error();
  }
  // A failure is certain to be held here: has_pixels has already turned away a source without a
  // single encoding, so the loop either returned or recorded one.
  return std::unexpected(std::move(*first_failure));
}

// Looks at presence only, not at the bytes. A Packed source passes even with no channel set, as
// pack_channels then makes one white pixel.
bool has_pixels(const ImageSource& source) {
  if (source.is_missing()) return false;
  if (const auto* c = std::get_if<ImageSource::Candidates>(&source.value))
    return std::any_of(c->encodings.begin(), c->encodings.end(), [](const auto& e) { return e.has_value(); });
  return true;
}

// The encoded-source rules: keep a clean PNG, JPEG or WebP file that fits
// (a PNG only when our encoding is no shorter), otherwise fit and encode.
TextureStatus write_encoded(Bytes bytes, TextureRole role, std::uint32_t edge, Image& image, Work& work,
                            std::uint64_t& scan_blocks_left) {
  // The image receives its new source only after the encoder has succeeded; on failure it stays as
  // the caller left it, which is empty.
  const auto write = [&](const DecodedTexture& pixels) -> TextureStatus {
    EncodedTexture encoded = ROVU_TRY(encode_texture(pixels, quality_for(role)));
    work.written = pixels.size();
    work.mime = std::string(encoded.mime);
    image.source.value = ImageSource::Encoded{std::move(encoded.bytes)};
    return {};
  };
  // A file over its edge is fitted as it is decoded.
  const ImageSize source = ROVU_TRY(probe_size(bytes));
  // A longest side equal to the edge is no reduction, so such a file goes on to the rules below
  // and may be kept byte for byte.
  if (source.longest() > edge)
    return write(ROVU_TRY(decode_fitted(bytes, linear_for(role), scan_blocks_left, edge)));
  // Even a file that ends up kept has to be decoded: `clean` is known only afterwards, and a PNG
  // needs its pixels for the trial encoding.
  DecodedTexture decoded = ROVU_TRY(decode_texture(bytes, linear_for(role), scan_blocks_left));
  const std::size_t n = bytes.size();
  const bool fits = decoded.clean;
  // Moves `bytes` away, so it must be their last use; the branches that call it return straight
  // after.
  const auto keep = [&](std::string_view mime) {
    work.written = decoded.size();
    work.mime = std::string(mime);
    work.kept_as_is = true;
    image.source.value = ImageSource::Encoded{std::move(bytes)};
  };
  // Byte 24 is the bit depth in the PNG header, after 8 bytes of signature, 8 of chunk length and
  // type and 8 of width and height. A 16-bit PNG fails the test and is encoded from its pixels at
  // the end.
  if (n >= 4 && std::memcmp(bytes.data(), kPng, 4) == 0 && fits && n >= 25 && bytes[24] == 8) {
    EncodedTexture trial = ROVU_TRY(encode_texture(decoded, quality_for(role)));
    // The file wins a tie. When it loses, the trial is stored as it is, so nothing is encoded
    // twice.
    if (n <= trial.bytes.size()) {
      keep("image/png");
    } else {
      work.written = decoded.size();
      work.mime = std::string(trial.mime);
      image.source.value = ImageSource::Encoded{std::move(trial.bytes)};
    }
    return {};
  }
  if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8 && fits) {
    keep("image/jpeg");
    return {};
  }
  if (n >= 13 && std::memcmp(bytes.data() + 8, "WEBP", 4) == 0 && fits) {
    keep("image/webp");
    return {};
  }
  // Reached at full size by the other formats, by files not marked clean and by PNGs of another
  // bit depth.
  return write(decoded);
}

TextureStatus write_image(ImageSource source, TextureRole role, std::uint32_t edge, Image& image, Work& work,
                          std::uint64_t& scan_blocks_left) {
  if (auto* encoded = std::get_if<ImageSource::Encoded>(&source.value))
    return write_encoded(std::move(encoded->bytes), role, edge, image, work, scan_blocks_left);
  if (const auto* packed = std::get_if<ImageSource::Packed>(&source.value)) {
    // The channels are merged first, so a single resize serves all three. Alpha is 255 throughout,
    // which lets the resize run without premultiplying.
    const DecodedTexture pixels = resize_to_edge(ROVU_TRY(pack_channels(*packed, scan_blocks_left)), edge);
    EncodedTexture encoded = ROVU_TRY(encode_texture(pixels, quality_for(role)));
    work.written = pixels.size();
    work.mime = std::string(encoded.mime);
    image.source.value = ImageSource::Encoded{std::move(encoded.bytes)};
    return {};
  }
  // Candidates: from the one that probed, the first that also decodes.
  auto& encodings = std::get<ImageSource::Candidates>(source.value).encodings;
  std::optional<TextureError> first_failure;
  for (std::size_t i = work.candidate; i < encodings.size(); ++i) {
    // The encodings after the first have not been probed yet, so the caps are checked here before
    // their pixels are decoded.
    if (!encodings[i] || !probe_checked(*encodings[i])) continue;
    auto written = write_encoded(std::move(*encodings[i]), role, edge, image, work, scan_blocks_left);
    if (written) return {};
    if (!first_failure) first_failure = std::move(written).error();
  }
  // The encoding at work.candidate has already passed the same probe, so at least one write was
  // tried and its error is held.
  return std::unexpected(std::move(*first_failure));
}

// One image's decoding, resizing and encoding within the memory limit: a
// refusal there leaves that image out as oversized, and the phase goes on.
template <class F>
TextureStatus within_memory_limit(F&& work) {
  try {
    FallibleRegion region;
    auto status = work();
    // Must come before the return: a refusal held back during the work is thrown here and reaches
    // the handler, where otherwise the status would pass as a success.
    FallibleRegion::throw_held_refusal();
    return status;
  } catch (const std::bad_alloc&) {
    // The region has ended by the time the handler runs. The waiver covers the building of the
    // error, whose detail is a string.
    CeilingWaiver waiver;
    return memory_limit_error();
  }
}

// Returns a reference, so the empty fallback is static and outlives the call.
const std::string& reference_of(const Image& image) {
  static const std::string kNone;
  return image.uri ? *image.uri : image.name ? *image.name : kNone;
}

}  // namespace

TextureResult<DecodedTexture> pack_channels(const ImageSource::Packed& packed,
                                            std::uint64_t& scan_blocks_left) {
  std::array<std::optional<DecodedTexture>, 3> channels;
  ImageSize common{1, 1};
  std::uint64_t largest = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    if (!packed.sources[c]) continue;
    channels[c] = ROVU_TRY(decode_texture(*packed.sources[c], true, scan_blocks_left));
    // Equal areas may differ in shape: 512 x 1024 after 1024 x 512 makes 512 x 1024 the common
    // size, and the earlier channel is stretched to it.
    if (channels[c]->size().area() >= largest) {  // the latest of equal areas
      largest = channels[c]->size().area();
      common = channels[c]->size();
    }
  }
  for (auto& channel : channels)
    if (channel && channel->size() != common)
      channel = resample_triangle(*channel, common.width, common.height);
  DecodedTexture out;
  out.width = common.width;
  out.height = common.height;
  // Alpha and the absent channels keep this 255, since the loop below writes present channels
  // only.
  out.pixels.assign(common.area() * 4, 255);
  for (std::size_t c = 0; c < 3; ++c) {
    if (!channels[c]) continue;
    // The limit of 3 keeps the read inside the 4 bytes of its own pixel.
    const std::size_t selector = std::min<std::size_t>(packed.selectors[c], 3);
    const bool invert = c == 1 && packed.invert_green;
    const std::uint8_t* in = channels[c]->pixels.data();
    for (std::size_t i = 0; i < common.area(); ++i) {
      const std::uint8_t v = in[i * 4 + selector];
      out.pixels[i * 4 + c] = invert ? static_cast<std::uint8_t>(255 - v) : v;
    }
  }
  return out;
}

job::JobStatus texture_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                             std::uint32_t halvings) {
  std::vector<Work> work(scene.images.size());
  for (const Material& m : scene.materials)
    for (const MaterialTextureUse& use : material_texture_refs(m)) {
      auto& role = work[scene.textures[use.ref.texture].image].role;
      // When several uses share an image the lowest enumerator wins, whatever order the materials
      // come in.
      role = role ? std::min(*role, use.role) : use.role;
    }
  for (std::size_t i = 0; i < scene.images.size(); ++i)
    if (!has_pixels(scene.images[i].source)) work[i].reason = "missing";

  std::vector<TextureCandidate> candidates;
  for (std::size_t i = 0; i < scene.images.size(); ++i) {
    if (!work[i].role || work[i].reason) continue;
    auto size = probe_source(scene.images[i].source, work[i].candidate);
    if (!size) {
      work[i].reason = kind_word(size.error().kind);
      continue;
    }
    work[i].probed = *size;
    candidates.push_back({i, *work[i].role, *size});
  }

  const TexturePlan plan = plan_texture_budgets(candidates, job.budgets.textures, halvings);
  for (const Index i : plan.dropped) work[i].reason = "dropped";
  // The minimum stops the unsigned subtraction from wrapping: a context already at the limit or
  // over it leaves 0 blocks.
  std::uint64_t scan_blocks_left = kJobScanBlocks - std::min(ctx.texture_scan_blocks, kJobScanBlocks);
  for (std::size_t k = 0; k < plan.kept.size(); ++k) {
    Image& image = scene.images[plan.kept[k]];
    Work& w = work[plan.kept[k]];
    ImageSource source = std::exchange(image.source, ImageSource{});
    auto written = within_memory_limit([&] {
      return write_image(std::move(source), *w.role, plan.target_edge[k], image, w, scan_blocks_left);
    });
    // The work fields may already be filled in when a held refusal is thrown after the write, so
    // they are cleared along with recording the reason.
    if (!written) {
      w.reason = kind_word(written.error().kind);
      w.written.reset();
      w.mime.reset();
      w.kept_as_is = false;
    } else {
      image.mime_type = *w.mime;
    }
  }

  // Stores the running total for the next run. With 34,217,728 blocks used before, 100,000,000 are
  // left; if this run takes 20,000,000, the context ends at 54,217,728.
  ctx.texture_scan_blocks = kJobScanBlocks - scan_blocks_left;

  for (std::size_t i = 0; i < scene.images.size(); ++i) {
    if (!work[i].role) continue;
    Image& image = scene.images[i];
    // Dropped images and those that failed the probe still hold their bytes; clearing them is also
    // what the slot reset below looks for.
    if (work[i].reason) image.source = ImageSource{};
    job::TextureOutcome outcome;
    outcome.reference = reference_of(image);
    outcome.status = work[i].reason ? std::string(*work[i].reason) : image.origin;
    if (work[i].probed) outcome.source_size = job::PixelSize{work[i].probed->width, work[i].probed->height};
    if (!work[i].reason) {
      outcome.mime = work[i].mime;
      if (work[i].written)
        outcome.output_size = job::PixelSize{work[i].written->width, work[i].written->height};
      outcome.kept_as_is = work[i].kept_as_is;
    }
    ctx.texture_outcomes.push_back(std::move(outcome));
  }
  for (Material& m : scene.materials) {
    for_each_slot(m, [&](std::optional<TextureRef>& ref) {
      if (ref && scene.images[scene.textures[ref->texture].image].source.is_missing()) ref.reset();
    });
    // Without its texture, a factor of 1, 1, 1 at strength 1 would make the whole surface glow
    // white. Other factors, such as 1, 0.5, 0, are left alone.
    if (!m.emissive_texture && m.emissive_factor == Vec3f{1, 1, 1} && m.emissive_strength == 1.0f)
      m.emissive_factor = Vec3f{0, 0, 0};
  }
  return {};
}

// Applies no caps, so it can report a size that the phase refuses as oversized.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_image_size(std::span<const std::uint8_t> bytes) {
  const auto size = probe_size(bytes);
  if (!size) return std::nullopt;
  return std::pair{size->width, size->height};
}

}  // namespace rovuvirod::scene::textures
