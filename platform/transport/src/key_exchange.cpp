/*
 * Makes, answers and completes hybrid key shares, in which a classical curve and ML-KEM each add a
 * half to one secret. The client calls generate_share, sends the share that the PendingShare holds
 * and feeds the server's reply to complete; the server does its whole part in one answer_share
 * call. Both sides take the order of the halves and the expected lengths from the same Hybrid
 * record, so their joined secrets agree. The rest turns group codes into names and exports keying
 * material of a connection under a fixed label.
 */
#include "rovuvirod/platform/key_exchange.h"

#include <fmt/format.h>

#include "rovuvirod/platform/transport.h"

namespace rovuvirod::platform::transport::key_exchange {

using common::ErrorKind;
using common::fail;
using crypto::SecretBytes;
using crypto::ecdh::Curve;
using crypto::mlkem::ParameterSet;

// The length is that of the classical half alone: 32 bytes for an X25519 key and 97 for an
// uncompressed P-384 point, one format byte plus two coordinates of 48. The flag after it says
// whether the classical half leads: ML-KEM leads in this group, the curve in the next.
const Hybrid kX25519MLKEM768{kX25519MlKem768, Curve::x25519, 32, false, ParameterSet::ml_kem_768};
const Hybrid kSecP384r1MLKEM1024{kSecP384r1MlKem1024, Curve::p384, 97, true, ParameterSet::ml_kem_1024};

namespace {

std::string_view curve_text(Curve curve) {
  switch (curve) {
    case Curve::x25519:
      return "X25519";
    case Curve::p256:
      return "secp256r1";
    case Curve::p384:
      return "secp384r1";
  }
  return "?";
}

// The combined secret, classical part first when the group says so.
SecretBytes join_secret(bool classical_first, crypto::ByteView classical, crypto::ByteView mlkem) {
  // The halves are joined as they are, with no hashing here. For X25519MLKEM768 the 32 bytes from
  // ML-KEM land at offset 0 and the 32 from X25519 at offset 32. Another order on one side would
  // give the peers different secrets.
  SecretBytes out(classical.size() + mlkem.size());
  auto first = classical_first ? classical : mlkem;
  auto second = classical_first ? mlkem : classical;
  std::copy(first.begin(), first.end(), out.data());
  std::copy(second.begin(), second.end(), out.data() + first.size());
  return out;
}

}  // namespace

// Null for a code that is neither hybrid, so callers must test the result.
const Hybrid* find_hybrid(uint16_t code) {
  if (code == kX25519MlKem768) return &kX25519MLKEM768;
  if (code == kSecP384r1MlKem1024) return &kSecP384r1MLKEM1024;
  return nullptr;
}

std::string to_string(const Hybrid& group) {
  return fmt::format(
      "Hybrid {{ name: {}, classical: {}, classical_share_len: {}, classical_first: {}, mlkem: {} }}",
      group_name(group.name).value_or("?"), curve_text(group.classical), group.classical_share_len,
      group.classical_first, group.mlkem == ParameterSet::ml_kem_768 ? "MLKEM768" : "MLKEM1024");
}

std::vector<uint8_t> join_parts(bool classical_first, std::span<const uint8_t> classical,
                                std::span<const uint8_t> mlkem) {
  std::vector<uint8_t> out;
  out.reserve(classical.size() + mlkem.size());
  auto first = classical_first ? classical : mlkem;
  auto second = classical_first ? mlkem : classical;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// The exact length is checked first, since first() and subspan() need ranges that fit. A client
// share of X25519MLKEM768 is 1184 + 32 = 1216 bytes with ML-KEM first, so its classical half is
// bytes 1184 to 1215. The halves returned are views into `share`, which must outlive them.
common::Result<SplitShare> split_share(std::span<const uint8_t> share, size_t classical_share_len,
                                       bool classical_first, size_t mlkem_len) {
  if (share.size() != classical_share_len + mlkem_len) {
    return fail(ErrorKind::invalid_argument, fmt::format("invalid key share: {} bytes, expected {}",
                                                         share.size(), classical_share_len + mlkem_len));
  }
  if (classical_first)
    return SplitShare{share.first(classical_share_len), share.subspan(classical_share_len)};
  return SplitShare{share.subspan(mlkem_len), share.first(mlkem_len)};
}

// share_ reads the member classical_, because the parameter has been moved from by then; the
// member must be initialised before share_. Just the decapsulation key is moved out of `kem`, so
// its encapsulation key can still be read. `group` is kept as a pointer and must outlive the
// object.
PendingShare::PendingShare(const Hybrid& group, crypto::ecdh::PrivateKey classical,
                           crypto::mlkem::KeyPair kem)
    : group_(&group),
      classical_(std::move(classical)),
      decapsulation_key_(std::move(kem.decapsulation_key)),
      share_(join_parts(group.classical_first, classical_.public_key(), kem.encapsulation_key)) {}

common::Result<SecretBytes> PendingShare::complete(std::span<const uint8_t> server_share) const {
  // The server's ML-KEM half is a ciphertext, not a key, so its length differs from the one the
  // client sent: 1088 bytes against 1184 for ML-KEM-768.
  const auto sizes = crypto::mlkem::sizes(group_->mlkem);
  auto parts = ROVU_TRY(
      split_share(server_share, group_->classical_share_len, group_->classical_first, sizes.ciphertext));
  SecretBytes classical = ROVU_TRY(classical_.derive(parts.classical));
  auto kem = ROVU_TRY(crypto::mlkem::decapsulate(group_->mlkem, decapsulation_key_.span(), parts.mlkem));
  return join_secret(group_->classical_first, classical.span(), kem.span());
}

common::Result<PendingShare> generate_share(const Hybrid& group) {
  return PendingShare(group, crypto::ecdh::PrivateKey::generate(group.classical),
                      crypto::mlkem::generate(group.mlkem));
}

PendingShare pending_share_for_test(const Hybrid& group, crypto::ecdh::PrivateKey classical,
                                    crypto::mlkem::KeyPair kem) {
  return PendingShare(group, std::move(classical), std::move(kem));
}

common::Result<ServerAnswer> answer_share(const Hybrid& group, std::span<const uint8_t> client_share) {
  const auto sizes = crypto::mlkem::sizes(group.mlkem);
  auto parts = ROVU_TRY(
      split_share(client_share, group.classical_share_len, group.classical_first, sizes.encapsulation_key));
  // The client's key is checked before it is used, and our classical key is made after that, so a
  // malformed ML-KEM half costs no key generation.
  if (auto ok = crypto::mlkem::check_encapsulation_key(group.mlkem, parts.mlkem); !ok) {
    return fail(ErrorKind::invalid_argument, "invalid key share: " + ok.error().message);
  }
  auto kem = ROVU_TRY(crypto::mlkem::encapsulate(group.mlkem, parts.mlkem));
  auto ours = crypto::ecdh::PrivateKey::generate(group.classical);
  SecretBytes classical = ROVU_TRY(ours.derive(parts.classical));
  return ServerAnswer{group.name, join_parts(group.classical_first, ours.public_key(), kem.ciphertext),
                      join_secret(group.classical_first, classical.span(), kem.shared_secret.span())};
}

std::optional<std::string> group_name(std::optional<uint16_t> code) {
  if (!code) return std::nullopt;
  switch (*code) {
    case 0x0017:
      return "secp256r1";
    case 0x0018:
      return "secp384r1";
    case 0x0019:
      return "secp521r1";
    case 0x001D:
      return "X25519";
    case 0x001E:
      return "X448";
    case 0x0100:
      return "FFDHE2048";
    case 0x0101:
      return "FFDHE3072";
    case 0x0102:
      return "FFDHE4096";
    case 0x0103:
      return "FFDHE6144";
    case 0x0104:
      return "FFDHE8192";
    case 0x0200:
      return "MLKEM512";
    case 0x0201:
      return "MLKEM768";
    case 0x0202:
      return "MLKEM1024";
    case 0x11EB:
      return "secp256r1MLKEM768";
    case 0x11EC:
      return "X25519MLKEM768";
    case 0x11ED:
      return "SecP384r1MLKEM1024";
  }
  // A code without a name still gives readable text: 0x2a becomes "0x002a".
  return fmt::format("0x{:04x}", *code);
}

bool is_post_quantum(std::optional<uint16_t> code) {
  return code == kSecP384r1MlKem1024;
}

std::optional<uint16_t> negotiated_group(const Connection& connection) {
  return connection.key_exchange_group();
}

common::Result<std::array<uint8_t, 32>> export_identity_binding(const Connection& connection) {
  std::span<const uint8_t> label(reinterpret_cast<const uint8_t*>(kIdentityBindingLabel.data()),
                                 kIdentityBindingLabel.size());
  auto bytes = ROVU_TRY(connection.export_keying_material(label, {}, 32));
  // Any other length must stop here, because the copy below writes into exactly 32 bytes.
  if (bytes.size() != 32) return fail(ErrorKind::internal, "keying material export gave a short result");
  std::array<uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  // Clears the heap copy of the secret, which would otherwise stay behind in freed memory.
  crypto::wipe(bytes);
  return out;
}

}  // namespace rovuvirod::platform::transport::key_exchange
