// Streaming decompressors over bytes in memory, as the SPZ reader uses them:
// gzip (RFC 1952, one member; its trailer is checked at the end) and
// Zstandard (RFC 8878; frames whose window exceeds 128 MiB are refused).
// Neither holds more than its own working state; the caller pulls the
// decoded bytes in pieces. Their working memory comes from the process heap,
// and a refusal there ends the process like any other infallible allocation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace rovuvirod::scene::splat_in {

using ReadResult = std::expected<std::size_t, std::string>;

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to n bytes into `out`; 0 only at the end of the stream.
  virtual ReadResult read(std::uint8_t* out, std::size_t n) = 0;
};

// A gzip member over `bytes` (which must outlive the reader).
std::unique_ptr<ByteReader> open_gzip(std::span<const std::uint8_t> bytes);

// A Zstandard stream over `bytes`; the error text when its first frame header
// cannot be read or asks for a window over 128 MiB.
std::expected<std::unique_ptr<ByteReader>, std::string> open_zstd(std::span<const std::uint8_t> bytes);

inline constexpr char kShortRead[] = "failed to fill whole buffer";

// Exactly n bytes, or the reader's error, or kShortRead when the stream ends.
std::expected<void, std::string> read_exact(ByteReader& reader, std::uint8_t* out, std::size_t n);

}  // namespace rovuvirod::scene::splat_in
