// The user's protection key file.
#pragma once

#include <filesystem>

#include "rovuvirod/common/error.h"
#include "rovuvirod/crypto/aead.h"

namespace rovuvirod::platform::protect {

// Reads the key; it must be owned by this user and readable by nobody else.
common::Result<crypto::aead::Key> load_key(const std::filesystem::path& key_file);

// Reads the key, first creating it when there is none. Creation is atomic and
// never replaces a key another process made meanwhile.
common::Result<crypto::aead::Key> load_or_create_key(const std::filesystem::path& key_file);

}  // namespace rovuvirod::platform::protect
