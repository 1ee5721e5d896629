// An OpenSSL provider of our own that gives libssl the two hybrid groups of
// key_exchange.h as TLS 1.3 KEM groups ("TLS-GROUP" capabilities with a key
// manager and a KEM each). OpenSSL 3.0 knows neither group.
#pragma once

#include <openssl/types.h>

namespace rovuvirod::platform::transport::kem_provider {

// The provider's name inside a library context.
inline constexpr const char* kName = "rovuvirod-hybrid-kem";

// Registers the provider as built in to `libctx` and loads it. True on success.
bool load(OSSL_LIB_CTX* libctx);

}  // namespace rovuvirod::platform::transport::kem_provider
