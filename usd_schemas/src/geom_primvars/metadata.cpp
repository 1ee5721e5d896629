/*
 * Reads metadata fields of a stage path, combining the authored opinion with the fallback from the
 * schema definition. read_metadata does the composed read and reports whether the value was
 * authored; the other readers build on it, one dropping that flag and one using it to tell a
 * wrongly typed opinion from a wrongly typed fallback. Dictionaries merge key by key, while other
 * authored values replace the fallback whole.
 */
#include "rovuvirod/usd_schemas/metadata.h"

#include <string>
#include <utility>

#include "rovuvirod/usd/objects/reads_together.h"
#include "rovuvirod/usd/pcp/stage_error.h"

namespace rovuvirod::usd_schemas::lib {
namespace {

using VT = usd::vt::ValueType;
using Metadata = std::expected<std::optional<usd::vt::Value>, SchemaError>;

// The authored dictionary over the fallback one, key by key, nested
// dictionaries composed the same way.
void compose_over(usd::vt::Dictionary& strong, const usd::vt::Dictionary& weak) {
  // Strong entries win and weak ones only fill gaps: {a: 1, d: {x: 1}} over {a: 2, b: 3, d: {x: 9,
  // y: 2}} becomes {a: 1, b: 3, d: {x: 1, y: 2}}.
  for (const auto& [key, weak_value] : weak) {
    usd::vt::Value* mine = strong.find_mut(key);
    if (mine == nullptr) {
      strong.insert(key, weak_value);
      continue;
    }
    const auto* weak_dict = weak_value.get<VT::Dictionary>();
    if (weak_dict == nullptr) continue;
    if (auto* strong_dict = mine->get_mut<VT::Dictionary>()) compose_over(*strong_dict, *weak_dict);
  }
}

}  // namespace

std::expected<MetadataRead, SchemaError> read_metadata(usd::usd::Stage& stage, const usd::sdf::Path& path,
                                                       std::string_view field) {
  // The opinion and, when it needs one, the definition's fallback in one
  // composed access.
  std::optional<usd::vt::Value> authored, fallback;
  auto read = usd::usd::composition::read_together(
      stage, path, [&](usd::usd::AttributeReads& r) -> std::expected<void, usd::pcp::StageError> {
        // Fallback is assigned only in the branch below, so it is cleared first to keep the
        // outcome dependent on this run of the callback alone.
        fallback.reset();
        auto opinion = r.metadata(path, field);
        if (!opinion) return std::unexpected(std::move(opinion.error()));
        authored = std::move(*opinion);
        // An authored value that is not a dictionary is complete by itself, so the definition is
        // not consulted for it.
        if (!authored || authored->is<VT::Dictionary>()) {
          auto weak = r.definition_metadata(path, field);
          if (!weak) return std::unexpected(std::move(weak.error()));
          fallback = std::move(*weak);
        }
        return {};
      });
  if (!read) return std::unexpected(SchemaError(std::move(read.error())));
  // The value may still be empty here, when the definition has no fallback either.
  if (!authored) return MetadataRead{std::move(fallback), false};
  if (fallback)
    if (const auto* weak = fallback->get<VT::Dictionary>())
      if (auto* strong = authored->get_mut<VT::Dictionary>()) compose_over(*strong, *weak);
  return MetadataRead{std::move(authored), true};
}

SchemaError cast_error(std::string_view target, std::string_view actual) {
  return SchemaError(usd::usd::Error(usd::pcp::StageError(usd::pcp::StageError::Cast{
      usd::pcp::StageError::CastKind::NotCastable, std::string(target), std::string(actual)})));
}

Metadata read_metadata_value(usd::usd::Stage& stage, const usd::sdf::Path& path, std::string_view field) {
  auto read = read_metadata(stage, path, field);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->value);
}

std::expected<std::optional<usd::tf::Token>, SchemaError> read_token_metadata(usd::usd::Stage& stage,
                                                                              const usd::sdf::Path& path,
                                                                              std::string_view field) {
  auto read = read_metadata(stage, path, field);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->value) return std::nullopt;
  if (const auto* token = read->value->get<VT::Token>()) return *token;
  // Only an authored value of another type is an error; a fallback of another type counts as no
  // value.
  if (read->authored) return std::unexpected(cast_error("Token", read->value->type_name()));
  return std::nullopt;
}

}  // namespace rovuvirod::usd_schemas::lib
