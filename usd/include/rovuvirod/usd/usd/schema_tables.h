// The shape of the compiled-in schema tables. A schema family is constant,
// read-only data: its schemas with their complete, name-sorted property
// lists, its registered metadata fields and the kinds it declares.
// Registration copies what it keeps into tokens and values; nothing here is
// owned or freed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::usd {

enum class SchemaKind : uint8_t {
  AbstractBase = 0,
  AbstractTyped = 1,
  ConcreteTyped = 2,
  NonAppliedApi = 3,
  SingleApplyApi = 4,
  MultipleApplyApi = 5,
};
std::string_view name(SchemaKind kind) noexcept;
inline bool is_applied_api(SchemaKind kind) noexcept {
  return kind == SchemaKind::SingleApplyApi || kind == SchemaKind::MultipleApplyApi;
}

// A static value: a text, a text list, a token, a token list, a builder
// that makes the value, or a constant value to copy.
struct ValueSpec {
  enum class Tag : uint64_t {
    String = 0,
    StringList = 1,
    Token = 2,
    TokenList = 3,
    Builder = 4,
    Constant = 5
  };
  using Builder = vt::Value (*)();

  Tag tag = Tag::String;
  std::string_view text;                    // String, Token
  std::span<const std::string_view> texts;  // StringList, TokenList
  Builder builder = nullptr;                // Builder
  const vt::Value* constant = nullptr;      // Constant

  static constexpr ValueSpec string(std::string_view t) { return {Tag::String, t, {}, nullptr, nullptr}; }
  static constexpr ValueSpec strings(std::span<const std::string_view> l) {
    return {Tag::StringList, {}, l, nullptr, nullptr};
  }
  static constexpr ValueSpec token(std::string_view t) { return {Tag::Token, t, {}, nullptr, nullptr}; }
  static constexpr ValueSpec tokens(std::span<const std::string_view> l) {
    return {Tag::TokenList, {}, l, nullptr, nullptr};
  }
  static constexpr ValueSpec built(Builder b) { return {Tag::Builder, {}, {}, b, nullptr}; }
  static constexpr ValueSpec copied(const vt::Value* v) { return {Tag::Constant, {}, {}, nullptr, v}; }

  // The value the spec stands for (String, StringVec, Token, TokenVec, or
  // what the builder or constant gives).
  vt::Value to_value() const;
};

struct FieldValueSpec {
  ValueSpec value;
  std::string_view key;
};

struct PropertySpec {
  std::string_view name;  // multiple-apply schemas: holds "__INSTANCE_NAME__"
  std::span<const FieldValueSpec> fields;
  std::optional<std::string_view> type_name;  // none: a relationship
  uint32_t variability = 0;                   // 0 varying, 1 uniform
  uint8_t custom = 0;
};

struct InstanceSpec {
  std::string_view name;
  std::span<const std::string_view> can_only_apply_to;
};

struct KindSpec {
  std::string_view name;
  std::optional<std::string_view> base;
};

struct SchemaSpec {
  std::string_view name = {};
  std::span<const std::string_view> bases = {};
  std::span<const PropertySpec> properties = {};
  std::span<const FieldValueSpec> prim_fields = {};
  std::span<const std::string_view> api_schemas = {};
  std::span<const std::string_view> api_schema_override_property_names = {};
  std::span<const std::string_view> api_schema_auto_apply_to = {};
  std::span<const std::string_view> api_schema_can_only_apply_to = {};
  std::span<const InstanceSpec> api_schema_instances = {};
  std::span<const std::string_view> api_schema_allowed_instance_names = {};
  std::span<const std::string_view> fallback_types = {};
  std::span<const FieldValueSpec> extra_plug_info = {};
  std::optional<std::string_view> property_namespace_prefix = {};
  SchemaKind kind = SchemaKind::AbstractBase;
};

struct FieldSpec {
  std::optional<ValueSpec> fallback;
  std::string_view name;
  std::string_view type_name;  // as plug-in metadata writes it: "token", "int64listop" ...
  uint8_t applies_to = 0;      // 1 layer, 2 prims, 4 attributes, 8 relationships
};

struct SchemaFamily {
  std::string_view name;
  std::span<const SchemaSpec> schemas;
  std::span<const FieldSpec> fields;
  std::span<const KindSpec> kinds;
};

namespace schema_registry {
// The core family "usd".
extern const SchemaFamily USD_FAMILY;
}  // namespace schema_registry

}  // namespace rovuvirod::usd::usd
