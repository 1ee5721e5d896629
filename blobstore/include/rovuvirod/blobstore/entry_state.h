// The entry record of one blob in blobs.db, its exact bytes, the merge of two
// records of one hash, and the names of a blob's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "rovuvirod/blobstore/bytes.h"
#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore {

// In memory, Inline carries the bytes; the stored form never does.
struct DataLocation {
  struct Inline {
    Bytes data;
  };
  struct Owned {
    uint64_t size;
  };
  struct External {
    std::vector<std::filesystem::path> paths;  // sorted, no duplicates
    uint64_t size;
  };
  std::variant<Inline, Owned, External> v;
};

struct OutboardLocation {
  struct Inline {
    Bytes data;
  };
  struct Owned {};
  struct NotNeeded {};
  std::variant<Inline, Owned, NotNeeded> v;
};

struct EntryState {
  struct Complete {
    DataLocation data;
    OutboardLocation outboard;
  };
  struct Partial {
    std::optional<uint64_t> size;
  };
  std::variant<Complete, Partial> v;

  bool is_complete() const { return std::holds_alternative<Complete>(v); }
  // Diagnostics: "Partial { size: Some(5) }", "Complete { data: Owned(10), outboard: NotNeeded }".
  std::string short_text() const;
};

namespace entry_state {
// Refuses an External path without a UTF-8 form.
common::Result<std::vector<uint8_t>> encode(const EntryState& e);
// Outside bytes: refuses bad variants, bad varints, truncation, non-UTF-8 paths.
common::Result<EntryState> decode(std::span<const uint8_t> bytes);
void dedup_paths(std::vector<std::filesystem::path>& sorted);
// Three pictographs that identify an in-memory buffer, for diagnostics.
std::string fingerprint(const void* address);
}  // namespace entry_state

namespace hash_and_format {
std::array<uint8_t, 33> encode(const HashAndFormat& v);
// Exactly 33 bytes with a format byte of 0 or 1.
std::optional<HashAndFormat> decode(std::span<const uint8_t> bytes);
}  // namespace hash_and_format

namespace meta {
// Merges a new record of a hash into the stored one; fails with the
// inconsistency messages "validated size mismatch {old} {new}" and
// "complete size mismatch {old} {new}".
common::Result<EntryState> merge_entry(const std::optional<EntryState>& old_state, EntryState new_state);
}  // namespace meta

enum class FilePart : uint8_t { outboard = 0, data = 1, sizes = 2, bitfield = 3 };
std::string_view file_part_name(FilePart p);  // "Outboard", "Data", ...

namespace paths {
std::filesystem::path data_path(const std::filesystem::path& dir, const Hash& h);
std::filesystem::path outboard_path(const std::filesystem::path& dir, const Hash& h);
std::filesystem::path sizes_path(const std::filesystem::path& dir, const Hash& h);
std::filesystem::path bitfield_path(const std::filesystem::path& dir, const Hash& h);
std::filesystem::path part_path(const std::filesystem::path& dir, const Hash& h, FilePart part);
// 32 random lower-case hex digits + ".temp".
std::filesystem::path temp_path(const std::filesystem::path& temp_dir);
// Whether a file name is one that temp_path gives.
bool is_temp_name(std::string_view name);
}  // namespace paths

}  // namespace rovuvirod::blobstore
