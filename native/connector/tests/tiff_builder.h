// Writes small TIFF and DNG files for the RAW tests: IFDs first, then the
// values that do not fit in an entry, in either byte order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace rovuvirod::connector::test {

enum TiffType : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kSRational = 10 };

struct TiffEntry {
  uint16_t tag;
  uint16_t type;
  uint32_t count;
  std::vector<uint8_t> value;  // already in the file's byte order
  int link = -1;               // when >= 0: the value is the offset of IFD number `link`
  std::vector<uint8_t> blob;   // when not empty: the value is this blob's offset
};

class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian = false) : big_(big_endian) {}

  // Adds an IFD and returns its number; IFD 0 is the one the header points to.
  int ifd() {
    ifds_.emplace_back();
    return static_cast<int>(ifds_.size()) - 1;
  }

  void ascii(int ifd, uint16_t tag, const std::string& text, bool nul = true) {
    std::vector<uint8_t> v(text.begin(), text.end());
    if (nul) v.push_back(0);
    raw(ifd, tag, kAscii, static_cast<uint32_t>(v.size()), v);
  }
  void bytes(int ifd, uint16_t tag, std::vector<uint8_t> v) {
    auto count = static_cast<uint32_t>(v.size());
    raw(ifd, tag, kByte, count, std::move(v));
  }
  void shorts(int ifd, uint16_t tag, std::initializer_list<uint16_t> values) {
    std::vector<uint8_t> v;
    for (uint16_t x : values) put(v, x, 2);
    raw(ifd, tag, kShort, static_cast<uint32_t>(values.size()), v);
  }
  void longs(int ifd, uint16_t tag, std::initializer_list<uint32_t> values) {
    std::vector<uint8_t> v;
    for (uint32_t x : values) put(v, x, 4);
    raw(ifd, tag, kLong, static_cast<uint32_t>(values.size()), v);
  }
  void rationals(int ifd, uint16_t tag, std::initializer_list<std::pair<int64_t, int64_t>> values,
                 bool is_signed = false) {
    std::vector<uint8_t> v;
    for (auto [n, d] : values) put(v, static_cast<uint32_t>(n), 4), put(v, static_cast<uint32_t>(d), 4);
    raw(ifd, tag, is_signed ? kSRational : kRational, static_cast<uint32_t>(values.size()), v);
  }
  // A LONG entry holding the offset of another IFD (SubIFDs, Exif, GPS).
  void link(int ifd, uint16_t tag, int target) { ifds_[ifd][tag] = TiffEntry{tag, kLong, 1, {}, target, {}}; }
  // A LONG entry holding the offset of `data` (strip offsets).
  void data(int ifd, uint16_t tag, std::vector<uint8_t> data) {
    ifds_[ifd][tag] = TiffEntry{tag, kLong, 1, {}, -1, std::move(data)};
  }
  void raw(int ifd, uint16_t tag, uint16_t type, uint32_t count, std::vector<uint8_t> value) {
    ifds_[ifd][tag] = TiffEntry{tag, type, count, std::move(value), -1, {}};
  }

  // Appends `n` bytes in the file's byte order.
  void put(std::vector<uint8_t>& out, uint64_t v, int n) const {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
  }

  std::vector<uint8_t> build() const {
    std::vector<uint32_t> offsets;
    uint32_t pos = 8;
    for (const auto& entries : ifds_) offsets.push_back(pos), pos += 2 + 12 * entries.size() + 4;
    std::vector<uint8_t> out, tail;
    out.push_back(big_ ? 'M' : 'I'), out.push_back(big_ ? 'M' : 'I');
    put(out, 42, 2);
    put(out, 8, 4);
    auto place = [&](const std::vector<uint8_t>& blob) {
      if (tail.size() % 2) tail.push_back(0);
      uint32_t at = pos + static_cast<uint32_t>(tail.size());
      tail.insert(tail.end(), blob.begin(), blob.end());
      return at;
    };
    for (const auto& entries : ifds_) {
      put(out, entries.size(), 2);
      for (const auto& [tag, e] : entries) {
        put(out, tag, 2), put(out, e.type, 2), put(out, e.count, 4);
        if (e.link >= 0)
          put(out, offsets[e.link], 4);
        else if (!e.blob.empty())
          put(out, place(e.blob), 4);
        else if (e.value.size() <= 4) {
          out.insert(out.end(), e.value.begin(), e.value.end());
          for (size_t i = e.value.size(); i < 4; ++i) out.push_back(0);
        } else {
          put(out, place(e.value), 4);
        }
      }
      put(out, 0, 4);
    }
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  void write(const std::filesystem::path& path) const {
    auto bytes = build();
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

 private:
  bool big_;
  std::vector<std::map<uint16_t, TiffEntry>> ifds_;  // entries sorted by tag
};

}  // namespace rovuvirod::connector::test
