// The grammar of debug texts: struct, tuple, list, map and optional forms,
// on one line or, in the multi-line form, one member per line indented by
// four blanks per level with a "," after each member.
//
//   DebugOut d(out, multi);
//   d.struct_("LayerOffset").field("offset", [&] { d.f64(o); }).finish();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovuvirod::usd::tf {

class DebugOut {
 public:
  DebugOut(std::string& out, bool multi_line) : out_(out), multi_(multi_line) {}

  std::string& out() { return out_; }
  bool multi_line() const { return multi_; }

  // Scalars.
  void raw(std::string_view text) { out_ += text; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void i64(int64_t v);
  void u64(uint64_t v);
  void f64(double v);  // the 64-bit float rule: "1.0", "1e16", "1.5e-5", "NaN", "inf"
  void f32(float v);   // the same rule with 32-bit shortest digits
  void quoted(std::string_view text);

  // A group of members between an opening and a closing text.
  class Group {
   public:
    Group(DebugOut& d, std::string_view open, std::string_view close, bool spaced);
    // Writes one member; write() appends its text through the DebugOut.
    template <class F>
    Group& member(F&& write) {
      begin_member();
      write();
      end_member();
      return *this;
    }
    template <class F>
    Group& field(std::string_view name, F&& write) {
      begin_member();
      d_.out_ += name;
      d_.out_ += ": ";
      write();
      end_member();
      return *this;
    }
    template <class K, class V>
    Group& entry(K&& key, V&& value) {
      begin_member();
      key();
      d_.out_ += ": ";
      value();
      end_member();
      return *this;
    }
    void finish();
    // The two halves of member(), for a writer that walks a tree without
    // recursion and writes a member's text in between.
    void begin_member();
    void end_member();

   private:
    DebugOut& d_;
    std::string_view open_;
    std::string_view close_;
    bool spaced_;
    bool any_ = false;
  };

  Group struct_(std::string_view name);  // "Name { a: 1 }"
  Group tuple(std::string_view name);    // "Name(a, b)"; an empty name gives "(a, b)"
  Group list();                          // "[a, b]"
  Group map();                           // "{k: v}"

  // Another type's debug text as a member of this one: in the multi-line
  // form its lines take the indentation of the member that holds it.
  template <class T>
  void nested(const T& value) {
    std::string text;
    value.fmt_debug(text, multi_);
    nested_text(text);
  }
  void nested_text(std::string_view text);

  // "None" or "Some(...)".
  template <class F>
  void optional(bool present, F&& write) {
    if (!present) {
      out_ += "None";
      return;
    }
    tuple("Some").member(write).finish();
  }

 private:
  void newline_indent();
  std::string& out_;
  bool multi_;
  int depth_ = 0;
};

// The 64-bit float debug rule (also used for predicate arguments' debug text).
void write_debug_f64(std::string& out, double v);
void write_debug_f32(std::string& out, float v);

}  // namespace rovuvirod::usd::tf
