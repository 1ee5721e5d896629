/*
 * Turns a failed schema operation into text. An error takes one of two forms: it wraps an error of
 * the USD library, or it holds a condition code with typed arguments. make checks the arguments
 * against the table row for the code, and fmt_display later fills that row's text with them in
 * order. The printing and classifying methods test usd_ first and hand over to the wrapped error
 * when there is one, so the table matters only for the second form.
 */
#include "rovuvirod/usd_schemas/errors.h"

#include <array>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd_schemas::lib {
namespace {

// Each condition's template and its argument kinds: P path, T text,
// N name, K token, C count, I int, R report.
struct Template {
  // One argument is consumed for each {} here, from left to right, so in a row that make can use
  // the number of {} must equal the length of kinds.
  std::string_view text;
  // One letter per argument, in the order the placeholders appear. make compares these letters
  // with the arguments it is given.
  std::string_view kinds;
};

// Rows are found by the numeric value of the Code, so they must stand in the order of that
// enumeration: a row inserted or moved here without the same change there gives other conditions
// the wrong text. Too many rows fail to compile, but too few leave empty rows at the end without a
// diagnostic.
constexpr std::array<Template, 55> kTemplates = {{
    {"{}", ""},
    {"`{}` is not an xformOp kind", "T"},
    {"xformOp `{}` matrix is singular and cannot be inverted", "T"},
    {"xformOp `{}` is already in xformOpOrder", "T"},
    {"{} takes its xformOpOrder from {}, which is stronger than the edit target", "PT"},
    {"the parent transform of {} is singular and cannot be inverted", "P"},
    {"{} has no transform stack XformCommonAPI can author", "P"},
    {"{} rotates with `{}`, not the `{}` asked for", "PNN"},
    {"xformOp `{}` is an inverse op and takes no value", "T"},
    {"a mask of {} elements does not fit an array of {} values at element size {}", "CCC"},
    {"connection chain at {} is deeper than {} hops", "PC"},
    {"Volume field name must not be empty", ""},
    {"Volume field target {} is neither a prim nor a prim property", "P"},
    {"uiHints `{}` entry {} holds a value of the wrong type", "NT"},
    {"Labels query taxonomy must not be empty", ""},
    {"Labels query interval must not be empty", ""},
    {"Physics parse include paths must not be empty", ""},
    {"invalid render context {}", "T"},
    {"`{}` is not a binding name: one identifier with no `:`", "T"},
    {"the materialBind subsets of {} cannot be unrestricted", "P"},
    {"`{}` is not a primvar name: `indices` is reserved for a primvar's indices attribute", "T"},
    {"primvar {} has element size {}, which must be at least 1", "PI"},
    {"primvar {} of type `{}` is not an array, so it takes no indices", "PK"},
    {"primvar {} is indexed, but its indices hold no `int[]` value at the time read", "P"},
    {"primvar {} has {}", "PR"},
    {"primvar {} of type `{}` takes no id target: only a string or string[] primvar does", "PK"},
    {"tetrahedron {} of {} has vertex index {}, outside the mesh's {} points", "CPIC"},
    {"{} holds no value to compute from", "P"},
    {"{} holds {} elements for {} instances", "PCC"},
    {"{} widths for {} points", "CC"},
    {"{} takes an extents hint of 1 to {} extents, not {}", "PCC"},
    {"{} is not a model, and only a model has constraint targets", "P"},
    {"{} of type `{}` is no constraint target: only a matrix-valued attribute is", "PK"},
    {"{} positions for {} instances", "CC"},
    {"the times asked of {} mix the default time with numeric ones", "P"},
    {"{} resets the transform stack beneath {}, whose transform has no inverse to place it by", "PP"},
    {"{} has no instance at index {}, among its {} instances", "PCC"},
    {"{} is bounded by prototypes that hold it", "P"},
    {"{} targets no prototypes", "P"},
    {"{} has prototype index {}, outside its {} prototypes", "PIC"},
    {"hermite curve data holds {} points and {} tangents, which do not pair up", "CC"},
    {"joint index {} of {} does not fit the `int` it is authored as", "CP"},
    {"{} is instanced, and a skinning bake cannot write into an instance", "P"},
    {"{} is `{}` in the bake's layer, not the `{}` the bake writes", "PKK"},
    {"layer {} is not in the stage's root layer stack, so a skinning bake cannot write to it", "T"},
    {"{} belongs to another stage than the rest of the skinning bake", "P"},
    {"a skinning bake committed its geometry but failed to update extents", ""},
    {"a skinning bake committed its geometry and extents but failed to update extents hints", ""},
    {"{} has no `{}` elements for a GeomSubset to index", "PN"},
    {"connection source {} cannot be created: {} declares no value type", "PP"},
    {"no materials to give {} a master material variant over", "P"},
    {"material {} is not on the stage of master prim {}", "PP"},
    {"material {} has no materialVariant variants", "P"},
    {"material {} has other materialVariant variants than {}", "PP"},
    {"the skinning query of {} was not built for skeleton {}", "PP"},
}};

char kind_of(const SchemaError::Arg& arg) {
  // The letter is picked by the position of the held alternative, so this string must follow the
  // order of the types in the Arg variant. For example, an argument holding the third alternative
  // yields N.
  return "PTNKCIR"[arg.index()];
}

void write_arg(const SchemaError::Arg& arg, std::string& out) {
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        // Path and Token share this branch although their kinds differ: kinds matter for the check
        // in make, not for the printed form.
        if constexpr (std::is_same_v<T, usd::sdf::Path> || std::is_same_v<T, usd::tf::Token>) {
          out += a.str();
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          out += a;
        } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, int32_t>) {
          out += std::to_string(a);
        } else {
          // What is left is a report held through a pointer, which is dereferenced here and so
          // must not be null.
          fmt_index_report(*a, out);
        }
      },
      arg);
}

}  // namespace

void fmt_index_report(const IndexReport& report, std::string& out) {
  // The count printed is report.bad, not the number of entries. With bad 1, length 4, element size
  // 1 and one entry for index 9 at position 2, the text is "1 indices outside 4 values at element
  // size 1: index 9 at position 2;".
  out += std::to_string(report.bad) + " indices outside " + std::to_string(report.length) +
         " values at element size " + std::to_string(report.element_size) + ":";
  for (const auto& e : report.entries)
    out += " index " + std::to_string(e.index) + " at position " + std::to_string(e.position) + ";";
}

SchemaError::SchemaError(usd::usd::Error error) : code_(Code::Usd), usd_(std::move(error)) {}

// Checking happens here, when the error is made, because fmt_display reads the arguments without
// looking at their number or kind.
SchemaError SchemaError::make(Code code, std::vector<Arg> args) {
  ROVU_CHECK(code != Code::Usd, "the USD library's error is wrapped, not made");
  const std::string_view kinds = kTemplates[static_cast<size_t>(code)].kinds;
  // The sizes must be compared before the loop, which indexes kinds by argument position.
  ROVU_CHECK(kinds.size() == args.size(), "schema error arguments match the message template");
  for (size_t i = 0; i < args.size(); ++i)
    ROVU_CHECK(kind_of(args[i]) == kinds[i], "schema error arguments match the message template");
  return SchemaError(code, std::move(args));
}

std::string_view SchemaError::message_template(Code code) {
  return kTemplates[static_cast<size_t>(code)].text;
}

// With the row "{} widths for {} points" and the arguments 3 and 4, this appends "3 widths for 4
// points". Text is added to out, and what out already holds stays.
void SchemaError::fmt_display(std::string& out) const {
  if (usd_) {
    usd_->fmt_display(out);
    return;
  }
  const std::string_view text = message_template(code_);
  size_t arg = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only an opening brace directly followed by a closing one is a placeholder; a lone brace is
    // copied as it is.
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '}') {
      write_arg(args_[arg++], out);
      // Steps over the closing brace, which would otherwise be copied after the argument.
      ++i;
    } else {
      out += text[i];
    }
  }
}

void SchemaError::fmt_debug(std::string& out, bool multi_line) const {
  if (usd_) {
    usd::tf::DebugOut d(out, multi_line);
    d.tuple("Usd").member([&] { d.nested(*usd_); }).finish();
    return;
  }
  usd::tf::DebugOut d(out, multi_line);
  auto group = d.tuple("SchemaError");
  // The numeric code comes before the message, so the debug form tells conditions apart even if
  // their texts change.
  group.member([&] { d.u64(static_cast<uint64_t>(code_)); });
  group.member([&] {
    std::string text;
    fmt_display(text);
    d.quoted(text);
  });
  group.finish();
}

const usd::tf::DynError* SchemaError::source() const {
  // Since fmt_display already prints the wrapped error's own message, the chain continues with
  // that error's source instead of repeating the error itself.
  return usd_ ? usd_->source() : nullptr;
}

common::ErrorKind SchemaError::error_kind() const {
  if (usd_) return usd_->error_kind();
  // A condition from the table is classed as an invalid argument whatever its code.
  return common::ErrorKind::invalid_argument;
}

void fmt_error(const SchemaError& error, std::string& out) {
  error.fmt_display(out);
}

}  // namespace rovuvirod::usd_schemas::lib
