// Blob requests on the wire: one request per bidirectional stream, answered
// on the same stream by a verified stream.
//
// A request is a type byte and a body: 0 a get (hash, range sequence), 1 a
// hash with one range spec, 8 a get whose body carries a varint length in
// front, 9 a get of several hashes. Bodies of types 0, 1 and 9 run to the end
// of the stream. Everything read here is outside input: bodies are limited to
// 1 MiB, counts reserve room only where the input can hold what they claim,
// and a request is decoded whole or refused whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "rovuvirod/blobstore/hash.h"
#include "rovuvirod/blobstore/ranges.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/transport.h"

namespace rovuvirod::blobstore {

// The protocol's name where a hello announces it.
inline constexpr std::string_view kBlobsAlpn = "/kelv-bytes/4";
// Largest request body, and largest type-8 length.
inline constexpr size_t kMaxRequestSize = size_t{1} << 20;
// Hashes a get-many reserves room for before reading them.
inline constexpr size_t kMaxGetManyReserve = 32768;

// Blob offset 0 is `hash`; offset i + 1 is child i of its hash sequence.
struct GetRequest {
  Hash hash;
  ChunkRangesSeq ranges;
  friend bool operator==(const GetRequest&, const GetRequest&) = default;
};

// A range spec as it travels: the first boundary, then the differences.
struct RangeSpec {
  std::vector<uint64_t> values;
  // The set the values describe; overlapping or unsorted values still make
  // a valid set (every run is added by union).
  ChunkRanges to_ranges() const;
  friend bool operator==(const RangeSpec&, const RangeSpec&) = default;
};

struct RangeSpecRequest {
  Hash hash;
  RangeSpec ranges;
  friend bool operator==(const RangeSpecRequest&, const RangeSpecRequest&) = default;
};

// Blob offset i is hashes[i].
struct GetManyRequest {
  std::vector<Hash> hashes;
  ChunkRangesSeq ranges;
  friend bool operator==(const GetManyRequest&, const GetManyRequest&) = default;
};

struct BlobRequest {
  enum class Type : uint8_t { get = 0, range_spec = 1, get_prefixed = 8, get_many = 9 };
  Type type = Type::get;
  std::variant<GetRequest, RangeSpecRequest, GetManyRequest> body;
  friend bool operator==(const BlobRequest&, const BlobRequest&) = default;
};

namespace range_spec {
// One varint of a range spec or sequence: at most ten bytes, the tenth 0x00
// or 0x01. Fails with "unexpected end of input" or "malformed varint".
common::Result<uint64_t> read_varint(std::span<const uint8_t> in, size_t& pos);
// A varint count and that many values, in wire form.
common::Result<RangeSpec> decode_spec(std::span<const uint8_t> in, size_t& pos);
}  // namespace range_spec

namespace protocol {
// The request this system's getting side sends: type 0 and the get body.
std::vector<uint8_t> encode_get(const GetRequest& request);
// Body decoders: they read from the front and ignore what follows a whole body.
common::Result<GetRequest> decode_get(std::span<const uint8_t> body);
common::Result<RangeSpecRequest> decode_range_spec_request(std::span<const uint8_t> body);
common::Result<GetManyRequest> decode_get_many(std::span<const uint8_t> body);
}  // namespace protocol

// Reading the request from the receiving half of a stream. Failures are I/O
// errors: the end of the stream too early is out_of_range "unexpected end of
// file"; refused bytes are corrupt with the reason; the stream's own read
// failures keep their text.
namespace stream {
asio::awaitable<common::Result<uint8_t>> read_byte(platform::transport::RecvStream& in);
// Up to `limit` bytes, fewer when the stream ends first; the buffer of
// `limit` bytes is allocated before the first byte arrives.
asio::awaitable<common::Result<std::vector<uint8_t>>> read_limited(platform::transport::RecvStream& in,
                                                                   size_t limit);
// Success at the end of the stream; "unexpected data" when a byte arrives.
asio::awaitable<common::Status> expect_end(platform::transport::RecvStream& in);
// One whole request. Reads nothing past a type-8 body.
asio::awaitable<common::Result<BlobRequest>> read_request(platform::transport::RecvStream& in);
}  // namespace stream

}  // namespace rovuvirod::blobstore
