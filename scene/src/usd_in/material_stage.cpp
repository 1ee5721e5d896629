// The shading network of a material read from the composed stage: the
// material prim and every prim its attributes' connections reach, with
// their type names, shader identifiers, connections and values.
#include <deque>
#include <unordered_set>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/stage/stage.h"
#include "rovuvirod/usd/tf/token.h"
#include "usd_in/material.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace vt = ::rovuvirod::usd::vt;
namespace u = ::rovuvirod::usd::usd;
using VT = vt::ValueType;

// A shading network is a few dozen prims; the cap keeps a hostile stage
// from reading the whole scene through connections.
constexpr std::size_t kMaxNetworkPrims = 4096;

// The value at the time (none: the default time) through the filter, with
// the schema fallback.
common::Expected<std::optional<vt::Value>, u::Error> read_value(u::Stage& stage,
                                                                const u::Attribute& attribute,
                                                                std::optional<double> time,
                                                                const u::ValueTypeFilter* filter) {
  // The filter decides which opinions count during resolution, and the fallback is applied only
  // afterwards. A failed read is returned as an error, distinct from a successful read that finds
  // no value.
  auto resolved = u::composition::read_attribute_value(stage, attribute.path, time, filter);
  if (!resolved) return std::unexpected(std::move(resolved).error());
  return u::value_or_fallback(attribute, std::move(*resolved));
}

// An absent value, a failed read and a value of another type all end as none, so a broken
// identifier never stops the network from being read.
std::optional<std::string> shader_id(u::Stage& stage, const u::Attribute& attribute) {
  static const u::ValueTypeFilter tokens = [](VT type) { return type == VT::Token; };
  auto v = read_value(stage, attribute, std::nullopt, &tokens);
  if (!v || !*v) return std::nullopt;
  if (const auto* t = (*v)->get<VT::Token>()) return std::string(t->str());
  return std::nullopt;
}

std::optional<std::array<float, 2>> strongest_vec2f(u::Stage& stage, const u::Attribute& attribute,
                                                    double time) {
  static const u::ValueTypeFilter vec2f = [](VT type) { return type == VT::Vec2f; };
  auto v = read_value(stage, attribute, time, &vec2f);
  if (!v || !*v) return std::nullopt;
  // Copied into a plain array so that the record holds no library vector type.
  if (const auto* f = (*v)->get<VT::Vec2f>()) return std::array<float, 2>{(*f)[0], (*f)[1]};
  return std::nullopt;
}

// A failed read counts as not varying.
bool may_vary(const u::Attribute& attribute) {
  const auto varying = u::is_time_varying(attribute);
  return varying && *varying;
}

// Walks the connections breadth first from the material. One reader serves one read, because the
// finished record is moved out of it.
class NetworkReader {
 public:
  NetworkReader(u::Stage stage, double time) : stage_(std::move(stage)), time_(time) {}

  MaterialNetwork read(const u::Prim& material) {
    enqueue(material.path);
    // The cap counts prims already read. Whatever is still queued then is dropped, so a recorded
    // connection may name a prim that has no entry in the record.
    while (!queue_.empty() && net_.prims.size() < kMaxNetworkPrims) {
      // Taken as a copy, since popping destroys the queued element and reading the prim appends to
      // the same queue.
      const usd::sdf::Path path = queue_.front();
      queue_.pop_front();
      read_prim(u::Prim{stage_, path});
    }
    // After the walk: composing the network's prims is what finds their
    // layers that do not load.
    if (const auto errors = stage_.composition_errors()) {
      // Only layers that did not resolve or did not parse are recorded; other composition errors
      // are passed over.
      for (const auto& e : errors->errors) {
        if (const auto* x = std::get_if<usd::pcp::CompositionError::UnresolvedLayer>(&e.v))
          net_.layer_failures.push_back({x->asset_path, std::string(x->site_path.str())});
        else if (const auto* y = std::get_if<usd::pcp::CompositionError::MalformedLayer>(&e.v))
          net_.layer_failures.push_back({y->asset_path, std::string(y->site_path.str())});
      }
    }
    return std::move(net_);
  }

 private:
  void enqueue(const usd::sdf::Path& path) {
    if (path.is_empty()) return;
    // Paths are marked when queued, not when read. A prim reached from two inputs is therefore
    // read once, and a cycle such as A to B to A ends.
    if (seen_.insert(std::string(path.str())).second) queue_.push_back(path);
  }

  void read_prim(const u::Prim& prim) {
    ShadingPrim out;
    out.type_name = u::type_name(prim);
    // If the attributes cannot be listed, the prim still enters the record with its type name and
    // no attributes.
    if (auto attributes = u::attributes_in_namespace(prim, "")) {
      for (const u::Attribute& attribute : *attributes) {
        const auto split = attribute.path.split_property();
        if (!split) continue;
        const std::string name(split->second);
        // The identifier is read apart from the ordinary attribute value below: Token opinions
        // only and at the default time, while the attribute entry uses the conversion's time.
        if (name == "info:id") out.shader_id = shader_id(stage_, attribute);
        out.attributes.emplace(name, read_attribute(attribute, name));
      }
    }
    net_.prims.emplace(std::string(prim.path.str()), std::move(out));
  }

  ShadingAttribute read_attribute(const u::Attribute& attribute, std::string_view name) {
    ShadingAttribute a;
    if (auto targets = u::composition::read_attribute_connections(attribute)) {
      for (const usd::sdf::Path& target : *targets) {
        // The owner's path text goes into the connection and the same path is queued, so the
        // target text matches the key under which that prim is later recorded.
        const u::Prim owner = u::object_at(stage_, target.prim_path());
        ConnectionTarget t{std::string(owner.path.str()), std::nullopt};
        if (const auto split = target.split_property()) t.property = std::string(split->second);
        a.connections.push_back(std::move(t));
        enqueue(owner.path);
      }
    }
    if (auto value = read_value(stage_, attribute, time_, nullptr))
      a.value = std::move(*value);
    else
      a.value_failure = value.error().display();
    // The second read is made only when the winning value is neither a float2 nor convertible to
    // four doubles. It then looks past that value for a weaker float2 opinion.
    if ((name == "inputs:scale" || name == "inputs:translation") && a.value && !a.value->is<VT::Vec2f>() &&
        !vt::as_vec4d(*a.value))
      a.vec2f = strongest_vec2f(stage_, attribute, time_);
    // Checked for this one output; every other attribute keeps the flag false whether or not it
    // varies.
    if (name == "outputs:mtlx:surface") a.time_varying = may_vary(attribute);
    return a;
  }

  u::Stage stage_;
  double time_;
  MaterialNetwork net_{};
  std::deque<usd::sdf::Path> queue_{};
  // Path texts of every prim ever queued, including those not yet read.
  std::unordered_set<std::string> seen_{};
};

}  // namespace

DecodeResult<MaterialNetwork> read_material_network(const u::Stage& stage, std::string_view material_path,
                                                    double time) {
  auto prim = u::prim_at_path(stage, material_path);
  if (!prim) return std::unexpected(DecodeFailure::corrupt(job::cap_text(prim.error().display())));
  return NetworkReader(stage, time).read(*prim);
}

MaterialConverter stage_material_converter(u::Stage stage, double time) {
  // The converter holds its own stage handle, so it can be called after the caller's handle is
  // gone.
  return [stage = std::move(stage), time](UsdImportState& state, std::string_view material_path,
                                          bool double_sided) -> DecodeResult<BoundMaterial> {
    const MaterialNetwork net = ROVU_TRY(read_material_network(stage, material_path, time));
    // The record is keyed by the parsed path's text.
    const auto prim = u::prim_at_path(stage, material_path);
    // Falls back to the text as given when no valid prim stands at the path.
    const std::string key =
        prim && prim->is_valid() ? std::string(prim->path.str()) : std::string(material_path);
    return convert_material(state, net, key, double_sided);
  };
}

}  // namespace rovuvirod::scene::usd_in
