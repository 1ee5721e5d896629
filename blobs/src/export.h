// blob.export: a blob copied out of the store to a file on the store's own
// volume, and how much of that file's space is its own rather than shared
// with the store through block cloning.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "outcome.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::blobs {
struct ServiceState;
}

namespace rovuvirod::blobs::export_blob {

asio::awaitable<Outcome> blob_export(Json params, std::shared_ptr<ServiceState> state);

// One extent of a file's block map.
using Extent = platform::file::Extent;

// The file's extents (FS_IOC_FIEMAP), or none when the file system keeps no
// such map; a seam that tests replace.
using ExtentMap = common::Result<std::optional<std::vector<Extent>>> (*)(const platform::file::File& file);
ExtentMap& extent_map();

// Opens the existing target for writing, flushes it, and counts the bytes of
// extents that no other file shares: none when the file system cannot tell;
// a file without extents of its own counts whole.
common::Result<std::optional<uint64_t>> probe_export_volume(const std::filesystem::path& target);

// The device the path lies on (the volume serial's counterpart).
common::Result<uint64_t> volume_serial_of(const std::filesystem::path& path);

}  // namespace rovuvirod::blobs::export_blob
