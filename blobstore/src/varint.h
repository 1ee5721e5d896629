// LEB128 varints for the store's records, on top of the common codec.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "io_error.h"
#include "rovuvirod/common/encoding.h"

namespace rovuvirod::blobstore::varint {

inline void put(std::vector<uint8_t>& out, uint64_t v) {
  common::append_leb128(out, v);
}

// Reads one u64 at `pos` and advances it.
inline common::Result<uint64_t> get(std::span<const uint8_t> in, size_t& pos) {
  if (pos >= in.size()) return io::fail(io::kUnexpectedEof, "unexpected end of input");
  auto r = common::leb128_decode_u64(in.subspan(pos));
  if (!r) {
    if (in.size() - pos < common::kMaxLeb128U64 && (in.back() & 0x80)) {
      return io::fail(io::kUnexpectedEof, "unexpected end of input");
    }
    return io::fail(io::kInvalidData, "bad varint: " + r.error().message);
  }
  pos += r->used;
  return r->value;
}

}  // namespace rovuvirod::blobstore::varint
