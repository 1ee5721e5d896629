/*
 * Turns in-memory values into layer text, appended to a string buffer that is passed on to a sink
 * piece by piece. write_value is the hub: it picks a form by the value's type and either writes it
 * directly or hands it to the list, tuple and dictionary writers, which call back into it for
 * nested values. Lists check the buffer's size after each item, so a long array does not have to
 * fit in memory as text. Writers that have only a string wrap it in a StreamOut with a null sink,
 * which turns flushing off. Errors travel back as WriteResult, and text appended before a failure
 * stays where it is.
 */
#include "rovuvirod/usd/usda/stream_out.h"

#include <algorithm>
#include <charconv>

#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/usda/literals.h"
#include "rovuvirod/usd/vt/dispatch.h"

namespace rovuvirod::usd::vt {
namespace {

WriteResult fail(std::string_view message) {
  return std::unexpected(StreamOutError::text(std::string(message)));
}

// Does nothing while the buffer is at or below kFlushLimit, or when there is no sink. The buffer
// is cleared only after the sink took all of it, so a position in the buffer must not be kept
// across a call.
WriteResult flush_check(StreamOut& out) {
  if (out.sink == nullptr || out.buffer.size() <= kFlushLimit) return {};
  common::Status s = out.sink->write_all(out.buffer);
  if (!s) return std::unexpected(StreamOutError::output_failed(s.error()));
  out.buffer.clear();
  return {};
}

template <class I>
void write_int(std::string& out, I v) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // always fits and its error code needs no check. to_chars adds no terminating null, which is why
  // the end pointer bounds the append.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// "[" items "]" with the flush check after each item.
template <class Items, class Write>
WriteResult write_list(StreamOut& out, const Items& items, Write&& write_item) {
  out.buffer += '[';
  // A flag decides about the separator because a flush may just have emptied the buffer, so its
  // content cannot tell whether an item came before.
  bool first = true;
  for (const auto& item : items) {
    if (!first) out.buffer += ", ";
    first = false;
    WriteResult r = write_item(item);
    // An item's failure ends the list at once, without the closing bracket.
    if (!r) return r;
    r = flush_check(out);
    if (!r) return r;
  }
  out.buffer += ']';
  return {};
}

// Element texts of the array kinds and scalars.
void scalar(std::string& o, bool v) {
  o += v ? '1' : '0';
}
// A byte is written as a decimal number, so 65 gives "65" and not "A".
void scalar(std::string& o, uint8_t v) {
  write_int(o, v);
}
void scalar(std::string& o, int32_t v) {
  write_int(o, v);
}
void scalar(std::string& o, uint32_t v) {
  write_int(o, v);
}
void scalar(std::string& o, int64_t v) {
  write_int(o, v);
}
void scalar(std::string& o, uint64_t v) {
  write_int(o, v);
}
void scalar(std::string& o, gf::Half v) {
  tf::write_half(o, v);
}
void scalar(std::string& o, float v) {
  tf::write_float(o, v);
}
void scalar(std::string& o, double v) {
  tf::write_double(o, v);
}
void scalar(std::string& o, TimeCode v) {
  tf::write_double(o, v.time);
}
void scalar(std::string& o, const std::string& v) {
  usda::write_quoted_string(o, v);
}
void scalar(std::string& o, const tf::Token& v) {
  usda::write_quoted_string(o, v.str());
}
void scalar(std::string& o, const AssetPath& v) {
  usda::write_asset_path(o, v.authored_path);
}
void scalar(std::string& o, const sdf::PathExpression& v) {
  usda::write_quoted_string(o, v.to_text());
}
// Written as a pair, offset first and scale second.
void scalar(std::string& o, const sdf::LayerOffset& v) {
  double parts[2] = {v.offset, v.scale};
  write_double_tuple(o, parts, 2);
}
// The tuple writer is chosen at compile time by the exact element type. Each element type needs
// its own branch, since nothing is appended when none matches.
template <class T, size_t N>
void scalar(std::string& o, const gf::Vec<T, N>& v) {
  if constexpr (std::is_same_v<T, gf::Half>) write_half_tuple(o, v.c.data(), N);
  if constexpr (std::is_same_v<T, float>) write_float_tuple(o, v.c.data(), N);
  if constexpr (std::is_same_v<T, double>) write_double_tuple(o, v.c.data(), N);
  if constexpr (std::is_same_v<T, int32_t>) write_int_tuple(o, v.c.data(), N);
}
template <class T>
void scalar(std::string& o, const gf::Quat<T>& q) {
  scalar(o, gf::Vec<T, 4>{q.c});
}
template <size_t N>
void scalar(std::string& o, const gf::Matrix<N>& m) {
  write_matrix(o, m.m.data(), N * N, N);
}

// Overload resolution on T picks the element text, so a new array kind needs only a matching
// scalar overload.
template <class T>
WriteResult write_array(StreamOut& out, const std::vector<T>& items) {
  return write_list(out, items, [&](const T& item) -> WriteResult {
    scalar(out.buffer, item);
    return {};
  });
}

// Elements of vector<bool> are packed bits without an address of their own, so each is taken as a
// bool by value.
WriteResult write_bool_array(StreamOut& out, const std::vector<bool>& items) {
  return write_list(out, items, [&](bool item) -> WriteResult {
    scalar(out.buffer, item);
    return {};
  });
}

// Picks the list writer by item type. Only references need the level, because one with custom data
// spreads over several indented lines.
template <class T>
WriteResult write_list_op_items(StreamOut& out, const std::vector<T>& items, size_t level) {
  if constexpr (std::is_same_v<T, tf::Token>) return write_array(out, items);
  if constexpr (std::is_same_v<T, sdf::Path>) return write_path_items(out, items);
  if constexpr (std::is_same_v<T, sdf::Reference>) return write_reference_items(out, items, level);
  if constexpr (std::is_same_v<T, sdf::Payload>) return write_payload_items(out, items);
  if constexpr (std::is_same_v<T, int32_t>) return write_int_items(out, items);
  if constexpr (std::is_same_v<T, uint32_t>) return write_uint_items(out, items);
  if constexpr (std::is_same_v<T, int64_t>) return write_int64_items(out, items);
  if constexpr (std::is_same_v<T, uint64_t>) return write_uint64_items(out, items);
  if constexpr (std::is_same_v<T, std::string>) return write_array(out, items);
}

void write_tuple_of(std::string& o, size_t count, auto&& write_one) {
  o += '(';
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) o += ", ";
    write_one(i);
  }
  o += ')';
}

// Decides whether a dictionary key can go without quotes: "size_2" can, while "2nd", "a:b" and an
// empty key cannot. The ranges are plain ASCII, so the locale has no influence.
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// Gives dictionaries a fixed order by key bytes, whatever the map's own order; "Zeta" thus comes
// before "alpha". The result points into dict, which must stay alive and unchanged while it is
// used.
std::vector<const Dictionary::Map::value_type*> sorted_entries(const Dictionary& dict) {
  std::vector<const Dictionary::Map::value_type*> entries;
  entries.reserve(dict.size());
  for (const auto& e : dict) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(),
            [](auto* a, auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  return entries;
}

}  // namespace

void write_double_tuple(std::string& out, const double* v, size_t n) {
  write_tuple_of(out, n, [&](size_t i) { tf::write_double(out, v[i]); });
}
void write_float_tuple(std::string& out, const float* v, size_t n) {
  write_tuple_of(out, n, [&](size_t i) { tf::write_float(out, v[i]); });
}
void write_half_tuple(std::string& out, const gf::Half* v, size_t n) {
  write_tuple_of(out, n, [&](size_t i) { tf::write_half(out, v[i]); });
}
void write_int_tuple(std::string& out, const int32_t* v, size_t n) {
  write_tuple_of(out, n, [&](size_t i) { write_int(out, v[i]); });
}

// count is the number of all elements and row the length of one row, which must not be zero or the
// loop would not end. With count 4 and row 2, r runs over 0 and 1 and the text is "( (a, b), (c,
// d) )".
void write_matrix(std::string& out, const double* v, size_t count, size_t row) {
  out += "( ";
  for (size_t r = 0; r * row < count; ++r) {
    if (r > 0) out += ", ";
    write_double_tuple(out, v + r * row, row);
  }
  out += " )";
}

// Items are appended verbatim, without quotes or escapes, unlike the strings that go through
// write_array.
WriteResult write_string_items(StreamOut& out, const std::vector<std::string>& items) {
  return write_list(out, items, [&](const std::string& s) -> WriteResult {
    out.buffer += s;
    return {};
  });
}

WriteResult write_path_items(StreamOut& out, const std::vector<sdf::Path>& items) {
  return write_list(out, items, [&](const sdf::Path& p) -> WriteResult {
    out.buffer += '<';
    out.buffer += p.str();
    out.buffer += '>';
    return {};
  });
}

WriteResult write_int_items(StreamOut& out, const std::vector<int32_t>& items) {
  return write_array(out, items);
}
WriteResult write_uint_items(StreamOut& out, const std::vector<uint32_t>& items) {
  return write_array(out, items);
}
WriteResult write_int64_items(StreamOut& out, const std::vector<int64_t>& items) {
  return write_array(out, items);
}
WriteResult write_uint64_items(StreamOut& out, const std::vector<uint64_t>& items) {
  return write_array(out, items);
}

// An asset path alone is written without angle brackets; with a prim path as well, the bracketed
// path follows it directly, with no space. When the asset path is empty the brackets are written
// even for an empty prim path, so some target is always present.
void write_reference_target(std::string& out, std::string_view asset_path, const sdf::Path& prim_path) {
  if (!asset_path.empty()) {
    usda::write_asset_path(out, asset_path);
    if (prim_path.is_empty()) return;
  }
  out += '<';
  out += prim_path.str();
  out += '>';
}

void write_payload(std::string& out, const sdf::Payload& p) {
  write_reference_target(out, p.asset_path, p.prim_path);
  usda::write_layer_offset(out, p.layer_offset.offset, p.layer_offset.scale, false, 0);
}

WriteResult write_payload_items(StreamOut& out, const std::vector<sdf::Payload>& items) {
  return write_list(out, items, [&](const sdf::Payload& p) -> WriteResult {
    write_payload(out.buffer, p);
    return {};
  });
}

// Without custom data the reference stays in its short form. Otherwise a parenthesized block
// follows: at level 1 its customData line is indented by 8 spaces and the closing parenthesis by
// 4.
WriteResult write_reference_item(std::string& out, const sdf::Reference& r, size_t level) {
  write_reference_target(out, r.asset_path, r.prim_path);
  if (r.custom_data.empty()) {
    usda::write_layer_offset(out, r.layer_offset.offset, r.layer_offset.scale, false, 0);
    return {};
  }
  out += " (\n";
  usda::write_layer_offset(out, r.layer_offset.offset, r.layer_offset.scale, true, level + 1);
  out.append((level + 1) * 4, ' ');
  out += "customData = ";
  // The null sink keeps lists inside the dictionary from flushing; write_reference_items does the
  // check once the whole reference is in the buffer.
  StreamOut inner{out, nullptr};
  WriteResult w = write_dictionary_block(inner, r.custom_data, level + 1);
  if (!w) return w;
  out += '\n';
  out.append(level * 4, ' ');
  out += ')';
  return {};
}

WriteResult write_reference_items(StreamOut& out, const std::vector<sdf::Reference>& items, size_t level) {
  return write_list(out, items,
                    [&](const sdf::Reference& r) { return write_reference_item(out.buffer, r, level); });
}

// Each selection becomes a String value, so variant selections can share the dictionary writer and
// its key order.
Dictionary variant_selections_to_dictionary(const VariantSelectionMap& map) {
  Dictionary d;
  for (const auto& [set, selection] : map) d.insert(set, Value::make<ValueType::String>(selection));
  return d;
}

// Writes the type word, the key and " = ", leaving the value to the caller. A type for which no
// name is found gets no word, and the entry starts with its key.
WriteResult write_entry_prefix(std::string& out, std::string_view key, ValueType type) {
  std::optional<std::string_view> word;
  if (type == ValueType::Dictionary || type == ValueType::UnregisteredDictionary) {
    word = "dictionary";
  } else if (auto element = element_type_of(type)) {
    // An array's word is built from the name of its element type; if the element has no name, the
    // array has none either.
    if (auto scalar_name = sdf::ValueTypeName::as_str(*element, sdf::ValueRole::None))
      word = sdf::ValueTypeName::array_name(*scalar_name);
  } else {
    word = sdf::ValueTypeName::as_str(type, sdf::ValueRole::None);
  }
  if (word && word != "dictionary") {
    // The name is replaced by the one parse reports for it, and dropped if parse does not accept
    // it. "dictionary" skips this lookup.
    auto parsed = sdf::ValueTypeName::parse(*word);
    word = parsed ? std::optional(parsed->name) : std::nullopt;
  }
  if (word) {
    out += *word;
    out += ' ';
  }
  if (is_bare_key(key)) {
    out += key;
  } else {
    usda::write_quoted_string(out, key);
  }
  out += " = ";
  return {};
}

// The opening brace goes at the current position, since the caller has already written what
// precedes it, and no newline follows the closing one. At level 1 entries are indented by 8 spaces
// and the closing brace by 4. There is no flush check between entries; only lists among the values
// trigger one.
WriteResult write_dictionary_block(StreamOut& out, const Dictionary& dict, size_t level) {
  out.buffer += "{\n";
  for (const auto* e : sorted_entries(dict)) {
    out.buffer.append((level + 1) * 4, ' ');
    WriteResult r = write_entry_prefix(out.buffer, e->first, e->second.type());
    if (!r) return r;
    r = write_value(out, e->second, level + 1);
    if (!r) return r;
    out.buffer += '\n';
  }
  out.buffer.append(level * 4, ' ');
  out.buffer += '}';
  return {};
}

// Single-line form, with entries separated by "; ".
WriteResult write_dictionary_inline(std::string& out, const Dictionary& dict) {
  out += "{ ";
  bool first = true;
  for (const auto* e : sorted_entries(dict)) {
    if (!first) out += "; ";
    first = false;
    WriteResult r = write_entry_prefix(out, e->first, e->second.type());
    if (!r) return r;
    const Value& v = e->second;
    // Nested dictionaries recurse here rather than through write_value, which would give them the
    // multi-line block form.
    if (const Dictionary* inner = v.get<ValueType::Dictionary>()) {
      r = write_dictionary_inline(out, *inner);
    } else if (const Dictionary* inner2 = v.get<ValueType::UnregisteredDictionary>()) {
      r = write_dictionary_inline(out, *inner2);
    } else {
      StreamOut plain{out, nullptr};
      r = write_value(plain, v, 0);
    }
    if (!r) return r;
  }
  out += " }";
  return {};
}

// The switch takes the types that cannot be written or need a form of their own; the rest are
// sorted out at compile time by the dispatch at the end. level is the indentation depth of the
// line the value starts on, and matters only for forms that break lines.
WriteResult write_value(StreamOut& out, const Value& value, size_t level) {
  using VT = ValueType;
  std::string& o = out.buffer;
  switch (value.type()) {
    case VT::None:
      return fail("Value::None cannot be serialized to USDA");
    case VT::Opaque:
      return fail("an opaque value is never serialized");
    case VT::Path:
      return fail("no value type holds a single path; a layer holds a path vector");
    case VT::TimeSamples:
      return fail("Value::TimeSamples must be handled by caller");
    case VT::Value:
      return fail("Value::Value cannot be serialized to USDA");
    case VT::ValueBlock:
      o += "None";
      return {};
    case VT::Specifier: {
      auto s = *value.get<VT::Specifier>();
      o += s == Specifier::Def ? "def" : s == Specifier::Over ? "over" : "class";
      return {};
    }
    case VT::Permission:
      o += *value.get<VT::Permission>() == Permission::Public ? "public" : "private";
      return {};
    case VT::Variability:
      o += *value.get<VT::Variability>() == Variability::Varying ? "varying" : "uniform";
      return {};
    case VT::Dictionary:
      return write_dictionary_block(out, *value.get<VT::Dictionary>(), level);
    case VT::UnregisteredDictionary:
      return write_dictionary_block(out, *value.get<VT::UnregisteredDictionary>(), level);
    case VT::VariantSelectionMap:
      // The temporary dictionary lives until the call returns, so the entry pointers taken from it
      // stay valid throughout.
      return write_dictionary_block(
          out, variant_selections_to_dictionary(*value.get<VT::VariantSelectionMap>()), level);
    case VT::UnregisteredValue:
      // The stored text is written as it stands, with no quoting.
      o += *value.get<VT::UnregisteredValue>();
      return {};
    case VT::UnregisteredValueListOp:
      // The list op is first composed into one list, so the output holds only the resulting items
      // and not the separate edits.
      return write_string_items(out, sdf::compose(*value.get<VT::UnregisteredValueListOp>()));
    case VT::PathVec:
      return write_path_items(out, *value.get<VT::PathVec>());
    case VT::Payload:
      write_payload(o, *value.get<VT::Payload>());
      return {};
    case VT::Relocates: {
      o += "{ ";
      bool first = true;
      for (const auto& [from, to] : *value.get<VT::Relocates>()) {
        if (!first) o += ", ";
        first = false;
        o += '<';
        o += from.str();
        o += ">: <";
        o += to.str();
        o += '>';
      }
      o += " }";
      return {};
    }
    case VT::ValueVec:
      // Items may themselves be lists, which gives nested brackets. The level is passed on
      // unchanged because the items stay on the same line.
      return write_list(out, *value.get<VT::ValueVec>(),
                        [&](const Value& v) { return write_value(out, v, level); });
    case VT::BoolVec:
      return write_bool_array(out, *value.get<VT::BoolVec>());
    default:
      break;
  }
  return detail::dispatch(value.type(), [&](auto tag) -> WriteResult {
    constexpr ValueType K = decltype(tag)::value;
    using P = PayloadOf<K>;
    // K is the value's own type, so get does not return null here.
    const P& p = *value.get<K>();
    // The order of these tests matters. List ops are recognized by their is_explicit member, then
    // come types with a scalar overload, then vectors by their element. A string can also be
    // indexed, so it has to match as a scalar before the element test. p[0] is only type-checked
    // and never evaluated, so an empty vector is fine and gives "[]".
    if constexpr (requires { p.is_explicit; }) {
      return write_list_op_items(out, sdf::compose(p), level);
    } else if constexpr (requires(std::string & s) { scalar(s, p); }) {
      scalar(o, p);
      return {};
    } else if constexpr (requires(std::string & s) { scalar(s, p[0]); }) {
      return write_array(out, p);
    } else {
      return fail("unreachable");
    }
  });
}

}  // namespace rovuvirod::usd::vt
