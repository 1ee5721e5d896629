#include "rovuvirod/usd/usd/schema_registry.h"

#include <mutex>

#include "rovuvirod/usd/tf/hash.h"

namespace rovuvirod::usd::usd {
namespace {

void feed_text(tf::Hasher& h, std::string_view text) {
  h.update(text.data(), text.size());
  const uint8_t end = 0xFF;
  h.update(&end, 1);
}

}  // namespace

uint64_t hash_prim_type_key(uint64_t k0, uint64_t k1, const PrimTypeKey& key) {
  tf::Hasher h(k0, k1);
  feed_text(h, key.type_name.str());
  h.update_u64_le(key.fallback_type ? 1 : 0);
  if (key.fallback_type) feed_text(h, key.fallback_type->str());
  h.update_u64_le(key.applied_api_schemas.size());
  for (const tf::Token& t : key.applied_api_schemas) feed_text(h, t.str());
  return h.finish();
}

std::shared_ptr<const PrimTypeInfo> PrimTypeInfoCache::lookup(uint64_t epoch, uint64_t counter,
                                                              const sdf::Path& path) const {
  if (epoch != epoch_ || counter != counter_ || map_.empty()) return nullptr;
  auto it = map_.find(path);
  return it == map_.end() ? nullptr : it->second;
}

void PrimTypeInfoCache::store(uint64_t epoch, uint64_t counter, const sdf::Path& path,
                              std::shared_ptr<const PrimTypeInfo> info) {
  if (epoch != epoch_ || counter != counter_) {
    map_.clear();
    epoch_ = epoch;
    counter_ = counter;
  }
  map_.insert_or_assign(path, std::move(info));
}

std::pair<tf::Token, std::optional<tf::Token>> split_applied_schema_name(const tf::Token& name) {
  const std::string_view text = name.str();
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {name, std::nullopt};
  tf::Token schema = tf::Token::from_str(text.substr(0, colon));
  if (colon + 1 == text.size()) return {std::move(schema), std::nullopt};
  return {std::move(schema), tf::Token::from_str(text.substr(colon + 1))};
}

std::optional<std::expected<ResolvedAppliedSchema, ApplyApiSchemaError>> resolve_applied_schema(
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

std::vector<tf::Token> tokens_from_texts(std::span<const std::string_view> texts) {
  std::vector<tf::Token> out;
  out.reserve(texts.size());
  for (std::string_view t : texts) out.push_back(tf::Token::from_str(t));
  return out;
}

tf::Token SchemaRegistry::instance_property_name(std::string_view name_template, std::string_view instance) {
  constexpr std::string_view kPlaceholder = "__INSTANCE_NAME__";
  size_t start = 0;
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
