/*
 * Turns failed steps into Failure exceptions and moves text and JSON across the tool's edges. A
 * negative result code, a malformed UTF-8 sequence, an empty position or a short write ends in a
 * throw, so code after such a call can count on success. The JSON stream is one process-wide
 * pointer, read afresh at each write, so a change of stream takes effect from the next line on.
 */
#include "support.h"

#include <cinttypes>
#include <nlohmann/json.hpp>

namespace rovuvirod::aaf {

void check_hr(sdk::Hr hr, std::string_view step, std::string_view subject) {
  if (hr >= 0) return;
  char hex[16];
  // The cast keeps the bit pattern, so -1 prints as ffffffff; eight digits and the terminator fit
  // the buffer.
  std::snprintf(hex, sizeof hex, "%" PRIx32, static_cast<std::uint32_t>(hr));
  std::string message(step);
  message += " failed: 0x";
  message += hex;
  if (const char* words = sdk::hr_words(hr); words != nullptr && !subject.empty()) {
    message += " (";
    message += words;
    message += ": ";
    message += subject;
    message += ')';
  }
  throw Failure(message);
}

std::u16string utf8_to_utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::uint32_t cp = 0;
    int extra = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      cp = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      cp = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      cp = lead & 0x07;
      extra = 3;
    } else {
      throw Failure("could not convert UTF-8 string");
    }
    // Since i is below the size, the subtraction cannot wrap. It must precede the loop, which
    // reads up to `extra` bytes past the lead.
    if (text.size() - i - 1 < static_cast<size_t>(extra)) throw Failure("could not convert UTF-8 string");
    for (int k = 1; k <= extra; ++k) {
      auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if (c < 0x80 || c > 0xBF) throw Failure("could not convert UTF-8 string");
      cp = (cp << 6) | (c & 0x3F);
    }
    i += 1 + static_cast<size_t>(extra);
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // 0xD7C0 is 0xD800 less the 0x40 that 0x10000 leaves after the shift. U+1F600 gives 0x7D +
      // 0xD7C0 = 0xD83D, then 0xDE00.
      out.push_back(static_cast<char16_t>((cp >> 10) + 0xD7C0));
      out.push_back(static_cast<char16_t>((cp & 0x3FF) | 0xDC00));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    std::uint32_t u = text[i];
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
    } else if (u < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (u >> 6)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
               text[i + 1] <= 0xDFFF) {
      // One constant removes both surrogate bases and adds 0x10000: D83D DE00 gives 0x360F400 +
      // 0xDE00 - 0x35FDC00 = 0x1F600.
      std::uint32_t cp = (u << 10) + text[i + 1] - 0x35FDC00;
      ++i;
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (u >> 12)));
      out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
  return out;
}

namespace {
// Null stands for standard output; the stream is borrowed and not closed here.
std::FILE* g_json_output = nullptr;
}

void set_json_output_stream(std::FILE* stream) {
  g_json_output = stream;
}
std::FILE* json_output_stream() {
  return g_json_output != nullptr ? g_json_output : stdout;
}

void write_json_line(const nlohmann::json& value, std::string_view step) {
  // Strict handling makes dump throw on invalid UTF-8 before a byte is written.
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  line.push_back('\n');
  std::FILE* out = json_output_stream();
  size_t written = std::fwrite(line.data(), 1, line.size(), out);
  // Flushing here brings a buffered write error out under this step's name.
  if (written != line.size() || std::fflush(out) != 0) throw Failure(std::string(step));
}

std::int64_t checked_frames(std::optional<std::int64_t> frames) {
  if (!frames) throw Failure("a position of the job lies outside the file's range");
  return *frames;
}

sdk::ObjectPtr create_instance(sdk::Dictionary& dict, const sdk::Auid& class_id) {
  // Checked first so an unknown class is reported as a failed lookup, not a failed creation.
  if (dict.lookup_class(class_id) == nullptr) check_hr(sdk::kNoSuchObject, "lookup class");
  return check_hr(dict.create_instance(class_id), "create class instance");
}

}  // namespace rovuvirod::aaf
