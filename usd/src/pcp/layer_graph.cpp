#include "rovuvirod/usd/pcp/layer_graph.h"

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::pcp {

std::optional<uint32_t> LayerGraph::find_layer_id(std::string_view identifier) const {
  const std::string key(identifier);
  if (auto it = identifier_ids.find(key); it != identifier_ids.end()) return it->second;
  if (auto it = resolved_path_ids.find(key); it != resolved_path_ids.end()) return it->second;
  return std::nullopt;
}

std::string LayerGraph::canonical_form(std::string_view identifier) const {
  auto it = canonical_forms.find(std::string(identifier));
  return it != canonical_forms.end() ? it->second : std::string(identifier);
}

sdf::WalkAnswer LayerGraph::classify_for_sublayer_walk(std::string_view identifier) const {
  if (std::optional<uint32_t> id = find_layer_id(identifier)) {
    if (skip_ids.contains(*id)) return sdf::WalkAnswer::RecordOnly;
    if (masked_ids.contains(*id)) return sdf::WalkAnswer::RecordAndWalk;
    return sdf::WalkAnswer::WalkOnly;
  }
  return skip_forms.contains(canonical_form(identifier)) ? sdf::WalkAnswer::RecordOnly
                                                         : sdf::WalkAnswer::RecordAndWalk;
}

std::pair<uint32_t, uint8_t> LayerGraph::find_unmasked_layer_id(std::string_view identifier,
                                                                std::string_view second) const {
  if (std::optional<uint32_t> id = find_layer_id(identifier); id && !masked_ids.contains(*id))
    return {*id, 1};
  std::string text(second);
  if (!ar::is_anonymous_identifier(text) && resolver) text = resolver->normalize_identifier(text);
  if (std::optional<uint32_t> id = find_layer_id(text); id && !masked_ids.contains(*id)) return {*id, 0};
  return {0, 2};
}

bool LayerGraph::layer_stack_survives(const std::map<uint32_t, LayerStack>& stacks,
                                      const std::unordered_set<uint32_t>& removed, uint32_t stack_id) {
  auto it = stacks.find(stack_id);
  ROVU_CHECK(it != stacks.end(), "no entry found for key");
  return it->second.state == 2 || removed.empty() || !removed.contains(it->second.layer_id);
}

}  // namespace rovuvirod::usd::pcp
