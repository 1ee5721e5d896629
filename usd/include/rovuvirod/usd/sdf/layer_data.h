// The content of a layer: one spec per path, each a spec type and an
// insertion-ordered list of named fields. LayerData is the interface all
// code reads and edits through; Data is the in-memory store.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::sdf {

enum class ChildrenKey : uint8_t;  // spec.h

// A field's name as a spec keeps it: the schema's own names (and the
// children lists') are static tokens, so a spec holds no copy of them.
tf::Token field_name(std::string_view name);

// A spec's field: its name and value in the value's four words. Layers
// hold millions of fields and almost all are named by the schema (or are
// children lists): such a name is kept as its number in the value's spare
// bytes. Any other name travels with the value as the pair list [name,
// value]. `auto& [name, value] = field` reads both.
class Field {
 public:
  Field(FieldKey key, vt::Value value) : value_(std::move(value)) {
    value_.set_spare(static_cast<uint16_t>(key));
  }
  Field(tf::Token name, vt::Value value);
  Field(const Field& other) : value_(other.value_) { value_.set_spare(other.value_.spare()); }
  Field(Field&& other) noexcept : value_(std::move(other.value_)) {
    value_.set_spare(other.value_.spare());
    other.value_.set_spare(0);  // a None value under a schema name
  }
  Field& operator=(const Field& other) {
    value_ = other.value_;
    value_.set_spare(other.value_.spare());
    return *this;
  }
  Field& operator=(Field&& other) noexcept {
    value_ = std::move(other.value_);
    value_.set_spare(other.value_.spare());
    other.value_.set_spare(0);
    return *this;
  }

  const tf::Token& name() const noexcept;
  // The name's number among the schema's names, kOwnName for any other name.
  uint16_t number() const noexcept { return value_.spare(); }
  static constexpr uint16_t kOwnName = 0xFFFF;
  const vt::Value& value() const noexcept { return own_name() ? pair()[1] : value_; }
  vt::Value& value() { return own_name() ? (*value_.get_mut<vt::ValueType::ValueVec>())[1] : value_; }

  template <size_t I>
  decltype(auto) get() const noexcept {
    if constexpr (I == 0)
      return name();
    else
      return value();
  }
  template <size_t I>
  decltype(auto) get() {
    if constexpr (I == 0)
      return name();
    else
      return value();
  }

 private:
  friend struct SpecData;
  Field(uint16_t number, vt::Value&& value) : value_(std::move(value)) { value_.set_spare(number); }
  bool own_name() const noexcept { return value_.spare() == kOwnName; }
  const std::vector<vt::Value>& pair() const noexcept { return *value_.get<vt::ValueType::ValueVec>(); }

  vt::Value value_;
};

// A spec's fields in one heap block: the counts head the fields, so a
// spec holds one pointer (a vector's three words, times the specs of a
// layer) and the block costs the heap no more than the fields alone would.
// The vector operations that specs use, with the same order and growth.
// The block's alignment leaves the pointer's low bits free: the owner keeps
// a small tag there (a spec its type), which a list without fields keeps too.
// A block made shared (share()) is held by every copy of the list, counted:
// specs with equal fields cost one block. Every access that may change the
// fields (the non-const ones) first gives the list a block of its own.
class FieldList {
 public:
  using value_type = Field;
  using iterator = Field*;
  using const_iterator = const Field*;

  static constexpr unsigned kTagBits = 4;

  FieldList() noexcept = default;
  FieldList(const FieldList& other);
  // The moved-from list keeps its tag, as a value beside it would.
  FieldList(FieldList&& other) noexcept : bits_(other.bits_) { other.bits_ &= kTagMask; }
  FieldList& operator=(const FieldList& other);
  FieldList& operator=(FieldList&& other) noexcept;
  ~FieldList() { release(); }

  // A copy or move takes the tag; an assignment replaces the fields only,
  // so a list assigned into keeps its own tag.
  unsigned tag() const noexcept { return static_cast<unsigned>(bits_ & kTagMask); }
  void set_tag(unsigned tag) noexcept;

  size_t size() const noexcept { return block() != nullptr ? block()->size : 0; }
  // A shared block has no room to spare.
  size_t capacity() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  Field* data() {
    own();
    return block() != nullptr ? block()->items() : nullptr;
  }
  const Field* data() const noexcept { return block() != nullptr ? block()->items() : nullptr; }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const noexcept { return data(); }
  const_iterator end() const noexcept { return data() + size(); }
  Field& operator[](size_t i) { return data()[i]; }
  const Field& operator[](size_t i) const noexcept { return data()[i]; }
  Field& back() { return data()[size() - 1]; }
  const Field& back() const noexcept { return data()[size() - 1]; }

  // Makes the block shared, so that copies of the list hold it too.
  void share();
  // Whether both lists hold one shared block (tests, diagnostics).
  bool shares_block_with(const FieldList& other) const noexcept {
    return block() != nullptr && block() == other.block();
  }

  void reserve(size_t n);
  template <class... Args>
  Field& emplace_back(Args&&... args) {
    if (size() == capacity()) {
      // Built before the block moves: the arguments may name a field of this list.
      Field made(std::forward<Args>(args)...);
      reserve(capacity() == 0 ? 1 : 2 * capacity());
      return append(std::move(made));
    }
    return append(std::forward<Args>(args)...);
  }
  void push_back(Field&& field) { emplace_back(std::move(field)); }
  void push_back(const Field& field) { emplace_back(field); }
  // Removes the field, keeping the order of the rest.
  iterator erase(const_iterator at);
  // Removes the fields the predicate accepts; returns how many.
  template <class Pred>
  friend size_t erase_if(FieldList& list, Pred pred) {
    Field* kept = list.begin();
    for (Field& f : list)
      if (!pred(std::as_const(f))) {
        if (&f != kept) *kept = std::move(f);
        ++kept;
      }
    return list.truncate(static_cast<size_t>(kept - list.begin()));
  }

 private:
  struct Block {
    uint32_t size;
    // Owned: the capacity. Shared: kShared | the holders' count, atomic.
    uint32_t room;
    Field* items() noexcept { return reinterpret_cast<Field*>(this + 1); }
    const Field* items() const noexcept { return reinterpret_cast<const Field*>(this + 1); }
  };
  static_assert(sizeof(Block) % alignof(vt::Value) == 0);
  static constexpr uintptr_t kTagMask = (uintptr_t{1} << kTagBits) - 1;
  // Blocks are asked for at this alignment, whatever the heap's default.
  static constexpr std::align_val_t kBlockAlign{kTagMask + 1};
  static constexpr uint32_t kShared = uint32_t{1} << 31;
  Block* block() const noexcept { return reinterpret_cast<Block*>(bits_ & ~kTagMask); }
  static uint32_t room_of(const Block& b) noexcept;
  // Gives the list a block no other list holds (a copy, or the shared one
  // when this list is its last holder).
  void own();
  template <class... Args>
  Field& append(Args&&... args) {
    Block* b = block();
    Field* at = new (b->items() + b->size) Field(std::forward<Args>(args)...);
    ++b->size;
    return *at;
  }
  // Destroys the fields from `n` on; returns how many went.
  size_t truncate(size_t n) noexcept;
  void release() noexcept;

  uintptr_t bits_ = 0;  // the block's address | the tag
};

// A spec: its type and its fields, in one word (the type is the field
// list's tag). Copies and assignments of a spec carry both.
struct SpecData {
  SpecData() noexcept = default;
  explicit SpecData(SpecType type, FieldList list = {}) noexcept : fields(std::move(list)) { set_spec_type(type); }
  SpecData(const SpecData&) = default;
  SpecData(SpecData&&) noexcept = default;
  SpecData& operator=(const SpecData& other) {
    fields = other.fields;
    set_spec_type(other.spec_type());
    return *this;
  }
  SpecData& operator=(SpecData&& other) noexcept {
    fields = std::move(other.fields);
    set_spec_type(other.spec_type());
    return *this;
  }

  SpecType spec_type() const noexcept { return static_cast<SpecType>(fields.tag()); }
  void set_spec_type(SpecType type) noexcept { fields.set_tag(static_cast<unsigned>(type)); }

  FieldList fields;  // names unique, insertion order

  const vt::Value* find(std::string_view name) const;
  // Bit i set when the spec has the field keys[i]; only the first 32 keys
  // count. One pass over the fields, no name looked up.
  uint32_t has_keys(std::span<const FieldKey> keys) const;
  // Replaces the value in place, or appends the field.
  void set_field_by_name(std::string_view name, vt::Value value);
  void set_field(FieldKey key, vt::Value value);
  // set_field for a children list, which is numbered as a key is.
  void set_field(ChildrenKey key, vt::Value value);
  // set_field_by_name for a name already made a token.
  void set_field_token(tf::Token name, vt::Value value);

 private:
  // set_field by the name's number, which is not kOwnName.
  void set_numbered(uint16_t number, vt::Value&& value);
};
static_assert(static_cast<unsigned>(SpecType::VariantSet) < (1u << FieldList::kTagBits));
static_assert(sizeof(SpecData) == sizeof(void*));

// A field value borrowed from the store, or owned when the store produced it.
class FieldValue {
 public:
  explicit FieldValue(const vt::Value* borrowed) : borrowed_(borrowed) {}
  explicit FieldValue(vt::Value owned) : owned_(std::move(owned)) {}
  const vt::Value& get() const { return borrowed_ != nullptr ? *borrowed_ : *owned_; }
  const vt::Value& operator*() const { return get(); }
  const vt::Value* operator->() const { return &get(); }

 private:
  const vt::Value* borrowed_ = nullptr;
  std::optional<vt::Value> owned_;
};

// One look-up of a spec: whether it exists and, where the store keeps it
// as plain values, its fields (read them there instead of one look-up each).
struct SpecLookup {
  bool exists = false;
  const SpecData* fields = nullptr;  // valid until the next edit
};

class LayerData {
 public:
  virtual ~LayerData() = default;

  virtual bool has_spec(const Path& path) const = 0;
  // has_spec with the spec's fields where the store has them at hand.
  virtual SpecLookup lookup_spec(const Path& path) const { return {has_spec(path), nullptr}; }
  // lookup_spec of the path "<prim>.<name>", without making it where the
  // store can.
  virtual SpecLookup lookup_property(const Path& prim, std::string_view name) const;
  virtual bool has_field(const Path& path, std::string_view field) const = 0;
  virtual std::optional<SpecType> spec_type(const Path& path) const = 0;
  // The value, absent (none), or a read error. Borrowed values live until the next edit.
  virtual common::Expected<std::optional<FieldValue>, FieldReadError> get_field(
      const Path& path, std::string_view field) const = 0;
  // get_field with absence as the error Missing.
  common::Expected<FieldValue, FieldReadError> require_field(const Path& path, std::string_view field) const;
  // The type of a field's value without reading it where the store can.
  virtual common::Expected<std::optional<vt::ValueType>, FieldReadError> field_value_type(
      const Path& path, std::string_view field) const;
  virtual std::optional<std::vector<std::string>> list_fields(const Path& path) const = 0;
  // Bit i set when the spec has a field named names[i]; only the first 32 names count.
  virtual uint32_t has_fields(const Path& path, std::span<const std::string_view> names) const = 0;
  // Every path holding a spec, sorted by path text.
  virtual std::vector<Path> spec_paths() const = 0;
  // Whether a spec's "propertyChildren" lists a name that starts with
  // `prefix`; a field that cannot be read, or a store that cannot go
  // through its specs cheaply (this base's answer), counts as listing
  // one. Searches the specs from `at` on, some `budget` of them where the
  // store can stop and go on later, and moves `at` past them: to kSearched
  // at the end.
  static constexpr size_t kSearched = SIZE_MAX;
  virtual bool lists_property_name_with(std::string_view prefix, size_t& at, size_t budget) const;
  // The path of the spec "<parent>/<name>" where the store keeps it as a
  // record, to share rather than make again; valid until the next edit.
  virtual const Path* stored_child_path(const Path& parent, std::string_view name) const {
    (void)parent;
    (void)name;
    return nullptr;
  }
  virtual void create_spec(Path path, SpecType type) = 0;
  virtual void erase_spec(const Path& path) = 0;
  // Stores the value when the path holds a spec; otherwise drops it.
  virtual void set_field(const Path& path, std::string_view field, vt::Value value) = 0;
  virtual void erase_field(const Path& path, std::string_view field) = 0;
};

// The in-memory store: specs side by side in insertion order (deques, so
// a spec stays where it is while others are added), found through an
// open-addressed index of their paths' hashes. Layers hold hundreds of
// thousands of specs: a spec costs its entry and one index slot, and a
// look-up reads one slot and, on a match of the hash, one entry. A property
// spec added by its prim and name keeps the prim's path and the name, in a
// list of its own, rather than a path record; it is found by its path all
// the same.
class Data final : public LayerData {
 public:
  bool has_spec(const Path& path) const override;
  SpecLookup lookup_spec(const Path& path) const override {
    const SpecData* s = spec(path);
    return {s != nullptr, s};
  }
  SpecLookup lookup_property(const Path& prim, std::string_view name) const override;
  bool has_field(const Path& path, std::string_view field) const override;
  std::optional<SpecType> spec_type(const Path& path) const override;
  common::Expected<std::optional<FieldValue>, FieldReadError> get_field(
      const Path& path, std::string_view field) const override;
  std::optional<std::vector<std::string>> list_fields(const Path& path) const override;
  uint32_t has_fields(const Path& path, std::span<const std::string_view> names) const override;
  std::vector<Path> spec_paths() const override;
  bool lists_property_name_with(std::string_view prefix, size_t& at, size_t budget) const override;
  const Path* stored_child_path(const Path& parent, std::string_view name) const override;
  void create_spec(Path path, SpecType type) override { create_spec_mut(std::move(path), type); }
  void erase_spec(const Path& path) override;
  void set_field(const Path& path, std::string_view field, vt::Value value) override;
  void erase_field(const Path& path, std::string_view field) override;

  // create_spec, handing back the new spec for filling.
  SpecData& create_spec_mut(Path path, SpecType type);
  // Inserts or replaces a whole spec; returns the one it replaced.
  std::optional<SpecData> insert(Path path, SpecData spec);
  // The spec at path, or the given one moved there; true when it was stored.
  // Like the standard try_emplace, spec is left as it was when path holds one.
  std::pair<SpecData&, bool> try_emplace(const Path& path, SpecData&& spec);
  const SpecData* spec(const Path& path) const;
  SpecData* spec_mut(const Path& path);
  // The same for the property `name` of the prim at `prim`; the name must
  // pass prim.can_append_property(name).
  std::pair<SpecData&, bool> try_emplace_property(const Path& prim, tf::Token name, SpecData&& spec);
  SpecData* property_spec_mut(const Path& prim, std::string_view name);
  size_t size() const { return entries_.size() + properties_.size(); }

 private:
  struct Entry {
    Path path;
    SpecData spec;
  };
  struct PropertyEntry {
    Path prim;
    tf::Token name;
    SpecData spec;
  };
  // An index slot: the entry's code (0 marks a free slot) and the high half
  // of its path's hash, which settles most mismatches unread. A code is the
  // entry's position + 1, with kPropertyBit set for a property entry.
  struct Slot {
    uint32_t entry = 0;
    uint32_t tag = 0;
  };
  static constexpr uint32_t kPropertyBit = uint32_t{1} << 31;
  static uint32_t tag_of(uint64_t hash) { return static_cast<uint32_t>(hash >> 32); }
  const SpecData& spec_at(uint32_t code) const;
  SpecData& spec_at(uint32_t code) { return const_cast<SpecData&>(std::as_const(*this).spec_at(code)); }
  bool code_is(uint32_t code, const Path& path) const;
  bool code_is(uint32_t code, const Path& prim, std::string_view name) const;
  uint64_t hash_of(uint32_t code) const;
  // The slot holding the entry whose code `is` accepts, or the free slot
  // where it would go.
  template <class Is>
  size_t probe(uint64_t hash, Is&& is) const;
  size_t probe(const Path& path) const;
  // Doubles the index when one more entry would fill it past 3/4.
  void grow_for_one();
  SpecData& append(size_t slot, uint64_t hash, Entry entry);
  // Moves the last entry of its list into the erased one's place.
  template <class List>
  void fill_hole(List& list, uint32_t gone, uint32_t bit);
  // Sets the name bits of every text after a '.' in a stored path.
  void note_names_in(std::string_view path);

  std::deque<Entry> entries_;
  std::deque<PropertyEntry> properties_;
  std::vector<Slot> slots_;  // a power of two in size, at most 3/4 full
  // A bit per name of a property spec ever stored (for a path entry, per
  // text after each '.' of its path): most property look-ups ask for a name
  // the layer has no spec of, and a clear bit answers them without hashing
  // a path. Erasing leaves the bits set; they only ever rule names out.
  std::array<uint64_t, 8> names_{};
};

}  // namespace rovuvirod::usd::sdf

template <>
struct std::tuple_size<rovuvirod::usd::sdf::Field> : std::integral_constant<size_t, 2> {};
template <>
struct std::tuple_element<0, rovuvirod::usd::sdf::Field> {
  using type = const rovuvirod::usd::tf::Token;
};
template <>
struct std::tuple_element<1, rovuvirod::usd::sdf::Field> {
  using type = rovuvirod::usd::vt::Value;
};
