// Strict reading of a report from a JSON value: unknown members are refused,
// required members must be present, optional ones may be missing or null,
// counts are non-negative integers, reals any number.
#include <nlohmann/json.hpp>

#include <initializer_list>

#include "report/report_json.h"

namespace rovuvirod::scene::job {
namespace {

using Json = nlohmann::json;

// Thrown inside the reader only; read_wire_report turns it into its one text.
struct Mismatch {};

// Marked noreturn because callers go on without an else: enumeration dereferences its parse result
// right after the check, and required its iterator. The throw unwinds through whatever has been
// built so far, so a half-read report is dropped by its destructors.
[[noreturn]] void mismatch() {
  throw Mismatch{};
}

// An object whose members are all among `allowed`.
const Json& object(const Json& v, std::initializer_list<std::string_view> allowed) {
  // Hands the same value back so a caller can check and bind it in one expression. The reference
  // points into the caller's value, which has to outlive it.
  if (!v.is_object()) mismatch();
  for (const auto& [key, value] : v.items()) {
    bool known = false;
    for (auto name : allowed) known = known || key == name;
    if (!known) mismatch();
  }
  return v;
}

// Checks presence alone. A null member comes back as a value, and the typed reader around the call
// then refuses it, since null is neither a number, a string, a flag, an array nor an object.
const Json& required(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) mismatch();
  return *it;
}

// Missing and null are both absent.
const Json* optional(const Json& obj, const char* key) {
  // The pointer aims into obj, so it stays usable while the value being read lives. Callers test
  // it before reading, which leaves the field at its default when the member is absent.
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Tests the stored number type, not the amount: 7 parsed from text is held as unsigned and passes,
// while -7 and 7.0 mismatch. A value built in code from a signed int mismatches too, even when
// positive, so writers have to store uint64_t as ValueBuilder::u64 does.
uint64_t count(const Json& v) {
  if (!v.is_number_unsigned()) mismatch();
  return v.get<uint64_t>();
}

uint32_t count32(const Json& v) {
  uint64_t n = count(v);
  // Checked before the cast, which would otherwise wrap: 4294967295 passes, while 4294967296 would
  // become 0.
  if (n > UINT32_MAX) mismatch();
  return static_cast<uint32_t>(n);
}

// An integer is accepted and converted, so 24 reads as 24.0. Null is not a number here; an
// optional real has to go through optional first.
double real(const Json& v) {
  if (!v.is_number()) mismatch();
  return v.get<double>();
}

std::string text(const Json& v) {
  if (!v.is_string()) mismatch();
  return v.get<std::string>();
}

bool flag(const Json& v) {
  if (!v.is_boolean()) mismatch();
  return v.get<bool>();
}

Vec3 vec3(const Json& v) {
  // The size is checked before indexing, so a shorter array mismatches instead of being read past
  // its end, and a longer one is not silently cut.
  if (!v.is_array() || v.size() != 3) mismatch();
  return {real(v[0]), real(v[1]), real(v[2])};
}

// The names table decides what is accepted; a string it does not know mismatches rather than
// falling back to a default value.
template <class E, std::size_t N>
E enumeration(const Json& v, const EnumNames<E, N>& names) {
  auto value = names.parse(text(v));
  if (!value) mismatch();
  return *value;
}

// Keeps the order and any duplicates of the array, and an empty array gives an empty vector. One
// bad element throws out of the loop and so refuses the whole report.
template <class T, class F>
std::vector<T> list(const Json& v, F&& read) {
  if (!v.is_array()) mismatch();
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(read(e));
  return out;
}

StartView start_view(const Json& v) {
  const Json& o = object(v, {"fovDeg", "position", "target"});
  return {real(required(o, "fovDeg")), vec3(required(o, "position")), vec3(required(o, "target"))};
}

// A missing start, eye or collisionGrid leaves that optional empty. The writer uses both forms, a
// null for start and no key at all for the other two, and both end up the same here.
WirePresentation presentation(const Json& v) {
  const Json& o = object(v, {"class", "basis", "start", "eye", "collisionGrid"});
  WirePresentation p;
  p.presentation_class = enumeration(required(o, "class"), kPresentationClassNames);
  p.basis = enumeration(required(o, "basis"), kPresentationBasisNames);
  if (const Json* s = optional(o, "start")) p.start = start_view(*s);
  if (const Json* e = optional(o, "eye")) p.eye = vec3(*e);
  if (const Json* g = optional(o, "collisionGrid")) {
    // Once the grid is present it has to be whole: all four members are required, and a partial
    // grid refuses the report instead of being skipped.
    const Json& go = object(*g, {"bufferView", "cellSize", "dims", "origin"});
    CollisionGrid grid;
    grid.buffer_view = count(required(go, "bufferView"));
    grid.cell_size = real(required(go, "cellSize"));
    const Json& dims = required(go, "dims");
    // Not read with vec3, because the dims are counts: 4.5 or -1 has to mismatch.
    if (!dims.is_array() || dims.size() != 3) mismatch();
    grid.dims = {count(dims[0]), count(dims[1]), count(dims[2])};
    grid.origin = vec3(required(go, "origin"));
    p.collision_grid = grid;
  }
  return p;
}

// All nine members are required even when zero, so a writer may not leave out an empty count.
// shDegree goes through count32 because it lands in a 32-bit field.
WireCounts counts(const Json& v) {
  const Json& o = object(v, {"drawCalls", "nodes", "points", "shDegree", "splats", "textureMaxPx", "textures",
                             "triangles", "vertices"});
  WireCounts c;
  c.draw_calls = count(required(o, "drawCalls"));
  c.nodes = count(required(o, "nodes"));
  c.points = count(required(o, "points"));
  c.sh_degree = count32(required(o, "shDegree"));
  c.splats = count(required(o, "splats"));
  c.texture_max_px = count(required(o, "textureMaxPx"));
  c.textures = count(required(o, "textures"));
  c.triangles = count(required(o, "triangles"));
  c.vertices = count(required(o, "vertices"));
  return c;
}

std::vector<FeatureCount> features(const Json& v) {
  // Entries are taken as they come: a feature named twice gives two entries, and no sorting is
  // done here.
  return list<FeatureCount>(v, [](const Json& e) {
    const Json& o = object(e, {"feature", "count"});
    auto feature = feature_from_name(text(required(o, "feature")));
    if (!feature) mismatch();
    return FeatureCount{*feature, count(required(o, "count"))};
  });
}

Timings timings(const Json& v) {
  const Json& o = object(v, {"peakBytes", "phases"});
  Timings t;
  t.peak_bytes = count(required(o, "peakBytes"));
  t.phases = list<Phase>(required(o, "phases"), [](const Json& e) {
    const Json& p = object(e, {"phase", "ms", "peakBytes"});
    return Phase{text(required(p, "phase")), real(required(p, "ms")), count(required(p, "peakBytes"))};
  });
  return t;
}

// Keeps absent apart from zero: a missing or null count stays empty, while a written 0 comes back
// as 0.
std::optional<uint64_t> optional_count(const Json& o, const char* key) {
  if (const Json* v = optional(o, key)) return count(*v);
  return std::nullopt;
}

// Fills the report in place and returns it only when every member has been read; any mismatch on
// the way frees it.
std::unique_ptr<ConvertedReport> converted(const Json& v) {
  // This list has to hold each key that put_converted writes. A member added to the writer but not
  // here would make this reader refuse the reports written with it.
  const Json& o = object(v, {"version",     "outcome",      "family",       "kind",        "presentation",
                             "bounds",      "dimensions",   "upAxis",       "animation",   "counts",
                             "excluded",    "approximated", "unsupported",  "synthesized", "textures",
                             "mergedParts", "selection",    "originOffset", "antiAliased", "timings"});
  auto r = std::make_unique<ConvertedReport>();
  // Any 32-bit version is taken; the number is stored and not compared with anything.
  r->version = count32(required(o, "version"));
  r->outcome = enumeration(required(o, "outcome"), kOutcomeNames);
  // The refusal reader makes the opposite test, so the outcome decides the form and no value can
  // be read as both.
  if (r->outcome != Outcome::ok && r->outcome != Outcome::partial) mismatch();
  if (const Json* f = optional(o, "family")) r->family = enumeration(*f, kFamilyNames);
  r->kind = enumeration(required(o, "kind"), kSceneKindNames);
  r->presentation = presentation(required(o, "presentation"));

  const Json& b = object(required(o, "bounds"), {"center", "radius", "robust", "yawRadius"});
  r->bounds.center = vec3(required(b, "center"));
  r->bounds.radius = real(required(b, "radius"));
  if (const Json* x = optional(b, "robust")) r->bounds.robust = flag(*x);
  if (const Json* x = optional(b, "yawRadius")) r->bounds.yaw_radius = real(*x);

  const Json& d = object(required(o, "dimensions"), {"size", "metersPerUnit"});
  r->dimensions.size = vec3(required(d, "size"));
  if (const Json* x = optional(d, "metersPerUnit")) r->dimensions.meters_per_unit = real(*x);

  const Json& u = object(required(o, "upAxis"), {"source", "value", "fileValue"});
  r->up_axis.source = enumeration(required(u, "source"), kUpAxisSourceNames);
  r->up_axis.value = enumeration(required(u, "value"), kUpAxisNames);
  if (const Json* x = optional(u, "fileValue")) r->up_axis.file_value = enumeration(*x, kUpAxisNames);

  const Json& a = object(required(o, "animation"), {"clips", "clipsOmitted", "fps", "fpsSource"});
  r->animation.clips = list<Clip>(required(a, "clips"), [](const Json& e) {
    const Json& c = object(e, {"name", "seconds"});
    return Clip{text(required(c, "name")), real(required(c, "seconds"))};
  });
  // The key spellings differ between lists, clipsOmitted here but missing_omitted and
  // variants_omitted below. They have to match the writer exactly, since another spelling counts
  // as an unknown member.
  r->animation.clips_omitted = optional_count(a, "clipsOmitted");
  if (const Json* x = optional(a, "fps")) r->animation.fps = real(*x);
  r->animation.fps_source = enumeration(required(a, "fpsSource"), kFpsSourceNames);

  const Json& c = object(required(o, "counts"), {"after", "before"});
  r->counts.after = counts(required(c, "after"));
  r->counts.before = counts(required(c, "before"));

  r->excluded = features(required(o, "excluded"));
  r->approximated = features(required(o, "approximated"));
  r->unsupported = features(required(o, "unsupported"));
  r->synthesized = features(required(o, "synthesized"));

  const Json& t = object(required(o, "textures"), {"relocated", "missing", "missing_omitted"});
  r->textures.relocated = list<RelocatedTexture>(required(t, "relocated"), [](const Json& e) {
    const Json& x = object(e, {"found", "reference", "via"});
    return RelocatedTexture{text(required(x, "found")), text(required(x, "reference")),
                            text(required(x, "via"))};
  });
  r->textures.missing = list<MissingTexture>(required(t, "missing"), [](const Json& e) {
    const Json& x = object(e, {"blocked", "reference"});
    return MissingTexture{flag(required(x, "blocked")), text(required(x, "reference"))};
  });
  r->textures.missing_omitted = optional_count(t, "missing_omitted");

  const Json& m = object(required(o, "mergedParts"), {"after", "before"});
  // Filled by position, after then before. Both are counts, so swapping the struct's members would
  // swap the numbers without a compile error.
  r->merged_parts = {count(required(m, "after")), count(required(m, "before"))};

  const Json& s = object(required(o, "selection"), {"scene", "variants", "variants_omitted"});
  if (const Json* x = optional(s, "scene")) r->selection.scene = text(*x);
  r->selection.variants = list<Variant>(required(s, "variants"), [](const Json& e) {
    const Json& x = object(e, {"choice", "set"});
    return Variant{text(required(x, "choice")), text(required(x, "set"))};
  });
  r->selection.variants_omitted = optional_count(s, "variants_omitted");

  r->origin_offset = vec3(required(o, "originOffset"));
  if (const Json* x = optional(o, "antiAliased")) r->anti_aliased = flag(*x);
  r->timings = timings(required(o, "timings"));
  return r;
}

// Family, reason and detail may each be absent, so the shortest refusal is a version, an outcome
// and its timings.
RefusalReport refusal(const Json& v) {
  const Json& o = object(v, {"version", "outcome", "family", "reason", "detail", "timings"});
  RefusalReport r;
  r.version = count32(required(o, "version"));
  r.outcome = enumeration(required(o, "outcome"), kOutcomeNames);
  if (r.outcome == Outcome::ok || r.outcome == Outcome::partial) mismatch();
  if (const Json* f = optional(o, "family")) r.family = enumeration(*f, kFamilyNames);
  if (const Json* x = optional(o, "reason")) r.reason = enumeration(*x, kRefusalReasonNames);
  if (const Json* x = optional(o, "detail")) r.detail = text(*x);
  r.timings = timings(required(o, "timings"));
  return r;
}

}  // namespace

// Both attempts read the value through const references, so the second sees it unchanged after the
// first has failed. Mismatch is the one exception caught; others, such as a failed allocation,
// pass through to the caller.
common::Result<WireReport> read_wire_report(nlohmann::json value) {
  try {
    return WireReport(converted(value));
  } catch (const Mismatch&) {
  }
  try {
    return WireReport(refusal(value));
  } catch (const Mismatch&) {
  }
  return common::fail(common::ErrorKind::corrupt,
                      "data did not match any variant of untagged enum WireReport");
}

}  // namespace rovuvirod::scene::job
