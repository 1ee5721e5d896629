/*
 * Composes the definition of a prim type by merging API schema definitions into it. Entries start
 * out pointing at a shared, read-only spec in a schema source; a merge that changes one writes a
 * composed copy into the definition's private table and redirects the entry there.
 * PrimDefinition::build drives this: it first settles family versions, then merges properties
 * under the rule that opinions already held win, and last sorts the names again. The entry with
 * the empty name stands for the prim itself and carries prim-level fields such as propertyOrder.
 */
#include "rovuvirod/usd/usd/prim_definition.h"

#include <algorithm>
#include <array>

#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usd/schema_registry.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

// Grouped by length, not alphabetically, because the lookup narrows by length first; a new name
// has to go next to those of equal length.
constexpr std::array<std::string_view, 20> kPrimMetadata = {
    "kind",
    "clips",
    "active",
    "payload",
    "clipSets",
    "specifier",
    "references",
    "customData",
    "specializes",
    "targetPaths",
    "timeSamples",
    "inheritPaths",
    "instanceable",
    "primChildren",
    "variantSetNames",
    "connectionPaths",
    "variantChildren",
    "variantSelection",
    "propertyChildren",
    "variantSetChildren",
};
static_assert(std::is_sorted(kPrimMetadata.begin(), kPrimMetadata.end(),
                             [](std::string_view a, std::string_view b) { return a.size() < b.size(); }),
              "is_prim_metadata searches the names by length");

// The stronger dictionary keeps its keys; nested dictionaries merge.
void compose_dictionary_over(vt::Dictionary& stronger, const vt::Dictionary& weaker) {
  for (const auto& [key, value] : weaker) {
    vt::Value* held = stronger.find_mut(key);
    if (held == nullptr) {
      stronger.insert(key, value);
      continue;
    }
    const auto* weaker_dict = value.get<VT::Dictionary>();
    // A plain weaker value, or a dictionary that meets a plain stronger value, leaves the stronger
    // side as it is.
    if (weaker_dict == nullptr) continue;
    if (auto* stronger_dict = held->get_mut<VT::Dictionary>())
      compose_dictionary_over(*stronger_dict, *weaker_dict);
  }
}

// An existing field merged with the API schema's value of it.
vt::Value merge_field(const vt::Value& existing, const vt::Value& api) {
  // Lists become a union in held order: held [a, b] with API [b, c] gives [a, b, c].
  if (const auto* a = existing.get<VT::TokenVec>()) {
    if (const auto* b = api.get<VT::TokenVec>()) {
      std::vector<tf::Token> merged = *a;
      for (const tf::Token& t : *b)
        if (std::find(merged.begin(), merged.end(), t) == merged.end()) merged.push_back(t);
      return vt::Value::make<VT::TokenVec>(std::move(merged));
    }
  }
  if (const auto* a = existing.get<VT::Dictionary>()) {
    if (const auto* b = api.get<VT::Dictionary>()) {
      vt::Dictionary merged = *a;
      compose_dictionary_over(merged, *b);
      return vt::Value::make<VT::Dictionary>(std::move(merged));
    }
  }
  // Types that differ or cannot be merged yield the API's value, so the caller has to decide
  // beforehand which fields may come here.
  return api;
}

const sdf::SpecData* find_spec(const sdf::Data* table, const sdf::Path& path) {
  return table == nullptr ? nullptr : table->spec(path);
}

}  // namespace

bool is_prim_metadata(std::string_view field) noexcept {
  // Only the names of the field's length are compared.
  const auto shorter = [](std::string_view name, size_t size) { return name.size() < size; };
  // A 12-letter field is compared with inheritPaths, instanceable and primChildren only. For 13
  // letters the search lands on variantSetNames, whose length of 15 ends the loop at once.
  for (auto it = std::lower_bound(kPrimMetadata.begin(), kPrimMetadata.end(), field.size(), shorter);
       it != kPrimMetadata.end() && it->size() == field.size(); ++it)
    if (*it == field) return true;
  return false;
}

// Moves the names listed in order to the front, in that sequence, and keeps the others behind them
// in their relative order. With names [a, b, c, d] and order [d, x, b], d is rotated to the front,
// x is not found and skipped, and b follows, giving [d, b, a, c]. The search starts at the cursor,
// so a name repeated in order does not move one that is already placed.
void apply_ordering(std::vector<tf::Token>& names, const std::vector<tf::Token>& order) {
  size_t cursor = 0;
  for (const tf::Token& wanted : order) {
    auto found = std::find(names.begin() + static_cast<std::ptrdiff_t>(cursor), names.end(), wanted);
    if (found == names.end()) continue;
    std::rotate(names.begin() + static_cast<std::ptrdiff_t>(cursor), found, found + 1);
    ++cursor;
  }
}

const vt::Value* SpecFields::find(std::string_view name) const {
  for (const auto& [key, value] : fields)
    if (key == name) return &value;
  return nullptr;
}

// Without an instance the family hash stands alone. The instance hash is scrambled before the XOR,
// since equal family and instance texts would otherwise cancel out to zero.
size_t AppliedFamilyTable::KeyHash::operator()(const Key& k) const noexcept {
  size_t h = std::hash<tf::Token>{}(k.family);
  if (k.instance) h ^= std::hash<tf::Token>{}(*k.instance) * 0x9E3779B97F4A7C15ULL + 1;
  return h;
}

const uint32_t* AppliedFamilyTable::find(const Key& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// emplace keeps a version that is already stored; the result is false when the key was present.
bool AppliedFamilyTable::insert(Key key, uint32_t version) {
  return map_.emplace(std::move(key), version).second;
}

void AppliedFamilyTable::erase(const Key& key) {
  map_.erase(key);
}

PrimDefinition::PrimDefinition(const PrimDefinition& other)
    : property_names_(other.property_names_),
      applied_api_schemas_(other.applied_api_schemas_),
      properties_(other.properties_),
      override_property_names_(other.override_property_names_) {
  if (other.private_specs_) {
    // Values share their heap payloads copy-on-write; re-inserting each
    // spec gives the copy a table of its own.
    private_specs_.emplace();
    for (const sdf::Path& path : other.private_specs_->spec_paths())
      private_specs_->insert(path, *other.private_specs_->spec(path));
  }
}

PrimDefinition& PrimDefinition::operator=(const PrimDefinition& other) {
  // Copying into a temporary first leaves this object untouched if the copy throws. The temporary
  // also selects move assignment, without which this operator would call itself.
  if (this != &other) *this = PrimDefinition(other);
  return *this;
}

// An empty name finds the prim-level entry. The pointer leads into the map and lasts only as long
// as that entry.
const PropertyEntry* PrimDefinition::has_property(std::string_view name) const {
  auto it = properties_.find(tf::Token::from_static(name));
  return it == properties_.end() ? nullptr : &it->second;
}

// The path of a composed entry has meaning only in the private table of the definition that holds
// it, so an entry must be passed to its own definition.
const sdf::Data* PrimDefinition::spec_table(const PropertyEntry& entry) const {
  if (entry.composed) return private_specs();
  return entry.source ? &entry.source->specs : nullptr;
}

// Structural prim fields count as absent even when the spec has them, the same filter that
// filtered_spec_fields applies before a merge.
const vt::Value* PrimDefinition::spec_field(const PropertyEntry& entry, std::string_view field) const {
  if (is_prim_metadata(field)) return nullptr;
  const sdf::SpecData* spec = find_spec(spec_table(entry), entry.spec_path);
  return spec == nullptr ? nullptr : spec->find(field);
}

std::optional<vt::Value> PrimDefinition::property_metadata(const sdf::Path& path,
                                                           std::string_view field) const {
  // A path without a property part leaves the name empty and so reads the prim-level entry.
  std::string_view name;
  if (auto split = path.split_property()) name = split->second;
  const PropertyEntry* entry = has_property(name);
  if (entry == nullptr) return std::nullopt;
  const vt::Value* v = spec_field(*entry, field);
  if (v == nullptr) return std::nullopt;
  return *v;
}

std::optional<sdf::SpecType> PrimDefinition::spec_type(const PropertyEntry& entry) const {
  const sdf::SpecData* spec = find_spec(spec_table(entry), entry.spec_path);
  if (spec == nullptr) return std::nullopt;
  return spec->spec_type();
}

// Returns a copy, which lets a merge read an entry while a new spec is written to the table it
// came from. A missing spec gives a default SpecFields.
SpecFields PrimDefinition::filtered_spec_fields(const sdf::Data* table, const sdf::Path& path) {
  const sdf::SpecData* spec = find_spec(table, path);
  if (spec == nullptr) return {};
  SpecFields out{spec->fields, spec->spec_type()};
  erase_if(out.fields, [](const sdf::Field& f) { return is_prim_metadata(f.name().str()); });
  return out;
}

// Prims match prims and relationships match relationships, while attributes also need equal type
// names: float against double is refused. Two missing type names match, but one missing name does
// not.
bool PrimDefinition::specs_compatible(const SpecFields& existing, const SpecFields& api) {
  using ST = sdf::SpecType;
  if (existing.spec_type == ST::Prim) return api.spec_type == ST::Prim;
  if (existing.spec_type == ST::Relationship) return api.spec_type == ST::Relationship;
  if (api.spec_type != ST::Attribute) return false;
  const vt::Value* a = existing.find("typeName");
  const vt::Value* b = api.find("typeName");
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// Stores the spec in the private table at /ComposedProperties, or at /ComposedProperties.name for
// a property, and returns an entry that points there. The table is created on first use, so a
// definition that composes nothing carries none. A name that cannot form a property path gives no
// entry.
std::optional<PropertyEntry> PrimDefinition::composed_properties_path(
    const tf::Token& name, SpecFields spec, std::shared_ptr<const SchemaSource> source) {
  auto base = sdf::Path::absolute_root().append_path("ComposedProperties");
  if (!base) return std::nullopt;
  sdf::Path path = *base;
  if (!name.empty()) {
    auto property = base->append_property(name);
    if (!property) return std::nullopt;
    path = *property;
  }
  if (!private_specs_) private_specs_.emplace();
  private_specs_->insert(path, sdf::SpecData{spec.spec_type, std::move(spec.fields)});
  return PropertyEntry{std::move(source), std::move(path), true};
}

// An empty result tells the caller to leave the held entry alone: the specs were incompatible, the
// API had nothing to add, or no path could be formed. Held fields win, except that propertyOrder
// and dictionary values are merged. Held {default: 1} with API {default: 2, displayName: x} gives
// default 1 plus displayName x.
std::optional<PropertyEntry> PrimDefinition::compose_property_spec(
    const tf::Token& name, const SpecFields* existing,
    const std::shared_ptr<const SchemaSource>& existing_source, const SpecFields& api,
    const std::shared_ptr<const SchemaSource>& api_source) {
  if (existing != nullptr && !specs_compatible(*existing, api)) return std::nullopt;
  std::vector<std::pair<tf::Token, vt::Value>> contributed;
  for (const auto& [key, value] : api.fields) {
    if (key == "documentation") continue;
    if (key == "custom" && api.spec_type != sdf::SpecType::Prim) continue;
    const vt::Value* held = existing != nullptr ? existing->find(key.str()) : nullptr;
    if (key == "propertyOrder" || value.is<VT::Dictionary>()) {
      contributed.emplace_back(key, held != nullptr ? merge_field(*held, value) : value);
    } else if (held == nullptr) {
      contributed.emplace_back(key, value);
    }
  }
  if (contributed.empty()) return std::nullopt;

  // The recorded source follows the default value: with a held spec, the API's source takes over
  // only when it supplies a default that the held spec lacks.
  const bool take_api_source =
      existing == nullptr || (existing->find("default") == nullptr && api.find("default") != nullptr);
  std::shared_ptr<const SchemaSource> source = take_api_source ? api_source : existing_source;

  sdf::SpecData composed(existing != nullptr ? existing->spec_type : api.spec_type);
  if (existing != nullptr) composed.fields = existing->fields;
  // Merged values replace the held ones copied just above, so this has to come after that copy.
  for (auto& [key, value] : contributed) composed.set_field_token(std::move(key), std::move(value));
  return composed_properties_path(name, SpecFields{std::move(composed.fields), composed.spec_type()},
                                  std::move(source));
}

// Dictionary order comes first, then propertyOrder pulls its names forward. A merge can add names
// and extend propertyOrder, so build repeats both steps at its end.
void PrimDefinition::sort_property_names() {
  std::stable_sort(
      property_names_.begin(), property_names_.end(),
      [](const tf::Token& a, const tf::Token& b) { return tf::dictionary_less_than(a.str(), b.str()); });
  const PropertyEntry* prim = has_property(std::string_view());
  if (prim == nullptr) return;
  const vt::Value* order = spec_field(*prim, "propertyOrder");
  if (order == nullptr) return;
  if (const auto* names = order->get<VT::TokenVec>()) apply_ordering(property_names_, *names);
}

// Called once per applied schema with the same table carried from call to call. The table must
// already describe the schemas listed in def, so that one present at the same version is passed
// over and not listed twice.
void PrimDefinition::build(PrimDefinition& def, const PrimDefinition& api,
                           const std::optional<tf::Token>& instance, const SchemaRecords& records,
                           AppliedFamilyTable& applied) {
  auto substituted = [&](const tf::Token& name) {
    return instance ? SchemaRegistry::instance_property_name(name.str(), instance->str()) : name;
  };

  // Applied schemas: a family instance applied at another version stops
  // the whole API schema and undoes what this call added.
  const size_t applied_before = def.applied_api_schemas_.size();
  std::vector<AppliedFamilyTable::Key> inserted;
  for (const tf::Token& raw : api.applied_api_schemas_) {
    tf::Token name = substituted(raw);
    auto [schema, schema_instance] = split_applied_schema_name(name);
    auto record = records.find(schema);
    if (record == records.end()) continue;
    AppliedFamilyTable::Key key{record->second.family, std::move(schema_instance)};
    if (const uint32_t* version = applied.find(key)) {
      if (*version == record->second.version) continue;
      // With 3 schemas before the call, 2 added and then a conflict, the list shrinks from 5 back
      // to 3 and just those 2 keys leave the table. Properties come later, so none has been
      // touched yet.
      def.applied_api_schemas_.resize(applied_before);
      for (const auto& k : inserted) applied.erase(k);
      return;
    }
    applied.insert(key, record->second.version);
    inserted.push_back(std::move(key));
    def.applied_api_schemas_.push_back(std::move(name));
  }

  // Properties, the prim-level entry (the empty name) first.
  std::vector<const tf::Token*> names;
  names.reserve(api.properties_.size());
  for (const auto& entry : api.properties_) names.push_back(&entry.first);
  // Sorting makes the merge order independent of how the map iterates.
  std::sort(names.begin(), names.end(), [](const tf::Token* a, const tf::Token* b) {
    return tf::dictionary_compare(a->str(), b->str()) < 0;
  });
  for (const tf::Token* api_name : names) {
    const PropertyEntry& api_entry = api.properties_.at(*api_name);
    tf::Token target = substituted(*api_name);
    const SpecFields api_spec = filtered_spec_fields(api.spec_table(api_entry), api_entry.spec_path);
    std::optional<PropertyEntry> entry;
    if (!target.empty() || def.properties_.contains(target)) {
      auto existing = def.properties_.find(target);
      if (existing != def.properties_.end()) {
        // Held fields and source are copied out first, since composing writes to def's private
        // table and the result then overwrites this entry.
        const SpecFields held =
            filtered_spec_fields(def.spec_table(existing->second), existing->second.spec_path);
        const auto held_source = existing->second.source;
        if (auto composed = def.compose_property_spec(target, &held, held_source, api_spec, api_entry.source))
          existing->second = std::move(*composed);
        continue;
      }
      // A composed spec lives in api's private table, so it is copied into def's own. Otherwise
      // the source is shared, and the path still names the template property while the substituted
      // name serves only as the key.
      if (api_entry.composed) {
        entry = def.composed_properties_path(target, api_spec, api_entry.source);
        if (!entry) continue;
      } else {
        entry = PropertyEntry{api_entry.source, api_entry.spec_path, false};
      }
      if (!target.empty()) def.property_names_.push_back(target);
      def.properties_.insert_or_assign(std::move(target), std::move(*entry));
    } else {
      // The first prim-level entry of def is composed into a private spec and, unlike a property,
      // is not added to the property names.
      if (auto composed = def.compose_property_spec(target, nullptr, nullptr, api_spec, api_entry.source))
        def.properties_.insert_or_assign(std::move(target), std::move(*composed));
    }
  }

  def.sort_property_names();
}

}  // namespace rovuvirod::usd::usd
