/*
 * Holds a layer's specs in memory. A FieldList is one tagged word pointing to a block of fields,
 * which several lists may share by count. SpecData searches that list by a field's number, which
 * KnownNames gives for the schema's names; other names share one number and are compared as text.
 * Data finds a spec by path hash in an open-addressed slot table, whose codes lead to path entries
 * or to prim-and-name entries. Growth must come before a probe, because the slot a probe returns
 * is good only until the table changes.
 */
#include "rovuvirod/usd/sdf/layer_data.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "rovuvirod/common/error.h"
#include "rovuvirod/usd/sdf/spec.h"
#include "rovuvirod/usd/tf/hash.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::sdf {

namespace {

// Numbers below kFieldKeyCount are schema keys, and the nine after them are children lists.
constexpr size_t kChildrenKeyCount = 9;
constexpr size_t kNamedCount = kFieldKeyCount + kChildrenKeyCount;

// Equal bytes of two texts of length n, read eight (or four) bytes at a
// time: the names are short, and a call to memcmp costs more than they do.
bool same_bytes(const char* a, const char* b, size_t n) {
  auto load8 = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  };
  // The loop stops short of the last eight bytes, and the final load overlaps what was read. For n
  // = 11 the loads start at 0 and 3; for n = 8 only the final one runs.
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (load8(a + i) != load8(b + i)) return false;
    return load8(a + n - 8) == load8(b + n - 8);
  }
  // Two loads that may overlap cover four to seven bytes: for n = 6 they start at 0 and 2.
  if (n >= 4) return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// The names a field keeps as a number: the schema's keys, then the children
// lists; and an open-addressed table of their numbers, homed by the name's
// length and first, middle and last bytes. The multiplier homes each of
// these names in a slot of its own, so a look-up compares one name; probing
// keeps the table right for any other set. Never destroyed: fields may be
// read during static destruction.
struct KnownNames {
  static constexpr unsigned kSlotBits = 9;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;
  // Marks a free slot. The assertion below keeps every name's number under it, so a number also
  // fits in one byte.
  static constexpr uint8_t kEmpty = 0xFF;
  tf::Token names[kNamedCount];
  std::string_view texts[kNamedCount];
  uint8_t slots[kSlots];
  static_assert(kNamedCount < kEmpty);

  KnownNames() {
    std::fill(std::begin(slots), std::end(slots), kEmpty);
    // A name's number is its place in the enumerations, keys first. The set_field overloads and
    // has_keys cast a key straight to this number, so the order here must not change.
    for (size_t k = 0; k < kNamedCount; ++k) {
      names[k] = tf::Token::from_static(k < kFieldKeyCount
                                            ? as_str(static_cast<FieldKey>(k))
                                            : field_name(static_cast<ChildrenKey>(k - kFieldKeyCount)));
      texts[k] = names[k].str();
      // number() answers none for an empty name before it probes, so an empty name stored here
      // could never be found.
      ROVU_CHECK(!texts[k].empty(), "field names are not empty");
      size_t h = home(texts[k]);
      while (slots[h] != kEmpty) h = (h + 1) % kSlots;
      slots[h] = static_cast<uint8_t>(k);
    }
  }
  static size_t home(std::string_view name) {
    // The shift by 32 - 9 = 23 leaves the top nine bits of the product, a slot from 0 to 511.
    return (tf::short_text_key(name) * 0x55B31BEBu) >> (32 - kSlotBits);
  }
  // The name's number, or none.
  std::optional<uint16_t> number(std::string_view name) const {
    if (name.empty()) return std::nullopt;
    // The loop ends because fewer than 255 of the 512 slots are filled, so each probe run reaches
    // an empty one.
    for (size_t h = home(name);; h = (h + 1) % kSlots) {
      const uint8_t k = slots[h];
      if (k == kEmpty) return std::nullopt;
      // The lengths must agree first, since same_bytes reads the same count of bytes from both
      // texts.
      if (texts[k].size() == name.size() && same_bytes(texts[k].data(), name.data(), name.size())) return k;
    }
  }
};
[[gnu::always_inline]] inline const KnownNames& known_names() {
  // The static is set up once, on first use, even when threads race to it; being a plain pointer,
  // it has no destructor to run at exit.
  static const KnownNames* const known = new KnownNames;
  return *known;
}

}  // namespace

// A known name is dropped and only its number is kept, in the value's spare bits. Any other name
// is stored with its value as a two-element vector, and the spare then holds kOwnName to tell the
// two forms apart.
Field::Field(tf::Token name, vt::Value value) {
  if (std::optional<uint16_t> k = known_names().number(name.str())) {
    value_ = std::move(value);
    value_.set_spare(*k);
    return;
  }
  std::vector<vt::Value> pair;
  pair.reserve(2);
  pair.push_back(vt::Value::make<vt::ValueType::Token>(std::move(name)));
  pair.push_back(std::move(value));
  value_ = vt::Value::make<vt::ValueType::ValueVec>(std::move(pair));
  value_.set_spare(kOwnName);
}

// The reference points into the field's own pair or into the table of known names. The first kind
// lasts only as long as the field holds that pair; the second lasts for the whole run.
const tf::Token& Field::name() const noexcept {
  if (own_name()) return *pair()[0].get<vt::ValueType::Token>();
  return known_names().names[value_.spare()];
}

// A known name gets a copy of the table's token, so from_str runs only for names outside the
// table.
tf::Token field_name(std::string_view name) {
  if (std::optional<uint16_t> k = known_names().number(name)) return known_names().names[*k];
  return tf::Token::from_str(name);
}

namespace {

// The field of that number (kOwnName: of that name), or null.
template <class Fields>
auto* find_numbered(Fields& fields, uint16_t number, std::string_view name) {
  // Fields outside the table all carry kOwnName, so for them the number alone proves nothing and
  // the text decides. The first match wins, which is enough while each name is held once.
  for (auto& f : fields)
    if (f.number() == number && (number != Field::kOwnName || f.name() == name)) return &f;
  // The cast gives null the same pointer type as the other return, const or not as the list is;
  // the deduced return type needs both to agree.
  return static_cast<decltype(fields.data())>(nullptr);
}

[[gnu::always_inline]] inline uint16_t number_of(std::string_view name) {
  return known_names().number(name).value_or(Field::kOwnName);
}

}  // namespace

uint32_t FieldList::room_of(const Block& b) noexcept {
  // The room is a capacity while one list owns the block, and kShared plus a count of holders once
  // it is shared. The acquire load pairs with the count's release in release(), so a list that
  // finds itself the last holder sees what the others did before they let go.
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(b.room)).load(std::memory_order_acquire);
}

size_t FieldList::capacity() const noexcept {
  const Block* b = block();
  if (b == nullptr) return 0;
  const uint32_t room = room_of(*b);
  // A shared block's room is a count and says nothing about space, so the block is treated as
  // full. Asking for more room then always leads reserve() to a new block.
  return (room & kShared) != 0 ? b->size : room;
}

// Copy construction takes the tag as well as the fields. A shared block gains one holder, while an
// unshared one is copied field by field.
FieldList::FieldList(const FieldList& other) : bits_(other.tag()) {
  if (other.empty()) return;
  if (Block* b = other.block(); (room_of(*b) & kShared) != 0) {
    // Relaxed order is enough to add a holder: the list being copied already keeps the block
    // alive.
    std::atomic_ref<uint32_t>(b->room).fetch_add(1, std::memory_order_relaxed);
    bits_ = other.bits_;
    return;
  }
  reserve(other.size());
  for (const Field& f : other) append(f);
}

FieldList& FieldList::operator=(const FieldList& other) {
  if (this != &other) {
    // The copy is made before the old block is let go. The tag it brings along is dropped by the
    // move below, so assignment changes the fields and leaves this list's tag alone.
    FieldList copy(other);
    *this = std::move(copy);
  }
  return *this;
}

FieldList& FieldList::operator=(FieldList&& other) noexcept {
  if (this != &other) {
    release();
    // Only the pointer bits change hands. Each list keeps its own tag, and the source is left
    // empty.
    bits_ = (other.bits_ & ~kTagMask) | tag();
    other.bits_ &= kTagMask;
  }
  return *this;
}

void FieldList::set_tag(unsigned tag) noexcept {
  // A wider tag would spill into the pointer bits of the same word.
  ROVU_CHECK(tag <= kTagMask, "a field list's tag is too wide");
  bits_ = (bits_ & ~kTagMask) | tag;
}

// Turns the room from a capacity into a count of one, after which copies of the list only raise
// the count. An empty or already shared list is left as it is.
void FieldList::share() {
  Block* b = block();
  if (b == nullptr || (room_of(*b) & kShared) != 0) return;
  std::atomic_ref<uint32_t>(b->room).store(kShared | 1, std::memory_order_relaxed);
}

// Makes the block this list's alone, so that a change to it is not seen through other lists. An
// unshared block needs no work.
void FieldList::own() {
  Block* b = block();
  if (b == nullptr) return;
  const uint32_t room = room_of(*b);
  if ((room & kShared) == 0) return;
  // The last holder takes the block back in place. The old capacity was overwritten by the count,
  // so the size stands in: a block with room for 8 and 5 fields comes back with room 5.
  if (room == (kShared | 1)) {
    std::atomic_ref<uint32_t>(b->room).store(b->size, std::memory_order_relaxed);
    return;
  }
  // Other lists still read the block, so its fields are copied. The move below gives up this
  // list's share and keeps its tag.
  FieldList copy;
  copy.reserve(b->size);
  for (const Field& f : std::as_const(*this)) copy.append(f);
  *this = std::move(copy);
}

void FieldList::reserve(size_t n) {
  if (n <= capacity()) return;
  // The capacity must stay below the kShared bit, or room_of would take it for a count of holders.
  ROVU_CHECK(n < kShared, "a spec holds too many fields");
  auto* grown = static_cast<Block*>(::operator new(sizeof(Block) + n * sizeof(Field), kBlockAlign));
  grown->size = 0;
  grown->room = static_cast<uint32_t>(n);
  if (Block* old = block(); old != nullptr) {
    // Fields of a shared block are copied because other lists still read them; fields that belong
    // to this list alone are moved.
    if ((room_of(*old) & kShared) != 0)
      std::uninitialized_copy(old->items(), old->items() + old->size, grown->items());
    else
      std::uninitialized_move(old->items(), old->items() + old->size, grown->items());
    grown->size = old->size;
    // Frees the old block with its moved-from fields, or only lowers its count if it is shared.
    // The tag survives in bits_ and is joined to the new pointer below.
    release();
  }
  bits_ = reinterpret_cast<uintptr_t>(grown) | tag();
}

// Later fields move down one place, so their order is kept. The result points at the field that
// followed the erased one, or at the end if it was the last.
FieldList::iterator FieldList::erase(const_iterator at) {
  const size_t i = static_cast<size_t>(at - std::as_const(*this).begin());
  Field* hole = begin() + i;
  std::move(hole + 1, end(), hole);
  truncate(size() - 1);
  return hole;
}

// Drops the fields from n on and returns how many went. The block and its capacity stay. n must
// not exceed the size, and the block must not be shared, since its fields are destroyed in place.
size_t FieldList::truncate(size_t n) noexcept {
  const size_t gone = size() - n;
  if (gone != 0) {
    Field* items = block()->items();
    std::destroy(items + n, items + size());
    block()->size = static_cast<uint32_t>(n);
  }
  return gone;
}

// fetch_sub returns the count before the step. With two holders the first sees kShared | 2 and
// only lets go; the second sees kShared | 1 and destroys the fields. An unshared block skips the
// count and is freed at once.
void FieldList::release() noexcept {
  Block* b = block();
  if (b == nullptr) return;
  if ((room_of(*b) & kShared) != 0 &&
      std::atomic_ref<uint32_t>(b->room).fetch_sub(1, std::memory_order_acq_rel) != (kShared | 1)) {
    bits_ &= kTagMask;
    return;
  }
  std::destroy(b->items(), b->items() + b->size);
  ::operator delete(b, kBlockAlign);
  bits_ &= kTagMask;
}

// The name is turned into a number once, so a known name costs one integer test for each field
// passed.
const vt::Value* SpecData::find(std::string_view name) const {
  const Field* f = find_numbered(fields, number_of(name), name);
  return f != nullptr ? &f->value() : nullptr;
}

// Bit i of the result answers keys[i], for the first 32 keys. If only the second of two keys is
// held, the result is 2; a key asked for twice sets both of its bits.
uint32_t SpecData::has_keys(std::span<const FieldKey> keys) const {
  // A known name's number is its key; the keys asked for, as a set of
  // numbers, pass over most fields with one test.
  static_assert(kFieldKeyCount <= 64);
  const size_t n = std::min<size_t>(keys.size(), 32);
  uint64_t wanted = 0;
  for (size_t i = 0; i < n; ++i) wanted |= uint64_t{1} << static_cast<unsigned>(keys[i]);
  uint32_t mask = 0;
  for (const Field& f : fields) {
    const uint16_t number = f.number();
    // The range test must come first: a shift by 64 or more is undefined, and children lists have
    // numbers from kFieldKeyCount up.
    if (number >= kFieldKeyCount || ((wanted >> number) & 1) == 0) continue;
    for (size_t i = 0; i < n; ++i)
      if (number == static_cast<uint16_t>(keys[i])) mask |= uint32_t{1} << i;
  }
  return mask;
}

// A field already held keeps its place and only its value changes; a new one goes to the end. A
// token is made from the text only when a name outside the table is added.
void SpecData::set_field_by_name(std::string_view name, vt::Value value) {
  const uint16_t number = number_of(name);
  if (Field* f = find_numbered(fields, number, name))
    f->value() = std::move(value);
  else if (number != Field::kOwnName)
    fields.push_back(Field(number, std::move(value)));
  else
    fields.emplace_back(tf::Token::from_str(name), std::move(value));
}

// The number must be that of a known name. kOwnName would match the first field with a name of its
// own, whatever that name is.
void SpecData::set_numbered(uint16_t number, vt::Value&& value) {
  for (Field& f : fields) {
    if (f.number() == number) {
      f.value() = std::move(value);
      return;
    }
  }
  fields.push_back(Field(number, std::move(value)));
}

void SpecData::set_field(FieldKey key, vt::Value value) {
  set_numbered(static_cast<uint16_t>(key), std::move(value));
}

void SpecData::set_field(ChildrenKey key, vt::Value value) {
  // The offset repeats the numbering in KnownNames, where the first children list comes right
  // after the last key.
  set_numbered(static_cast<uint16_t>(kFieldKeyCount + static_cast<int>(key)), std::move(value));
}

// Works as set_field_by_name does, but a new name outside the table takes over the given token
// instead of making one. The token is moved only after the last look at its text.
void SpecData::set_field_token(tf::Token name, vt::Value value) {
  const uint16_t number = number_of(name.str());
  if (Field* f = find_numbered(fields, number, name.str()))
    f->value() = std::move(value);
  else if (number != Field::kOwnName)
    fields.push_back(Field(number, std::move(value)));
  else
    fields.emplace_back(std::move(name), std::move(value));
}

namespace {

// The home slot of a tag in a table of `size` slots (a power of two): the
// top bits of the tag times a 64-bit odd constant. It needs only the tag, so
// growing and erasing never read the entries' paths.
size_t home_of(uint32_t tag, size_t size) {
  // For 16 slots the shift is 64 - 4 = 60, which leaves a slot from 0 to 15. The size must be at
  // least 2, because a shift by 64 is undefined; the smallest table made is 16.
  return static_cast<size_t>((uint64_t{tag} * 0x9E3779B97F4A7C15ULL) >> (64 - std::countr_zero(size)));
}

}  // namespace

// Builds the property's full path and asks for it as for any spec. Data answers the same question
// from the two parts, without building a path.
SpecLookup LayerData::lookup_property(const Path& prim, std::string_view name) const {
  std::string tail;
  tail.reserve(name.size() + 1);
  tail += '.';
  tail += name;
  return lookup_spec(Path::from_texts_unchecked(prim.str(), tail));
}

common::Expected<FieldValue, FieldReadError> LayerData::require_field(const Path& path,
                                                                      std::string_view field) const {
  auto got = get_field(path, field);
  if (!got) return std::unexpected(std::move(got.error()));
  // Here a field that is absent becomes an error, where get_field reports it as an empty value.
  if (!*got) return std::unexpected(FieldReadError(FieldReadError::Missing{path, std::string(field)}));
  return std::move(**got);
}

namespace {

// A missing value, or one that is not a list of tokens, counts as listing no names.
bool lists_name_with(const vt::Value* children, std::string_view prefix) {
  const auto* names = children != nullptr ? children->get<vt::ValueType::TokenVec>() : nullptr;
  if (names == nullptr) return false;
  return std::any_of(names->begin(), names->end(),
                     [&](const tf::Token& name) { return name.str().starts_with(prefix); });
}

}  // namespace

// A store that cannot go through its specs cheaply (a crate's, read as
// asked; an overlay with edits waiting) counts as listing one: listing
// and reading every spec once could cost more than the reads it saves.
bool LayerData::lists_property_name_with(std::string_view, size_t& at, size_t) const {
  at = kSearched;
  return true;
}

// Fetches the value itself to learn its type. An empty result means there is no such field, which
// is not an error.
common::Expected<std::optional<vt::ValueType>, FieldReadError> LayerData::field_value_type(
    const Path& path, std::string_view field) const {
  auto got = get_field(path, field);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<vt::ValueType>();
  return (**got)->type();
}

namespace {

// The hash of the path "<head><sep><name>", as that path's record would hold it.
uint64_t joined_hash(std::string_view head, std::string_view sep, std::string_view name) {
  return tf::hash_pieces({head, sep, name});
}

// Whether `path` is the text "<head><sep><name>".
bool is_joined_path(std::string_view path, std::string_view head, std::string_view sep,
                    std::string_view name) {
  // The length is compared first: it keeps substr in range and stops the pieces from overlapping.
  // "/A/B" against "/A", "/" and "B" has 2 + 1 + 1 = 4 characters.
  return path.size() == head.size() + sep.size() + name.size() && path.starts_with(head) &&
         path.substr(head.size(), sep.size()) == sep && path.ends_with(name);
}

// The hash of the path "<prim>.<name>".
uint64_t property_hash(std::string_view prim, std::string_view name) {
  return joined_hash(prim, ".", name);
}

// Whether `path` is the text "<prim>.<name>".
bool is_property_path(std::string_view path, std::string_view prim, std::string_view name) {
  return is_joined_path(path, prim, ".", name);
}

// The name's bit among Data's 512 name bits: its word and the bit in it.
std::pair<size_t, uint64_t> name_bit(std::string_view name) {
  // The shift leaves nine bits, 0 to 511; bit 130, for example, is bit 2 of word 2. Names may
  // share a bit, so a set bit means only that the name may be present.
  const size_t bit = name.empty() ? 0 : (tf::short_text_key(name) * 0x9E3779B1u) >> (32 - 9);
  return {bit / 64, uint64_t{1} << (bit % 64)};
}

// Whether the text holds a '.', sixteen bytes at a time: every prim spec
// stored asks, and prim paths have none.
bool has_dot(std::string_view text) {
  typedef int8_t Bytes __attribute__((vector_size(16)));
  const char* p = text.data();
  const size_t n = text.size();
  if (n >= 16) {
    const Bytes dots = Bytes{} + '.';
    auto at = [&](size_t i) {
      Bytes v;
      std::memcpy(&v, p + i, 16);
      return v == dots;
    };
    // The last sixteen bytes are read first and the loop takes the whole blocks before them, with
    // some overlap. For n = 20 the reads start at 4 and 0.
    Bytes seen = at(n - 16);
    for (size_t i = 0; i + 16 < n; i += 16) seen |= at(i);
    // Each matching byte is all ones and the others are zero, so one non-zero half means a dot was
    // seen.
    uint64_t halves[2];
    std::memcpy(halves, &seen, 16);
    return (halves[0] | halves[1]) != 0;
  }
  // Shorter texts: a zero byte of two overlapping words ^ dots, by the
  // exact any-zero test.
  auto zero_in = [&]<class Word>(Word, size_t i) {
    // The cast cuts the constant to 0x01010101 for four-byte words. kOnes << 7 then has just the
    // top bit of each byte set.
    constexpr Word kOnes = static_cast<Word>(0x0101010101010101ULL);
    Word v;
    std::memcpy(&v, p + i, sizeof v);
    v ^= kOnes * '.';
    return (v - kOnes) & ~v & (kOnes << 7);
  };
  if (n >= 8) return (zero_in(uint64_t{}, 0) | zero_in(uint64_t{}, n - 8)) != 0;
  if (n >= 4) return (zero_in(uint32_t{}, 0) | zero_in(uint32_t{}, n - 4)) != 0;
  for (size_t i = 0; i < n; ++i)
    if (p[i] == '.') return true;
  return false;
}

}  // namespace

// Inline: every spec stored by its path runs this.
inline void Data::note_names_in(std::string_view path) {
  if (!has_dot(path)) return;
  for (size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.', dot + 1)) {
    const auto [word, bit] = name_bit(path.substr(dot + 1));
    names_[word] |= bit;
  }
}

// Inline: every look-up runs these once or more.
inline const SpecData& Data::spec_at(uint32_t code) const {
  if ((code & kPropertyBit) != 0) return properties_[(code & ~kPropertyBit) - 1].spec;
  return entries_[code - 1].spec;
}

// A property may be stored by its whole path or as prim and name. Both forms are compared as the
// same text, so either kind of look-up finds either kind of entry.
inline bool Data::code_is(uint32_t code, const Path& path) const {
  if ((code & kPropertyBit) == 0) return entries_[code - 1].path == path;
  const PropertyEntry& e = properties_[(code & ~kPropertyBit) - 1];
  return is_property_path(path.str(), e.prim.str(), e.name.str());
}

bool Data::code_is(uint32_t code, const Path& prim, std::string_view name) const {
  if ((code & kPropertyBit) == 0) return is_property_path(entries_[code - 1].path.str(), prim.str(), name);
  const PropertyEntry& e = properties_[(code & ~kPropertyBit) - 1];
  return e.name.str() == name && e.prim == prim;
}

// A property entry hashes to the same value as its joined path would, which lets both forms share
// one table.
uint64_t Data::hash_of(uint32_t code) const {
  if ((code & kPropertyBit) == 0) return entries_[code - 1].path.hash();
  const PropertyEntry& e = properties_[(code & ~kPropertyBit) - 1];
  return property_hash(e.prim.str(), e.name.str());
}

template <class Is>
size_t Data::probe(uint64_t hash, Is&& is) const {
  const uint32_t tag = tag_of(hash);
  const size_t mask = slots_.size() - 1;
  for (size_t i = home_of(tag, slots_.size());; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.entry == 0) return i;
    if (slot.tag == tag && is(slot.entry)) return i;
  }
}

size_t Data::probe(const Path& path) const {
  return probe(path.hash(), [&](uint32_t code) { return code_is(code, path); });
}

// The pointer is for short use: an erase can move a different entry into the place it points at.
const SpecData* Data::spec(const Path& path) const {
  if (slots_.empty()) return nullptr;
  const Slot& slot = slots_[probe(path)];
  return slot.entry == 0 ? nullptr : &spec_at(slot.entry);
}

SpecData* Data::spec_mut(const Path& path) {
  return const_cast<SpecData*>(std::as_const(*this).spec(path));
}

SpecData* Data::property_spec_mut(const Path& prim, std::string_view name) {
  return const_cast<SpecData*>(lookup_property(prim, name).fields);
}

SpecLookup Data::lookup_property(const Path& prim, std::string_view name) const {
  // Most absent names end here, before anything is hashed or probed. Erasing never clears a bit,
  // so a leftover one costs a probe but cannot give a wrong answer.
  if (const auto [word, bit] = name_bit(name); (names_[word] & bit) == 0) return {};
  if (slots_.empty()) return {};
  const Slot& slot = slots_[probe(property_hash(prim.str(), name),
                                  [&](uint32_t code) { return code_is(code, prim, name); })];
  if (slot.entry == 0) return {};
  return {true, &spec_at(slot.entry)};
}

// Doubles the table when one more spec would fill over three quarters. With 16 slots the twelfth
// spec fits, as 12 * 4 = 16 * 3, and the thirteenth brings 32. Callers run this before probing,
// since growth moves every slot.
void Data::grow_for_one() {
  if ((size() + 1) * 4 <= slots_.size() * 3) return;
  const size_t size = slots_.empty() ? 16 : slots_.size() * 2;
  // An index that reached kPropertyBit would be read as a code of the other list.
  ROVU_CHECK(entries_.size() < kPropertyBit - 1 && properties_.size() < kPropertyBit - 1,
             "layer holds too many specs");
  std::vector<Slot> old(size, Slot{});
  old.swap(slots_);
  const size_t mask = size - 1;
  for (const Slot& slot : old) {
    if (slot.entry == 0) continue;
    // The stored specs are distinct, so the first free slot will do and nothing needs comparing.
    size_t i = home_of(slot.tag, size);
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

// The slot must be the empty one that a probe for this path returned, with no growth since. The
// list's size after the push is the new entry's code.
SpecData& Data::append(size_t slot, uint64_t hash, Entry entry) {
  note_names_in(entry.path.str());
  entries_.push_back(std::move(entry));
  slots_[slot] = Slot{static_cast<uint32_t>(entries_.size()), tag_of(hash)};
  return entries_.back().spec;
}

std::pair<SpecData&, bool> Data::try_emplace(const Path& path, SpecData&& spec) {
  grow_for_one();
  const size_t i = probe(path);
  // A spec already held wins: it is returned as it stands, and the one passed in is not stored.
  if (slots_[i].entry != 0) return {spec_at(slots_[i].entry), false};
  return {append(i, path.hash(), Entry{path, std::move(spec)}), true};
}

std::pair<SpecData&, bool> Data::try_emplace_property(const Path& prim, tf::Token name, SpecData&& spec) {
  grow_for_one();
  const uint64_t hash = property_hash(prim.str(), name.str());
  const size_t i = probe(hash, [&](uint32_t code) { return code_is(code, prim, name.str()); });
  if (slots_[i].entry != 0) return {spec_at(slots_[i].entry), false};
  // The bit is set before the name is moved into its entry; without it lookup_property would deny
  // the new spec.
  const auto [word, bit] = name_bit(name.str());
  names_[word] |= bit;
  properties_.push_back(PropertyEntry{prim, std::move(name), std::move(spec)});
  slots_[i] = Slot{static_cast<uint32_t>(properties_.size()) | kPropertyBit, tag_of(hash)};
  return {properties_.back().spec, true};
}

bool Data::has_spec(const Path& path) const {
  return spec(path) != nullptr;
}

bool Data::has_field(const Path& path, std::string_view field) const {
  const SpecData* s = spec(path);
  return s != nullptr && s->find(field) != nullptr;
}

std::optional<SpecType> Data::spec_type(const Path& path) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return std::nullopt;
  return s->spec_type();
}

// A missing spec and a missing field both give an empty value; this store never returns an error.
common::Expected<std::optional<FieldValue>, FieldReadError> Data::get_field(const Path& path,
                                                                            std::string_view field) const {
  const SpecData* s = spec(path);
  const vt::Value* v = s != nullptr ? s->find(field) : nullptr;
  if (v == nullptr) return std::optional<FieldValue>();
  return std::optional<FieldValue>(FieldValue(v));
}

// No spec gives no list at all, while a spec without fields gives an empty one.
std::optional<std::vector<std::string>> Data::list_fields(const Path& path) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(s->fields.size());
  for (const Field& f : s->fields) names.emplace_back(f.name().str());
  return names;
}

// Bit i answers names[i]. Names past the first 32 are not looked at.
uint32_t Data::has_fields(const Path& path, std::span<const std::string_view> names) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < names.size() && i < 32; ++i)
    if (s->find(names[i]) != nullptr) mask |= uint32_t{1} << i;
  return mask;
}

const Path* Data::stored_child_path(const Path& parent, std::string_view name) const {
  if (slots_.empty()) return nullptr;
  // The separator append_path puts between them.
  const std::string_view head = parent.str();
  // No slash follows the root or a closing brace: "/" and "A" give "/A", and "/A{v=x}" and "B"
  // give "/A{v=x}B".
  const std::string_view sep = head == "/" || (!head.empty() && head.back() == '}') ? "" : "/";
  const Slot& slot = slots_[probe(joined_hash(head, sep, name), [&](uint32_t code) {
    // Property codes are refused here, so the code found can index entries_ directly below.
    return (code & kPropertyBit) == 0 && is_joined_path(entries_[code - 1].path.str(), head, sep, name);
  })];
  return slot.entry == 0 ? nullptr : &entries_[slot.entry - 1].path;
}

std::vector<Path> Data::spec_paths() const {
  std::vector<Path> paths;
  paths.reserve(size());
  for (const Entry& entry : entries_) paths.push_back(entry.path);
  for (const PropertyEntry& entry : properties_) {
    std::string text(entry.prim.str());
    text += '.';
    text += entry.name.str();
    paths.push_back(Path::from_text_unchecked(text));
  }
  // Erasing reorders the entries, so sorting by text is what gives callers a stable order.
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  return paths;
}

// Property specs list no children: only the path entries are read.
bool Data::lists_property_name_with(std::string_view prefix, size_t& at, size_t budget) const {
  // Reads at most `budget` entries from `at`, so a caller can spread the search over several
  // calls. With 100 entries and a budget of 30, the first call reads 0 to 29 and leaves `at` at
  // 30. The min keeps the subtraction from wrapping when `at` is past the end.
  const size_t end = entries_.size() - std::min(entries_.size(), at) > budget ? at + budget : entries_.size();
  for (; at < end; ++at)
    if (lists_name_with(entries_[at].spec.find("propertyChildren"), prefix)) return true;
  // Tells the caller that nothing is left to search. After a match `at` stays on the entry that
  // matched.
  if (at >= entries_.size()) at = kSearched;
  return false;
}

SpecData& Data::create_spec_mut(Path path, SpecType type) {
  auto [spec, inserted] = try_emplace(path, SpecData{type, {}});
  // A spec already at the path is replaced, so its old fields are gone either way.
  if (!inserted) spec = SpecData{type, {}};
  return spec;
}

std::optional<SpecData> Data::insert(Path path, SpecData spec) {
  grow_for_one();
  const size_t i = probe(path);
  if (slots_[i].entry == 0) {
    // The hash is taken before the path is moved into the entry.
    const uint64_t hash = path.hash();
    append(i, hash, Entry{std::move(path), std::move(spec)});
    return std::nullopt;
  }
  SpecData& held = spec_at(slots_[i].entry);
  std::optional<SpecData> old(std::move(held));
  held = std::move(spec);
  return old;
}

template <class List>
void Data::fill_hole(List& list, uint32_t gone, uint32_t bit) {
  // The last entry moves into the erased one's place; its slot follows it.
  const uint32_t last = static_cast<uint32_t>(list.size()) | bit;
  if (gone != last) {
    Slot& moved = slots_[probe(hash_of(last), [&](uint32_t code) { return code == last; })];
    moved.entry = gone;
    list[(gone & ~bit) - 1] = std::move(list.back());
  }
  list.pop_back();
}

void Data::erase_spec(const Path& path) {
  if (slots_.empty()) return;
  // The slot's position stays right through fill_hole, which rewrites a code but moves no slot.
  size_t hole = probe(path);
  const uint32_t gone = slots_[hole].entry;
  if (gone == 0) return;
  if ((gone & kPropertyBit) != 0)
    fill_hole(properties_, gone, kPropertyBit);
  else
    fill_hole(entries_, gone, 0);
  // Backward-shift deletion keeps every probe run free of holes.
  const size_t mask = slots_.size() - 1;
  for (size_t i = (hole + 1) & mask; slots_[i].entry != 0; i = (i + 1) & mask) {
    // With the hole at 3 and i at 5, a home of 2 gives 3 >= 2 and the slot moves back; a home of 4
    // gives 1 and it stays, since slot 3 lies before its home.
    const size_t home = home_of(slots_[i].tag, slots_.size());
    // The slot may fill the hole when its home does not lie in (hole, i].
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      slots_[hole] = slots_[i];
      hole = i;
    }
  }
  slots_[hole] = Slot{};
}

// Does nothing when the path has no spec; it never creates one.
void Data::set_field(const Path& path, std::string_view field, vt::Value value) {
  if (SpecData* s = spec_mut(path)) s->set_field_by_name(field, std::move(value));
}

void Data::erase_field(const Path& path, std::string_view field) {
  SpecData* s = spec_mut(path);
  if (s == nullptr) return;
  auto& fields = s->fields;
  auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& e) { return e.name() == field; });
  if (f != fields.end()) fields.erase(f);
}

}  // namespace rovuvirod::usd::sdf
