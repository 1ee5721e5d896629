// The text layer format: reading a layer's text into layer data, and
// writing any layer data as text.
//
// Entry points:
//   parse_layer(text)          text -> in-memory Data, or a ParseError
//   read_bytes(bytes, name)    checks UTF-8, parses; errors carry the name
//   can_read(bytes)            "#usda " after white space
//   write(data, sink)          the canonical text through an 8 KiB buffer
//   write_to_bytes(data)       the same into a new byte vector
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/usda/parse_error.h"

namespace rovuvirod::usd::usda {

// Parses the whole text of a layer (valid UTF-8) into a new Data. The
// error's source_name is unset; callers fill in the layer's identifier.
common::Expected<sdf::Data, ParseError> parse_layer(std::string_view text);

// True when the bytes start with "#usda " after tab, line feed, form feed,
// carriage return and space.
bool can_read(std::string_view bytes);

// Reads a text layer: the bytes must be UTF-8 (else the Decode variant with
// the byte index where valid text ends); a parse error comes back as the
// Decode variant holding the ParseError with `identifier` as its source name.
common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(std::string_view bytes,
                                                                                std::string_view identifier);

// Where written text goes. write() takes a prefix of the bytes and reports
// how many it took (zero is a failure of the write); an interrupted write is
// retried.
class TextSink {
 public:
  struct Written {
    size_t count = 0;
    bool interrupted = false;
  };
  virtual ~TextSink() = default;
  virtual common::Result<Written> write(std::string_view bytes) = 0;
  virtual common::Status flush() = 0;
};

// A growable in-memory sink with a position; writing past the end fills the
// gap with zero bytes.
class MemorySink final : public TextSink {
 public:
  enum class Whence { Start, Current, End };
  common::Result<Written> write(std::string_view bytes) override;
  common::Status flush() override { return {}; }
  // Moves the position; a negative or overflowing target fails and leaves it.
  common::Result<uint64_t> seek(Whence whence, int64_t amount);
  uint64_t position() const { return position_; }
  uint64_t length() const { return bytes_.size(); }
  void rewind() { position_ = 0; }
  std::vector<uint8_t> take() && { return std::move(bytes_); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

// Writes the layer data as text through an 8 KiB buffer, then flushes the
// sink. On failure the text written so far still reaches the sink.
common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data, TextSink& sink);
// The same into a new byte vector, which read_bytes accepts as it is.
common::Expected<std::vector<uint8_t>, sdf::LayerIoError> write_to_bytes(const sdf::LayerData& data);

}  // namespace rovuvirod::usd::usda
