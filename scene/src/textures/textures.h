// The texture phase: every image a material uses ends as one encoded file
// (PNG, JPEG or WebP) at the longest edge the job's texture budgets allow,
// or missing with every reference to it removed. Images no material uses
// are left as they are. One TextureOutcome per used image goes to the
// conversion context.
//
// The phase plans from probed sizes before decoding anything, decodes and
// fits one image at a time, and moves each source out of its image while
// working on it. It never fails as a whole: each problem becomes the
// image's reason ("missing", "oversized", "unsupported", "corrupt",
// "dropped").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"
#include "textures/decode.h"
#include "textures/resize.h"

namespace rovuvirod::scene::textures {

// ---------------------------------------------------------------------------
// Encoding.

struct EncodedTexture {
  Bytes bytes;
  std::string_view mime;  // "image/webp" or "image/jpeg"
};

// Lossless WebP (exact colour under transparent pixels) when any alpha is
// below 255, otherwise baseline 4:4:4 JPEG at `jpeg_quality` (IJG scaling of
// the standard tables). The input is left as it is.
TextureResult<EncodedTexture> encode_texture(const DecodedTexture& image, std::uint8_t jpeg_quality);

// ---------------------------------------------------------------------------
// Budget planning.

struct TextureCandidate {
  Index image = 0;
  TextureRole role = TextureRole::colour;
  ImageSize size;
};

struct TexturePlan {
  std::vector<Index> kept;                 // in writing order
  std::vector<Index> dropped;              // by the count budget
  std::vector<std::uint32_t> target_edge;  // one per kept image, at least 1
};

// Emissive images drop first, then normal maps, data and colour; the larger
// first within a role.
bool drops_before(const TextureCandidate& a, const TextureCandidate& b);
// floor(16 x width x height / 3): RGBA8 with a full mip chain.
std::uint64_t gpu_estimate(std::uint32_t width, std::uint32_t height);
// Candidates in ascending image index.
TexturePlan plan_texture_budgets(std::span<const TextureCandidate> candidates,
                                 const job::TextureBudget& budget, std::uint32_t halvings);

// ---------------------------------------------------------------------------
// The phase.

// The RGBA8 image of a packed source: each present channel decoded (linear,
// within the job's JPEG decode work), resampled to the largest one's size,
// and its selected component placed in R, G or B; absent channels give 255,
// alpha is 255.
TextureResult<DecodedTexture> pack_channels(const ImageSource::Packed& packed,
                                            std::uint64_t& scan_blocks_left);

// The phase's work; the driver writes its progress lines and Phase record.
job::JobStatus texture_phase(job::ConversionContext& ctx, Scene& scene, const job::Job& job,
                             std::uint32_t halvings);

// The size of an encoded image from its headers, for the scene statistics.
std::optional<std::pair<std::uint32_t, std::uint32_t>> probe_image_size(std::span<const std::uint8_t> bytes);

}  // namespace rovuvirod::scene::textures
