// The export job as the tool's own value tree, and its access rules.
//
// A JobDocument owns its whole tree in a few large blocks: a value takes 16
// bytes and an object member 24, and each member name is kept once however
// often it occurs, so a job of hundreds of thousands of clips costs little
// more than its text. The tree is read-only once parsed; values are views
// into their document and live as long as it does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "rovuvirod/platform/aaf/types.h"

namespace rovuvirod::aaf {

class JobValue {
 public:
  enum class Kind : std::int32_t { array = 0, boolean = 1, null = 2, number = 3, object = 4, string = 5 };
  struct Member;

  // Every reading answers for every kind: a value of another kind reads as
  // 0, the empty text, no items or no members.
  Kind kind() const { return kind_; }
  // Numbers, and booleans as 1 and 0.
  double number() const { return kind_ == Kind::number || kind_ == Kind::boolean ? number_ : 0.0; }
  std::string_view text() const;
  std::span<const JobValue> items() const;
  // In byte order of their names; of members named twice, the last.
  std::span<const Member> members() const;
  const JobValue* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // `number` truncated toward zero; saturates outside the 64-bit range.
  std::int64_t as_int() const;
  bool as_flag() const { return as_int() != 0; }

 private:
  friend class JobBuilder;
  Kind kind_ = Kind::null;
  std::uint32_t size_ = 0;  // text bytes, items, members
  union {
    double number_ = 0.0;
    const char* chars_;
    const JobValue* items_;
    const Member* members_;
  };
};

struct JobValue::Member {
  std::string_view name() const;
  const char* name_chars;  // preceded in its block by the name's 32-bit length
  JobValue value;
};

class JobDocument {
 public:
  // Parses a job's text with nlohmann JSON: one value and nothing but
  // whitespace after it, no comments, a UTF-8 byte-order mark skipped. A
  // syntax error raises the library's own message; a value nested more than
  // kMaxDepth deep raises "JSON document nests too deeply".
  static JobDocument parse(std::string_view text);
  static constexpr int kMaxDepth = 64;

  const JobValue& root() const { return root_; }

 private:
  friend class JobBuilder;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  JobValue root_;
};

// The member, or the failure "JSON key missing: <key>".
const JobValue& require_field(const JobValue& object, std::string_view key);
// {"num", "den"} as a rational (low 32 bits of each).
platform::aaf::Rational read_rational(const JobValue& object);

}  // namespace rovuvirod::aaf
