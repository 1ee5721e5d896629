// Streaming decompressors over bytes in memory, as the SPZ reader uses them:
// gzip (RFC 1952, one member; its trailer is checked at the end) and
// Zstandard (RFC 8878; frames whose window exceeds 128 MiB are refused).
// Neither holds more than its own working state; the caller pulls the
// decoded bytes in pieces. Their failures are the decoders' own texts:
// `corrupt` for damaged or short data, `out_of_range` for a window over
// 128 MiB, `resource_exhausted` for working memory the job's memory limit
// cannot hold. That memory (a Zstandard frame sets its window aside before
// it decodes a byte) is asked for fallibly: a window that does not fit the
// limit is refused before it is allocated, and a refusal while decoding
// (a later frame's larger window) is a failure, never the end of the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "rovuvirod/common/error.h"

namespace rovuvirod::scene::splat_in {

class DecodedStream {
 public:
  virtual ~DecodedStream() = default;
  // Up to n bytes into `out`; 0 only at the end of the stream.
  virtual common::Result<std::size_t> read(std::uint8_t* out, std::size_t n) = 0;
};

// A gzip member over `bytes` (which must outlive the reader); the failure
// when the decoder's state does not fit the memory limit.
common::Result<std::unique_ptr<DecodedStream>> open_gzip(std::span<const std::uint8_t> bytes);

// A Zstandard stream over `bytes`; the failure when its first frame header
// cannot be read, asks for a window over 128 MiB, or needs more working
// memory than the limit leaves.
common::Result<std::unique_ptr<DecodedStream>> open_zstd(std::span<const std::uint8_t> bytes);

inline constexpr char kShortRead[] = "failed to fill whole buffer";

// Exactly n bytes, or the stream's failure, or corrupt kShortRead when it ends.
common::Status read_exact(DecodedStream& stream, std::uint8_t* out, std::size_t n);

}  // namespace rovuvirod::scene::splat_in
