// The post-quantum hybrid key-exchange groups of the endpoint's TLS 1.3, and
// the identity binding exported from a connection's TLS session.
//
// A hybrid group joins a classical elliptic-curve exchange with an ML-KEM
// encapsulation; shares and secrets are the two parts concatenated in the
// group's order:
//   X25519MLKEM768 (0x11EC): client share ek(1184) ‖ X25519(32) = 1216 bytes,
//     server share ct(1088) ‖ X25519(32) = 1120, secret ML-KEM ‖ X25519 = 64;
//   SecP384r1MLKEM1024 (0x11ED): client share P-384 point(97) ‖ ek(1568) = 1665,
//     server share P-384 point(97) ‖ ct(1568) = 1665, secret ECDH(48) ‖ ML-KEM = 80.
// The TLS library reaches these through an OpenSSL provider of our own
// (kem_provider.h); the functions here are that provider's arithmetic and the
// names the service reports.
//
// Only SecP384r1MLKEM1024 counts as post-quantum for binding identities to a
// connection; X25519MLKEM768, though hybrid, does not.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/ecdh.h"
#include "rovuvirod/crypto/mlkem.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::platform::transport {
class Connection;
}

namespace rovuvirod::platform::transport::key_exchange {

// TLS named-group code points.
inline constexpr uint16_t kSecp256r1 = 0x0017;
inline constexpr uint16_t kSecp384r1 = 0x0018;
inline constexpr uint16_t kX25519 = 0x001D;
inline constexpr uint16_t kX25519MlKem768 = 0x11EC;
inline constexpr uint16_t kSecP384r1MlKem1024 = 0x11ED;

// The endpoint's offer, in preference order.
inline constexpr std::array<uint16_t, 5> kDefaultOffer = {kSecP384r1MlKem1024, kX25519MlKem768, kSecp384r1,
                                                          kX25519, kSecp256r1};

// One hybrid group. Immutable and shared by every handshake.
struct Hybrid {
  uint16_t name;
  crypto::ecdh::Curve classical;
  size_t classical_share_len;
  bool classical_first;
  crypto::mlkem::ParameterSet mlkem;
};

extern const Hybrid kX25519MLKEM768;
extern const Hybrid kSecP384r1MLKEM1024;

// The hybrid group of a code point, or none.
const Hybrid* find_hybrid(uint16_t code);

// "Hybrid { name: X25519MLKEM768, classical: X25519, classical_share_len: 32,
// classical_first: false, mlkem: MLKEM768 }".
std::string to_string(const Hybrid& group);

// Classical part then ML-KEM part when classical_first, otherwise the reverse.
std::vector<uint8_t> join_parts(bool classical_first, std::span<const uint8_t> classical,
                                std::span<const uint8_t> mlkem);

struct SplitShare {
  std::span<const uint8_t> classical;
  std::span<const uint8_t> mlkem;
};
// The two parts of a share; fails with invalid_argument ("invalid key share:
// ...") unless the share is exactly classical_share_len + mlkem_len bytes.
common::Result<SplitShare> split_share(std::span<const uint8_t> share, size_t classical_share_len,
                                       bool classical_first, size_t mlkem_len);

// The client's state between sending its share and reading the server's:
// the classical private key and the ML-KEM decapsulation key, wiped when the
// exchange completes or the object goes. Move-only.
class PendingShare {
 public:
  PendingShare(PendingShare&&) noexcept = default;
  PendingShare& operator=(PendingShare&&) noexcept = default;

  const Hybrid& group() const { return *group_; }
  // The whole client share.
  std::span<const uint8_t> public_key() const { return share_; }
  // The combined secret from the server's share. A wrong length is an
  // invalid key share; a classical part off the curve fails as the curve
  // says; a tampered ciphertext yields an unrelated secret, not an error.
  common::Result<crypto::SecretBytes> complete(std::span<const uint8_t> server_share) const;

 private:
  friend common::Result<PendingShare> generate_share(const Hybrid&);
  friend PendingShare pending_share_for_test(const Hybrid&, crypto::ecdh::PrivateKey, crypto::mlkem::KeyPair);
  PendingShare(const Hybrid& group, crypto::ecdh::PrivateKey classical, crypto::mlkem::KeyPair kem);

  const Hybrid* group_;
  crypto::ecdh::PrivateKey classical_;
  crypto::SecretBytes decapsulation_key_;
  std::vector<uint8_t> share_;
};

// Client start: a fresh ML-KEM key pair and a fresh classical key pair.
common::Result<PendingShare> generate_share(const Hybrid& group);
// The same from given keys, so that tests can fix every input.
PendingShare pending_share_for_test(const Hybrid& group, crypto::ecdh::PrivateKey classical,
                                    crypto::mlkem::KeyPair kem);

struct ServerAnswer {
  uint16_t group;
  std::vector<uint8_t> share;
  crypto::SecretBytes secret;
};
// Server side: checks the client's share (lengths, the encapsulation key's
// modulus check, the classical point), encapsulates and answers.
common::Result<ServerAnswer> answer_share(const Hybrid& group, std::span<const uint8_t> client_share);

// The text the service reports for a negotiated group ("SecP384r1MLKEM1024",
// "X25519", "0x1234" for codes without a name), none when unknown.
std::optional<std::string> group_name(std::optional<uint16_t> code);

// Whether the connection's group binds identities: SecP384r1MLKEM1024 only.
bool is_post_quantum(std::optional<uint16_t> code);

// The negotiated group of a connection, none before its handshake data exist.
std::optional<uint16_t> negotiated_group(const Connection& connection);

// The label under which both ends export the identity binding: 35 ASCII
// bytes, the same in every program of the system.
inline constexpr std::string_view kIdentityBindingLabel = "rovuvirod/identity-binding/tls13/v1";
static_assert(kIdentityBindingLabel.size() == 35);

// 32 bytes of keying material under the identity-binding label and an empty
// context; both ends of one connection get the same bytes.
common::Result<std::array<uint8_t, 32>> export_identity_binding(const Connection& connection);

}  // namespace rovuvirod::platform::transport::key_exchange
