#include "updater/minisign.h"

#include <sodium.h>

#include <vector>

#include "rovuvirod/common/encoding.h"
#include "rovuvirod/crypto/ed25519.h"

namespace rovuvirod::desktop::updater::minisign {
namespace {

// A refused input: what was wrong with it.
std::unexpected<common::Error> Fail(std::string text) {
  return common::fail(common::ErrorKind::corrupt, std::move(text));
}
constexpr std::size_t kMaxText = 8192;

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? lf : lf - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

common::Result<PublicKey> parse_public_key(std::string_view text) {
  if (text.size() > kMaxText) return Fail("public key too large");
  const auto lines = lines_of(text);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: "))
    return Fail("not a minisign public key");
  auto bytes = common::base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42) return Fail("public key is not 42 bytes of base64");
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return Fail("unsupported public key algorithm");
  PublicKey key;
  std::copy(bytes->begin() + 2, bytes->begin() + 10, key.key_id.begin());
  std::copy(bytes->begin() + 10, bytes->end(), key.key.begin());
  return key;
}

common::Status verify(const PublicKey& key, std::string_view signature_text, std::span<const uint8_t> data) {
  if (signature_text.size() > kMaxText) return Fail("signature too large");
  const auto lines = lines_of(signature_text);
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment: ") ||
      !lines[2].starts_with("trusted comment: "))
    return Fail("not a minisign signature");
  auto sig = common::base64_decode(lines[1]);
  if (!sig || sig->size() != 74) return Fail("signature is not 74 bytes of base64");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  const bool legacy = (*sig)[0] == 'E' && (*sig)[1] == 'd';
  if (!prehashed && !legacy) return Fail("unsupported signature algorithm");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return Fail("signed by another key");
  const std::span<const uint8_t> signature(sig->data() + 10, 64);
  bool good = false;
  if (prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    good = crypto::ed25519::verify(key.key, digest, signature);
  } else {
    good = crypto::ed25519::verify(key.key, data, signature);
  }
  if (!good) return Fail("signature does not match");
  auto global = common::base64_decode(lines[3]);
  if (!global || global->size() != 64) return Fail("global signature is not 64 bytes of base64");
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  std::vector<uint8_t> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  if (!crypto::ed25519::verify(key.key, covered, *global)) return Fail("trusted comment does not match");
  return {};
}

}  // namespace rovuvirod::desktop::updater::minisign
