// Several composed reads of one prim's attributes in one composed access:
// the stage is settled, gated and published once for all of them, and the
// attribute's site (population, instance mapping, prim index) is found
// once per attribute. Each read answers exactly as its stand-alone query.
//
// For readers that need a value and its metadata together (a primvar's
// value, indices, element size and type name).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd::pcp {
struct IndexCacheEntry;
}

namespace rovuvirod::usd::usd {

namespace objects {
struct Step;
struct AttributeSite;
struct PrimSite;
}  // namespace objects

// The reads offered inside composition::read_together; valid only there.
class AttributeReads {
 public:
  // What the reads keep between them (the last two sites read, a value's
  // and its indices', and a layer-store read), in the frame of whoever
  // runs them: nothing is allocated for it.
  struct Sites;
  // `prim`: the path the access is for, which outlives the reads.
  AttributeReads(objects::Step& step, Sites& sites, const Path& prim);
  ~AttributeReads();
  AttributeReads(const AttributeReads&) = delete;
  AttributeReads& operator=(const AttributeReads&) = delete;

  // As composition::read_attribute_value.
  common::Expected<ResolvedValue, pcp::StageError> value(const Path& attribute, std::optional<double> time,
                                                         const ValueTypeFilter* filter = nullptr);
  // As sample_list(attribute).
  common::Expected<std::optional<vt::Value>, pcp::StageError> sample_list(const Path& attribute);
  // As value_or_fallback(attribute, resolved).
  common::Expected<std::optional<vt::Value>, pcp::StageError> with_fallback(const Path& attribute,
                                                                            ResolvedValue&& resolved);
  // As value_or_fallback(attribute, value(attribute, time)).
  common::Expected<std::optional<vt::Value>, pcp::StageError> value_or_fallback(const Path& attribute,
                                                                                std::optional<double> time);
  // As composition::read_metadata_by_name on an attribute: the composed
  // opinion, no fallback.
  common::Expected<std::optional<vt::Value>, pcp::StageError> metadata(const Path& attribute,
                                                                       std::string_view field);
  // As attribute_metadata(attribute, "typeName"): the declaration's token,
  // else the composed token.
  common::Expected<std::optional<vt::Value>, pcp::StageError> type_name(const Path& attribute);
  // As definition_metadata.
  common::Expected<std::optional<vt::Value>, pcp::StageError> definition_metadata(const Path& path,
                                                                                  std::string_view field);
  // The same for the property `name` of the prim at `prim`, without its
  // path: `name` must be a plain property name, the path's property part.
  common::Expected<std::optional<vt::Value>, pcp::StageError> definition_metadata(const Path& prim,
                                                                                  std::string_view name,
                                                                                  std::string_view field);
  // Whether nothing is authored for the attribute: no spec of it along its
  // prim stack and no value clip in scope. Then value() answers NotAuthored
  // and metadata() no opinion, which need not be read.
  common::Expected<bool, pcp::StageError> unauthored(const Path& attribute);
  // As attribute_exists: the strongest spec of the path is an attribute's,
  // else, with no spec, the prim's schema declares an attribute of the name.
  common::Expected<bool, pcp::StageError> attribute_exists(const Path& path);
  // value_or_fallback of the property `name` of the prim at `prim` when its
  // site's index alone shows nothing authored for it (no spec along the
  // prim stack, no value clip in scope), without making the attribute's
  // path; none when only the attribute's reads can tell. An error is the
  // one the attribute's reads would meet finding its site. The name must
  // be a valid property name.
  common::Expected<std::optional<std::optional<vt::Value>>, pcp::StageError> unauthored_fallback(
      const Path& prim, std::string_view name);
  // As value(attribute, time, filter) of the property `name` of the prim
  // at `prim`, right after unauthored_fallback found a spec of it: the
  // read takes that test's look-ups and the prim's kept site without
  // making the attribute's path. None when only that path's read can tell.
  common::Expected<std::optional<ResolvedValue>, pcp::StageError> held_value(
      const Path& prim, std::string_view name, std::optional<double> time,
      const ValueTypeFilter* filter = nullptr);
  // As with_fallback(attribute, resolved) of the property held_value read.
  common::Expected<std::optional<vt::Value>, pcp::StageError> held_with_fallback(const Path& prim,
                                                                                 std::string_view name,
                                                                                 ResolvedValue&& resolved);
  // As sample_list(attribute) of the property held_value would read; none
  // where only the attribute's path's read can tell.
  common::Expected<std::optional<std::optional<vt::Value>>, pcp::StageError> held_samples(
      const Path& prim, std::string_view name);
  // As prim_type_info of the prim at `prim`, held until the reads look up
  // another prim's: its site is the one unauthored_fallback then shares.
  common::Expected<const PrimTypeInfo*, pcp::StageError> prim_type(const Path& prim);
  // As variant_selections of the prim at `prim`, from the same site.
  common::Expected<std::vector<std::pair<std::string, std::string>>, pcp::StageError> variant_selections(
      const Path& prim);

 private:
  struct Site;
  Site* cached(const Path& attribute);
  Site* named_site(const Path& prim, std::string_view name);
  template <class... Args>
  Site* emplace_site(Args&&... args);
  bool property_named(const Path& attribute);
  common::Expected<const Site*, pcp::StageError> site(const Path& attribute);
  // The type information, held in info_ until the next look-up of another prim's.
  common::Expected<const PrimTypeInfo*, pcp::StageError> type_info(const Path& path);
  common::Expected<const PrimTypeInfo*, pcp::StageError> prim_info(const Path& prim, bool staged);
  std::optional<vt::Value> declared_field(const PrimDefinition& def, std::string_view name,
                                          std::string_view field);
  std::span<const sdf::SpecLookup> stack_specs(Site& site, const pcp::CompositionReadGuard& read);
  common::Expected<std::optional<vt::Value>, pcp::StageError> site_field(Site& site, std::string_view field);
  common::Expected<std::optional<vt::Value>, pcp::StageError> composed_type_name(const Path& attribute);
  common::Expected<void, pcp::StageError> find_plain(const Path& prim);
  common::Expected<std::string_view, pcp::StageError> plain_name(const Path& attribute);
  std::optional<bool> sited_exists(const Path& path);
  static bool owns_plain_properties(const Path& prim);
  void keep_plain(const std::optional<objects::PrimSite>& at);

  objects::Step& s_;
  Sites& sites_;
  const Path& prim_;
  Site* last_ = nullptr;   // the last site found, else none
  uint8_t last_slot_ = 0;  // its slot in sites_
  std::shared_ptr<const PrimTypeInfo> info_;
  Path info_prim_;
  // The last prim unauthored_fallback asked about, with its site's
  // index-cache entry when no clip is in scope (none otherwise), whether
  // the site is the prim's own, and the site's prim when the entry is kept.
  Path plain_prim_;
  const pcp::IndexCacheEntry* plain_entry_ = nullptr;
  bool plain_staged_ = false;
  // Whether a property name after plain_prim_ and '.' ends its prim part
  // where plain_prim_ ends, as prim_path_len finds it.
  bool plain_simple_ = false;
  Path plain_site_;
  // The last attribute plain_name found a plain property of a kept prim,
  // with that prim: its reads after the test need not split its path.
  struct PlainAttribute {
    Path path, prim;
  };
  std::optional<PlainAttribute> plain_attribute_;
};

namespace composition {

// Runs `reads` as one composed read of the stage at `path` (the prim the
// attributes belong to, or one of them). The callback may run more than
// once when composition work invalidates what it saw: it must start over
// each time. Its error ends the read and is the result.
common::Expected<void, Error> read_together(
    Stage& stage, const Path& path,
    const std::function<common::Expected<void, pcp::StageError>(AttributeReads&)>& reads);

}  // namespace composition
}  // namespace rovuvirod::usd::usd
