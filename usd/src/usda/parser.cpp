// Layer, prims, variant sets, reorder statements and metadata blocks.
#include "usda/parser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <iterator>
#include <optional>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/spec.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "usda/error_location.h"
#include "usda/scalars.h"

namespace rovuvirod::usd::usda {
namespace {

// Takes two or three parts; the third defaults to empty, so most messages pass a fixed text and
// one piece of input.
std::string concat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

// The parser's peek gives null at the end of the text, and that counts as no keyword, so callers
// can pass a peeked token on without a test of their own.
bool is_list_op_keyword(const UsdaToken* t) {
  if (t == nullptr) return false;
  switch (t->kind()) {
    case TokenKind::Add:
    case TokenKind::Append:
    case TokenKind::Delete:
    case TokenKind::Prepend:
    case TokenKind::Reorder:
      return true;
    default:
      return false;
  }
}

// A path error made by a variant check, at offset 0.
RawErrorPtr variant_path_error(std::string_view input, std::string_view reason) {
  return path_error_to_raw(sdf::PathParseError{std::string(input), reason, 0});
}

// Whether a path text can carry a variant selection.
bool can_carry_variant_selection(std::string_view p) {
  // Refuses the texts that name no prim: the empty path, the root, "." and paths ending in "..",
  // and also a path that ends in a bracketed target.
  if (p.empty() || p == "/" || p == "." || p.ends_with("..") || p.ends_with("]")) return false;
  // A last dot followed by identifier characters alone marks a property path, so "/A.size" is
  // refused. A dot inside a selection passes: in "/A{v=1.5}" the text after the dot is "5}", and
  // the brace is no identifier character.
  size_t dot = p.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view rest = p.substr(dot + 1);
    if (rest.empty() || tf::is_identifier_chars(rest)) return false;
  }
  return true;
}

// Checks the set name, then the variant name, then the owner, and reports the first that fails
// with that text as the input of the error. The owner "/A" with "lod" and "high" gives
// "/A{lod=high}".
PResult<sdf::Path> append_variant_selection(const sdf::Path& owner, std::string_view set,
                                            std::string_view variant) {
  if (!sdf::is_valid_variant_name(set))
    return std::unexpected(variant_path_error(set, "invalid variant set name"));
  if (!sdf::is_valid_variant_name(variant))
    return std::unexpected(variant_path_error(variant, "invalid variant selection name"));
  if (!can_carry_variant_selection(owner.str()))
    return std::unexpected(variant_path_error(owner.str(), "path cannot carry a variant selection"));
  std::string text(owner.str());
  text += '{';
  text += set;
  text += '=';
  text += variant;
  text += '}';
  // The path parser is not run on the text, so the three checks above are all that keeps a
  // malformed path out of the layer.
  return sdf::Path::from_text_unchecked(text);
}

// Nesting guard of the prim and variant bodies.
struct DepthGuard {
  // Held by reference, so that the parser's own counter falls again on each way out of a body, the
  // early returns of ROVU_TRY included.
  int& depth;
  explicit DepthGuard(int& d) : depth(d) { ++depth; }
  ~DepthGuard() { --depth; }
};

}  // namespace

// Searches the fields in order and returns a pointer to the value held in the spec, not to a copy,
// so writing through it changes the spec. Null means the spec has no field of that name.
vt::Value* find_field(sdf::SpecData& spec, std::string_view name) {
  for (auto& [n, v] : spec.fields)
    if (n == name) return &v;
  return nullptr;
}

void erase_field(sdf::SpecData& spec, std::string_view name) {
  erase_if(spec.fields, [&](const sdf::Field& f) { return f.name() == name; });
}

namespace {

// Copied with memcpy because a name may start at any address, where a direct 8-byte read could be
// misaligned. The number depends on the machine's byte order, which does no harm as tags are
// compared only within one run.
uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

uint64_t load4(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The multiplication carries differences towards the high bits, and the shift folds them back into
// the low ones, so that the next word meets a state where both halves have changed.
uint64_t mix_word(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9ULL;
  return h ^ (h >> 31);
}

// A tag only sorts names into slots, so any good spread serves; this one
// reads a short name in a few loads, with no call, as names are mostly short.
uint32_t name_tag(std::string_view name) {
  const char* p = name.data();
  const size_t n = name.size();
  // The length seeds the hash. An empty name reads no byte at all and ends with tag 0.
  uint64_t h = n * 0x9E3779B97F4A7C15ULL;
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) h = mix_word(h, load8(p + i));
    // The tail is read as the last 8 bytes, overlapping what was read before, which avoids a loop
    // over single bytes. For 11 bytes the loads start at 0 and 3, and the second stays inside the
    // name.
    if (i < n) h = mix_word(h, load8(p + n - 8));
  } else if (n >= 4) {
    // Two 4-byte loads that overlap cover each length from 4 to 7: a name of 5 bytes is read at 0
    // and at 1. The second load fills the upper half of the word.
    h = mix_word(h, load4(p) | load4(p + n - 4) << 32);
  } else if (n > 0) {
    // First, middle and last byte cover names of 1 to 3 bytes completely: for length 2 they are
    // bytes 0, 1 and 1, for length 3 bytes 0, 1 and 2.
    h = mix_word(
        h, uint64_t{uint8_t(p[0])} | uint64_t{uint8_t(p[n / 2])} << 8 | uint64_t{uint8_t(p[n - 1])} << 16);
  }
  h = (h ^ (h >> 29)) * 0x94D049BB133111EBULL;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

// Puts a slot in the first free place from its home onwards, wrapping at the end. It compares
// nothing, so the slot must not be in the table yet, and the loop ends only because some slot is
// free.
void ListIndex::place(Slot slot) {
  // Works as a mask only while the number of slots is a power of two, which grow ensures with
  // bit_ceil.
  const size_t mask = slots_.size() - 1;
  size_t i = home(slot.tag);
  while (slots_[i].position != 0) i = (i + 1) & mask;
  slots_[i] = slot;
}

void ListIndex::grow(size_t count) {
  // Under this bound 4 * (count + 1) still fits in 32 bits.
  ROVU_CHECK(count < UINT32_MAX / 4, "fewer than 2^30 names in one list");
  // Leaves at least four slots for each of count + 1 names, which keeps the probe runs short. A
  // count of 10 asks for 44 slots and gets 64.
  std::vector<Slot> old(std::bit_ceil(4 * (count + 1)), Slot{});
  // The new, empty table has to be in slots_ before the loop, since place writes there. The old
  // slots carry their tags, so no name is hashed again, and position 0 marks the ones that were
  // never filled.
  old.swap(slots_);
  for (const Slot& slot : old)
    if (slot.position != 0) place(slot);
}

// Hands out one token for each distinct text, so that two tokens from this table can be told apart
// by their storage address. NameList compares that way and would keep duplicates if it were given
// tokens from elsewhere.
tf::Token TokenTable::get(std::string_view text) {
  const size_t at = index_.find_or_add(
      name_tag(text), tokens_.size(), [&](size_t i) { return tokens_[i].str() == text; },
      [&](size_t i) { return name_tag(tokens_[i].str()); });
  // A result equal to the table's size means the text is new. The token must then land at exactly
  // that position, as later lookups read tokens_ by it.
  if (at == tokens_.size()) tokens_.push_back(tf::Token::from_str(text));
  return tokens_[at];
}

// Parses each type text once and returns the same entry afterwards. The entries are held by
// unique_ptr, so a reference returned earlier stays valid when the vector grows.
const DeclaredType& DeclaredTypes::get(std::string_view text) {
  const size_t at = index_.find_or_add(
      name_tag(text), types_.size(), [&](size_t i) { return types_[i]->text == text; },
      [&](size_t i) { return name_tag(types_[i]->text); });
  if (at == types_.size())
    types_.push_back(
        std::make_unique<DeclaredType>(DeclaredType{std::string(text), sdf::ValueTypeName::parse(text)}));
  return *types_[at];
}

namespace {

// Hashes the address of the text, not the text, and so gives equal tags only to tokens that share
// storage. The high half of the product is used because it depends on all the lower address bits.
uint32_t storage_tag(const tf::Token& token) {
  return static_cast<uint32_t>((reinterpret_cast<uintptr_t>(token.data()) * 0x9E3779B97F4A7C15ULL) >> 32);
}

}  // namespace

// Adds a name unless the list already holds it, and returns its token in both cases. The first
// appearance fixes the order, so "a", "b", "a" leaves "a", "b".
tf::Token NameList::add(std::string_view name, TokenTable& table) {
  tf::Token token = table.get(name);
  const tf::Token* held = names();
  // A short list is searched by comparing addresses one after another, which needs no index. From
  // kScanned names on, the index takes over; the names added before that never passed through it,
  // so the last callable supplies their tags.
  if (size_ < kScanned) {
    for (size_t i = 0; i < size_; ++i)
      if (held[i].data() == token.data()) return token;
  } else if (index_.find_or_add(
                 storage_tag(token), size_, [&](size_t i) { return held[i].data() == token.data(); },
                 [&](size_t i) { return storage_tag(held[i]); }) < size_) {
    return token;
  }
  if (size_ < kHeld) {
    held_[size_] = token;
  } else {
    // The name that no longer fits in the fixed array moves all the earlier ones to the vector, so
    // a list is always in one place as a whole and names() can return one contiguous run.
    if (size_ == kHeld) {
      spilled_.reserve(2 * kHeld);
      for (tf::Token& t : held_) spilled_.push_back(std::move(t));
    }
    spilled_.push_back(token);
  }
  ++size_;
  return token;
}

void NameList::clear() {
  // Resets the array's tokens to empty ones rather than leaving them behind the new size, so a
  // cleared list holds on to no text. The second bound matters for spilled lists, whose size
  // exceeds the array.
  for (size_t i = 0; i < size_ && i < kHeld; ++i) held_[i] = tf::Token();
  spilled_.clear();
  size_ = 0;
}

// Moves the names out and leaves the list empty and ready for use again. Which storage to empty
// follows from the size alone, by the same limit that add uses to spill.
std::vector<tf::Token> NameList::take() {
  std::vector<tf::Token> out;
  if (size_ <= kHeld) {
    out.assign(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.begin() + size_));
  } else {
    // Spilling reserved twice the array's length, and the result may live as long as the layer, so
    // the unused room is given back first.
    spilled_.shrink_to_fit();
    out = std::move(spilled_);
  }
  size_ = 0;
  return out;
}

namespace {

// The running hash goes through the multiplication at each step, so the same values in another
// order normally give another result.
uint64_t mix(uint64_t h, uint64_t v) {
  return (h ^ v) * 0x100000001B3ULL + (h >> 29);
}

// By storage: a layer's tokens of one text share theirs (see TokenTable), and
// tokens that do not are only missed, as the lists compare by text.
uint64_t token_hash(const tf::Token& t) {
  return reinterpret_cast<uintptr_t>(t.data()) ^ t.size();
}

}  // namespace

// Returns a value holding the names and leaves the list empty, reusing an earlier value when one
// of two candidate slots has the same names in the same order. A hash collision costs only a
// comparison, because holds checks each token.
vt::Value NameListValues::take(NameList& names) {
  const tf::Token* held = names.names();
  uint64_t h = names.size();
  for (size_t i = 0; i < names.size(); ++i) h = mix(h, token_hash(held[i]));
  // The shift by 59 leaves the top 5 bits, a number from 0 to 31, which is why the number of pairs
  // is asserted to be 32.
  const size_t pair = (h * 0x9E3779B97F4A7C15ULL) >> 59;
  static_assert(kPairs == 32);
  auto holds = [&](const vt::Value& slot) {
    // A slot not yet filled has no token list, so the null test also covers a cache that is still
    // empty.
    const auto* list = slot.get<VT::TokenVec>();
    if (list == nullptr || list->size() != names.size()) return false;
    for (size_t i = 0; i < names.size(); ++i)
      if ((*list)[i].data() != held[i].data() || (*list)[i].size() != held[i].size()) return false;
    return true;
  };
  for (size_t way = 0; way < 2; ++way) {
    if (holds(slots_[2 * pair + way])) {
      // Bit number pair of recent_ tells which of the two slots was used last. A hit clears that
      // bit and writes the slot that matched.
      recent_ = (recent_ & ~(uint32_t{1} << pair)) | uint32_t(way) << pair;
      names.clear();
      return slots_[2 * pair + way];
    }
  }
  // The slot not used last takes the list.
  const size_t way = ((recent_ >> pair) & 1) ^ 1;
  // Flipping the bit makes the slot being filled the recent one. With pair 3 and its bit at 0, way
  // is 1, slot 7 takes the list and the bit becomes 1.
  recent_ ^= uint32_t{1} << pair;
  vt::Value& slot = slots_[2 * pair + way];
  // The names are moved out only here, after the hash and both comparisons, which read them
  // through the held pointer.
  slot = vt::Value::make<VT::TokenVec>(names.take());
  return slot;
}

namespace {

// A composition arc compares by its text, its path and its offset's bits (an
// offset of -0 is not one of 0); one with custom data is not plain.
bool plain_arc(const sdf::Reference& r) {
  return r.custom_data.size() == 0;
}
// Payloads count as plain without a test; the overload lets the templates below treat both kinds
// of arc alike.
bool plain_arc(const sdf::Payload&) {
  return true;
}
template <class Arc>
uint64_t arc_hash(const Arc& a) {
  // Covers the same four parts that same_arc compares. A part hashed here but not compared there
  // would let equal arcs get different hashes and be missed.
  return mix(std::hash<std::string_view>{}(a.asset_path), a.prim_path.hash()) ^
         mix(std::bit_cast<uint64_t>(a.layer_offset.offset), std::bit_cast<uint64_t>(a.layer_offset.scale));
}
template <class Arc>
[[gnu::always_inline]] inline bool same_arc(const Arc& a, const Arc& b) {
  // Comparing the offset and scale as bits also makes a NaN equal to itself, which a comparison of
  // doubles would not, and so keeps equality in step with arc_hash.
  return a.asset_path == b.asset_path && a.prim_path == b.prim_path &&
         std::bit_cast<uint64_t>(a.layer_offset.offset) == std::bit_cast<uint64_t>(b.layer_offset.offset) &&
         std::bit_cast<uint64_t>(a.layer_offset.scale) == std::bit_cast<uint64_t>(b.layer_offset.scale);
}

// The list op's item lists, in a fixed order.
template <class T>
std::array<const std::vector<T>*, 6> item_lists(const sdf::ListOp<T>& op) {
  // The order has to follow the numbers of sdf::ListOpKind, because holds_just uses a kind as an
  // index into this array. The pointers lead into the op, which must outlive them.
  return {&op.explicit_items, &op.added_items,   &op.prepended_items,
          &op.appended_items, &op.deleted_items, &op.ordered_items};
}

// Gives no hash as soon as one arc carries custom data, which tells the caller that the whole
// field list cannot be shared.
template <class Arc>
std::optional<uint64_t> arcs_hash(const sdf::ListOp<Arc>& op) {
  uint64_t h = op.is_explicit;
  for (const std::vector<Arc>* items : item_lists(op)) {
    // The size of each list goes in before its arcs, so one arc as a prepended item and the same
    // arc as an appended item feed the hash differently.
    h = mix(h, items->size());
    for (const Arc& a : *items) {
      if (!plain_arc(a)) return std::nullopt;
      h = mix(h, arc_hash(a));
    }
  }
  return h;
}

// Compares the six lists pairwise, with length and order counting, so a prepended arc never equals
// the same arc appended.
template <class Arc>
bool same_arcs(const sdf::ListOp<Arc>& a, const sdf::ListOp<Arc>& b) {
  if (a.is_explicit != b.is_explicit) return false;
  // Plain arcs only, as arcs_hash takes them: a list equal to a plain one is plain.
  auto same = [](const Arc& x, const Arc& y) { return plain_arc(x) && plain_arc(y) && same_arc(x, y); };
  const auto x = item_lists(a);
  const auto y = item_lists(b);
  for (size_t i = 0; i < x.size(); ++i)
    if (!std::equal(x[i]->begin(), x[i]->end(), y[i]->begin(), y[i]->end(), same)) return false;
  return true;
}

// The kinds of value a plain field holds.
bool plain_kind(VT type) {
  switch (type) {
    case VT::Token:
    case VT::TokenVec:
    case VT::Specifier:
    case VT::Variability:
    case VT::Bool:
    case VT::ReferenceListOp:
    case VT::PayloadListOp:
      return true;
    default:
      return false;
  }
}

// The hash of a list of plain fields, or none when a field is of another kind.
std::optional<uint64_t> plain_fields_hash(const sdf::FieldList& fields) {
  uint64_t h = fields.size();
  for (const sdf::Field& f : fields) {
    // A field that carries its own name has no number to identify it, and two such fields with
    // different names would look the same here.
    if (f.number() == sdf::Field::kOwnName) return std::nullopt;
    const vt::Value& v = f.value();
    if (!plain_kind(v.type())) return std::nullopt;
    // Number and type share one word, the type in the low 8 bits: field number 5 with type 3 gives
    // 5 * 256 + 3 = 1283.
    h = mix(h, (uint64_t{f.number()} << 8) | static_cast<uint8_t>(v.type()));
    switch (v.type()) {
      case VT::Token:
        h = mix(h, token_hash(*v.get<VT::Token>()));
        break;
      case VT::TokenVec:
        for (const tf::Token& t : *v.get<VT::TokenVec>()) h = mix(h, token_hash(t));
        break;
      case VT::Specifier:
        h = mix(h, static_cast<uint64_t>(*v.get<VT::Specifier>()));
        break;
      case VT::Variability:
        h = mix(h, static_cast<uint64_t>(*v.get<VT::Variability>()));
        break;
      case VT::Bool:
        h = mix(h, uint64_t{*v.get<VT::Bool>()});
        break;
      case VT::ReferenceListOp:
      case VT::PayloadListOp: {
        const std::optional<uint64_t> arcs = v.is<VT::ReferenceListOp>()
                                                 ? arcs_hash(*v.get<VT::ReferenceListOp>())
                                                 : arcs_hash(*v.get<VT::PayloadListOp>());
        // One arc that is not plain makes the whole list unshareable, however plain its other
        // fields are.
        if (!arcs) return std::nullopt;
        h = mix(h, *arcs);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return h;
}

// With the same start address only the lengths can differ. With different addresses the texts are
// compared, since tokens made outside the token table can hold equal text in separate storage.
bool same_token(const tf::Token& a, const tf::Token& b) {
  return a.data() == b.data() ? a.size() == b.size() : a.str() == b.str();
}

bool same_tokens(const std::vector<tf::Token>& a, const std::vector<tf::Token>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), same_token);
}

// Whether two values of type K hold equal payloads: a value shared from a
// list taken before holds that list's very payload, with no need to compare.
template <VT K, class Same>
bool same_payload(const vt::Value& x, const vt::Value& y, Same&& same) {
  // Both values must already be known to hold type K, as the pointers are used without a null
  // test; same_plain_fields compares the types before it calls this.
  const auto* a = x.get<K>();
  const auto* b = y.get<K>();
  return a == b || same(*a, *b);
}

// Equal lists of plain fields (see plain_fields_hash): the same names, types
// and values in the same order. A list equal to a plain one is plain.
bool same_plain_fields(const sdf::FieldList& a, const sdf::FieldList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const vt::Value& x = a[i].value();
    const vt::Value& y = b[i].value();
    // Comparing the numbers also rejects a field with its own name in b, given that a is a plain
    // list, and this is why only one side has to be known as plain.
    if (a[i].number() != b[i].number() || x.type() != y.type()) return false;
    bool same = false;
    switch (x.type()) {
      case VT::Token:
        same = same_token(*x.get<VT::Token>(), *y.get<VT::Token>());
        break;
      case VT::TokenVec:
        same = same_payload<VT::TokenVec>(x, y, same_tokens);
        break;
      case VT::Specifier:
        same = *x.get<VT::Specifier>() == *y.get<VT::Specifier>();
        break;
      case VT::Variability:
        same = *x.get<VT::Variability>() == *y.get<VT::Variability>();
        break;
      case VT::Bool:
        same = *x.get<VT::Bool>() == *y.get<VT::Bool>();
        break;
      case VT::ReferenceListOp:
        same = same_payload<VT::ReferenceListOp>(x, y, same_arcs<sdf::Reference>);
        break;
      case VT::PayloadListOp:
        same = same_payload<VT::PayloadListOp>(x, y, same_arcs<sdf::Payload>);
        break;
      default:
        // A type without a case leaves same at false, so two lists are never taken as equal on a
        // value that was not compared.
        break;
    }
    if (!same) return false;
  }
  return true;
}

// The index works with 32-bit tags, and lists with equal tags are still told apart by
// same_plain_fields.
uint32_t list_tag(uint64_t hash) {
  return static_cast<uint32_t>(hash >> 32);
}

}  // namespace

// Applies the same test as the hash to a single value, so a caller can rule out sharing before a
// list is complete.
bool SharedFields::may_share(const vt::Value& value) {
  return plain_kind(value.type());
}

// Replaces the list by an equal one seen before, or else remembers it for later lists. A list with
// a field that is not plain is left as it was.
void SharedFields::intern(sdf::FieldList& fields) {
  if (fields.empty()) return;
  const std::optional<uint64_t> hash = plain_fields_hash(fields);
  if (!hash) return;
  // The tag of a stored list is computed anew when the index asks for it. The result can be
  // dereferenced because only lists that had a hash are ever put in lists_.
  const size_t at = index_.find_or_add(
      list_tag(*hash), lists_.size(), [&](size_t i) { return same_plain_fields(lists_[i], fields); },
      [&](size_t i) { return list_tag(*plain_fields_hash(lists_[i])); });
  if (at < lists_.size()) {
    fields = lists_[at];
    return;
  }
  // Marked as shared before it is copied into lists_, so that the caller's list and the remembered
  // one both come from the shared form.
  fields.share();
  lists_.push_back(fields);
}

// Turns the gathered fields into the list a spec keeps and leaves the scratch list empty on every
// path. The site picks the guess that is tried first; parse_prim passes twice its depth, so a prim
// at depth 3 uses site 6.
sdf::FieldList SharedFields::take(sdf::FieldList& scratch, size_t site) {
  if (site >= last_.size()) last_.resize(site + 1, kNoList);
  // The reference leads into last_, so the resize has to come before it.
  uint32_t& last = last_[site];
  // Specs of one kind at one depth mostly repeat the list taken before; one
  // equal to the scratch is as good as the one the index would find.
  if (last != kNoList && same_plain_fields(lists_[last], scratch)) {
    // Erases the fields instead of replacing the list, so that its room stays for the next prim at
    // this depth.
    erase_if(scratch, [](const sdf::Field&) { return true; });
    return lists_[last];
  }
  const std::optional<uint64_t> hash = plain_fields_hash(scratch);
  // Equal to a remembered list or not, an empty list is never looked up, and a list without a hash
  // goes straight to the plain move below.
  if (hash && !scratch.empty()) {
    const size_t at = index_.find_or_add(
        list_tag(*hash), lists_.size(), [&](size_t i) { return same_plain_fields(lists_[i], scratch); },
        [&](size_t i) { return list_tag(*plain_fields_hash(lists_[i])); });
    if (at < lists_.size()) {
      erase_if(scratch, [](const sdf::Field&) { return true; });
      last = static_cast<uint32_t>(at);
      return lists_[at];
    }
  }
  sdf::FieldList fields = take_fields(scratch);
  // Must hold in just the cases where the lookup above ran, as a new position from the index has
  // to be filled by this push. It tests fields because scratch has been emptied by now.
  if (hash && !fields.empty()) {
    fields.share();
    last = static_cast<uint32_t>(lists_.size());
    lists_.push_back(fields);
  }
  return fields;
}

// Keeps the order and any duplicates, unlike NameList, since the names come from a list the layer
// spells out.
vt::Value names_to_token_vec(std::vector<std::string> names) {
  std::vector<tf::Token> tokens;
  tokens.reserve(names.size());
  for (auto& n : names) tokens.push_back(tf::Token::from_string(std::move(n)));
  return vt::Value::make<VT::TokenVec>(std::move(tokens));
}

namespace {

// The error path of a path-building failure.
class PathErrorSource final : public tf::DynError {
 public:
  explicit PathErrorSource(sdf::PathParseError e) : e_(std::move(e)) {}
  void fmt_display(std::string& out) const override { e_.fmt_display(out); }
  void fmt_debug(std::string& out, bool multi_line) const override { e_.fmt_debug(out, multi_line); }
  common::ErrorKind error_kind() const override { return common::ErrorKind::corrupt; }

 private:
  sdf::PathParseError e_;
};

}  // namespace

// Puts the path error in twice: as the message that is shown, and as the source that code can
// examine.
RawErrorPtr path_error_to_raw(const sdf::PathParseError& error) {
  auto e = std::make_unique<RawError>();
  e->message = error.display();
  e->source = std::make_shared<PathErrorSource>(error);
  return e;
}

// ---------------------------------------------------------------------------
// Layer

PStatus TextParser::parse_layer_body() {
  sdf::SpecData root{sdf::SpecType::PseudoRoot, {}};
  {
    // Each failure in this block gets the same context, so a bad header is reported as a failure
    // of the pseudo root.
    UsdaToken magic = USDA_TRY_CTX(p.next_token(), "Unable to parse pseudo root");
    if (!magic.is(TokenKind::Magic))
      return std::unexpected(
          push_context(raw_fail(debug_message("Text file must start with magic token, got ", magic)).error(),
                       "Unable to parse pseudo root"));
    std::string_view version = magic.text();
    // Only the start of the version is compared, so "1.0" and "1.0.32" are accepted and "1.1" is
    // refused.
    if (version.size() < 3 || !version.starts_with("1.0"))
      return std::unexpected(push_context(raw_fail(concat("Unsupported USDA version: ", version)).error(),
                                          "Unable to parse pseudo root"));
  }
  // Layer metadata is looked for only here, right after the header. A parenthesis further down
  // reaches parse_prim and fails there as an unexpected specifier.
  if (ROVU_TRY(p.peek_punct('('))) USDA_TRY_CTX(parse_layer_metadata(root), "Unable to parse pseudo root");

  NameList root_names;
  const sdf::Path root_path = sdf::Path::absolute_root();
  for (;;) {
    const UsdaToken* t = ROVU_TRY(p.peek_token());
    if (t == nullptr) break;
    if (t->is(TokenKind::Reorder)) {
      // The keyword is consumed by the caller, as in a prim body, because parse_reorder starts at
      // the word after it.
      ROVU_TRY(p.take_token());
      ROVU_TRY(parse_reorder(root));
    } else {
      ROVU_TRY(parse_prim(root_path, root_names));
    }
  }
  if (!root_names.empty())
    root.set_field(sdf::ChildrenKey::PrimChildren, vt::Value::make<VT::TokenVec>(root_names.take()));
  // The root goes in after all the prims, since its list of children is known only once the last
  // of them has been read.
  specs.insert(root_path, std::move(root));
  return {};
}

}  // namespace rovuvirod::usd::usda

namespace rovuvirod::usd::usda {
namespace {

constexpr std::string_view kNestingMessage = "prims and variants nest deeper than 256 levels";
// The message spells the limit out as text, and this stops the build if the constant changes
// without it.
static_assert(kMaxPrimNesting == 256);

// Stores what a body has gathered and empties the name lists. Variants pass a null specifier,
// since they have none. A list without names gets no field at all.
void set_body_fields(sdf::SpecData& spec, TextParser::BodyNames& body, const vt::Value* specifier,
                     NameListValues& lists) {
  // Each condition adds 0 or 1, so a prim with children and a specifier but no properties or
  // variant sets reserves room for exactly two more fields.
  spec.fields.reserve(spec.fields.size() + size_t{!body.children.empty()} + size_t{specifier != nullptr} +
                      size_t{!body.properties.empty()} + size_t{!body.variant_sets.empty()});
  // The fields are set in one fixed order. Shared lists compare field by field, so another order
  // here would keep otherwise equal prims from sharing.
  if (!body.children.empty())
    spec.set_field(sdf::ChildrenKey::PrimChildren, lists.take(body.children));
  if (specifier != nullptr) spec.set_field(sdf::FieldKey::Specifier, *specifier);
  if (!body.properties.empty())
    spec.set_field(sdf::ChildrenKey::PropertyChildren, lists.take(body.properties));
  if (!body.variant_sets.empty())
    spec.set_field(sdf::ChildrenKey::VariantSetChildren, lists.take(body.variant_sets));
}

}  // namespace

// Accepts plain and namespaced identifiers. The text can be moved out because next_token gives a
// token of its own, unlike the pointers from peek_token and take_token.
PResult<std::string> expect_identifier(Parser& p) {
  UsdaToken t = ROVU_TRY(p.next_token());
  if (t.is(TokenKind::Identifier) || t.is(TokenKind::NamespacedIdentifier)) return t.take_text();
  return raw_fail(debug_message("expected identifier, got ", t));
}

PStatus TextParser::parse_prim(const sdf::Path& parent, NameList& names) {
  // The fields are gathered where the last prim at this depth left its room
  // (and no fields): most prims take a shared list and allocate none. A
  // variant's body is a depth that holds no prim of its own.
  while (prim_fields.size() <= static_cast<size_t>(prim_depth)) prim_fields.emplace_back(sdf::SpecType::Prim);
  // This reference stays in use while the body is parsed, and nested prims add entries to
  // prim_fields meanwhile, so that container must not move its elements when it grows.
  sdf::SpecData& spec = prim_fields[static_cast<size_t>(prim_depth)];
  // The pointer is good only until the next token is taken, which is why the switch turns it into
  // an enum value before the name is read.
  const UsdaToken* specifier_token = USDA_TRY_CTX(p.take_token(), "Unable to read prim specifier");
  vt::Specifier specifier;
  switch (specifier_token->kind()) {
    case TokenKind::Def:
      specifier = vt::Specifier::Def;
      break;
    case TokenKind::Over:
      specifier = vt::Specifier::Over;
      break;
    case TokenKind::Class:
      specifier = vt::Specifier::Class;
      break;
    default:
      return raw_fail(debug_message("Unexpected prim specifier: ", *specifier_token));
  }
  const UsdaToken* t = ROVU_TRY(p.take_token());
  // The type name is optional: def Xform "World" has an identifier here, def "World" goes straight
  // on to the string.
  if (t->is(TokenKind::Identifier)) {
    spec.set_field(sdf::FieldKey::TypeName, vt::Value::make<VT::Token>(tokens.get(t->text())));
    t = ROVU_TRY(p.take_token());
  }
  if (!t->is(TokenKind::String)) return raw_fail(debug_message("Expected prim name string, got ", *t));
  // Read before the next token replaces it.
  const std::string_view name = t->text();
  // A prim declared twice under one parent is listed once, as the list drops repeated names. Its
  // specs are merged further down.
  names.add(name, tokens);
  auto path = parent.append_path(name);
  if (!path) return std::unexpected(path_error_to_raw(path.error()));
  // Each level repeats the whole text of its parents, so nested prims can need far more path text
  // than the file has bytes. The charge stops the parse before that grows without bound.
  ROVU_TRY(charge_path(*path));
  if (ROVU_TRY(p.peek_punct('('))) ROVU_TRY(parse_prim_metadata_block(*path, spec, /*variant=*/false));
  BodyNames body;
  ROVU_TRY(parse_prim_body(*path, spec, body));
  vt::Value specifier_value = vt::Value::make<VT::Specifier>(specifier);
  set_body_fields(spec, body, &specifier_value, name_lists);
  // Looked up only after the body, because nested prims insert their own specs first and the
  // reference to this one is used right after.
  auto [held, inserted] = specs.try_emplace(*path, sdf::SpecData{sdf::SpecType::Prim});
  if (inserted) {
    held.fields = shared_fields.take(spec.fields, 2 * static_cast<size_t>(prim_depth));
  } else {
    // The path already has a spec from an earlier declaration, so the new fields are merged into
    // it. The outcome may equal some known list, and for that reason it is interned again.
    merge_fields(held, sdf::SpecData{sdf::SpecType::Prim, take_fields(spec.fields)});
    shared_fields.intern(held.fields);
  }
  return {};
}

// Reads entries until the closing parenthesis, so empty parentheses are accepted. The path serves
// as anchor for relative paths in the entries; for a variant it includes the selection.
PStatus TextParser::parse_prim_metadata_block(const sdf::Path& path, sdf::SpecData& fields, bool variant) {
  ROVU_TRY(p.expect_punct('('));
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      return {};
    }
    USDA_TRY_CTX(parse_prim_metadata_entry(path, fields),
                 variant ? "Unable to parse variant metadata entry" : "Unable to parse prim metadata entry");
    ROVU_TRY(p.skip_separators());
  }
}

TextParser::BodyNames::~BodyNames() = default;

PStatus TextParser::parse_prim_body(const sdf::Path& path, sdf::SpecData& fields, BodyNames& body) {
  // Tested before the guard counts this body, so 256 nested bodies are accepted and the next one
  // fails. Variant bodies count too, and the limit bounds the recursion through parse_prim and
  // parse_variant_set.
  if (prim_depth >= kMaxPrimNesting) return raw_fail(std::string(kNestingMessage));
  DepthGuard guard(prim_depth);
  ROVU_TRY(p.expect_punct('{'));
  for (;;) {
    const UsdaToken* t = ROVU_TRY(p.peek_token());
    if (t != nullptr && t->is_punct('}')) {
      ROVU_TRY(p.take_token());
      return {};
    }
    // A null token is the end of the text, which is an error here because the closing brace is
    // still due, whereas at the layer's top level it ends the loop.
    if (t == nullptr) return raw_fail("Unexpected end of prim body");
    switch (t->kind()) {
      case TokenKind::Def:
      case TokenKind::Over:
      case TokenKind::Class:
        ROVU_TRY(parse_prim(path, body.children));
        break;
      case TokenKind::Rel:
        ROVU_TRY(p.take_token());
        ROVU_TRY(parse_relationship(path, false, true, body.properties, std::nullopt));
        break;
      case TokenKind::Reorder: {
        // The word starts two kinds of statement, and only the token after it tells which. It is
        // taken as an owned token, since it must survive the peek to be handed on as a list op
        // keyword when a property follows.
        UsdaToken reorder = ROVU_TRY(p.next_token());
        const UsdaToken* next = ROVU_TRY(p.peek_token());
        if (next != nullptr && (next->is(TokenKind::NameChildren) || next->is(TokenKind::Properties))) {
          ROVU_TRY(parse_reorder(fields));
        } else {
          ROVU_TRY(parse_property(path, body.properties, std::move(reorder)));
        }
        break;
      }
      case TokenKind::VariantSet:
        ROVU_TRY(p.take_token());
        ROVU_TRY(parse_variant_set(path, body.variant_sets));
        break;
      default: {
        // Whatever starts with none of the words above is read as a property, after an optional
        // list op keyword.
        std::optional<UsdaToken> keyword = ROVU_TRY(parse_list_op_keyword());
        ROVU_TRY(parse_property(path, body.properties, std::move(keyword)));
      }
    }
    ROVU_TRY(p.skip_separators());
  }
}

PStatus TextParser::parse_variant_set(const sdf::Path& owner, NameList& set_names) {
  std::string name = USDA_TRY_CTX(p.read_string(), "Expected variant set name");
  ROVU_TRY(p.expect_punct('='));
  if (name.empty() || !sdf::is_valid_variant_name(name))
    return std::unexpected(variant_path_error(name, "invalid variant set name"));
  if (!can_carry_variant_selection(owner.str()))
    return std::unexpected(variant_path_error(owner.str(), "path cannot carry a variant selection"));
  // The set's own spec lives at a path with an empty selection, such as "/A{lod=}" for the set
  // "lod" on "/A". The name and the owner are checked above because this text is not parsed.
  sdf::Path set_path = sdf::Path::from_text_unchecked(std::string(owner.str()) + "{" + name + "=}");
  NameList variants;
  ROVU_TRY(p.expect_punct('{'));
  for (;;) {
    if (ROVU_TRY(p.peek_punct('}'))) {
      ROVU_TRY(p.take_token());
      break;
    }
    std::string variant = USDA_TRY_CTX(p.read_string(), "Expected variant name");
    variants.add(variant, tokens);
    // Repeats the checks of the set name and the owner, but its real work here is to check the
    // variant's name, which has not been looked at yet.
    auto variant_path = append_variant_selection(owner, name, variant);
    if (!variant_path) return std::unexpected(std::move(variant_path).error());
    ROVU_TRY(charge_path(*variant_path));
    sdf::SpecData spec{sdf::SpecType::Variant, {}};
    if (ROVU_TRY(p.peek_punct('(')))
      ROVU_TRY(parse_prim_metadata_block(*variant_path, spec, /*variant=*/true));
    BodyNames body;
    ROVU_TRY(parse_prim_body(*variant_path, spec, body));
    set_body_fields(spec, body, nullptr, name_lists);
    // The same variant may be written more than once, in one block or in several blocks of the
    // same set, and its fields are then merged into one spec.
    insert_or_merge_spec(specs, *variant_path, std::move(spec));
    ROVU_TRY(p.skip_separators());
  }
  sdf::SpecData set_spec{sdf::SpecType::VariantSet, {}};
  // Set even when the set has no variants, unlike the child lists of a body, so an empty block
  // leaves an empty list in the spec.
  set_spec.set_field(sdf::ChildrenKey::VariantChildren, vt::Value::make<VT::TokenVec>(variants.take()));
  insert_or_merge_spec(specs, set_path, std::move(set_spec));
  set_names.add(name, tokens);
  return {};
}

// Expects the word 'reorder' to be consumed already. Both nameChildren and rootPrims lead to the
// same field, so the layer's root and an ordinary prim store their order alike.
PStatus TextParser::parse_reorder(sdf::SpecData& fields) {
  UsdaToken target = USDA_TRY_CTX(p.next_token(), "Expected 'nameChildren' or 'properties' after 'reorder'");
  sdf::FieldKey key;
  if (target.is(TokenKind::NameChildren) || target.is(TokenKind::RootPrims)) {
    key = sdf::FieldKey::PrimOrder;
  } else if (target.is(TokenKind::Properties)) {
    key = sdf::FieldKey::PropertyOrder;
  } else {
    return raw_fail(debug_message("Unsupported reorder target: ", target));
  }
  ROVU_TRY(p.expect_punct('='));
  std::vector<std::string> names = ROVU_TRY(parse_item_list<std::string>([this] { return p.read_string(); }));
  fields.set_field(key, names_to_token_vec(std::move(names)));
  return {};
}

// ---------------------------------------------------------------------------
// Metadata

PResult<std::optional<UsdaToken>> TextParser::parse_list_op_keyword() {
  const UsdaToken* t = ROVU_TRY(p.peek_token());
  // Nothing is consumed when there is no keyword, so the caller can go on as if it had not asked.
  if (!is_list_op_keyword(t)) return std::optional<UsdaToken>();
  return std::optional<UsdaToken>(ROVU_TRY(p.next_token()));
}

namespace {

// Compares field names, not the words of the file, so 'variants' is found as "variantSelection"
// while its message uses the word the file has. No value means that list ops are allowed or are
// handled later.
std::optional<std::string_view> refused_list_op_message(std::string_view name) {
  if (name == "clips") return "clips metadata does not support list ops";
  if (name == "assetInfo") return "assetInfo does not support list ops";
  if (name == "relocates") return "relocates does not support list ops";
  if (name == "customData") return "customData metadata does not support list ops";
  if (name == "permission") return "permission does not support list ops";
  if (name == "variantSelection") return "variants does not support list ops";
  if (name == "symmetryFunction") return "symmetryFunction does not support list ops";
  return std::nullopt;
}

template <VT K, class T>
PStatus store_list_op(sdf::SpecData& fields, std::string_view name, const std::optional<UsdaToken>& keyword,
                      std::vector<T> items, std::string_view build_context) {
  const sdf::ListOpKind kind = USDA_TRY_CTX(list_op_kind(keyword), std::string(build_context));
  // Filled inside the value that stores it: a list op moved into a value
  // moves each of its lists.
  vt::Value op = vt::Value::make<K>();
  fill_list_op(*op.get_mut<K>(), kind, std::move(items));
  // A field may be written several times in one block, for example once with prepend and once with
  // append, so the new op goes in through the call that takes an existing one into account.
  set_list_op_field(fields, name, kind, std::move(op));
  return {};
}

// Whether a list op holds just `items` as its list of `kind`, compared as
// shared field lists compare arcs: such a list op is what the items make.
template <class Arc>
bool holds_just(const sdf::ListOp<Arc>& op, sdf::ListOpKind kind, const std::vector<Arc>& items) {
  // An explicit op and one that edits differ even when their items agree, so the flag is compared
  // before the lists.
  if (op.is_explicit != (kind == sdf::ListOpKind::Explicit)) return false;
  auto same = [](const Arc& a, const Arc& b) { return plain_arc(a) && plain_arc(b) && same_arc(a, b); };
  const auto lists = item_lists(op);  // in the order of the kinds
  for (size_t i = 0; i < lists.size(); ++i) {
    // The kind is the position of its list: with kind number 2 the third list has to match the
    // items, and the other five must be empty.
    const bool want = i == static_cast<size_t>(kind);
    if (!want && !lists[i]->empty()) return false;
    if (want && !std::equal(lists[i]->begin(), lists[i]->end(), items.begin(), items.end(), same))
      return false;
  }
  return true;
}

// store_list_op for references and payloads. Prims repeat one arc on prim
// after prim: a list equal to the last one stored takes its value. That
// list's items are unique, so these are too and would make the same op.
// The prim's first arcs of the kind are stored by the field's key, with no
// list op of the field to merge them into.
template <VT K, class Arc>
PStatus store_arcs(vt::Value& last, sdf::SpecData& fields, sdf::FieldKey key, std::string_view name,
                   const std::optional<UsdaToken>& keyword, std::vector<Arc> items,
                   std::string_view build_context) {
  // Pins the last kind to the last index of item_lists, which holds_just relies on.
  static_assert(static_cast<size_t>(sdf::ListOpKind::Ordered) == 5);
  const sdf::ListOpKind kind = USDA_TRY_CTX(list_op_kind(keyword), std::string(build_context));
  const sdf::FieldKey keys[] = {key};
  const bool first = fields.has_keys(keys) == 0;
  auto store = [&](vt::Value op) {
    if (first) {
      fields.set_field(key, std::move(op));
    } else {
      set_list_op_field(fields, name, kind, std::move(op));
    }
  };
  // References and payloads share this one remembered value. When it holds the other kind, get
  // returns null and the op is built afresh.
  if (const auto* op = last.get<K>(); op != nullptr && holds_just(*op, kind, items)) {
    store(last);
    return {};
  }
  vt::Value op = vt::Value::make<K>();
  fill_list_op(*op.get_mut<K>(), kind, std::move(items));
  // Remembered before the value is moved into the field, as op must not be read after that.
  last = op;
  store(std::move(op));
  return {};
}

}  // namespace

PStatus TextParser::parse_prim_metadata_entry(const sdf::Path& path, sdf::SpecData& fields) {
  std::optional<UsdaToken> keyword = ROVU_TRY(parse_list_op_keyword());
  // Taken as an owned token and kept to the end, because name may be a view of its text while the
  // following tokens are read.
  UsdaToken first = ROVU_TRY(p.next_token());
  // A view of a static name or of `first`'s text, which lives to the end.
  std::string_view name;
  switch (first.kind()) {
    // A string on its own, with no name and no '=', is the prim's comment and ends the entry at
    // once.
    case TokenKind::String:
      fields.set_field(sdf::FieldKey::Comment, vt::Value::make<VT::String>(first.take_text()));
      return {};
    case TokenKind::CustomData:
      name = "customData";
      break;
    case TokenKind::Doc:
      name = "documentation";
      break;
    case TokenKind::Inherits:
      name = "inheritPaths";
      break;
    case TokenKind::Kind:
      name = "kind";
      break;
    case TokenKind::Payload:
      name = "payload";
      break;
    case TokenKind::Permission:
      name = "permission";
      break;
    case TokenKind::References:
      name = "references";
      break;
    case TokenKind::Relocates:
      name = "relocates";
      break;
    case TokenKind::Specializes:
      name = "specializes";
      break;
    case TokenKind::SymmetryFunction:
      name = "symmetryFunction";
      break;
    case TokenKind::VariantSets:
      name = "variantSetNames";
      break;
    case TokenKind::Variants:
      name = "variantSelection";
      break;
    case TokenKind::Identifier:
    case TokenKind::NamespacedIdentifier:
      // Names without a token kind of their own, such as apiSchemas, clipSets, clips and
      // assetInfo, arrive here and are picked out by text below.
      name = first.text();
      break;
    default:
      return raw_fail(debug_message("Unexpected metadata name token: ", first));
  }
  ROVU_TRY(p.expect_punct('='));
  if (keyword) {
    if (auto refused = refused_list_op_message(name)) return raw_fail(std::string(*refused));
  }
  if (name == "references") {
    auto items = USDA_TRY_CTX(parse_item_list<sdf::Reference>([this] { return parse_reference(); }),
                              "Unable to parse references");
    return store_arcs<VT::ReferenceListOp>(last_arcs, fields, sdf::FieldKey::References, name, keyword,
                                           std::move(items), "Unable to build references listOp");
  }
  if (name == "payload") {
    auto items = USDA_TRY_CTX(parse_item_list<sdf::Payload>([this] { return parse_payload(); }),
                              "Unable to parse payloads");
    return store_arcs<VT::PayloadListOp>(last_arcs, fields, sdf::FieldKey::Payload, name, keyword,
                                         std::move(items), "Unable to build payload listOp");
  }
  if (name == "inheritPaths") {
    auto paths = ROVU_TRY(parse_inherit_paths(path, "Inherit"));
    return store_list_op<VT::PathListOp>(fields, name, keyword, std::move(paths),
                                         "Unable to build inherits listOp");
  }
  if (name == "specializes") {
    auto paths = ROVU_TRY(parse_inherit_paths(path, "Specializes"));
    return store_list_op<VT::PathListOp>(fields, name, keyword, std::move(paths),
                                         "Unable to build specializes listOp");
  }
  if (name == "apiSchemas") {
    auto items = USDA_TRY_CTX(parse_item_list<tf::Token>([this] { return read_item_token(p); }),
                              "Unable to parse apiSchemas list");
    return store_list_op<VT::TokenListOp>(fields, name, keyword, std::move(items),
                                          "Unable to build apiSchemas listOp");
  }
  // Accepts three forms: None, which gives an op without items, a list in brackets, and a single
  // name without them.
  if (name == "variantSetNames") {
    std::vector<std::string> items;
    const UsdaToken* t = ROVU_TRY(p.peek_token());
    if (t != nullptr && t->is(TokenKind::None)) {
      ROVU_TRY(p.take_token());
    } else if (t != nullptr && t->is_punct('[')) {
      items = USDA_TRY_CTX(parse_string_array(), "Unable to parse variantSets");
    } else {
      items.push_back(USDA_TRY_CTX(read_item_text(p), "Unable to parse variantSets"));
    }
    return store_list_op<VT::StringListOp>(fields, name, keyword, std::move(items),
                                           "Unable to build variantSets listOp");
  }
  if (name == "clipSets") {
    auto items = USDA_TRY_CTX(parse_item_list<std::string>([this] { return p.read_string(); }),
                              "Unable to parse clipSets list");
    return store_list_op<VT::StringListOp>(fields, name, keyword, std::move(items),
                                           "Unable to build clipSets listOp");
  }
  if (name == "variantSelection") {
    vt::Value dict = USDA_TRY_CTX(parse_dictionary(), "Unable to parse variants");
    vt::VariantSelectionMap selections;
    for (const auto& [key, value] : *dict.get<VT::Dictionary>()) {
      // Selections are names, so an entry whose value is not a string is left out of the map.
      if (const std::string* s = value.get<VT::String>()) selections.insert_or_assign(key, *s);
    }
    fields.set_field(sdf::FieldKey::VariantSelection,
                     vt::Value::make<VT::VariantSelectionMap>(std::move(selections)));
    return {};
  }
  if (name == "clips" || name == "assetInfo") {
    vt::Value dict = USDA_TRY_CTX(parse_dictionary(), name == "clips" ? "Unable to parse clips dictionary"
                                                                      : "Unable to parse assetInfo");
    fields.set_field_by_name(name, std::move(dict));
    return {};
  }
  if (name == "customData") {
    vt::Value value = USDA_TRY_CTX(parse_untyped_value(), "Unable to parse customData dictionary");
    fields.set_field(sdf::FieldKey::CustomData, std::move(value));
    return {};
  }
  if (name == "relocates") {
    sdf::Relocates pairs = USDA_TRY_CTX(parse_relocates(path), "Unable to parse relocates");
    fields.set_field(sdf::FieldKey::Relocates, vt::Value::make<VT::Relocates>(std::move(pairs)));
    return {};
  }
  if (name == "permission") return parse_permission(fields);
  if (name == "symmetryFunction") return parse_symmetry_function(fields);
  // Every name without a rule of its own ends up here together with its keyword; the last argument
  // tells the shared function which kind of spec it works for.
  return parse_keyed_metadata(fields, name, std::move(keyword), "prim");
}

PStatus TextParser::parse_layer_metadata(sdf::SpecData& fields) {
  ROVU_TRY(p.expect_punct('('));
  const sdf::Path root = sdf::Path::absolute_root();
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      return {};
    }
    std::optional<UsdaToken> keyword = ROVU_TRY(parse_list_op_keyword());
    UsdaToken key = USDA_TRY_CTX(p.next_token(), "Unable to fetch next pseudo root property");
    // At layer level only fields named by an identifier may follow a list op keyword, so the other
    // cases below need not deal with one.
    if (keyword && !key.is(TokenKind::Identifier))
      return raw_fail(debug_message("Unexpected token ", key, " after a list op keyword"));
    switch (key.kind()) {
      case TokenKind::String:
        fields.set_field(sdf::FieldKey::Comment, vt::Value::make<VT::String>(key.take_text()));
        break;
      case TokenKind::Doc: {
        ROVU_TRY(p.expect_punct('='));
        std::string doc = ROVU_TRY(p.read_string());
        fields.set_field(sdf::FieldKey::Documentation, vt::Value::make<VT::String>(std::move(doc)));
        break;
      }
      case TokenKind::Relocates: {
        ROVU_TRY(p.expect_punct('='));
        sdf::Relocates pairs = USDA_TRY_CTX(parse_relocates(root), "Unable to parse relocates");
        // Stored under a different key than a prim's relocates, and anchored at the root instead
        // of at a prim.
        fields.set_field(sdf::FieldKey::LayerRelocates, vt::Value::make<VT::Relocates>(std::move(pairs)));
        break;
      }
      case TokenKind::SubLayers:
        ROVU_TRY(p.expect_punct('='));
        USDA_TRY_CTX(parse_sublayers(fields), "Unable to parse subLayers");
        break;
      case TokenKind::Identifier: {
        // The name is moved into a string of its own, which stays valid while the tokens of the
        // value are read.
        std::string name = key.take_text();
        ROVU_TRY(p.expect_punct('='));
        ROVU_TRY(parse_keyed_metadata(fields, name, std::move(keyword), "pseudo root"));
        break;
      }
      default:
        return raw_fail(debug_message("Unexpected token ", key));
    }
    ROVU_TRY(p.skip_separators());
  }
}

PResult<sdf::Relocates> TextParser::parse_relocates(const sdf::Path& anchor) {
  ROVU_TRY(p.expect_punct('{'));
  sdf::Relocates pairs;
  for (;;) {
    if (ROVU_TRY(p.peek_punct('}'))) {
      ROVU_TRY(p.take_token());
      return pairs;
    }
    // Both sides are kept as owned tokens, because parsing starts only after the whole pair has
    // been read.
    UsdaToken source_text = USDA_TRY_CTX(read_path_ref(p), "Expected relocate source path");
    USDA_TRY_CTX(p.expect_punct(':'), "Expected ':' between relocate source and target");
    UsdaToken target_text = USDA_TRY_CTX(read_path_ref(p), "Expected relocate target path");
    auto source = sdf::Path::parse(source_text.text());
    if (!source) return std::unexpected(path_error_to_raw(source.error()));
    sdf::Path target;
    // An empty target is allowed and leaves a default path, whereas an empty source goes to the
    // path parser like any other text.
    if (!target_text.text().empty()) {
      auto parsed = sdf::Path::parse(target_text.text());
      if (!parsed) return std::unexpected(path_error_to_raw(parsed.error()));
      target = std::move(*parsed);
    }
    // Both are checked before they are made absolute. The anchor may itself contain a selection,
    // as for metadata of the variant "/A{lod=high}", and would make every relative path fail
    // afterwards.
    ROVU_TRY(check_no_variant_selection(*source, "Relocate source"));
    ROVU_TRY(check_no_variant_selection(target, "Relocate target"));
    pairs.emplace_back(source->make_absolute(anchor), target.make_absolute(anchor));
    // The absolute form is charged, since a short relative path grows by the length of its anchor.
    ROVU_TRY(charge_path(pairs.back().first));
    ROVU_TRY(charge_path(pairs.back().second));
    ROVU_TRY(p.skip_separators());
  }
}

PStatus TextParser::parse_sublayers(sdf::SpecData& fields) {
  ROVU_TRY(p.expect_punct('['));
  std::vector<std::string> assets;
  std::vector<sdf::LayerOffset> offsets;
  const DeclaredType double_type{"double", sdf::ValueTypeName::parse("double")};
  for (;;) {
    if (ROVU_TRY(p.peek_punct(']'))) {
      ROVU_TRY(p.take_token());
      break;
    }
    assets.push_back(ROVU_TRY(read_asset_ref(p)));
    // Created for each asset, with or without parentheses after it, so that the two lists keep the
    // same length and entry i of one belongs to entry i of the other.
    sdf::LayerOffset offset;
    if (ROVU_TRY(p.peek_punct('('))) {
      ROVU_TRY(p.expect_punct('('));
      // Collected first and applied after the closing parenthesis, so the order of the keys is
      // free and the last value of a repeated key counts.
      std::optional<vt::Value> offset_value, scale_value;
      for (;;) {
        if (ROVU_TRY(p.peek_punct(')'))) {
          ROVU_TRY(p.take_token());
          break;
        }
        UsdaToken key = ROVU_TRY(p.next_token());
        ROVU_TRY(p.expect_punct('='));
        vt::Value value = ROVU_TRY(parse_typed_value(double_type));
        // The value has been read by now, so an unknown key with a malformed value is reported for
        // its value, not for its key.
        if (key.is(TokenKind::Offset)) {
          offset_value = std::move(value);
        } else if (key.is(TokenKind::Scale)) {
          scale_value = std::move(value);
        } else {
          return raw_fail(debug_message("Unexpected token type: ", key));
        }
        ROVU_TRY(p.skip_separators());
      }
      if (offset_value) {
        const double* d = offset_value->get<VT::Double>();
        if (d == nullptr) return raw_fail("Unexpected offset type, want double");
        offset.offset = *d;
      }
      if (scale_value) {
        const double* d = scale_value->get<VT::Double>();
        if (d == nullptr) return raw_fail("Unexpected scale type, want double");
        offset.scale = *d;
      }
    }
    offsets.push_back(offset);
    ROVU_TRY(p.skip_separators());
  }
  // An empty list of sublayers sets neither field, so the two are present together or not at all.
  if (!assets.empty()) {
    fields.set_field(sdf::FieldKey::SubLayers, vt::Value::make<VT::StringVec>(std::move(assets)));
    fields.set_field(sdf::FieldKey::SubLayerOffsets, vt::Value::make<VT::LayerOffsetVec>(std::move(offsets)));
  }
  return {};
}

PStatus TextParser::parse_symmetry_function(sdf::SpecData& fields) {
  size_t from = p.last_taken_end();
  size_t to = p.next_token_start();
  std::string value;
  // The value may be missing, and only the line break shows it. Without this test,
  // "symmetryFunction =" followed by a line "hidden = true" would take "hidden" as its value. With
  // no value an empty token is stored.
  if (p.text().substr(from, to - from).find('\n') == std::string_view::npos) {
    const UsdaToken* t = ROVU_TRY(p.peek_token());
    if (t != nullptr && (t->is(TokenKind::Identifier) || t->is(TokenKind::NamespacedIdentifier)))
      value = ROVU_TRY(p.next_token()).take_text();
  }
  fields.set_field(sdf::FieldKey::SymmetryFunction,
                   vt::Value::make<VT::Token>(tf::Token::from_string(std::move(value))));
  return {};
}

PStatus TextParser::parse_permission(sdf::SpecData& fields) {
  std::string word = USDA_TRY_CTX(expect_identifier(p), "Unable to parse permission");
  vt::Permission permission;
  // Just these two words are accepted, compared exactly, so "Public" is an error.
  if (word == "public") {
    permission = vt::Permission::Public;
  } else if (word == "private") {
    permission = vt::Permission::Private;
  } else {
    return raw_fail(concat("Invalid permission value: ", word));
  }
  fields.set_field(sdf::FieldKey::Permission, vt::Value::make<VT::Permission>(permission));
  return {};
}

namespace {

// Kept out of line so that building the message adds no code to the inlined check, which runs for
// each path.
[[gnu::noinline]] PStatus over_budget(size_t text_size) {
  return raw_fail("path texts expand past the budget of a " + std::to_string(text_size) + "-byte file");
}

// Inline: every prim and property pays it, and only the failure builds text.
inline PStatus charge_text(size_t size, size_t& left, size_t text_size) {
  // Compared before the subtraction, because the unsigned count would wrap otherwise. With 10
  // bytes left, a size of 10 passes and leaves 0, and a size of 11 fails.
  if (size > left) return over_budget(text_size);
  left -= size;
  return {};
}

}  // namespace

// Draws on one budget for the whole parse that is never refilled, so many short paths can use it
// up just as a few long ones can.
PStatus TextParser::charge_path(const sdf::Path& path) {
  return charge_text(path.str().size(), path_text_left, text_size);
}

PStatus check_property_path(const sdf::Path& prim, std::string_view name) {
  // The cheap test decides. Only when it fails is the path actually built, for the sake of its
  // error, so the two calls must agree on what is valid.
  if (prim.can_append_property(name)) return {};
  return std::unexpected(path_error_to_raw(prim.append_property(name).error()));
}

PStatus TextParser::charge_property(const sdf::Path& prim, const tf::Token& name) {
  // The check is a function of the two texts; a pair of a prim and a name
  // that passed apart before passes together.
  if (!prim.same_record(checked_owner) || !checked_names.contains(name.data())) {
    ROVU_TRY(check_property_path(prim, name.str()));
    checked_owner = prim;
    // Names are remembered by the address of their storage and across prims, so the tokens passed
    // in must stay alive for the whole parse; a freed and reused address would let an unchecked
    // name through.
    checked_names.insert(name.data());
  }
  // Computes the length of the property path without building it: "/A" and "size" count 2 + 1 + 4
  // = 7, the 1 being the dot.
  return charge_text(prim.size() + 1 + name.size(), path_text_left, text_size);
}

PStatus TextParser::charge_paths(const std::vector<sdf::Path>& paths) {
  for (const auto& path : paths) ROVU_TRY(charge_path(path));
  return {};
}

// ---------------------------------------------------------------------------
// Entry

common::Expected<sdf::Data, ParseError> parse_layer(std::string_view text) {
  // The parser reads the caller's text through a view, and a failure needs the same text again to
  // work out the place of the error.
  TextParser parser(text);
  PStatus status = parser.parse_layer_body();
  if (!status) {
    // The errors built above carry no position in the file, so the span of the last token stands
    // for it. It has to be read before the parser goes out of scope.
    auto [start, end] = parser.p.last_span();
    return std::unexpected(locate_parse_error(std::move(*status.error()), text, start, end));
  }
  // The move is spelled out because a member is not moved from implicitly on return, and the whole
  // layer would be copied without it.
  return std::move(parser.specs);
}

}  // namespace rovuvirod::usd::usda
