// The Windows system error code (ERROR_*) that stands for an errno, for the
// layers that answer their callers in Windows codes; each wraps it in its own
// form (a plain code, an HRESULT, a storage HRESULT).
#pragma once

#include <cstdint>
#include <optional>

namespace rovuvirod::common {

// None for an errno with no counterpart (and for 0).
std::optional<uint32_t> windows_error_from_errno(int err);

}  // namespace rovuvirod::common
