#include "json_text.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rovuvirod/common/utf8.h"

namespace rovuvirod::connector {
namespace {

constexpr size_t kInitialCapacity = 256;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

JsonText::JsonText() {
  data_ = static_cast<char*>(std::malloc(kInitialCapacity));
  if (!data_) {
    failed_ = true;
    return;
  }
  cap_ = kInitialCapacity;
  data_[0] = '\0';
  write("{");
}

JsonText::~JsonText() {
  std::free(data_);
}

bool JsonText::reserve(size_t extra) {
  if (failed_) return false;
  if (len_ + extra + 1 <= cap_) return true;
  size_t cap = cap_ ? cap_ : kInitialCapacity;
  while (len_ + extra + 1 > cap) cap *= 2;
  // On failure the old buffer stays so that the destructor can free it.
  char* grown = static_cast<char*>(std::realloc(data_, cap));
  if (!grown) {
    failed_ = true;
    return false;
  }
  data_ = grown;
  cap_ = cap;
  return true;
}

void JsonText::write(std::string_view bytes) {
  if (!reserve(bytes.size())) return;
  std::memcpy(data_ + len_, bytes.data(), bytes.size());
  len_ += bytes.size();
  data_[len_] = '\0';
}

void JsonText::key(std::string_view name) {
  if (failed_) return;
  if (count_++ > 0) write(",");
  escape(name);
  write(":");
}

void JsonText::escape(std::string_view bytes) {
  if (failed_) return;
  if (size_t nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  write("\"");
  size_t i = 0;
  while (i < bytes.size() && !failed_) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20) {
      char code[7];
      std::snprintf(code, sizeof code, "\\u%04x", b);
      write(code);
      ++i;
    } else if (b == '"' || b == '\\') {
      char pair[2] = {'\\', static_cast<char>(b)};
      write({pair, 2});
      ++i;
    } else if (b < 0x80) {
      // Copy the run of plain bytes in one step.
      size_t end = i + 1;
      while (end < bytes.size()) {
        auto c = static_cast<unsigned char>(bytes[end]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
        ++end;
      }
      write(bytes.substr(i, end - i));
      i = end;
    } else {
      const std::string_view rest = bytes.substr(i);
      if (size_t n = common::utf8_sequence_length(rest); n > 0) {
        write(rest.substr(0, n));
        i += n;
      } else {
        write(kReplacement);
        i += common::utf8_ill_formed_length(rest);
      }
    }
  }
  write("\"");
}

void JsonText::put_string(std::string_view name, std::string_view bytes) {
  key(name);
  escape(bytes);
}

void JsonText::put_raw(std::string_view name, std::string_view text) {
  key(name);
  write(text);
}

void JsonText::put_int(std::string_view name, int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  put_raw(name, text);
}

void JsonText::put_double(std::string_view name, const char* format, double value) {
  if (failed_ || !std::isfinite(value)) return;
  // A private "C" locale keeps the full stop whatever the process's locale is.
  locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  if (c_locale == static_cast<locale_t>(0)) return;
  locale_t previous = uselocale(c_locale);
  char text[40];
  int n = std::snprintf(text, sizeof text, format, value);
  uselocale(previous);
  freelocale(c_locale);
  if (n < 0) return;
  put_raw(name, text);
}

char* JsonText::finish() {
  write("}");
  if (failed_) return nullptr;
  char* out = data_;
  data_ = nullptr;
  len_ = cap_ = 0;
  return out;
}

char* join_array(char** elements, size_t count) {
  size_t total = 2 + (count ? count - 1 : 0);
  bool ok = true;
  for (size_t i = 0; i < count; ++i) {
    if (!elements[i])
      ok = false;
    else
      total += std::strlen(elements[i]);
  }
  char* out = ok ? static_cast<char*>(std::malloc(total + 1)) : nullptr;
  if (out) {
    char* p = out;
    *p++ = '[';
    for (size_t i = 0; i < count; ++i) {
      if (i) *p++ = ',';
      size_t n = std::strlen(elements[i]);
      std::memcpy(p, elements[i], n);
      p += n;
    }
    *p++ = ']';
    *p = '\0';
  }
  for (size_t i = 0; i < count; ++i) std::free(elements[i]);
  return out;
}

char* heap_string(std::string_view text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return out;
}

}  // namespace rovuvirod::connector
