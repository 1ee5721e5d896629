// The copy routine of imports and exports by path.
#pragma once

#include <filesystem>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "file_io.h"

namespace rovuvirod::blobstore {

// Copy-on-write clone, else a copy through one 1 MiB buffer with offered
// progress. Returns whether the file system cloned it.
template <class Offer>
inline asio::awaitable<common::Result<bool>> copy_file(const std::filesystem::path& from,
                                                       const std::filesystem::path& to, uint64_t size,
                                                       Offer offer) {
  if (clone_file(from, to)) co_return true;
  auto src = File::open(from, File::read);
  if (!src) co_return std::unexpected(src.error());
  auto dst = File::open(to, File::write | File::create | File::truncate);
  if (!dst) co_return std::unexpected(dst.error());
  std::vector<uint8_t> buf(std::min<uint64_t>(size, 1 << 20));
  for (uint64_t off = 0; off < size;) {
    uint64_t n = std::min<uint64_t>(size - off, buf.size());
    std::span<uint8_t> piece(buf.data(), n);
    if (auto r = src->read_exact_at(off, piece); !r) co_return std::unexpected(r.error());
    if (auto r = dst->write_all_at(off, piece); !r) co_return std::unexpected(r.error());
    if (!offer(off)) co_return io::fail(io::kBrokenPipe, "progress receiver gone");
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    off += n;
  }
  co_return false;
}

}  // namespace rovuvirod::blobstore
