// Elliptic-curve Diffie-Hellman on X25519 (RFC 7748), P-256 and P-384
// (SEC 1, uncompressed points), as the key exchanges of TLS 1.3 use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::crypto::ecdh {

enum class Curve : uint8_t { x25519, p256, p384 };

// Public keys: 32 bytes for X25519, 0x04 ‖ X ‖ Y for the NIST curves.
constexpr size_t public_key_size(Curve curve) {
  return curve == Curve::x25519 ? 32 : curve == Curve::p256 ? 65 : 97;
}
// Shared secrets: the X25519 output, or the x-coordinate of the shared point.
constexpr size_t shared_secret_size(Curve curve) {
  return curve == Curve::p384 ? 48 : 32;
}

// A private key of one curve. Move-only; the key material is freed (and
// wiped by the library) when the owner is destroyed.
class PrivateKey {
 public:
  static PrivateKey generate(Curve curve);
  // An X25519 private key from its 32 bytes (any value is a key).
  static PrivateKey x25519_from_bytes(std::span<const uint8_t, 32> bytes);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  Curve curve() const { return curve_; }
  std::vector<uint8_t> public_key() const;

  // The shared secret with a peer's public key. Refused: a key of the wrong
  // length or form, a point not on the curve, and an X25519 exchange whose
  // result is all zero (a small-order peer key).
  common::Result<SecretBytes> derive(std::span<const uint8_t> peer_public_key) const;

  struct Handle;

 private:
  PrivateKey(Curve curve, std::unique_ptr<Handle> handle);
  Curve curve_;
  std::unique_ptr<Handle> handle_;
};

}  // namespace rovuvirod::crypto::ecdh
