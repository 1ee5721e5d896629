#include "rovuvirod/usd_schemas/geom/primvar.h"

#include <algorithm>
#include <array>
#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/reads_together.h"
#include "rovuvirod/usd/pcp/value_resolution.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/vt/convert.h"
#include "rovuvirod/usd_schemas/geom/point_instancer.h"
#include "rovuvirod/usd_schemas/metadata.h"

namespace rovuvirod::usd_schemas::geom {
namespace {

using usd::sdf::Path;
using VT = usd::vt::ValueType;
using lib::SchemaError;

constexpr std::string_view kPrefix = "primvars:";
constexpr std::string_view kIndicesSuffix = ":indices";
constexpr std::string_view kIdFromSuffix = ":idFrom";

constexpr std::string_view kInterpolationNames[] = {"constant", "uniform", "varying", "vertex",
                                                    "faceVarying"};

// The property path on the prim; a name or prim path that cannot form one
// gives the empty path, which names no property.
Path property_path(const Path& prim, std::string_view name) {
  auto appended = prim.append_property(name);
  return appended ? std::move(*appended) : Path::empty();
}

// Whether a property name is ASCII identifiers joined by ':', which
// appending a property accepts as it stands.
bool plain_namespaced_name(std::string_view name) {
  bool start = true;
  for (const char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (c == ':') {
      if (start) return false;
      start = true;
    } else if (letter || (digit && !start)) {
      start = false;
    } else {
      return false;
    }
  }
  return !start;
}

// The companion property of a primvar: its own name with a suffix.
Path companion_path(const Path& primvar, std::string_view suffix) {
  // The usual primvar path takes the suffix as it is, without splitting and
  // re-checking it; every other path goes the checked way.
  const std::string_view text = primvar.str();
  const size_t prim_len = primvar.prim_path_len();
  if (prim_len > 1 && prim_len + 1 < text.size() && text[prim_len] == '.' &&
      plain_namespaced_name(text.substr(prim_len + 1))) {
    // Joined on the stack when short, as most paths are.
    std::array<char, 256> room;
    if (text.size() + suffix.size() <= room.size()) {
      std::copy(text.begin(), text.end(), room.begin());
      std::copy(suffix.begin(), suffix.end(), room.begin() + static_cast<std::ptrdiff_t>(text.size()));
      return Path::from_text_unchecked(std::string_view(room.data(), text.size() + suffix.size()));
    }
    std::string joined;
    joined.reserve(text.size() + suffix.size());
    joined += text;
    joined += suffix;
    return Path::from_text_unchecked(joined);
  }
  auto split = primvar.split_property();
  const Path prim = split ? split->first : primvar;
  std::string name(split ? split->second : std::string_view());
  name += suffix;
  return property_path(prim, name);
}

// The indices of an indexed primvar at a time: none when no opinion
// authors a value for them (a fallback alone does not index), else their
// int[] value or none within when no int[] opinion answers. One unchecked
// read settles the common cases: nothing authored, or an int[] on top.
SchemaResult<std::optional<std::optional<std::vector<int32_t>>>> authored_indices(
    const usd::usd::Attribute& indices, double time) {
  usd::usd::Stage stage = indices.stage;
  auto read = usd::usd::composition::read_attribute_value(stage, indices.path, time);
  if (!read) return std::unexpected(SchemaError(std::move(read.error())));
  if (std::holds_alternative<usd::usd::ResolvedValue::NotAuthored>(read->v)) return std::nullopt;
  if (auto* value = std::get_if<usd::vt::Value>(&read->v); value && value->is<VT::IntVec>())
    return std::optional<std::vector<int32_t>>(std::move(*value).take<VT::IntVec>());
  auto authored = usd::usd::has_authored_value(indices);
  if (!authored) return std::unexpected(SchemaError(std::move(authored.error())));
  if (!*authored) return std::nullopt;
  auto checked = point_instancer::read_int_array_at(indices, time);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return std::move(*checked);
}

// The type names whose primvars may take their value from an id target:
// the only spellings of String and StringVec without a role.
bool may_have_id_target(const usd::tf::Token& type_name) {
  return type_name.str() == "string" || type_name.str() == "string[]";
}

// What one composed access reads for the common primvar: a declared or
// composed type name that rules out an id target, and a value that needs
// no schema fallback. `settled` is false when the read met a case the
// step-by-step reads decide (they then run instead, from the start).
struct FlattenedReads {
  // What to read: the primvar, its indices' path (with_indices), the time.
  const Path& path;
  const Path& indices_path;
  double time = 0;
  bool with_indices = false;

  bool settled = false;
  std::optional<usd::vt::Value> value;
  // With an array value: the authored int[] indices, when any (an IntVec,
  // its payload shared with the layer rather than copied).
  std::optional<usd::vt::Value> indices;
  // With indices: the "elementSize" and whether a layer authored it.
  std::optional<usd::vt::Value> element_size;
  bool element_size_authored = false;
};

common::Expected<void, usd::pcp::StageError> read_flattened(usd::usd::AttributeReads& reads,
                                                            FlattenedReads& out) {
  const Path& path = out.path;
  const Path& indices_path = out.indices_path;
  const double time = out.time;
  const bool with_indices = out.with_indices;
  out.settled = false;
  out.value.reset();
  out.indices.reset();
  out.element_size.reset();
  out.element_size_authored = false;
  auto type_name = reads.type_name(path);
  if (!type_name) return std::unexpected(std::move(type_name.error()));
  if (!*type_name || may_have_id_target(*(*type_name)->get<VT::Token>())) return {};

  auto resolved = reads.value(path, time);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (std::holds_alternative<usd::usd::ResolvedValue::Blocked>(resolved->v)) {
    out.settled = true;
    return {};
  }
  if (std::holds_alternative<usd::usd::ResolvedValue::NotAuthored>(resolved->v)) {
    // Nothing authored: the value is the schema's fallback, if it declares one.
    auto fallback = reads.definition_metadata(path, "default");
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    out.settled = !*fallback;
    return {};
  }
  usd::vt::Value& value = std::get<usd::vt::Value>(resolved->v);
  // What still composes with a weaker opinion meets the schema's fallback.
  if (value.is<VT::Dictionary>() || usd::pcp::wants_weaker(value)) return {};
  // Only path expressions hold references to settle; anything else moves as it is.
  if (value.is<VT::PathExpression>() || value.is<VT::PathExpressionVec>())
    out.value = usd::vt::resolve_weaker_references(value);
  else
    out.value = std::move(value);
  if (!with_indices || !usd::vt::is_array(out.value->type())) {
    out.settled = true;
    return {};
  }

  auto indices = reads.value(indices_path, time);
  if (!indices) return std::unexpected(std::move(indices.error()));
  if (std::holds_alternative<usd::usd::ResolvedValue::NotAuthored>(indices->v)) {
    out.settled = true;
    return {};
  }
  auto* index_value = std::get_if<usd::vt::Value>(&indices->v);
  // Blocked or of another type on top: weaker int[] opinions may still count.
  if (index_value == nullptr || !index_value->is<VT::IntVec>()) return {};
  out.indices = std::move(*index_value);

  auto size = reads.metadata(path, "elementSize");
  if (!size) return std::unexpected(std::move(size.error()));
  out.element_size_authored = size->has_value();
  if (!*size) {
    size = reads.definition_metadata(path, "elementSize");
    if (!size) return std::unexpected(std::move(size.error()));
  }
  out.element_size = std::move(*size);
  out.settled = true;
  return {};
}

// The flattened value of an array and its indices, or the error naming the primvar.
SchemaResult<usd::vt::Value> flatten_checked(const Path& primvar, usd::vt::Value&& value,
                                             std::span<const int32_t> indices, int32_t size) {
  if (size < 1)
    return std::unexpected(SchemaError::make(SchemaError::Code::ElementSizeTooSmall, {primvar, size}));
  auto flat = flatten_indexed_value(std::move(value), indices, static_cast<uint64_t>(size));
  if (!flat) return std::unexpected(invalid_indices_error(primvar, std::move(flat.error())));
  return std::move(*flat);
}

// A FloatVec as it is, a DoubleVec narrowed; none for anything else.
std::optional<std::vector<float>> as_floats(usd::vt::Value&& value) {
  if (value.is<VT::FloatVec>()) return std::move(value).take<VT::FloatVec>();
  if (const auto* doubles = value.get<VT::DoubleVec>()) {
    std::vector<float> out;
    out.reserve(doubles->size());
    for (double d : *doubles) out.push_back(static_cast<float>(d));
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::string_view interpolation_name(Interpolation interpolation) noexcept {
  const auto i = static_cast<size_t>(interpolation);
  return i < std::size(kInterpolationNames) ? kInterpolationNames[i] : std::string_view();
}

namespace {

// The interpolation a value names; none for any other value.
std::optional<Interpolation> named_interpolation(const usd::vt::Value& value) {
  if (const auto* token = value.get<VT::Token>()) {
    for (size_t i = 0; i < std::size(kInterpolationNames); ++i)
      if (token->str() == kInterpolationNames[i]) return static_cast<Interpolation>(i);
  }
  return std::nullopt;
}

}  // namespace

SchemaResult<Interpolation> interpolation_from_value(usd::vt::Value value) {
  if (std::optional<Interpolation> named = named_interpolation(value)) return *named;
  return std::unexpected(lib::cast_error("Interpolation", value.type_name()));
}

uint8_t interpolation_token_class(const usd::tf::Token& token) noexcept {
  if (token.str() == "constant") return 0;
  if (token.str() == "vertex") return 1;
  return 2;
}

SchemaResult<std::string> primvar_attribute_name(std::string_view name) {
  std::string candidate =
      name.starts_with(kPrefix) ? std::string(name) : std::string(kPrefix) + std::string(name);
  if (candidate.ends_with(kIndicesSuffix))
    return std::unexpected(SchemaError::make(SchemaError::Code::ReservedPrimvarName, {std::string(name)}));
  return candidate;
}

SchemaResult<std::optional<int32_t>> Primvar::element_size_metadata() const {
  // The attribute's own metadata accessor decides only custom, variability
  // and typeName; every other field comes from the layers and the definition.
  usd::usd::Stage stage = attribute_.stage;
  auto read = lib::read_metadata(stage, attribute_.path, "elementSize");
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->value) return std::nullopt;
  if (const int32_t* size = read->value->get<VT::Int>()) return *size;
  if (read->authored) return std::unexpected(lib::cast_error("Int", read->value->type_name()));
  return std::nullopt;
}

SchemaResult<int32_t> Primvar::element_size() const {
  auto size = element_size_metadata();
  if (!size) return std::unexpected(std::move(size.error()));
  return size->value_or(1);
}

SchemaResult<Interpolation> Primvar::interpolation() const {
  // As lib::read_metadata reads it (the opinion, the definition's fallback
  // when there is none or it is a dictionary), judged where the value lies
  // instead of moved out: a dictionary composed over another stays one.
  usd::usd::Stage stage = attribute_.stage;
  // In one object, so that the callback holds a single reference (small
  // enough to need no allocation).
  struct Found {
    const Path& path;
    std::optional<Interpolation> named;
    std::string_view unnamed;  // the type of a value that names none
    bool authored = false;
  } found{attribute_.path, std::nullopt, {}, false};
  auto read = usd::usd::composition::read_together(
      stage, found.path,
      [&found](usd::usd::AttributeReads& r) -> common::Expected<void, usd::pcp::StageError> {
        found.named.reset();
        found.unnamed = {};
        auto opinion = r.metadata(found.path, "interpolation");
        if (!opinion) return std::unexpected(std::move(opinion.error()));
        found.authored = opinion->has_value();
        std::optional<usd::vt::Value> fallback;
        if (!found.authored || (*opinion)->is<VT::Dictionary>()) {
          auto weak = r.definition_metadata(found.path, "interpolation");
          if (!weak) return std::unexpected(std::move(weak.error()));
          fallback = std::move(*weak);
        }
        const std::optional<usd::vt::Value>& value = found.authored ? *opinion : fallback;
        if (!value) return {};
        found.named = named_interpolation(*value);
        if (!found.named) found.unnamed = value->type_name();
        return {};
      });
  if (!read) return std::unexpected(SchemaError(std::move(read.error())));
  if (found.named) return *found.named;
  if (found.authored) return std::unexpected(lib::cast_error("Interpolation", found.unnamed));
  return Interpolation::Constant;
}

SchemaResult<usd::tf::Token> Primvar::interpolation_token() const {
  usd::usd::Stage stage = attribute_.stage;
  auto value = lib::read_metadata_value(stage, attribute_.path, "interpolation");
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) {
    if (const auto* token = (*value)->get<VT::Token>()) return *token;
  }
  return usd::tf::Token::from_static("constant");
}

usd::usd::Attribute Primvar::indices_attribute() const {
  return usd::usd::Attribute{attribute_.stage, companion_path(attribute_.path, kIndicesSuffix)};
}

SchemaResult<std::optional<PrimvarIdTarget>> Primvar::id_target() const {
  usd::usd::Stage stage = attribute_.stage;
  std::optional<usd::tf::Token> type_name;
  auto declared = usd::usd::attribute_metadata(attribute_, "typeName");
  if (!declared) return std::unexpected(SchemaError(std::move(declared.error())));
  if (*declared) {
    const auto* token = (*declared)->get<VT::Token>();
    if (token == nullptr) return std::nullopt;
    type_name = *token;
  } else {
    auto authored = lib::read_token_metadata(stage, attribute_.path, "typeName");
    if (!authored) return std::unexpected(std::move(authored.error()));
    type_name = std::move(*authored);
  }
  if (!type_name) return std::nullopt;
  const auto parsed = usd::sdf::ValueTypeName::parse(type_name->str());
  if (!parsed || parsed->role != usd::sdf::ValueRole::None) return std::nullopt;
  if (parsed->type != VT::String && parsed->type != VT::StringVec) return std::nullopt;

  Path rel = companion_path(attribute_.path, kIdFromSuffix);
  auto kind = usd::usd::composition::read_property_spec_kind(stage, rel);
  if (!kind) return std::unexpected(SchemaError(std::move(kind.error())));
  if (*kind) {
    if (**kind != usd::sdf::SpecType::Relationship) return std::nullopt;
  } else {
    auto key = usd::usd::schema_property_key(stage, rel);
    if (!key) return std::unexpected(SchemaError(std::move(key.error())));
    if (!*key) return std::nullopt;
    const usd::usd::PrimDefinition& def = (*key)->info->definition();
    const usd::usd::PropertyEntry* entry = def.has_property((*key)->name);
    if (entry == nullptr ||
        usd::usd::schema_property_spec_type(def, *entry) != usd::sdf::SpecType::Relationship)
      return std::nullopt;
  }
  return PrimvarIdTarget{usd::usd::Relationship{attribute_.stage, std::move(rel)},
                         usd::vt::element_type_of(parsed->type).has_value()};
}

SchemaResult<std::optional<usd::vt::Value>> Primvar::value_at(double time) const {
  // The common primvar (no id target, no schema fallback) in one composed access.
  {
    usd::usd::Stage stage = attribute_.stage;
    const Path none;
    FlattenedReads fast{attribute_.path, none, time, false, false, {}, {}, {}, false};
    // The callback holds one reference: small enough to need no allocation.
    auto read = usd::usd::composition::read_together(
        stage, attribute_.path, [&fast](usd::usd::AttributeReads& r) { return read_flattened(r, fast); });
    if (!read) return std::unexpected(SchemaError(std::move(read.error())));
    if (fast.settled) return std::move(fast.value);
  }
  auto target = id_target();
  if (!target) return std::unexpected(std::move(target.error()));
  if (!*target) {
    usd::usd::Stage stage = attribute_.stage;
    auto resolved = usd::usd::composition::read_attribute_value(stage, attribute_.path, time);
    if (!resolved) return std::unexpected(SchemaError(std::move(resolved.error())));
    auto value = usd::usd::value_or_fallback(attribute_, std::move(*resolved));
    if (!value) return std::unexpected(SchemaError(std::move(value.error())));
    return std::move(*value);
  }
  auto targets = usd::usd::composition::read_forwarded_targets((*target)->relationship);
  if (!targets) return std::unexpected(SchemaError(std::move(targets.error())));
  if ((*target)->is_array) {
    if (targets->empty()) return std::nullopt;
    return usd::vt::Value::make<VT::StringVec>(std::vector<std::string>{std::string(targets->front().str())});
  }
  if (targets->size() != 1) return std::nullopt;
  return usd::vt::Value::make<VT::String>(std::string(targets->front().str()));
}

SchemaResult<std::optional<std::vector<float>>> Primvar::compute_flattened_floats(double time) const {
  // The common primvar in one composed access; the rest step by step.
  usd::usd::Stage stage = attribute_.stage;
  const Path indices_path = companion_path(attribute_.path, kIndicesSuffix);
  FlattenedReads fast{attribute_.path, indices_path, time, true, false, {}, {}, {}, false};
  // The callback holds one reference: small enough to need no allocation.
  auto read = usd::usd::composition::read_together(
      stage, attribute_.path, [&fast](usd::usd::AttributeReads& r) { return read_flattened(r, fast); });
  if (!read) return std::unexpected(SchemaError(std::move(read.error())));
  if (!fast.settled) return compute_flattened_floats_stepwise(time);
  if (!fast.value) return std::nullopt;
  if (!fast.indices) return as_floats(std::move(*fast.value));
  int32_t size = 1;
  if (fast.element_size) {
    if (const int32_t* v = fast.element_size->get<VT::Int>())
      size = *v;
    else if (fast.element_size_authored)
      return std::unexpected(lib::cast_error("Int", fast.element_size->type_name()));
  }
  auto flat = flatten_checked(attribute_.path, std::move(*fast.value), *fast.indices->get<VT::IntVec>(), size);
  if (!flat) return std::unexpected(std::move(flat.error()));
  return as_floats(std::move(*flat));
}

SchemaResult<std::optional<std::vector<float>>> Primvar::compute_flattened_floats_stepwise(
    double time) const {
  auto read = value_at(time);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!*read) return std::nullopt;
  usd::vt::Value value = std::move(**read);
  if (usd::vt::is_array(value.type())) {
    const usd::usd::Attribute indices_attr = indices_attribute();
    auto indices = authored_indices(indices_attr, time);
    if (!indices) return std::unexpected(std::move(indices.error()));
    if (*indices) {
      if (!**indices)
        return std::unexpected(SchemaError::make(SchemaError::Code::IndicesNotIntArray, {attribute_.path}));
      auto size = element_size();
      if (!size) return std::unexpected(std::move(size.error()));
      auto flat = flatten_checked(attribute_.path, std::move(value), ***indices, *size);
      if (!flat) return std::unexpected(std::move(flat.error()));
      value = std::move(*flat);
    }
  }
  return as_floats(std::move(value));
}

SchemaResult<bool> PrimvarsAPI::has_primvar(const usd::usd::Prim& prim, std::string_view name) {
  auto property = primvar_attribute_name(name);
  if (!property) return false;
  auto exists =
      usd::usd::attribute_exists(usd::usd::Attribute{prim.stage, property_path(prim.path, *property)});
  if (!exists) return std::unexpected(SchemaError(std::move(exists.error())));
  return *exists;
}

SchemaResult<Primvar> PrimvarsAPI::primvar(const usd::usd::Prim& prim, std::string_view name) {
  auto property = primvar_attribute_name(name);
  if (!property) return std::unexpected(std::move(property.error()));
  return Primvar(usd::usd::Attribute{prim.stage, property_path(prim.path, *property)});
}

}  // namespace rovuvirod::usd_schemas::geom
