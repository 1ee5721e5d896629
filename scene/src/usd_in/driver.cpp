// The import driver: stage opening, framing, root prims and purposes, the
// walk, the animation pass, the render camera, diagnostics and the result.
#include "usd_in/driver.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "alloc/ceiling_allocator.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/scene/validate.h"
#include "rovuvirod/usd/ar/cache_scope.h"
#include "rovuvirod/usd/usd/file_formats.h"
#include "rovuvirod/usd_schemas/registration.h"
#include "usd_in/reads.h"
#include "usd_in/skel.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace ar = ::rovuvirod::usd::ar;
namespace sdf = ::rovuvirod::usd::sdf;
namespace pcp = ::rovuvirod::usd::pcp;
using VT = vt::ValueType;
using job::FeatureCategory;
using job::NoteCode;

constexpr double kSqrtHalf = 0.7071067811865476;

DecodeFailure failure_text(std::string_view text) {
  return error_to_string(text);
}

}  // namespace

// The library's message, as a corrupt stage.
std::unexpected<common::Error> stage_error(std::string text) {
  return common::fail(common::ErrorKind::corrupt, std::move(text));
}

// Opens the root layer, reads its expression variables, then loads the layer tree with them; each
// step needs the one before, and the first failure ends the open. Errors collected while loading
// the tree do not fail it: they are handed to the stage along with the layers.
common::Result<usdo::Stage> open_stage(const std::shared_ptr<SlotsState>& slots) {
  auto holder = std::make_shared<sdf::LayerStoreHolder>();
  usdo::StageOpenContext context;
  // The resolver handle and the context get the same holder, so both work with one layer store.
  context.resolver = std::make_shared<ar::ResolverHandle>(std::make_shared<SlotsResolver>(slots), holder);
  context.store_cell = holder;
  context.formats = &usdo::file_formats();
  context.linear_interpolation = true;
  context.schema_registry = usd_schemas::lib::generated_registry();
  const sdf::LoadingContext env = context.loading_context();
  auto layer = usdo::open_layer(env, slots->root_identifier);
  if (!layer) return stage_error(layer.error().display());
  auto variables = usdo::layer_expression_variables(*layer);
  if (!variables) return stage_error(variables.error().display());
  auto tree = usdo::load_layer_tree(env, *layer, *variables, context.muted_layers);
  if (!tree) return stage_error(tree.error().display());
  // The context is moved only now, after the loading steps have taken their environment, formats
  // and muted layers from it.
  return usdo::Stage::open(std::move(context), std::move(tree->layers), 0, std::move(tree->errors),
                           std::move(tree->records));
}

namespace {

// A stage metadata field, else the registry's fallback for it.
common::Expected<std::optional<vt::Value>, usdo::Error> metadata_or_fallback(usdo::Stage& stage,
                                                                             std::string_view field) {
  // Three outcomes for the caller to tell apart: an error when the read fails, an empty optional
  // when the field has neither a value nor a fallback, and otherwise the value.
  auto value = usdo::read_stage_metadata(stage, field);
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value) return std::move(*value);
  const auto* def = stage.state().schema_registry->find_field_definition(field);
  if (def == nullptr || !def->fallback) return std::optional<vt::Value>{};
  return std::optional<vt::Value>(*def->fallback);
}

// A failed read counts as not authored.
bool authored(usdo::Stage& stage, std::string_view field) {
  const auto answer = usdo::has_authored_metadata(stage, field);
  return answer && *answer;
}

std::string_view purpose_name(std::uint8_t purpose) {
  switch (purpose) {
    case kPurposeRender:
      return "Render";
    case kPurposeProxy:
      return "Proxy";
    case kPurposeGuide:
      return "Guide";
    default:
      return "Default";
  }
}

// Whether one of the scene's nodes draws something.
bool is_drawable(const Scene& scene) {
  // Only content that a node refers to counts. A points primitive needs at least one position, any
  // other needs at least three indices, and a mesh or splat index beyond its array is passed over
  // instead of read.
  for (const Node& node : scene.nodes) {
    if (node.mesh && *node.mesh < scene.meshes.size())
      for (const Primitive& p : scene.meshes[*node.mesh].primitives)
        if (p.points ? !p.positions.empty() : p.indices.size() > 2) return true;
    if (node.splat_cloud && *node.splat_cloud < scene.splat_clouds.size() &&
        scene.splat_clouds[*node.splat_cloud].size() > 0)
      return true;
  }
  return false;
}

// Texture files through the job-file resolver: a dependency the main
// thread failed to read ends the material's conversion with that failure.
class SlotsTextureFiles final : public TextureFiles {
 public:
  explicit SlotsTextureFiles(std::shared_ptr<SlotsState> slots) : slots_(std::move(slots)) {}
  std::unique_ptr<ar::AssetStream> open_asset(std::string_view resolved_path) override {
    // A failed open becomes a null stream without its reason; take_pending_failure asks the shared
    // slots for a recorded failure.
    auto asset = SlotsResolver(slots_).open_asset(resolved_path);
    if (!asset) return nullptr;
    return std::move(*asset);
  }
  std::optional<DecodeFailure> take_pending_failure() override { return slots_->take_first_failure(); }

 private:
  std::shared_ptr<SlotsState> slots_;
};

}  // namespace

DecodeFailure path_error_to_string(const sdf::PathParseError& error) {
  return error_to_string(
      fmt::format("invalid path {}: {} (at byte {})", error.input, error.reason, error.offset));
}

// ---- framing ----------------------------------------------------------------------------

StageTiming read_stage_timing(usdo::Stage& stage) {
  // Fills in usable numbers whatever the stage holds: a start that is absent or not finite becomes
  // 0, and a rate that is absent, not finite or not positive becomes 24.
  StageTiming timing;
  const auto start = usdo::metadata_as_f64(stage, "startTimeCode");
  timing.time_code = start && std::isfinite(*start) ? *start : 0;
  auto rate = usdo::metadata_as_f64(stage, "timeCodesPerSecond");
  // framesPerSecond is consulted only when timeCodesPerSecond yields no value. A
  // timeCodesPerSecond of 0 therefore ends at 24, even beside a framesPerSecond of 30.
  if (!rate) rate = usdo::metadata_as_f64(stage, "framesPerSecond");
  timing.time_codes_per_second = rate && *rate > 0 && std::isfinite(*rate) ? *rate : 24;
  // Records that a rate was written in the stage, even when its value was unusable and 24 took its
  // place.
  timing.authored = authored(stage, "timeCodesPerSecond") || authored(stage, "framesPerSecond");
  return timing;
}

// True for Z, false for Y or when no value exists at all. A failed read, a value that is not a
// token and a token other than Y or Z are errors, which settle_axis_and_units turns into a note
// and Y.
common::Result<bool> read_up_axis(usdo::Stage& stage) {
  auto value = metadata_or_fallback(stage, "upAxis");
  if (!value) return stage_error(value.error().display());
  if (!*value) return false;
  const auto* token = (*value)->get<VT::Token>();
  if (token == nullptr) return stage_error(fmt::format("expected Token, found {}", (*value)->type_name()));
  if (token->str() == "Y") return false;
  if (token->str() == "Z") return true;
  return stage_error("UpAxis: expected the Token Y or Z");
}

// Runs before the walk: it sets the unit scale that convert_camera reads and creates the scene's
// root node, which build_scene passes to walk_prim.
void settle_axis_and_units(StageImport& import) {
  usdo::Stage& stage = import.stage;
  job::ConversionContext& context = *import.state.context;
  const bool axis_authored = authored(stage, "upAxis");
  bool z_up = false;
  if (const auto axis = read_up_axis(stage)) {
    z_up = *axis;
  } else {
    context.add_note(FeatureCategory::approximated, NoteCode::usd_up_axis_invalid, std::nullopt,
                     "upAxis is neither Y nor Z; Y assumed");
  }
  // An authored but invalid axis must not be reported as authored, since Y was put in its place;
  // its provenance stays assumed.
  const bool axis_valid_authored = axis_authored && read_up_axis(stage).has_value();

  const bool units_authored = authored(stage, "metersPerUnit");
  std::optional<double> units;
  if (auto value = metadata_or_fallback(stage, "metersPerUnit"); value && *value)
    if (const double* d = (*value)->get<VT::Double>()) units = *d;
  Scene& scene = import.state.scene;
  // A fallback from the registry is not enough here: the value has to be authored, a double,
  // positive and finite. Otherwise 0.01 is used and marked as the container's default.
  if (units_authored && units && *units > 0 && std::isfinite(*units)) {
    scene.meters_per_unit = *units;
    scene.unit_provenance = Provenance::authored;
  } else {
    context.add_note(FeatureCategory::approximated, NoteCode::usd_units_assumed, std::nullopt,
                     "metersPerUnit unauthored; 0.01 (centimeters) assumed");
    scene.meters_per_unit = 0.01;
    scene.unit_provenance = Provenance::container_default;
  }

  scene.up_axis = z_up ? Axis::pos_z : Axis::pos_y;
  scene.up_axis_provenance = axis_valid_authored ? Provenance::authored : Provenance::assumed;
  // Read row by row, the matrix sends (x, y, z) to (x, z, -y), so +Z lands on +Y. The node's
  // quaternion below is the same turn, -90 degrees about X, and the two must be changed together.
  scene.basis = z_up ? Mat3d{1, 0, 0, 0, 0, 1, 0, -1, 0} : kIdentity3;

  Node node;
  node.name = "USD stage";
  if (z_up) node.rotation = {-kSqrtHalf, 0, 0, kSqrtHalf};
  const double m = *scene.meters_per_unit;
  import.state.meters_per_unit = m;
  // The axis turn and the unit scale sit together on this one node. With m = 0.01, a length of 100
  // units beneath it becomes 1 metre.
  node.scale = {m, m, m};
  scene.roots = {push_node(import.state, std::move(node))};
}

// Follows the stage's render settings path to that prim's camera relationship and takes the first
// target. If a link is missing or unreadable, the scene's camera_node is left as it was. It has to
// run after the walk, because it looks in the table that convert_camera fills.
void pick_render_camera(StageImport& import) {
  auto value = metadata_or_fallback(import.stage, "renderSettingsPrimPath");
  if (!value || !*value) return;
  auto text = usdo::value::into_string(std::move(**value));
  if (!text) return;
  auto prim = usdo::prim_at_path(import.stage, *text);
  if (!prim) return;
  auto rel_path = prim->path.append_property("camera");
  const usdo::Relationship rel{import.stage, rel_path ? *rel_path : sdf::Path::empty()};
  auto targets = usdo::composition::read_relationship_targets(rel);
  if (!targets || targets->empty()) return;
  const auto& cameras = import.state.camera_table;
  // A target that was not converted into the scene, such as a camera under an excluded root, is
  // not in the table and so is not chosen.
  const auto it = cameras.find(std::string(targets->front().str()));
  if (it != cameras.end()) import.state.scene.camera_node = it->second;
}

// ---- diagnostics ----------------------------------------------------------------------------

void record_diagnostics(StageImport& import) {
  // Works from the stage and the slots held by the import, not from its scene, which build_scene
  // has already moved out on success.
  job::ConversionContext& context = *import.state.context;
  if (auto errors = import.stage.composition_errors()) {
    std::size_t seen = 0;
    for (const pcp::CompositionError& error : errors->errors) {
      // The counter also advances for the errors skipped below, so the cap bounds how many errors
      // are looked at, not just how many notes are added.
      if (seen++ == kMaxCompositionNotes) break;
      // A layer that did not resolve is noted from the resolver's records.
      if (std::holds_alternative<pcp::CompositionError::UnresolvedLayer>(error.v) ||
          std::holds_alternative<pcp::CompositionError::UnresolvedSublayer>(error.v))
        continue;
      const NoteCode code = std::holds_alternative<pcp::CompositionError::ArcCycle>(error.v)
                                ? NoteCode::usd_composition_cycle
                                : NoteCode::usd_composition_error;
      context.add_note(FeatureCategory::unsupported, code, std::nullopt, job::cap_text(error.display()));
    }
  }
  for (const std::string& name : import.slots->missing_names()) {
    std::string lower = name;
    // Lower-casing covers ASCII letters only. Dropping the closing brackets lets a packaged name
    // be judged by its innermost file: "A.usdz[B.USDA]" becomes "a.usdz[b.usda" and matches
    // ".usda". The note itself keeps the name as it was.
    for (char& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    while (lower.ends_with(']')) lower.pop_back();
    const auto ends = [&](std::string_view tail) { return lower.ends_with(tail); };
    // Missing files with other extensions, such as images, get no note from this loop.
    if (lower.size() >= 5 && ends(".mtlx"))
      context.add_note(FeatureCategory::unsupported, NoteCode::usd_missing_mtlx, name, "not provided");
    else if (ends(".usd") || ends(".usda") || ends(".usdc") || ends(".usdz"))
      context.add_note(FeatureCategory::unsupported, NoteCode::usd_missing_layer, name, "not provided");
  }
  for (const std::string& name : import.slots->escaped_names())
    context.add_note(FeatureCategory::unsupported, NoteCode::usd_refused_path, name, "refused");
  for (const std::string& name : import.slots->too_deep_names())
    context.add_note(FeatureCategory::unsupported, NoteCode::usd_text_nesting, name,
                     fmt::format("nesting deeper than {}; not read", kMaxBracketNesting));
}

// ---- the driver ---------------------------------------------------------------------------

namespace {

// A layer stack that flattened past the library's limit was cut there: the
// stage is refused rather than drawn from part of its layers.
std::optional<DecodeFailure> stack_limit_failure(usdo::Stage& stage) {
  // Called once right after the stage opens and again after the import, so that errors reported in
  // between are covered too. If the error list cannot be read, no refusal is made.
  auto errors = stage.composition_errors();
  if (!errors) return std::nullopt;
  for (const pcp::CompositionError& error : errors->errors)
    if (std::holds_alternative<pcp::CompositionError::LayerStackTooLarge>(error.v))
      return DecodeFailure::declined(RefusalReason::oversized, job::cap_text(error.display()));
  return std::nullopt;
}

// The whole import: the stage opened, its roots chosen and walked into the
// scene. The scene, or the pending failure.
DecodeResult<Scene> build_scene(std::shared_ptr<SlotsState> slots,
                                const std::optional<std::string>& selection, const ImportLimits& limits,
                                job::ConversionContext& context, std::optional<StageImport>& held) {
  // Declared outside the block so that the stage outlives the cache scope used for opening it.
  std::optional<usdo::Stage> opened;
  {
    auto scope = ar::current_scoped_cache();
    auto stage = open_stage(slots);
    if (!stage) return std::unexpected(failure_text(stage.error().message));
    opened = std::move(*stage);
  }
  if (auto refused = stack_limit_failure(*opened)) return std::unexpected(std::move(*refused));
  // The timing is read before the stage is moved into the import below; after that move, the stage
  // is reached only through import.stage.
  const StageTiming timing = read_stage_timing(*opened);
  // The import lives in the caller's optional, so it survives an early return from this function.
  // That lets import_stage keep a failed stage or record its diagnostics afterwards.
  StageImport& import = held.emplace(context, std::move(*opened), slots);
  import.state.prim_cap = limits.prims;
  import.state.instance_cap = limits.instances;
  import.time_code = timing.time_code;
  import.animation_time_code = timing.time_code;
  import.time_codes_per_second = timing.time_codes_per_second;
  import.timing_authored = timing.authored;
  import.state.convert_material = stage_material_converter(import.stage, import.time_code);
  import.texture_files = std::make_unique<SlotsTextureFiles>(slots);
  import.state.texture_files = import.texture_files.get();
  // Must come before the walk and before scene.roots is read below, since this call pushes the
  // root node.
  settle_axis_and_units(import);

  // The roots as the listing found them: their paths stand for their names
  // and their flags tell the defined ones, without a second read per root.
  std::vector<usdo::composition::ListedChild> roots;
  {
    auto scope = ar::current_scoped_cache();
    auto listed =
        usdo::composition::read_listed_children(import.stage, sdf::Path::absolute_root(), {0, 0, true});
    if (!listed) return std::unexpected(library_failure(listed.error()));
    roots = std::move(*listed);
  }
  const auto is_root = [&](std::string_view name) {
    return std::any_of(roots.begin(), roots.end(),
                       [&](const usdo::composition::ListedChild& r) { return r.path.name() == name; });
  };

  // A selection that names no root leaves this empty, and the default prim is not tried in its
  // place. With nothing chosen, every defined root that is not a class is kept.
  std::optional<std::string> chosen;
  if (selection) {
    if (is_root(*selection)) chosen = selection;
  } else if (auto d = usdo::default_prim_name(import.stage); d && *d) {
    const std::string name((*d)->str());
    if (is_root(name)) chosen = name;
  }
  // The outcome is reported only when there was a choice to make: a selection was given or the
  // stage has several roots. It may be empty.
  if (selection || roots.size() > 1) context.selected_scene = chosen;

  std::vector<usdo::Prim> kept;
  for (usdo::composition::ListedChild& root : roots) {
    // Undefined prims and classes are dropped without a note; a root left out because another was
    // chosen gets one.
    if (!(root.flags & usdo::PrimFlags::DEFINED)) continue;
    auto specifier = usdo::composition::read_specifier(import.stage, root.path);
    if (!specifier) return std::unexpected(library_failure(specifier.error()));
    if (*specifier && **specifier == vt::Specifier::Class) continue;
    // The name is a view into the root's path, so it must not be used after the path is moved into
    // the kept list.
    if (const std::string_view name = *root.path.name(); chosen && name != *chosen) {
      context.add_note(FeatureCategory::excluded, NoteCode::non_default_scene, name, std::nullopt);
      continue;
    }
    kept.push_back(usdo::Prim{import.stage, std::move(root.path)});
  }

  // Stops at the first root with something drawable for the given purposes. The probe may leave a
  // child listing in probed_children, which the walk below can use.
  const auto any_root = [&](std::span<const std::uint8_t> purposes) {
    for (const usdo::Prim& root : kept)
      if (has_drawable_prim(limits.prims, import.time_code, root, purposes, &import.probed_children))
        return true;
    return false;
  };
  static constexpr std::uint8_t kDefaultRender[] = {kPurposeDefault, kPurposeRender};
  if (!any_root(kDefaultRender)) {
    std::optional<std::uint8_t> fallback;
    // Proxy is tried before guide and the first hit ends the search, so at most one extra purpose
    // is drawn. A stage with both draws only the proxy geometry.
    for (const std::uint8_t p : {kPurposeProxy, kPurposeGuide})
      if (any_root(std::span<const std::uint8_t>(&p, 1))) {
        fallback = p;
        break;
      }
    if (fallback) {
      import.state.drawn_purposes.push_back(*fallback);
      context.add_note(
          FeatureCategory::approximated, NoteCode::usd_purpose_fallback, std::nullopt,
          fmt::format("nothing has default or render purpose; {} purpose drawn", purpose_name(*fallback)));
    }
  }

  // This is the node pushed by settle_axis_and_units, so the roots are walked under its axis turn
  // and scale.
  const Index stage_node = import.state.scene.roots.front();
  for (const usdo::Prim& root : kept) {
    ROVU_TRY(walk_prim(import, root, stage_node, kIdentity4, 0, kPurposeDefault, std::nullopt, true));
    // The probe's listing serves its root's walk only.
    if (import.probed_children && import.probed_children->parent == root.path) import.probed_children.reset();
  }
  // Skins, animation and the render camera wait until every kept root has been walked, as they
  // work on what the walk has gathered. A failure in the walk or in the sampling returns before
  // the later steps.
  assemble_skins(import.state);
  ROVU_TRY(sample_animation(import));
  pick_render_camera(import);

  // Earlier entries are cleared, then choices are copied in the container's order until the cap is
  // reached; the rest are left out of the report.
  context.variants.clear();
  for (const auto& [set, choice] : import.variant_choices) {
    if (context.variants.size() == kReportedVariantChoices) break;
    context.variants.push_back({set, choice});
  }
  // Only the scene is moved out. The stage and the slots stay in the held import for the checks
  // and diagnostics in import_stage.
  return std::move(import.state.scene);
}  // namespace

}  // namespace

namespace {

// What a failed job may still allocate: its report and notes.
constexpr std::uint64_t kReportHeadroom = std::uint64_t{64} << 20;

// Holds a failed import's stage until the process exits, when the memory
// ceiling leaves the report room beside it; frees it otherwise.
void keep_until_exit(std::optional<StageImport>& held) {
  const std::uint64_t ceiling = CeilingAllocator::soft_ceiling();
  // The inner minimum stops the unsigned subtraction from wrapping: a 32 MiB ceiling gives a limit
  // of 0, while a 1 GiB ceiling gives 960 MiB. Above the limit nothing is kept, and the import is
  // freed when the caller's optional goes out of scope.
  if (CeilingAllocator::allocated() > ceiling - std::min(ceiling, kReportHeadroom)) return;
  // Shared by every call in the process, so the lock must be held while the list grows.
  static std::mutex lock;
  static auto* kept = new std::vector<std::unique_ptr<StageImport>>();  // never freed, on purpose
  std::lock_guard guard(lock);
  kept->push_back(std::make_unique<StageImport>(std::move(*held)));
  // The contents now belong to the list; this destroys only the emptied object left behind by the
  // move.
  held.reset();
}

}  // namespace

// Runs build_scene, then settles which result counts, in a fixed order: a failure recorded in the
// slots, the build's own failure, a layer stack over the limit, nothing drawable, and last a
// failed validation. Notes from the diagnostics are added only once the first three are ruled out.
DecodeResult<Scene> import_stage(std::shared_ptr<SlotsState> slots,
                                 const std::optional<std::string>& selection, const ImportLimits& limits,
                                 job::ConversionContext& context, bool keep_failed_stage) {
  // This scope spans the whole import; build_scene takes further ones inside it for opening the
  // stage and listing the roots.
  auto outer_scope = ar::current_scoped_cache();
  std::optional<StageImport> held;
  DecodeResult<Scene> pending = build_scene(slots, selection, limits, context, held);

  // A failed dependency read outranks the build's result, even a success, because a scene built
  // without that file may be incomplete.
  if (auto failure = slots->take_first_failure()) return std::unexpected(std::move(*failure));
  if (!pending) {
    // There is something to keep only if the build got far enough to create the import; a stage
    // that failed to open leaves this empty.
    if (held && keep_failed_stage) keep_until_exit(held);
    return pending;
  }
  if (held)
    if (auto refused = stack_limit_failure(held->stage)) return std::unexpected(std::move(*refused));
  if (held) record_diagnostics(*held);
  // Checked after the diagnostics, so the notes on missing layers are already in the context when
  // the import is declined.
  if (!is_drawable(*pending)) {
    // An empty scene with unresolved names is declined as needing its dependencies, since
    // providing them might give it geometry. Only when nothing is missing is the stage itself
    // reported as having nothing to draw.
    if (!slots->missing_is_empty())
      return std::unexpected(DecodeFailure::declined(
          RefusalReason::dependency_required, "nothing drawable; layers or packages were not provided"));
    return std::unexpected(
        DecodeFailure::declined(RefusalReason::no_renderable_geometry, "nothing drawable after exclusions"));
  }
  // Validation comes last and sees the finished scene; its failure is returned in place of the
  // scene.
  ROVU_TRY(validate(*pending));
  return pending;
}

}  // namespace rovuvirod::scene::usd_in
