// The error of the schema readers: the USD library's own error passed
// through unchanged, or one of the schemas library's conditions, each with
// a fixed message template and the data its message needs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/usd/error.h"

namespace rovuvirod::usd_schemas::lib {

// Bad indices of an indexed primvar: the recorded (position, index)
// entries, how many indices were bad, the value's length and element size.
struct IndexReport {
  struct Entry {
    uint64_t position = 0;
    int32_t index = 0;
  };
  std::vector<Entry> entries;
  uint64_t bad = 0;
  uint64_t length = 0;
  uint64_t element_size = 0;
};

// "{bad} indices outside {length} values at element size {n}:" and then
// " index {i} at position {p};" per recorded entry.
void fmt_index_report(const IndexReport& report, std::string& out);

class SchemaError final : public usd::tf::DynError {
 public:
  // The library's own conditions, in their fixed order (1 to 54); 0 wraps
  // the USD library's error.
  enum class Code : uint8_t {
    Usd = 0,
    NotXformOpKind,
    SingularXformOp,
    DuplicateXformOp,
    XformOpOrderStronger,
    SingularParent,
    NoCommonXformStack,
    WrongRotation,
    InverseOpValue,
    MaskSize,
    ConnectionChainDepth,
    EmptyVolumeFieldName,
    VolumeFieldTarget,
    UiHintsType,
    EmptyLabelsTaxonomy,
    EmptyLabelsInterval,
    EmptyPhysicsIncludePaths,
    InvalidRenderContext,
    NotBindingName,
    UnrestrictedSubsets,
    ReservedPrimvarName,
    ElementSizeTooSmall,
    IndicesOnScalar,
    IndicesNotIntArray,
    BadIndices,
    IdFromOnNonString,
    TetrahedronIndex,
    NoValueToComputeFrom,
    ElementsForInstances,
    WidthsForPoints,
    ExtentsHintCount,
    NotAModel,
    NotConstraintTarget,
    PositionsForInstances,
    MixedTimes,
    ResetWithoutInverse,
    NoInstanceAtIndex,
    BoundedByPrototypes,
    NoPrototypes,
    PrototypeIndex,
    HermiteTangents,
    JointIndexRange,
    InstancedBakeTarget,
    BakeTypeMismatch,
    BakeLayerNotInStack,
    BakeOtherStage,
    BakeExtentsFailed,
    BakeExtentsHintsFailed,
    NoSubsetElements,
    ConnectionSourceType,
    NoMasterMaterials,
    MaterialOtherStage,
    NoMaterialVariants,
    OtherMaterialVariants,
    SkinningQuerySkeleton,
  };

  // One argument of a message: a path, an owned text, a static name, a
  // token, a count, an int, or an index report.
  using Arg = std::variant<usd::sdf::Path, std::string, std::string_view, usd::tf::Token, uint64_t, int32_t,
                           std::shared_ptr<const IndexReport>>;

  // Wraps the USD library's error; it displays exactly as itself.
  SchemaError(usd::usd::Error error);  // NOLINT: passing it on is the common case
  // One of the own conditions with its arguments, which must match the
  // template's argument kinds in number and order (a broken invariant otherwise).
  static SchemaError make(Code code, std::vector<Arg> args = {});

  Code code() const { return code_; }
  const std::vector<Arg>& args() const { return args_; }
  const usd::usd::Error* usd_error() const { return usd_ ? &*usd_ : nullptr; }
  // The message template of a condition ("{}" marks an argument).
  static std::string_view message_template(Code code);

  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const usd::tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;

 private:
  SchemaError(Code code, std::vector<Arg> args) : code_(code), args_(std::move(args)) {}
  Code code_ = Code::Usd;
  std::vector<Arg> args_;
  std::optional<usd::usd::Error> usd_;
};

// The message of an error.
void fmt_error(const SchemaError& error, std::string& out);

}  // namespace rovuvirod::usd_schemas::lib
