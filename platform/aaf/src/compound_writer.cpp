#include "compound_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rovuvirod::platform::aaf {
namespace {

constexpr std::uint32_t kSector = 4096;
constexpr std::uint32_t kMiniSector = 64;
constexpr std::uint32_t kMiniCutoff = 4096;
constexpr std::uint32_t kEntrySize = 128;
constexpr std::size_t kMaxName = 31;  // UTF-16 units, before the NUL
constexpr std::uint32_t kEntriesPerSector = kSector / kEntrySize;
constexpr std::uint32_t kLinksPerSector = kSector / 4;
constexpr std::uint32_t kHeaderFatSlots = 109;

constexpr std::uint32_t kFree = 0xFFFFFFFF;
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFatSector = 0xFFFFFFFD;
constexpr std::uint32_t kDifatSector = 0xFFFFFFFC;
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;

constexpr std::uint8_t kStorage = 1;
constexpr std::uint8_t kStream = 2;
constexpr std::uint8_t kRootStorage = 5;
constexpr std::uint8_t kRed = 0;
constexpr std::uint8_t kBlack = 1;

constexpr std::size_t kFlushAt = std::size_t{1} << 20;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

Hr write_error(const file::OsError& e) {
  return e.code == ENOSPC || e.code == EDQUOT ? kDiskFull : kWriteFault;
}

int hex_digits(std::uint32_t key) {
  int n = 1;
  while (key >>= 4) ++n;
  return n;
}

// The allocation-table sectors (and the sectors listing them beyond the
// header's 109) that a file of `data` other sectors needs.
std::pair<std::uint32_t, std::uint32_t> table_sectors(std::uint32_t data) {
  std::uint32_t fat = 0, difat = 0;
  for (;;) {
    const std::uint64_t total = std::uint64_t{data} + fat + difat;
    const auto need = static_cast<std::uint32_t>((total + kLinksPerSector - 1) / kLinksPerSector);
    const std::uint32_t need_difat =
        need > kHeaderFatSlots ? (need - kHeaderFatSlots + kLinksPerSector - 2) / (kLinksPerSector - 1) : 0;
    if (need == fat && need_difat == difat) return {fat, difat};
    fat = need;
    difat = need_difat;
  }
}

}  // namespace

CompoundWriter::CompoundWriter(file::File out) : out_(std::move(out)) {
  pending_.assign(kSector, 0);  // the header's sector, written last
  Entry root;
  root.parent = kRoot;
  root.base = intern_name("Root Entry");
  root.type = kRootStorage;
  entries_.push_back(root);
}

std::uint32_t CompoundWriter::intern_name(std::string_view base) {
  if (auto it = name_ids_.find(base); it != name_ids_.end()) return it->second;
  const auto id = static_cast<std::uint32_t>(names_.size());
  names_.emplace_back(base);
  name_ids_.emplace(std::string(base), id);
  return id;
}

std::uint16_t CompoundWriter::intern_clsid(const Auid& clsid) {
  auto it = std::find(clsids_.begin(), clsids_.end(), clsid);
  if (it != clsids_.end()) return static_cast<std::uint16_t>(it - clsids_.begin());
  clsids_.push_back(clsid);
  return static_cast<std::uint16_t>(clsids_.size() - 1);
}

std::uint32_t CompoundWriter::add_storage(std::uint32_t parent, std::string_view base, std::uint32_t key,
                                          const Auid& clsid) {
  Entry e;
  e.parent = parent;
  e.base = intern_name(base);
  e.key = key;
  e.clsid = intern_clsid(clsid);
  e.type = kStorage;
  if (name_length(e) > kMaxName) status_ = kBadSize;
  entries_.push_back(e);
  return static_cast<std::uint32_t>(entries_.size() - 1);
}

void CompoundWriter::place(std::uint32_t storage, std::uint32_t parent, std::string_view base,
                           std::uint32_t key) {
  Entry& e = entries_[storage];
  e.parent = parent;
  e.base = intern_name(base);
  e.key = key;
  if (name_length(e) > kMaxName) status_ = kBadSize;
}

Hr CompoundWriter::add_stream(std::uint32_t parent, std::string_view base, std::uint32_t key,
                              std::span<const std::uint8_t> bytes) {
  if (bytes.size() > 0xFFFFFFFFu) return kBadSize;
  Entry e;
  e.parent = parent;
  e.base = intern_name(base);
  e.key = key;
  e.type = kStream;
  e.size = static_cast<std::uint32_t>(bytes.size());
  e.start = kEndOfChain;
  if (name_length(e) > kMaxName) status_ = kBadSize;
  if (bytes.size() >= kMiniCutoff) {
    e.start = append_sectors(bytes);
  } else if (!bytes.empty()) {
    e.start = mini_sectors_;
    put_mini(bytes);
  }
  entries_.push_back(e);
  return status_;
}

std::uint32_t CompoundWriter::append_sectors(std::span<const std::uint8_t> bytes) {
  const auto first = static_cast<std::uint32_t>(fat_.size());
  const auto count = static_cast<std::uint32_t>((bytes.size() + kSector - 1) / kSector);
  for (std::uint32_t i = 1; i < count; ++i) fat_.push_back(first + i);
  fat_.push_back(kEndOfChain);
  write(bytes);
  static const std::uint8_t zeros[kSector] = {};
  if (const std::size_t tail = bytes.size() % kSector; tail != 0) write({zeros, kSector - tail});
  return first;
}

void CompoundWriter::put_mini(std::span<const std::uint8_t> bytes) {
  const std::uint32_t first = mini_sectors_;
  const auto count = static_cast<std::uint32_t>((bytes.size() + kMiniSector - 1) / kMiniSector);
  for (std::uint32_t i = 0; i < count; ++i) {
    mini_fat_block_.push_back(i + 1 < count ? first + i + 1 : kEndOfChain);
    if (mini_fat_block_.size() == kLinksPerSector) flush_mini_fat_block();
    if (mini_block_.size() == kSector) flush_mini_block();
    const std::size_t at = std::size_t{i} * kMiniSector;
    const std::size_t n = std::min<std::size_t>(kMiniSector, bytes.size() - at);
    mini_block_.insert(mini_block_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    mini_block_.resize(mini_block_.size() + (kMiniSector - n), 0);
  }
  mini_sectors_ += count;
}

void CompoundWriter::link_sector(std::uint32_t sector, std::uint32_t& first, std::uint32_t& last) {
  if (last == kEndOfChain) {
    first = sector;
  } else {
    fat_[last] = sector;
  }
  last = sector;
}

// The mini stream and its table are chains of ordinary sectors, each sector
// linked from the one before as they grow.
void CompoundWriter::flush_mini_block() {
  mini_block_.resize(kSector, 0);
  link_sector(append_sectors(mini_block_), mini_first_sector_, mini_last_sector_);
  mini_block_.clear();
}

void CompoundWriter::flush_mini_fat_block() {
  mini_fat_block_.resize(kLinksPerSector, kFree);
  std::uint8_t bytes[kSector];
  for (std::uint32_t i = 0; i < kLinksPerSector; ++i) put32(bytes + 4 * i, mini_fat_block_[i]);
  link_sector(append_sectors(bytes), mini_fat_first_, mini_fat_last_);
  ++mini_fat_sectors_;
  mini_fat_block_.clear();
}

void CompoundWriter::write(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= kFlushAt) {
    flush_pending();
    put_out(bytes);
    return;
  }
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  if (pending_.size() >= kFlushAt) flush_pending();
}

void CompoundWriter::flush_pending() {
  put_out(pending_);
  pending_.clear();
}

void CompoundWriter::put_out(std::span<const std::uint8_t> bytes) {
  if (status_ == kOk && !bytes.empty()) {
    auto written = out_.write_full_at(pending_at_, bytes);
    if (!written) {
      status_ = write_error(written.error());
    } else if (*written != bytes.size()) {
      status_ = kDiskFull;
    }
  }
  pending_at_ += bytes.size();
}

std::size_t CompoundWriter::name_length(const Entry& e) const {
  std::size_t n = names_[e.base].size();
  if (e.key != kNoKey) n += 2 + static_cast<std::size_t>(hex_digits(e.key));
  return n;
}

std::size_t CompoundWriter::name_of(const Entry& e, char* out) const {
  const std::string& base = names_[e.base];
  std::size_t n = std::min(base.size(), kMaxName);
  std::memcpy(out, base.data(), n);
  if (e.key != kNoKey) {
    static constexpr char kHex[] = "0123456789abcdef";
    out[n++] = '{';
    for (int shift = (hex_digits(e.key) - 1) * 4; shift >= 0; shift -= 4)
      out[n++] = kHex[(e.key >> shift) & 15];
    out[n++] = '}';
  }
  return n;
}

// The file's order of names: the shorter first, then unit by unit in upper
// case. Elements of one collection with keys of as many digits are in the
// order of their keys.
bool CompoundWriter::name_before(const Entry& a, const Entry& b) const {
  const std::size_t la = name_length(a), lb = name_length(b);
  if (la != lb) return la < lb;
  if (a.base == b.base && a.key != kNoKey && b.key != kNoKey) return a.key < b.key;
  char na[48], nb[48];
  name_of(a, na);
  name_of(b, nb);
  for (std::size_t i = 0; i < la; ++i) {
    auto x = static_cast<unsigned char>(na[i]), y = static_cast<unsigned char>(nb[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return x < y;
  }
  return false;
}

std::uint32_t CompoundWriter::write_directory() {
  const auto n = static_cast<std::uint32_t>(entries_.size());
  // Children grouped by parent: after the fill, the children of p are
  // children[end[p - 1] .. end[p]).
  std::vector<std::uint32_t> end(n, 0);
  for (std::uint32_t i = 1; i < n; ++i) ++end[entries_[i].parent];
  for (std::uint32_t i = 1; i < n; ++i) end[i] += end[i - 1];
  std::vector<std::uint32_t> children(n > 0 ? n - 1 : 0);
  for (std::uint32_t i = n; i-- > 1;) children[--end[entries_[i].parent]] = i;
  // Now end[p] is where p's children begin; they end where p + 1's begin.
  std::vector<std::uint32_t> left(n, kNoStream), right(n, kNoStream), child(n, kNoStream);
  std::vector<std::uint8_t> colour(n, kBlack);
  struct Span {
    std::uint32_t lo, hi;
    int depth;
    std::uint32_t* link;
  };
  std::vector<Span> todo;
  for (std::uint32_t s = 0; s < n; ++s) {
    const std::uint32_t from = end[s], to = s + 1 < n ? end[s + 1] : n - 1;
    if (from == to) continue;
    auto begin = children.begin() + from;
    std::sort(begin, children.begin() + to,
              [this](std::uint32_t a, std::uint32_t b) { return name_before(entries_[a], entries_[b]); });
    // A tree split at the middle: every level full but the last, whose
    // nodes are red, so that every path down holds as many black nodes.
    const std::uint32_t count = to - from;
    int full = 0;
    while ((std::uint64_t{2} << full) - 1 <= count) ++full;
    const bool partial = ((std::uint64_t{1} << full) - 1) != count;
    todo.push_back({0, count, 0, &child[s]});
    while (!todo.empty()) {
      const Span span = todo.back();
      todo.pop_back();
      if (span.lo >= span.hi) continue;
      const std::uint32_t mid = span.lo + (span.hi - span.lo) / 2;
      const std::uint32_t node = *(begin + mid);
      *span.link = node;
      colour[node] = partial && span.depth == full ? kRed : kBlack;
      todo.push_back({span.lo, mid, span.depth + 1, &left[node]});
      todo.push_back({mid + 1, span.hi, span.depth + 1, &right[node]});
    }
  }
  std::vector<std::uint32_t>().swap(end);
  std::vector<std::uint32_t>().swap(children);

  const std::uint32_t sectors = (n + kEntriesPerSector - 1) / kEntriesPerSector;
  const auto first = static_cast<std::uint32_t>(fat_.size());
  for (std::uint32_t i = 1; i < sectors; ++i) fat_.push_back(first + i);
  fat_.push_back(kEndOfChain);
  std::uint8_t sector[kSector];
  for (std::uint32_t at = 0; at < sectors * kEntriesPerSector; at += kEntriesPerSector) {
    std::memset(sector, 0, sizeof sector);
    for (std::uint32_t k = 0; k < kEntriesPerSector; ++k) {
      const std::uint32_t i = at + k;
      std::uint8_t* p = sector + std::size_t{k} * kEntrySize;
      put32(p + 68, kNoStream);
      put32(p + 72, kNoStream);
      put32(p + 76, kNoStream);
      if (i >= n) continue;
      const Entry& e = entries_[i];
      char name[48];
      const std::size_t len = name_of(e, name);
      for (std::size_t c = 0; c < len; ++c) put16(p + 2 * c, static_cast<unsigned char>(name[c]));
      put16(p + 64, static_cast<std::uint16_t>((len + 1) * 2));
      p[66] = e.type;
      p[67] = colour[i];
      put32(p + 68, left[i]);
      put32(p + 72, right[i]);
      put32(p + 76, child[i]);
      if (e.type != kStream) {
        const auto id = clsids_[e.clsid].bytes();
        std::memcpy(p + 80, id.data(), id.size());
      }
      put32(p + 116, e.start);
      put32(p + 120, e.size);
    }
    write(sector);
  }
  return first;
}

Hr CompoundWriter::finish(const Auid& root_clsid, const Auid& header_clsid) {
  for (std::size_t i = 1; i < entries_.size(); ++i) {
    if (entries_[i].parent == kUnplaced) return kWriteFault;  // an owner never reached the file
  }
  // The mini stream's last sector and its table's, and the root entry,
  // which holds the mini stream.
  if (!mini_block_.empty()) flush_mini_block();
  if (!mini_fat_block_.empty()) flush_mini_fat_block();
  entries_[kRoot].start = mini_first_sector_;
  entries_[kRoot].size = mini_sectors_ * kMiniSector;
  entries_[kRoot].clsid = intern_clsid(root_clsid);
  const auto directory_sectors =
      static_cast<std::uint32_t>((entries_.size() + kEntriesPerSector - 1) / kEntriesPerSector);
  const std::uint32_t directory_start = write_directory();
  std::vector<Entry>().swap(entries_);

  // The allocation table covers every sector, its own and the list's too.
  const auto [fat_count, difat_count] = table_sectors(static_cast<std::uint32_t>(fat_.size()));
  const auto fat_start = static_cast<std::uint32_t>(fat_.size());
  for (std::uint32_t i = 0; i < fat_count; ++i) fat_.push_back(kFatSector);
  const auto difat_start = static_cast<std::uint32_t>(fat_.size());
  for (std::uint32_t i = 0; i < difat_count; ++i) fat_.push_back(kDifatSector);
  fat_.resize(std::size_t{fat_count} * kLinksPerSector, kFree);
  {
    std::vector<std::uint8_t> bytes(fat_.size() * 4);
    for (std::size_t i = 0; i < fat_.size(); ++i) put32(bytes.data() + 4 * i, fat_[i]);
    write(bytes);
  }
  if (difat_count > 0) {
    std::vector<std::uint8_t> bytes(std::size_t{difat_count} * kSector, 0xFF);
    std::uint32_t listed = kHeaderFatSlots;
    for (std::uint32_t d = 0; d < difat_count; ++d) {
      std::uint8_t* p = bytes.data() + std::size_t{d} * kSector;
      for (std::uint32_t k = 0; k + 1 < kLinksPerSector && listed < fat_count; ++k, ++listed)
        put32(p + 4 * k, fat_start + listed);
      put32(p + kSector - 4, d + 1 < difat_count ? difat_start + d + 1 : kEndOfChain);
    }
    write(bytes);
  }
  flush_pending();

  std::uint8_t header[512] = {};
  static constexpr std::uint8_t kMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::memcpy(header, kMagic, sizeof kMagic);
  const auto clsid = header_clsid.bytes();
  std::memcpy(header + 8, clsid.data(), clsid.size());
  put16(header + 24, 0x003E);
  put16(header + 26, 0x0004);
  put16(header + 28, 0xFFFE);
  put16(header + 30, 12);  // 4096-byte sectors
  put16(header + 32, 6);   // 64-byte mini sectors
  put32(header + 40, directory_sectors);
  put32(header + 44, fat_count);
  put32(header + 48, directory_start);
  put32(header + 56, kMiniCutoff);
  put32(header + 60, mini_fat_first_);
  put32(header + 64, mini_fat_sectors_);
  put32(header + 68, difat_count > 0 ? difat_start : kEndOfChain);
  put32(header + 72, difat_count);
  for (std::uint32_t i = 0; i < kHeaderFatSlots; ++i)
    put32(header + 76 + 4 * i, i < fat_count ? fat_start + i : kFree);
  if (status_ != kOk) return status_;
  if (auto w = out_.write_full_at(0, header); !w || *w != sizeof header)
    return w ? kDiskFull : write_error(w.error());
  if (auto s = out_.sync(); !s) return write_error(s.error());
  if (auto c = out_.close(); !c) return write_error(c.error());
  return kOk;
}

}  // namespace rovuvirod::platform::aaf
