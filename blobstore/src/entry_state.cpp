/*
 * Turns entry states into stored bytes and back, merges two states of one blob, and names the
 * files that hold its parts. encode and decode must agree byte for byte: tags and sizes are
 * varints, while inline contents are left out and only marked. merge_entry decides what survives
 * when a blob is described twice. The path helpers derive names from the hash, except for
 * temporary files, which get random ones that is_temp_name recognises.
 */
#include "rovuvirod/blobstore/entry_state.h"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "io_error.h"
#include "rovuvirod/common/utf8.h"
#include "tree_hash.h"
#include "varint.h"

namespace rovuvirod::blobstore {

namespace {

// max is inclusive: a max of 2 admits 0, 1 and 2. pos advances past the index, and an index spread
// over more than 5 bytes is refused whatever its value.
common::Result<uint64_t> get_variant(std::span<const uint8_t> in, size_t& pos, uint64_t max) {
  size_t start = pos;
  uint64_t v = ROVU_TRY(varint::get(in, pos));
  if (pos - start > 5) return io::fail(io::kInvalidData, "variant index too long");
  if (v > max) return io::fail(io::kInvalidData, fmt::format("invalid variant {}", v));
  return v;
}

std::string debug_path(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    // Only backslash and quote are escaped, so a"b prints as "a\"b" and control characters pass
    // through unchanged.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string EntryState::short_text() const {
  if (auto* p = std::get_if<Partial>(&v)) {
    return p->size ? fmt::format("Partial {{ size: Some({}) }}", *p->size) : "Partial { size: None }";
  }
  const auto& c = std::get<Complete>(v);
  std::string data;
  if (auto* i = std::get_if<DataLocation::Inline>(&c.data.v)) {
    // Shows where the buffer lives, not what it holds: two copies of the same bytes normally print
    // different marks.
    data = fmt::format("Inline({}, addr={})", i->data.size(), entry_state::fingerprint(i->data.data()));
  } else if (auto* o = std::get_if<DataLocation::Owned>(&c.data.v)) {
    data = fmt::format("Owned({})", o->size);
  } else {
    const auto& e = std::get<DataLocation::External>(c.data.v);
    std::string list;
    for (size_t k = 0; k < e.paths.size(); ++k) list += (k ? ", " : "") + debug_path(e.paths[k]);
    data = fmt::format("External([{}], {})", list, e.size);
  }
  std::string ob;
  if (auto* i = std::get_if<OutboardLocation::Inline>(&c.outboard.v)) {
    ob = fmt::format("Inline({})", i->data.size());
  } else if (std::holds_alternative<OutboardLocation::Owned>(c.outboard.v)) {
    ob = "Owned";
  } else {
    ob = "NotNeeded";
  }
  return fmt::format("Complete {{ data: {}, outboard: {} }}", data, ob);
}

namespace entry_state {

// Complete starts with 0 and Partial with 1. A Partial of size 5 gives 1, 1, 5, and a Complete
// with Owned data of size 5 and no outboard needed gives 0, 1, 5, 2.
common::Result<std::vector<uint8_t>> encode(const EntryState& e) {
  std::vector<uint8_t> out;
  out.reserve(128);
  if (auto* p = std::get_if<EntryState::Partial>(&e.v)) {
    varint::put(out, 1);
    if (p->size) {
      out.push_back(1);
      varint::put(out, *p->size);
    } else {
      out.push_back(0);
    }
    return out;
  }
  const auto& c = std::get<EntryState::Complete>(e.v);
  varint::put(out, 0);
  // The variant's index is the stored tag, and decode spells out the numbers: 0 Inline, 1 Owned, 2
  // External. Reordering the alternatives would change the meaning of stored entries.
  varint::put(out, c.data.v.index());
  if (auto* o = std::get_if<DataLocation::Owned>(&c.data.v)) {
    varint::put(out, o->size);
  } else if (auto* x = std::get_if<DataLocation::External>(&c.data.v)) {
    varint::put(out, x->paths.size());
    for (const auto& p : x->paths) {
      const std::string& s = p.native();
      // Checked before writing, since decode refuses such a path and the entry could not be read
      // back.
      if (!common::is_valid_utf8(s))
        return io::fail(io::kInvalidInput, fmt::format("path has no UTF-8 form: {}", debug_path(p)));
      varint::put(out, s.size());
      out.insert(out.end(), s.begin(), s.end());
    }
    varint::put(out, x->size);
  }
  varint::put(out, c.outboard.v.index());
  return out;
}

common::Result<EntryState> decode(std::span<const uint8_t> in) {
  size_t pos = 0;
  uint64_t variant = ROVU_TRY(get_variant(in, pos, 1));
  if (variant == 1) {
    if (pos >= in.size()) return io::fail(io::kUnexpectedEof, "unexpected end of entry");
    uint8_t opt = in[pos++];
    if (opt > 1) return io::fail(io::kInvalidData, "invalid option byte");
    EntryState::Partial p;
    if (opt == 1) p.size = ROVU_TRY(varint::get(in, pos));
    return EntryState{p};
  }
  EntryState::Complete c;
  uint64_t data = ROVU_TRY(get_variant(in, pos, 2));
  if (data == 0) {
    // Comes back empty, as encode wrote only the tag. The caller has to fill in the bytes; the
    // same holds for an inline outboard.
    c.data.v = DataLocation::Inline{};
  } else if (data == 1) {
    c.data.v = DataLocation::Owned{ROVU_TRY(varint::get(in, pos))};
  } else {
    uint64_t n = ROVU_TRY(varint::get(in, pos));
    DataLocation::External x;
    // n is not used to reserve memory. A count larger than the input can hold ends in an error at
    // the first read past the end.
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t len = ROVU_TRY(varint::get(in, pos));
      // Compared with what is left, not as pos + len, which could wrap for a huge len.
      if (len > in.size() - pos) return io::fail(io::kUnexpectedEof, "unexpected end of entry");
      std::string s(reinterpret_cast<const char*>(in.data() + pos), len);
      pos += len;
      if (!common::is_valid_utf8(s)) return io::fail(io::kInvalidData, "path is not UTF-8");
      x.paths.emplace_back(std::move(s));
    }
    x.size = ROVU_TRY(varint::get(in, pos));
    c.data.v = std::move(x);
  }
  uint64_t ob = ROVU_TRY(get_variant(in, pos, 2));
  if (ob == 0) {
    c.outboard.v = OutboardLocation::Inline{};
  } else if (ob == 1) {
    c.outboard.v = OutboardLocation::Owned{};
  } else {
    c.outboard.v = OutboardLocation::NotNeeded{};
  }
  return EntryState{std::move(c)};
}

void dedup_paths(std::vector<std::filesystem::path>& sorted) {
  // unique drops only equal neighbours, so an unsorted list would keep duplicates.
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

std::string fingerprint(const void* address) {
  // 63 pictographs; the set only needs to be fixed, not meaningful.
  static const char* const kGlyphs[63] = {"🎃", "🎄", "🎅",    "🎆", "🎇", "🎈", "🎉", "🎊", "🎋", "🎌", "🎍", "🎎", "🎏",
                                          "🎐", "🎑", "🎒",    "🎓", "🎠", "🎡", "🎢", "🎣", "🎤", "🎥", "🎦", "🎧", "🎨",
                                          "🎩", "🎪", "🎫",    "🎬", "🎭", "🎮", "🎯", "🎰", "🎱", "🎲", "🎳", "🎴", "🎵",
                                          "🎶", "🎷", "🎸",    "🎹", "🎺", "🎻", "🎼", "🎽", "🎾", "🎿", "🏀", "🏁", "🏂",
                                          "🏃", "🏄", "🏅", "🏆", "🏇", "🏈", "🏉", "🏊", "🐀", "🐁", "♥"};
  uint64_t a = reinterpret_cast<uintptr_t>(address);
  uint8_t le[8];
  // Bytes are taken lowest first by shifting, so the result does not depend on the machine's byte
  // order.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(a >> (8 * i));
  Hash h = tree_hash::hash(le);
  std::string out;
  // The first three hash bytes each pick a glyph by remainder: a byte of 64 gives 64 % 63 = 1, the
  // second one.
  for (int i = 0; i < 3; ++i) out += kGlyphs[h.bytes[i] % 63];
  return out;
}

}  // namespace entry_state

namespace hash_and_format {
std::array<uint8_t, 33> encode(const HashAndFormat& v) {
  std::array<uint8_t, 33> out;
  std::copy(v.hash.bytes.begin(), v.hash.bytes.end(), out.begin());
  out[32] = static_cast<uint8_t>(v.format);
  return out;
}
std::optional<HashAndFormat> decode(std::span<const uint8_t> b) {
  // The length is tested first, so that b[32] exists. The last byte is the format, with 0 and 1 as
  // its valid values.
  if (b.size() != 33 || b[32] > 1) return std::nullopt;
  return HashAndFormat{Hash::from_span(b.first(32)), static_cast<BlobFormat>(b[32])};
}
}  // namespace hash_and_format

namespace meta {

// Complete wins over Partial whichever came first, and two of a kind are combined. An error means
// the two states contradict each other on the size.
common::Result<EntryState> merge_entry(const std::optional<EntryState>& old_state, EntryState n) {
  if (!old_state) return n;
  const EntryState& o = *old_state;
  auto* op = std::get_if<EntryState::Partial>(&o.v);
  auto* np = std::get_if<EntryState::Partial>(&n.v);
  if (op && np) {
    if (op->size && np->size && *op->size != *np->size) {
      return io::fail(common::ErrorKind::corrupt,
                      fmt::format("validated size mismatch {} {}", *op->size, *np->size));
    }
    // A known size is kept: none merged with 5 gives 5, in either order.
    return EntryState{EntryState::Partial{op->size ? op->size : np->size}};
  }
  if (op) return n;
  if (np) return o;
  const auto& oc = std::get<EntryState::Complete>(o.v);
  auto& nc = std::get<EntryState::Complete>(n.v);
  EntryState::Complete out;
  // The outboard stays that of the old entry, even where the data location is taken from the new
  // one.
  out.outboard = oc.outboard;
  auto* ox = std::get_if<DataLocation::External>(&oc.data.v);
  auto* nx = std::get_if<DataLocation::External>(&nc.data.v);
  if (ox && nx) {
    if (ox->size != nx->size) {
      return io::fail(common::ErrorKind::corrupt,
                      fmt::format("complete size mismatch {} {}", ox->size, nx->size));
    }
    // Both path lists are kept: b merged with a and b gives a, b. Sorting comes first because
    // dedup_paths relies on it.
    DataLocation::External m{ox->paths, ox->size};
    m.paths.insert(m.paths.end(), nx->paths.begin(), nx->paths.end());
    std::sort(m.paths.begin(), m.paths.end());
    entry_state::dedup_paths(m.paths);
    out.data.v = std::move(m);
  } else if (std::holds_alternative<DataLocation::Owned>(nc.data.v)) {
    out.data = nc.data;
  } else if (std::holds_alternative<DataLocation::Owned>(oc.data.v)) {
    out.data = oc.data;
  } else if (std::holds_alternative<DataLocation::Inline>(nc.data.v)) {
    out.data = nc.data;
  } else {
    // Only an old Inline against a new External gets here, so the inline data stays.
    out.data = oc.data;
  }
  return EntryState{std::move(out)};
}

}  // namespace meta

std::string_view file_part_name(FilePart p) {
  switch (p) {
    case FilePart::outboard:
      return "Outboard";
    case FilePart::data:
      return "Data";
    case FilePart::sizes:
      return "Sizes";
    case FilePart::bitfield:
      return "Bitfield";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

namespace paths {
std::filesystem::path part_path(const std::filesystem::path& dir, const Hash& h, FilePart part) {
  // Indexed by the number of the part, so this list must follow the order of the enum.
  static constexpr const char* kSuffix[] = {".obao4", ".data", ".sizes4", ".bitfield"};
  return dir / (h.to_hex() + kSuffix[static_cast<int>(part)]);
}
std::filesystem::path data_path(const std::filesystem::path& dir, const Hash& h) {
  return part_path(dir, h, FilePart::data);
}
std::filesystem::path outboard_path(const std::filesystem::path& dir, const Hash& h) {
  return part_path(dir, h, FilePart::outboard);
}
std::filesystem::path sizes_path(const std::filesystem::path& dir, const Hash& h) {
  return part_path(dir, h, FilePart::sizes);
}
std::filesystem::path bitfield_path(const std::filesystem::path& dir, const Hash& h) {
  return part_path(dir, h, FilePart::bitfield);
}
std::filesystem::path temp_path(const std::filesystem::path& temp_dir) {
  // One generator per thread, so that concurrent callers share no state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  // Two zero-padded groups of 16 digits make the 32 that is_temp_name expects; change both
  // together.
  return temp_dir / fmt::format("{:016x}{:016x}.temp", a, b);
}
bool is_temp_name(std::string_view name) {
  constexpr std::string_view kSuffix = ".temp";
  // The length test, 32 + 5 = 37, also guarantees that the first 32 characters exist for the scan
  // below.
  if (name.size() != 32 + kSuffix.size() || !name.ends_with(kSuffix)) return false;
  return std::all_of(name.begin(), name.begin() + 32,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
}  // namespace paths

}  // namespace rovuvirod::blobstore
