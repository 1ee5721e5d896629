// USD materials in the converter: the shading network of a bound material as
// a plain record, the queries over it (which shader feeds an output or an
// input, shader identifiers, textured inputs), the scene textures and images
// made of texture nodes, and the conversion of a preview-surface material
// into one scene material.
//
// The stage-side reader (`read_material_network`) fills the record with the
// composed prims reached from a material through attribute connections; the
// conversion reads nothing else, so it runs the same over a stage or over a
// record a test builds by hand. Texture bytes come through `TextureFiles`,
// the import's access to the job's files and package entries.
//
// Ownership: records own everything in them. The conversion borrows the
// import state exclusively for one call and only appends to its scene lists.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/usd/ar/asset.h"
#include "rovuvirod/usd/ar/resolver.h"
#include "rovuvirod/usd/vt/value.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::usd::usd {
class Stage;
}

namespace rovuvirod::scene::usd_in {

// ---------------------------------------------------------------------------
// The shading network record.

// One connection target: the prim part as a path text (empty when the path
// cannot name an object, e.g. it carries a variant selection) and the
// property name (none when the target is a prim path).
struct ConnectionTarget {
  std::string prim{};
  std::optional<std::string> property{};
  friend bool operator==(const ConnectionTarget&, const ConnectionTarget&) = default;
};

// One attribute of a network prim, read at the conversion's time code.
struct ShadingAttribute {
  // Composed connection targets in authored order; empty also when the
  // connections could not be read.
  std::vector<ConnectionTarget> connections{};
  // The value (no type filter) with the schema fallback applied; none when
  // there is neither.
  std::optional<usd::vt::Value> value{};
  // The value read failed: the library's message (the value is then none).
  std::optional<std::string> value_failure{};
  // The strongest opinion of type float2 when `value` is of another type
  // (the transform node reads its scale and translation this way).
  std::optional<std::array<float, 2>> vec2f{};
  bool time_varying = false;  // may vary over time (an error reads as no)
};

// One prim reached from the material.
struct ShadingPrim {
  std::string type_name{};                 // the composed typeName; empty when none
  std::optional<std::string> shader_id{};  // "info:id": Token opinions only, default time
  std::map<std::string, ShadingAttribute, std::less<>> attributes{};  // by property name
};

// A layer of the stage that did not resolve or did not parse, where
// composition met it.
struct LayerFailureSite {
  std::string asset_path{};
  std::string site_path{};
};

struct MaterialNetwork {
  std::map<std::string, ShadingPrim, std::less<>> prims{};  // by prim path text
  std::vector<LayerFailureSite> layer_failures{};           // the stage's, without duplicates
};

// An attribute named by its prim's path text and its property name; an
// empty prim text is the empty path, on which every query finds nothing.
struct AttributeRef {
  std::string prim{};
  std::string name{};
};

const ShadingAttribute* find_attribute(const MaterialNetwork& net, const AttributeRef& attribute);

// ---------------------------------------------------------------------------
// Shader connections.

// The Shader prim at the end of a connection chain and the output reached,
// without "outputs:".
struct ShaderOutput {
  std::string shader{};
  std::string output{};
};

// Follows first connection targets through non-Shader prims, at most 32
// reads; never fails.
std::optional<ShaderOutput> find_shader_output(const MaterialNetwork& net, const AttributeRef& attribute);
std::optional<std::string> read_shader_id(const MaterialNetwork& net, std::string_view shader);
AttributeRef shader_input(std::string_view shader, std::string_view name);

// ---------------------------------------------------------------------------
// Texture reading.

// One textured material input: a UsdUVTexture node condensed.
struct TextureRecord {
  std::string authored_path{};  // never empty
  std::string output_name{};    // e.g. "rgb", "r", "a"; may be empty
  std::optional<std::string> resolved_path{};
  std::optional<std::string> source_color_space{};
  std::optional<std::string> uv_primvar{};
  std::uint32_t wrap_s = kWrapRepeat;
  std::uint32_t wrap_t = kWrapRepeat;
  std::array<float, 4> scale{1, 1, 1, 1};
  std::array<float, 4> bias{0, 0, 0, 0};
  std::optional<UvTransform> transform{};  // present when "inputs:st" is fed by a UsdTransform2d
};

inline constexpr std::uint32_t kWrapClampToEdge = 33071;
inline constexpr std::uint32_t kWrapMirroredRepeat = 33648;

// None: the input is not fed by a usable texture.
using TextureRead = DecodeResult<std::optional<TextureRecord>>;
TextureRead read_texture(const MaterialNetwork& net, const AttributeRef& input);

DecodeResult<std::array<float, 4>> read_vec4_input(const MaterialNetwork& net, std::string_view shader,
                                                   std::string_view name, std::array<float, 4> fallback);
std::array<float, 2> read_vec2_input(const MaterialNetwork& net, std::string_view shader,
                                     std::string_view name, std::array<float, 2> fallback);
std::uint32_t read_wrap_mode(const MaterialNetwork& net, std::string_view shader, std::string_view name);
DecodeResult<std::optional<float>> read_float_input(const MaterialNetwork& net,
                                                    const AttributeRef& attribute);
DecodeResult<std::optional<std::string>> read_varname(const MaterialNetwork& net,
                                                      const AttributeRef& attribute);
bool is_primvar_reader_id(std::string_view id);

// ---------------------------------------------------------------------------
// Material inputs.

struct ColourConstant {
  std::optional<Vec3f> value{};
};
struct ScalarConstant {
  std::optional<float> value{};
};
template <class Constant>
using MaterialInput = DecodeResult<std::variant<Constant, TextureRecord>>;

MaterialInput<ColourConstant> read_colour_input(const MaterialNetwork& net, const AttributeRef& input);
MaterialInput<ScalarConstant> read_scalar_input(const MaterialNetwork& net, const AttributeRef& input);
DecodeResult<std::optional<std::int32_t>> read_int_input(const MaterialNetwork& net,
                                                         const AttributeRef& input);

// ---------------------------------------------------------------------------
// Texture files and images.

// The import's access to texture files: the job's files and the entries of
// packages, by resolved path. Lives for the import; used on its reader thread.
class TextureFiles {
 public:
  virtual ~TextureFiles() = default;
  // The opened asset; null when it cannot be opened.
  virtual std::unique_ptr<usd::ar::AssetStream> open_asset(std::string_view resolved_path) = 0;
  // The first failure met while serving requests since the last take, which
  // ends the material's conversion; taking it empties the slot.
  virtual std::optional<DecodeFailure> take_pending_failure() = 0;
};

// Texture files through a library resolver: an asset it cannot open reads
// as missing; it records no failures of its own.
class ResolverTextureFiles final : public TextureFiles {
 public:
  explicit ResolverTextureFiles(usd::ar::Resolver& resolver) : resolver_(&resolver) {}
  std::unique_ptr<usd::ar::AssetStream> open_asset(std::string_view resolved_path) override;
  std::optional<DecodeFailure> take_pending_failure() override { return std::nullopt; }

 private:
  usd::ar::Resolver* resolver_;
};

// The index of the record's UV set ("st" when it names none) in the list,
// appended when new.
std::uint32_t uv_set_index(const TextureRecord& record, std::vector<std::string>& uv_sets);

// A new texture over the record's image (shared per resolved path, or per
// authored path when unresolved); notes colour-space and bias mismatches
// of the slot.
DecodeResult<TextureRef> add_texture(UsdImportState& state, const TextureRecord& record,
                                     std::uint32_t tex_coord, std::optional<std::string_view> subject,
                                     bool colour_slot);

// The file's bytes; none when unresolved, not found or unreadable.
DecodeResult<std::optional<Bytes>> read_texture_bytes(TextureFiles* files, const TextureRecord& record);

// A scalar map stored on its own: its channel (0 r .. 3 a) into
// `channels[position]` and its bytes. No record: none, channels untouched.
DecodeResult<std::optional<Bytes>> read_channel_source(std::array<std::uint8_t, 3>& channels,
                                                       std::optional<std::string_view> subject,
                                                       TextureFiles* files, job::ConversionContext& context,
                                                       const TextureRecord* record, std::size_t position);

bool same_resolved_file(const TextureRecord& a, const TextureRecord& b);
// Whether the candidate reads the alpha of the other's file.
bool is_alpha_of_same_image(const TextureRecord& candidate, const TextureRecord& other);

// ---------------------------------------------------------------------------
// Material conversion.

// Converts the material at the path into one scene material; textures and
// images appended on the way stay when it fails later.
DecodeResult<BoundMaterial> convert_material(UsdImportState& state, const MaterialNetwork& net,
                                             std::string_view material_path, bool double_sided);

// The shortest text that reads back as the same float, without exponent.
std::string shortest_float_text(float value);

// ---------------------------------------------------------------------------
// Stage side.

// The network of the material at a path text: the material prim and every
// prim reached from it through connections (at most 4096 prims), read at
// the time code. Fails only when the text does not parse as a path.
DecodeResult<MaterialNetwork> read_material_network(const usd::usd::Stage& stage,
                                                    std::string_view material_path, double time);

// The import's material conversion over a stage: reads the network, then
// converts it.
MaterialConverter stage_material_converter(usd::usd::Stage stage, double time);

}  // namespace rovuvirod::scene::usd_in
