// Typed attribute reads and the prim-record fillers.
#include "usd_in/reads.h"

#include <algorithm>
#include <cmath>
#include <functional>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/gf/half.h"
#include "rovuvirod/usd/objects/attribute_names.h"
#include "rovuvirod/usd/objects/reads_together.h"
#include "rovuvirod/usd_schemas/geom/xform_op.h"
#include "rovuvirod/usd_schemas/shade/binding.h"
#include "usd_in/usd_in.h"

namespace rovuvirod::scene::usd_in {
namespace {

namespace gf = ::rovuvirod::usd::gf;
namespace sdf = ::rovuvirod::usd::sdf;
namespace geom = ::rovuvirod::usd_schemas::geom;
using VT = vt::ValueType;

// The returned pointer is to a function-local static, so it stays valid after the call and the
// library can be handed it without a copy. Null stands for "accept any type", and callers test for
// null before they call through it.
const usdo::ValueTypeFilter* filter_of(OpinionFilter filter) {
  static const usdo::ValueTypeFilter int_vec = [](VT t) { return t == VT::IntVec; };
  static const usdo::ValueTypeFilter int64_vec = [](VT t) { return t == VT::Int64Vec; };
  static const usdo::ValueTypeFilter token_vec = [](VT t) { return t == VT::TokenVec; };
  static const usdo::ValueTypeFilter vec2f = [](VT t) { return t == VT::Vec2f; };
  static const usdo::ValueTypeFilter matrix4d = [](VT t) { return t == VT::Matrix4d; };
  switch (filter) {
    case OpinionFilter::any:
      return nullptr;
    case OpinionFilter::int_vec:
      return &int_vec;
    case OpinionFilter::int64_vec:
      return &int64_vec;
    case OpinionFilter::token_vec:
      return &token_vec;
    case OpinionFilter::vec2f:
      return &vec2f;
    case OpinionFilter::matrix4d:
      return &matrix4d;
  }
  // Reached only by a value outside the enumerators, which is then treated like `any`.
  return nullptr;
}

// Three overloads give `convert` one spelling for half, float and double components. Doubles stay
// double here, so narrowing happens in one place: the cast to the output type in `convert`.
float widen(gf::Half h) {
  return gf::half_to_float(h);
}
float widen(float f) {
  return f;
}
double widen(double d) {
  return d;
}

// `Out` is named by the caller, while `In` and `N` are deduced from the vector. Going from double
// to float rounds: a component of 0.1 comes out as about 0.100000001.
template <class Out, class In, std::size_t N>
std::array<Out, N> convert(const gf::Vec<In, N>& v) {
  std::array<Out, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = static_cast<Out>(widen(v.c[i]));
  return out;
}

template <class Out, class In, std::size_t N>
std::vector<std::array<Out, N>> convert_list(const std::vector<gf::Vec<In, N>>& list) {
  // Made at its size and written in place: a push per element checks the
  // capacity each time and keeps the loop from being vectorised.
  std::vector<std::array<Out, N>> out(list.size());
  // `out` already has the list's length, so writing through `begin()` stays within it. An empty
  // list gives an empty result.
  std::ranges::transform(list, out.begin(), [](const gf::Vec<In, N>& v) { return convert<Out>(v); });
  return out;
}

// The components keep their stored order c[0] to c[3]; nothing is reordered here, so a consumer
// has to apply the library's own quaternion layout.
template <class In>
Vec4 quat_stored(const gf::Quat<In>& q) {
  return {widen(q.c[0]), widen(q.c[1]), widen(q.c[2]), widen(q.c[3])};
}

// Any single number as a double, with booleans as 1 or 0. 64-bit integers beyond 2^53 lose their
// low bits: 9007199254740993 becomes 9007199254740992. Tokens, vectors and arrays give none, which
// `to_input_value` relies on to go on to its own switch.
std::optional<double> scalar_of(const vt::Value& v) {
  switch (v.type()) {
    case VT::Bool:
      return *v.get<VT::Bool>() ? 1.0 : 0.0;
    case VT::Uchar:
      return *v.get<VT::Uchar>();
    case VT::Int:
      return *v.get<VT::Int>();
    case VT::Uint:
      return *v.get<VT::Uint>();
    case VT::Int64:
      return static_cast<double>(*v.get<VT::Int64>());
    case VT::Uint64:
      return static_cast<double>(*v.get<VT::Uint64>());
    case VT::Half:
      return widen(*v.get<VT::Half>());
    case VT::Float:
      return *v.get<VT::Float>();
    case VT::Double:
      return *v.get<VT::Double>();
    default:
      return std::nullopt;
  }
}

// Float, half and double triples are all accepted and end as float, so double positions lose
// precision here. Another type gives none, just like a missing value, whereas an authored empty
// array gives an engaged, empty list.
std::optional<std::vector<Vec3f>> vec3f_list_of(const vt::Value& v) {
  if (const auto* p = v.get<VT::Vec3fVec>()) return convert_list<float>(*p);
  if (const auto* p = v.get<VT::Vec3hVec>()) return convert_list<float>(*p);
  if (const auto* p = v.get<VT::Vec3dVec>()) return convert_list<float>(*p);
  return std::nullopt;
}

// The authored samples, seen in the read's value (shared with the layer):
// only their times and count are read here. None when none are authored,
// rather than an empty list made for each read.
DecodeResult<const vt::TimeSamples*> samples_in(const LibraryResult& samples) {
  if (!samples) return std::unexpected(library_failure(samples.error()));
  // The pointer looks into the value held by `samples`, so the caller must keep that result in a
  // named variable while it reads the times. A value of some other type gives null, as if no
  // samples were authored.
  return *samples ? (*samples)->get<VT::TimeSamples>() : nullptr;
}

// A token's (or a string's) text, seen in place in the value.
std::optional<std::string_view> token_view(const vt::Value& v) {
  // The view borrows the text from `v` and must not outlive it. Callers that keep the text pass it
  // through `owned` while the value is still in scope.
  if (const auto* t = v.get<VT::Token>()) return t->str();
  if (const auto* s = v.get<VT::String>()) return std::string_view(*s);
  return std::nullopt;
}

std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::optional<std::string> token_text(const vt::Value& v) {
  return owned(token_view(v));
}

// A metadata token of a property: composed, else the definition's.
std::optional<std::string> metadata_token(const usdo::Attribute& attribute, std::string_view field,
                                          bool* unreadable = nullptr) {
  usdo::Stage stage = attribute.stage;
  auto composed = usdo::composition::read_metadata_by_name(stage, attribute.path, field);
  if (!composed) {
    // The flag is set on failure but not cleared on success, so the caller must start it at false.
    // Without the flag, a failed read looks the same as absent metadata.
    if (unreadable) *unreadable = true;
    return std::nullopt;
  }
  // A composed opinion ends the search even when it is not text: it then gives none, and the
  // definition is not consulted.
  if (*composed) return token_text(**composed);
  auto defined = usdo::definition_metadata(stage, attribute.path, field);
  // A failing definition look-up counts as "no definition" and does not raise the `unreadable`
  // flag.
  if (!defined || !*defined) return std::nullopt;
  return token_text(**defined);
}

std::string path_text(const sdf::Path& path) {
  return std::string(path.str());
}

}  // namespace

namespace {

// A failed computation and a prim without a bound material both come back as none, so a binding
// problem does not fail the prim's record. The path text is copied out of the result, which dies
// here.
std::optional<std::string> bound_material(const usdo::Prim& prim, std::string_view purpose,
                                          BindingCache& bindings) {
  namespace shade = ::rovuvirod::usd_schemas::shade;
  auto bound = shade::MaterialBinding::compute_bound_material(prim, purpose, bindings);
  if (!bound || !*bound) return std::nullopt;
  return std::string((*bound)->material.str());
}

}  // namespace

// The two purposes are asked separately and kept side by side, leaving the choice between them to
// the consumer. Both calls share the caller's cache, which they may change; that is why
// `read_mesh_input` calls this outside its batch.
MaterialBinding read_binding(const usdo::Prim& prim, BindingCache& bindings) {
  MaterialBinding binding;
  binding.full = bound_material(prim, "full", bindings);
  binding.all_purposes = bound_material(prim, "", bindings);
  return binding;
}

DecodeFailure library_failure(const usdo::Error& error) {
  return error_to_string(error.display());
}

// Only the path is used: the stage was already fixed when the composed read behind `reads_` was
// opened, so the attribute must belong to that same stage.
LibraryResult ValueReads::value(const usdo::Attribute& attribute, ReadMode mode, double time,
                                OpinionFilter filter) {
  return value(attribute.path, mode, time, filter);
}

LibraryResult ValueReads::value(const sdf::Path& attribute, ReadMode mode, double time,
                                OpinionFilter filter) {
  // An empty path is what `attribute_path` gives for a name it cannot append; it reads as "no
  // value". This test comes before the failure test, so such an attribute gives no error even on a
  // failed read.
  if (attribute.is_empty()) return std::optional<vt::Value>{};
  // A `ValueReads` made for a failed composed read has a null `reads_`, so this test must stay
  // ahead of every use of `reads_`.
  if (failed_ != nullptr) return std::unexpected(*failed_);
  const std::optional<double> at = mode == ReadMode::at_time ? std::optional<double>(time) : std::nullopt;
  const usdo::ValueTypeFilter* accepts = filter_of(filter);
  auto resolved = reads_->value(attribute, at, accepts);
  if (!resolved) return std::unexpected(usdo::Error(std::move(resolved.error())));
  // The library filters default opinions only: a value at a time of a
  // rejected kind falls back to the filtered default values.
  if (accepts != nullptr && mode == ReadMode::at_time)
    if (const auto* v = std::get_if<vt::Value>(&resolved->v); v && !(*accepts)(v->type()))
      return value(attribute, ReadMode::default_value, time, filter);
  auto out = reads_->with_fallback(attribute, std::move(*resolved));
  if (!out) return std::unexpected(usdo::Error(std::move(out.error())));
  return std::move(*out);
}

// Three attempts, cheapest first: the test that nothing is authored, then the read by prim and
// name, then the read by full path. The first two avoid building the property's path. After a
// failed composed read they are skipped, and the path read reports the stored error.
LibraryResult ValueReads::value(const usdo::Prim& prim, sdf::PropertyName name, ReadMode mode, double time,
                                OpinionFilter filter) {
  if (failed_ == nullptr) {
    auto fallback = reads_->unauthored_fallback(prim.path, name.str());
    if (!fallback) return std::unexpected(usdo::Error(std::move(fallback.error())));
    // Two optionals are nested here. The outer one says whether the test could answer at all; the
    // inner one is the answer, and it may be empty when the property is unauthored and has no
    // fallback value.
    if (*fallback) return std::move(**fallback);
    // A layer holds a spec of it: the test's look-ups serve the read.
    if (std::optional<LibraryResult> held = held_value(prim.path, name.str(), mode, time, filter))
      return std::move(*held);
  }
  return value(attribute_path(prim, name), mode, time, filter);
}

// As value(path) of the property, by the prim and the name; none where
// only the path's read can tell.
std::optional<LibraryResult> ValueReads::held_value(const sdf::Path& prim, std::string_view name,
                                                    ReadMode mode, double time, OpinionFilter filter) {
  const std::optional<double> at = mode == ReadMode::at_time ? std::optional<double>(time) : std::nullopt;
  const usdo::ValueTypeFilter* accepts = filter_of(filter);
  auto resolved = reads_->held_value(prim, name, at, accepts);
  if (!resolved) return LibraryResult(std::unexpected(usdo::Error(std::move(resolved.error()))));
  // None here means "ask by path", which differs from a result that holds no value. The caller
  // must not treat it as an unauthored property.
  if (!*resolved) return std::nullopt;
  // The filter is applied again by hand, as in the read by path. The second call uses default mode
  // and so cannot come back to this branch. If that call gives none, the caller starts over by
  // path with the original mode, and the path read does its own filtering.
  if (accepts != nullptr && mode == ReadMode::at_time)
    if (const auto* v = std::get_if<vt::Value>(&(*resolved)->v); v && !(*accepts)(v->type()))
      return held_value(prim, name, ReadMode::default_value, time, filter);
  auto out = reads_->held_with_fallback(prim, name, std::move(**resolved));
  if (!out) return LibraryResult(std::unexpected(usdo::Error(std::move(out.error()))));
  return LibraryResult(std::move(*out));
}

// The result's value holds the whole sample list as one `TimeSamples`; `samples_in` takes the list
// back out of it.
LibraryResult ValueReads::samples(const usdo::Attribute& attribute) {
  if (failed_ != nullptr) return std::unexpected(*failed_);
  auto samples = reads_->sample_list(attribute.path);
  if (!samples) return std::unexpected(usdo::Error(std::move(samples.error())));
  return std::move(*samples);
}

// The read by name is tried first, and a path is built only where it cannot answer.
LibraryResult ValueReads::samples(const usdo::Prim& prim, sdf::PropertyName name) {
  if (failed_ != nullptr) return std::unexpected(*failed_);
  auto held = reads_->held_samples(prim.path, name.str());
  if (!held) return std::unexpected(usdo::Error(std::move(held.error())));
  if (*held) return std::move(**held);
  return samples(attribute_handle(prim, name));
}

// `read_xform_input` hands this to the op-order parser as its existence test, so the test shares
// the composed read and a failure in it travels back through the parser's error.
common::Expected<bool, usdo::Error> ValueReads::exists(const sdf::Path& path) {
  if (failed_ != nullptr) return std::unexpected(*failed_);
  auto exists = reads_->attribute_exists(path);
  if (!exists) return std::unexpected(usdo::Error(std::move(exists.error())));
  return *exists;
}

// The absolute root, a failed composed read and a failed look-up all give none, so a caller cannot
// tell them apart. The text is copied so that it outlives the read.
std::optional<std::string> ValueReads::type_name(const usdo::Prim& prim) {
  if (failed_ != nullptr || prim.path.is_absolute_root()) return std::nullopt;
  auto info = reads_->prim_type(prim.path);
  if (!info) return std::nullopt;
  return std::string((*info)->type_name().str());
}

// None means the selections could not be read; a prim without any selection is expected as an
// empty list instead.
std::optional<std::vector<std::pair<std::string, std::string>>> ValueReads::variant_selections(
    const usdo::Prim& prim) {
  if (failed_ != nullptr) return std::nullopt;
  auto selections = reads_->variant_selections(prim.path);
  if (!selections) return std::nullopt;
  return std::move(*selections);
}

// Errors of single reads stay in the results the callback stores. If the composed read itself
// fails, the callback runs again with a `ValueReads` whose reads report that failure. So a
// callback can run more than once: it must assign its results rather than add to them, and it must
// not keep the `ValueReads` it is given.
void read_values_together(usdo::Stage stage, const sdf::Path& path,
                          const std::function<void(ValueReads&)>& reads) {
  auto done = usdo::composition::read_together(
      stage, path, [&](usdo::AttributeReads& r) -> common::Expected<void, ::rovuvirod::usd::pcp::StageError> {
        ValueReads values(&r, nullptr);
        reads(values);
        return {};
      });
  if (done) return;
  ValueReads failed(nullptr, &done.error());
  reads(failed);
}

LibraryResult read_attribute_value(const usdo::Attribute& attribute, ReadMode mode, double time,
                                   OpinionFilter filter) {
  // Answered before a composed read is opened, since there is no path to open one for.
  if (attribute.path.is_empty()) return std::optional<vt::Value>{};
  LibraryResult out = std::optional<vt::Value>{};
  // By reference here and below: a std::function would allocate a capture this large.
  const auto reads = [&](ValueReads& r) { out = r.value(attribute, mode, time, filter); };
  read_values_together(attribute.stage, attribute.path, std::ref(reads));
  return out;
}

usdo::Attribute attribute_handle(const usdo::Prim& prim, sdf::PropertyName name) {
  return usdo::Attribute{prim.stage, attribute_path(prim, name)};
}

// A name that cannot be appended becomes the empty path instead of an error, and the value reads
// turn that path into "no value".
sdf::Path attribute_path(const usdo::Prim& prim, sdf::PropertyName name) {
  auto path = prim.path.append_known_property(name);
  return path ? std::move(*path) : sdf::Path::empty();
}

// For names known only at run time, such as a primvar's name with ":indices" added. A rejected
// name gives an empty path, as in `attribute_path`.
usdo::Attribute named_attribute_handle(const usdo::Prim& prim, std::string_view name) {
  auto path = prim.path.append_property(name);
  return usdo::Attribute{prim.stage, path ? std::move(*path) : sdf::Path::empty()};
}

// Three outcomes: a failure, none for a missing or non-numeric value, and the number. NaN and
// infinity pass through unchanged.
DecodeResult<std::optional<double>> read_f64_at(const usdo::Attribute& attribute, double time) {
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any);
  if (!value) return std::unexpected(library_failure(value.error()));
  if (!*value) return std::optional<double>{};
  return scalar_of(**value);
}

// The fallback covers a missing, non-numeric, NaN or infinite value. It does not cover a failed
// read, which is passed on, so a broken layer does not pass as a default.
DecodeResult<double> read_f64_or(const usdo::Prim& prim, sdf::PropertyName name, double time,
                                 double fallback) {
  const auto value = ROVU_TRY(read_f64_at(attribute_handle(prim, name), time));
  if (!value || !std::isfinite(*value)) return fallback;
  return *value;
}

// Only a real bool counts. An integer 1 gives none here, although `scalar_of` would take it as a
// number.
DecodeResult<std::optional<bool>> bool_of(const LibraryResult& value) {
  if (!value) return std::unexpected(library_failure(value.error()));
  if (!*value || !(*value)->is<VT::Bool>()) return std::optional<bool>{};
  return *(*value)->get<VT::Bool>();
}

// Copied from the payload in one allocation: a read's list is mostly still
// shared with its layer, which taking it would first copy into a box of its own.
std::optional<std::vector<std::int32_t>> int_array_of(LibraryResult& value) {
  // A failed read gives none as well, which would hide the error, so callers test the result for
  // failure before they call this.
  if (!value || !*value) return std::nullopt;
  if (const auto* list = (*value)->get<VT::IntVec>()) return *list;
  return std::nullopt;
}

// The view points into `value`, so the result has to outlive it: calling this on a temporary and
// keeping the view would leave it dangling.
std::optional<std::string_view> token_of(const LibraryResult& value) {
  if (!value || !*value) return std::nullopt;
  return token_view(**value);
}

DecodeResult<std::optional<bool>> read_bool_at(const usdo::Attribute& attribute, double time) {
  return bool_of(read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any));
}

// A failed read, a missing value and a value that is not text all give none. Records that take
// tokens through here are therefore not failed by them.
std::optional<std::string> read_token(const usdo::Attribute& attribute, ReadMode mode, double time) {
  const LibraryResult value = read_attribute_value(attribute, mode, time, OpinionFilter::any);
  return owned(token_of(value));
}

std::optional<std::string> read_token_at(const usdo::Attribute& attribute, double time) {
  return read_token(attribute, ReadMode::at_time, time);
}

// The library's error is passed through unconverted, so the caller decides what it means;
// `read_camera_input` just leaves its field unset.
common::Expected<std::optional<Vec2f>, usdo::Error> read_vec2f_at(const usdo::Attribute& attribute,
                                                                  double time) {
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::vec2f);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!*value || !(*value)->is<VT::Vec2f>()) return std::optional<Vec2f>{};
  return convert<float>(*(*value)->get<VT::Vec2f>());
}

common::Expected<std::optional<std::vector<std::int32_t>>, usdo::Error> read_int_array_at(
    const usdo::Attribute& attribute, double time) {
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::int_vec);
  // This must precede `int_array_of`, which turns an error into none.
  if (!value) return std::unexpected(std::move(value.error()));
  return int_array_of(value);
}

// Read without a type filter because three array types are acceptable, while a filter admits one.
// `vec3f_list_of` sorts the types out afterwards.
DecodeResult<std::optional<std::vector<Vec3f>>> read_vec3f_array_at(const usdo::Attribute& attribute,
                                                                    double time) {
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any);
  if (!value) return std::unexpected(library_failure(value.error()));
  if (!*value) return std::optional<std::vector<Vec3f>>{};
  return vec3f_list_of(**value);
}

// Scalars and single vectors become doubles. Arrays of half or float elements become float, and
// arrays of double elements keep their precision. A type without a case, such as a token or an int
// array, is not dropped: it becomes an `OtherValue` that carries the type's name.
Value to_input_value(const vt::Value& v) {
  if (auto s = scalar_of(v)) return *s;
  switch (v.type()) {
    case VT::Vec2h:
      return convert<double>(*v.get<VT::Vec2h>());
    case VT::Vec2f:
      return convert<double>(*v.get<VT::Vec2f>());
    case VT::Vec2d:
      return convert<double>(*v.get<VT::Vec2d>());
    case VT::Vec3h:
      return convert<double>(*v.get<VT::Vec3h>());
    case VT::Vec3f:
      return convert<double>(*v.get<VT::Vec3f>());
    case VT::Vec3d:
      return convert<double>(*v.get<VT::Vec3d>());
    case VT::Vec4h:
      return convert<double>(*v.get<VT::Vec4h>());
    case VT::Vec4f:
      return convert<double>(*v.get<VT::Vec4f>());
    case VT::Vec4d:
      return convert<double>(*v.get<VT::Vec4d>());
    case VT::Quath:
      return quat_stored(*v.get<VT::Quath>());
    case VT::Quatf:
      return quat_stored(*v.get<VT::Quatf>());
    case VT::Quatd:
      return quat_stored(*v.get<VT::Quatd>());
    case VT::HalfVec: {
      // `convert_list` takes lists of vectors, so plain halves are widened one by one here; every
      // half fits a float exactly.
      std::vector<float> out;
      for (gf::Half h : *v.get<VT::HalfVec>()) out.push_back(widen(h));
      return out;
    }
    case VT::FloatVec:
      return *v.get<VT::FloatVec>();
    case VT::DoubleVec:
      return *v.get<VT::DoubleVec>();
    case VT::Vec2hVec:
      return convert_list<float>(*v.get<VT::Vec2hVec>());
    case VT::Vec2fVec:
      return convert_list<float>(*v.get<VT::Vec2fVec>());
    case VT::Vec2dVec:
      return convert_list<double>(*v.get<VT::Vec2dVec>());
    case VT::Vec3hVec:
      return convert_list<float>(*v.get<VT::Vec3hVec>());
    case VT::Vec3fVec:
      return convert_list<float>(*v.get<VT::Vec3fVec>());
    case VT::Vec3dVec:
      return convert_list<double>(*v.get<VT::Vec3dVec>());
    default:
      return OtherValue{std::string(v.type_name())};
  }
}

// Opens a composed read of its own for the prim and runs the other overload in it. The optional is
// engaged on the failure path too, because `read_values_together` then runs the callback with the
// stored error.
DecodeResult<XformInput> read_xform_input(const usdo::Prim& prim, double time) {
  std::optional<DecodeResult<XformInput>> out;
  const auto reads = [&](ValueReads& values) { out = read_xform_input(values, prim, time); };
  read_values_together(prim.stage, prim.path, std::ref(reads));
  return std::move(*out);
}

DecodeResult<XformInput> read_xform_input(ValueReads& values, const usdo::Prim& prim, double time) {
  XformInput out;
  const LibraryResult order =
      values.value(prim, "xformOpOrder", ReadMode::default_value, 0, OpinionFilter::token_vec);
  if (!order) return std::unexpected(library_failure(order.error()));
  // Without a token array for the order there are no ops, even if op attributes are authored on
  // the prim: an op counts only when the order lists it.
  if (!*order || !(*order)->is<VT::TokenVec>()) return out;
  const geom::IsAttribute exists = [&](const sdf::Path& path) { return values.exists(path); };
  auto ops = geom::ops_from_order(prim.path, *(*order)->get<VT::TokenVec>(), exists);
  if (!ops) return std::unexpected(library_failure(ops.error()));
  out.resets_xform_stack = ops->resets_xform_stack;
  out.ops.reserve(ops->ops.size());
  for (geom::XformOpEntry& entry : ops->ops) {
    // The path is moved out of the entry, so from here on it must be taken from `attribute`;
    // `entry.invert` is a separate member and still readable.
    const usdo::Attribute attribute{prim.stage, std::move(entry.attribute)};
    XformOpInput op;
    // The entry's path is the prim's with the op's name appended.
    op.name = std::string(attribute.path.property_name(prim.path.size()));
    op.inverse = entry.invert;
    LibraryResult value = values.value(attribute, ReadMode::at_time, time, OpinionFilter::any);
    if (!value) return std::unexpected(library_failure(value.error()));
    op.value = std::move(*value);
    // Kept in a named variable because `samples` below points into it.
    const LibraryResult listed = values.samples(attribute);
    const vt::TimeSamples* samples = ROVU_TRY(samples_in(listed));
    // Two distinct finite times tell an animated transform: no more are kept.
    for (const vt::TimeSample& s : samples ? std::span(*samples) : std::span<const vt::TimeSample>()) {
      // Comparing with the first kept time is enough, since the loop stops at the second. Times 1,
      // 1, NaN, 5, 9 leave 1 and 5; a single sample at 4 leaves one entry, which does not count as
      // animation.
      if (!std::isfinite(s.time) || (!op.sample_times.empty() && s.time == op.sample_times[0])) continue;
      op.sample_times.push_back(s.time);
      if (op.sample_times.size() == 2) break;
    }
    out.ops.push_back(std::move(op));
  }
  return out;
}

namespace {

// A resolved value completed as read_attribute_value completes it; an
// unauthored one without a declared default needs no second read.
LibraryResult completed(const usdo::Attribute& attribute, usdo::ResolvedValue resolved, bool has_default) {
  if (std::holds_alternative<usdo::ResolvedValue::NotAuthored>(resolved.v) && !has_default)
    return std::optional<vt::Value>{};
  return usdo::value_or_fallback(attribute, std::move(resolved));
}

using StageError = ::rovuvirod::usd::pcp::StageError;

// Whether a prim path holds no '.', '[' or '{' and does not end in '/':
// then its prim part ends where it ends after '.' and a plain name.
bool plain_prim_path(std::string_view prim) {
  // "/World/Mesh" passes; "/" fails on its length, and "/World{look=a}Mesh" on its brace. The
  // length test comes first, so the character look-ups that follow have something to read.
  return prim.size() >= 2 && prim[0] == '/' && prim.back() != '/' && prim.find_first_of(".[{") == prim.npos;
}

// Whether a name holds only ASCII letters, digits, '_' and ':'.
bool plain_property_name(std::string_view name) {
  // This tests the characters, not the grammar: a leading digit or a doubled ':' passes.
  // `read_primvars` therefore also asks the prim's path whether the name can be appended.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
  });
}

// A listed primvar: its full name ("primvars:...") and its attribute,
// made where a read needs its path.
struct ListedPrimvar {
  // Both the prim and the name are borrowed. The caller's prim and the text behind `name` must
  // outlive this record.
  const usdo::Prim* prim;
  std::string_view name;
  // A plain name of a plain prim path, which reads by the prim and the
  // name serve: its path is the prim's, '.' and the name.
  bool by_name = false;
  mutable std::optional<usdo::Attribute> made{};
  // Builds the attribute on the first call and keeps it, so later calls return the same object.
  // The cache is filled in a const method without a lock, so one record must not be shared between
  // threads.
  const usdo::Attribute& attribute() const {
    if (!made)
      made.emplace(
          usdo::Attribute{prim->stage, prim->path.append_property(name).value_or(sdf::Path::empty())});
    return *made;
  }
};

// What a composed read found of one primvar.
struct PrimvarFound {
  usdo::ResolvedValue value, indices;
  // These tell `completed` whether the definition declares a default. They are filled in only
  // where the matching value is unauthored and no fallback was given, and mean nothing otherwise.
  bool value_default = false, indices_default = false;
  // The unauthored value's completed value, when the prim's site told it.
  std::optional<std::optional<vt::Value>> value_fallback;
  std::optional<vt::Value> interpolation, element_size;
  // The unauthored indices' completed value, when the prim's site told it.
  std::optional<std::optional<vt::Value>> indices_fallback;
  // The indices' path, made only where the prim's site alone cannot tell
  // them unauthored.
  sdf::Path indices_path;
};

constexpr std::string_view kIndices = ":indices";

// An empty `indices_path` marks "not made yet". The path stays in `f` between calls, so `f` must
// belong to this same primvar.
const sdf::Path& indices_at(const ListedPrimvar& listed, PrimvarFound& f) {
  if (f.indices_path.is_empty())
    f.indices_path = sdf::Path::from_texts_unchecked(listed.attribute().path.str(), kIndices);
  return f.indices_path;
}

// One primvar's value, indices and metadata, read in a composed read for
// its prim, with the answers of the reads one by one.
common::Expected<void, StageError> read_primvar_in(usdo::AttributeReads& r, const usdo::Prim& prim,
                                                   const ListedPrimvar& listed, double time,
                                                   PrimvarFound& f) {
  // The reset is needed because the same `f` may be filled again when a composed read is repeated.
  // Without it, a leftover fallback or indices path would pass for a new finding.
  f = PrimvarFound{};
  const std::string_view name = listed.name;
  // The listed name is valid, so is its indices' name: no check again. A
  // name too long for the buffer always makes the indices' path.
  std::array<char, 64> indices_name;
  // ":indices" has 8 characters, so names of up to 56 fit the 64-byte buffer. "primvars:st" has 11
  // and gives the 19 characters of "primvars:st:indices".
  const bool named = name.size() + kIndices.size() <= indices_name.size();
  if (named)
    std::copy(kIndices.begin(), kIndices.end(), std::copy(name.begin(), name.end(), indices_name.begin()));
  const auto has_default = [&](const sdf::Path& at) -> common::Expected<bool, StageError> {
    auto declared = r.definition_metadata(at, "default");
    if (!declared) return std::unexpected(std::move(declared.error()));
    return declared->has_value();
  };
  // Most schema primvars are authored nowhere: the schema alone answers.
  const auto indices_unauthored = [&]() -> common::Expected<bool, StageError> {
    if (named) {
      const std::string_view indices(indices_name.data(), name.size() + kIndices.size());
      f.indices_fallback = ROVU_TRY(r.unauthored_fallback(prim.path, indices));
      if (f.indices_fallback) return true;
    }
    // No answer by name does not prove that the indices are authored, so the full path is asked
    // before the short cut is given up.
    return r.unauthored(indices_at(listed, f));
  };
  // A plain name is tested by the prim and the name, as the indices are.
  const auto value_unauthored = [&]() -> common::Expected<bool, StageError> {
    if (listed.by_name) {
      f.value_fallback = ROVU_TRY(r.unauthored_fallback(prim.path, name));
      if (f.value_fallback) return true;
    }
    return r.unauthored(listed.attribute().path);
  };
  // The short cut needs both the value and the indices unauthored. An authored value ends the test
  // at once, without a look-up for the indices.
  if (ROVU_TRY(value_unauthored()) && ROVU_TRY(indices_unauthored())) {
    f.value.v = usdo::ResolvedValue::NotAuthored{};
    if (!f.value_fallback) f.value_default = ROVU_TRY(has_default(listed.attribute().path));
    f.indices.v = usdo::ResolvedValue::NotAuthored{};
    if (!f.indices_fallback) f.indices_default = ROVU_TRY(has_default(indices_at(listed, f)));
    // When the value was settled by prim and name, its path has not been made, and this overload
    // avoids making it. A failed look-up leaves the interpolation unset. `elementSize` is not read
    // in this branch, because the full read takes it from composed metadata alone, without asking
    // the definition.
    auto interpolation = f.value_fallback ? r.definition_metadata(prim.path, name, "interpolation")
                                          : r.definition_metadata(listed.attribute().path, "interpolation");
    if (interpolation) f.interpolation = std::move(*interpolation);
    return {};
  }
  // `indices_fallback` needs no reset: it is set only when the indices prove unauthored, which is
  // asked only after the value has, and then the branch above has returned.
  f.value_fallback.reset();  // the value's read answers it
  const sdf::Path& path = listed.attribute().path;
  auto value = r.value(path, time);
  if (!value) return std::unexpected(std::move(value.error()));
  f.value = std::move(*value);
  if (std::holds_alternative<usdo::ResolvedValue::NotAuthored>(f.value.v))
    f.value_default = ROVU_TRY(has_default(path));
  // Read without a filter, so the strongest opinion may have a type other than int[].
  // `primvar_from` detects that and refuses the result.
  auto indices = r.value(indices_at(listed, f), time);
  if (!indices) return std::unexpected(std::move(indices.error()));
  f.indices = std::move(*indices);
  if (std::holds_alternative<usdo::ResolvedValue::NotAuthored>(f.indices.v))
    f.indices_default = ROVU_TRY(has_default(indices_at(listed, f)));
  auto interpolation = r.metadata(path, "interpolation");
  if (!interpolation) return std::unexpected(std::move(interpolation.error()));
  // The definition is asked only where no layer holds an opinion. Failing to read composed
  // metadata fails the whole primvar read, while a failing definition look-up leaves the field
  // unset.
  if (!*interpolation) interpolation = r.definition_metadata(path, "interpolation");
  if (interpolation) f.interpolation = std::move(*interpolation);
  auto size = r.metadata(path, "elementSize");
  if (!size) return std::unexpected(std::move(size.error()));
  f.element_size = std::move(*size);
  return {};
}

// The primvar's record from what its composed read found. False where the
// reads one by one must decide: indices that are neither an int[] nor
// unauthored (the filtered read may find a weaker opinion), or a failed
// completion.
bool primvar_from(const usdo::Prim& prim, const ListedPrimvar& listed, PrimvarFound&& f, PrimvarInput& out) {
  // The indices are judged before anything is moved out of `f`. For example, an int64 array as the
  // strongest opinion returns false here, and `read_primvar_alone` then searches with the int[]
  // filter.
  const auto* indices = std::get_if<vt::Value>(&f.indices.v);
  if (!(indices && indices->is<VT::IntVec>()) &&
      !std::holds_alternative<usdo::ResolvedValue::NotAuthored>(f.indices.v))
    return false;
  auto value = f.value_fallback ? LibraryResult(std::move(*f.value_fallback))
                                : completed(listed.attribute(), std::move(f.value), f.value_default);
  if (!value) return false;
  auto list = f.indices_fallback ? LibraryResult(std::move(*f.indices_fallback))
                                 : completed(usdo::Attribute{prim.stage, indices_at(listed, f)},
                                             std::move(f.indices), f.indices_default);
  if (!list) return false;
  // All refusals lie above this point, so after a false return `out` is as the caller passed it
  // and can be filled by another route. `f` may already have been moved from by then and must not
  // be used again.
  if (*value) out.value = to_input_value(**value);
  if (*list)
    if (const auto* ints = (*list)->get<VT::IntVec>()) out.indices = *ints;
  if (f.interpolation) out.interpolation = token_text(*f.interpolation);
  // A size that is not a number is ignored. The number passes through a double and is truncated
  // toward zero, so 2.9 gives 2.
  if (f.element_size)
    if (auto n = scalar_of(*f.element_size)) out.element_size = static_cast<std::int64_t>(*n);
  return true;
}

// One primvar in a composed read of its own; false where it fails.
bool read_primvar_together(const usdo::Prim& prim, const ListedPrimvar& listed, double time,
                           PrimvarInput& out) {
  // `f` lives outside the callback because the result is completed after the composed read has
  // ended. False covers both a failed composed read and a result that `primvar_from` cannot
  // decide; either way the caller goes on to `read_primvar_alone`.
  PrimvarFound f;
  const auto reads = [&](usdo::AttributeReads& r) { return read_primvar_in(r, prim, listed, time, f); };
  usdo::Stage stage = prim.stage;
  if (!usdo::composition::read_together(stage, prim.path, std::ref(reads))) return false;
  return primvar_from(prim, listed, std::move(f), out);
}

// The reads one by one, where the composed read cannot decide.
DecodeStatus read_primvar_alone(const usdo::Prim& prim, const ListedPrimvar& listed, double time,
                                PrimvarInput& out) {
  const usdo::Attribute& attribute = listed.attribute();
  auto value = read_attribute_value(attribute, ReadMode::at_time, time, OpinionFilter::any);
  if (!value) return std::unexpected(library_failure(value.error()));
  if (*value) out.value = to_input_value(**value);
  // The int[] filter passes over default opinions of other types, so a weaker layer's int[] can
  // still be found. The unfiltered composed read cannot do that.
  auto indices = read_int_array_at(named_attribute_handle(prim, std::string(listed.name) + ":indices"), time);
  if (!indices) return std::unexpected(library_failure(indices.error()));
  out.indices = std::move(*indices);
  // Unreadable interpolation raises a flag in the record instead of failing it, so the value and
  // indices already read are kept.
  out.interpolation = metadata_token(attribute, "interpolation", &out.interpolation_unreadable);
  usdo::Stage stage = attribute.stage;
  // A failing `elementSize` read is ignored here, whereas it ends the composed read. One
  // unreadable metadata field therefore does not cost the primvar.
  if (auto size = usdo::composition::read_metadata_by_name(stage, attribute.path, "elementSize");
      size && *size)
    if (auto n = scalar_of(**size)) out.element_size = static_cast<std::int64_t>(*n);
  return {};
}

}  // namespace

// The plain form: no extra reads are added, and the flag that reports on them is dropped.
DecodeResult<std::vector<PrimvarInput>> read_primvars(const usdo::Prim& prim, double time) {
  bool unused = false;
  return read_primvars(
      prim, time, [](ValueReads&) {}, unused);
}

DecodeResult<std::vector<PrimvarInput>> read_primvars(const usdo::Prim& prim, double time,
                                                      const std::function<void(ValueReads&)>& also,
                                                      bool& also_read) {
  // Set first, so that the early returns below tell the caller that its extra reads were not done
  // and it must do them itself.
  also_read = false;
  std::vector<PrimvarInput> out;
  auto names = usdo::attribute_names_in_namespace(prim, "primvars:");
  // If the names cannot be listed, the prim counts as having no primvars; this is not reported as
  // a failure.
  if (!names) return out;
  // Each listed primvar beside what its read finds, in one list made at
  // its size: most listed are primvars.
  struct Pending {
    ListedPrimvar listed;
    PrimvarFound found{};
  };
  std::vector<Pending> listed;
  // At most one entry is added per name, so this capacity is never exceeded and entries do not
  // move. That matters for names set at the end of the loop, which are views of a path held in
  // their own entry.
  listed.reserve(names->size());
  const bool plain_prim = plain_prim_path(prim.path.str());
  for (const ::rovuvirod::usd::tf::Token& token : *names) {
    const std::string_view text = token.str();
    if (plain_prim && plain_property_name(text) && prim.path.can_append_property(text)) {
      // Its path's property part is the name: no path is made for it.
      if (!text.starts_with("primvars:") || text.ends_with(":indices")) continue;
      // The name is a view into `names`, which lives until the function returns. The `true` marks
      // it for reads by prim and name.
      listed.push_back({{&prim, text, true}});
      continue;
    }
    // Any other name as its attribute's path tells it (the path is empty
    // where the name cannot be appended).
    listed.push_back({{&prim, text}});
    // The entry is added before it is judged, because the attribute's path is cached inside it;
    // entries that are not primvars are taken off again below.
    const sdf::Path& path = listed.back().listed.attribute().path;
    // For "/World/Mesh.primvars:st" the prim part is 11 characters long, which leaves
    // ".primvars:st"; dropping the dot gives "primvars:st". An empty path leaves nothing and fails
    // the prefix test.
    const std::string_view after_prim = path.str().substr(path.prim_path_len());
    const std::string_view full = after_prim.starts_with('.') ? after_prim.substr(1) : std::string_view();
    if (!full.starts_with("primvars:") || full.ends_with(":indices")) {
      listed.pop_back();
      continue;
    }
    listed.back().listed.name = full;
  }
  if (listed.empty()) return out;
  // All of them in one composed read for the prim, which finds the prim's
  // site once. A read that fails ends it: that primvar and those after it
  // are read as each alone would be.
  size_t read = 0;
  bool failed_in_reads = false;
  const auto reads = [&](usdo::AttributeReads& r) -> common::Expected<void, StageError> {
    // The callback may be run again, so the flag and the counter start afresh on each run.
    // Afterwards `read` is the number of primvars that were read completely.
    failed_in_reads = false;
    for (read = 0; read < listed.size(); ++read)
      if (auto ok = read_primvar_in(r, prim, listed[read].listed, time, listed[read].found); !ok) {
        failed_in_reads = true;
        return std::unexpected(std::move(ok.error()));
      }
    // The caller's extra reads come last and run only when every primvar was read. Their own
    // errors end up in what the callback stores and do not end the composed read.
    ValueReads values(&r, nullptr);
    also(values);
    return {};
  };
  usdo::Stage stage = prim.stage;
  const bool together =
      static_cast<bool>(usdo::composition::read_together(stage, prim.path, std::ref(reads)));
  // The composed read failed for a reason outside the primvars, so nothing found in it is used. If
  // a primvar's read caused the failure, those finished before it are kept.
  if (!together && !failed_in_reads) read = 0;
  bool all_from_read = together;
  out.reserve(listed.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    PrimvarInput primvar;
    const ListedPrimvar& named = listed[i].listed;
    // 9 is the length of "primvars:", so "primvars:st" is recorded as "st". The prefix was checked
    // for every listed entry, so the cut is within range.
    primvar.name = std::string(named.name.substr(9));
    // With five primvars and a failure at the third, `read` is 2: the first two use what was
    // found, and the other three are read again, each on its own.
    const bool from_read = i < read && primvar_from(prim, named, std::move(listed[i].found), primvar);
    all_from_read = all_from_read && from_read;
    // A primvar that was read but not decided goes straight to the separate reads, since another
    // composed read would meet the same undecided indices. One that was not reached first gets a
    // composed read of its own. A failure of the separate reads ends the whole list.
    if (!from_read && !(i >= read && read_primvar_together(prim, named, time, primvar)))
      ROVU_TRY(read_primvar_alone(prim, named, time, primvar));
    out.push_back(std::move(primvar));
  }
  // True only if the shared read succeeded and every primvar was taken from it. Otherwise the
  // caller repeats its extra reads, even if they have already run once.
  also_read = all_from_read;
  return out;
}

// Finds the path that identifies the mesh's data. A counterpart in a prototype comes first, then
// the prim's own prototype, and only this second case sets the instance flag. With `none_above`
// the first look-up is skipped, so the caller must be certain that no instance lies above. Failed
// look-ups fall through to the prim's own path.
MeshSource mesh_source_path(const usdo::Prim& prim, bool none_above) {
  if (!none_above)
    if (auto counterpart = usdo::composition::read_instance_prototype(prim); counterpart && *counterpart)
      return {path_text((*counterpart)->path), false};
  if (auto prototype = usdo::composition::read_prototype_of_instance(prim); prototype && *prototype)
    return {path_text((*prototype)->path), true};
  return {path_text(prim.path), false};
}

namespace {

// The mesh's record but its bindings, and its GeomSubset children (in the
// order of its subsets).
DecodeResult<MeshInput> read_mesh_geometry(const usdo::Prim& prim, double time,
                                           const std::optional<usdo::TraversalState>& listed, bool none_above,
                                           std::vector<usdo::Prim>& subset_prims,
                                           std::optional<usdo::composition::ChildList>* children) {
  MeshInput mesh;
  mesh.path = path_text(prim.path);
  MeshSource source = mesh_source_path(prim, none_above);
  mesh.source_path = std::move(source.path);
  mesh.source_is_instance = source.instance;
  // The points and their samples, then the topology and the flags, in one
  // composed read, stopping where a failed read ends the record.
  LibraryResult value = std::optional<vt::Value>{}, sampled = std::optional<vt::Value>{};
  // Entries not reached after an early return hold "no value" rather than an error. The checks
  // below follow the order of the reads, so the error reported is the one that stopped them.
  std::array<LibraryResult, 4> lists;  // counts, indices, holes, doubleSided
  const auto reads = [&](ValueReads& r) {
    value = r.value(prim, "points", ReadMode::at_time, time, OpinionFilter::any);
    if (!value) return;
    sampled = r.samples(prim, "points");
    if (!sampled) return;
    // The flags read through these helpers do not end the reads: a failed token simply becomes
    // none, while a failed `doubleSided` is reported once the reads are over.
    const auto read = [&](sdf::PropertyName name, OpinionFilter filter) {
      return r.value(prim, name, ReadMode::at_time, time, filter);
    };
    const auto token = [&](sdf::PropertyName name) -> std::optional<std::string> {
      const LibraryResult value = read(name, OpinionFilter::any);
      return owned(token_of(value));
    };
    if (!(lists[0] = read("faceVertexCounts", OpinionFilter::int_vec))) return;
    if (!(lists[1] = read("faceVertexIndices", OpinionFilter::int_vec))) return;
    if (!(lists[2] = read("holeIndices", OpinionFilter::int_vec))) return;
    mesh.orientation = token("orientation");
    mesh.subdivision_scheme = token("subdivisionScheme");
    lists[3] = read("doubleSided", OpinionFilter::any);
  };
  read_values_together(prim.stage, prim.path, std::ref(reads));
  if (!value) return std::unexpected(library_failure(value.error()));
  if (*value) mesh.points = vec3f_list_of(**value);
  const vt::TimeSamples* samples = ROVU_TRY(samples_in(sampled));
  // Only the number of samples is kept; `sampled` is still alive here, as the pointer requires.
  mesh.points_sample_times = samples ? samples->size() : 0;
  // Stops at 3 because the fourth entry, `doubleSided`, has its error reported by `bool_of` below.
  for (std::size_t i = 0; i < 3; ++i)
    if (!lists[i]) return std::unexpected(library_failure(lists[i].error()));
  mesh.face_vertex_counts = int_array_of(lists[0]);
  mesh.face_vertex_indices = int_array_of(lists[1]);
  mesh.hole_indices = int_array_of(lists[2]);
  mesh.double_sided = ROVU_TRY(bool_of(lists[3]));

  // Primvars and normals only when the mesh is not one already made.
  mesh.read_shading = [prim, time](std::vector<PrimvarInput>& primvars,
                                   std::optional<NormalsAttribute>& normals) -> DecodeStatus {
    // This runs when the consumer asks for shading, possibly long after the mesh was read, so the
    // prim and time are captured by value. The results sit outside the batch callback, and each
    // run assigns them anew.
    DecodeResult<std::vector<PrimvarInput>> read = std::vector<PrimvarInput>{};
    DecodeResult<std::optional<std::vector<Vec3f>>> values = std::nullopt;
    std::optional<std::string> interpolation;
    usdo::Stage stage = prim.stage;
    const auto reads = [&] {
      // In a read for the prim, whose path the attribute's site is found from;
      // the attribute's path is made only for the metadata of a value. The
      // primvars' read takes it when every primvar is answered there.
      LibraryResult value = std::optional<vt::Value>{};
      const auto read_normals = [&](ValueReads& r) {
        value = r.value(prim, "normals", ReadMode::at_time, time, OpinionFilter::any);
      };
      bool normals_read = false;
      read = read_primvars(prim, time, std::ref(read_normals), normals_read);
      // A primvar failure is reported first, so the normals need not be read.
      if (!read) return;
      // The normals get a read of their own when the primvars' read did not carry them through; it
      // overwrites whatever an earlier attempt left in `value`.
      if (!normals_read) read_values_together(stage, prim.path, std::ref(read_normals));
      values = std::nullopt;
      if (!value)
        values = std::unexpected(library_failure(value.error()));
      else if (*value)
        values = vec3f_list_of(**value);
      // The interpolation is looked up only when a list was found. Normals that are missing or of
      // another type cost no metadata read.
      interpolation = values && *values ? metadata_token(attribute_handle(prim, "normals"), "interpolation")
                                        : std::nullopt;
    };
    usdo::composition::read_batch(stage, std::ref(reads));
    // The primvars are handed over before the normals are checked, so a failure in the normals can
    // leave `primvars` already filled.
    primvars = ROVU_TRY(std::move(read));
    if (auto list = ROVU_TRY(std::move(values)))
      normals = NormalsAttribute{std::move(*list), std::move(interpolation)};
    return {};
  };

  // Every child is listed, as the walk lists them: the subset filter needs
  // no flag beyond those, and the walk takes the listing.
  const usdo::PrimFlagsPredicate subset_filter{
      usdo::PrimFlags::ACTIVE | usdo::PrimFlags::LOADED | usdo::PrimFlags::DEFINED, usdo::PrimFlags::ABSTRACT,
      true};
  usdo::Stage stage = prim.stage;
  // If the children cannot be listed, the mesh is still returned, without subsets, and `children`
  // stays unset.
  if (auto listing = usdo::composition::read_child_list(stage, prim.path, {0, 0, true}, listed)) {
    for (const usdo::composition::ListedChild& listed_child : listing->children) {
      if (!subset_filter.accepts(listed_child.flags)) continue;
      const usdo::Prim child{stage, listed_child.path};
      if (usdo::type_name(child) != "GeomSubset") continue;
      SubsetInput subset;
      subset.path = path_text(child.path);
      // The family name must be a token; a string is not taken, although `elementType` below
      // accepts either. A failure in either of them leaves the field unset, while a failure in the
      // indices fails the whole mesh.
      if (auto family = read_attribute_value(attribute_handle(child, "familyName"), ReadMode::default_value,
                                             0, OpinionFilter::any);
          family && *family && (*family)->is<VT::Token>())
        subset.family_name = std::string((*family)->get<VT::Token>()->str());
      subset.element_type = read_token_at(attribute_handle(child, "elementType"), time);
      auto indices = read_int_array_at(attribute_handle(child, "indices"), time);
      if (!indices) return std::unexpected(library_failure(indices.error()));
      subset.indices = std::move(*indices);
      // The two lists grow together, so `subset_prims[i]` is the prim of `mesh.subsets[i]`.
      // `read_mesh_input` relies on this when it attaches the bindings.
      mesh.subsets.push_back(std::move(subset));
      subset_prims.push_back(child);
    }
    // Moved out only after the loop, which still walks the listing, and not at all if a subset
    // failed.
    if (children != nullptr) *children = std::move(*listing);
  }
  return mesh;
}

}  // namespace

DecodeResult<MeshInput> read_mesh_input(const usdo::Prim& prim, double time, BindingCache& bindings,
                                        const std::optional<usdo::TraversalState>& listed, bool none_above,
                                        std::optional<usdo::composition::ChildList>* children) {
  DecodeResult<MeshInput> mesh = MeshInput{};
  std::vector<usdo::Prim> subsets;
  usdo::Stage stage = prim.stage;
  const auto reads = [&] {
    // A repeated run must start with empty lists; leftover prims would outnumber the mesh's
    // subsets and break the pairing by index below.
    subsets.clear();
    if (children != nullptr) children->reset();
    mesh = read_mesh_geometry(prim, time, listed, none_above, subsets, children);
  };
  usdo::composition::read_batch(stage, std::ref(reads));
  if (!mesh) return mesh;
  // The bindings go through the import's binding cache: outside the
  // shared read, which may run more than once.
  mesh->binding = read_binding(prim, bindings);
  // Each subset's binding is attached by position, which holds because both lists come from the
  // same last run.
  for (std::size_t i = 0; i < subsets.size(); ++i)
    mesh->subsets[i].binding = read_binding(subsets[i], bindings);
  return mesh;
}

namespace {

// A failed query counts as "not authored".
bool authored_value(const usdo::Prim& prim, sdf::PropertyName name) {
  const auto authored = usdo::has_authored_value(attribute_handle(prim, name));
  return authored && *authored;
}

DecodeResult<std::optional<double>> scalar_attribute(const usdo::Prim& prim, sdf::PropertyName name,
                                                     double time) {
  return read_f64_at(attribute_handle(prim, name), time);
}

}  // namespace

DecodeResult<PointsInput> read_points_input(const usdo::Prim& prim, double time, BindingCache& bindings) {
  PointsInput out;
  out.path = path_text(prim.path);
  out.points = ROVU_TRY(read_vec3f_array_at(attribute_handle(prim, "points"), time));
  // Widths may be authored under either name, and only the fact is recorded here.
  out.widths_authored = authored_value(prim, "widths") || authored_value(prim, "primvars:widths");
  out.primvars = ROVU_TRY(read_primvars(prim, time));
  out.binding = read_binding(prim, bindings);
  return out;
}

DecodeResult<ShapeInput> read_shape_input(const usdo::Prim& prim, std::string_view type_name, double time,
                                          BindingCache& bindings) {
  ShapeInput out;
  out.path = path_text(prim.path);
  out.type_name = std::string(type_name);
  const auto t = type_name;
  // Each shape reads only its own dimensions and leaves the rest unset. "Capsule_1", for example,
  // gets a bottom radius, a top radius and a height, but no plain radius. An attribute with no
  // value also stays unset, whereas a failed number read fails the shape.
  if (t == "Cube") out.size = ROVU_TRY(scalar_attribute(prim, "size", time));
  if (t == "Sphere" || t == "Cylinder" || t == "Cone" || t == "Capsule")
    out.radius = ROVU_TRY(scalar_attribute(prim, "radius", time));
  if (t == "Cylinder_1" || t == "Capsule_1") {
    out.radius_bottom = ROVU_TRY(scalar_attribute(prim, "radiusBottom", time));
    out.radius_top = ROVU_TRY(scalar_attribute(prim, "radiusTop", time));
  }
  if (t == "Cylinder" || t == "Cone" || t == "Capsule" || t == "Cylinder_1" || t == "Capsule_1")
    out.height = ROVU_TRY(scalar_attribute(prim, "height", time));
  if (t == "Plane") {
    out.width = ROVU_TRY(scalar_attribute(prim, "width", time));
    out.length = ROVU_TRY(scalar_attribute(prim, "length", time));
  }
  // Everything but a cube is asked for an axis, spheres included. A failed read leaves it unset,
  // unlike the dimensions above.
  if (t != "Cube") out.axis = read_token_at(attribute_handle(prim, "axis"), time);
  out.double_sided = ROVU_TRY(read_bool_at(attribute_handle(prim, "doubleSided"), time));
  out.primvars = ROVU_TRY(read_primvars(prim, time));
  out.binding = read_binding(prim, bindings);
  return out;
}

DecodeResult<CameraInput> read_camera_input(const usdo::Prim& prim, double time) {
  CameraInput out;
  out.path = path_text(prim.path);
  out.focal_length = ROVU_TRY(scalar_attribute(prim, "focalLength", time));
  out.horizontal_aperture = ROVU_TRY(scalar_attribute(prim, "horizontalAperture", time));
  out.vertical_aperture = ROVU_TRY(scalar_attribute(prim, "verticalAperture", time));
  // An unreadable clipping range is left unset instead of failing the camera, while the lens and
  // aperture reads above do pass on their failures.
  if (auto range = read_vec2f_at(attribute_handle(prim, "clippingRange"), time); range)
    out.clipping_range = *range;
  out.projection = read_token_at(attribute_handle(prim, "projection"), time);
  // Only whether `fStop` is authored is recorded, not its value.
  out.fstop_authored = authored_value(prim, "fStop");
  return out;
}

}  // namespace rovuvirod::scene::usd_in
