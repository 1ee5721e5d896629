// Data protection for the current user on this machine, in place of the
// platform's user data protection: a blob that only the same user on the same
// machine can turn back into the plain bytes.
//
// A blob is a version byte (1) and an XChaCha20-Poly1305 box sealed with the
// user's protection key; the user and the machine identity are bound in as
// associated data, so a blob made for another user or on another machine
// fails to open even with the same key. The key is 32 random bytes in an
// owner-only file (0600 in a 0700 folder) under the user's local application
// data folder, created on first use.
//
// Weaker than the platform's facility: the key lies on the same disk as the
// blobs, protected only by file permissions, so anyone who can read the
// user's files (the user's own processes, root, a stolen unencrypted disk)
// can open every blob.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/secret.h"

namespace rovuvirod::platform::protect {

// Whose and where blobs are made and opened.
struct Scope {
  std::filesystem::path key_file;  // the user's protection key
  std::string user;                // the user's identity (the uid in decimal)
  std::string machine;             // the machine's identity (its machine id)
};

// The scope of the current user on this machine.
common::Result<Scope> current_scope();

// Seals `plain` for the scope, creating the key file when there is none.
common::Result<std::vector<uint8_t>> protect(const Scope& scope, std::span<const uint8_t> plain);

// Opens a blob of the scope. A blob of another user, machine or key, or a
// damaged one, is ErrorKind::corrupt; a missing key file is not_found; a key
// file that others may read is permission_denied.
common::Result<crypto::SecretBytes> unprotect(const Scope& scope, std::span<const uint8_t> blob);

}  // namespace rovuvirod::platform::protect
