// The USD import driver: opens the stage over the job-file resolver,
// settles timing, up axis and units, picks the root prims and the drawn
// purposes, walks the prim hierarchy into nodes and dispatches each prim by
// type to its conversion, samples transform animation, picks the render
// camera, turns composition trouble into notes and settles the result.
//
// Ownership: `StageImport` is owned by the driver for one import and lent
// exclusively to the walk and the conversions; it holds the stage and a
// share of the resolver state, both released before the driver returns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/model.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd_schemas/shade/binding.h"
#include "rovuvirod/usd_schemas/skel/cache.h"
#include "usd_in/material.h"
#include "usd_in/resolver.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {

namespace usdo = ::rovuvirod::usd::usd;

inline constexpr std::uint32_t kMaxPrimDepth = 1024;
inline constexpr std::size_t kMaxVariantChoices = 4096;
inline constexpr std::size_t kReportedVariantChoices = 64;
inline constexpr std::size_t kMaxCompositionNotes = 256;

inline constexpr std::uint8_t kPurposeDefault = 0;
inline constexpr std::uint8_t kPurposeRender = 1;
inline constexpr std::uint8_t kPurposeProxy = 2;
inline constexpr std::uint8_t kPurposeGuide = 3;

// A prim's children as the drawable probe or a mesh's read listed them, for
// the walk to take.
struct ProbedChildren {
  usd::sdf::Path parent;
  usdo::composition::ChildList list;
};

// The state of one import beside the scene under construction.
struct StageImport {
  StageImport(job::ConversionContext& context, usdo::Stage stage_, std::shared_ptr<SlotsState> slots_)
      : state(context), stage(std::move(stage_)), slots(std::move(slots_)) {}

  // The prim counter and cap, the drawn purposes, the camera table and the
  // stage's units live in `state`, shared with the conversions.
  UsdImportState state;
  usdo::Stage stage;
  std::shared_ptr<SlotsState> slots;
  std::unique_ptr<TextureFiles> texture_files{};
  // Binding relationships, collection memberships and strengths, read once.
  ::rovuvirod::usd_schemas::shade::MaterialBindingCache bindings{};
  // Skeleton definitions, animations and skinning queries of every skel root.
  ::rovuvirod::usd_schemas::skel::Cache skel_cache{};
  double time_code = 0;            // every attribute is read here
  double animation_time_code = 0;  // the first key of every channel
  double time_codes_per_second = 24;
  bool timing_authored = false;
  std::set<std::pair<std::string, std::string>> variant_choices{};
  // Kept from the probe or a mesh's read until the walk lists the same children.
  std::optional<ProbedChildren> probed_children{};
};

// The import over an opened resolver state. Declined or corrupt failures
// as the steps make them; a failure the resolver recorded wins.
// With `keep_failed_stage` a failed import's stage is never taken apart
// (UsdReaderInput says when).
DecodeResult<Scene> import_stage(std::shared_ptr<SlotsState> slots,
                                 const std::optional<std::string>& selection, const ImportLimits& limits,
                                 job::ConversionContext& context, bool keep_failed_stage = false);

// Loads the root layer's tree through the job-file resolver and opens the
// stage over it; the library's message on failure.
common::Result<usdo::Stage> open_stage(const std::shared_ptr<SlotsState>& slots);

// "usd: invalid path <input>: <reason> (at byte <offset>)", cut.
DecodeFailure path_error_to_string(const usd::sdf::PathParseError& error);

// ---- framing ----------------------------------------------------------------------------

struct StageTiming {
  double time_code = 0;
  double time_codes_per_second = 24;
  bool authored = false;
};
StageTiming read_stage_timing(usdo::Stage& stage);
// Writes the scene header and makes the "USD stage" node the only root.
void settle_axis_and_units(StageImport& import);
// Y (false) or Z (true); an error for any other token or type.
common::Result<bool> read_up_axis(usdo::Stage& stage);
void pick_render_camera(StageImport& import);

// ---- the walk and the dispatch ----------------------------------------------------------

// True when a prim of this type and its subtree are not scene content.
bool is_not_scene_content(std::string_view type_name);
bool is_drawable_type(std::string_view type_name);
bool is_light_type(std::string_view type_name);

// With `keep` empty, the root's children are kept there when it lists them.
bool has_drawable_prim(std::uint64_t prim_cap, double time, const usdo::Prim& root,
                       std::span<const std::uint8_t> purposes, std::optional<ProbedChildren>* keep = nullptr);

// `listed`: the prim's state from its parent's child listing, which spares
// its children's listing the prim's own flags. `none_above`: no ancestor of
// the prim is an instance (a root's parent never is), which spares the walk
// the instance look-ups below it until it meets one.
DecodeStatus walk_prim(StageImport& import, const usdo::Prim& prim, Index parent, const Mat4d& parent_world,
                       std::uint32_t depth, std::uint8_t inherited_purpose,
                       const std::optional<usdo::TraversalState>& listed = std::nullopt,
                       bool none_above = false);
DecodeResult<bool> child_is_walked(const usdo::Prim& prim);
// The same for a child whose flags its listing computed.
DecodeResult<bool> child_is_walked(const usdo::Stage& stage, const usd::sdf::Path& path, std::uint32_t flags);
void record_variant_choices(StageImport& import, const usdo::Prim& prim);

// Converts a prim of a drawable or otherwise handled kind after its node
// has been made; false when its children must not be walked. `listed` and
// `none_above` as for walk_prim.
DecodeResult<bool> dispatch_prim(StageImport& import, const usdo::Prim& prim, std::string_view type_name,
                                 Index node, const std::optional<usdo::TraversalState>& listed = std::nullopt,
                                 bool none_above = false);

// ---- animation ----------------------------------------------------------------------------

DecodeStatus sample_animation(StageImport& import);

// ---- diagnostics ----------------------------------------------------------------------------

void record_diagnostics(StageImport& import);

}  // namespace rovuvirod::scene::usd_in
