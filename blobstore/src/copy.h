// The copy routine of imports and exports by path.
#pragma once

#include <filesystem>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "file_io.h"
#include "tree_hash.h"

namespace rovuvirod::blobstore {

// The step of a copy: its buffer, its progress items, its turns.
inline constexpr uint64_t kCopyStep = uint64_t{1} << 20;

// Copy-on-write clone of the open file `from`, else a copy through one
// 1 MiB buffer with offered progress. Returns whether the file system
// cloned it.
template <class Offer>
inline asio::awaitable<common::Result<bool>> copy_file(const StoreFile& from, const std::filesystem::path& to,
                                                       uint64_t size, Offer offer) {
  auto dst = StoreFile::open(to, StoreFile::write | StoreFile::create | StoreFile::truncate);
  if (!dst) co_return std::unexpected(dst.error());
  if (dst->file().clone_from(from.file())) co_return true;
  std::vector<uint8_t> buf(std::min<uint64_t>(size, kCopyStep));
  for (uint64_t off = 0; off < size;) {
    uint64_t n = std::min<uint64_t>(size - off, buf.size());
    std::span<uint8_t> piece(buf.data(), n);
    if (auto r = from.read_exact_at(off, piece); !r) co_return std::unexpected(r.error());
    if (auto r = dst->write_all_at(off, piece); !r) co_return std::unexpected(r.error());
    if (!offer(off)) co_return io::fail(io::kBrokenPipe, "progress receiver gone");
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    off += n;
  }
  co_return false;
}

// A copy of `size` bytes of a blob's stored file, which may have changed
// (a file the store refers to) or been damaged (the store's own) since it
// was verified: the bytes that reach `to` are hashed as they stream, and
// only when they hash to `expected` is the copy good.
// Returns whether they did; a file that is gone, a shorter file or other
// bytes give false, an I/O failure an error. A clone is read back, so what
// is checked is what was written.
template <class Offer>
inline asio::awaitable<common::Result<bool>> copy_verified(const std::filesystem::path& from,
                                                           const std::filesystem::path& to, uint64_t size,
                                                           const Hash& expected, Offer offer) {
  const bool cloned = clone_file(from, to).has_value();
  auto src = StoreFile::open(cloned ? to : from, StoreFile::read);
  if (!src && src.error().kind == common::ErrorKind::not_found) co_return false;
  if (!src) co_return std::unexpected(src.error());
  auto dst = StoreFile::open(to, StoreFile::write | (cloned ? 0 : StoreFile::create | StoreFile::truncate));
  if (!dst) co_return std::unexpected(dst.error());
  // A file that grew keeps only the blob's bytes.
  if (cloned)
    if (auto r = dst->set_len(size); !r) co_return std::unexpected(r.error());
  tree_hash::StreamHash hash(size);
  std::vector<uint8_t> buf(std::min<uint64_t>(size, tree_hash::StreamHash::kPiece));
  for (uint64_t off = 0; off < size;) {
    const uint64_t n = std::min<uint64_t>(size - off, buf.size());
    std::span<uint8_t> piece(buf.data(), n);
    auto got = src->read_at(off, piece);
    if (!got) co_return std::unexpected(got.error());
    if (*got < n) co_return false;  // shorter than the blob
    if (!cloned)
      if (auto r = dst->write_all_at(off, piece); !r) co_return std::unexpected(r.error());
    hash.add(piece);
    // Progress, and a turn for the other tasks, once a MiB as a plain copy.
    if (off % kCopyStep == 0 && !offer(off)) co_return io::fail(io::kBrokenPipe, "progress receiver gone");
    off += n;
    if (off % kCopyStep == 0 || off == size)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  co_return hash.root() == expected;
}

}  // namespace rovuvirod::blobstore
