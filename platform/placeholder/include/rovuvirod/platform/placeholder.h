// The placeholder mark: how a file of the file-streaming share says that it is
// a cloud placeholder, in place of the file attributes that Windows keeps for
// Cloud Files placeholders.
//
// The mark is the extended attribute kPlaceholderAttribute, holding the file's
// placeholder attribute bits (the Windows FILE_ATTRIBUTE_* values below) as
// four bytes, little-endian. The file-streaming layer sets and updates it; the
// connector reads it to tell dataless files. Reading the mark never opens the
// file, so it never triggers a fetch of the content. An unmarked file has no
// placeholder bits.
#pragma once

#include <cstdint>
#include <filesystem>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::placeholder {

inline constexpr char kPlaceholderAttribute[] = "user.rovuvirod.placeholder";

// The content is not on the disk.
inline constexpr uint32_t kAttributeOffline = 0x1000;
// Reading the content fetches it from the cloud first.
inline constexpr uint32_t kAttributeRecallOnDataAccess = 0x400000;

// Whether bits describe a file whose content is not on the disk.
constexpr bool is_dataless(uint32_t bits) {
  return (bits & (kAttributeOffline | kAttributeRecallOnDataAccess)) != 0;
}

// The bits of the mark on `path` itself (a symbolic link is not followed); 0
// when the file has no mark. A missing file or a refused read is an error; so
// is a mark of the wrong size (corrupt).
common::Result<uint32_t> read_mark(const std::filesystem::path& path);

// Sets the mark on `path` to `bits`.
common::Status write_mark(const std::filesystem::path& path, uint32_t bits);

}  // namespace rovuvirod::platform::placeholder
