// The process-wide TLS settings of the desktop program: the key-exchange
// groups every TLS connection it makes offers, in order, with the hybrid
// post-quantum group first. Installed once, before anything else runs; the
// code that builds a TLS context for the desktop applies default_groups().
// The hybrid group's implementation is the transport layer's; OpenSSL offers
// it once that layer's provider is loaded.
#pragma once

#include <span>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::tls {

inline constexpr std::string_view kHybridGroup = "X25519MLKEM768";
inline constexpr uint16_t kHybridGroupCode = 0x11EC;

// The library's default groups, in its order.
inline constexpr std::string_view kLibraryGroups[] = {"X25519", "secp256r1", "secp384r1"};

// Installs the hybrid group followed by the library's groups as the process
// default. Fails when a default was installed before.
common::Status install_default_provider();

// The installed group order; empty before the installation.
std::span<const std::string_view> default_groups();

}  // namespace rovuvirod::desktop::tls
