/*
 * Turns the bytes of a request stream into a BlobRequest, and a GetRequest back into bytes.
 * read_request() takes the type byte, then collects the whole body, either by its length prefix or
 * up to the end of the stream, and only then hands it to the decoder for that type. The decoders
 * work on the complete buffer and pass one position along from field to field, so fields must be
 * read in wire order.
 */
#include "rovuvirod/blobstore/protocol.h"

#include <cstring>

#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobstore {

using common::ErrorKind;
using common::Result;

namespace {

Result<Hash> read_hash(std::span<const uint8_t> in, size_t& pos) {
  // Needs pos <= in.size(), or the unsigned subtraction would wrap and let the copy run past the
  // input.
  if (in.size() - pos < 32) return common::fail(ErrorKind::out_of_range, "unexpected end of input");
  Hash h;
  std::memcpy(h.bytes.data(), in.data() + pos, 32);
  pos += 32;
  return h;
}

common::Error invalid_data(std::string text) {
  return common::Error{ErrorKind::corrupt, std::move(text)};
}

common::Error unexpected_eof() {
  return common::Error{ErrorKind::out_of_range, "unexpected end of file"};
}

}  // namespace

namespace protocol {

std::vector<uint8_t> encode_get(const GetRequest& request) {
  std::vector<uint8_t> out;
  // One type byte, 32 hash bytes and room for a short range list; a longer list just makes the
  // vector grow.
  out.reserve(1 + 32 + 8);
  out.push_back(static_cast<uint8_t>(BlobRequest::Type::get));
  out.insert(out.end(), request.hash.bytes.begin(), request.hash.bytes.end());
  range_spec::encode(request.ranges, out);
  return out;
}

Result<GetRequest> decode_get(std::span<const uint8_t> body) {
  size_t pos = 0;
  GetRequest r;
  r.hash = ROVU_TRY(read_hash(body, pos));
  r.ranges = ROVU_TRY(range_spec::decode(body, pos));
  return r;
}

Result<RangeSpecRequest> decode_range_spec_request(std::span<const uint8_t> body) {
  size_t pos = 0;
  RangeSpecRequest r;
  r.hash = ROVU_TRY(read_hash(body, pos));
  r.ranges = ROVU_TRY(range_spec::decode_spec(body, pos));
  return r;
}

Result<GetManyRequest> decode_get_many(std::span<const uint8_t> body) {
  size_t pos = 0;
  GetManyRequest r;
  uint64_t count = ROVU_TRY(range_spec::read_varint(body, pos));
  // The count comes from the peer, so it sizes memory only when the remaining bytes could hold
  // that many items, and then only up to the cap. A false count still fails in the loop, when
  // read_hash() runs out of input.
  if (count <= body.size() - pos) r.hashes.reserve(std::min<uint64_t>(count, kMaxGetManyReserve));
  for (uint64_t i = 0; i < count; ++i) r.hashes.push_back(ROVU_TRY(read_hash(body, pos)));
  r.ranges = ROVU_TRY(range_spec::decode(body, pos));
  return r;
}

}  // namespace protocol

namespace stream {

using platform::transport::RecvStream;

asio::awaitable<Result<uint8_t>> read_byte(RecvStream& in) {
  uint8_t b = 0;
  auto n = co_await in.read(std::span(&b, 1));
  if (!n) co_return std::unexpected(n.error().to_error());
  if (*n == 0) co_return std::unexpected(unexpected_eof());
  co_return b;
}

asio::awaitable<Result<std::vector<uint8_t>>> read_limited(RecvStream& in, size_t limit) {
  std::vector<uint8_t> buf(limit);
  auto n = co_await in.read_full(buf);
  if (!n) co_return std::unexpected(n.error().to_error());
  buf.resize(*n);
  co_return buf;
}

asio::awaitable<common::Status> expect_end(RecvStream& in) {
  uint8_t b = 0;
  auto n = co_await in.read(std::span(&b, 1));
  if (!n) co_return std::unexpected(n.error().to_error());
  // Here a byte is the error and a read of zero bytes, the end of the stream, is the success.
  if (*n != 0) co_return std::unexpected(invalid_data("unexpected data"));
  co_return common::Status{};
}

asio::awaitable<Result<BlobRequest>> read_request(RecvStream& in) {
  auto type_byte = co_await read_byte(in);
  if (!type_byte) co_return std::unexpected(std::move(type_byte).error());
  // The type is a varint of one byte: a continuation bit is refused too.
  uint8_t t = *type_byte;
  if (t != 0 && t != 1 && t != 8 && t != 9) {
    co_return std::unexpected(invalid_data("failed to deserialize request type"));
  }
  BlobRequest req;
  req.type = static_cast<BlobRequest::Type>(t);
  std::vector<uint8_t> body;
  if (req.type == BlobRequest::Type::get_prefixed) {
    uint64_t len = 0;
    // Seven bits per byte, lowest first: AC 02 gives 0x2c + (2 << 7) = 300. The tenth byte is read
    // at shift 63; a further one is refused.
    for (unsigned shift = 0;; shift += 7) {
      if (shift > 63) co_return std::unexpected(invalid_data("Varint is too large for u64"));
      auto b = co_await read_byte(in);
      if (!b) co_return std::unexpected(std::move(b).error());
      len |= uint64_t{*b & 0x7fu} << shift;  // bits past 64 drop out
      if ((*b & 0x80) == 0) break;
    }
    // Checked before the read, because read_limited() allocates the full limit up front.
    if (len > kMaxRequestSize) co_return std::unexpected(invalid_data("length prefix too large"));
    auto got = co_await read_limited(in, len);
    if (!got) co_return std::unexpected(std::move(got).error());
    body = std::move(*got);
  } else {
    // A body of exactly the limit passes; expect_end() catches one that is longer.
    auto got = co_await read_limited(in, kMaxRequestSize);
    if (!got) co_return std::unexpected(std::move(got).error());
    auto end = co_await expect_end(in);
    if (!end) co_return std::unexpected(std::move(end).error());
    body = std::move(*got);
  }
  // A plain lambda, since the decoders' results are passed on with return, which a coroutine body
  // may not use.
  auto decoded = [&]() -> Result<decltype(req.body)> {
    switch (req.type) {
      case BlobRequest::Type::get:
      case BlobRequest::Type::get_prefixed:
        return ROVU_TRY(protocol::decode_get(body));
      case BlobRequest::Type::range_spec:
        return ROVU_TRY(protocol::decode_range_spec_request(body));
      case BlobRequest::Type::get_many:
        return ROVU_TRY(protocol::decode_get_many(body));
    }
    return common::fail(ErrorKind::internal, "request type");
  }();
  // Whatever kind the decoder gave, such as out_of_range for a short hash, the caller sees corrupt
  // with the decoder's message.
  if (!decoded) co_return std::unexpected(invalid_data(std::move(decoded).error().message));
  req.body = std::move(*decoded);
  co_return req;
}

}  // namespace stream
}  // namespace rovuvirod::blobstore
