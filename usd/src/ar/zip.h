// Our zip archive reader and writer (PKWARE application note): enough for
// packaged layers. The reader takes the whole archive as bytes, is written
// as if the bytes were hostile (every offset and size checked against the
// end, counts bounded by the directory's own size) and reads zip64 records.
// The writer writes stored entries only, each aligned as asked, with no data
// descriptor, no zip64 records and no clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/ar/asset.h"

namespace rovuvirod::usd::ar::zip {

struct Failure {
  std::string message;
  // An output failure of the writer, when that is the cause.
  std::optional<common::Error> io;
  bool writing_data = false;  // the failure came while the entry's data was written
};

template <class T>
using Result = common::Expected<T, Failure>;

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kFlagEncrypted = 0x0001;
inline constexpr uint16_t kFlagUtf8 = 0x0800;

struct Entry {
  std::string raw_name;  // the name bytes as stored
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressed_size = 0;
  uint64_t uncompressed_size = 0;
  uint64_t local_header_offset = 0;
  bool encrypted() const { return (flags & kFlagEncrypted) != 0; }
};

// The reader's name of a compression method ("Deflated", "Unsupported").
std::string_view method_name(uint16_t method);
// A name as text: UTF-8 as it is, any other bytes decoded from code page 437.
std::string decode_name(std::string_view raw);

class Archive {
 public:
  // Reads the end record and the central directory.
  static Result<Archive> open(std::span<const uint8_t> bytes);

  // Entries in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }
  // The index of the entry with this exact (decoded) name.
  std::optional<size_t> find(std::string_view name) const;
  // Where the entry's data starts, from its local header.
  Result<uint64_t> data_offset(std::span<const uint8_t> bytes, size_t index) const;

 private:
  std::vector<Entry> entries_;
  std::vector<std::string> names_;  // decoded
};

struct EntryOptions {
  uint16_t alignment = 1;  // the data starts at a multiple of this
  uint16_t dos_time = 0x0000;
  uint16_t dos_date = 0x0021;     // 1980-01-01
  std::optional<bool> utf8_flag;  // default: set when the name is not ASCII
};

// Writes an archive of stored entries at the output's current position.
class Writer {
 public:
  explicit Writer(OutputStream& out) : out_(out) {}
  Result<void> add(std::string_view name, std::span<const uint8_t> data, const EntryOptions& options = {});
  // The central directory and the end record.
  Result<void> finish();

 private:
  struct Written {
    Entry entry;
    uint16_t time, date;
  };
  OutputStream& out_;
  std::vector<Written> written_;
};

}  // namespace rovuvirod::usd::ar::zip
