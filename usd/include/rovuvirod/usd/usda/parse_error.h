// The error of the text reader: the failure, the marked source line (and a
// second one for failures that span two places) and the layer's name.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rovuvirod/usd/tf/error.h"

namespace rovuvirod::usd::usda {

struct MarkedLine {
  size_t line = 1;                          // 1-based
  size_t column = 1;                        // 1-based, in characters
  std::string snippet;                      // the line without its line break (possibly shortened)
  size_t marker_start = 0, marker_end = 0;  // byte range within snippet

  void fmt_debug(std::string& out, bool multi_line) const;
};

struct RawError {
  std::string message;
  std::vector<std::string> trail;  // context added as the failure travelled outward
  std::shared_ptr<const tf::DynError> source;

  void fmt_debug(std::string& out, bool multi_line) const;
};

class ParseError final : public tf::DynError {
 public:
  RawError cause;
  MarkedLine head;
  std::optional<MarkedLine> tail;
  std::optional<std::string> source_name;

  ParseError(RawError c, MarkedLine h, std::optional<MarkedLine> t = {}, std::optional<std::string> name = {})
      : cause(std::move(c)), head(std::move(h)), tail(std::move(t)), source_name(std::move(name)) {}
  // "error: <trail>: <message>", " --> name:line:column", the gutter and the marked lines.
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override { return cause.source.get(); }
  common::ErrorKind error_kind() const override { return common::ErrorKind::corrupt; }
};

// The trail entries from the last to the first, each followed by ": ", then the message.
void write_error_message(std::string& out, const RawError& error);
// A marked line with the line-number column width w.
void write_marked_line(std::string& out, const MarkedLine& line, size_t w);

}  // namespace rovuvirod::usd::usda
