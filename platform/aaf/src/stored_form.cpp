/*
 * Converts between the byte streams and names of the stored form and the structs that hold them.
 * Decoding goes through a Reader that refuses to read past the end, and a malformed stream gives
 * nullopt rather than a partial result. Encoding appends to a vector through put16 and put32 in
 * the field order the matching decoder reads, so a layout change has to be made on both sides. No
 * state is kept between calls.
 */
#include "stored_form.h"

#include <cstdio>

#include "rovuvirod/platform/aaf/baseline.h"

namespace rovuvirod::platform::aaf::stored {
namespace {

// Opens both the property stream and the referenced-properties stream, and their decoders refuse
// any other value. The index streams carry no such byte.
constexpr std::uint8_t kLittleEndian = 0x4C;
constexpr std::uint8_t kVersion = 0x20;

// A forward cursor over borrowed bytes. A read that would pass the end returns false and leaves
// both the position and the output untouched, so pos_ never exceeds the size.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > b_.size()) return false;
    v = b_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > b_.size()) return false;
    // Low byte first, whatever the host's own order: 34 12 reads as 0x1234.
    v = static_cast<std::uint16_t>(b_[pos_] | (b_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (pos_ + 4 > b_.size()) return false;
    v = static_cast<std::uint32_t>(b_[pos_]) | (static_cast<std::uint32_t>(b_[pos_ + 1]) << 8) |
        (static_cast<std::uint32_t>(b_[pos_ + 2]) << 16) | (static_cast<std::uint32_t>(b_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool bytes(size_t n, std::span<const std::uint8_t>& out) {
    // Compared with what remains instead of adding n to pos_, so a huge n cannot wrap round and
    // pass. Zero bytes at the very end succeed and give an empty span.
    if (n > b_.size() - pos_) return false;
    out = b_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  size_t remaining() const { return b_.size() - pos_; }

 private:
  std::span<const std::uint8_t> b_;
  size_t pos_ = 0;
};

void put16(std::vector<std::uint8_t>& o, std::uint16_t v) {
  o.push_back(static_cast<std::uint8_t>(v));
  o.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(std::vector<std::uint8_t>& o, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) o.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// The returned values are views into `stream`, not copies, so its bytes must outlive the result.
std::optional<std::vector<StoredProperty>> decode_properties(std::span<const std::uint8_t> stream) {
  Reader r(stream);
  std::uint8_t order = 0, version = 0;
  std::uint16_t count = 0;
  if (!r.u8(order) || !r.u8(version) || !r.u16(count)) return std::nullopt;
  if (order != kLittleEndian) return std::nullopt;
  // Each descriptor takes 6 bytes, so a count of 3 needs at least 18 more. Checking this first
  // bounds the allocations by the real input and lets the loop below ignore the read results.
  if (static_cast<size_t>(count) * 6 > r.remaining()) return std::nullopt;
  std::vector<StoredProperty> props(count);
  std::vector<std::uint16_t> lengths(count);
  for (size_t i = 0; i < count; ++i) {
    r.u16(props[i].pid);
    r.u16(props[i].form);
    r.u16(lengths[i]);
  }
  // Values carry no offsets: they lie back to back in descriptor order, so each one starts where
  // the previous length ended.
  for (size_t i = 0; i < count; ++i) {
    if (!r.bytes(lengths[i], props[i].value)) return std::nullopt;  // a value past the stream's end
  }
  if (r.remaining() != 0) return std::nullopt;
  return props;
}

std::vector<std::uint8_t> encode_properties(std::span<const StoredProperty> props) {
  std::vector<std::uint8_t> out;
  // A 4-byte header, 6 bytes per descriptor, then the values: one property with a 3-byte value
  // takes 13 bytes.
  size_t total = 4 + props.size() * 6;
  for (const auto& p : props) total += p.value.size();
  out.reserve(total);
  out.push_back(kLittleEndian);
  out.push_back(kVersion);
  put16(out, static_cast<std::uint16_t>(props.size()));
  for (const auto& p : props) {
    put16(out, p.pid);
    put16(out, p.form);
    put16(out, static_cast<std::uint16_t>(p.value.size()));
  }
  // Must walk the properties in the same order as the descriptors above, as position alone ties a
  // value to its entry.
  for (const auto& p : props) out.insert(out.end(), p.value.begin(), p.value.end());
  return out;
}

std::string collection_name(std::string_view property_name, std::uint16_t pid) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(pid));
  std::string name(property_name);
  name += '-';
  name += hex;
  // 21 characters leave room for "{ffffffff}" within the 31 of a storage name.
  constexpr size_t kMax = 21;
  // Keeps 8 leading and 12 trailing characters around a dash, 21 in all:
  // "InterpolationDefinitions-2605" becomes "Interpol-nitions-2605". The pid suffix is at most 5
  // characters, so it survives whole and still tells apart properties whose names shorten alike.
  if (name.size() > kMax) name = name.substr(0, 8) + "-" + name.substr(name.size() - 12);
  return name;
}

std::string element_name(std::string_view collection, std::uint32_t local_key) {
  char key[16];
  std::snprintf(key, sizeof key, "{%x}", static_cast<unsigned>(local_key));
  std::string name(collection);
  name += key;
  return name;
}

std::vector<std::uint8_t> encode_name(std::string_view ascii) {
  std::vector<std::uint8_t> out;
  out.reserve(ascii.size() * 2 + 2);
  // Goes through uint8_t because char may be signed: 0xE9 would otherwise widen to 0xFFE9.
  for (char c : ascii) put16(out, static_cast<std::uint8_t>(c));
  put16(out, 0);
  return out;
}

std::optional<std::string> decode_name(std::span<const std::uint8_t> value) {
  // 64 bytes are 31 characters and the NUL. A lone NUL is accepted and gives an empty name.
  if (value.size() < 2 || value.size() % 2 != 0 || value.size() > 64) return std::nullopt;
  std::string out;
  for (size_t i = 0; i + 2 <= value.size(); i += 2) {
    std::uint16_t u = static_cast<std::uint16_t>(value[i] | (value[i + 1] << 8));
    if (u == 0) {
      // The NUL must be the last unit; anything after it refuses the value.
      if (i + 2 != value.size()) return std::nullopt;
      return out;
    }
    if (u >= 0x80) return std::nullopt;  // storage names of the stored form are ASCII
    out.push_back(static_cast<char>(u));
  }
  return std::nullopt;
}

std::optional<StrongIndex> decode_strong_index(std::span<const std::uint8_t> stream, bool is_set) {
  Reader r(stream);
  StrongIndex idx;
  std::uint32_t count = 0;
  if (!r.u32(count) || !r.u32(idx.first_free) || !r.u32(idx.last_free)) return std::nullopt;
  if (is_set && (!r.u16(idx.key_pid) || !r.u8(idx.key_size))) return std::nullopt;
  // An entry is a 4-byte local key and, in a set, a 4-byte reference count and the key: 24 bytes
  // with 16-byte keys. The exact match below bounds the resize and means the reads in the loop
  // cannot fail.
  size_t per = 4 + (is_set ? 4 + static_cast<size_t>(idx.key_size) : 0);
  if (static_cast<size_t>(count) * per != r.remaining()) return std::nullopt;
  idx.entries.resize(count);
  for (auto& e : idx.entries) {
    r.u32(e.local_key);
    if (is_set) {
      std::uint32_t refs = 0;
      std::span<const std::uint8_t> key;
      // Read only to step over it; the count is not kept, and encoding writes 1 again.
      r.u32(refs);
      r.bytes(idx.key_size, key);
      e.key.assign(key.begin(), key.end());
    }
  }
  return idx;
}

std::vector<std::uint8_t> encode_strong_index(const StrongIndex& index, bool is_set) {
  std::vector<std::uint8_t> out;
  put32(out, static_cast<std::uint32_t>(index.entries.size()));
  put32(out, index.first_free);
  put32(out, index.last_free);
  if (is_set) {
    put16(out, index.key_pid);
    out.push_back(index.key_size);
  }
  for (const auto& e : index.entries) {
    put32(out, e.local_key);
    if (is_set) {
      put32(out, 1);  // reference count
      out.insert(out.end(), e.key.begin(), e.key.end());
    }
  }
  return out;
}

std::optional<WeakIndex> decode_weak_index(std::span<const std::uint8_t> stream) {
  Reader r(stream);
  WeakIndex idx;
  std::uint32_t count = 0;
  if (!r.u32(count) || !r.u16(idx.tag) || !r.u16(idx.key_pid) || !r.u8(idx.key_size)) return std::nullopt;
  // The count is checked here but not returned, which is why encode_weak_index takes it as an
  // argument.
  if (static_cast<size_t>(count) * idx.key_size != r.remaining()) return std::nullopt;
  std::span<const std::uint8_t> keys;
  r.bytes(r.remaining(), keys);
  idx.keys.assign(keys.begin(), keys.end());
  return idx;
}

std::vector<std::uint8_t> encode_weak_index(const WeakIndex& index, std::uint32_t count) {
  std::vector<std::uint8_t> out;
  put32(out, count);
  put16(out, index.tag);
  put16(out, index.key_pid);
  out.push_back(index.key_size);
  out.insert(out.end(), index.keys.begin(), index.keys.end());
  return out;
}

std::optional<WeakRef> decode_weak(std::span<const std::uint8_t> value) {
  Reader r(value);
  WeakRef ref;
  std::uint8_t size = 0;
  // The key must fill the rest exactly: a 16-byte key makes a value of 21 bytes.
  if (!r.u16(ref.tag) || !r.u16(ref.key_pid) || !r.u8(size) || r.remaining() != size) return std::nullopt;
  std::span<const std::uint8_t> key;
  r.bytes(size, key);
  ref.key.assign(key.begin(), key.end());
  return ref;
}

std::vector<std::uint8_t> encode_weak(const WeakRef& ref) {
  std::vector<std::uint8_t> out;
  put16(out, ref.tag);
  put16(out, ref.key_pid);
  out.push_back(static_cast<std::uint8_t>(ref.key.size()));
  out.insert(out.end(), ref.key.begin(), ref.key.end());
  return out;
}

std::optional<std::vector<std::vector<std::uint16_t>>> decode_referenced(
    std::span<const std::uint8_t> stream) {
  Reader r(stream);
  std::uint8_t order = 0;
  std::uint16_t paths = 0;
  std::uint32_t pids = 0;
  if (!r.u8(order) || order != kLittleEndian || !r.u16(paths) || !r.u32(pids)) return std::nullopt;
  if (static_cast<size_t>(pids) * 2 != r.remaining()) return std::nullopt;
  std::vector<std::vector<std::uint16_t>> out;
  std::vector<std::uint16_t> cur;
  for (std::uint32_t i = 0; i < pids; ++i) {
    std::uint16_t p = 0;
    r.u16(p);
    // Zero ends a path, so {5,7} and {9} are stored as 5 7 0 9 0, with a path count of 2 and a pid
    // count of 5.
    if (p == 0) {
      out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(p);
    }
  }
  // Refuses a last path without its zero, and a path count that disagrees with the zeros found.
  if (!cur.empty() || out.size() != paths) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> encode_referenced(const std::vector<std::vector<std::uint16_t>>& paths) {
  std::vector<std::uint8_t> out;
  out.push_back(kLittleEndian);
  put16(out, static_cast<std::uint16_t>(paths.size()));
  std::uint32_t total = 0;
  // The terminating zeros are part of the stored total, hence the 1 added per path.
  for (const auto& p : paths) total += static_cast<std::uint32_t>(p.size() + 1);
  put32(out, total);
  for (const auto& p : paths) {
    for (auto x : p) put16(out, x);
    put16(out, 0);
  }
  return out;
}

std::vector<std::uint16_t> target_path(RefTarget target) {
  switch (target) {
    // These two sets hang off the meta dictionary; the other targets are reached through the
    // header's dictionary.
    case RefTarget::class_defs:
    case RefTarget::type_defs:
      return {pid::kRootMetaDictionary, set_pid(target)};
    case RefTarget::none:
    case RefTarget::unknown:
      return {};
    default:
      return {pid::kRootHeader, pid::kHeaderDictionary, set_pid(target)};
  }
}

RefTarget target_of_path(std::span<const std::uint16_t> path) {
  // Inverts target_path by trying each candidate, so the two cannot disagree, but a new target
  // must be added to this list or its path reads as unknown. The comparison includes the length,
  // so a mere prefix does not match.
  for (auto t : {RefTarget::class_defs, RefTarget::type_defs, RefTarget::data_defs, RefTarget::operation_defs,
                 RefTarget::parameter_defs, RefTarget::interpolation_defs, RefTarget::container_defs,
                 RefTarget::codec_defs, RefTarget::plugin_defs, RefTarget::klv_data_defs,
                 RefTarget::tagged_value_defs}) {
    auto p = target_path(t);
    if (std::equal(p.begin(), p.end(), path.begin(), path.end())) return t;
  }
  return RefTarget::unknown;
}

}  // namespace rovuvirod::platform::aaf::stored
