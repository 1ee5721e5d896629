#include "rovuvirod/common/error.h"
#include "rovuvirod/common/fatal_hook.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace rovuvirod::common {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_argument: return "invalid_argument";
    case ErrorKind::not_found: return "not_found";
    case ErrorKind::already_exists: return "already_exists";
    case ErrorKind::permission_denied: return "permission_denied";
    case ErrorKind::unavailable: return "unavailable";
    case ErrorKind::timeout: return "timeout";
    case ErrorKind::cancelled: return "cancelled";
    case ErrorKind::resource_exhausted: return "resource_exhausted";
    case ErrorKind::out_of_range: return "out_of_range";
    case ErrorKind::corrupt: return "corrupt";
    case ErrorKind::io: return "io";
    case ErrorKind::unsupported: return "unsupported";
    case ErrorKind::internal: return "internal";
  }
  return "internal";
}

WireError to_wire(const Error& error) {
  return WireError{std::string(kind_name(error.kind)), error.message};
}

std::string describe(const Error& error) {
  std::string out(kind_name(error.kind));
  out += ": ";
  out += error.message;
  return out;
}

ErrorKind kind_from_errno(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return ErrorKind::not_found;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::already_exists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::permission_denied;
    case EAGAIN:
    case EINTR:
    case EBUSY:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENETUNREACH:
    case EHOSTUNREACH: return ErrorKind::unavailable;
    case ETIMEDOUT: return ErrorKind::timeout;
    case ECANCELED: return ErrorKind::cancelled;
    case ENOSPC:
    case EDQUOT:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EFBIG: return ErrorKind::resource_exhausted;
    case EINVAL:
    case ENAMETOOLONG:
    case EISDIR:
    case ELOOP:
    case EBADF: return ErrorKind::invalid_argument;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::unsupported;
    default: return ErrorKind::io;
  }
}

std::string os_text(int err) {
  std::string text = std::strerror(err);
  text += " (os error ";
  text += std::to_string(err);
  text += ')';
  return text;
}

Error os_error(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += os_text(err);
  return Error{kind_from_errno(err), std::move(message)};
}

namespace {
FatalHook fatal_hook = nullptr;
}

void set_fatal_hook(FatalHook hook) { fatal_hook = hook; }

void fatal(std::string_view message, const char* file, int line) {
  std::fprintf(stderr, "fatal: %.*s (%s:%d)\n", static_cast<int>(message.size()), message.data(), file, line);
  std::fflush(stderr);
  if (fatal_hook) fatal_hook(message, file, line);
  std::abort();
}

}  // namespace rovuvirod::common
