#include "tiff_walk.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::connector {
namespace {

constexpr uint16_t kTagExifIfd = 34665;
constexpr uint16_t kTagOffsetTime = 36880;
constexpr uint16_t kTagOffsetTimeOriginal = 36881;
constexpr uint16_t kTagTimeCodes = 51043;
constexpr uint16_t kTagFrameRate = 51044;
constexpr uint16_t kMaxSearchedEntries = 1024;

// One IFD entry: tag, field type, value count, and the value or its offset.
struct IfdEntry {
  uint16_t tag = 0;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;
};

// A TIFF file opened for checked reads in its own byte order. Every read is
// checked against the file's length; the fields are decoded by a bounded
// reader in the file's order.
class TiffFile {
 public:
  explicit TiffFile(const char* path) {
    auto file = platform::file::File::open(path, platform::file::Open::read);
    if (!file) return;
    auto info = file->info();
    if (!info) return;
    file_ = std::move(*file);
    length_ = info->size;
    const std::vector<uint8_t> head = read_up_to(0, 8);
    if (head.size() < 2) return;
    if (head[0] == 'I' && head[1] == 'I')
      order_ = std::endian::little;
    else if (head[0] == 'M' && head[1] == 'M')
      order_ = std::endian::big;
    else
      return;
    common::ByteReader header = fields(head);
    const uint16_t magic = header.u16(2);
    ok_ = !header.truncated() && magic == 42;
    const uint32_t ifd0 = header.u32(4);
    if (ok_ && !header.truncated()) first_ifd_ = ifd0;
  }
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;

  // Whether the file is a TIFF structure in either byte order.
  bool ok() const { return ok_; }
  // The offset of IFD0, when the header holds it.
  std::optional<uint32_t> first_ifd() const { return first_ifd_; }

  bool read(uint64_t offset, void* out, size_t n) const {
    if (offset > length_ || n > length_ - offset) return false;
    auto got = file_.read_full_at(offset, std::span(static_cast<uint8_t*>(out), n));
    return got && *got == n;
  }
  // Up to n bytes at `offset`: fewer where the file ends, none when it cannot be read.
  std::vector<uint8_t> read_up_to(uint64_t offset, uint64_t n) const {
    if (offset >= length_) return {};
    std::vector<uint8_t> out(std::min(n, length_ - offset));
    if (!read(offset, out.data(), out.size())) return {};
    return out;
  }
  common::ByteReader fields(std::span<const uint8_t> bytes) const {
    return common::ByteReader(bytes, order_);
  }

  // The entries of the IFD at `ifd` that lie inside the file, at most `most`
  // of them; none when its count cannot be read or is 0 or above `most`.
  std::vector<IfdEntry> entries(uint64_t ifd, uint16_t most) const {
    const std::vector<uint8_t> count_bytes = read_up_to(ifd, 2);
    common::ByteReader count_field = fields(count_bytes);
    const uint16_t count = count_field.u16(0);
    if (count_field.truncated() || count == 0 || count > most) return {};
    const std::vector<uint8_t> table = read_up_to(uint64_t{ifd} + 2, 12 * uint64_t{count});
    common::ByteReader reader = fields(table);
    std::vector<IfdEntry> out;
    for (uint16_t i = 0; i < count; ++i) {
      common::ByteReader e = reader.slice(12 * uint64_t{i}, 12);
      IfdEntry entry{e.u16(0), e.u16(2), e.u32(4), e.u32(8)};
      if (e.truncated()) break;
      out.push_back(entry);
    }
    return out;
  }

  // The first entry with `tag` of the IFD at `ifd`.
  std::optional<IfdEntry> find_entry(uint64_t ifd, uint16_t tag) const {
    for (const IfdEntry& entry : entries(ifd, kMaxSearchedEntries))
      if (entry.tag == tag) return entry;
    return std::nullopt;
  }

 private:
  platform::file::File file_;
  uint64_t length_ = 0;
  std::endian order_ = std::endian::little;
  std::optional<uint32_t> first_ifd_;
  bool ok_ = false;
};

bool digit(char c) {
  return c >= '0' && c <= '9';
}

std::optional<std::string> offset_value(const TiffFile& f, const IfdEntry& entry) {
  char v[7];
  if (entry.type != 2 || entry.count != 7 || !f.read(entry.value, v, 7)) return std::nullopt;
  if ((v[0] != '+' && v[0] != '-') || !digit(v[1]) || !digit(v[2]) || v[3] != ':' || !digit(v[4]) ||
      !digit(v[5]))
    return std::nullopt;
  int hours = (v[1] - '0') * 10 + (v[2] - '0');
  int minutes = (v[4] - '0') * 10 + (v[5] - '0');
  if (hours > 14 || minutes > 59) return std::nullopt;
  return std::string(v, 6);
}

// SMPTE time code in BCD: frames, seconds, minutes, hours.
std::optional<std::string> smpte_timecode(const unsigned char b[4]) {
  auto bcd = [](unsigned char byte, unsigned tens_mask, unsigned max, unsigned* out) {
    unsigned units = byte & 0x0F;
    unsigned value = ((byte >> 4) & tens_mask) * 10 + units;
    *out = value;
    return units <= 9 && value <= max;
  };
  unsigned frames, seconds, minutes, hours;
  if (!bcd(b[0], 0x3, 99, &frames) || !bcd(b[1], 0x7, 59, &seconds) || !bcd(b[2], 0x7, 59, &minutes) ||
      !bcd(b[3], 0x3, 23, &hours))
    return std::nullopt;
  bool drop_frame = b[0] & 0x40;
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u%c%02u", hours, minutes, seconds, drop_frame ? ';' : ':',
                frames);
  return std::string(text);
}

}  // namespace

std::optional<std::string> exif_offset_time(const char* path) {
  TiffFile f(path);
  const auto ifd0 = f.first_ifd();
  if (!ifd0) return std::nullopt;
  const auto pointer = f.find_entry(*ifd0, kTagExifIfd);
  if (!pointer || pointer->value == 0) return std::nullopt;
  for (uint16_t tag : {kTagOffsetTimeOriginal, kTagOffsetTime}) {
    if (auto entry = f.find_entry(pointer->value, tag))
      if (auto value = offset_value(f, *entry)) return value;
  }
  return std::nullopt;
}

CinemaDng cinema_dng(const char* path) {
  CinemaDng out;
  TiffFile f(path);
  const auto ifd0 = f.first_ifd();
  if (!ifd0) return out;
  for (const IfdEntry& entry : f.entries(*ifd0, 0xFFFF)) {
    if (entry.tag == kTagTimeCodes) {
      unsigned char code[4];
      if (entry.count == 8 && f.read(entry.value, code, 4))
        out.timecode = smpte_timecode(code);  // an invalid code clears an earlier one
    } else if (entry.tag == kTagFrameRate) {
      uint8_t rational[8];
      if (f.read(entry.value, rational, 8)) {
        common::ByteReader r = f.fields(rational);
        const int32_t num = r.i32(0), den = r.i32(4);
        if (den != 0) {
          double rate = double(num) / double(den);
          out.frame_rate = rate > 0 ? rate : 0;  // negative and NaN count as none
        }
      }
    }
  }
  return out;
}

}  // namespace rovuvirod::connector
