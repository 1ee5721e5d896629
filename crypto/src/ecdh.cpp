/*
 * Generates or imports elliptic-curve private keys, exports their public halves and derives shared
 * secrets through OpenSSL, for X25519, P-256 and P-384. X25519 goes through the raw-key calls and
 * the two NIST curves through named parameters, which is why most methods branch on the curve.
 * derive first turns the peer's bytes into a key with peer_key, then runs the agreement against
 * the key held in the Handle. Bad peer input comes back as an error result, while failures on our
 * own keys trip a check.
 */
#include "rovuvirod/crypto/ecdh.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <string>

#include "openssl_util.h"

namespace rovuvirod::crypto::ecdh {
namespace {

using common::ErrorKind;
using common::fail;

// Any curve other than P-256 yields P-384, so callers must have dealt with X25519 first.
const char* group_name(Curve curve) {
  return curve == Curve::p256 ? "P-256" : "P-384";
}

const char* curve_name(Curve curve) {
  switch (curve) {
    case Curve::x25519:
      return "X25519";
    case Curve::p256:
      return "P-256";
    case Curve::p384:
      return "P-384";
  }
  return "?";
}

// The peer's public key as an OpenSSL key, checked for length and form; the
// point itself is checked by the derivation.
common::Result<detail::Pkey> peer_key(Curve curve, std::span<const uint8_t> bytes) {
  const std::string name = curve_name(curve);
  // The exact length is settled before anything else, so the read of bytes[0] below cannot run
  // into an empty span.
  if (bytes.size() != public_key_size(curve)) {
    return fail(ErrorKind::invalid_argument, name + " public key of " + std::to_string(bytes.size()) +
                                                 " bytes, expected " +
                                                 std::to_string(public_key_size(curve)));
  }
  if (curve == Curve::x25519) {
    detail::Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
    if (!key) return fail(ErrorKind::invalid_argument, "X25519 public key refused");
    return key;
  }
  // The leading 0x04 marks an uncompressed point: for P-256, 1 + 32 + 32 = 65 bytes. Hybrid
  // encodings have the same length but start with 0x06 or 0x07, so the length check alone would
  // let them through.
  if (bytes[0] != 0x04)
    return fail(ErrorKind::invalid_argument, name + " public key is not an uncompressed point");
  // The constructors take non-const pointers, hence the casts; the import just reads the data. A
  // size of 0 makes OpenSSL measure the string itself. The array borrows the peer's bytes, which
  // must outlive the import.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group_name(curve)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(bytes.data()),
                                        bytes.size()),
      OSSL_PARAM_construct_end()};
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    // Takes the failure off this thread's OpenSSL error queue, so that a later call does not find
    // it there and mistake it for its own.
    ERR_clear_error();
    return fail(ErrorKind::invalid_argument, name + " public key is not a point on the curve");
  }
  return detail::Pkey(raw);
}

}  // namespace

struct PrivateKey::Handle {
  detail::Pkey key;
};

PrivateKey::PrivateKey(Curve curve, std::unique_ptr<Handle> handle)
    : curve_(curve), handle_(std::move(handle)) {}
// The moves and the destructor are defaulted here, after Handle is complete, because unique_ptr
// needs the full type to delete it.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

PrivateKey PrivateKey::generate(Curve curve) {
  EVP_PKEY* raw = curve == Curve::x25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group_name(curve));
  ROVU_CHECK(raw != nullptr, "elliptic-curve key generation failed");
  return PrivateKey(curve, std::make_unique<Handle>(Handle{detail::Pkey(raw)}));
}

PrivateKey PrivateKey::x25519_from_bytes(std::span<const uint8_t, 32> bytes) {
  detail::Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()));
  ROVU_CHECK(key != nullptr, "X25519 key set-up failed");
  return PrivateKey(Curve::x25519, std::make_unique<Handle>(Handle{std::move(key)}));
}

std::vector<uint8_t> PrivateKey::public_key() const {
  std::vector<uint8_t> out(public_key_size(curve_));
  size_t len = 0;
  if (curve_ == Curve::x25519) {
    // For the raw export len goes in as the buffer's capacity and comes out as the bytes written;
    // the EC call takes the capacity separately.
    len = out.size();
    ROVU_CHECK(EVP_PKEY_get_raw_public_key(handle_->key.get(), out.data(), &len) == 1,
               "X25519 export failed");
  } else {
    ROVU_CHECK(EVP_PKEY_get_octet_string_param(handle_->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                               out.data(), out.size(), &len) == 1,
               "EC public key export failed");
  }
  // peer_key accepts EC points in the 0x04 form alone, so an export in another form would be
  // refused by the other side.
  ROVU_CHECK(len == out.size() && (curve_ == Curve::x25519 || out[0] == 0x04), "unexpected public key form");
  return out;
}

common::Result<SecretBytes> PrivateKey::derive(std::span<const uint8_t> peer_public_key) const {
  const auto peer = ROVU_TRY(peer_key(curve_, peer_public_key));
  detail::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, handle_->key.get(), nullptr));
  SecretBytes secret(shared_secret_size(curve_));
  size_t len = secret.size();
  // The final 1 asks OpenSSL to validate the peer key. For X25519 the derivation itself fails when
  // the result is all zeros, as it is for low-order peer points.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != secret.size()) {
    ERR_clear_error();
    return fail(ErrorKind::invalid_argument,
                std::string(curve_name(curve_)) + " key agreement refused the peer key");
  }
  return secret;
}

}  // namespace rovuvirod::crypto::ecdh
