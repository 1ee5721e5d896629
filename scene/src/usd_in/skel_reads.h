// The stage side of the skeleton records: a skel root's bindings, skeleton
// queries and skinning queries from the import's skeleton cache, read at the
// import's time code into the plain records of skel_input.h.
//
// Reads only; the cache and the handles belong to the reader thread.
#pragma once

#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd_schemas/skel/cache.h"
#include "usd_in/skel_input.h"

namespace rovuvirod::scene::usd_in {

// The prims the skeleton cache walks: active, loaded, defined and not
// abstract, instance proxies included.
inline constexpr usd::usd::PrimFlagsPredicate kSkelPredicate{
    usd::usd::PrimFlags::ACTIVE | usd::usd::PrimFlags::LOADED | usd::usd::PrimFlags::DEFINED,
    usd::usd::PrimFlags::ABSTRACT, true};

// Populates the cache for the skel root and reads its bindings. A skeleton
// that `known` already holds is not asked for again (its record stays as
// first registered). Failures to populate or bind arrive as the record's
// error text; every other read error travels in the field it concerns.
SkelRootInput read_skel_root_input(usd_schemas::skel::Cache& cache, const usd::usd::Prim& root, double time,
                                   const SkelTables& known);

// The skeleton query of a skeleton prim (none when the cache makes none),
// with its bound animation's values at `time` and every authored sample.
Read<SkeletonQueryInput> read_skeleton_query(usd_schemas::skel::Cache& cache, const usd::usd::Prim& skeleton,
                                             double time);

}  // namespace rovuvirod::scene::usd_in
