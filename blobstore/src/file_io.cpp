/*
 * Wraps the platform's file calls so that failures read as the store's own. Opening, renaming,
 * removing and cloning add the path to the error text, while calls on an open file add just the
 * operation's name. Reads and writes pass an explicit offset, and a byte count that falls short
 * becomes an error except in read_at. The free functions work on paths; clone_file builds on
 * StoreFile::open and remove_file.
 */
#include "file_io.h"

#include <cerrno>

namespace rovuvirod::blobstore {

namespace {

namespace pf = platform::file;

common::Error at_path(const pf::OsError& error, std::string_view what, const std::filesystem::path& p) {
  return error.error(std::string(what) + " " + p.string());
}

// Turns a byte count into a status. An operating system error passes through first, so the
// short-write text appears just when the call itself succeeded.
common::Status whole(common::Result<size_t> written, size_t wanted) {
  size_t n = ROVU_TRY(written);
  if (n != wanted) return io::fail(io::kWriteZero, "failed to write whole buffer");
  return {};
}

}  // namespace

common::Result<StoreFile> StoreFile::open(const std::filesystem::path& p, int mode) {
  pf::Open how = pf::Open{};
  if (mode & read) how = how | pf::Open::read;
  if (mode & write) how = how | pf::Open::write;
  if (mode & create) how = how | pf::Open::create;
  if (mode & truncate) how = how | pf::Open::truncate;
  auto file = pf::File::open(p, how, pf::FileAccess::owner_only);
  if (!file) return std::unexpected(at_path(file.error(), "open", p));
  return StoreFile(std::move(*file));
}

common::Result<size_t> StoreFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
  return pf::in_context(file_.read_full_at(offset, out), "read");
}

// Asking for 100 bytes at offset 50 of a 120-byte file yields n = 70 and fails; `out` may then be
// partly filled.
common::Status StoreFile::read_exact_at(uint64_t offset, std::span<uint8_t> out) const {
  size_t n = ROVU_TRY(read_at(offset, out));
  if (n != out.size()) return io::fail(io::kUnexpectedEof, "failed to fill whole buffer");
  return {};
}

common::Status StoreFile::write_all_at(uint64_t offset, std::span<const uint8_t> in) const {
  return whole(pf::in_context(file_.write_full_at(offset, in), "write"), in.size());
}

common::Status StoreFile::write_all_at(uint64_t offset,
                                       std::span<const std::span<const uint8_t>> pieces) const {
  // The count returned covers the pieces together, so it is compared with their sum: pieces of 10
  // and 20 bytes need 30.
  size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  return whole(pf::in_context(file_.write_full_at(offset, pieces), "write"), total);
}

common::Status StoreFile::sync() const {
  return pf::in_context(file_.sync(), "fsync");
}

common::Status StoreFile::set_len(uint64_t len) const {
  return pf::in_context(file_.set_len(len), "set_len");
}

// The length is the offset that a seek to the end returns.
common::Result<uint64_t> StoreFile::len() const {
  return pf::in_context(file_.seek(pf::Whence::end, 0), "seek");
}

common::Status rename_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (auto renamed = pf::rename_file(from, to); !renamed)
    return std::unexpected(at_path(renamed.error(), "rename", from));
  return {};
}

common::Status remove_file(const std::filesystem::path& p) {
  auto removed = pf::remove_file(p);
  if (!removed && removed.error().code != ENOENT)
    return std::unexpected(at_path(removed.error(), "remove", p));
  return {};
}

common::Status clone_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  // The source is opened first: if that fails, the target has been neither created nor truncated.
  auto src = ROVU_TRY(StoreFile::open(from, StoreFile::read));
  auto dst = ROVU_TRY(StoreFile::open(to, StoreFile::write | StoreFile::create | StoreFile::truncate));
  if (auto cloned = dst.file().clone_from(src.file()); !cloned) {
    // Gives up the open target before removing it, since some platforms refuse to remove an open
    // file. Its former contents went with the truncation, so what is removed is an incomplete
    // clone.
    dst = StoreFile();
    (void)remove_file(to);
    return std::unexpected(at_path(cloned.error(), "clone", from));
  }
  return {};
}

}  // namespace rovuvirod::blobstore
