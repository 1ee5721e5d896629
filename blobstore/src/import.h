// Import tasks: bytes in memory, a file by path, a stream of byte chunks.
// Each places the data, hashes it with its outboard in one pass and hands an
// ImportEntry to the store actor's finish step.
#pragma once

#include <memory>

#include "commands.h"
#include "context.h"

namespace rovuvirod::blobstore::import {

asio::awaitable<void> import_bytes(cmd::ImportBytes c, std::shared_ptr<StoreContext> ctx);
asio::awaitable<void> import_path(cmd::ImportPath c, std::shared_ptr<StoreContext> ctx);
asio::awaitable<void> import_byte_stream(cmd::ImportByteStream c, std::shared_ptr<StoreContext> ctx);

}  // namespace rovuvirod::blobstore::import
