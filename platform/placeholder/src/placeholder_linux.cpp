/*
 * Stores the placeholder bits as a four-byte extended attribute and reads them back, both without
 * following a symbolic link.
 */
#include <sys/xattr.h>

#include <cerrno>

#include "rovuvirod/platform/placeholder.h"

namespace rovuvirod::platform::placeholder {

common::Result<uint32_t> read_mark(const std::filesystem::path& path) {
  unsigned char value[4];
  // A longer value does not fit and gives ERANGE; a shorter one, even an empty one, returns its
  // smaller length and is caught below.
  ssize_t n = ::lgetxattr(path.c_str(), kPlaceholderAttribute, value, sizeof value);
  if (n < 0) {
    // ENODATA: no mark; ENOTSUP: a file system without user attributes has none.
    if (errno == ENODATA || errno == ENOTSUP) return 0u;
    if (errno == ERANGE)
      return common::fail(common::ErrorKind::corrupt, "placeholder mark too long: " + path.string());
    return std::unexpected(common::os_error("read placeholder mark of " + path.string(), errno));
  }
  if (n != sizeof value)
    return common::fail(common::ErrorKind::corrupt, "placeholder mark of the wrong size: " + path.string());
  // Bytes 80 00 40 00 give 0x400080. Widening before the shift keeps the top byte out of a signed
  // int's sign bit.
  return uint32_t{value[0]} | uint32_t{value[1]} << 8 | uint32_t{value[2]} << 16 | uint32_t{value[3]} << 24;
}

common::Status write_mark(const std::filesystem::path& path, uint32_t bits) {
  const unsigned char value[4] = {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
                                  static_cast<unsigned char>(bits >> 16),
                                  static_cast<unsigned char>(bits >> 24)};
  // Flags of 0 create the mark or replace an existing one.
  if (::lsetxattr(path.c_str(), kPlaceholderAttribute, value, sizeof value, 0) != 0)
    return std::unexpected(common::os_error("set placeholder mark of " + path.string(), errno));
  return {};
}

}  // namespace rovuvirod::platform::placeholder
