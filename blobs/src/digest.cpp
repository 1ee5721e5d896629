#include "digest.h"

#include <algorithm>

#include <openssl/evp.h>
#include <xxhash.h>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobs::digest {

struct StreamDigest::State {
  State(peer_wire::Digest::Kind kind, size_t hex_length) : wide(hex_length == 32) {
    if (kind == peer_wire::Digest::Kind::md5) {
      md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    } else {
      xxh = XXH3_createState();
      if (wide) {
        XXH3_128bits_reset(xxh);
      } else {
        XXH3_64bits_reset(xxh);
      }
    }
  }
  ~State() {
    if (md) EVP_MD_CTX_free(md);
    if (xxh) XXH3_freeState(xxh);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  bool wide;
  EVP_MD_CTX* md = nullptr;
  XXH3_state_t* xxh = nullptr;
};

StreamDigest::StreamDigest(peer_wire::Digest::Kind kind, size_t hex_length)
    : state_(std::make_unique<State>(kind, hex_length)) {}
StreamDigest::~StreamDigest() = default;
StreamDigest::StreamDigest(StreamDigest&&) noexcept = default;
StreamDigest& StreamDigest::operator=(StreamDigest&&) noexcept = default;

void StreamDigest::update(std::span<const uint8_t> b) {
  State& s = *state_;
  if (s.md) {
    EVP_DigestUpdate(s.md, b.data(), b.size());
  } else if (s.wide) {
    XXH3_128bits_update(s.xxh, b.data(), b.size());
  } else {
    XXH3_64bits_update(s.xxh, b.data(), b.size());
  }
}

std::string StreamDigest::hex() const {
  const State& s = *state_;
  if (s.md) {
    // The context stays usable: the final step runs on a copy.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, s.md);
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(copy, out, &n);
    EVP_MD_CTX_free(copy);
    return common::hex_encode(std::span<const uint8_t>(out, n));
  }
  if (s.wide) {
    XXH128_canonical_t c;
    XXH128_canonicalFromHash(&c, XXH3_128bits_digest(s.xxh));
    return common::hex_encode(std::span<const uint8_t>(c.digest, sizeof c.digest));
  }
  XXH64_canonical_t c;
  XXH64_canonicalFromHash(&c, XXH3_64bits_digest(s.xxh));
  return common::hex_encode(std::span<const uint8_t>(c.digest, sizeof c.digest));
}

bool is_xxh3_text(std::string_view text) {
  if (text.size() != 16 && text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::string lower_hex(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace rovuvirod::blobs::digest
