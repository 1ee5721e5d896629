// A compound file (version 4: 4096-byte sectors, 64-byte mini sectors)
// written as it is built. A stream's bytes go to the file when the stream is
// added, and so does the mini allocation table, sector by sector; what stays
// in memory until finish() is the directory (24 bytes an entry, 128 in the
// file), the allocation table (4 bytes a 4096-byte sector) and the one sector
// each of the mini stream and its table being filled. finish() needs 21 more
// bytes an entry while it links the directory's trees.
//
// Entries are named by a base text and an optional element key: the storage
// "Components-1001{1f}" is the base "Components-1001" with the key 0x1f, and
// the thousands of elements of one collection share one copy of their base.
// A storage may be made before its place is known (its owner is not in the
// file yet) and placed later; finish() refuses a directory that still holds
// an unplaced entry. Every storage's children become a balanced red-black
// tree in the file's name order.
//
// Sectors are given out in the order they are written, so the file grows by
// appending only; the header is written last, over the first sector.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "rovuvirod/platform/aaf/types.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::platform::aaf {

class CompoundWriter {
 public:
  static constexpr std::uint32_t kRoot = 0;
  static constexpr std::uint32_t kUnplaced = 0xFFFFFFFF;
  static constexpr std::uint32_t kNoKey = 0xFFFFFFFF;

  // `out` is an empty file open for writing; the writer owns it from now on.
  explicit CompoundWriter(file::File out);

  // A storage under `parent`, or not yet placed (kUnplaced). Names hold at
  // most 31 units; a longer one fails the file (kBadSize).
  std::uint32_t add_storage(std::uint32_t parent, std::string_view base, std::uint32_t key,
                            const Auid& clsid);
  // Gives an unplaced storage its parent and name.
  void place(std::uint32_t storage, std::uint32_t parent, std::string_view base, std::uint32_t key);
  // A stream holding `bytes`, written now.
  Hr add_stream(std::uint32_t parent, std::string_view base, std::uint32_t key,
                std::span<const std::uint8_t> bytes);
  // Writes the mini stream's last sector, the mini allocation table, the
  // directory, the allocation table and the header (`header_clsid` in its
  // class field), and flushes the file to the disk. The first failure of any
  // call is the answer.
  Hr finish(const Auid& root_clsid, const Auid& header_clsid);

  std::size_t entry_count() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t parent = kUnplaced;
    std::uint32_t base = 0;  // in names_
    std::uint32_t key = kNoKey;
    std::uint32_t start = 0;  // first sector (mini sector when small)
    std::uint32_t size = 0;   // bytes, streams
    std::uint16_t clsid = 0;  // in clsids_, storages
    std::uint8_t type = 0;
  };

  std::uint32_t intern_name(std::string_view base);
  std::uint16_t intern_clsid(const Auid& clsid);
  // The entry's name as the file keeps it (at most 31 UTF-16 units).
  std::size_t name_of(const Entry& e, char* out) const;
  std::size_t name_length(const Entry& e) const;
  bool name_before(const Entry& a, const Entry& b) const;

  // Appends whole sectors at the end of the file; the number of the first.
  std::uint32_t append_sectors(std::span<const std::uint8_t> bytes);
  void put_mini(std::span<const std::uint8_t> bytes);
  void flush_mini_block();
  void flush_mini_fat_block();
  // Appends a sector to a chain that grows as the file is written.
  void link_sector(std::uint32_t sector, std::uint32_t& first, std::uint32_t& last);
  // Bytes at the end of the file: gathered, and handed to the file in
  // pieces of a megabyte or more.
  void write(std::span<const std::uint8_t> bytes);
  void flush_pending();
  void put_out(std::span<const std::uint8_t> bytes);
  // The directory, written as sectors of 32 entries; its first sector.
  std::uint32_t write_directory();

  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  file::File out_;
  Hr status_ = kOk;
  std::vector<Entry> entries_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> name_ids_;
  std::vector<Auid> clsids_;
  std::vector<std::uint32_t> fat_;
  std::uint32_t mini_sectors_ = 0;        // given out so far
  std::vector<std::uint8_t> mini_block_;  // the mini stream's sector being filled
  std::uint32_t mini_first_sector_ = 0xFFFFFFFE, mini_last_sector_ = 0xFFFFFFFE;
  std::vector<std::uint32_t> mini_fat_block_;  // the mini table's sector being filled
  std::uint32_t mini_fat_first_ = 0xFFFFFFFE, mini_fat_last_ = 0xFFFFFFFE;
  std::uint32_t mini_fat_sectors_ = 0;
  std::vector<std::uint8_t> pending_;  // written bytes not yet handed to the file
  std::uint64_t pending_at_ = 0;       // the file offset of pending_[0]
};

}  // namespace rovuvirod::platform::aaf
