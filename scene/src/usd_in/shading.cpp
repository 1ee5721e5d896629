// Shader connections and texture nodes over the shading network record:
// which shader feeds an output or input, shader identifiers, and one
// UsdUVTexture (with its transform and primvar reader) condensed into a
// texture record.
#include <cmath>

#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/convert.h"
#include "usd_in/material.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace vt = ::rovuvirod::usd::vt;
using VT = vt::ValueType;

// Bounds both connection walks, so connections that form a loop end with no result instead of
// running for ever.
constexpr int kMaxHops = 32;

// Where a walk goes next from a connected attribute.
struct Step {
  // `next` in the struct is filled for `shader` and `next` only; the other two kinds leave it
  // empty.
  enum class Kind : std::uint8_t { unconnected, shader, dead_end, next };
  Kind kind = Kind::unconnected;
  AttributeRef next{};
};

// The first target of an attribute's connections, classified.
Step step(const MaterialNetwork& net, const AttributeRef& at) {
  // Connections after the first are ignored. An attribute absent from the network counts as
  // unconnected, so a walk that leads to one stops there.
  const ShadingAttribute* a = find_attribute(net, at);
  if (a == nullptr || a->connections.empty()) return {};
  const ConnectionTarget& target = a->connections.front();
  const auto prim = net.prims.find(target.prim);
  const bool is_shader = prim != net.prims.end() && prim->second.type_name == "Shader";
  // The shader test comes before the property test, so a connection to a Shader prim without a
  // property still reports `shader`, with an empty name. `find_shader_output` has to tell that
  // case apart itself.
  if (is_shader) return {Step::Kind::shader, {target.prim, target.property.value_or("")}};
  if (!target.property) return {Step::Kind::dead_end, {}};
  return {Step::Kind::next, {target.prim, *target.property}};
}

// Follows connections from the attribute to the one holding the value
// (NodeGraph and Material interface inputs): none when the chain ends at a
// Shader, at a prim path, or is still connected after 32 attributes.
std::optional<AttributeRef> value_holder(const MaterialNetwork& net, AttributeRef at) {
  // If a texture's `inputs:file` connects to a material's `inputs:tex`, which has no connection,
  // the second pass returns `inputs:tex`. An attribute with no connection at all returns itself on
  // the first pass, whether or not it has a value.
  for (int count = 0; count < kMaxHops; ++count) {
    Step s = step(net, at);
    switch (s.kind) {
      case Step::Kind::unconnected:
        return at;
      case Step::Kind::shader:
      case Step::Kind::dead_end:
        return std::nullopt;
      case Step::Kind::next:
        at = std::move(s.next);
        break;
    }
  }
  return std::nullopt;
}

// The attribute's value with its fallback, or the read's failure.
DecodeResult<const vt::Value*> read_value(const MaterialNetwork& net, const AttributeRef& at) {
  const ShadingAttribute* a = find_attribute(net, at);
  if (a == nullptr) return nullptr;
  if (a->value_failure) return std::unexpected(error_to_string(*a->value_failure));
  return a->value ? &*a->value : nullptr;
}

std::optional<std::string> text_of(const vt::Value& v) {
  if (const auto* t = v.get<VT::Token>()) return std::string(t->str());
  if (const auto* s = v.get<VT::String>()) return *s;
  return std::nullopt;
}

// Token or string text of an attribute; failures read as none.
std::optional<std::string> read_token_text(const MaterialNetwork& net, const AttributeRef& at) {
  const auto v = read_value(net, at);
  if (!v || *v == nullptr) return std::nullopt;
  return text_of(**v);
}

}  // namespace

// The pointer refers into `net`, so it must not outlive the network or a change to that entry.
const ShadingAttribute* find_attribute(const MaterialNetwork& net, const AttributeRef& attribute) {
  if (attribute.prim.empty()) return nullptr;
  const auto prim = net.prims.find(attribute.prim);
  if (prim == net.prims.end()) return nullptr;
  const auto a = prim->second.attributes.find(attribute.name);
  return a == prim->second.attributes.end() ? nullptr : &a->second;
}

// Walks like `value_holder` but with the opposite goal: reaching a Shader is success, and running
// out of connections gives none.
std::optional<ShaderOutput> find_shader_output(const MaterialNetwork& net, const AttributeRef& attribute) {
  AttributeRef at = attribute;
  for (int hops = 0; hops < kMaxHops; ++hops) {
    Step s = step(net, at);
    switch (s.kind) {
      case Step::Kind::unconnected:
      case Step::Kind::dead_end:
        return std::nullopt;
      case Step::Kind::shader: {
        // `step` turned a missing property into an empty name, so the connection is looked up
        // again to reject it. The pointer cannot be null, since `step` has just found a connection
        // on the same attribute.
        const ShadingAttribute* a = find_attribute(net, at);
        if (!a->connections.front().property) return std::nullopt;
        std::string name = std::move(s.next.name);
        // "outputs:rgb" becomes "rgb"; a name without the prefix is kept as it is.
        if (name.size() >= 8 && name.starts_with("outputs:")) name.erase(0, 8);
        return ShaderOutput{std::move(s.next.prim), std::move(name)};
      }
      case Step::Kind::next:
        at = std::move(s.next);
        break;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_shader_id(const MaterialNetwork& net, std::string_view shader) {
  const auto prim = net.prims.find(shader);
  if (shader.empty() || prim == net.prims.end()) return std::nullopt;
  return prim->second.shader_id;
}

AttributeRef shader_input(std::string_view shader, std::string_view name) {
  return AttributeRef{std::string(shader), "inputs:" + std::string(name)};
}

// A failed read is passed on, while a missing or unconvertible value gives the fallback. Only a
// value on the input itself counts, as connections are not followed.
DecodeResult<std::array<float, 4>> read_vec4_input(const MaterialNetwork& net, std::string_view shader,
                                                   std::string_view name, std::array<float, 4> fallback) {
  const vt::Value* v = ROVU_TRY(read_value(net, shader_input(shader, name)));
  if (v == nullptr) return fallback;
  const auto d = vt::as_vec4d(*v);
  if (!d) return fallback;
  std::array<float, 4> out{};
  for (std::size_t i = 0; i < 4; ++i) {
    out[i] = static_cast<float>((*d)[i]);
    // Checked after narrowing, because a finite double can be too large for a float. One bad
    // component discards all four, so authored and fallback components are never mixed.
    if (!std::isfinite(out[i])) return fallback;
  }
  return out;
}

// Unlike `read_vec4_input`, a failed read ends in the fallback and is not reported to the caller.
std::array<float, 2> read_vec2_input(const MaterialNetwork& net, std::string_view shader,
                                     std::string_view name, std::array<float, 2> fallback) {
  const AttributeRef at = shader_input(shader, name);
  if (const auto v = read_value(net, at); v && *v != nullptr)
    if (const auto d = vt::as_vec4d(**v)) return {static_cast<float>((*d)[0]), static_cast<float>((*d)[1])};
  // A second read that takes float2 opinions only.
  const ShadingAttribute* a = find_attribute(net, at);
  if (a == nullptr || a->value_failure) return fallback;
  if (a->value)
    if (const auto* f = a->value->get<VT::Vec2f>()) return {(*f)[0], (*f)[1]};
  // Reached when the value is absent or of another type; the separately stored `vec2f` then comes
  // before the fallback.
  return a->vec2f.value_or(fallback);
}

std::uint32_t read_wrap_mode(const MaterialNetwork& net, std::string_view shader, std::string_view name) {
  // A missing input, a failed read and an unknown word all end as repeat, because an empty
  // optional equals none of the words.
  const auto text = read_token_text(net, shader_input(shader, name));
  if (text == "mirror") return kWrapMirroredRepeat;
  if (text == "clamp" || text == "black") return kWrapClampToEdge;
  return kWrapRepeat;
}

// Keeps a failed read apart from an input that is absent or not convertible to a float, which is
// an empty optional.
DecodeResult<std::optional<float>> read_float_input(const MaterialNetwork& net,
                                                    const AttributeRef& attribute) {
  const vt::Value* v = ROVU_TRY(read_value(net, attribute));
  if (v == nullptr) return std::optional<float>{};
  const auto f = vt::as_f32(*v);
  if (!f) return std::optional<float>{};
  return std::optional<float>{*f};
}

DecodeResult<std::optional<std::string>> read_varname(const MaterialNetwork& net,
                                                      const AttributeRef& attribute) {
  // The name may sit on an interface input further up, so connections are followed; a chain that
  // ends at a Shader gives none.
  const auto holder = value_holder(net, attribute);
  if (!holder) return std::optional<std::string>{};
  const vt::Value* v = ROVU_TRY(read_value(net, *holder));
  if (v == nullptr) return std::optional<std::string>{};
  return text_of(*v);
}

bool is_primvar_reader_id(std::string_view id) {
  // Matches by prefix, so "UsdPrimvarReader_float2" and its siblings for other types are all
  // accepted.
  return id.starts_with("UsdPrimvarReader");
}

// None means that the input has no usable texture, while a failure means that a value could not be
// read. The file is settled first, so failures in other inputs matter only once there is a path.
TextureRead read_texture(const MaterialNetwork& net, const AttributeRef& input) {
  const auto feed = find_shader_output(net, input);
  if (!feed) return std::nullopt;
  if (read_shader_id(net, feed->shader) != "UsdUVTexture") return std::nullopt;
  const std::string& node = feed->shader;

  const auto file = value_holder(net, shader_input(node, "file"));
  if (!file) return std::nullopt;
  const vt::Value* v = ROVU_TRY(read_value(net, *file));
  if (v == nullptr) return std::nullopt;
  // Only an asset-path value is accepted; a plain string or token gives no texture.
  const auto* asset = v->get<VT::AssetPath>();
  if (asset == nullptr || asset->authored_path.empty()) return std::nullopt;

  TextureRecord record;
  record.authored_path = asset->authored_path;
  record.resolved_path = asset->resolved_path;
  record.output_name = feed->output;
  record.scale = ROVU_TRY(read_vec4_input(net, node, "scale", {1, 1, 1, 1}));
  record.bias = ROVU_TRY(read_vec4_input(net, node, "bias", {0, 0, 0, 0}));
  record.wrap_s = read_wrap_mode(net, node, "wrapS");
  record.wrap_t = read_wrap_mode(net, node, "wrapT");
  record.source_color_space = read_token_text(net, shader_input(node, "sourceColorSpace"));

  const auto st = find_shader_output(net, shader_input(node, "st"));
  // Without a connected `st` the texture is still returned, with `transform` and `uv_primvar` left
  // as they were initialised.
  if (!st) return record;
  std::optional<std::string> reader;
  if (read_shader_id(net, st->shader) == "UsdTransform2d") {
    const auto degrees = ROVU_TRY(read_float_input(net, shader_input(st->shader, "rotation")));
    const float a = degrees ? *degrees * 0.017453292f : 0.0f;
    const auto s = read_vec2_input(net, st->shader, "scale", {1, 1});
    const auto t = read_vec2_input(net, st->shader, "translation", {0, 0});
    // USD's st' = R(a) S st + T with v up becomes glTF's T R S with v down.
    UvTransform transform;
    transform.rotation = a;
    transform.scale = {s[0], s[1]};
    // Flipping v replaces t by 1 - v, which moves part of the scale into the offset. With scale
    // (2, 2), no rotation and no translation, the offset is (0, -1): v' = 2v - 1, the same as 1 -
    // 2(1 - v).
    transform.offset = {t[0] - s[1] * std::sin(a), (1.0f - t[1]) - s[1] * std::cos(a)};
    record.transform = transform;
    // Looks through one transform only. If a second one feeds `in`, its id fails the reader test
    // below and `uv_primvar` stays unset.
    if (const auto in = find_shader_output(net, shader_input(st->shader, "in"))) reader = in->shader;
  } else {
    reader = st->shader;
  }
  if (reader) {
    const auto id = read_shader_id(net, *reader);
    if (id && is_primvar_reader_id(*id))
      record.uv_primvar = ROVU_TRY(read_varname(net, shader_input(*reader, "varname")));
  }
  return record;
}

}  // namespace rovuvirod::scene::usd_in
