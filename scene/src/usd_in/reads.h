// Typed attribute reads of the USD import: one read operation (the
// library's composed value with an opinion filter, then the prim
// definition's fallback) and typed reads on it that answer a value of one
// kind, none (absent, blocked, or of another kind) or an error; the
// fillers of the plain prim records of input.h. The helpers that turn
// authored time samples into animation keys are in samples.h.
//
// Everything here runs on the reader thread, the only one that touches
// the stage.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/failure.h"
#include "rovuvirod/usd/objects/objects.h"
#include "usd_in/input.h"
#include "usd_in/samples.h"
#include "usd_in/shapes_input.h"

namespace rovuvirod::usd_schemas::shade {
class MaterialBindingCache;
}
namespace rovuvirod::usd::usd {
class AttributeReads;
}

namespace rovuvirod::scene::usd_in {

namespace usdo = ::rovuvirod::usd::usd;
namespace vt = ::rovuvirod::usd::vt;
namespace sdf = ::rovuvirod::usd::sdf;

enum class ReadMode : std::uint8_t { default_value = 0, at_time = 1 };

// Filters on the value types of candidate opinions.
enum class OpinionFilter : std::uint8_t { any, int_vec, int64_vec, token_vec, vec2f, matrix4d };

using LibraryResult = common::Expected<std::optional<vt::Value>, usdo::Error>;

// The composed value with the filter, then the definition's fallback when
// nothing is authored; none for a block, or nothing at all.
LibraryResult read_attribute_value(const usdo::Attribute& attribute, ReadMode mode, double time,
                                   OpinionFilter filter);

// Reads of one prim's attributes that share one composed access, each
// answering as read_attribute_value does.
class ValueReads {
 public:
  LibraryResult value(const usdo::Attribute& attribute, ReadMode mode, double time, OpinionFilter filter);
  // The same for the attribute's path alone: the reads share the stage.
  LibraryResult value(const sdf::Path& attribute, ReadMode mode, double time, OpinionFilter filter);
  // The same for the prim's property `name`: most properties no layer
  // authors are answered without making the attribute's path.
  LibraryResult value(const usdo::Prim& prim, sdf::PropertyName name, ReadMode mode, double time,
                      OpinionFilter filter);
  // The attribute's authored samples, as usdo::sample_list answers them.
  LibraryResult samples(const usdo::Attribute& attribute);
  // The same for the prim's property `name`: a property whose value was
  // read by the prim and the name is read so, without making its path.
  LibraryResult samples(const usdo::Prim& prim, sdf::PropertyName name);
  // Whether the attribute at `path` exists, as usdo::attribute_exists answers.
  common::Expected<bool, usdo::Error> exists(const sdf::Path& path);
  // The prim's type name as usdo::type_name answers it; none where that
  // takes reads of its own (a failed look-up, the absolute root).
  std::optional<std::string> type_name(const usdo::Prim& prim);
  // The prim's variant selections as usdo::variant_selections answers
  // them; none where that takes reads of its own (a failed look-up).
  std::optional<std::vector<std::pair<std::string, std::string>>> variant_selections(const usdo::Prim& prim);

 private:
  friend void read_values_together(usdo::Stage, const sdf::Path&, const std::function<void(ValueReads&)>&);
  friend DecodeResult<std::vector<PrimvarInput>> read_primvars(const usdo::Prim&, double,
                                                               const std::function<void(ValueReads&)>&,
                                                               bool&);
  ValueReads(usdo::AttributeReads* reads, const usdo::Error* failed) : reads_(reads), failed_(failed) {}
  std::optional<LibraryResult> held_value(const sdf::Path& prim, std::string_view name, ReadMode mode,
                                          double time, OpinionFilter filter);
  usdo::AttributeReads* reads_;  // none when the access failed
  const usdo::Error* failed_;    // the access's error, every read's answer
};

// Runs `reads` over the attributes of the prim at `path` (or of the prim
// of the attribute at `path`) in one composed access. It may run more
// than once and must start over each time.
void read_values_together(usdo::Stage stage, const sdf::Path& path,
                          const std::function<void(ValueReads&)>& reads);

// The attribute of a prim's property name (the empty path when the name
// cannot be appended). A name spelt in the source is checked when compiled.
usdo::Attribute attribute_handle(const usdo::Prim& prim, sdf::PropertyName name);
// The path of that attribute.
sdf::Path attribute_path(const usdo::Prim& prim, sdf::PropertyName name);
usdo::Attribute named_attribute_handle(const usdo::Prim& prim, std::string_view name);

// "usd: " and the library message, cut.
DecodeFailure library_failure(const usdo::Error& error);

DecodeResult<std::optional<double>> read_f64_at(const usdo::Attribute& attribute, double time);
DecodeResult<double> read_f64_or(const usdo::Prim& prim, sdf::PropertyName name, double time,
                                 double fallback);
DecodeResult<std::optional<bool>> read_bool_at(const usdo::Attribute& attribute, double time);
// A read value as the typed reads answer it: a bool, an int[] (taken
// from the value) and a token's (or a string's) text seen in place; none
// for anything else and, for the token, for a failed read.
DecodeResult<std::optional<bool>> bool_of(const LibraryResult& value);
std::optional<std::vector<std::int32_t>> int_array_of(LibraryResult& value);
std::optional<std::string_view> token_of(const LibraryResult& value);
// The text lives in the value (a crate's token is owned by it alone): a
// temporary would leave the view dangling.
std::optional<std::string_view> token_of(LibraryResult&& value) = delete;
// A token's (or a string's) text, with the fallback; none for anything
// else and for failed reads. The time is read only at_time.
std::optional<std::string> read_token(const usdo::Attribute& attribute, ReadMode mode, double time);
std::optional<std::string> read_token_at(const usdo::Attribute& attribute, double time);
common::Expected<std::optional<Vec2f>, usdo::Error> read_vec2f_at(const usdo::Attribute& attribute,
                                                                  double time);
common::Expected<std::optional<std::vector<std::int32_t>>, usdo::Error> read_int_array_at(
    const usdo::Attribute& attribute, double time);
DecodeResult<std::optional<std::vector<Vec3f>>> read_vec3f_array_at(const usdo::Attribute& attribute,
                                                                    double time);

// A library value in the narrowed shapes of input.h.
Value to_input_value(const vt::Value& value);

using BindingCache = ::rovuvirod::usd_schemas::shade::MaterialBindingCache;

// The material bound to a prim for the "full" purpose and for all
// purposes, resolved through direct and collection bindings on the prim and
// its ancestors with binding strength; the cache belongs to the import.
MaterialBinding read_binding(const usdo::Prim& prim, BindingCache& bindings);

// Whose geometry a mesh prim draws (see `MeshInput::source_path`); a
// failed lookup reads as the prim's own path. `none_above`: the caller
// knows that no ancestor of the prim is an instance, so it is no instance
// proxy.
struct MeshSource {
  std::string path{};
  bool instance = false;  // the prototype of the prim itself, an instance
};
MeshSource mesh_source_path(const usdo::Prim& prim, bool none_above = false);

// The plain records of one prim, read at the time code.
DecodeResult<XformInput> read_xform_input(const usdo::Prim& prim, double time);
// The same among other reads of the prim: its op order, the ops' existence,
// values and samples in the one composed access.
DecodeResult<XformInput> read_xform_input(ValueReads& values, const usdo::Prim& prim, double time);
// `listed`: the prim's flags as its parent's listing found them, which its
// subsets' listing starts from; `none_above` as for mesh_source_path. With
// `children`, the listing of every child the subsets were taken from, for
// the walk to take instead of listing them again.
DecodeResult<MeshInput> read_mesh_input(const usdo::Prim& prim, double time, BindingCache& bindings,
                                        const std::optional<usdo::TraversalState>& listed = std::nullopt,
                                        bool none_above = false,
                                        std::optional<usdo::composition::ChildList>* children = nullptr);
// The prim's "primvars:" attributes (not the ":indices" companions).
DecodeResult<std::vector<PrimvarInput>> read_primvars(const usdo::Prim& prim, double time);
// The same, with `also` run in the primvars' composed read after them;
// `also_read` tells whether it ran there with every primvar answered by
// that read (the caller reads it on its own otherwise).
DecodeResult<std::vector<PrimvarInput>> read_primvars(const usdo::Prim& prim, double time,
                                                      const std::function<void(ValueReads&)>& also,
                                                      bool& also_read);
DecodeResult<PointsInput> read_points_input(const usdo::Prim& prim, double time, BindingCache& bindings);
DecodeResult<ShapeInput> read_shape_input(const usdo::Prim& prim, std::string_view type_name, double time,
                                          BindingCache& bindings);
DecodeResult<CameraInput> read_camera_input(const usdo::Prim& prim, double time);

}  // namespace rovuvirod::scene::usd_in
