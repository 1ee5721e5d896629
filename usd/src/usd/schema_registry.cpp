/*
 * Builds the schema registry from compiled-in family tables and answers type questions from it.
 * Registration turns each SchemaFamily into specs and records inside a builder, which also carries
 * the first error; build then derives ancestry, auto-applied schemas and definitions, API
 * definitions before typed ones because the latter merge the former. Afterwards only the type info
 * cache changes, under a reader-writer lock. prim_type_info combines a typed definition with the
 * API schemas applied to a prim, while PrimTypeInfoCache and DefinitionAnswers keep earlier
 * answers and do no locking of their own.
 */
#include "rovuvirod/usd/usd/schema_registry.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "rovuvirod/crypto/random.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usd/schema_specs.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/hash.h"

namespace rovuvirod::usd::usd {
namespace {

// Ends each text with 0xFF, a byte that valid UTF-8 never contains, so the pairs ab, c and a, bc
// feed different bytes.
void feed_text(tf::Hasher& h, std::string_view text) {
  h.update(text.data(), text.size());
  const uint8_t end = 0xFF;
  h.update(&end, 1);
}

}  // namespace

// The flag and the count go in ahead of the optional and the list, so a fallback type cannot be
// mistaken for the first applied schema. The order of applied schemas is part of the input, as A,
// B and B, A may compose differently.
uint64_t hash_prim_type_key(uint64_t k0, uint64_t k1, const PrimTypeKey& key) {
  tf::Hasher h(k0, k1);
  feed_text(h, key.type_name.str());
  h.update_u64_le(key.fallback_type ? 1 : 0);
  if (key.fallback_type) feed_text(h, key.fallback_type->str());
  h.update_u64_le(key.applied_api_schemas.size());
  for (const tf::Token& t : key.applied_api_schemas) feed_text(h, t.str());
  return h.finish();
}

// Makes def the current definition if it already has answers; on a miss the previous selection
// stays. last_ points into the map, which therefore has to keep its values in place while entries
// are added.
bool DefinitionAnswers::select(const PrimDefinition& def) {
  const auto it = by_definition_.find(&def);
  if (it == by_definition_.end()) return false;
  last_definition_ = &def;
  last_ = &it->second;
  return true;
}

// Creates empty lists on first use. The address is what identifies a definition, so a definition
// must stay alive as long as its answers are kept.
DefinitionAnswers::Lists& DefinitionAnswers::lists_of(const PrimDefinition& def) {
  if (last_definition_ != &def) {
    last_definition_ = &def;
    last_ = &by_definition_[&def];
  }
  return *last_;
}

void DefinitionAnswers::keep_fallback(const PrimDefinition& def, std::string_view name,
                                      const std::optional<vt::Value>& value) {
  std::vector<Entry>& kept = lists_of(def).fallbacks;
  // Once kKept answers are held, further ones are dropped and no old one is replaced. An empty
  // value is stored too, so a known absence need not be worked out again.
  if (kept.size() < kKept) kept.push_back({std::string(name), {}, value});
}

void DefinitionAnswers::keep_declared_field(const PrimDefinition& def, std::string_view name,
                                            std::string_view field, const std::optional<vt::Value>& value) {
  std::vector<Entry>& kept = lists_of(def).fields;
  if (kept.size() < kKept) kept.push_back({std::string(name), std::string(field), value});
}

const DefinitionAnswers::Namespace* DefinitionAnswers::in_namespace(const PrimDefinition& def,
                                                                    std::string_view prefix) {
  // When the same definition is asked about again, a pointer comparison replaces the map lookup.
  if (last_definition_ != &def && !select(def)) return nullptr;
  for (const Namespace& n : last_->namespaces)
    if (n.prefix == prefix) return &n;
  return nullptr;
}

// Null means the list is full; the answer has then not been moved from and still belongs to the
// caller. A returned pointer leads into the vector and may go stale when another answer is added
// for this definition.
const DefinitionAnswers::Namespace* DefinitionAnswers::keep_in_namespace(const PrimDefinition& def,
                                                                         Namespace&& answer) {
  std::vector<Namespace>& kept = lists_of(def).namespaces;
  if (kept.size() >= kKept) return nullptr;
  kept.push_back(std::move(answer));
  return &kept.back();
}

// Keeps the latest type infos in order of use. Entries fill from the front, so the first empty one
// ends the search. A hit at index 2 of [A, B, C, D] gives [C, A, B, D]; a miss asks the registry
// and replaces the last entry.
std::shared_ptr<const PrimTypeInfo> PrimTypeInfoCache::of_key(const SchemaRegistry& registry,
                                                              PrimTypeKey key) {
  for (size_t i = 0; i < recent_.size() && recent_[i]; ++i) {
    if (recent_[i]->key() != key) continue;
    std::rotate(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(i),
                recent_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return recent_[0];
  }
  std::shared_ptr<const PrimTypeInfo> info = registry.prim_type_info(std::move(key));
  // Brings the least recently used entry to the front, where the next line overwrites it.
  std::rotate(recent_.begin(), recent_.end() - 1, recent_.end());
  recent_[0] = info;
  return info;
}

// Linear probing: returns the slot that holds path, or the free slot where it belongs. The mask
// needs a size that is a power of two and not zero, and an absent path ends the loop only because
// store keeps at least a quarter of the slots free.
size_t PrimTypeInfoCache::slot_of(const sdf::Path& path) const {
  const size_t mask = slot_infos_.size() - 1;
  for (size_t i = path.hash() & mask;; i = (i + 1) & mask)
    if (slot_infos_[i] == kFree || slot_paths_[i] == path) return i;
}

std::shared_ptr<const PrimTypeInfo> PrimTypeInfoCache::lookup(uint64_t epoch, uint64_t counter,
                                                              const sdf::Path& path) const {
  // Answers hold for one pair of epoch and counter, and another pair is a miss. The used_ test
  // also keeps slot_of from running on a table that has no slots yet.
  if (epoch != epoch_ || counter != counter_ || used_ == 0) return nullptr;
  const uint32_t info = slot_infos_[slot_of(path)];
  return info == kFree ? nullptr : infos_[info];
}

void PrimTypeInfoCache::store(uint64_t epoch, uint64_t counter, const sdf::Path& path,
                              std::shared_ptr<const PrimTypeInfo> info) {
  // A changed epoch or counter outdates the stored answers all at once, so the whole cache,
  // recent_ included, starts afresh before the new pair is recorded.
  if (epoch != epoch_ || counter != counter_) {
    *this = PrimTypeInfoCache{};
    epoch_ = epoch;
    counter_ = counter;
  }
  // Grows before an insertion would pass three quarters full. From empty the size becomes 16,
  // which takes 12 paths; with 12 used, 13 * 4 = 52 exceeds 16 * 3 = 48 and the size becomes 32.
  if ((used_ + 1) * 4 > slot_infos_.size() * 3) {
    const size_t size = std::max<size_t>(16, 2 * slot_infos_.size());
    std::vector<sdf::Path> old_paths = std::exchange(slot_paths_, std::vector<sdf::Path>(size));
    std::vector<uint32_t> old_infos = std::exchange(slot_infos_, std::vector<uint32_t>(size, kFree));
    // A path's slot depends on the table size, so each path is placed anew. The members already
    // hold the new, empty arrays here, and slot_of therefore probes those.
    for (size_t i = 0; i < old_infos.size(); ++i) {
      if (old_infos[i] == kFree) continue;
      const size_t to = slot_of(old_paths[i]);
      slot_paths_[to] = std::move(old_paths[i]);
      slot_infos_[to] = old_infos[i];
    }
  }
  // Many paths can share one type info, so it is stored once in infos_ and the slots hold its
  // index. infos_ also keeps the object alive, so the raw pointer used as the key cannot come to
  // mean another object.
  const auto [place, added] = places_.try_emplace(info.get(), static_cast<uint32_t>(infos_.size()));
  if (added) infos_.push_back(std::move(info));
  const size_t slot = slot_of(path);
  // A path stored again only gets a new index; counting it twice would make the table grow too
  // early.
  if (slot_infos_[slot] == kFree) {
    slot_paths_[slot] = path;
    ++used_;
  }
  slot_infos_[slot] = place->second;
}

// Splits at the first colon, so S:a:b gives S and a:b. A name with no colon, or with nothing after
// it, has no instance.
std::pair<tf::Token, std::optional<tf::Token>> split_applied_schema_name(const tf::Token& name) {
  const std::string_view text = name.str();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {name, std::nullopt};
  tf::Token schema = tf::Token::from_str(text.substr(0, colon));
  if (colon + 1 == text.size()) return {std::move(schema), std::nullopt};
  return {std::move(schema), tf::Token::from_str(text.substr(colon + 1))};
}

// The outer optional is empty for a schema that is not registered, while the inner error means a
// registered schema used the wrong way. Multiple-apply schemas need an instance, single-apply ones
// refuse it, and other kinds cannot be applied. The record pointer in the result leads into
// records and is valid only as long as that entry.
std::optional<common::Expected<ResolvedAppliedSchema, ApplyApiSchemaError>> resolve_applied_schema(
    const SchemaRecords& records, const tf::Token& name) {
  auto [schema, instance] = split_applied_schema_name(name);
  auto it = records.find(schema);
  if (it == records.end()) return std::nullopt;
  const SchemaRecord& record = it->second;
  using E = ApplyApiSchemaError;
  if (record.kind == SchemaKind::MultipleApplyApi) {
    if (!instance) return std::unexpected(E(E::MissingInstanceName{std::move(schema)}));
  } else if (record.kind == SchemaKind::SingleApplyApi) {
    if (instance)
      return std::unexpected(E(E::UnexpectedInstanceName{std::move(schema), std::move(*instance)}));
  } else {
    return std::unexpected(E(E::NotAppliedApi{std::move(schema)}));
  }
  return ResolvedAppliedSchema{&record, std::move(instance)};
}

// A missing value and a value that is not a token both read as the empty type name.
tf::Token type_name_from_value(const vt::Value* type_name) {
  if (type_name == nullptr) return {};
  const auto* token = type_name->get<vt::ValueType::Token>();
  return token != nullptr ? *token : tf::Token();
}

std::vector<tf::Token> applied_schemas_from_value(const vt::Value* api_schemas) {
  if (api_schemas == nullptr) return {};
  const auto* op = api_schemas->get<vt::ValueType::TokenListOp>();
  if (op == nullptr) return {};
  std::vector<tf::Token> names = sdf::compose(*op);
  std::vector<tf::Token> unique;
  unique.reserve(names.size());
  // Keeps the first of repeated names in place, since the order decides which schema is merged
  // earlier and so wins.
  for (tf::Token& name : names)
    if (std::find(unique.begin(), unique.end(), name) == unique.end()) unique.push_back(std::move(name));
  return unique;
}

std::vector<tf::Token> tokens_from_texts(std::span<const std::string_view> texts) {
  std::vector<tf::Token> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.push_back(tf::Token::from_str(t));
  return out;
}

// Replaces the first colon-separated component that equals the placeholder:
// collection:__INSTANCE_NAME__:mode with lights gives collection:lights:mode. A component that
// merely contains the placeholder is left alone. The empty name comes back empty, which keeps the
// prim-level entry recognisable in PrimDefinition::build.
tf::Token SchemaRegistry::instance_property_name(std::string_view name_template, std::string_view instance) {
  constexpr std::string_view kPlaceholder = "__INSTANCE_NAME__";
  size_t start = 0;
  // After the last component start is one past the size, which ends the loop; an empty name or an
  // empty last component still gets its turn.
  while (start <= name_template.size()) {
    size_t end = name_template.find(':', start);
    if (end == std::string_view::npos) end = name_template.size();
    if (name_template.substr(start, end - start) == kPlaceholder) {
      std::string out;
      out.reserve(name_template.size() - kPlaceholder.size() + instance.size());
      out += name_template.substr(0, start);
      out += instance;
      out += name_template.substr(end);
      return tf::Token::from_string(std::move(out));
    }
    start = end + 1;
  }
  return tf::Token::from_str(name_template);
}

}  // namespace rovuvirod::usd::usd

// ---------------------------------------------------------------------------
// Registration and build.

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;
using E = SchemaRegistryError;

// With the fields composition reads structurally (is_prim_metadata).
constexpr std::array<std::string_view, 5> kReservedChildren = {
    "connectionChildren", "expressionChildren", "mapperArgChildren", "mapperChildren", "targetChildren",
};

// Names the fields that free-form schema data may not set. Registration fills some of them from
// dedicated members, and definitions filter out the structural prim fields. apiSchemas is refused
// only on prims, variability and custom only on properties.
bool is_reserved(std::string_view key, sdf::SpecType type) {
  if (key == "typeName") return true;
  if (type == sdf::SpecType::Prim) {
    if (key == "apiSchemas") return true;
  } else if (key == "variability" || key == "custom") {
    return true;
  }
  return is_prim_metadata(key) ||
         std::find(kReservedChildren.begin(), kReservedChildren.end(), key) != kReservedChildren.end();
}

// The identifier split into family part and version, or none when invalid.
std::optional<std::pair<std::string_view, uint32_t>> parse_identifier(std::string_view identifier) {
  auto [family, version_text] = split_identifier_version(identifier);
  // The family part must not end in a version of its own, so a second split has to find none.
  if (!tf::is_valid_identifier(family) || split_identifier_version(family).second) return std::nullopt;
  // No version counts as 0. An explicit 0 or a leading zero is refused, so a version has one
  // spelling. The limit of 10 digits keeps the sum well inside 64 bits, and a value such as
  // 4294967296 is then caught by the range test.
  if (!version_text) return std::pair{family, uint32_t{0}};
  if (version_text->front() == '0' || version_text->size() > 10) return std::nullopt;
  uint64_t version = 0;
  for (char c : *version_text) version = version * 10 + static_cast<uint64_t>(c - '0');
  if (version > UINT32_MAX) return std::nullopt;
  return std::pair{family, static_cast<uint32_t>(version)};
}

// Writes one class prim per schema, with its properties, into data. Structural fields are written
// first; the free-form fields follow through apply_static_fields, which refuses the reserved names
// and so cannot replace them.
common::Expected<void, E> register_schematics(const SchemaFamily& family, const tf::Token& family_name,
                                              sdf::Data& data) {
  vt::Dictionary fallback_types;
  for (const SchemaSpec& schema : family.schemas) {
    auto prim = sdf::Path::absolute_root().append_path(schema.name);
    if (!prim) return std::unexpected(E(prim.error()));
    auto authoring = [&](sdf::SpecError e) {
      return E(E::Authoring{std::string(family.name), std::make_shared<const sdf::SpecError>(std::move(e))});
    };
    if (auto made = sdf::Layer::create_prim_spec(data, *prim); !made)
      return std::unexpected(authoring(made.error()));
    if (data.spec_type(*prim) != sdf::SpecType::Prim)
      ROVU_CHECK(false, "ensure_prim_chain created a prim spec");
    data.set_field(*prim, "specifier", vt::Value::make<VT::Specifier>(vt::Specifier::Class));
    // Only concrete types carry a typeName, which is their own schema name.
    if (schema.kind == SchemaKind::ConcreteTyped)
      data.set_field(*prim, "typeName", vt::Value::make<VT::Token>(tf::Token::from_str(schema.name)));
    if (!schema.api_schemas.empty())
      data.set_field(
          *prim, "apiSchemas",
          vt::Value::make<VT::TokenListOp>(sdf::explicit_tokens(tokens_from_texts(schema.api_schemas))));
    if (!schema.api_schema_override_property_names.empty()) {
      std::vector<tf::Token> names = tokens_from_texts(schema.api_schema_override_property_names);
      std::sort(names.begin(), names.end());
      vt::Dictionary custom;
      custom.insert("apiSchemaOverridePropertyNames", vt::Value::make<VT::TokenVec>(std::move(names)));
      data.set_field(*prim, "customData", vt::Value::make<VT::Dictionary>(std::move(custom)));
    }
    ROVU_TRY(SchemaRegistry::apply_static_fields(data, family_name, *prim, schema.prim_fields,
                                                 sdf::SpecType::Prim));
    for (const PropertySpec& property : schema.properties) {
      auto path = prim->append_property(property.name);
      if (!path) return std::unexpected(E(path.error()));
      const auto variability =
          property.variability != 0 ? vt::Variability::Uniform : vt::Variability::Varying;
      // A property without a type name, or with an empty one, becomes a relationship. Otherwise it
      // is an attribute, and its type name must parse before the spec is created.
      sdf::SpecType type = sdf::SpecType::Relationship;
      std::optional<tf::Token> type_name;
      if (property.type_name && !property.type_name->empty()) {
        if (!sdf::ValueTypeName::parse(*property.type_name))
          return std::unexpected(
              E(E::UnknownValueType{*path, std::string(family.name), std::string(*property.type_name)}));
        type = sdf::SpecType::Attribute;
        type_name = tf::Token::from_str(*property.type_name);
      }
      if (auto made = sdf::Layer::create_property_spec(data, *path, type, std::move(type_name), variability,
                                                       property.custom != 0);
          !made)
        return std::unexpected(authoring(made.error()));
      if (!data.has_spec(*path)) ROVU_CHECK(false, "created above");
      ROVU_TRY(SchemaRegistry::apply_static_fields(data, family_name, *path, property.fields, type));
    }
    // Collected over the whole family and written once on the root path after the loop, as the
    // dictionary of token lists that choose_fallback_type expects.
    if (!schema.fallback_types.empty())
      fallback_types.insert(std::string(schema.name),
                            vt::Value::make<VT::TokenVec>(tokens_from_texts(schema.fallback_types)));
  }
  if (!fallback_types.empty())
    data.set_field(sdf::Path::absolute_root(), "fallbackPrimTypes",
                   vt::Value::make<VT::Dictionary>(std::move(fallback_types)));
  return {};
}

// Copies the declared lists, completes them from the plug info, and only then erases the keys that
// were taken over. The erasing has to come after the reads because both work on the same
// dictionary.
common::Expected<SchemaRecord, E> make_record(const SchemaSpec& schema, std::string_view family) {
  SchemaRecord r;
  r.identifier = tf::Token::from_str(schema.name);
  r.kind = schema.kind;
  r.bases = tokens_from_texts(schema.bases);
  if (schema.property_namespace_prefix)
    r.instance_prefix = tf::Token::from_str(*schema.property_namespace_prefix);
  r.auto_apply_to = tokens_from_texts(schema.api_schema_auto_apply_to);
  r.can_only_apply_to = tokens_from_texts(schema.api_schema_can_only_apply_to);
  r.allowed_instance_names = tokens_from_texts(schema.api_schema_allowed_instance_names);
  for (const InstanceSpec& instance : schema.api_schema_instances)
    r.instance_rules.insert_or_assign(tf::Token::from_str(instance.name),
                                      tokens_from_texts(instance.can_only_apply_to));
  for (const FieldValueSpec& info : schema.extra_plug_info)
    r.plug_info.insert(std::string(info.key), info.value.to_value());

  if (is_applied_api(r.kind)) {
    // Wraps a plug info error with the schema and family it belongs to, which the reading
    // functions are not given.
    auto in_schema = [&](E cause) {
      return E(E::Schema{std::string(schema.name), std::string(family),
                         std::make_shared<const E>(std::move(cause))});
    };
    auto read = [&](std::vector<tf::Token>& list, std::string_view key) -> common::Expected<void, E> {
      if (auto ok = read_plug_info_names(r.plug_info, list, key); !ok)
        return std::unexpected(in_schema(ok.error()));
      return {};
    };
    ROVU_TRY(read(r.can_only_apply_to, "apiSchemaCanOnlyApplyTo"));
    if (r.kind == SchemaKind::SingleApplyApi) {
      ROVU_TRY(read(r.auto_apply_to, "apiSchemaAutoApplyTo"));
    } else {
      ROVU_TRY(read(r.allowed_instance_names, "apiSchemaAllowedInstanceNames"));
      // Rules whose lists are all empty do not count, so the plug info may replace them. One
      // non-empty list is enough to keep the declared rules as they are.
      const bool has_rule = std::any_of(r.instance_rules.begin(), r.instance_rules.end(),
                                        [](const auto& e) { return !e.second.empty(); });
      if (!has_rule) {
        if (const vt::Value* instances = find_api_schema_instances(r.plug_info)) {
          auto rules = read_api_schema_instances(*instances);
          if (!rules) return std::unexpected(in_schema(rules.error()));
          r.instance_rules.clear();
          for (auto& [name, list] : *rules)
            r.instance_rules.insert_or_assign(tf::Token::from_str(name), std::move(list));
        }
      }
    }
  }

  auto parsed = parse_identifier(schema.name);
  if (!parsed) return std::unexpected(E(E::InvalidIdentifier{std::string(schema.name), std::string(family)}));
  r.family = tf::Token::from_str(parsed->first);
  r.version = parsed->second;

  for (std::string_view key : {"bases", "autoGenerated", "schemaKind", "schemaIdentifier"})
    r.plug_info.erase(key);
  if (is_applied_api(r.kind)) {
    // A key is erased only when the matching member is filled, so the same data is not held twice
    // and a key that yielded nothing stays visible in plug_info.
    if (!r.auto_apply_to.empty()) r.plug_info.erase("apiSchemaAutoApplyTo");
    if (!r.can_only_apply_to.empty()) r.plug_info.erase("apiSchemaCanOnlyApplyTo");
    if (!r.allowed_instance_names.empty()) r.plug_info.erase("apiSchemaAllowedInstanceNames");
    if (!r.instance_rules.empty()) r.plug_info.erase("apiSchemaInstances");
  }
  return r;
}

// A failure may leave the builder half filled. register_families then stores the error, and build
// returns that error without using the contents.
common::Expected<void, E> register_family(SchemaRegistryBuilder& b, const SchemaFamily& family) {
  if (!b.families.insert(std::string(family.name)).second)
    return std::unexpected(E(E::DuplicateFamily{std::string(family.name)}));
  const tf::Token family_name = tf::Token::from_str(family.name);
  auto schematics = std::make_shared<FamilySchematics>();
  schematics->identifier = std::string(family.name);
  ROVU_TRY(register_schematics(family, family_name, schematics->specs));
  // From here on the specs are read-only and shared by the family's schemas and the definitions
  // built from them.
  std::shared_ptr<const FamilySchematics> shared = std::move(schematics);

  for (const SchemaSpec& schema : family.schemas) {
    SchemaRecord record = ROVU_TRY(make_record(schema, family.name));
    if (b.records.contains(record.identifier))
      return std::unexpected(E(E::DuplicateIdentifier{std::string(schema.name), std::string(family.name)}));
    b.schematics.insert_or_assign(record.identifier, shared);
    // The key is copied beforehand because the record that contains it is moved in the same call.
    tf::Token name = record.identifier;
    b.records.emplace(std::move(name), std::move(record));
  }

  for (const FieldSpec& field : family.fields) {
    FieldDefinition def;
    def.name = tf::Token::from_str(field.name);
    // A type name that does not parse is kept as written, whereas on a schema property it is an
    // error.
    if (auto parsed = sdf::ValueTypeName::parse(field.type_name)) {
      def.value_type = sdf::ValueTypeName(*parsed);
    } else {
      def.value_type = sdf::ValueTypeName(tf::Token::from_str(field.type_name));
    }
    def.family = family_name;
    if (field.fallback) def.fallback = field.fallback->to_value();
    def.applies_to = field.applies_to;
    if (auto it = b.field_definitions.find(def.name); it != b.field_definitions.end())
      return std::unexpected(E(E::DuplicateMetadataField{def.name, std::string(it->second.family.str()),
                                                         std::string(family.name)}));
    tf::Token key = def.name;
    b.field_definitions.emplace(std::move(key), std::move(def));
  }

  // Kinds are only collected here; build hands those of all registered families to
  // kind::build_registry in one go.
  for (const KindSpec& k : family.kinds) {
    std::optional<std::string> base;
    if (k.base) base = std::string(*k.base);
    b.declared_kinds.push_back(
        {std::string(k.name), std::move(base), kind::KindOwner::source(std::string(family.name))});
  }
  return {};
}

// Fresh random keys for each registry, so the bucket of a type key cannot be predicted from its
// text.
SchemaRegistry::TypeInfoKeyHash random_key_hash() {
  std::array<uint64_t, 2> keys{};
  crypto::random_bytes({reinterpret_cast<uint8_t*>(keys.data()), sizeof keys});
  return {keys[0], keys[1]};
}

using AutoApplied = std::unordered_map<tf::Token, std::vector<tf::Token>>;

// A schema's definition from its class prim alone.
common::Expected<PrimDefinition, E> build_own_definition(const SchemaRegistryBuilder& b,
                                                         const tf::Token& name,
                                                         const AutoApplied& auto_applied) {
  // The record and the specs are looked up separately, and either may be missing, so each has its
  // own error.
  auto record = b.records.find(name);
  if (record == b.records.end()) return std::unexpected(E(E::MissingManifestEntry{std::string(name.str())}));
  auto schematics = b.schematics.find(name);
  if (schematics == b.schematics.end())
    return std::unexpected(E(E::MissingSchematics{std::string(name.str())}));
  const std::shared_ptr<const FamilySchematics>& source = schematics->second;
  auto prim = sdf::Path::absolute_root().append_path(name.str());
  if (!prim) return std::unexpected(E(prim.error()));
  const sdf::SpecData* spec = source->specs.spec(*prim);
  if (spec == nullptr || spec->spec_type() != sdf::SpecType::Prim)
    return std::unexpected(E(E::MissingClassPrim{std::string(name.str()), source->identifier.value_or("")}));

  PrimDefinition def;
  // The empty name refers to the class prim itself and gives access to its prim-level fields.
  def.set_property(tf::Token(), PropertyEntry{source, *prim, false});
  std::vector<tf::Token> names = read_property_children(source->specs, *prim);
  for (const tf::Token& property : names) {
    auto path = prim->append_property(property);
    if (!path) return std::unexpected(E(path.error()));
    def.set_property(property, PropertyEntry{source, std::move(*path), false});
  }
  // The class prim's own order applies at once. A definition into which an API schema is merged
  // later is sorted anew by sort_property_names; one without keeps this order.
  if (const vt::Value* order = spec->find("propertyOrder"))
    if (const auto* tokens = order->get<VT::TokenVec>()) apply_ordering(names, *tokens);
  def.mutable_property_names() = std::move(names);

  if (const vt::Value* custom = spec->find("customData"))
    if (const auto* dict = custom->get<VT::Dictionary>())
      if (const vt::Value* overrides = dict->find("apiSchemaOverridePropertyNames"))
        if (const auto* tokens = overrides->get<VT::TokenVec>())
          def.mutable_override_property_names() = *tokens;

  // The list is also the order of merging, and earlier entries win: the API schema itself, then
  // those its class prim lists, then the auto-applied ones.
  std::vector<tf::Token>& applied = def.mutable_applied_api_schemas();
  const SchemaKind kind = record->second.kind;
  if (kind == SchemaKind::SingleApplyApi) applied.push_back(name);
  if (kind == SchemaKind::MultipleApplyApi) applied.push_back(instance_template_name(name.str()));
  if (const vt::Value* api = spec->find("apiSchemas"))
    if (const auto* op = api->get<VT::TokenListOp>())
      for (tf::Token& t : sdf::compose(*op)) applied.push_back(std::move(t));
  if (auto it = auto_applied.find(name); it != auto_applied.end())
    applied.insert(applied.end(), it->second.begin(), it->second.end());
  return def;
}

// The definition's own opinions of its override names already win over
// its built-in API schemas (the existing spec is the stronger one when
// composing), so finishing only drops the build-time list.
PrimDefinition finish_definition(PrimDefinition def) {
  def.mutable_override_property_names().clear();
  return def;
}

// The table of the API schemas a definition already carries.
AppliedFamilyTable applied_table_of(const PrimDefinition& def, const SchemaRecords& records) {
  // Names without a record are left out. If two names share family and instance, the version of
  // the first stays, since insert does not overwrite.
  AppliedFamilyTable table;
  for (const tf::Token& name : def.applied_api_schemas()) {
    auto [schema, instance] = split_applied_schema_name(name);
    auto record = records.find(schema);
    if (record == records.end()) continue;
    table.insert({record->second.family, std::move(instance)}, record->second.version);
  }
  return table;
}

void merge_api_definitions(PrimDefinition& def, const SchemaRegistry::Definitions& api_definitions,
                           const SchemaRecords& records) {
  AppliedFamilyTable table = applied_table_of(def, records);
  // A copy, because PrimDefinition::build appends to the list while this loop runs.
  const std::vector<tf::Token> built_in = def.applied_api_schemas();
  for (const tf::Token& name : built_in) {
    auto [schema, instance] = split_applied_schema_name(name);
    auto api = api_definitions.find(schema);
    // An API schema also meets its own name in this list; it is skipped here, since it enters the
    // table only after its merge is done.
    if (api == api_definitions.end()) continue;
    PrimDefinition::build(def, *api->second, instance, records, table);
  }
}

common::Expected<void, E> build_api_definition(const SchemaRegistryBuilder& b, const tf::Token& name,
                                               const AutoApplied& auto_applied,
                                               SchemaRegistry::Definitions& table,
                                               std::unordered_set<tf::Token>& under_construction) {
  // Works depth first, so that included schemas are in the table before the merge looks for them.
  // The second set breaks cycles: if A includes B and B includes A, starting at A builds B without
  // A's content, then merges B into A.
  if (table.contains(name) || under_construction.contains(name)) return {};
  under_construction.insert(name);
  PrimDefinition def = ROVU_TRY(build_own_definition(b, name, auto_applied));
  for (const tf::Token& applied : std::vector<tf::Token>(def.applied_api_schemas())) {
    tf::Token schema = split_applied_schema_name(applied).first;
    if (b.records.contains(schema))
      ROVU_TRY(build_api_definition(b, schema, auto_applied, table, under_construction));
  }
  merge_api_definitions(def, table, b.records);
  under_construction.erase(name);
  table.insert_or_assign(name, std::make_shared<const PrimDefinition>(finish_definition(std::move(def))));
  return {};
}

}  // namespace

SchemaRegistry::SchemaRegistry() : type_info_cache_(0, random_key_hash()) {}

SchemaRegistryBuilder SchemaRegistry::new_tables() {
  return SchemaRegistryBuilder{};
}

SchemaRegistryBuilder SchemaRegistry::register_families(SchemaRegistryBuilder builder,
                                                        const SchemaFamily& family) {
  // The first error sticks: later families are not registered and build reports that error, so
  // calls can be chained without a test in between.
  if (builder.error) return builder;
  if (auto ok = register_family(builder, family); !ok) builder.error = std::move(ok.error());
  return builder;
}

common::Expected<void, SchemaRegistryError> SchemaRegistry::apply_static_fields(
    sdf::LayerData& data, const tf::Token& family, const sdf::Path& path,
    std::span<const FieldValueSpec> fields, sdf::SpecType spec_type) {
  // Each key is tested just before it is written, so the fields ahead of a refused one are already
  // in data when the error comes back.
  for (const FieldValueSpec& field : fields) {
    if (is_reserved(field.key, spec_type))
      return std::unexpected(E(E::ReservedField{path, std::string(family.str()), std::string(field.key)}));
    data.set_field(path, field.key, field.value.to_value());
  }
  return {};
}

common::Expected<std::shared_ptr<const SchemaRegistry>, SchemaRegistryError> SchemaRegistry::build(
    SchemaRegistryBuilder builder) {
  if (builder.error) return std::unexpected(std::move(*builder.error));
  auto kinds = kind::build_registry(std::move(builder.declared_kinds));
  if (!kinds) return std::unexpected(E(std::move(kinds.error())));

  std::shared_ptr<SchemaRegistry> r(new SchemaRegistry());
  r->kinds_ = std::move(*kinds);

  // Ancestry: each record's own name and every registered base, at any depth.
  for (const auto& [name, record] : builder.records) {
    // Walks the bases with an explicit stack; the set keeps cycles and shared bases from being
    // expanded twice. A base without a record is left out, and the walk does not go beyond it.
    std::unordered_set<tf::Token> set;
    std::vector<tf::Token> stack{name};
    while (!stack.empty()) {
      tf::Token at = std::move(stack.back());
      stack.pop_back();
      if (set.contains(at)) continue;
      auto found = builder.records.find(at);
      if (found == builder.records.end()) continue;
      stack.insert(stack.end(), found->second.bases.begin(), found->second.bases.end());
      set.insert(std::move(at));
    }
    r->ancestry_.emplace(name, std::move(set));
  }

  // Auto-applied API schemas per schema, from every name of its ancestry.
  std::unordered_map<tf::Token, std::vector<tf::Token>> targets;
  for (const auto& [name, record] : builder.records)
    if (record.kind == SchemaKind::SingleApplyApi)
      for (const tf::Token& target : record.auto_apply_to) targets[target].push_back(name);
  AutoApplied auto_applied;
  // Going through the ancestry carries an auto-applied schema to derived types: one that targets
  // Base also reaches Derived when Base is among its ancestors.
  for (const auto& [name, set] : r->ancestry_) {
    std::vector<tf::Token> list;
    for (const tf::Token& type : set)
      if (auto it = targets.find(type); it != targets.end())
        list.insert(list.end(), it->second.begin(), it->second.end());
    if (list.empty()) continue;
    // The set has no fixed iteration order, and two ancestors can bring in the same schema.
    // Sorting gives a stable list and puts duplicates side by side, as std::unique needs.
    std::sort(list.begin(), list.end(), [](const tf::Token& a, const tf::Token& b) {
      return tf::dictionary_compare(a.str(), b.str()) < 0;
    });
    list.erase(std::unique(list.begin(), list.end()), list.end());
    auto_applied.emplace(name, std::move(list));
  }

  std::vector<tf::Token> names;
  for (const auto& [name, record] : builder.records) names.push_back(name);
  // Sorted so that the order of building, and with it the point where a cycle is entered, does not
  // follow the hash map.
  std::sort(names.begin(), names.end());
  std::unordered_set<tf::Token> under_construction;
  for (const tf::Token& name : names)
    if (is_applied_api(builder.records.at(name).kind))
      ROVU_TRY(build_api_definition(builder, name, auto_applied, r->api_definitions_, under_construction));
  // The API definitions are finished at this point, so typed definitions can merge them without
  // recursion.
  for (const tf::Token& name : names) {
    if (builder.records.at(name).kind != SchemaKind::ConcreteTyped) continue;
    PrimDefinition def = ROVU_TRY(build_own_definition(builder, name, auto_applied));
    merge_api_definitions(def, r->api_definitions_, builder.records);
    r->typed_definitions_.emplace(name,
                                  std::make_shared<const PrimDefinition>(finish_definition(std::move(def))));
  }

  // Family versions, newest first.
  std::unordered_map<tf::Token, std::vector<std::pair<uint32_t, tf::Token>>> versions;
  for (const auto& [name, record] : builder.records)
    versions[record.family].emplace_back(record.version, name);
  for (auto& [family, list] : versions) {
    // Versions 0, 2, 1 come out as 2, 1, 0, so a name without a version goes last.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<tf::Token> ordered;
    for (auto& entry : list) ordered.push_back(std::move(entry.second));
    r->family_versions_.emplace(family, std::move(ordered));
  }

  r->empty_definition_ = std::make_shared<const PrimDefinition>();
  r->empty_type_info_ =
      std::make_shared<const PrimTypeInfo>(PrimTypeKey{}, tf::Token(), r->empty_definition_);
  // Moved at the very end because the loops above read the records. The spec data needs no
  // transfer, as the property entries share ownership of it.
  r->records_ = std::move(builder.records);
  r->field_definitions_ = std::move(builder.field_definitions);
  return std::shared_ptr<const SchemaRegistry>(std::move(r));
}

std::shared_ptr<const SchemaRegistry> SchemaRegistry::get() {
  // Initialisation of a local static runs once even when several threads make the first call. A
  // failure is fatal because the data is part of the program and no caller could repair it.
  static const std::shared_ptr<const SchemaRegistry> registry = [] {
    auto built = build(register_families(new_tables(), schema_registry::USD_FAMILY));
    if (!built) {
      std::string message = "compiled-in schema data must parse: ";
      built.error().fmt_debug(message, false);
      common::fatal(message, __FILE__, __LINE__);
    }
    return std::move(*built);
  }();
  return registry;
}

// The pointer leads into the registry, so a caller has to keep the registry alive while using it.
const SchemaRecord* SchemaRegistry::find_record(std::string_view schema) const {
  auto it = records_.find(tf::Token::from_static(schema));
  return it == records_.end() ? nullptr : &it->second;
}

const std::unordered_set<tf::Token>* SchemaRegistry::ancestry(std::string_view type_name) const {
  auto it = ancestry_.find(tf::Token::from_static(type_name));
  return it == ancestry_.end() ? nullptr : &it->second;
}

// A registered type counts as derived from itself, since its ancestry includes its own name; an
// unknown type derives from nothing.
bool SchemaRegistry::derives_from(std::string_view type_name, std::string_view schema) const {
  const auto* set = ancestry(type_name);
  return set != nullptr && set->contains(tf::Token::from_static(schema));
}

const std::vector<tf::Token>* SchemaRegistry::family_versions(std::string_view family) const {
  auto it = family_versions_.find(tf::Token::from_static(family));
  return it == family_versions_.end() ? nullptr : &it->second;
}

std::shared_ptr<const PrimDefinition> SchemaRegistry::typed_definition(std::string_view schema) const {
  auto it = typed_definitions_.find(tf::Token::from_static(schema));
  return it == typed_definitions_.end() ? nullptr : it->second;
}

std::shared_ptr<const PrimDefinition> SchemaRegistry::api_definition(std::string_view schema) const {
  auto it = api_definitions_.find(tf::Token::from_static(schema));
  return it == api_definitions_.end() ? nullptr : it->second;
}

const FieldDefinition* SchemaRegistry::find_field_definition(std::string_view field) const {
  auto it = field_definitions_.find(tf::Token::from_static(field));
  return it == field_definitions_.end() ? nullptr : &it->second;
}

const vt::Value* SchemaRegistry::field_fallback(std::string_view field) const {
  const FieldDefinition* def = find_field_definition(field);
  // Null covers three cases that the caller cannot tell apart: an unknown field, one whose
  // applies_to lacks the lowest bit, and one without a fallback.
  if (def == nullptr || (def->applies_to & 1) == 0 || !def->fallback) return nullptr;
  return &*def->fallback;
}

// An empty type name means an untyped prim and needs no fallback; a non-empty one does when no
// typed definition exists for it.
bool SchemaRegistry::needs_fallback_type(const tf::Token& type_name) const {
  return !type_name.empty() && !typed_definitions_.contains(type_name);
}

// Takes the first candidate that has a typed definition: for type Foo with the list [Bar, Baz],
// where only Baz is known, the result is Baz. A value of the wrong shape counts the same as having
// no entry for the type.
std::optional<tf::Token> SchemaRegistry::choose_fallback_type(const tf::Token& type_name,
                                                              const vt::Value* fallback_prim_types) const {
  if (!needs_fallback_type(type_name) || fallback_prim_types == nullptr) return std::nullopt;
  const auto* dict = fallback_prim_types->get<VT::Dictionary>();
  if (dict == nullptr) return std::nullopt;
  const vt::Value* entry = dict->find(type_name.str());
  const auto* list = entry != nullptr ? entry->get<VT::TokenVec>() : nullptr;
  if (list == nullptr) return std::nullopt;
  for (const tf::Token& candidate : *list)
    if (typed_definitions_.contains(candidate)) return candidate;
  return std::nullopt;
}

std::shared_ptr<const PrimTypeInfo> SchemaRegistry::prim_type_info(PrimTypeKey key) const {
  // Prims with neither type nor schemas share one object and do not touch the lock.
  if (key.type_name.empty() && !key.fallback_type && key.applied_api_schemas.empty()) return empty_type_info_;
  {
    // The lock covers just the lookup. Composing below runs unlocked, which works because it only
    // reads tables that are fixed after build.
    std::shared_lock lock(cache_lock_);
    if (auto it = type_info_cache_.find(key); it != type_info_cache_.end()) return it->second;
  }

  tf::Token schema_type = key.fallback_type ? *key.fallback_type : key.type_name;
  // A type without a typed definition gets the empty definition and an empty schema type, while
  // the key still holds the name as given.
  auto typed = typed_definitions_.find(schema_type);
  if (typed == typed_definitions_.end()) schema_type = tf::Token();
  const std::shared_ptr<const PrimDefinition>& base =
      typed != typed_definitions_.end() ? typed->second : empty_definition_;
  std::shared_ptr<const PrimDefinition> definition = base;
  if (!key.applied_api_schemas.empty()) {
    // The table starts from the schemas already in the base, so one that the type includes is not
    // listed twice and one that clashes by version is left out. It grows with each name, so among
    // clashing schemas the earlier one wins.
    AppliedFamilyTable table = applied_table_of(*base, records_);
    PrimDefinition composed(*base);
    for (const tf::Token& name : key.applied_api_schemas) {
      auto resolved = resolve_applied_schema(records_, name);
      // Unregistered names and wrongly used schemas are skipped, so one bad name does not cost the
      // prim its other schemas.
      if (!resolved || !*resolved) continue;
      auto api = api_definitions_.find((*resolved)->record->identifier);
      if (api == api_definitions_.end()) continue;
      PrimDefinition::build(composed, *api->second, (*resolved)->instance, records_, table);
    }
    definition = std::make_shared<const PrimDefinition>(std::move(composed));
  }
  auto info = std::make_shared<const PrimTypeInfo>(key, std::move(schema_type), std::move(definition));

  std::unique_lock lock(cache_lock_);
  // Two threads may have composed the same key in the meantime. emplace keeps the entry that came
  // first and both return it, so equal keys lead to the same object.
  auto [it, inserted] = type_info_cache_.emplace(std::move(key), std::move(info));
  return it->second;
}

size_t SchemaRegistry::cached_type_infos() const {
  // Counts the composed combinations only; the shared empty type info is not stored in this map.
  std::shared_lock lock(cache_lock_);
  return type_info_cache_.size();
}

}  // namespace rovuvirod::usd::usd
