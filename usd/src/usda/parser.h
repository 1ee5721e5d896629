// The text layer parser: one pass of recursive descent over the token
// stream, filling a spec map that becomes the layer's Data on success.
//
// Input is hostile: every loop takes a token per turn or ends, and the
// recursive constructs (prim and variant bodies, dictionaries, untyped value
// lists) stop at fixed depths with a clear error instead of exhausting the
// stack.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/vt/reference.h"
#include "rovuvirod/usd/vt/value.h"
#include "usda/token_stream.h"

namespace rovuvirod::usd::usda {

// Depth bounds of the recursive constructs.
inline constexpr int kMaxPrimNesting = 256;   // prims and variants inside one another
inline constexpr int kMaxValueNesting = 128;  // dictionaries and untyped lists
// Bytes of text an untyped list may make of its nested values, over the whole
// layer: each level quotes the one inside it, so the text would double per level.
inline constexpr size_t kMaxNestedValueText = size_t(1) << 20;
// Bytes of path text the layer's paths may hold together: each path holds its
// whole text, so short names under a long prim path would otherwise let a
// small file ask for memory that grows with the square of its size.
inline constexpr size_t path_text_budget(size_t text_size) {
  return (size_t(4) << 20) + 256 * text_size;
}

using VT = vt::ValueType;

// The children fields, which have no field key.
inline constexpr std::string_view kPrimChildren = "primChildren";
inline constexpr std::string_view kPropertyChildren = "propertyChildren";
inline constexpr std::string_view kVariantChildren = "variantChildren";
inline constexpr std::string_view kVariantSetChildren = "variantSetChildren";

// The field of a spec by name, or null.
vt::Value* find_field(sdf::SpecData& spec, std::string_view name);
void erase_field(sdf::SpecData& spec, std::string_view name);

// An open-addressed index of positions in a list: slots a power of two in
// number and at most half full, each holding a position + 1 (0: free) and
// the tag (32 bits of a hash) of its entry, which settles most mismatches
// without reading the entry. A slot's home comes from its tag, so growing
// reads no entries.
class ListIndex {
 public:
  // The position among the `count` listed entries of the one with this tag
  // that same(position) accepts; when there is none, count, and the caller
  // lists the entry next. The first index tags the entries listed before it
  // by tag_of(position).
  template <class Same, class TagOf>
  size_t find_or_add(uint32_t tag, size_t count, Same&& same, TagOf&& tag_of) {
    if (slots_.size() < 2 * (count + 1)) {
      const bool first = slots_.empty();
      grow(count);
      if (first)
        for (uint32_t n = 0; n < count; ++n) place(Slot{n + 1, tag_of(n)});
    }
    const size_t mask = slots_.size() - 1;
    size_t i = home(tag);
    for (; slots_[i].position != 0; i = (i + 1) & mask)
      if (slots_[i].tag == tag && same(slots_[i].position - 1)) return slots_[i].position - 1;
    slots_[i] = Slot{static_cast<uint32_t>(count + 1), tag};
    return count;
  }

 private:
  struct Slot {
    uint32_t position = 0;
    uint32_t tag = 0;
  };
  size_t home(uint32_t tag) const {
    return static_cast<size_t>((uint64_t{tag} * 0x9E3779B97F4A7C15ULL) >>
                               (64 - std::countr_zero(slots_.size())));
  }
  void place(Slot slot);
  // Room for more than count entries; held slots move by their tags alone.
  void grow(size_t count);
  std::vector<Slot> slots_;
};

// The tokens of one layer's text: a text met again gets the token made for
// it first, so a name or value that recurs across the layer (property and
// type names, token values) is stored once however many specs hold it. Two
// of its tokens hold the same text exactly when they share their storage.
class TokenTable {
 public:
  tf::Token get(std::string_view text);

 private:
  std::vector<tf::Token> tokens_;
  ListIndex index_;
};

// Names in order of first appearance: a prim's properties, child prims and
// variant sets, a variant set's variants. A name stated twice names one spec,
// which both statements build (see insert_or_merge_spec).
class NameList {
 public:
  // Appends the name, taken from the table, unless the list holds it; the
  // table's token either way. One list takes all its names from one table,
  // so names compare by storage.
  tf::Token add(std::string_view name, TokenTable& table);
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The names in order; valid until the list changes.
  const tf::Token* names() const { return size_ <= kHeld ? held_.data() : spilled_.data(); }
  // The names, without the room the list's growth left.
  std::vector<tf::Token> take();
  void clear();

 private:
  // Most lists are short: they are scanned, and only a longer one keeps an index.
  static constexpr size_t kScanned = 16;
  // A short list is held here and allocated once, at its size, when taken.
  static constexpr size_t kHeld = 4;
  size_t size_ = 0;
  std::array<tf::Token, kHeld> held_;
  std::vector<tf::Token> spilled_;  // all the names, once more than kHeld
  ListIndex index_;
};

// The name lists met last as values: layers repeat the children and
// property names of one prim in the next, and a list equal to one held here
// takes its value, whose payload values share, instead of a new one. A few
// slots chosen by hash hold the lists, so the cache stays small: two per
// hash, so that two lists a prim and its child repeat do not evict each other.
class NameListValues {
 public:
  // The TokenVec value of the names, which are taken.
  vt::Value take(NameList& names);

 private:
  static constexpr size_t kPairs = 32;
  std::array<vt::Value, 2 * kPairs> slots_;
  uint32_t recent_ = 0;  // per pair, the slot of the two used last
};

// Field lists met again: layers repeat prims and properties whose fields are
// the same names and tokens (a type, a specifier, the property names, the
// same references). A list of such plain fields equal to one met before takes
// that one's shared block.
class SharedFields {
 public:
  void intern(sdf::FieldList& fields);
  // intern for fields gathered in a scratch list: the shared list equal to
  // them, or a list of their size holding them, interned. The scratch list
  // is left empty with its room, so a shared answer allocates nothing.
  // `site` names where in the text the fields were gathered (a kind of spec
  // at a depth): the list the site took last is tried before any hashing.
  sdf::FieldList take(sdf::FieldList& scratch, size_t site);
  // Whether a field of this value may be in a shared list; take() only
  // copies out a list holding one that may not.
  static bool may_share(const vt::Value& value);

 private:
  std::vector<sdf::FieldList> lists_;
  ListIndex index_;
  std::vector<uint32_t> last_;  // per site, the position in lists_ taken last, or kNoList
  static constexpr uint32_t kNoList = UINT32_MAX;
};

// The form a registered type's value is written in.
enum class ValueForm : uint8_t { Scalar, Array, Tuple };
ValueForm value_form(const std::optional<sdf::RegisteredTypeName>& registered);

// An attribute's declared type: recognised (a value type) or a name kept as written.
struct DeclaredType {
  std::string text;  // the type name as written, "[]" included
  std::optional<sdf::RegisteredTypeName> registered;
  ValueForm form = value_form(registered);
};

// The declared types of one layer's text by their text: a layer names few
// types, which its properties would otherwise look up by name one by one.
// Entries keep their place for the table's life.
class DeclaredTypes {
 public:
  const DeclaredType& get(std::string_view text);

 private:
  // Boxed so that entries stay put and a probe indexes a plain vector.
  std::vector<std::unique_ptr<DeclaredType>> types_;
  ListIndex index_;
};

// "[" elements "]": elements need no separator; "," and ";" may repeat and trail.
template <class T, class Read>
PResult<std::vector<T>> list_of(Parser& p, Read&& read) {
  ROVU_TRY(p.expect_punct('['));
  std::vector<T> out;
  for (;;) {
    if (ROVU_TRY(p.peek_punct(']'))) {
      ROVU_TRY(p.take_token());
      return out;
    }
    out.push_back(ROVU_TRY(read()));
    ROVU_TRY(p.skip_separators());
  }
}

class TextParser {
 public:
  explicit TextParser(std::string_view text)
      : p(text), text_size(text.size()), path_text_left(path_text_budget(text.size())) {}

  Parser p;
  sdf::Data specs;
  TokenTable tokens;
  DeclaredTypes types;
  SharedFields shared_fields;
  NameListValues name_lists;
  sdf::FieldList property_fields;      // scratch of parse_property
  // Scratch of parse_prim, one per nesting depth (a prim's children are
  // read while its own fields are gathered); a deque keeps them in place.
  std::deque<sdf::SpecData> prim_fields;
  std::vector<tf::Token> token_items;  // scratch of parse_typed_value
  vt::Value last_token_vec;            // the token array parse_typed_value made last
  vt::Value last_arcs;                 // the references or payloads stored last
  int prim_depth = 0;
  int value_depth = 0;
  size_t nested_value_text = 0;  // counted against kMaxNestedValueText
  size_t text_size;
  size_t path_text_left;  // of path_text_budget
  // What charge_property has checked: the names by their table token's
  // storage (one per text), and the last prim. Layers state the same few
  // names on every prim, and the check reads the whole of both texts.
  std::unordered_set<const char*> checked_names;
  sdf::Path checked_owner;
  // The prim path of the reference or payload read last, by its text: a
  // layer's arcs name the same few prims, each parsed anew otherwise.
  std::string target_text;
  sdf::Path target_path;

  // Counts a path the layer keeps against the path-text budget.
  PStatus charge_path(const sdf::Path& path);
  PStatus charge_paths(const std::vector<sdf::Path>& paths);
  // Fails where prim.append_property(name) would, then charges that path's
  // text; the spec is keyed by its prim and name, so the path is not made.
  // The name is a token of `tokens`.
  PStatus charge_property(const sdf::Path& prim, const tf::Token& name);

  // Layer.
  PStatus parse_layer_body();

  // Prims, variant sets, reorder statements.
  PStatus parse_prim(const sdf::Path& parent, NameList& names);
  struct BodyNames {
    NameList children;
    NameList properties;
    NameList variant_sets;
    // Out of line: parse_prim recurses, and three lists destroyed inline
    // grow every level of it.
    ~BodyNames();
  };
  // Fills `body`, an empty one, with the names the body states.
  PStatus parse_prim_body(const sdf::Path& path, sdf::SpecData& fields, BodyNames& body);
  PStatus parse_prim_metadata_block(const sdf::Path& path, sdf::SpecData& fields, bool variant);
  PStatus parse_variant_set(const sdf::Path& owner, NameList& set_names);
  PStatus parse_reorder(sdf::SpecData& fields);

  // Metadata.
  PStatus parse_prim_metadata_entry(const sdf::Path& path, sdf::SpecData& fields);
  PStatus parse_layer_metadata(sdf::SpecData& fields);
  PStatus parse_property_metadata(sdf::SpecData& fields);
  PStatus parse_metadata_value(sdf::SpecData& fields, std::string_view key, const struct MetadataKind& kind,
                               std::optional<UsdaToken> list_op);
  // A key without a reader of its own, by its metadata kind; a failure gets
  // "Unable to parse|record <owner> metadata value for <name>".
  PStatus parse_keyed_metadata(sdf::SpecData& fields, std::string_view name, std::optional<UsdaToken> keyword,
                               std::string_view owner);
  PStatus record_unregistered_metadata(sdf::SpecData& fields, std::string_view key,
                                       std::optional<UsdaToken> list_op);
  PResult<sdf::Relocates> parse_relocates(const sdf::Path& anchor);
  PStatus parse_sublayers(sdf::SpecData& fields);
  PStatus parse_symmetry_function(sdf::SpecData& fields);
  PStatus parse_permission(sdf::SpecData& fields);

  // Properties.
  PStatus parse_property(const sdf::Path& prim, NameList& names, std::optional<UsdaToken> list_op);
  PStatus parse_relationship(const sdf::Path& prim, bool custom, bool uniform, NameList& names,
                             std::optional<UsdaToken> list_op);
  // The declared type, or null when no type name is next.
  PResult<const DeclaredType*> parse_type_name();
  // A view into the layer's text (or a keyword's static text).
  PResult<std::string_view> parse_property_name();
  PResult<vt::TimeSamples> parse_time_samples(const DeclaredType& type);

  // Values.
  PResult<vt::Value> parse_typed_value(const DeclaredType& type);
  PResult<std::string_view> read_raw_value_text();
  PResult<vt::Value> parse_dictionary();
  PStatus parse_dictionary_into(vt::Dictionary& dict);
  PResult<vt::Value> parse_untyped_value();
  PResult<std::vector<std::string>> parse_string_array();
  PResult<vt::Value> parse_spline();

  // List ops, paths, references and payloads.
  PResult<std::optional<UsdaToken>> parse_list_op_keyword();
  PResult<std::vector<sdf::Path>> parse_path_list(bool connection);
  PResult<sdf::Path> parse_path_item();
  PResult<std::vector<sdf::Path>> parse_inherit_paths(const sdf::Path& prim, std::string_view label);
  PResult<sdf::Reference> parse_reference();
  PResult<sdf::Payload> parse_payload();
  struct LayerOffsetBlock {
    double offset = 0;
    double scale = 1;
    vt::Dictionary custom_data;
  };
  PResult<LayerOffsetBlock> parse_layer_offset();
  // None, one item, or "[" items "]".
  template <class Item, class ReadItem>
  PResult<std::vector<Item>> parse_item_list(ReadItem&& read);
};

// The next token must be an Identifier or NamespacedIdentifier; its text.
PResult<std::string> expect_identifier(Parser& p);

template <class Item, class ReadItem>
PResult<std::vector<Item>> TextParser::parse_item_list(ReadItem&& read) {
  const UsdaToken* t = ROVU_TRY(p.peek_token());
  if (t != nullptr && t->is(TokenKind::None)) {
    ROVU_TRY(p.take_token());
    return std::vector<Item>();
  }
  if (t != nullptr && t->is_punct('[')) return list_of<Item>(p, read);
  std::vector<Item> items;
  items.push_back(ROVU_TRY(read()));
  return items;
}

// The kind of a metadata key (typed, list op, untyped or undeclared).
struct MetadataKind {
  enum Form { Typed, ListOp, Untyped, Undeclared } form = Undeclared;
  DeclaredType type;      // Typed
  VT element = VT::None;  // ListOp
};
MetadataKind lookup_metadata_type(std::string_view key);

// The list op kind of a keyword (none: explicit).
PResult<sdf::ListOpKind> list_op_kind(const std::optional<UsdaToken>& keyword);
// Gives an empty list op the items as its list of the kind (duplicates removed).
template <class T>
void fill_list_op(sdf::ListOp<T>& op, sdf::ListOpKind kind, std::vector<T> items) {
  sdf::make_unique_items(items, sdf::unique_mode_of(kind));
  op.items(kind) = std::move(items);
  op.is_explicit = kind == sdf::ListOpKind::Explicit;
}
// Builds a list op of the keyword's kind from the items (duplicates removed).
template <class T>
PResult<std::pair<sdf::ListOpKind, sdf::ListOp<T>>> build_list_op(const std::optional<UsdaToken>& keyword,
                                                                  std::vector<T> items) {
  sdf::ListOpKind kind = ROVU_TRY(list_op_kind(keyword));
  sdf::ListOp<T> op;
  fill_list_op(op, kind, std::move(items));
  return std::pair{kind, std::move(op)};
}
// Merges the statement's list into a list-op field of the same type, or stores it.
void set_list_op_field(sdf::SpecData& spec, std::string_view name, sdf::ListOpKind kind, vt::Value op);

// Relative target paths made absolute at the anchor's prim path without
// variant selections; paths that come out empty are dropped.
std::vector<sdf::Path> anchor_target_paths(std::vector<sdf::Path> paths, const sdf::Path& anchor_source);
PStatus check_no_variant_selection(const sdf::Path& path, std::string_view label);
// Fails where prim.append_property(name) would, without making the path.
PStatus check_property_path(const sdf::Path& prim, std::string_view name);
PResult<sdf::Path> path_from_text(std::string_view text);
RawErrorPtr path_error_to_raw(const sdf::PathParseError& error);
// The next token must be a PathRef; its text.
PResult<UsdaToken> read_path_ref(Parser& p);
// Anchors relative path expressions inside a value; none when nothing changed.
std::optional<vt::Value> anchor_path_expressions(const vt::Value& value, const sdf::Path& anchor_source);

// `more`: the fields the caller adds next, so that the list is sized once.
sdf::SpecData new_attribute_spec(const tf::Token& type_name, bool custom, bool uniform, size_t more = 0);
// Later statements about one spec add or replace fields and leave the others;
// the children lists keep the earlier names first and gain the new ones.
void merge_fields(sdf::SpecData& target, sdf::SpecData source);
sdf::SpecData& insert_or_merge_spec(sdf::Data& specs, const sdf::Path& path, sdf::SpecData spec);
// The fields moved into a list of their size; `scratch` is left empty with its room.
sdf::FieldList take_fields(sdf::FieldList& scratch);
sdf::SpecData& insert_or_merge_property(sdf::Data& specs, const sdf::Path& prim, tf::Token name,
                                        sdf::SpecData spec);

vt::Value names_to_token_vec(std::vector<std::string> names);

}  // namespace rovuvirod::usd::usda
