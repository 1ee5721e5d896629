// The Windows system error code (ERROR_*) that stands for an errno, for the
// layers that answer their callers in Windows codes; each wraps it in its own
// form (a plain code, an HRESULT, a storage HRESULT).
//
// There is one map. A layer whose callers were promised another code for an
// errno says so with its own exceptions, next to the conversion that applies
// them, and names the code for an errno the map has none for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace rovuvirod::common {

// None for an errno with no counterpart (and for 0).
std::optional<uint32_t> windows_error_from_errno(int err);

// An errno that a layer answers with another code than the map's.
struct WindowsErrorException {
  int err;
  uint32_t code;
};

// The exception that names `err`, else the map's code, else `fallback`.
uint32_t windows_error_from_errno(int err, std::span<const WindowsErrorException> exceptions,
                                  uint32_t fallback);

}  // namespace rovuvirod::common
