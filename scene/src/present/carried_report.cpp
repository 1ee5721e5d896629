/*
 * Takes the report out of a proxy's glTF JSON, parses it and returns it only once its values hold
 * together and agree with the scene. Control runs from the JSON lookup to the wire reader and then
 * to a chain of checks that stops at the first failure. The last check compares the binary grid
 * attachment with the grid the report describes. No state is kept between calls, and the caller's
 * document is left unchanged.
 */
#include "present/carried_report.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <set>

#include "report/report_build.h"
#include "report/report_json.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/scene/context.h"

namespace rovuvirod::scene::present {
namespace {

using job::ConvertedReport;
using job::Vec3;

bool finite(const Vec3& v) {
  return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Finite but huge coordinates may overflow to infinity here, which then fails the callers' `<=`
// limits.
double distance(const Vec3& a, const Vec3& b) {
  double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// An empty list passes; a zero count or a feature listed twice fails.
bool features_ok(const std::vector<job::FeatureCount>& list) {
  std::set<job::Feature> seen;
  for (const auto& f : list)
    if (f.count == 0 || !seen.insert(f.feature).second) return false;
  return true;
}

bool within_caps(const ConvertedReport& r) {
  for (const auto* list : {&r.excluded, &r.approximated, &r.unsupported, &r.synthesized})
    if (!features_ok(*list)) return false;
  if (r.textures.missing.size() > 256 || r.textures.relocated.size() > 256 ||
      r.selection.variants.size() > 256)
    return false;
  auto short_text = [](const std::string& s) { return s.size() <= job::kTextCap; };
  if (r.selection.scene && !short_text(*r.selection.scene)) return false;
  for (const auto& v : r.selection.variants)
    if (!short_text(v.choice) || !short_text(v.set)) return false;
  for (const auto& t : r.textures.relocated)
    if (!short_text(t.found) || !short_text(t.reference) || !short_text(t.via)) return false;
  for (const auto& t : r.textures.missing)
    if (!short_text(t.reference)) return false;
  // The size is measured on the report written out again, not on the JSON that was carried. The
  // cheaper list and name checks come first.
  std::string text;
  job::write_converted_report(r, text);
  return text.size() <= job::kReportLimit;
}

// The first failed check's message, none when the report can be trusted.
std::optional<std::string> failed_check(const ConvertedReport& r, const ProxyScene& scene) {
  // The radius is checked first because later limits are multiples of it: with radius 2 the eye
  // may lie 8 from the centre and the start view 200. Comparisons are written as `!(x > 0)` so
  // that NaN fails them too.
  const double radius = r.bounds.radius;
  if (r.version != 1 || !finite(r.bounds.center) || !std::isfinite(radius) || !(radius > 0) ||
      !(radius < 1e12))
    return "framing sphere";
  if (r.bounds.yaw_radius) {
    double yaw = *r.bounds.yaw_radius;
    // The limit has a floor for small scenes: radius 0.5 allows 2000, radius 3 allows 6000.
    if (!std::isfinite(yaw) || !(yaw > 0) || !(yaw <= 2000 * std::max(1.0, radius))) return "yaw radius";
  }
  if (r.up_axis.file_value && r.up_axis.source != job::UpAxisSource::override_) return "up axis";
  // Zero is allowed, so a flat scene passes.
  for (double s : r.dimensions.size)
    if (!std::isfinite(s) || !(s >= 0) || !(s <= 1e12)) return "size";
  if (r.dimensions.meters_per_unit &&
      (!std::isfinite(*r.dimensions.meters_per_unit) || !(*r.dimensions.meters_per_unit > 0)))
    return "meters per unit";
  const auto& p = r.presentation;
  if (p.eye && (!finite(*p.eye) || !(distance(*p.eye, r.bounds.center) <= 4 * radius)))
    return "eye outside the framing";
  if (p.start) {
    const auto& s = *p.start;
    if (!std::isfinite(s.fov_deg) || !(s.fov_deg > 0) || !(s.fov_deg < 180) || !finite(s.position) ||
        !finite(s.target) || !(distance(s.position, r.bounds.center) <= 100 * radius) ||
        !(distance(s.target, r.bounds.center) <= 100 * radius))
      return "start view";
  }
  if (p.collision_grid) {
    const auto& g = *p.collision_grid;
    bool dims_ok = true;
    for (uint64_t d : g.dims) dims_ok = dims_ok && d >= 1 && d <= 1024;
    if (!finite(g.origin) || !std::isfinite(g.cell_size) || !(g.cell_size > 0) || !dims_ok)
      return "collision grid placement";
  }
  if (!finite(r.origin_offset)) return "origin offset";
  if (!within_caps(r)) return "lists or names past the report caps";
  // A scene without an offset counts as zero. The match is exact, with no tolerance.
  Vec3 offset = scene.origin_offset.value_or(Vec3{});
  for (int i = 0; i < 3; ++i)
    if (!(offset[i] == r.origin_offset[i]))
      return "the scene's origin offset disagrees with the carried report";
  if (p.collision_grid) {
    // An unset callback counts the same as a missing attachment.
    auto bytes = scene.attachment ? scene.attachment("collisionGrid") : std::nullopt;
    if (!bytes) return "the carried collision grid has no attachment";
    if (auto grid = read_collision_grid(*bytes, *p.collision_grid); !grid) return grid.error().message;
  }
  return std::nullopt;
}

// The result converts to both `Result` and `Status`, so both public functions can return it.
std::unexpected<common::Error> untrusted(std::string message) {
  return common::fail(common::ErrorKind::corrupt, std::move(message));
}

}  // namespace

common::Result<std::unique_ptr<ConvertedReport>> read_carried_report(const nlohmann::json& document,
                                                                     const ProxyScene& scene) {
  // Stays null if any step of the path is absent or not an object, so a report of the wrong JSON
  // type is `not_found`, not `corrupt`.
  const nlohmann::json* carried = nullptr;
  if (document.is_object()) {
    auto asset = document.find("asset");
    if (asset != document.end() && asset->is_object()) {
      auto extras = asset->find("extras");
      if (extras != asset->end() && extras->is_object()) {
        auto report = extras->find("rovuvirod");
        if (report != extras->end() && report->is_object()) carried = &*report;
      }
    }
  }
  if (carried == nullptr) return common::fail(common::ErrorKind::not_found, "the proxy carries no report");

  // The copy lets the default be filled in and the value be moved into the reader while `document`
  // stays const. Only an absent `blocked` is set; one of the wrong type is left for the reader to
  // judge.
  nlohmann::json copy = *carried;
  if (auto textures = copy.find("textures"); textures != copy.end() && textures->is_object()) {
    if (auto missing = textures->find("missing"); missing != textures->end() && missing->is_array())
      for (auto& entry : *missing)
        if (entry.is_object() && !entry.contains("blocked")) entry["blocked"] = false;
  }
  auto read = job::read_wire_report(std::move(copy));
  if (!read) return untrusted("the carried report does not read: " + read.error().message);
  auto* converted = std::get_if<std::unique_ptr<ConvertedReport>>(&*read);
  if (converted == nullptr) return untrusted("the carried report is a refusal");
  if (auto message = failed_check(**converted, scene)) return untrusted(*message);
  return std::move(*converted);
}

// The layout is a 104-byte header, a table of 16-bit entries, padding to a multiple of 8, then m
// blocks of 64 bytes. Dims 20, 8, 9 give bricks 3, 1, 2, so b = 6 and p = 120; with m = 2 the
// attachment must be exactly 248 bytes.
common::Status read_collision_grid(std::span<const uint8_t> bytes, const job::CollisionGrid& grid) {
  common::ByteReader r(bytes);
  // The length test must come first: it keeps the comparison and the fixed header reads, which end
  // at byte 104, inside the data.
  if (bytes.size() < 104 || std::memcmp(bytes.data(), kCollisionGridMagic, 4) != 0)
    return untrusted("not a collision grid");
  if (r.u16(4) != 1 || r.u16(6) != 8) return untrusted("collision grid version or brick edge");
  uint64_t dims[3], bricks[3];
  bool dims_ok = true;
  for (int i = 0; i < 3; ++i) {
    dims[i] = r.u32(8 + 4 * i);
    bricks[i] = r.u32(20 + 4 * i);
    dims_ok = dims_ok && dims[i] >= 1 && dims[i] <= 1024 && bricks[i] == (dims[i] + 7) / 8 &&
              dims[i] == grid.dims[i];
  }
  // Each dim is already at most 1024 when the product is formed, so it cannot overflow 64 bits.
  if (!dims_ok || dims[0] * dims[1] * dims[2] > 16777216) return untrusted("collision grid dims");
  uint64_t b = bricks[0] * bricks[1] * bricks[2];
  uint64_t m = r.u32(32);
  uint64_t p = r.u32(36);
  // The length cap is what b = m = 49152 gives: 98408 + 3145728 = 3244136.
  if (b > 49152 || m > b || p != (104 + 2 * b + 7) / 8 * 8 || bytes.size() > 3244136 ||
      bytes.size() != p + 64 * m)
    return untrusted("collision grid brick table or length");
  double floats[8];
  bool floats_ok = true;
  // Reading stops at the first non-finite value, and the test below then fails before using the
  // unread ones. Origin and cell size must equal the report's exactly; the last four values need
  // only be finite.
  for (int i = 0; i < 8; ++i) floats_ok = floats_ok && std::isfinite(floats[i] = r.f64(40 + 8 * i));
  if (!floats_ok ||
      !(floats[0] == grid.origin[0] && floats[1] == grid.origin[1] && floats[2] == grid.origin[2]) ||
      !(floats[3] > 0) || floats[3] != grid.cell_size)
    return untrusted("collision grid origin, cell or eye");
  for (uint64_t i = 0; i < b; ++i) {
    // 65535 passes whatever m is; as m is at most 49152, it cannot be mistaken for an entry in
    // range.
    uint16_t entry = r.u16(104 + 2 * i);
    if (entry != 65535 && entry > m) return untrusted("collision grid brick table entry");
  }
  // The length checks above keep every read inside.
  if (r.truncated()) return untrusted("collision grid brick table or length");
  return {};
}

}  // namespace rovuvirod::scene::present
