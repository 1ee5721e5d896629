// Typed values, raw value text, dictionaries, untyped values and splines.
#include <cmath>
#include <iterator>
#include <limits>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path_expression.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/vt/debug.h"
#include "usda/parser.h"
#include "usda/scalars.h"

namespace rovuvirod::usd::usda {
namespace {

std::string backquoted(const DeclaredType& type, std::string_view rest) {
  std::string msg = "`";
  msg += type.text;
  msg += '`';
  msg += rest;
  return msg;
}

constexpr std::string_view kValueNestingMessage = "dictionaries and lists nest deeper than 128 levels";
static_assert(kMaxValueNesting == 128);
static_assert(kMaxNestedValueText == 1 << 20);

struct ValueDepth {
  int& depth;
  explicit ValueDepth(int& d) : depth(d) { ++depth; }
  ~ValueDepth() { --depth; }
};

// "(" N components ")".
template <class V, class Read>
PResult<V> tuple_of(Parser& p, Read&& read) {
  constexpr size_t n = V::size();
  ROVU_TRY(p.expect_punct('('));
  V v{};
  size_t count = 0;
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      if (count < n)
        return raw_fail("tuple has too few elements (expected " + std::to_string(n) + ", got " +
                        std::to_string(count) + ")");
      return v;
    }
    if (count == n) return raw_fail("tuple has too many elements (expected " + std::to_string(n) + ")");
    v[count++] = ROVU_TRY(read());
    ROVU_TRY(p.skip_separators());
  }
}

template <size_t N>
PResult<gf::Matrix<N>> matrix_of(Parser& p) {
  ROVU_TRY(p.expect_punct('('));
  gf::Matrix<N> m;
  size_t rows = 0;
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      if (rows < N)
        return raw_fail("matrix" + std::to_string(N) + "d literal must contain " + std::to_string(N) +
                        " rows");
      return m;
    }
    auto row = ROVU_TRY((tuple_of<gf::Vec<double, N>>(p, [&] { return parse_double(p); })));
    if (rows == N) return raw_fail("matrix" + std::to_string(N) + "d literal has too many elements");
    for (size_t c = 0; c < N; ++c) m.at(rows, c) = row[c];
    ++rows;
    ROVU_TRY(p.skip_separators());
  }
}

// The component reader of a vector or quaternion type.
template <class V>
auto component_reader(Parser& p) {
  using C = std::remove_cvref_t<decltype(V{}[0])>;
  return [&p] {
    if constexpr (std::is_same_v<C, gf::Half>) {
      return parse_half(p);
    } else if constexpr (std::is_same_v<C, float>) {
      return parse_float(p);
    } else if constexpr (std::is_same_v<C, double>) {
      return parse_double(p);
    } else {
      return parse_int(p);
    }
  };
}

template <VT K>
PResult<vt::Value> tuple_value(Parser& p) {
  using V = vt::PayloadOf<K>;
  V v = ROVU_TRY(tuple_of<V>(p, component_reader<V>(p)));
  return vt::Value::make<K>(v);
}

template <VT K>
PResult<vt::Value> tuple_list_value(Parser& p) {
  using V = typename vt::PayloadOf<K>::value_type;
  auto read = component_reader<V>(p);
  auto list = ROVU_TRY(list_of<V>(p, [&] { return tuple_of<V>(p, read); }));
  return vt::Value::make<K>(std::move(list));
}

template <VT K, size_t N>
PResult<vt::Value> matrix_list_value(Parser& p) {
  auto list = ROVU_TRY(list_of<gf::Matrix<N>>(p, [&] { return matrix_of<N>(p); }));
  return vt::Value::make<K>(std::move(list));
}

template <VT K, class T>
PResult<vt::Value> number_list_value(Parser& p, PResult<T> (*read)(Parser&)) {
  auto list = ROVU_TRY(list_of<T>(p, [&] { return read(p); }));
  return vt::Value::make<K>(std::move(list));
}

}  // namespace

ValueForm value_form(const std::optional<sdf::RegisteredTypeName>& registered) {
  if (!registered) return ValueForm::Scalar;
  if (vt::element_type_of(registered->type)) return ValueForm::Array;
  return sdf::dimensions(registered->type).count > 0 ? ValueForm::Tuple : ValueForm::Scalar;
}

PResult<std::vector<std::string>> TextParser::parse_string_array() {
  return list_of<std::string>(p, [&] { return read_item_text(p); });
}

PResult<vt::Value> TextParser::parse_typed_value(const DeclaredType& type) {
  const UsdaToken* t = ROVU_TRY(p.peek_token());
  if (t != nullptr && t->is(TokenKind::None)) {
    ROVU_TRY(p.take_token());
    return vt::Value::make<VT::ValueBlock>();
  }
  if (!type.registered) {
    std::string_view text = ROVU_TRY(read_raw_value_text());
    return vt::Value::make<VT::UnregisteredValue>(std::string(text));
  }
  const VT vt = type.registered->type;
  if (vt == VT::Opaque) return raw_fail(backquoted(type, " attributes cannot have a value"));
  bool bracket = t != nullptr && t->is_punct('[');
  bool paren = t != nullptr && t->is_punct('(');
  if (type.form == ValueForm::Array) {
    if (!bracket) return raw_fail(backquoted(type, " is an array type, so its value must be a `[...]` list"));
  } else if (type.form == ValueForm::Tuple) {
    if (!paren) return raw_fail(backquoted(type, " is a tuple type, so its value must be a `(...)` tuple"));
  } else if (bracket || paren) {
    return raw_fail(backquoted(type, " is a scalar type, so its value can be neither a list nor a tuple"));
  }
  if (bracket || paren) {
    const size_t at = *p.held_token_start();
    if (auto plain = bracket ? scan_plain_array(p.text(), at, vt) : scan_plain_tuple(p.text(), at, vt)) {
      p.resume_at(plain->span.end, plain->span.last_start, plain->span.last_end);
      return std::move(plain->value);
    }
  }
  switch (vt) {
    case VT::Bool:
      return vt::Value::make<VT::Bool>(ROVU_TRY(parse_bool(p)));
    case VT::Uchar:
      return vt::Value::make<VT::Uchar>(ROVU_TRY(parse_uchar(p)));
    case VT::Int:
      return vt::Value::make<VT::Int>(ROVU_TRY(parse_int(p)));
    case VT::Uint:
      return vt::Value::make<VT::Uint>(ROVU_TRY(parse_uint(p)));
    case VT::Int64:
      return vt::Value::make<VT::Int64>(ROVU_TRY(parse_int64(p)));
    case VT::Uint64:
      return vt::Value::make<VT::Uint64>(ROVU_TRY(parse_uint64(p)));
    case VT::Half:
      return vt::Value::make<VT::Half>(ROVU_TRY(parse_half(p)));
    case VT::Float:
      return vt::Value::make<VT::Float>(ROVU_TRY(parse_float(p)));
    case VT::Double:
      return vt::Value::make<VT::Double>(ROVU_TRY(parse_double(p)));
    case VT::TimeCode:
      return vt::Value::make<VT::TimeCode>(vt::TimeCode{ROVU_TRY(parse_double(p))});
    case VT::String:
      return vt::Value::make<VT::String>(ROVU_TRY(p.read_string()));
    case VT::Token:
      return vt::Value::make<VT::Token>(tokens.get(ROVU_TRY(p.take_string())));
    case VT::AssetPath:
      return vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(ROVU_TRY(read_asset_ref(p))));
    case VT::PathExpression:
      return vt::Value::make<VT::PathExpression>(sdf::PathExpression::parse(ROVU_TRY(p.read_string())));
    case VT::Vec2h:
      return tuple_value<VT::Vec2h>(p);
    case VT::Vec2f:
      return tuple_value<VT::Vec2f>(p);
    case VT::Vec2d:
      return tuple_value<VT::Vec2d>(p);
    case VT::Vec2i:
      return tuple_value<VT::Vec2i>(p);
    case VT::Vec3h:
      return tuple_value<VT::Vec3h>(p);
    case VT::Vec3f:
      return tuple_value<VT::Vec3f>(p);
    case VT::Vec3d:
      return tuple_value<VT::Vec3d>(p);
    case VT::Vec3i:
      return tuple_value<VT::Vec3i>(p);
    case VT::Vec4h:
      return tuple_value<VT::Vec4h>(p);
    case VT::Vec4f:
      return tuple_value<VT::Vec4f>(p);
    case VT::Vec4d:
      return tuple_value<VT::Vec4d>(p);
    case VT::Vec4i:
      return tuple_value<VT::Vec4i>(p);
    case VT::Quath:
      return tuple_value<VT::Quath>(p);
    case VT::Quatf:
      return tuple_value<VT::Quatf>(p);
    case VT::Quatd:
      return tuple_value<VT::Quatd>(p);
    case VT::Matrix2d:
      return vt::Value::make<VT::Matrix2d>(ROVU_TRY(matrix_of<2>(p)));
    case VT::Matrix3d:
      return vt::Value::make<VT::Matrix3d>(ROVU_TRY(matrix_of<3>(p)));
    case VT::Matrix4d:
      return vt::Value::make<VT::Matrix4d>(ROVU_TRY(matrix_of<4>(p)));
    case VT::BoolVec: {
      auto list = ROVU_TRY(list_of<bool>(p, [&] { return parse_bool(p); }));
      return vt::Value::make<VT::BoolVec>(std::vector<bool>(list.begin(), list.end()));
    }
    case VT::UcharVec:
      return number_list_value<VT::UcharVec>(p, parse_uchar);
    case VT::IntVec:
      return number_list_value<VT::IntVec>(p, parse_int);
    case VT::UintVec:
      return number_list_value<VT::UintVec>(p, parse_uint);
    case VT::Int64Vec:
      return number_list_value<VT::Int64Vec>(p, parse_int64);
    case VT::Uint64Vec:
      return number_list_value<VT::Uint64Vec>(p, parse_uint64);
    case VT::HalfVec:
      return number_list_value<VT::HalfVec>(p, parse_half);
    case VT::FloatVec:
      return number_list_value<VT::FloatVec>(p, parse_float);
    case VT::DoubleVec:
      return number_list_value<VT::DoubleVec>(p, parse_double);
    case VT::TimeCodeVec: {
      auto list = ROVU_TRY(list_of<vt::TimeCode>(
          p, [&]() -> PResult<vt::TimeCode> { return vt::TimeCode{ROVU_TRY(parse_double(p))}; }));
      return vt::Value::make<VT::TimeCodeVec>(std::move(list));
    }
    case VT::StringVec:
      return vt::Value::make<VT::StringVec>(ROVU_TRY(parse_string_array()));
    case VT::TokenVec: {
      // Items become tokens as they are read, gathered in the scratch list,
      // which holds nothing between values (no item reads a nested value).
      token_items.clear();
      ROVU_TRY(p.expect_punct('['));
      for (;;) {  // as list_of reads
        if (ROVU_TRY(p.peek_punct(']'))) {
          ROVU_TRY(p.take_token());
          break;
        }
        const ItemText item = ROVU_TRY(read_number_text(p));
        token_items.push_back(tokens.get(item.text()));
        ROVU_TRY(p.skip_separators());
      }
      // Layers repeat a token array on prim after prim (an op order): one
      // equal to the last made shares its box, which a change unshares.
      if (const auto* last = last_token_vec.get<VT::TokenVec>(); last != nullptr && *last == token_items) {
        token_items.clear();
        return last_token_vec;
      }
      std::vector<tf::Token> list(std::make_move_iterator(token_items.begin()),
                                  std::make_move_iterator(token_items.end()));
      token_items.clear();
      last_token_vec = vt::Value::make<VT::TokenVec>(std::move(list));
      return last_token_vec;
    }
    case VT::PathExpressionVec:
      return vt::Value::make<VT::PathExpressionVec>(
          sdf::PathExpression::parse_all(ROVU_TRY(parse_string_array())));
    case VT::AssetPathVec: {
      auto list = ROVU_TRY(list_of<vt::AssetPath>(p, [&]() -> PResult<vt::AssetPath> {
        return vt::AssetPath::from_authored(ROVU_TRY(read_asset_ref(p)));
      }));
      return vt::Value::make<VT::AssetPathVec>(std::move(list));
    }
    case VT::Vec2hVec:
      return tuple_list_value<VT::Vec2hVec>(p);
    case VT::Vec2fVec:
      return tuple_list_value<VT::Vec2fVec>(p);
    case VT::Vec2dVec:
      return tuple_list_value<VT::Vec2dVec>(p);
    case VT::Vec2iVec:
      return tuple_list_value<VT::Vec2iVec>(p);
    case VT::Vec3hVec:
      return tuple_list_value<VT::Vec3hVec>(p);
    case VT::Vec3fVec:
      return tuple_list_value<VT::Vec3fVec>(p);
    case VT::Vec3dVec:
      return tuple_list_value<VT::Vec3dVec>(p);
    case VT::Vec3iVec:
      return tuple_list_value<VT::Vec3iVec>(p);
    case VT::Vec4hVec:
      return tuple_list_value<VT::Vec4hVec>(p);
    case VT::Vec4fVec:
      return tuple_list_value<VT::Vec4fVec>(p);
    case VT::Vec4dVec:
      return tuple_list_value<VT::Vec4dVec>(p);
    case VT::Vec4iVec:
      return tuple_list_value<VT::Vec4iVec>(p);
    case VT::QuathVec:
      return tuple_list_value<VT::QuathVec>(p);
    case VT::QuatfVec:
      return tuple_list_value<VT::QuatfVec>(p);
    case VT::QuatdVec:
      return tuple_list_value<VT::QuatdVec>(p);
    case VT::Matrix2dVec:
      return matrix_list_value<VT::Matrix2dVec, 2>(p);
    case VT::Matrix3dVec:
      return matrix_list_value<VT::Matrix3dVec, 3>(p);
    case VT::Matrix4dVec:
      return matrix_list_value<VT::Matrix4dVec, 4>(p);
    default:
      break;
  }
  std::string rest = " (";
  rest += vt::name(vt);
  rest += ") is not an attribute value type";
  return raw_fail(backquoted(type, rest));
}

PResult<std::string_view> TextParser::read_raw_value_text() {
  size_t start = p.next_token_start();
  int depth = 0;
  for (;;) {
    UsdaToken t = ROVU_TRY(p.next_token());
    if (t.kind() == TokenKind::Punctuation) {
      char c = t.punct_char();
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth == 0) return raw_fail(std::string("Unexpected `") + c + "` in a value");
        --depth;
      } else if ((c == '+' || c == '-') && depth == 0) {
        ROVU_TRY(p.take_token());
        break;
      }
    }
    if (depth == 0) break;
  }
  return p.text().substr(start, p.last_taken_end() - start);
}

PResult<vt::Value> TextParser::parse_dictionary() {
  vt::Dictionary dict;
  ROVU_TRY(parse_dictionary_into(dict));
  return vt::Value::make<VT::Dictionary>(std::move(dict));
}

PStatus TextParser::parse_dictionary_into(vt::Dictionary& dict) {
  if (value_depth >= kMaxValueNesting) return raw_fail(std::string(kValueNestingMessage));
  ValueDepth guard(value_depth);
  ROVU_TRY(p.expect_punct('{'));
  for (;;) {
    if (ROVU_TRY(p.peek_punct('}'))) {
      ROVU_TRY(p.take_token());
      return {};
    }
    bool nested = false;
    const DeclaredType* type = nullptr;
    if (ROVU_TRY(p.peek_kind(TokenKind::Dictionary))) {
      ROVU_TRY(p.take_token());
      nested = true;
    } else {
      type = ROVU_TRY(parse_type_name());
    }
    UsdaToken key_token = ROVU_TRY(p.next_token());
    std::string key;
    if (key_token.is(TokenKind::String) || key_token.is(TokenKind::Identifier) ||
        key_token.is(TokenKind::NamespacedIdentifier)) {
      key = key_token.take_text();
    } else if (is_keyword(key_token.kind())) {
      key = keyword_text(key_token.kind());
    } else {
      return raw_fail(debug_message("Expected identifier as dictionary key, got: ", key_token));
    }
    ROVU_TRY(p.expect_punct('='));
    vt::Value value;
    if (nested) {
      value = ROVU_TRY(parse_dictionary());
    } else if (!type) {
      value = ROVU_TRY(parse_untyped_value());
    } else if (type->registered) {
      value = ROVU_TRY(parse_typed_value(*type));
    } else {
      return raw_fail("Unrecognized value typename `" + type->text + "` for dictionary");
    }
    dict.insert(std::move(key), std::move(value));
    ROVU_TRY(p.skip_separators());
  }
}

namespace {

// Nested lists and dictionaries become their debug text, counted in `made`.
PResult<vt::Value> type_untyped_list(std::vector<vt::Value> items, size_t& made) {
  if (items.empty()) return vt::Value::make<VT::StringVec>();
  bool any_double = false;
  size_t numeric = 0;
  for (; numeric < items.size(); ++numeric) {
    if (items[numeric].is<VT::Double>()) {
      any_double = true;
    } else if (!items[numeric].is<VT::Int64>()) {
      break;
    }
  }
  if (numeric == items.size()) {
    if (!any_double) {
      std::vector<int64_t> out;
      out.reserve(items.size());
      for (const auto& v : items) out.push_back(*v.get<VT::Int64>());
      return vt::Value::make<VT::Int64Vec>(std::move(out));
    }
    std::vector<double> out;
    out.reserve(items.size());
    for (const auto& v : items) {
      const double* d = v.get<VT::Double>();
      out.push_back(d != nullptr ? *d : static_cast<double>(*v.get<VT::Int64>()));
    }
    return vt::Value::make<VT::DoubleVec>(std::move(out));
  }
  if (items[0].is<VT::AssetPath>()) {
    std::vector<vt::AssetPath> out;
    out.reserve(items.size());
    for (const auto& v : items) {
      const vt::AssetPath* a = v.get<VT::AssetPath>();
      out.push_back(a != nullptr ? *a : vt::AssetPath{});
    }
    return vt::Value::make<VT::AssetPathVec>(std::move(out));
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& v : items) {
    if (const int64_t* i = v.get<VT::Int64>()) {
      out.push_back(std::to_string(*i));
    } else if (const double* d = v.get<VT::Double>()) {
      out.push_back(plain_decimal(*d));
    } else if (const std::string* s = v.get<VT::String>()) {
      out.push_back(*s);
    } else if (const tf::Token* t = v.get<VT::Token>()) {
      out.emplace_back(t->str());
    } else {
      out.push_back(vt::value_debug_text(v));
      made += out.back().size();
      if (made > kMaxNestedValueText)
        return raw_fail("nested lists in untyped values make more than 1 MiB of text");
    }
  }
  return vt::Value::make<VT::StringVec>(std::move(out));
}

}  // namespace

PResult<vt::Value> TextParser::parse_untyped_value() {
  const UsdaToken* peeked = ROVU_TRY(p.peek_token());
  if (peeked != nullptr && peeked->is_punct('[')) {
    if (value_depth >= kMaxValueNesting) return raw_fail(std::string(kValueNestingMessage));
    ValueDepth guard(value_depth);
    ROVU_TRY(p.take_token());
    std::vector<vt::Value> items;
    for (;;) {
      if (ROVU_TRY(p.peek_punct(']'))) {
        ROVU_TRY(p.take_token());
        break;
      }
      items.push_back(ROVU_TRY(parse_untyped_value()));
      ROVU_TRY(p.skip_separators());
    }
    return type_untyped_list(std::move(items), nested_value_text);
  }
  if (peeked != nullptr && peeked->is_punct('{')) return parse_dictionary();
  UsdaToken t = ROVU_TRY(p.next_token());
  switch (t.kind()) {
    case TokenKind::String:
      return vt::Value::make<VT::String>(t.take_text());
    case TokenKind::None:
      return vt::Value::make<VT::ValueBlock>();
    case TokenKind::Number: {
      if (auto i = int_from_text<int64_t>(t.text())) return vt::Value::make<VT::Int64>(*i);
      if (auto d = double_from_text(t.text())) return vt::Value::make<VT::Double>(*d);
      return raw_fail("Unable to parse numeric metadata value: " + std::string(t.text()));
    }
    case TokenKind::AssetRef:
      return vt::Value::make<VT::AssetPath>(vt::AssetPath::from_authored(t.text()));
    case TokenKind::Identifier:
    case TokenKind::NamespacedIdentifier:
      return vt::Value::make<VT::Token>(tokens.get(t.text()));
    // A number too large for a double reads as infinity and is written so.
    case TokenKind::Inf:
      return vt::Value::make<VT::Double>(std::numeric_limits<double>::infinity());
    case TokenKind::Punctuation: {
      const UsdaToken* next = ROVU_TRY(p.peek_token());
      if ((t.punct_char() == '-' || t.punct_char() == '+') && next != nullptr && next->is(TokenKind::Inf)) {
        ROVU_TRY(p.take_token());
        const double inf = std::numeric_limits<double>::infinity();
        return vt::Value::make<VT::Double>(t.punct_char() == '-' ? -inf : inf);
      }
      break;
    }
    default:
      break;
  }
  return raw_fail(debug_message("Unsupported property metadata value token: ", t));
}

// ---------------------------------------------------------------------------
// Splines

namespace {

struct Tangent {
  double slope = 0;
  std::optional<double> width;
};

PResult<Tangent> parse_tangent(Parser& p) {
  ROVU_TRY(p.expect_punct('('));
  Tangent t;
  int count = 0;
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      if (count == 0) return raw_fail("a tangent has at least one number");
      return t;
    }
    double v = ROVU_TRY(parse_double(p));
    if (count == 0) {
      t.slope = v;
    } else if (count == 1) {
      t.width = v;
    } else {
      return raw_fail("a tangent has at most two numbers");
    }
    ++count;
    ROVU_TRY(p.skip_separators());
  }
}

PResult<vt::Value> parse_extrapolation(Parser& p) {
  std::string mode = ROVU_TRY(expect_identifier(p));
  if (mode == "loop") {
    std::string kind = ROVU_TRY(expect_identifier(p));
    if (kind != "repeat" && kind != "reset" && kind != "oscillate")
      return raw_fail("`loop " + kind + "` is not an extrapolation mode");
    mode += kind;
  }
  double slope = 0;
  if (ROVU_TRY(p.peek_punct('('))) {
    ROVU_TRY(p.take_token());
    slope = ROVU_TRY(parse_double(p));
    ROVU_TRY(p.expect_punct(')'));
  }
  vt::Dictionary d;
  d.insert("mode", vt::Value::make<VT::Token>(tf::Token::from_string(std::move(mode))));
  d.insert("slope", vt::Value::make<VT::Double>(slope));
  return vt::Value::make<VT::Dictionary>(std::move(d));
}

PResult<vt::Value> parse_loop_parameters(Parser& p) {
  ROVU_TRY(p.expect_punct('('));
  double v[5] = {0, 0, 0, 0, 0};
  size_t n = 0;
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      break;
    }
    if (n == 5) return raw_fail("tuple has too many elements (expected 5)");
    v[n++] = ROVU_TRY(parse_double(p));
    ROVU_TRY(p.skip_separators());
  }
  if (n < 5) return raw_fail("tuple has too few elements (expected 5, got " + std::to_string(n) + ")");
  vt::Dictionary d;
  static constexpr std::string_view kKeys[] = {"protoStart", "protoEnd", "numPreLoops", "numPostLoops",
                                               "valueOffset"};
  for (size_t i = 0; i < 5; ++i) d.insert(std::string(kKeys[i]), vt::Value::make<VT::Double>(v[i]));
  return vt::Value::make<VT::Dictionary>(std::move(d));
}

std::string_view namespaced_word(std::string_view text) {
  return text.ends_with(':') ? text.substr(0, text.size() - 1) : std::string_view{};
}

}  // namespace

PResult<vt::Value> TextParser::parse_spline() {
  std::optional<std::string> curve_type;
  vt::Value pre = vt::Value::make<VT::ValueBlock>();
  vt::Value post = vt::Value::make<VT::ValueBlock>();
  vt::Value loop = vt::Value::make<VT::ValueBlock>();
  std::vector<vt::Value> knots;
  vt::Dictionary custom_data;
  ROVU_TRY(p.expect_punct('{'));
  for (;;) {
    if (ROVU_TRY(p.peek_punct('}'))) {
      ROVU_TRY(p.take_token());
      break;
    }
    UsdaToken t = ROVU_TRY(p.next_token());
    auto unexpected = [&] { return raw_fail(debug_message("Unexpected spline token: ", t)); };
    if (t.is(TokenKind::Number)) {
      auto time = double_from_text(t.text());
      if (!time) return std::unexpected(float_parse_error(time.error()));
      ROVU_TRY(p.expect_punct(':'));
      double value = ROVU_TRY(parse_double(p));
      double pre_value = 0;
      if (ROVU_TRY(p.peek_punct('&'))) {
        ROVU_TRY(p.take_token());
        pre_value = value;
        value = ROVU_TRY(parse_double(p));
      }
      std::string mode = "held";
      Tangent pre_tangent{0, 0.0}, post_tangent{0, 0.0};
      while (ROVU_TRY(p.peek_punct(';'))) {
        ROVU_TRY(p.take_token());
        if (ROVU_TRY(p.peek_punct('{'))) {
          vt::Value dict = ROVU_TRY(parse_dictionary());
          custom_data.insert(plain_decimal(*time), std::move(dict));
          continue;
        }
        std::string word = ROVU_TRY(expect_identifier(p));
        if (word == "pre") {
          pre_tangent = ROVU_TRY(parse_tangent(p));
        } else if (word == "post") {
          mode = ROVU_TRY(expect_identifier(p));
          if (ROVU_TRY(p.peek_punct('('))) post_tangent = ROVU_TRY(parse_tangent(p));
        } else {
          return raw_fail("Unexpected knot attribute: " + word);
        }
      }
      vt::Dictionary knot;
      knot.insert("time", vt::Value::make<VT::Double>(*time));
      knot.insert("value", vt::Value::make<VT::Double>(value));
      knot.insert("preValue", vt::Value::make<VT::Double>(pre_value));
      knot.insert("preTangentSlope", vt::Value::make<VT::Double>(pre_tangent.slope));
      knot.insert("postTangentSlope", vt::Value::make<VT::Double>(post_tangent.slope));
      knot.insert("nextInterpolationMode",
                  vt::Value::make<VT::Token>(tf::Token::from_string(std::move(mode))));
      if (pre_tangent.width) knot.insert("preTangentWidth", vt::Value::make<VT::Double>(*pre_tangent.width));
      if (post_tangent.width)
        knot.insert("postTangentWidth", vt::Value::make<VT::Double>(*post_tangent.width));
      knots.push_back(vt::Value::make<VT::Dictionary>(std::move(knot)));
    } else if (t.is(TokenKind::NamespacedIdentifier)) {
      std::string_view word = namespaced_word(t.text());
      if (word == "pre") {
        pre = ROVU_TRY(parse_extrapolation(p));
      } else if (word == "post") {
        post = ROVU_TRY(parse_extrapolation(p));
      } else if (word == "loop") {
        loop = ROVU_TRY(parse_loop_parameters(p));
      } else {
        return unexpected();
      }
    } else if (t.is(TokenKind::Identifier)) {
      std::string_view word = t.text();
      if (ROVU_TRY(p.peek_punct(':'))) {
        if (word != "pre" && word != "post" && word != "loop") return unexpected();
        ROVU_TRY(p.take_token());
        if (word == "loop") {
          loop = ROVU_TRY(parse_loop_parameters(p));
        } else {
          (word == "pre" ? pre : post) = ROVU_TRY(parse_extrapolation(p));
        }
      } else if (word == "pre" || word == "post") {
        return unexpected();
      } else if (word == "loop") {
        ROVU_TRY(p.expect_punct(':'));
      } else {
        curve_type = std::string(word);
      }
    } else {
      return unexpected();
    }
    ROVU_TRY(p.skip_separators());
  }
  vt::Dictionary spline;
  spline.insert("curveType", vt::Value::make<VT::Token>(tf::Token::from_string(
                                 curve_type ? std::move(*curve_type) : std::string("bezier"))));
  spline.insert("preExtrapolation", std::move(pre));
  spline.insert("postExtrapolation", std::move(post));
  spline.insert("loopParameters", std::move(loop));
  spline.insert("knots", vt::Value::make<VT::ValueVec>(std::move(knots)));
  spline.insert("knotCustomData", vt::Value::make<VT::Dictionary>(std::move(custom_data)));
  return vt::Value::make<VT::Dictionary>(std::move(spline));
}

// ---------------------------------------------------------------------------
// Anchoring path expressions

namespace {

struct Anchoring {
  const sdf::Path& source;
  std::optional<sdf::Path> anchor;
  const sdf::Path& get() {
    if (!anchor) anchor = source.prim_path_without_variant_selection();
    return *anchor;
  }

  std::optional<vt::Value> visit(const vt::Value& value) {
    switch (value.type()) {
      case VT::PathExpression:
        return vt::Value::make<VT::PathExpression>(value.get<VT::PathExpression>()->make_absolute(get()));
      case VT::PathExpressionVec: {
        std::vector<sdf::PathExpression> out;
        for (const auto& e : *value.get<VT::PathExpressionVec>()) out.push_back(e.make_absolute(get()));
        return vt::Value::make<VT::PathExpressionVec>(std::move(out));
      }
      case VT::Dictionary: {
        std::optional<vt::Dictionary> copy;
        for (const auto& [key, entry] : *value.get<VT::Dictionary>()) {
          if (auto changed = visit(entry)) {
            if (!copy) copy = *value.get<VT::Dictionary>();
            copy->insert(key, std::move(*changed));
          }
        }
        if (!copy) return std::nullopt;
        return vt::Value::make<VT::Dictionary>(std::move(*copy));
      }
      case VT::ValueVec:
        return visit_sequence<VT::ValueVec>(value, [](const vt::Value& v) -> const vt::Value& { return v; });
      case VT::TimeSamples:
        return visit_sequence<VT::TimeSamples>(
            value, [](const vt::TimeSample& s) -> const vt::Value& { return s.value; });
      default:
        return std::nullopt;
    }
  }

  template <VT K, class Get>
  std::optional<vt::Value> visit_sequence(const vt::Value& value, Get&& get_value) {
    const auto& items = *value.get<K>();
    std::optional<vt::PayloadOf<K>> out;
    for (size_t i = 0; i < items.size(); ++i) {
      auto changed = visit(get_value(items[i]));
      if (changed && !out) {
        out.emplace();
        out->reserve(items.size());
        for (size_t j = 0; j < i; ++j) out->push_back(items[j]);
      }
      if (!out) continue;
      auto item = items[i];
      if (changed) {
        if constexpr (K == VT::TimeSamples) {
          item.value = std::move(*changed);
        } else {
          item = std::move(*changed);
        }
      }
      out->push_back(std::move(item));
    }
    if (!out) return std::nullopt;
    return vt::Value::make<K>(std::move(*out));
  }
};

}  // namespace

std::optional<vt::Value> anchor_path_expressions(const vt::Value& value, const sdf::Path& anchor_source) {
  Anchoring a{anchor_source, std::nullopt};
  return a.visit(value);
}

}  // namespace rovuvirod::usd::usda
