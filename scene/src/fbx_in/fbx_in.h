// The FBX and OBJ reader: loads the source with our own loader
// (platform/fbx) from the bytes in memory and turns the loaded scene into the
// scene model: the node graph with level-of-detail groups, visibility and
// cameras, meshes welded per material part with skin weights and morph
// targets, materials with packed occlusion-roughness-metalness images,
// texture files found among the job's dependencies, a synthesized skeleton
// for files that hold only bones, and animation stacks baked at the file's
// frame rate.
//
// The source bytes are hostile: the loader bounds everything it reads, and
// every list this reader sizes from the loaded scene is reserved under the
// memory soft ceiling (a refusal declines the read as `oversized`). Nothing
// opens a file: the material library and the texture files come only from
// the job's dependencies. Failures are values; the loaded scene is released
// on every path.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/platform/fbx/scene.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/model.h"

namespace rovuvirod::scene::fdio {
class DependencyIndex;
}

namespace rovuvirod::scene::fbx_in {

namespace fbx = rovuvirod::platform::fbx;
using ByteSpan = std::span<const std::uint8_t>;

// ---------------------------------------------------------------------------
// The job's dependency files, as the reader sees them.

struct DependencyEntry {
  std::string reference;
  job::DependencyRole role = job::DependencyRole::texture;
};

class DependencySource {
 public:
  virtual ~DependencySource() = default;
  // The bytes of the dependency whose reference is exactly `reference`;
  // none when the job names no such file; a failure when it cannot be read.
  virtual DecodeResult<std::optional<SharedBytes>> resolve(std::string_view reference) = 0;
  // Every dependency, sorted by reference in byte order.
  virtual std::vector<DependencyEntry> list() const = 0;
};

// The job's own files, through the file layer (each read at most once).
class JobDependencies final : public DependencySource {
 public:
  explicit JobDependencies(fdio::DependencyIndex& files) : files_(files) {}
  DecodeResult<std::optional<SharedBytes>> resolve(std::string_view reference) override;
  std::vector<DependencyEntry> list() const override;

 private:
  fdio::DependencyIndex& files_;
};

// ---------------------------------------------------------------------------
// Entry.

// Loads `source` as the family says ("fbx" or "obj"; the format is never
// guessed), converts it, writes the orientation header, and validates the
// scene. Load failures: declined `oversized` (memory, node depth),
// `unsupported_container`, `unsupported_version`, else corrupt, each with
// the detail "loader: {description}".
DecodeResult<Scene> read(ByteSpan source, job::Family family, DependencySource& files,
                         job::ConversionContext& ctx);

// The program named in a comment line of the first 4,096 bytes of an OBJ
// file ("Agisoft", "Metashape", "RealityCapture", "RealityScan",
// "SketchUp"): such files are Z-up.
std::optional<std::string_view> find_producer_hint(ByteSpan source);

// The producer text: the file's creator, else the application that first
// wrote it, else the hint; capped.
std::optional<std::string> producer_text(const fbx::Metadata& metadata, std::optional<std::string_view> hint);

// The orientation header of a loaded FBX scene.
Orientation fbx_orientation(const fbx::Scene& loaded);
// The orientation header of an OBJ file, with or without a producer hint.
Orientation obj_orientation(bool hinted);

// ---------------------------------------------------------------------------
// Conversion.

// One texture of the loaded scene in the scene model.
struct CachedTexture {
  bool usable = true;
  Index texture = 0;
};

// The working state of one conversion; lives for one read.
struct FbxReadContext {
  FbxReadContext(const fbx::Scene& loaded, DependencySource& files, job::ConversionContext& ctx)
      : loaded(loaded), files(files), ctx(ctx) {}

  const fbx::Scene& loaded;
  DependencySource& files;
  job::ConversionContext& ctx;
  // Texture element id -> its scene texture.
  std::unordered_map<std::uint32_t, CachedTexture> textures;
  // "{origin}:{name}:{texture element id}" -> scene image.
  std::unordered_map<std::string, Index> images;
  // The references of role "texture", in byte order; listed on first use.
  std::optional<std::vector<std::string>> texture_references;
};

// The whole conversion: graph, meshes and skins, materials, skeleton
// display, cameras and animation. Declined `no_renderable_geometry` when
// nothing draws and no bone is left to show.
DecodeResult<Scene> convert_scene(FbxReadContext& rc);

// What the conversion of one mesh gives its caller.
struct FbxMeshResult {
  bool recentred = false;
  Vec3d offset{0, 0, 0};  // subtracted from every position
  Mesh mesh;
  std::vector<std::uint32_t> channel_ids;  // blend channel element id per morph target
};

// One loaded mesh with the scene material of each material slot: one
// primitive per material part that has triangles, corners welded on their
// attribute indices, skin joints and weights from the first skin deformer,
// one morph target per blend channel.
DecodeResult<FbxMeshResult> convert_mesh(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                         const fbx::Mesh& mesh, std::span<const std::uint32_t> materials);

// The offset that brings a mesh near the origin: the box centre of its
// control points when it lies far away (beyond 10,000 units, or beyond four
// times the box's half diagonal), else zero. Non-finite values are ignored.
Vec3d recentre_offset(std::span<const fbx::Vec3> points);

// Converts one loaded material, appends it (with its packed image, if any)
// and returns its index.
DecodeResult<Index> convert_material(FbxReadContext& rc, Scene& scene, const fbx::Material& material);

// Which morph target of which mesh a blend channel drives, by the channel's
// element id.
struct MorphSlot {
  Index mesh = 0;
  std::uint32_t target = 0;
};
using ChannelMap = std::unordered_map<std::uint32_t, MorphSlot>;

// Every drawable node (loaded node indices in node-list order) gets its mesh
// and skin; `scene_index` maps loaded nodes to scene nodes. Fills the
// channel map of the blend channels of the meshes made.
DecodeStatus place_meshes(FbxReadContext& rc, Scene& scene, std::span<const std::uint32_t> drawables,
                          std::span<const OptIndex> scene_index, ChannelMap& channels);

// A loaded 3x4 matrix as a column-major 4x4 one.
Mat4d to_mat4(const fbx::Matrix& m);

// The skeleton display: a bone-shaped mesh on every bone node that became a
// node (`bones` in node-list order, with their scene indices).
DecodeStatus add_skeleton_display(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                  std::span<const std::pair<std::uint32_t, Index>> bones, Scene& scene);

// Bakes every animation stack into linear channels of the scene's nodes and
// of the morph weights of the meshes that blend channels drive.
DecodeStatus convert_animations(job::ConversionContext& ctx, const fbx::Scene& loaded,
                                std::span<const OptIndex> scene_index, const ChannelMap& morphs,
                                Scene& scene);

// ---------------------------------------------------------------------------
// Textures.

// A texture's bytes as found.
struct ResolvedTexture {
  Bytes bytes;
  std::string name;
  std::string origin;  // "embedded" or "resolved"
  bool udim = false;
  std::uint32_t tiles = 0;
};

// The bytes of one texture: embedded, else one of its paths among the job's
// texture dependencies (tile 1001 for a UDIM set), else a dependency with
// the same base file name in any ASCII case. None: missing.
DecodeResult<std::optional<ResolvedTexture>> resolve_texture(FbxReadContext& rc, const fbx::Texture& texture);
// The same, reduced to the bytes; failures read as nothing.
std::optional<Bytes> texture_bytes(FbxReadContext& rc, const fbx::Texture* texture);
// The scene texture of one loaded texture, made once per texture.
DecodeResult<std::optional<TextureRef>> texture_ref(FbxReadContext& rc, Scene& scene,
                                                    const fbx::Texture& texture);

// The text after the last '/' or '\'.
std::string_view base_name(std::string_view path);

}  // namespace rovuvirod::scene::fbx_in
