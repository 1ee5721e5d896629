// The builder of every JSON answer of the connector: one compact object,
// written into a buffer from the C heap so the caller can release it with
// free_string. Its escaping is the connector's own (no short escapes, every
// control byte as \u00XX, ill-formed UTF-8 replaced by U+FFFD per maximal
// part), so its output differs from the common JSON writer's.
//
// No step reports an error: once an allocation fails the builder is failed,
// every later step does nothing, and finish() answers null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rovuvirod::connector {

class JsonText {
 public:
  JsonText();  // writes "{"
  ~JsonText();
  JsonText(const JsonText&) = delete;
  JsonText& operator=(const JsonText&) = delete;

  void key(std::string_view name);
  // One quoted string of `bytes`, cut at the first NUL.
  void escape(std::string_view bytes);
  void put_string(std::string_view name, std::string_view bytes);
  // `text` must already be valid JSON (a literal, a number or a whole array).
  void put_raw(std::string_view name, std::string_view text);
  void put_int(std::string_view name, int64_t value);
  void put_bool(std::string_view name, bool value) { put_raw(name, value ? "true" : "false"); }
  // `format` is "%.17g" or "%g"; NaN and the infinities write nothing, key included.
  void put_double(std::string_view name, const char* format, double value);

  // Writes "}" and hands the buffer over (release with free); null when failed.
  [[nodiscard]] char* finish();

 private:
  void write(std::string_view bytes);
  bool reserve(size_t extra);

  char* data_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
  uint64_t count_ = 0;
  bool failed_ = false;
};

// Joins element objects as "[a,b,...]" into a heap buffer; null when memory
// runs out or any element is null. Frees the elements.
[[nodiscard]] char* join_array(char** elements, size_t count);

// A copy of `text` on the C heap, for answers that are not JSON objects.
[[nodiscard]] char* heap_string(std::string_view text);

}  // namespace rovuvirod::connector
