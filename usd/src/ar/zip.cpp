/*
 * Reads the directory of a zip archive and writes archives of stored, optionally aligned entries.
 * Reading starts from the end record at the back of the file, follows it to the central directory,
 * and turns each header there into an Entry with a decoded name; local headers are read only when
 * the position of an entry's data is asked for. Writing goes the other way: each add puts out a
 * local header and data at once and remembers the entry, and finish must come last to write the
 * directory from those records. The reader understands zip64 records, while the writer refuses
 * whatever would need them.
 */
#include "zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "rovuvirod/common/byte_reader.h"
#include "rovuvirod/common/utf8.h"

namespace rovuvirod::usd::ar::zip {
namespace {

constexpr uint32_t kLocalSig = 0x04034B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kEnd64Sig = 0x06064B50;
constexpr uint32_t kLocator64Sig = 0x07064B50;
// These are the sizes of the fixed parts; names, extra fields and comments follow them.
constexpr size_t kLocalSize = 30, kCentralSize = 46, kEndSize = 22, kEnd64Size = 56, kLocator64Size = 20;
constexpr uint16_t kVersion = 10;
constexpr uint32_t kExternalAttributes = 0x81A4u << 16;  // regular file, 0644
constexpr uint16_t kAlignmentFieldId = 0xA11E;

std::unexpected<Failure> error(std::string message) {
  return std::unexpected(Failure{std::move(message), std::nullopt});
}

// The zip64 extended-information field overrides the fields that hold their maximum.
bool apply_zip64_extra(common::ByteReader extra, Entry& e, bool usize, bool csize, bool offset) {
  for (uint64_t at = 0; extra.fits(at, 4);) {
    uint16_t id = extra.u16(at), len = extra.u16(at + 2);
    if (!extra.fits(at + 4, len)) return false;
    if (id == 0x0001) {
      uint64_t p = at + 4;
      // The field holds only the values whose header slots were at their maximum, in this order
      // and without gaps. If just the uncompressed size and the offset are wanted, 16 bytes are
      // needed and the offset is read from the second eight.
      size_t need = 8 * (usize + csize + offset);
      if (len < need) return false;
      if (usize) e.uncompressed_size = extra.u64(p), p += 8;
      if (csize) e.compressed_size = extra.u64(p), p += 8;
      if (offset) e.local_header_offset = extra.u64(p);
      return true;
    }
    // Other fields are skipped by their four-byte header plus their length.
    at += 4 + len;
  }
  // Not finding the field is fine only if no value was waiting for it; otherwise the maximum would
  // be taken for a real size or offset.
  return !(usize || csize || offset);
}

// Code page 437, 0x80 to 0xFF.
constexpr char32_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Writes the low byte first, as zip requires, whatever the byte order of the machine.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t crc_of(std::span<const uint8_t> data) {
  // The inner call with a null buffer returns zlib's starting value for the checksum.
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), data.data(), data.size()));
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string_view method_name(uint16_t method) {
  switch (method) {
    case 0:
      return "Stored";
    case 8:
      return "Deflated";
    case 9:
      return "Deflate64";
    case 12:
      return "Bzip2";
    case 14:
      return "Lzma";
    case 93:
      return "Zstd";
    case 95:
      return "Xz";
    default:
      return "Unsupported";
  }
}

// Whether the bytes are valid UTF-8 decides the decoding; the entry's flag is not consulted.
// Otherwise the whole name is read as code page 437, where 0x80 maps to table index 0 and 0xFF to
// index 127.
std::string decode_name(std::string_view raw) {
  if (common::is_valid_utf8(raw)) return std::string(raw);
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      common::append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
}

Result<Archive> Archive::open(std::span<const uint8_t> bytes) {
  if (bytes.size() < kEndSize) return error("not a zip archive: too short for an end record");
  common::ByteReader file(bytes);
  // The end record sits in the last 22 + 65535 bytes (its comment is at most 65535 bytes).
  size_t lowest = bytes.size() > kEndSize + 0xFFFF ? bytes.size() - kEndSize - 0xFFFF : 0;
  std::optional<size_t> end;
  // Scans backwards, so the record nearest the end wins. Starting one higher and decrementing in
  // the test lets the loop reach lowest, even zero, without wrapping: a file of 22 bytes starts at
  // 1 and tests position 0.
  for (size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    // The comment length must also fit in the file, which rules out many chance matches of the
    // signature.
    if (file.u32(at) == kEndSig && at + kEndSize + file.u16(at + 20) <= bytes.size()) {
      end = at;
      break;
    }
  }
  if (!end) return error("not a zip archive: no end of central directory record");
  common::ByteReader e = file.slice(*end, kEndSize);
  uint64_t count = e.u16(10), cd_size = e.u32(12), cd_offset = e.u32(16);
  if (e.u16(4) != 0 || e.u16(6) != 0 || e.u16(8) != count)
    return error("multi-disk zip archives are not supported");
  // A single field at its maximum is enough to switch to the zip64 record, and then all three
  // values are taken from it. The locator that leads to that record sits directly before the end
  // record.
  if (count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    if (*end < kLocator64Size || file.u32(*end - kLocator64Size) != kLocator64Sig)
      return error("zip64 end record locator missing");
    uint64_t at = file.u64(*end - kLocator64Size + 8);
    if (!file.fits(at, kEnd64Size) || file.u32(at) != kEnd64Sig) return error("zip64 end record missing");
    common::ByteReader e64 = file.slice(at, kEnd64Size);
    count = e64.u64(32);
    cd_size = e64.u64(40);
    cd_offset = e64.u64(48);
  }
  if (!file.fits(cd_offset, cd_size)) return error("central directory lies outside the archive");
  // Each entry needs at least 46 bytes, so a directory of 92 bytes can hold two at most. The test
  // comes before reserve, so that a false count cannot ask for a huge amount of memory.
  if (count > cd_size / kCentralSize) return error("central directory is too small for its entry count");

  Archive archive;
  archive.entries_.reserve(static_cast<size_t>(count));
  common::ByteReader cd = file.slice(cd_offset, cd_size);
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (!cd.fits(at, kCentralSize) || cd.u32(at) != kCentralSig)
      return error("invalid central directory header");
    common::ByteReader h = cd.slice(at, kCentralSize);
    size_t name_len = h.u16(28), extra_len = h.u16(30), comment_len = h.u16(32);
    if (!cd.fits(at + kCentralSize, name_len + extra_len + comment_len))
      return error("central directory header runs past the directory");
    Entry entry;
    entry.flags = h.u16(8);
    entry.method = h.u16(10);
    entry.crc32 = h.u32(16);
    entry.compressed_size = h.u32(20);
    entry.uncompressed_size = h.u32(24);
    entry.local_header_offset = h.u32(42);
    const std::span<const uint8_t> name = cd.span(at + kCentralSize, name_len);
    entry.raw_name.assign(name.begin(), name.end());
    // The three comparisons are evaluated before the call, so they still see the header's values
    // and not the replacements.
    if (!apply_zip64_extra(cd.slice(at + kCentralSize + name_len, extra_len), entry,
                           entry.uncompressed_size == 0xFFFFFFFF, entry.compressed_size == 0xFFFFFFFF,
                           entry.local_header_offset == 0xFFFFFFFF))
      return error("invalid zip64 extra field");
    // names_ and entries_ must grow together, because find returns a position in one that callers
    // use in the other.
    archive.names_.push_back(decode_name(entry.raw_name));
    archive.entries_.push_back(std::move(entry));
    at += kCentralSize + name_len + extra_len + comment_len;
  }
  return archive;
}

// Compares decoded names exactly, including case. If a name occurs twice, the entry listed first
// in the directory is found.
std::optional<size_t> Archive::find(std::string_view name) const {
  for (size_t i = 0; i < names_.size(); ++i)
    if (names_[i] == name) return i;
  return std::nullopt;
}

// The name and extra lengths are taken from the local header, since its extra field may differ
// from the directory's; Writer, for one, pads only there. A header at 0 with a 10-byte name and 24
// extra bytes puts the data at 64. The result is not checked against the end of the file, so the
// caller must do that.
Result<uint64_t> Archive::data_offset(std::span<const uint8_t> bytes, size_t index) const {
  if (index >= entries_.size()) return error("entry index out of range");
  uint64_t at = entries_[index].local_header_offset;
  common::ByteReader file(bytes);
  if (!file.fits(at, kLocalSize) || file.u32(at) != kLocalSig) return error("invalid local file header");
  return at + kLocalSize + file.u16(at + 26) + file.u16(at + 28);
}

// Entries can only be added one after another, and the sizes and checksum go into the header
// before the data, so all of the data must be at hand.
Result<void> Writer::add(std::string_view name, std::span<const uint8_t> data, const EntryOptions& options) {
  if (name.size() > 0xFFFF) return error("entry name is longer than 65535 bytes");
  if (data.size() >= 0xFFFFFFFF) return error("entry is too large without zip64 records");
  auto position = out_.position();
  if (!position) return std::unexpected(Failure{"cannot find the output position", position.error()});
  uint64_t p = *position;
  if (p >= 0xFFFFFFFF) return error("archive offset is too large without zip64 records");

  Entry e;
  e.raw_name = std::string(name);
  // An explicit option decides the flag; without one it is set only for names that are not ASCII.
  e.flags = options.utf8_flag.value_or(!is_ascii(name)) ? kFlagUtf8 : 0;
  e.method = kStored;
  e.crc32 = crc_of(data);
  e.compressed_size = e.uncompressed_size = data.size();
  e.local_header_offset = p;

  // Padding goes into an extra field so that the data, not the header, is aligned. With p at 0, a
  // 5-byte name and alignment 64, the name ends at 35 and 29 bytes of padding put the data at 64.
  // The field itself takes 6 bytes, so a smaller gap grows by whole alignments: a name ending at
  // 60 gets 68 bytes and the data starts at 128.
  uint64_t after_name = p + kLocalSize + name.size();
  uint64_t pad = 0;
  if (options.alignment > 1 && after_name % options.alignment != 0) {
    pad = options.alignment - after_name % options.alignment;
    while (pad < 6) pad += options.alignment;
  }
  if (pad > 0xFFFF) return error("alignment field is too long");
  std::vector<uint8_t> header;
  header.reserve(kLocalSize + name.size() + pad);
  put32(header, kLocalSig);
  put16(header, kVersion);
  put16(header, e.flags);
  put16(header, kStored);
  put16(header, options.dos_time);
  put16(header, options.dos_date);
  put32(header, e.crc32);
  put32(header, static_cast<uint32_t>(data.size()));
  put32(header, static_cast<uint32_t>(data.size()));
  put16(header, static_cast<uint16_t>(name.size()));
  put16(header, static_cast<uint16_t>(pad));
  header.insert(header.end(), name.begin(), name.end());
  if (pad > 0) {
    put16(header, kAlignmentFieldId);
    // A field's length leaves out its own four bytes of id and length.
    put16(header, static_cast<uint16_t>(pad - 4));
    put16(header, options.alignment);
    // Zeros fill what remains after the six bytes already written; a padding of 29 leaves 23.
    header.resize(header.size() + pad - 6, 0);
  }
  if (auto s = out_.write_all(header); !s)
    return std::unexpected(Failure{"cannot write a local header", s.error()});
  if (auto s = out_.write_all(data); !s)
    return std::unexpected(Failure{"cannot write entry data", s.error(), true});
  // Recorded only after both writes succeed, so finish does not list an entry that was cut short.
  written_.push_back({std::move(e), options.dos_time, options.dos_date});
  return {};
}

// Writes the directory and the end record in one go. The position read here, before anything is
// written, is the directory's offset.
Result<void> Writer::finish() {
  auto position = out_.position();
  if (!position) return std::unexpected(Failure{"cannot find the output position", position.error()});
  // The limits themselves are refused because those values tell a reader to look for zip64
  // records; 65534 entries is the most that fits.
  if (*position >= 0xFFFFFFFF || written_.size() >= 0xFFFF)
    return error("archive is too large without zip64 records");
  std::vector<uint8_t> cd;
  for (const auto& w : written_) {
    const Entry& e = w.entry;
    put32(cd, kCentralSig);
    put16(cd, kVersion);  // made by: version 1.0, host 0
    put16(cd, kVersion);
    put16(cd, e.flags);
    put16(cd, e.method);
    put16(cd, w.time);
    put16(cd, w.date);
    put32(cd, e.crc32);
    put32(cd, static_cast<uint32_t>(e.compressed_size));
    put32(cd, static_cast<uint32_t>(e.uncompressed_size));
    put16(cd, static_cast<uint16_t>(e.raw_name.size()));
    // The directory carries no extra field even when the local header was padded.
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, kExternalAttributes);
    put32(cd, static_cast<uint32_t>(e.local_header_offset));
    cd.insert(cd.end(), e.raw_name.begin(), e.raw_name.end());
  }
  // The size must be taken before the end record is appended to the same buffer.
  size_t cd_size = cd.size();
  put32(cd, kEndSig);
  put16(cd, 0);
  put16(cd, 0);
  // The count for this disk and the total count are equal, as Archive::open demands.
  put16(cd, static_cast<uint16_t>(written_.size()));
  put16(cd, static_cast<uint16_t>(written_.size()));
  put32(cd, static_cast<uint32_t>(cd_size));
  put32(cd, static_cast<uint32_t>(*position));
  put16(cd, 0);
  if (auto s = out_.write_all(cd); !s)
    return std::unexpected(Failure{"cannot write the central directory", s.error()});
  return {};
}

}  // namespace rovuvirod::usd::ar::zip
