// The serving side of blob requests: one handler per request stream of a
// connection whose grant names one blob.
//
// A handler admits only a get of the granted blob alone and answers it with
// the blob's verified stream from the local store. A peer learns of every
// failure only through codes: a refused request is reset and stopped with 1
// and counts a strike (the third strike on a connection closes it with 20
// "three-strikes"); a request that cannot be read, or whose serving fails, is
// reset with 3.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/blobstore/transfer_error.h"
#include "rovuvirod/common/async/semaphore.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobstore {

// Stream codes of the serving side, and the close of the third strike.
inline constexpr platform::transport::AppCode kRequestRefusedCode = 1;
inline constexpr platform::transport::AppCode kRequestFailedCode = 3;
inline constexpr platform::transport::AppCode kThreeStrikesCode = 20;
inline constexpr std::string_view kThreeStrikesReason = "three-strikes";
// Request streams of one connection served at once.
inline constexpr size_t kRequestPermits = 4;

// Bytes of one request, on both ends: leaves are payload; sizes and parents
// are other bytes.
struct RequestCounters {
  uint64_t payload_bytes_written = 0;
  uint64_t other_bytes_written = 0;
  uint64_t payload_bytes_read = 0;
  uint64_t other_bytes_read = 0;
  friend bool operator==(const RequestCounters&, const RequestCounters&) = default;
};

// What the handlers of one connection share; made when the connection starts
// serving a grant and dropped with it.
struct ServeContext {
  std::shared_ptr<platform::transport::Connection> connection;
  StoreClient store;
  Hash granted;
  std::shared_ptr<common::async::Semaphore> permits =
      std::make_shared<common::async::Semaphore>(kRequestPermits);
  std::shared_ptr<std::atomic<uint32_t>> refusals = std::make_shared<std::atomic<uint32_t>>(0);
};

namespace provider {

// Writes one blob section (the size, then every parent and leaf of the
// selection) as the store exports it. Neither finishes nor resets the stream.
asio::awaitable<common::Expected<void, ExportBaoError>> send_blob(const StoreClient& store, const Hash& hash,
                                                                  const ChunkRanges& ranges,
                                                                  platform::transport::SendStream& out,
                                                                  RequestCounters& counters);
// The same for items already asked of the store. An item stream that ends
// without Done fails: the section it wrote is incomplete.
asio::awaitable<common::Expected<void, ExportBaoError>> write_items(
    common::async::Receiver<EncodedItem> items, platform::transport::SendStream& out,
    RequestCounters& counters);

// Whether the grant admits the request: type 0, the granted hash, and ranges
// of exactly two entries, offset 0 with any ranges and offset 1 with none.
bool admits(const BlobRequest& request, const Hash& granted);

}  // namespace provider

namespace origin {
// The task of one request stream; its outcome is what it writes, resets,
// stops or closes.
asio::awaitable<void> serve_blob_stream(platform::transport::BiStream stream, ServeContext context);
}  // namespace origin

}  // namespace rovuvirod::blobstore
