/*
 * Supplies asset bytes from memory or from a file, and collects written bytes in memory.
 * AssetBytes holds either its own vector or a range of a shared buffer, and its view hides the
 * difference from BytesAsset. The streams keep a position that reads advance and seeks replace; a
 * position past the end is allowed and reads as the end of the data. FileAsset leaves its position
 * to the file handle.
 */
#include "rovuvirod/usd/ar/asset.h"

#include <cstring>
#include <limits>

namespace rovuvirod::usd::ar {

using common::ErrorKind;
using common::fail;

AssetBytes::AssetBytes(std::shared_ptr<const SharedBuffer> buffer, uint64_t start, uint64_t end)
    : v_(Shared{std::move(buffer), start, end}) {
  // Looked up again in the variant because the buffer parameter has been moved from. view relies
  // on the range checked here when it subtracts start from end.
  const auto& s = std::get<Shared>(v_);
  ROVU_CHECK(s.buffer != nullptr && start <= end && end <= s.buffer->bytes().size(),
             "asset bytes lie inside their buffer");
}

AssetBytes AssetBytes::shared(std::vector<uint8_t> bytes) {
  // The size is taken before the vector is moved away.
  uint64_t n = bytes.size();
  return AssetBytes(std::make_shared<const VectorBuffer>(std::move(bytes)), 0, n);
}

// The span borrows its bytes, so it must not outlive the storage behind it.
std::span<const uint8_t> AssetBytes::view() const {
  if (const auto* s = std::get_if<Shared>(&v_))
    return s->buffer->bytes().subspan(s->start, s->end - s->start);
  return std::get<std::vector<uint8_t>>(v_);
}

// Bytes that are already shared keep their buffer and range; an owned vector is moved into a new
// buffer, not copied.
AssetBytes AssetBytes::into_shared() && {
  if (is_shared()) return std::move(*this);
  return shared(std::move(std::get<std::vector<uint8_t>>(v_)));
}

// ---- BytesAsset ------------------------------------------------------------------

common::Result<size_t> BytesAsset::read(std::span<uint8_t> buffer) {
  auto view = bytes_.view();
  // pos_ may lie past the end after a seek, and clamping keeps the subtraction below from
  // wrapping. With 10 bytes, position 8 and room for 4, n is 2 and the position becomes 10.
  uint64_t at = std::min<uint64_t>(pos_, view.size());
  size_t n = static_cast<size_t>(std::min<uint64_t>(view.size() - at, buffer.size()));
  if (n > 0) std::memcpy(buffer.data(), view.data() + at, n);
  pos_ += n;
  return n;
}

common::Status BytesAsset::read_exact(std::span<uint8_t> buffer) {
  auto view = bytes_.view();
  uint64_t at = std::min<uint64_t>(pos_, view.size());
  if (view.size() - at < buffer.size()) {
    // A short read copies nothing but still uses up the rest of the data.
    pos_ = view.size();
    return fail(ErrorKind::out_of_range, "failed to fill whole buffer");
  }
  if (!buffer.empty()) std::memcpy(buffer.data(), view.data() + at, buffer.size());
  pos_ = at + buffer.size();
  return {};
}

common::Result<uint64_t> BytesAsset::seek(Whence whence, int64_t offset) {
  uint64_t base = whence == Whence::Start ? 0 : whence == Whence::End ? bytes_.size() : pos_;
  if (whence == Whence::Start) {
    if (offset < 0)
      return fail(ErrorKind::invalid_argument, "invalid seek to a negative or overflowing position");
    pos_ = static_cast<uint64_t>(offset);
    return pos_;
  }
  // Negating the smallest int64_t would overflow, so the magnitude is built as -(offset + 1) + 1.
  // For offset -3 that is 2 + 1 = 3, and a base below 3 is refused.
  if (offset < 0 ? base < static_cast<uint64_t>(-(offset + 1)) + 1
                 : base > std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(offset))
    return fail(ErrorKind::invalid_argument, "invalid seek to a negative or overflowing position");
  // The cast wraps modulo 2^64, so adding a negative offset subtracts: base 10 and offset -3 give
  // 7.
  pos_ = base + static_cast<uint64_t>(offset);
  return pos_;
}

common::Result<std::vector<uint8_t>> BytesAsset::read_all() {
  auto view = bytes_.view();
  uint64_t at = std::min<uint64_t>(pos_, view.size());
  std::vector<uint8_t> out(view.begin() + static_cast<ptrdiff_t>(at), view.end());
  pos_ = view.size();
  return out;
}

// The range handed out covers the whole asset, whatever the read position is. Owned bytes give
// none, so a caller needs another way to get them.
std::optional<AssetBytes> BytesAsset::shared_bytes() const {
  if (!bytes_.is_shared()) return std::nullopt;
  return bytes_;
}

// ---- FileAsset -------------------------------------------------------------------

common::Result<std::unique_ptr<FileAsset>> FileAsset::open(const std::filesystem::path& path) {
  auto file = platform::file::File::open(path, platform::file::Open::read);
  if (!file) return std::unexpected(file.error().error("open " + path.string()));
  return std::unique_ptr<FileAsset>(new FileAsset(std::move(*file)));
}

common::Result<size_t> FileAsset::read(std::span<uint8_t> buffer) {
  return platform::file::in_context(file_.read(buffer), "read");
}

common::Status FileAsset::read_exact(std::span<uint8_t> buffer) {
  // One read may return fewer bytes than asked, so the loop goes on with the unfilled tail until
  // it is empty or the file ends.
  while (!buffer.empty()) {
    size_t n = ROVU_TRY(read(buffer));
    if (n == 0) return fail(ErrorKind::out_of_range, "failed to fill whole buffer");
    buffer = buffer.subspan(n);
  }
  return {};
}

common::Result<uint64_t> FileAsset::seek(Whence whence, int64_t offset) {
  using platform::file::Whence;
  Whence from = whence == AssetStream::Whence::Start ? Whence::start
                : whence == AssetStream::Whence::End ? Whence::end
                                                     : Whence::current;
  return platform::file::in_context(file_.seek(from, offset), "seek");
}

common::Result<uint64_t> FileAsset::stream_position() {
  return seek(Whence::Current, 0);
}

common::Result<uint64_t> FileAsset::size() {
  auto info = file_.info();
  if (!info) return std::unexpected(info.error().error("stat"));
  return info->size;
}

common::Result<std::vector<uint8_t>> FileAsset::read_all() {
  uint64_t total = ROVU_TRY(size());
  uint64_t at = ROVU_TRY(stream_position());
  std::vector<uint8_t> out;
  // The size is only a hint for the allocation. The loop below reads until the end, so a file that
  // grows or shrinks meanwhile still gives the bytes actually read.
  out.reserve(static_cast<size_t>(total > at ? total - at : 0));
  uint8_t chunk[1 << 16];
  for (;;) {
    size_t n = ROVU_TRY(read(chunk));
    if (n == 0) break;
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// Starts at the current position, as read_all does, so earlier reads shorten the result.
common::Result<AssetBytes> FileAsset::into_bytes() && {
  auto all = ROVU_TRY(read_all());
  return AssetBytes(std::move(all));
}

// ---- MemoryOutput ------------------------------------------------------------------

void MemoryOutput::put(std::span<const uint8_t> bytes) {
  uint64_t end = pos_ + bytes.size();
  // With 4 bytes stored and position 6, putting 2 bytes grows the vector to 8. A write that ends
  // inside the existing data overwrites it and keeps the length.
  if (end > bytes_.size()) bytes_.resize(static_cast<size_t>(end));  // zero-fills any gap
  if (!bytes.empty()) std::memcpy(bytes_.data() + pos_, bytes.data(), bytes.size());
  pos_ = end;
}

common::Status MemoryOutput::write_all(std::span<const uint8_t> bytes) {
  put(bytes);
  return {};
}

// Moving past the end allocates nothing until the next put.
common::Status MemoryOutput::seek(uint64_t position) {
  pos_ = position;
  return {};
}

}  // namespace rovuvirod::usd::ar
