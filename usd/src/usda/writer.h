// The text layer writer: prints any layer data in the canonical text form
// (four blanks a level, line feeds only), reading it through the layer-data
// interface alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/usda/text_format.h"

namespace rovuvirod::usd::usda {

using WResult = common::Expected<void, sdf::LayerIoError>;

// The 8 KiB buffer between the writer and the sink. Pieces that do not fit
// send the buffer on first; pieces as large as the buffer go straight to the
// sink. Whatever is still buffered when it is destroyed is flushed, errors
// ignored, so text written before a failure reaches the sink.
class BufferedWriter {
 public:
  static constexpr size_t kCapacity = 8192;
  explicit BufferedWriter(TextSink& sink) : sink_(sink) { buffer_.reserve(kCapacity); }
  ~BufferedWriter() { (void)flush_buffer(); }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  common::Status write(std::string_view bytes);
  common::Status flush_buffer();

 private:
  common::Status write_through(std::string_view bytes);
  TextSink& sink_;
  std::string buffer_;
};

// Nesting bound of prim and variant bodies, the parser's own: a layer from
// any source either writes or fails with an error, never exhausts the stack.
inline constexpr int kMaxWriteNesting = 256;

// The state of one write.
struct TextWriter {
  std::string scratch;
  BufferedWriter& out;
  uint64_t indent = 0;
  int depth = 0;  // bodies being written

  WResult write(std::string_view text);
  WResult write_indent();
  // Indentation, the text and a line feed.
  WResult line(std::string_view text);
};

bool is_structural_field(std::string_view name);
bool layer_metadata_key_less(std::string_view a, std::string_view b);

WResult write_layer(const sdf::LayerData& data, TextSink& sink);
WResult write_metadata_entry(TextWriter& w, const sdf::Path& spec_path, std::string_view key,
                             const vt::Value& value);
WResult write_reorder_statement(TextWriter& w, std::string_view word, const std::vector<tf::Token>& names);
std::vector<std::string> collect_metadata_fields(const sdf::LayerData& data, const sdf::Path& path,
                                                 bool (*filter)(std::string_view));
WResult write_metadata_block(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                             const std::vector<std::string>& names);
WResult write_default_value(TextWriter& w, const vt::Value& value);
WResult write_prim(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path, std::string_view name);
WResult write_prim_body(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path);
WResult write_body_statements(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path);
WResult write_attribute(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                        std::string_view name);
WResult write_relationship(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                           std::string_view name);
WResult write_time_samples(TextWriter& w, const vt::TimeSamples& samples);
WResult write_spline(TextWriter& w, const vt::Dictionary& spline);
WResult write_list_op_statements(TextWriter& w, std::string_view head, const sdf::ListOp<sdf::Path>& op);
WResult write_property_path_list(TextWriter& w, const std::vector<sdf::Path>& paths);

// The knot order of the spline writer: stable, by "time" in IEEE total order.
void sort_knots_by_time(std::vector<const vt::Dictionary*>& knots);
// A knot's "nextInterpolationMode" token text, or "held".
std::string_view knot_next_interpolation_mode(const vt::Dictionary& knot);

}  // namespace rovuvirod::usd::usda
