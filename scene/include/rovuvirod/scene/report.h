// The report documents: ConvertedReport for a run that converted, and
// RefusalReport for one that declined, found its source corrupt or faulted.
// Records keep their members in declaration order, which is the member order
// of the JSON text form.
//
// The report module (src/report/) builds them from the conversion context,
// writes them and reads them back; they stay in namespace `job`, whose
// answer they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/scene/enum_names.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/scene/job.h"
#include "rovuvirod/scene/notes.h"

namespace rovuvirod::scene::job {

inline constexpr uint32_t kReportVersion = 1;

enum class Outcome : uint8_t { ok, partial, declined, corrupt, panic };
enum class SceneKind : uint8_t { mesh, points, splat };
enum class PresentationBasis : uint8_t {
  fallback,
  interior_mesh,
  interior_splat,
  footprint,
  thin_extent,
  override_
};
enum class UpAxisSource : uint8_t { authored, hinted, assumed, override_ };
enum class FpsSource : uint8_t { authored, inferred, none };

inline constexpr EnumNames<Outcome, 5> kOutcomeNames{{"ok", "partial", "declined", "corrupt", "panic"}};
inline constexpr EnumNames<SceneKind, 3> kSceneKindNames{{"mesh", "points", "splat"}};
inline constexpr EnumNames<PresentationBasis, 6> kPresentationBasisNames{
    {"fallback", "interior_mesh", "interior_splat", "footprint", "thin_extent", "override"}};
inline constexpr EnumNames<UpAxisSource, 4> kUpAxisSourceNames{{"authored", "hinted", "assumed", "override"}};
inline constexpr EnumNames<FpsSource, 3> kFpsSourceNames{{"authored", "inferred", "none"}};

inline std::string_view name(Outcome v) {
  return kOutcomeNames.name(v);
}
inline std::string_view name(SceneKind v) {
  return kSceneKindNames.name(v);
}
inline std::string_view name(PresentationBasis v) {
  return kPresentationBasisNames.name(v);
}
inline std::string_view name(UpAxisSource v) {
  return kUpAxisSourceNames.name(v);
}
inline std::string_view name(FpsSource v) {
  return kFpsSourceNames.name(v);
}

// One phase run: its name, its duration and the allocator's peak after it.
struct Phase {
  std::string phase;
  double ms = 0;
  uint64_t peak_bytes = 0;
};

struct CollisionGrid {
  uint64_t buffer_view = 0;
  double cell_size = 0;
  std::array<uint64_t, 3> dims{};
  Vec3 origin{};
};

struct WirePresentation {
  PresentationClass presentation_class = PresentationClass::object;  // "class"
  PresentationBasis basis = PresentationBasis::fallback;
  std::optional<StartView> start;
  std::optional<Vec3> eye;
  std::optional<CollisionGrid> collision_grid;
};

struct WireBounds {
  Vec3 center{};
  double radius = 0;
  std::optional<bool> robust;
  std::optional<double> yaw_radius;
};

struct Dimensions {
  Vec3 size{};
  std::optional<double> meters_per_unit;
};

struct WireUpAxis {
  UpAxisSource source = UpAxisSource::assumed;
  UpAxis value = UpAxis::pos_y;
  std::optional<UpAxis> file_value;
};

struct WireCounts {
  uint64_t draw_calls = 0;
  uint64_t nodes = 0;
  uint64_t points = 0;
  uint32_t sh_degree = 0;
  uint64_t splats = 0;
  uint64_t texture_max_px = 0;
  uint64_t textures = 0;
  uint64_t triangles = 0;
  uint64_t vertices = 0;
};

struct CountsPair {
  WireCounts after;
  WireCounts before;
};

struct FeatureCount {
  Feature feature = Feature::lod_sibling;
  uint64_t count = 0;
};

struct MergedParts {
  uint64_t after = 0;
  uint64_t before = 0;
};

struct RelocatedTexture {
  std::string found;
  std::string reference;
  std::string via;
};

struct MissingTexture {
  bool blocked = false;
  std::string reference;
};

struct WireTextures {
  std::vector<RelocatedTexture> relocated;
  std::vector<MissingTexture> missing;
  std::optional<uint64_t> missing_omitted;
};

struct Variant {
  std::string choice;
  std::string set;
};

struct WireSelection {
  std::optional<std::string> scene;
  std::vector<Variant> variants;
  std::optional<uint64_t> variants_omitted;
};

struct Clip {
  std::string name;
  double seconds = 0;
};

struct WireAnimation {
  std::vector<Clip> clips;
  std::optional<uint64_t> clips_omitted;
  std::optional<double> fps;
  FpsSource fps_source = FpsSource::none;
};

struct Timings {
  uint64_t peak_bytes = 0;
  std::vector<Phase> phases;
};

struct ConvertedReport {
  uint32_t version = kReportVersion;
  Outcome outcome = Outcome::ok;
  std::optional<Family> family;
  SceneKind kind = SceneKind::mesh;
  WirePresentation presentation;
  WireBounds bounds;
  Dimensions dimensions;
  WireUpAxis up_axis;
  WireAnimation animation;
  CountsPair counts;
  std::vector<FeatureCount> excluded;
  std::vector<FeatureCount> approximated;
  std::vector<FeatureCount> unsupported;
  std::vector<FeatureCount> synthesized;
  WireTextures textures;
  MergedParts merged_parts;
  WireSelection selection;
  Vec3 origin_offset{};
  std::optional<bool> anti_aliased;
  Timings timings;
};

struct RefusalReport {
  uint32_t version = kReportVersion;
  Outcome outcome = Outcome::declined;
  std::optional<Family> family;
  std::optional<RefusalReason> reason;
  std::optional<std::string> detail;
  Timings timings;
};

// Either report; its serialised form is exactly the object of the record held.
using WireReport = std::variant<std::unique_ptr<ConvertedReport>, RefusalReport>;

// Appends the compact JSON text of a report (members in declaration order).
void write_converted_report(const ConvertedReport& report, std::string& out);
void write_refusal_report(const RefusalReport& report, std::string& out);

// The report line of standard output, without its line feed.
std::string scene_report_write(const WireReport& report);

}  // namespace rovuvirod::scene::job
