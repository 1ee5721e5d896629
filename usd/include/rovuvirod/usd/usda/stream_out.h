// Value text output: the text that stands for a value in a layer of the text
// format. Writers append to the caller's buffer; inside arrays they hand the
// buffer to an optional byte sink whenever it holds more than 65535 bytes
// after an element, so long arrays never sit in memory whole.
//
// The names are the value module's (vt::), but the text of a value is the
// text format's: it uses the format's literals, type names and list-op rules,
// so it is built with the text format, above the layer data model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::vt {

// Where flushed text goes: writes all of it or fails with an I/O error.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual common::Status write_all(std::string_view bytes) = 0;
};

struct StreamOut {
  std::string& buffer;
  ByteSink* sink = nullptr;
};

struct StreamOutError {
  enum Kind { OutputFailed, Message } kind = Message;
  common::Error io;     // OutputFailed: the sink's error, unchanged
  std::string message;  // Message: the reason

  static StreamOutError output_failed(common::Error e) { return {OutputFailed, std::move(e), {}}; }
  static StreamOutError text(std::string m) { return {Message, {}, std::move(m)}; }
  std::string display() const { return kind == OutputFailed ? io.message : message; }
  // A value the text form cannot hold is unsupported.
  common::ErrorKind error_kind() const {
    return kind == OutputFailed ? io.kind : common::ErrorKind::unsupported;
  }
  friend bool operator==(const StreamOutError&, const StreamOutError&) = default;
};

using WriteResult = common::Expected<void, StreamOutError>;

inline constexpr size_t kFlushLimit = 65535;

// One value at an indentation level (used by block forms only).
WriteResult write_value(StreamOut& out, const Value& value, size_t level);

void write_double_tuple(std::string& out, const double* values, size_t count);
void write_float_tuple(std::string& out, const float* values, size_t count);
void write_half_tuple(std::string& out, const gf::Half* values, size_t count);
void write_int_tuple(std::string& out, const int32_t* values, size_t count);
// "( (1, 0), (0, 1) )": rows of row_length doubles.
void write_matrix(std::string& out, const double* values, size_t count, size_t row_length);

// Dictionaries, entries in byte order of their keys.
WriteResult write_dictionary_block(StreamOut& out, const Dictionary& dict, size_t level);
WriteResult write_dictionary_inline(std::string& out, const Dictionary& dict);
// "<type word> <key> = " (no type word for types without a type name).
WriteResult write_entry_prefix(std::string& out, std::string_view key, ValueType type);

// Bracketed item lists, with the flush rule after each item.
WriteResult write_string_items(StreamOut& out, const std::vector<std::string>& items);  // verbatim
WriteResult write_path_items(StreamOut& out, const std::vector<sdf::Path>& items);
WriteResult write_int_items(StreamOut& out, const std::vector<int32_t>& items);
WriteResult write_uint_items(StreamOut& out, const std::vector<uint32_t>& items);
WriteResult write_int64_items(StreamOut& out, const std::vector<int64_t>& items);
WriteResult write_uint64_items(StreamOut& out, const std::vector<uint64_t>& items);
WriteResult write_payload_items(StreamOut& out, const std::vector<sdf::Payload>& items);
WriteResult write_reference_items(StreamOut& out, const std::vector<sdf::Reference>& items, size_t level);

// "@asset@<prim>" (the prim part only when not empty); "<prim>" without an asset.
void write_reference_target(std::string& out, std::string_view asset_path, const sdf::Path& prim_path);
WriteResult write_reference_item(std::string& out, const sdf::Reference& reference, size_t level);
void write_payload(std::string& out, const sdf::Payload& payload);

// The variant selections as a dictionary of String values.
Dictionary variant_selections_to_dictionary(const VariantSelectionMap& map);

}  // namespace rovuvirod::usd::vt
