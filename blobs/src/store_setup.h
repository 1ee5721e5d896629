// The blob store under the service's store directory: its options, opening
// it, and the probe of whether the volume under it can clone file blocks.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "rovuvirod/blobstore/store.h"

namespace rovuvirod::blobs::store_setup {

enum class CloneCapability : uint8_t { capable, not_capable, undetermined };

// data/ and temp/ beneath the store directory, 16 KiB inline limits, batches
// of one command within 1 ms, garbage collection every 60 s.
blobstore::StoreOptions store_options(const std::filesystem::path& store_dir);

// Creates the store directory (owner-only, with missing parents) and opens
// the store in it; `gc`, when given, replaces the collection setting (tests).
// `on_stopped` hears, once, that the store can serve no more.
common::Result<std::unique_ptr<blobstore::Store>> open_store(
    const std::filesystem::path& store_dir, std::optional<blobstore::GcOptions> gc = {},
    std::function<void(const std::string& why)> on_stopped = {});

// Clones a scratch file into another beside the store (FICLONE): capable
// when the file system shares the blocks, not capable when it says it cannot,
// undetermined (with one warning) when the probe itself fails.
CloneCapability probe_clone_capability(const std::filesystem::path& store_dir);

}  // namespace rovuvirod::blobs::store_setup
