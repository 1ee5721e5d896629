// Package signatures in the minisign format (Ed25519): the public key file
// and the signature file as texts, verified over the package bytes. Both
// signature algorithms are read: "ED" signs the BLAKE2b-512 digest of the
// package (prehashed), "Ed" the package itself (legacy). The trusted comment
// is covered by the global signature and checked too.
//
// Key and signature texts are outside input: sizes, line counts and base64
// are checked strictly before anything is verified.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "rovuvirod/common/error.h"

namespace rovuvirod::desktop::updater::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The text of a public key file ("untrusted comment: ...", base64 line).
common::Result<PublicKey> parse_public_key(std::string_view text);

// Whether `signature_text` (a .minisig file) signs `data` under `key`; the
// error says why not.
common::Status verify(const PublicKey& key, std::string_view signature_text, std::span<const uint8_t> data);

}  // namespace rovuvirod::desktop::updater::minisign
