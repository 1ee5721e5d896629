// What the store holds of a request: the root's bitfield and, for hash
// sequences, the locally known children and their bitfields; and the
// questions asked of that answer (bytes present, complete, what is missing).
#pragma once

#include <map>
#include <memory>
#include <optional>

#include "rovuvirod/blobstore/api.h"
#include "rovuvirod/blobstore/protocol.h"

namespace rovuvirod::blobstore::remote {

struct ChildrenInfo {
  std::map<uint64_t, Hash> hash_seq;  // child index -> hash, known and requested
  std::map<Hash, Bitfield> bitfields;
};

// A snapshot; later changes of the store are not reflected.
struct LocalInfo {
  std::shared_ptr<const GetRequest> request;
  Bitfield bitfield;
  std::optional<ChildrenInfo> children;
};

// Raw content asks for every chunk of the root; HashSeq for every chunk of
// every blob. An observe failure is the error.
asio::awaitable<Result<LocalInfo>> get_local_info(const StoreClient& c, HashAndFormat content);
uint64_t local_bytes(const LocalInfo& info);
bool local_is_complete(const LocalInfo& info);
GetRequest missing_request(const LocalInfo& info);

}  // namespace rovuvirod::blobstore::remote
