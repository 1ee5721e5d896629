// The getting side of blob requests: the get that asks a peer for ranges and
// reads its answer into the store.
//
// A get asks for its ranges on a fresh stream, reads the answer blob by blob
// through the verified-stream decoder and hands every verified parent and
// leaf to the store before it reads the next one. A get that fails therefore
// leaves what it verified in the store, and the next request for the same
// content (remote::missing_request of remote.h) asks only for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <asio/awaitable.hpp>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/protocol.h"
#include "rovuvirod/blobstore/provider.h"
#include "rovuvirod/blobstore/transfer_error.h"
#include "rovuvirod/common/async/channel.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobstore {

struct Stats {
  RequestCounters counters;
  std::chrono::nanoseconds elapsed{0};
};

// What a running get reports: progress (the request's payload bytes read so
// far), then one Done or Error.
struct GetProgressItem {
  struct Progress {
    uint64_t payload_bytes_read;
  };
  struct Done {
    Stats stats;
  };
  struct Error {
    GetError error;
  };
  std::variant<Progress, Done, Error> v;
};

inline constexpr size_t kGetProgressCapacity = 64;

// The items of a get and the get itself, which does nothing until awaited.
// The get ends after sending its final item.
struct GetProgress {
  common::async::Receiver<GetProgressItem> items;
  asio::awaitable<void> run;
};

namespace remote {

GetProgress fetch_blob(std::shared_ptr<platform::transport::Connection> connection, GetRequest request,
                       StoreClient store);

}  // namespace remote

namespace get {

// Where read_blob_stream reports and counts.
struct Sink {
  common::async::Sender<GetProgressItem>& progress;
  RequestCounters& counters;
};

// Reads one blob section into the store: the size, then every item of the
// selection, each verified against `hash`, reported to the progress sink and
// handed to the store's import; verified items go on in runs, always before
// the next read waits and before a failure is returned.
asio::awaitable<common::Expected<void, GetError>> read_blob_stream(platform::transport::RecvStream& in,
                                                                   const Hash& hash,
                                                                   const ChunkRanges& ranges,
                                                                   const StoreClient& store, Sink sink);

}  // namespace get

}  // namespace rovuvirod::blobstore
