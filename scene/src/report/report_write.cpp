// Both written forms of the reports come from one description of their
// members, in declaration order: the text form writes them in that order,
// the value form files them into objects that sort their keys.
#include <nlohmann/json.hpp>

#include <cmath>
#include <vector>

#include "report/report_json.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/scene/report.h"

namespace rovuvirod::scene::job {
namespace {

// The JsonWriter interface, building a value instead of text.
class ValueBuilder {
 public:
  // Opening a container stores an empty one at its final place and makes it the target of the
  // values that follow, until the matching end call.
  ValueBuilder& begin_object() { return open(nlohmann::json::object()); }
  ValueBuilder& begin_array() { return open(nlohmann::json::array()); }
  ValueBuilder& end_object() { return close(); }
  ValueBuilder& end_array() { return close(); }
  // Remembered until the next value is placed in an object, and copied because the view may not
  // last that long. It is not cleared after use, so a second value without a new key would
  // overwrite the first.
  ValueBuilder& key(std::string_view name) {
    key_ = std::string(name);
    return *this;
  }
  ValueBuilder& string(std::string_view v) { return put(std::string(v)); }
  ValueBuilder& boolean(bool v) { return put(v); }
  ValueBuilder& null() { return put(nullptr); }
  ValueBuilder& u64(uint64_t v) { return put(v); }
  // JSON has no NaN or infinity, so such a number is stored as null already in the value.
  ValueBuilder& f64(double v) { return std::isfinite(v) ? put(v) : put(nullptr); }

  // Moves the tree out and ends the builder's use. Call it after the outermost container is
  // closed, since open containers are held as pointers into root_.
  nlohmann::json take() { return std::move(root_); }

 private:
  ValueBuilder& put(nlohmann::json v) {
    place(std::move(v));
    return *this;
  }
  // Puts a value where the open container wants it and returns its address there. For key("a"),
  // begin_array, u64(1): the array is stored under "a" and its address pushed, then 1 is appended
  // to that array.
  nlohmann::json* place(nlohmann::json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      // Appending may move the array's elements, yet no pointer on the stack goes stale: the array
      // is itself the top, so none of its elements is open at that moment.
      top.push_back(std::move(v));
      return &top.back();
    }
    return &(top[key_] = std::move(v));
  }
  // Stores first and pushes second, because place looks at the top of the stack to find the
  // parent.
  ValueBuilder& open(nlohmann::json v) {
    stack_.push_back(place(std::move(v)));
    return *this;
  }
  // Does not check whether an object or an array is being closed; the calls have to pair up, and a
  // close without an open would pop an empty stack.
  ValueBuilder& close() {
    stack_.pop_back();
    return *this;
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
};

template <class Sink>
void put_vec3(Sink& s, const Vec3& v) {
  s.begin_array();
  for (double x : v) s.f64(x);
  s.end_array();
}

// The caller has already written the key, so an absent start still has to produce a value, here
// null.
template <class Sink>
void put_start(Sink& s, const std::optional<StartView>& start) {
  if (!start) {
    s.null();
    return;
  }
  s.begin_object().key("fovDeg").f64(start->fov_deg).key("position");
  put_vec3(s, start->position);
  s.key("target");
  put_vec3(s, start->target);
  s.end_object();
}

template <class Sink>
void put_presentation(Sink& s, const WirePresentation& p) {
  s.begin_object()
      .key("class")
      .string(name(p.presentation_class))
      .key("basis")
      .string(name(p.basis))
      .key("start");
  put_start(s, p.start);
  // Here the key itself is conditional: an absent eye or grid leaves no trace in the output,
  // unlike start.
  if (p.eye) {
    s.key("eye");
    put_vec3(s, *p.eye);
  }
  if (p.collision_grid) {
    const CollisionGrid& g = *p.collision_grid;
    s.key("collisionGrid")
        .begin_object()
        .key("bufferView")
        .u64(g.buffer_view)
        .key("cellSize")
        .f64(g.cell_size);
    s.key("dims").begin_array();
    // Written as integers because the reader takes dims through count, which refuses reals.
    for (uint64_t d : g.dims) s.u64(d);
    s.end_array().key("origin");
    put_vec3(s, g.origin);
    s.end_object();
  }
  s.end_object();
}

// Zero counts are written too, since the reader requires all nine members.
template <class Sink>
void put_counts(Sink& s, const WireCounts& c) {
  s.begin_object()
      .key("drawCalls")
      .u64(c.draw_calls)
      .key("nodes")
      .u64(c.nodes)
      .key("points")
      .u64(c.points)
      .key("shDegree")
      .u64(c.sh_degree)
      .key("splats")
      .u64(c.splats)
      .key("textureMaxPx")
      .u64(c.texture_max_px)
      .key("textures")
      .u64(c.textures)
      .key("triangles")
      .u64(c.triangles)
      .key("vertices")
      .u64(c.vertices)
      .end_object();
}

template <class Sink>
void put_features(Sink& s, const std::vector<FeatureCount>& list) {
  s.begin_array();
  for (const auto& f : list)
    s.begin_object().key("feature").string(name(f.feature)).key("count").u64(f.count).end_object();
  s.end_array();
}

template <class Sink>
void put_timings(Sink& s, const Timings& t) {
  s.begin_object().key("peakBytes").u64(t.peak_bytes).key("phases").begin_array();
  for (const auto& p : t.phases)
    s.begin_object()
        .key("phase")
        .string(p.phase)
        .key("ms")
        .f64(p.ms)
        .key("peakBytes")
        .u64(p.peak_bytes)
        .end_object();
  s.end_array().end_object();
}

// Writes the value for a key the caller has just written. Both report forms share it, so family is
// present in each, null when unknown.
template <class Sink>
void put_family(Sink& s, const std::optional<Family>& family) {
  if (family)
    s.string(name(*family));
  else
    s.null();
}

// The one walk over a converted report, for any sink with the JsonWriter calls. Each key has to be
// followed by exactly one value or container. The order of the calls is the order of the text
// form, so moving a block changes the written text, while the value form stays equal. A new member
// also needs its place in the strict reader.
template <class Sink>
void put_converted(Sink& s, const ConvertedReport& r) {
  s.begin_object().key("version").u64(r.version).key("outcome").string(name(r.outcome)).key("family");
  put_family(s, r.family);
  s.key("kind").string(name(r.kind)).key("presentation");
  put_presentation(s, r.presentation);

  s.key("bounds").begin_object().key("center");
  put_vec3(s, r.bounds.center);
  s.key("radius").f64(r.bounds.radius);
  // Absent members come in two forms, and the choice shows in the output: robust and yawRadius are
  // left out, while metersPerUnit below is written as null. The reader treats the two alike.
  if (r.bounds.robust) s.key("robust").boolean(*r.bounds.robust);
  if (r.bounds.yaw_radius) s.key("yawRadius").f64(*r.bounds.yaw_radius);
  s.end_object();

  s.key("dimensions").begin_object().key("size");
  put_vec3(s, r.dimensions.size);
  s.key("metersPerUnit");
  if (r.dimensions.meters_per_unit)
    s.f64(*r.dimensions.meters_per_unit);
  else
    s.null();
  s.end_object();

  s.key("upAxis")
      .begin_object()
      .key("source")
      .string(name(r.up_axis.source))
      .key("value")
      .string(name(r.up_axis.value));
  if (r.up_axis.file_value) s.key("fileValue").string(name(*r.up_axis.file_value));
  s.end_object();

  s.key("animation").begin_object().key("clips").begin_array();
  for (const auto& c : r.animation.clips)
    s.begin_object().key("name").string(c.name).key("seconds").f64(c.seconds).end_object();
  s.end_array();
  // Tests whether the count is set, not whether it is above zero, so a set 0 is written as 0.
  if (r.animation.clips_omitted) s.key("clipsOmitted").u64(*r.animation.clips_omitted);
  s.key("fps");
  if (r.animation.fps)
    s.f64(*r.animation.fps);
  else
    s.null();
  s.key("fpsSource").string(name(r.animation.fps_source)).end_object();

  s.key("counts").begin_object().key("after");
  put_counts(s, r.counts.after);
  s.key("before");
  put_counts(s, r.counts.before);
  s.end_object();

  s.key("excluded");
  put_features(s, r.excluded);
  s.key("approximated");
  put_features(s, r.approximated);
  s.key("unsupported");
  put_features(s, r.unsupported);
  s.key("synthesized");
  put_features(s, r.synthesized);

  s.key("textures").begin_object().key("relocated").begin_array();
  for (const auto& t : r.textures.relocated)
    s.begin_object()
        .key("found")
        .string(t.found)
        .key("reference")
        .string(t.reference)
        .key("via")
        .string(t.via)
        .end_object();
  // The chain closes relocated and goes on inside the textures object, which stays open until
  // after the omitted count.
  s.end_array().key("missing").begin_array();
  for (const auto& t : r.textures.missing)
    s.begin_object().key("blocked").boolean(t.blocked).key("reference").string(t.reference).end_object();
  s.end_array();
  if (r.textures.missing_omitted) s.key("missing_omitted").u64(*r.textures.missing_omitted);
  s.end_object();

  s.key("mergedParts")
      .begin_object()
      .key("after")
      .u64(r.merged_parts.after)
      .key("before")
      .u64(r.merged_parts.before)
      .end_object();

  s.key("selection").begin_object().key("scene");
  if (r.selection.scene)
    s.string(*r.selection.scene);
  else
    s.null();
  s.key("variants").begin_array();
  for (const auto& v : r.selection.variants)
    s.begin_object().key("choice").string(v.choice).key("set").string(v.set).end_object();
  s.end_array();
  if (r.selection.variants_omitted) s.key("variants_omitted").u64(*r.selection.variants_omitted);
  s.end_object();

  s.key("originOffset");
  put_vec3(s, r.origin_offset);
  s.key("antiAliased");
  if (r.anti_aliased)
    s.boolean(*r.anti_aliased);
  else
    s.null();
  s.key("timings");
  put_timings(s, r.timings);
  s.end_object();
}

// Reason and detail are left out when absent, while family is written as null. The keys have to
// stay within those that refusal in the reader allows.
template <class Sink>
void put_refusal(Sink& s, const RefusalReport& r) {
  s.begin_object().key("version").u64(r.version).key("outcome").string(name(r.outcome)).key("family");
  put_family(s, r.family);
  if (r.reason) s.key("reason").string(name(*r.reason));
  if (r.detail) s.key("detail").string(*r.detail);
  s.key("timings");
  put_timings(s, r.timings);
  s.end_object();
}

}  // namespace

void write_converted_report(const ConvertedReport& report, std::string& out) {
  common::JsonWriter w(out);
  put_converted(w, report);
}

void write_refusal_report(const RefusalReport& report, std::string& out) {
  common::JsonWriter w(out);
  put_refusal(w, report);
}

// The pointer inside the variant is dereferenced without a test, so a converted report has to be
// non-null, as those from read_wire_report are.
std::string scene_report_write(const WireReport& report) {
  std::string out;
  if (const auto* converted = std::get_if<std::unique_ptr<ConvertedReport>>(&report))
    write_converted_report(**converted, out);
  else
    write_refusal_report(std::get<RefusalReport>(report), out);
  return out;
}

// Runs the same walk as the text form with the other sink, so the two cannot differ in their
// members.
nlohmann::json report_to_json_value(const ConvertedReport& report) {
  ValueBuilder b;
  put_converted(b, report);
  return b.take();
}

nlohmann::json report_to_json_value(const WireReport& report) {
  // The dereferenced report selects the ConvertedReport overload above, so this call does not
  // recurse.
  if (const auto* converted = std::get_if<std::unique_ptr<ConvertedReport>>(&report))
    return report_to_json_value(**converted);
  ValueBuilder b;
  put_refusal(b, std::get<RefusalReport>(report));
  return b.take();
}

}  // namespace rovuvirod::scene::job
