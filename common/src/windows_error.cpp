#include "rovuvirod/common/windows_error.h"

#include <cerrno>

namespace rovuvirod::common {

std::optional<uint32_t> windows_error_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return 2;  // file not found
    case ENOTDIR:
      return 3;  // path not found
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return 5;  // access denied
    case EMFILE:
    case ENFILE:
      return 4;  // too many open files
    case ENOMEM:
      return 8;  // not enough memory
    case ETXTBSY:
      return 32;  // sharing violation
    case EINVAL:
      return 87;  // invalid parameter
    case ENOSPC:
    case EDQUOT:
      return 112;  // disk full
    case ENOTEMPTY:
      return 145;  // folder not empty
    case EBUSY:
      return 170;  // busy
    case EEXIST:
      return 183;  // already exists
    case ENAMETOOLONG:
      return 206;  // file name too long
    case EIO:
      return 1117;  // I/O device error
    case ELOOP:
      return 1921;  // the name cannot be resolved
    default:
      return std::nullopt;
  }
}

uint32_t windows_error_from_errno(int err, std::span<const WindowsErrorException> exceptions,
                                  uint32_t fallback) {
  for (const WindowsErrorException& e : exceptions)
    if (e.err == err) return e.code;
  return windows_error_from_errno(err).value_or(fallback);
}

}  // namespace rovuvirod::common
