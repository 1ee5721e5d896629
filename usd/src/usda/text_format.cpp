/*
 * Recognises, reads and writes the text form of a layer. Reading checks that the bytes are UTF-8
 * before the parser sees them, and turns either kind of failure into one layer error type. Writing
 * runs through a sink, and write_to_bytes supplies one that keeps its bytes in memory and behaves
 * like a seekable file.
 */
#include "rovuvirod/usd/usda/text_format.h"

#include <cstring>
#include <limits>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/utf8.h"
#include "usda/writer.h"

namespace rovuvirod::usd::usda {
namespace {

// Where valid UTF-8 ends in a layer's bytes.
class Utf8Error final : public tf::DynError {
 public:
  explicit Utf8Error(size_t valid_up_to) : valid_up_to_(valid_up_to) {}
  void fmt_display(std::string& out) const override {
    out += "invalid UTF-8 after byte ";
    out += std::to_string(valid_up_to_);
  }
  void fmt_debug(std::string& out, bool) const override {
    out += "Utf8Error { valid_up_to: ";
    out += std::to_string(valid_up_to_);
    out += " }";
  }
  common::ErrorKind error_kind() const override { return common::ErrorKind::corrupt; }

 private:
  size_t valid_up_to_;
};

}  // namespace

bool can_read(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() &&
         (bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\f' || bytes[i] == '\r' || bytes[i] == ' '))
    ++i;
  // When the text ends early, substr yields fewer than six bytes or none, so the comparison just
  // fails. The trailing space is part of the match: "#usda" directly followed by a newline is
  // refused.
  return bytes.substr(i, 6) == "#usda ";
}

common::Expected<std::unique_ptr<sdf::LayerData>, sdf::LayerIoError> read_bytes(std::string_view bytes,
                                                                                std::string_view identifier) {
  size_t valid = common::valid_utf8_prefix(bytes);
  // A prefix shorter than the input means a bad sequence starts there; its length goes into the
  // error as the offset.
  if (valid != bytes.size())
    return std::unexpected(sdf::LayerIoError(sdf::DynErrorPtr(std::make_shared<Utf8Error>(valid))));
  auto data = parse_layer(bytes);
  if (!data) {
    ParseError e = std::move(data).error();
    // The parser gets no name for the text, so the identifier is added here, before the error is
    // wrapped.
    e.source_name = std::string(identifier);
    return std::unexpected(sdf::LayerIoError(sdf::DynErrorPtr(std::make_shared<ParseError>(std::move(e)))));
  }
  return std::make_unique<sdf::Data>(std::move(*data));
}

common::Result<TextSink::Written> MemorySink::write(std::string_view bytes) {
  // A seek may have left the position past the end, and the gap is filled with zeros. With 3 bytes
  // held and position 5, writing 2 bytes grows the buffer to 5, then 7.
  if (position_ > bytes_.size()) bytes_.resize(position_, 0);
  size_t end = position_ + bytes.size();
  if (end > bytes_.size()) bytes_.resize(end);
  // memcpy must not be given a null pointer even for zero bytes, which an empty view may hold.
  if (!bytes.empty()) std::memcpy(bytes_.data() + position_, bytes.data(), bytes.size());
  position_ = end;
  return Written{bytes.size(), false};
}

common::Result<uint64_t> MemorySink::seek(Whence whence, int64_t amount) {
  uint64_t base = whence == Whence::Start ? 0 : whence == Whence::Current ? position_ : bytes_.size();
  if (whence == Whence::Start && amount < 0)
    return common::fail(common::ErrorKind::invalid_argument,
                        "invalid seek to a negative or overflowing position");
  uint64_t target;
  // The size of a negative amount is built as -(amount + 1) + 1, because negating the lowest
  // int64_t directly would overflow. For base 10 and amount -3 that is 2 + 1 = 3, so target
  // becomes 7.
  bool bad = amount >= 0 ? __builtin_add_overflow(base, static_cast<uint64_t>(amount), &target)
                         : base < static_cast<uint64_t>(-(amount + 1)) + 1;
  if (!bad && amount < 0) target = base - (static_cast<uint64_t>(-(amount + 1)) + 1);
  // bad is tested first, since target has no value when a negative amount reaches below zero. A
  // failed seek leaves position_ as it was.
  if (bad || target > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return common::fail(common::ErrorKind::invalid_argument,
                        "invalid seek to a negative or overflowing position");
  position_ = target;
  return position_;
}

common::Expected<void, sdf::LayerIoError> write(const sdf::LayerData& data, TextSink& sink) {
  return write_layer(data, sink);
}

common::Expected<std::vector<uint8_t>, sdf::LayerIoError> write_to_bytes(const sdf::LayerData& data) {
  MemorySink sink;
  ROVU_TRY(write_layer(data, sink));
  return std::move(sink).take();
}

}  // namespace rovuvirod::usd::usda
