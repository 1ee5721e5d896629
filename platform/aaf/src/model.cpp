/*
 * Keeps AAF objects in memory as a class plus a list of properties, together with the dictionary
 * of classes, properties and types that says what each class may hold. Setters look up the pid
 * along the class chain, refuse a missing definition or a wrong form with kBadProperty, and store
 * values as little-endian bytes through slot; getters read those bytes back. Strong properties own
 * their children, while weak ones hold the target's identity key, which Dictionary::resolve
 * matches against the attached dictionary object. Objects point to classes owned by a Dictionary,
 * which must therefore outlive their use.
 */
#include "rovuvirod/platform/aaf/model.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <unordered_map>

#include "baseline_tables.h"
#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/windows_error.h"
#include "rovuvirod/platform/aaf/baseline.h"

namespace rovuvirod::platform::aaf {

const char* hr_words(Hr hr) {
  switch (hr) {
    case kFileNotFound:
      return "no such file";
    case kPathNotFound:
      return "a folder of the path is missing or no folder";
    case kAccessDenied:
      return "permission denied";
    case kWriteFault:
      return "the write failed";
    case kReadFault:
      return "the read failed";
    case kShareViolation:
      return "another program holds the file";
    case kDiskFull:
      return "the disk is full";
    case kNotAafFile:
      return "not an AAF file";
    case kCorruptFile:
      return "the AAF file is damaged";
    case kFileTooLarge:
      return "the file holds more than this tool reads";
    default:
      // Codes without a text give null, so a caller has to test before printing.
      return nullptr;
  }
}

// Goes through the Windows error code for the errno value and compares it with the low 16 bits of
// each listed result. If none of the five matches, the caller's fallback is returned, which lets
// reads and writes report their own general fault.
Hr hr_from_errno(int err, Hr fallback) {
  const std::uint32_t code = common::windows_error_from_errno(err, {}, 0);
  for (Hr hr : {kFileNotFound, kPathNotFound, kAccessDenied, kShareViolation, kDiskFull}) {
    if ((static_cast<std::uint32_t>(hr) & 0xFFFF) == code) return hr;
  }
  return fallback;
}

// ---- identifiers

std::array<std::uint8_t, 16> Auid::bytes() const {
  // The three number fields are stored low byte first, data4 as it stands. A data1 of 0x0D010201
  // gives 01 02 01 0D, a data2 of 0x0200 gives 00 02. Set keys are compared in this form, so it
  // must stay the exact inverse of from_bytes.
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
  b[4] = static_cast<std::uint8_t>(data2);
  b[5] = static_cast<std::uint8_t>(data2 >> 8);
  b[6] = static_cast<std::uint8_t>(data3);
  b[7] = static_cast<std::uint8_t>(data3 >> 8);
  std::copy(data4.begin(), data4.end(), b.begin() + 8);
  return b;
}

Auid Auid::from_bytes(std::span<const std::uint8_t, 16> b) {
  Auid a;
  a.data1 = static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
  a.data2 = static_cast<std::uint16_t>(b[4] | (b[5] << 8));
  a.data3 = static_cast<std::uint16_t>(b[6] | (b[7] << 8));
  std::copy(b.begin() + 8, b.end(), a.data4.begin());
  return a;
}

std::array<std::uint8_t, 32> MobId::bytes() const {
  // 32 bytes: label in 0 to 11, length in 12, the instance number high byte first in 13 to 15, the
  // material id in 16 to 31.
  std::array<std::uint8_t, 32> b{};
  std::copy(label.begin(), label.end(), b.begin());
  b[12] = length;
  b[13] = instance_high;
  b[14] = instance_mid;
  b[15] = instance_low;
  auto m = material.bytes();
  std::copy(m.begin(), m.end(), b.begin() + 16);
  return b;
}

MobId MobId::from_bytes(std::span<const std::uint8_t, 32> b) {
  MobId id;
  std::copy(b.begin(), b.begin() + 12, id.label.begin());
  id.length = b[12];
  id.instance_high = b[13];
  id.instance_mid = b[14];
  id.instance_low = b[15];
  id.material = Auid::from_bytes(b.subspan<16, 16>());
  return id;
}

// ---- classes

bool ClassDef::is_a(const Auid& class_id) const {
  // Parent chains come from files too: bounded, so a cycle cannot hang.
  const ClassDef* c = this;
  // Looks at up to 64 classes, this one included; an ancestor beyond that counts as not found.
  for (int i = 0; c != nullptr && i < 64; ++i, c = c->parent) {
    if (c->id == class_id) return true;
  }
  return false;
}

// Searches from the class itself upwards, so a property of a derived class hides one with the same
// pid further up.
const PropertyDef* ClassDef::find_property(std::uint16_t pid) const {
  const ClassDef* c = this;
  for (int i = 0; c != nullptr && i < 64; ++i, c = c->parent) {
    for (const PropertyDef* p : c->properties) {
      if (p->pid == pid) return p;
    }
  }
  return nullptr;
}

const PropertyDef* ClassDef::find_property(const Auid& id) const {
  const ClassDef* c = this;
  for (int i = 0; c != nullptr && i < 64; ++i, c = c->parent) {
    for (const PropertyDef* p : c->properties) {
      // A zero id marks a property whose id is not known. Without the test, a search for the zero
      // id would return the first such property.
      if (!p->id.is_zero() && p->id == id) return p;
    }
  }
  return nullptr;
}

// ---- objects

namespace {

// Appends the low n bytes of v, lowest first: 0x1234 with n = 2 adds 34 12. Negative numbers
// arrive converted to unsigned, which keeps their bit pattern.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Keys of strong-set elements, by the set's pid.
std::pair<std::uint16_t, std::uint8_t> strong_set_key(std::uint16_t set_pid) {
  switch (set_pid) {
    case pid::kContentMobs:
      return {pid::kMobId, 32};
    case pid::kContentEssenceData:
      return {pid::kEssenceDataMobId, 32};
    case pid::kMetaClassDefinitions:
    case pid::kMetaTypeDefinitions:
    case pid::kClassProperties:
      return {pid::kMetaIdentification, 16};
    // Sets not named above are taken to hold definition objects. The pairs must agree with
    // identity_key, because the writer refuses an element whose key length differs from the set's
    // key size.
    default:
      return {pid::kDefIdentification, 16};
  }
}

}  // namespace

Object::Object(const ClassDef& cls) : class_(&cls) {}
Object::~Object() {
  // Deep trees (long chains of nested objects) are taken apart without recursion.
  std::vector<ObjectPtr> pending;
  // Moves the children of one object to the shared list, leaving null entries out. An object
  // handled this way has no children left when it is destroyed, so its own destructor ends at
  // once.
  auto take_children = [&pending](Object& o) {
    for (auto& p : o.props_) {
      for (auto& c : p.objects) {
        if (c != nullptr) pending.push_back(std::move(c));
      }
      p.objects.clear();
    }
  };
  take_children(*this);
  while (!pending.empty()) {
    ObjectPtr o = std::move(pending.back());
    pending.pop_back();
    // Must happen before o goes out of scope; otherwise its destructor would start a list of its
    // own, one call deeper for each level.
    take_children(*o);
  }
}

const Property* Object::find(std::uint16_t pid) const {
  for (const auto& p : props_) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

Property* Object::find(std::uint16_t pid) {
  for (auto& p : props_) {
    if (p.pid == pid) return &p;
  }
  return nullptr;
}

// Erasing a strong property destroys the children it owns, and pointers to later Property entries
// of this object become invalid.
bool Object::remove(std::uint16_t pid) {
  auto it = std::find_if(props_.begin(), props_.end(), [&](const Property& p) { return p.pid == pid; });
  if (it == props_.end()) return false;
  props_.erase(it);
  return true;
}

// Finds the definition and insists on the form, so that for example set_data cannot overwrite a
// property that owns objects.
const PropertyDef* Object::property_def(std::uint16_t pid, Form form) const {
  const PropertyDef* def = class_->find_property(pid);
  if (def == nullptr || def->form != form) return nullptr;
  return def;
}

// Returns the object's property for def, adding an empty one with form, target and set key filled
// in if there is none. Adding may move the other Property entries, so references from earlier
// calls do not survive it; child objects stay where they are.
Property& Object::slot(const PropertyDef& def) {
  if (Property* p = find(def.pid)) return *p;
  Property p;
  p.pid = def.pid;
  p.form = def.form;
  p.target = def.target;
  if (def.form == Form::strong_set) {
    auto [k, n] = strong_set_key(def.pid);
    p.key_pid = k;
    p.key_size = n;
  }
  props_.push_back(std::move(p));
  return props_.back();
}

Hr Object::set_data(std::uint16_t pid, std::span<const std::uint8_t> bytes) {
  const PropertyDef* def = property_def(pid, Form::data);
  if (def == nullptr) return kBadProperty;
  Property& p = slot(*def);
  p.data.assign(bytes.begin(), bytes.end());
  return kOk;
}

Hr Object::set_u8(std::uint16_t pid, std::uint8_t v) {
  return set_data(pid, std::span<const std::uint8_t>(&v, 1));
}

Hr Object::set_u16(std::uint16_t pid, std::uint16_t v) {
  std::vector<std::uint8_t> b;
  put_le(b, v, 2);
  return set_data(pid, b);
}

Hr Object::set_u32(std::uint16_t pid, std::uint32_t v) {
  std::vector<std::uint8_t> b;
  put_le(b, v, 4);
  return set_data(pid, b);
}

Hr Object::set_i64(std::uint16_t pid, std::int64_t v) {
  std::vector<std::uint8_t> b;
  put_le(b, static_cast<std::uint64_t>(v), 8);
  return set_data(pid, b);
}

Hr Object::set_auid(std::uint16_t pid, const Auid& v) {
  auto b = v.bytes();
  return set_data(pid, b);
}

Hr Object::set_mob_id(std::uint16_t pid, const MobId& v) {
  auto b = v.bytes();
  return set_data(pid, b);
}

Hr Object::set_rational(std::uint16_t pid, Rational v) {
  std::vector<std::uint8_t> b;
  put_le(b, static_cast<std::uint32_t>(v.num), 4);
  put_le(b, static_cast<std::uint32_t>(v.den), 4);
  return set_data(pid, b);
}

// Two bytes per UTF-16 unit and a zero unit at the end: "AB" becomes 41 00 42 00 00 00. An empty
// string is stored as the two zero bytes.
Hr Object::set_string(std::uint16_t pid, std::u16string_view v) {
  std::vector<std::uint8_t> b;
  b.reserve(v.size() * 2 + 2);
  for (char16_t c : v) put_le(b, c, 2);
  put_le(b, 0, 2);
  return set_data(pid, b);
}

Hr Object::set_timestamp_now(std::uint16_t pid) {
  using namespace std::chrono;
  // Stored as 8 bytes in UTC: two for the year, then one each for month, day, hour, minute, second
  // and the fraction. tm_year counts from 1900 and tm_mon from 0, hence the corrections.
  auto now = system_clock::now();
  std::time_t t = system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::vector<std::uint8_t> b;
  put_le(b, static_cast<std::uint16_t>(tm.tm_year + 1900), 2);
  b.push_back(static_cast<std::uint8_t>(tm.tm_mon + 1));
  b.push_back(static_cast<std::uint8_t>(tm.tm_mday));
  b.push_back(static_cast<std::uint8_t>(tm.tm_hour));
  b.push_back(static_cast<std::uint8_t>(tm.tm_min));
  b.push_back(static_cast<std::uint8_t>(tm.tm_sec));
  // 0 to 999 divided by 4 gives 0 to 249, so the fraction fits its one byte.
  b.push_back(static_cast<std::uint8_t>(ms / 4));  // quarter milliseconds
  return set_data(pid, b);
}

Hr Object::set_u32_array(std::uint16_t pid, std::span<const std::uint32_t> v) {
  std::vector<std::uint8_t> b;
  for (auto x : v) put_le(b, x, 4);
  return set_data(pid, b);
}

// Layout: one mark for the byte order, 16 bytes of type id, then the value, which is where the 17
// comes from. The bytes are stored as given and marked little-endian, so the caller must pass them
// in that order.
Hr Object::set_indirect(std::uint16_t pid, const Auid& type, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> b;
  b.reserve(17 + bytes.size());
  b.push_back(0x4C);  // little-endian value
  auto t = type.bytes();
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), bytes.begin(), bytes.end());
  return set_data(pid, b);
}

// The pointer leads into this object's own property; setting or removing properties may invalidate
// it, so it should not be kept across such calls.
const std::vector<std::uint8_t>* Object::data(std::uint16_t pid) const {
  const Property* p = find(pid);
  if (p == nullptr || p->form != Form::data) return nullptr;
  return &p->data;
}

namespace {
template <class T>
std::optional<T> read_int(const std::vector<std::uint8_t>* d) {
  // A value that is too short gives nothing, a longer one is read from its start: asking for 16
  // bits of a 4-byte value uses the first two bytes.
  if (d == nullptr || d->size() < sizeof(T)) return std::nullopt;
  common::ByteReader in(*d);
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(in.u8(0));
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(in.u16(0));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(in.u32(0));
  } else {
    static_assert(sizeof(T) == 8);
    return static_cast<T>(in.u64(0));
  }
}
}  // namespace

std::optional<std::uint8_t> Object::get_u8(std::uint16_t pid) const {
  return read_int<std::uint8_t>(data(pid));
}
std::optional<std::uint16_t> Object::get_u16(std::uint16_t pid) const {
  return read_int<std::uint16_t>(data(pid));
}
std::optional<std::uint32_t> Object::get_u32(std::uint16_t pid) const {
  return read_int<std::uint32_t>(data(pid));
}
std::optional<std::int32_t> Object::get_i32(std::uint16_t pid) const {
  return read_int<std::int32_t>(data(pid));
}
std::optional<std::int64_t> Object::get_i64(std::uint16_t pid) const {
  return read_int<std::int64_t>(data(pid));
}

std::optional<Auid> Object::get_auid(std::uint16_t pid) const {
  const auto* d = data(pid);
  if (d == nullptr || d->size() < 16) return std::nullopt;
  return Auid::from_bytes(std::span<const std::uint8_t, 16>(d->data(), 16));
}

std::optional<MobId> Object::get_mob_id(std::uint16_t pid) const {
  const auto* d = data(pid);
  if (d == nullptr || d->size() < 32) return std::nullopt;
  return MobId::from_bytes(std::span<const std::uint8_t, 32>(d->data(), 32));
}

std::optional<Rational> Object::get_rational(std::uint16_t pid) const {
  const auto* d = data(pid);
  if (d == nullptr || d->size() < 8) return std::nullopt;
  common::ByteReader in(*d);
  return Rational{in.i32(0), in.i32(4)};
}

std::optional<std::u16string> Object::get_string(std::uint16_t pid) const {
  const auto* d = data(pid);
  if (d == nullptr) return std::nullopt;
  std::u16string s;
  // Stops at the first zero unit and ignores an odd byte at the end. A property with no bytes
  // gives an empty string, while a missing one gives nothing.
  for (size_t i = 0; i + 1 < d->size(); i += 2) {
    auto c = static_cast<char16_t>((*d)[i] | ((*d)[i + 1] << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

std::optional<Object::Indirect> Object::get_indirect(std::uint16_t pid) const {
  const auto* d = data(pid);
  if (d == nullptr || d->size() < 17) return std::nullopt;
  Indirect v;
  v.type = Auid::from_bytes(std::span<const std::uint8_t, 16>(d->data() + 1, 16));
  if ((*d)[0] == 0x42) {
    // A big-endian value: the type's fields in network order.
    v.type.data1 = __builtin_bswap32(v.type.data1);
    v.type.data2 = __builtin_bswap16(v.type.data2);
    v.type.data3 = __builtin_bswap16(v.type.data3);
  }
  // Everything after the 17-byte head is copied as stored; a value with no bytes leaves this
  // empty.
  v.bytes.assign(d->begin() + 17, d->end());
  return v;
}

// Replaces a child that is already there, which destroys the old one. The returned pointer is
// owned by this object and lasts until the child is replaced, removed or taken. On failure the
// child passed in is destroyed.
HrResult<Object*> Object::set_strong(std::uint16_t pid, ObjectPtr child) {
  const PropertyDef* def = property_def(pid, Form::strong);
  if (def == nullptr || child == nullptr) return std::unexpected(kBadProperty);
  Property& p = slot(*def);
  p.objects.clear();
  p.objects.push_back(std::move(child));
  return p.objects.back().get();
}

// Adds a child at the end of a vector or set. For a set the child's identity must be set
// beforehand, as File::save does for its definitions, since an element without a key is refused.
HrResult<Object*> Object::append_strong(std::uint16_t pid, ObjectPtr child) {
  const PropertyDef* def = class_->find_property(pid);
  if (def == nullptr || child == nullptr ||
      (def->form != Form::strong_vector && def->form != Form::strong_set)) {
    return std::unexpected(kBadProperty);
  }
  Property& p = slot(*def);
  if (def->form == Form::strong_set) {
    auto key = identity_key(*child);
    if (!key) return std::unexpected(kBadProperty);
    for (const auto& o : p.objects) {
      if (identity_key(*o) == key) return std::unexpected(kDuplicate);
    }
    // Elements that were written out early are no longer in p.objects, so their keys are looked up
    // separately to keep the set free of duplicates.
    if (p.written_keys && p.written_keys->contains(std::string(key->begin(), key->end())))
      return std::unexpected(kDuplicate);
  }
  p.objects.push_back(std::move(child));
  return p.objects.back().get();
}

std::size_t Object::strong_count(std::uint16_t pid) const {
  const Property* p = find(pid);
  if (p == nullptr || (p->form != Form::strong_vector && p->form != Form::strong_set)) return 0;
  // Counts elements already written out as well. With 3 written and 2 in memory this gives 5,
  // while strong_items shows just the 2.
  return p->written + p->objects.size();
}

Object* Object::strong(std::uint16_t pid) const {
  const Property* p = find(pid);
  if (p == nullptr || p->form != Form::strong || p->objects.empty()) return nullptr;
  return p->objects.front().get();
}

std::span<const ObjectPtr> Object::strong_items(std::uint16_t pid) const {
  const Property* p = find(pid);
  if (p == nullptr || (p->form != Form::strong_vector && p->form != Form::strong_set)) return {};
  return p->objects;
}

std::vector<ObjectPtr> Object::take_strong_items(std::uint16_t pid) {
  Property* p = find(pid);
  if (p == nullptr) return {};
  // The property itself stays, with an empty list, and p->written is not touched.
  return std::move(p->objects);
}

Hr Object::set_weak(std::uint16_t pid, const Object& target) {
  const PropertyDef* def = property_def(pid, Form::weak);
  auto key = identity_key(target);
  if (def == nullptr || !key) return kBadProperty;
  Property& p = slot(*def);
  // Copies the key as it is now. The reference does not follow a later change of the target's id,
  // nor does it keep the target alive.
  p.data = *key;
  p.key_pid = target.is_a(cls::kMetaDefinition) ? pid::kMetaIdentification : pid::kDefIdentification;
  p.key_size = static_cast<std::uint8_t>(key->size());
  return kOk;
}

Hr Object::set_weak_key(std::uint16_t pid, std::uint16_t key_pid, std::span<const std::uint8_t> key) {
  const PropertyDef* def = property_def(pid, Form::weak);
  // key_size is a single byte, so 255 is the longest key it can describe.
  if (def == nullptr || key.empty() || key.size() > 0xFF) return kBadProperty;
  Property& p = slot(*def);
  p.data.assign(key.begin(), key.end());
  p.key_pid = key_pid;
  p.key_size = static_cast<std::uint8_t>(key.size());
  return kOk;
}

Hr Object::append_weak(std::uint16_t pid, const Object& target) {
  const PropertyDef* def = class_->find_property(pid);
  auto key = identity_key(target);
  if (def == nullptr || !key || (def->form != Form::weak_set && def->form != Form::weak_vector))
    return kBadProperty;
  Property& p = slot(*def);
  if (def->form == Form::weak_set) {
    // Steps from key to key, not byte by byte, so a match across the border of two keys does not
    // count. With two 16-byte keys stored it compares at 0 and 16. A weak vector skips this and
    // may repeat a target.
    for (size_t i = 0; i + key->size() <= p.data.size(); i += key->size()) {
      if (std::equal(key->begin(), key->end(), p.data.begin() + static_cast<std::ptrdiff_t>(i)))
        return kDuplicate;
    }
  }
  p.data.insert(p.data.end(), key->begin(), key->end());
  p.key_pid = target.is_a(cls::kMetaDefinition) ? pid::kMetaIdentification : pid::kDefIdentification;
  p.key_size = static_cast<std::uint8_t>(key->size());
  return kOk;
}

std::optional<std::vector<std::uint8_t>> Object::weak_key(std::uint16_t pid) const {
  const Property* p = find(pid);
  if (p == nullptr || p->form != Form::weak) return std::nullopt;
  return p->data;
}

std::vector<std::vector<std::uint8_t>> Object::weak_keys(std::uint16_t pid) const {
  std::vector<std::vector<std::uint8_t>> out;
  const Property* p = find(pid);
  if (p == nullptr || (p->form != Form::weak_set && p->form != Form::weak_vector) || p->key_size == 0)
    return out;
  // Cuts the row into keys and ignores an incomplete one at the end: 40 bytes with a key size of
  // 16 give two keys.
  for (size_t i = 0; i + p->key_size <= p->data.size(); i += p->key_size) {
    out.emplace_back(p->data.begin() + static_cast<std::ptrdiff_t>(i),
                     p->data.begin() + static_cast<std::ptrdiff_t>(i + p->key_size));
  }
  return out;
}

// Gives the bytes by which sets and weak references know an object: 32 for mobs and essence data,
// 16 for definitions. Objects of other classes have no key, so they cannot be put in a strong set
// or be the target of a weak reference.
std::optional<std::vector<std::uint8_t>> identity_key(const Object& object) {
  std::uint16_t key_pid = 0;
  size_t size = 16;
  if (object.is_a(cls::kMob)) {
    key_pid = pid::kMobId;
    size = 32;
  } else if (object.is_a(cls::kEssenceData)) {
    key_pid = pid::kEssenceDataMobId;
    size = 32;
  } else if (object.is_a(cls::kDefinitionObject)) {
    key_pid = pid::kDefIdentification;
  } else if (object.is_a(cls::kMetaDefinition)) {
    key_pid = pid::kMetaIdentification;
  } else {
    return std::nullopt;
  }
  const auto* d = object.data(key_pid);
  // The length must match exactly, because sets store keys end to end and rely on equal sizes.
  if (d == nullptr || d->size() != size) return std::nullopt;
  return *d;
}

// ---- dictionary

std::uint16_t set_pid(RefTarget target) {
  switch (target) {
    case RefTarget::class_defs:
      return pid::kMetaClassDefinitions;
    case RefTarget::type_defs:
      return pid::kMetaTypeDefinitions;
    case RefTarget::data_defs:
      return pid::kDictDataDefs;
    case RefTarget::operation_defs:
      return pid::kDictOperationDefs;
    case RefTarget::parameter_defs:
      return pid::kDictParameterDefs;
    case RefTarget::interpolation_defs:
      return pid::kDictInterpolationDefs;
    case RefTarget::container_defs:
      return pid::kDictContainerDefs;
    case RefTarget::codec_defs:
      return pid::kDictCodecDefs;
    case RefTarget::plugin_defs:
      return pid::kDictPluginDefs;
    case RefTarget::klv_data_defs:
      return pid::kDictKlvDataDefs;
    case RefTarget::tagged_value_defs:
      return pid::kDictTaggedValueDefs;
    default:
      // 0 means that the target has no set; resolve and register_def test for it.
      return 0;
  }
}

struct Dictionary::Tables {
  // Deques, because adding at the end leaves existing elements where they are. The maps below,
  // ClassDef::parent, ClassDef::properties and the objects themselves hold plain pointers to them,
  // which a growing vector would break.
  std::deque<ClassDef> classes;
  std::deque<PropertyDef> properties;
  std::deque<TypeDef> types;
  std::map<Auid, ClassDef*> class_by_id;
  std::map<Auid, const TypeDef*> type_by_id;
  // Holds what add_file_property added, so baseline properties are not found here, even those that
  // have an id.
  std::map<Auid, const PropertyDef*> registered_by_id;
};

Dictionary::Dictionary() : tables_(std::make_unique<Tables>()) {
  auto& t = *tables_;
  for (const auto& e : baseline::classes()) {
    ClassDef& c = t.classes.emplace_back();
    c.id = e.id;
    c.name = e.name;
    c.concrete = e.concrete;
    t.class_by_id[c.id] = &c;
  }
  // A second pass, since a class may stand before its parent in the table. The root names itself
  // and keeps a null parent, which is what ends the walks up the chain.
  for (const auto& e : baseline::classes()) {
    if (e.parent != e.id) t.class_by_id[e.id]->parent = t.class_by_id.at(e.parent);
  }
  for (const auto& e : baseline::properties()) {
    ClassDef* owner = t.class_by_id.at(e.owner);
    PropertyDef& p = t.properties.emplace_back();
    p.name = e.name;
    p.pid = e.pid;
    p.form = e.form;
    p.target = e.target;
    p.optional = e.optional;
    p.owner = owner;
    owner->properties.push_back(&p);
  }
  // Adds id, type and uniqueness to properties created above, so it has to follow that loop. Those
  // not listed keep a zero id.
  for (const auto& e : baseline::identified_properties()) {
    for (const PropertyDef* p : t.class_by_id.at(e.owner)->properties) {
      if (p->pid != e.pid) continue;
      auto* q = const_cast<PropertyDef*>(p);
      q->id = e.id;
      q->type = e.type;
      q->unique = e.unique;
    }
  }
  for (const auto& e : baseline::types()) {
    TypeDef& ty = t.types.emplace_back(TypeDef{e.id, e.name});
    t.type_by_id[ty.id] = &ty;
  }
}

Dictionary::~Dictionary() = default;

const ClassDef* Dictionary::lookup_class(const Auid& id) const {
  auto it = tables_->class_by_id.find(id);
  return it == tables_->class_by_id.end() ? nullptr : it->second;
}

const TypeDef* Dictionary::lookup_type(const Auid& id) const {
  auto it = tables_->type_by_id.find(id);
  return it == tables_->type_by_id.end() ? nullptr : it->second;
}

ClassDef& Dictionary::add_file_class(const Auid& id, std::string name) {
  // An existing class is returned unchanged and the name passed in is ignored. A new one gets no
  // parent here; the Loader sets it.
  if (auto it = tables_->class_by_id.find(id); it != tables_->class_by_id.end()) return *it->second;
  ClassDef& c = tables_->classes.emplace_back();
  c.id = id;
  c.name = std::move(name);
  c.concrete = true;
  tables_->class_by_id[id] = &c;
  return c;
}

HrResult<ObjectPtr> Dictionary::create_instance(const Auid& class_id) const {
  const ClassDef* c = lookup_class(class_id);
  if (c == nullptr) return std::unexpected(kNoSuchObject);
  // Classes marked as not concrete cannot be created this way. The Loader makes its objects
  // directly, so neither this test nor the defaults below apply to objects read from a file.
  if (!c->concrete) return std::unexpected(kWrongClass);
  auto object = std::make_unique<Object>(*c);
  // Required properties that have a natural default get it, as a new
  // object of the toolkit would.
  if (c->is_a(cls::kMob)) {
    object->set_timestamp_now(pid::kMobLastModified);
    object->set_timestamp_now(pid::kMobCreationTime);
    // Added directly so that the vector exists while still empty; append_strong would create it
    // with the first child. The same is done below for sequences and varying values.
    Property p;
    p.pid = pid::kMobSlots;
    p.form = Form::strong_vector;
    object->properties().push_back(std::move(p));
  }
  if (c->is_a(cls::kSequence)) {
    Property p;
    p.pid = pid::kSequenceComponents;
    p.form = Form::strong_vector;
    object->properties().push_back(std::move(p));
  }
  if (c->is_a(cls::kDigitalImageDescriptor)) {
    object->set_u8(pid::kImageFrameLayout, 0);  // full frame
    object->set_u32_array(pid::kImageVideoLineMap, std::array<std::uint32_t, 2>{0, 0});
    object->set_rational(pid::kImageAspectRatio, Rational{0, 1});
    object->set_u32(pid::kImageStoredHeight, 0);
    object->set_u32(pid::kImageStoredWidth, 0);
  }
  // The tests are independent of each other: an object gets the defaults of each listed class in
  // its chain.
  if (c->is_a(cls::kCdciDescriptor)) {
    object->set_u32(pid::kCdciComponentWidth, 8);
    object->set_u32(pid::kCdciHorizontalSubsampling, 1);
  }
  if (c->is_a(cls::kFileDescriptor)) {
    object->set_rational(pid::kFileSampleRate, Rational{0, 1});
    object->set_i64(pid::kFileLength, 0);
  }
  if (c->is_a(cls::kVaryingValue)) {
    Property p;
    p.pid = pid::kVaryingValuePoints;
    p.form = Form::strong_vector;
    object->properties().push_back(std::move(p));
  }
  return object;
}

HrResult<const PropertyDef*> Dictionary::register_optional_property(const Auid& class_id,
                                                                    const Auid& property_id,
                                                                    std::u16string_view name,
                                                                    const Auid& type_id) {
  auto it = tables_->class_by_id.find(class_id);
  if (it == tables_->class_by_id.end()) return std::unexpected(kNoSuchObject);
  // The checks come before a pid is used up, so a refused call leaves the dictionary as it was.
  if (tables_->registered_by_id.contains(property_id)) return std::unexpected(kDuplicate);
  if (lookup_type(type_id) == nullptr) return std::unexpected(kNoSuchObject);
  // Dynamic pids are handed out downwards, one per registration; below kLowestDynamicPid the range
  // is used up.
  if (next_dynamic_pid_ < kLowestDynamicPid) return std::unexpected(kBadSize);
  std::string utf8;
  for (char16_t c : name) utf8.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  Form form = type_id == type::kTaggedValueStrongReferenceVector ? Form::strong_vector : Form::data;
  const PropertyDef* p =
      add_file_property(*it->second, property_id, std::move(utf8), next_dynamic_pid_--, form, type_id, true);
  registered_order_.push_back(p);
  return p;
}

// Adds the definition without looking for an earlier one with the same id; both callers check
// registered_by_id first.
const PropertyDef* Dictionary::add_file_property(ClassDef& cls, const Auid& id, std::string name,
                                                 std::uint16_t pid, Form form, const Auid& type,
                                                 bool optional) {
  PropertyDef& p = tables_->properties.emplace_back();
  p.id = id;
  p.name = std::move(name);
  p.pid = pid;
  p.form = form;
  p.type = type;
  p.optional = optional;
  p.owner = &cls;
  cls.properties.push_back(&p);
  // Marks the class for extended_classes, and so for being declared in the meta dictionary by
  // File::save.
  cls.extended = true;
  tables_->registered_by_id[id] = &p;
  return &p;
}

const PropertyDef* Dictionary::registered_property(const Auid& property_id) const {
  auto it = tables_->registered_by_id.find(property_id);
  return it == tables_->registered_by_id.end() ? nullptr : it->second;
}

Object* Dictionary::lookup_def(RefTarget target, const Auid& id) const {
  auto b = id.bytes();
  return resolve(target, b);
}

Object* Dictionary::resolve(RefTarget target, std::span<const std::uint8_t> key) const {
  if (dict_object_ == nullptr) return nullptr;
  std::uint16_t p = set_pid(target);
  // Class and type definitions belong to the meta dictionary, not to the attached object, so they
  // are refused although set_pid knows their sets.
  if (p == 0 || target == RefTarget::class_defs || target == RefTarget::type_defs) return nullptr;
  for (const auto& o : dict_object_->strong_items(p)) {
    const auto* d = o->data(pid::kDefIdentification);
    // Compares lengths as well as bytes, so a key of another size matches nothing. The search is
    // linear, and the pointer returned is owned by the dictionary object.
    if (d != nullptr && std::equal(d->begin(), d->end(), key.begin(), key.end())) return o.get();
  }
  return nullptr;
}

// Hands the definition to the attached dictionary object, which owns it from then on. An id that
// the set already holds gives kDuplicate, and the definition passed in is destroyed.
Hr Dictionary::register_def(RefTarget target, ObjectPtr def) {
  if (dict_object_ == nullptr || def == nullptr) return kBadProperty;
  std::uint16_t p = set_pid(target);
  if (p == 0) return kBadProperty;
  auto r = dict_object_->append_strong(p, std::move(def));
  return r ? kOk : r.error();
}

std::vector<const ClassDef*> Dictionary::extended_classes() const {
  std::vector<const ClassDef*> out;
  // Follows the order of creation: baseline classes in table order, then classes added from a
  // file.
  for (const auto& c : tables_->classes) {
    if (c.extended) out.push_back(&c);
  }
  return out;
}

}  // namespace rovuvirod::platform::aaf
