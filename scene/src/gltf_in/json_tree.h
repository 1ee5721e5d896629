// The glTF document as one compact tree: a value is 16 bytes, a member 24,
// the elements of an array and the members of an object lie side by side,
// and the texts are copied into blocks the tree owns (a key once, however
// often the document repeats it). A document of many meshes, nodes and accessors is
// the largest tree of a run; as a tree of maps and strings it took seven
// times its text and most of the reader's time.
//
// The tree holds what the JSON text says with the reader's rules: objects
// in ascending byte order of their keys, a repeated key keeping its last
// value; numbers in three kinds (unsigned integer, negative integer,
// double). Reading is the reader's own for the plain valid documents it
// meets; anything else (an error, a number out of range, nesting past the
// limit) goes through nlohmann's parser, whose verdict and messages stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace rovuvirod::scene::gltf_in {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    number_unsigned,
    number_integer,
    number_float,
    string,
    array,
    object
  };

  JsonValue() = default;  // null

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::null; }
  bool is_boolean() const { return kind_ == Kind::boolean; }
  bool is_number() const { return is_number_integer() || kind_ == Kind::number_float; }
  bool is_number_integer() const { return kind_ == Kind::number_unsigned || kind_ == Kind::number_integer; }
  bool is_number_unsigned() const { return kind_ == Kind::number_unsigned; }
  bool is_number_float() const { return kind_ == Kind::number_float; }
  bool is_string() const { return kind_ == Kind::string; }
  bool is_array() const { return kind_ == Kind::array; }
  bool is_object() const { return kind_ == Kind::object; }

  // A number converted as a static_cast would, a boolean, or the text;
  // 0, false or empty for a value of another kind.
  template <class T>
  T get() const;
  // The text of a string, empty for anything else.
  std::string_view string() const { return kind_ == Kind::string ? std::string_view(text_, size_) : ""; }
  // The elements of an array, the members of an object; empty otherwise.
  std::span<const JsonValue> elements() const;
  std::span<const JsonMember> items() const;
  // Elements or members; 0 for null, 1 for any other single value.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const JsonValue& operator[](std::size_t i) const { return elements()[i]; }
  // The member `key` of an object, none otherwise.
  const JsonValue* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }

 private:
  friend class JsonTreeBuilder;
  Kind kind_ = Kind::null;
  std::uint32_t size_ = 0;  // text length, elements or members
  union {
    std::uint64_t unsigned_ = 0;
    bool boolean_;
    std::int64_t integer_;
    double float_;
    const char* text_;
    const JsonValue* elements_;
    const JsonMember* members_;
  };
};
static_assert(sizeof(JsonValue) == 16);

// A key's length is kept in the four bytes before its text, not beside the
// pointer: a document of many small objects is mostly members, and each is
// a third smaller so.
struct JsonMember {
  std::string_view key() const {
    std::uint32_t n;
    std::memcpy(&n, key_text - sizeof n, sizeof n);
    return {key_text, n};
  }

  const char* key_text;
  JsonValue value;
};
static_assert(sizeof(JsonMember) == 24);

// Inline: the readers ask for them at every look-up.
inline std::span<const JsonValue> JsonValue::elements() const {
  if (kind_ != Kind::array) return {};
  return {elements_, size_};
}
inline std::span<const JsonMember> JsonValue::items() const {
  if (kind_ != Kind::object) return {};
  return {members_, size_};
}

template <>
bool JsonValue::get<bool>() const;
// Inline: the readers take most indices and counts through it.
template <>
inline std::uint64_t JsonValue::get<std::uint64_t>() const {
  switch (kind_) {
    case Kind::number_unsigned:
      return unsigned_;
    case Kind::number_integer:
      return static_cast<std::uint64_t>(integer_);
    case Kind::number_float:
      return static_cast<std::uint64_t>(float_);
    default:
      return 0;
  }
}
template <>
std::int64_t JsonValue::get<std::int64_t>() const;
template <>
double JsonValue::get<double>() const;
template <>
std::string JsonValue::get<std::string>() const;

// A tree and the blocks that hold its values and texts.
class JsonTree {
 public:
  JsonTree();
  JsonTree(JsonTree&&) noexcept;
  JsonTree& operator=(JsonTree&&) noexcept;
  ~JsonTree();

  const JsonValue& root() const { return root_; }

 private:
  friend class JsonTreeBuilder;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  JsonValue root_;
};

// The tree of valid JSON text of at most `max_depth` nested arrays and
// objects whose numbers all hold; none for any other text (the caller then
// asks a parser that explains).
std::optional<JsonTree> read_json_tree(std::string_view text, std::uint32_t max_depth);
// The same tree built from a value nlohmann read.
JsonTree json_tree_of(const nlohmann::json& value);
// A value as nlohmann's (for the readers that take one).
nlohmann::json to_nlohmann(const JsonValue& value);

}  // namespace rovuvirod::scene::gltf_in
