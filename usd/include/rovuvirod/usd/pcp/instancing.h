// Instancing: instances whose composition is the same share one prototype,
// a synthetic root prim "/__Prototype_<n>" whose prim index is built once
// from the first such instance. The instancing key captures what makes two
// instances' compositions equal: the sites their own arcs bring in (with
// the offsets that reach them), their variant selections and the load
// rules of their subtree. Local opinions on the instance and arcs of its
// ancestors do not enter the key.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/index_cache.h"

namespace rovuvirod::usd::pcp::instancing {

// The instancing key of an instance whose index is computed.
InstanceKey make_instance_key(const IndexCache& cache, const Path& instance, const PrimIndex& index);
// Drops every rule that the others make redundant: the load state of its
// own path, and of the nearest ancestor that keeps a rule, stays as it was.
void minimise_load_rules(std::map<Path, uint8_t>& rules);
// The variant selections of an index, the strongest per set, sorted.
std::vector<std::pair<std::string, std::string>> variant_selections_of(const PrimIndex& index);

// The prototype that serves the instance: an existing one with an equal key,
// else a new root registered with the instance's load rules and given the
// instance's index, its maps re-targeted to the prototype root.
common::Expected<Path, StageError> prototype_for_instance(IndexCache& cache, const LayerGraph& graph,
                                                          const Path& instance);

// The path in prototype namespace when the prim lies below an instance;
// the path itself otherwise.
// `own` is the path's own entry, cache.find_entry(path), the cache unchanged since.
common::Expected<Path, StageError> map_to_prototype(IndexCache& cache, const LayerGraph& graph,
                                                    const Path& path, const IndexCacheEntry* own);
inline common::Expected<Path, StageError> map_to_prototype(IndexCache& cache, const LayerGraph& graph,
                                                           const Path& path) {
  return map_to_prototype(cache, graph, path, cache.find_entry(path));
}

}  // namespace rovuvirod::usd::pcp::instancing
