/*
 * Gives schema kinds their text names and turns a table entry into a runtime value, with the
 * entry's tag choosing which member is read.
 */
#include "rovuvirod/usd/usd/schema_tables.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

}  // namespace

std::string_view name(SchemaKind kind) noexcept {
  switch (kind) {
    case SchemaKind::AbstractBase:
      return "abstractBase";
    case SchemaKind::AbstractTyped:
      return "abstractTyped";
    case SchemaKind::ConcreteTyped:
      return "concreteTyped";
    case SchemaKind::NonAppliedApi:
      return "nonAppliedAPI";
    case SchemaKind::SingleApplyApi:
      return "singleApplyAPI";
    case SchemaKind::MultipleApplyApi:
      return "multipleApplyAPI";
  }
  // Reached only by a value outside the listed kinds, which then takes the base name.
  return "abstractBase";
}

vt::Value ValueSpec::to_value() const {
  switch (tag) {
    case Tag::String:
      return vt::Value::make<VT::String>(std::string(text));
    case Tag::StringList: {
      // The views are copied into owned strings, so the result does not depend on the table's
      // text.
      std::vector<std::string> out(texts.begin(), texts.end());
      return vt::Value::make<VT::StringVec>(std::move(out));
    }
    case Tag::Token:
      return vt::Value::make<VT::Token>(tf::Token::from_str(text));
    case Tag::TokenList: {
      std::vector<tf::Token> out;
      out.reserve(texts.size());
      for (std::string_view t : texts) out.push_back(tf::Token::from_str(t));
      return vt::Value::make<VT::TokenVec>(std::move(out));
    }
    case Tag::Builder:
      return builder();
    case Tag::Constant:
      // The builder above runs anew on each call, whereas this dereferences a stored value, which
      // must be set under this tag.
      return *constant;
  }
  return {};
}

}  // namespace rovuvirod::usd::usd
