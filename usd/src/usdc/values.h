// Value representations (ValueRep words) and their unpacking.
//
// A word: payload in bits 0-47 (the value itself when inlined, else the
// offset of its data), the crate type in bits 48-55, compressed bit 61,
// inlined bit 62, array bit 63.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/usdc/crate.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::usdc {

namespace crate_type {
enum : uint8_t {
  Invalid = 0,
  Bool,
  Uchar,
  Int,
  Uint,
  Int64,
  Uint64,
  Half,
  Float,
  Double,
  String,
  Token,
  AssetPath,
  Matrix2d,
  Matrix3d,
  Matrix4d,
  Quatd,
  Quatf,
  Quath,
  Vec2d,
  Vec2f,
  Vec2h,
  Vec2i,
  Vec3d,
  Vec3f,
  Vec3h,
  Vec3i,
  Vec4d,
  Vec4f,
  Vec4h,
  Vec4i,
  Dictionary,
  TokenListOp,
  StringListOp,
  PathListOp,
  ReferenceListOp,
  IntListOp,
  Int64ListOp,
  UIntListOp,
  UInt64ListOp,
  PathVector,
  TokenVector,
  Specifier,
  Permission,
  Variability,
  VariantSelectionMap,
  TimeSamples,
  Payload,
  DoubleVector,
  LayerOffsetVector,
  StringVector,
  ValueBlock,
  Value,
  UnregisteredValue,
  UnregisteredValueListOp,
  PayloadListOp,
  TimeCode,
  PathExpression,
  Relocates,
};
inline constexpr uint8_t kCount = 59;
}  // namespace crate_type

inline constexpr uint64_t kPayloadMask = (uint64_t{1} << 48) - 1;
inline constexpr uint64_t kCompressedBit = uint64_t{1} << 61;
inline constexpr uint64_t kInlinedBit = uint64_t{1} << 62;
inline constexpr uint64_t kArrayBit = uint64_t{1} << 63;

constexpr uint64_t payload_of(uint64_t rep) {
  return rep & kPayloadMask;
}
constexpr uint8_t type_of(uint64_t rep) {
  return static_cast<uint8_t>(rep >> 48);
}
constexpr bool is_array(uint64_t rep) {
  return (rep & kArrayBit) != 0;
}
constexpr bool is_inlined(uint64_t rep) {
  return (rep & kInlinedBit) != 0;
}
constexpr bool is_compressed(uint64_t rep) {
  return (rep & kCompressedBit) != 0;
}
constexpr uint64_t make_rep(uint8_t type, uint64_t payload, uint64_t flags = 0) {
  return flags | static_cast<uint64_t>(type) << 48 | (payload & kPayloadMask);
}

// The crate type's name ("Invalid" above 58).
std::string_view crate_type_name(uint8_t type);
// "ValueRep {} (ty={}, inlined={}, array={}, compressed={})".
std::string rep_text(uint64_t rep);
// The value type a word stands for without reading it (array forms where
// the array bit asks for one); none for the codes that need their value.
std::optional<vt::ValueType> value_type_of_rep(uint64_t rep);

// The state of one top-level unpacking.
class ValueReader {
 public:
  ValueReader(const CrateTables& tables, std::span<const uint8_t> bytes);

  CrateResult<vt::Value> unpack(uint64_t rep);

 private:
  friend struct Unpacker;
  const CrateTables& t_;
  ByteCursor cursor_;
  std::vector<uint64_t> nesting_;
  uint64_t budget_;
};

}  // namespace rovuvirod::usd::usdc

namespace rovuvirod::usd::usdc {

// Fills path slots from the PATHS walk arrays (each entry visited once).
// Every path holds its whole text, so a long chain of entries costs the
// square of its length: the texts together may take at most
// path_text_budget(file size) bytes.
CrateResult<void> decode_path_tree(const std::vector<std::string>& tokens, std::vector<sdf::Path>& slots,
                                   const std::vector<uint32_t>& path_indexes,
                                   const std::vector<int32_t>& element_tokens,
                                   const std::vector<int32_t>& jumps, uint64_t file_size);
uint64_t path_text_budget(uint64_t file_size);
// write_layer_to_memory with a smaller largest LZ4 block (tests of the limit).
common::Expected<std::vector<uint8_t>, sdf::LayerIoError> write_with_block_limit(const sdf::LayerData& data,
                                                                                 uint64_t max_block);

}  // namespace rovuvirod::usd::usdc
