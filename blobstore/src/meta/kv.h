// A narrow transactional key-value interface over one SQLite file.
//
// Tables map byte-string keys to byte-string values, ordered by unsigned
// byte comparison (a prefix sorts first). Each table's definition (key and
// value type names, fixed widths, alignment) is recorded in the file when
// the table is created and checked every time it is opened. One writer; any
// number of readers, each on a snapshot taken when its transaction begins.
// The file runs in WAL mode with synchronous=FULL: a commit that returned is
// durable (the project's SQLite wrapper, platform/sqlite, opens it so).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::blobstore::kv {

// What failed, so that callers can wrap it as the matching database error.
enum class Stage : uint8_t { table, database, transaction, commit, storage };

struct Error {
  Stage stage = Stage::storage;
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

struct TableDef {
  std::string_view name;
  std::string_view key_type;
  std::optional<uint32_t> key_width;  // fixed width, or variable
  std::string_view value_type;
  std::optional<uint32_t> value_width;
};

// The key-value store's own name for a plain byte string.
inline constexpr std::string_view kBytesType = "bytes";

using Blob = std::vector<uint8_t>;

class Connection;

// Test seam: consulted before every table operation ("get", "put",
// "remove", "range") with the table's name and the key (empty for a range);
// a message makes the operation fail with it as a storage error. Empty
// unless a test sets it, and set only while no transaction is running.
struct FaultPoint {
  std::string_view op;
  std::string_view table;
  std::span<const uint8_t> key;
};
using FaultHook = std::function<std::optional<std::string>(const FaultPoint&)>;
FaultHook& fault_hook();

// One table opened inside a transaction; valid while the transaction is.
class Table {
 public:
  Result<std::optional<Blob>> get(std::span<const uint8_t> key) const;
  Result<void> put(std::span<const uint8_t> key, std::span<const uint8_t> value);
  // The removed value, if the key was present.
  Result<std::optional<Blob>> remove(std::span<const uint8_t> key);
  // Rows with from <= key < to (absent bounds are open), in key order; the
  // visitor returns false to stop.
  Result<void> range(
      const std::optional<Blob>& from, const std::optional<Blob>& to,
      const std::function<bool(std::span<const uint8_t>, std::span<const uint8_t>)>& visit) const;
  const std::string& name() const { return name_; }

 private:
  friend class Txn;
  Table(Connection* c, std::string name, bool writable)
      : conn_(c), name_(std::move(name)), writable_(writable) {}
  Connection* conn_;
  std::string name_;
  bool writable_;
};

// A read or write transaction. Dropping an uncommitted one rolls it back.
class Txn {
 public:
  Txn(Txn&&) noexcept;
  Txn& operator=(Txn&&) = delete;
  ~Txn();
  // Opens (a write transaction creates) a table and checks its definition.
  Result<Table> open_table(const TableDef& def);
  Result<void> commit();
  bool writable() const { return writable_; }

  // A point inside a write transaction to return to: undo() takes back every
  // write since mark(), keep() keeps them; either ends the point. Not nested.
  Result<void> mark();
  Result<void> undo();
  Result<void> keep();

 private:
  friend class Database;
  Txn(std::shared_ptr<Connection> c, bool writable, std::function<void(std::shared_ptr<Connection>)> release);
  std::shared_ptr<Connection> conn_;
  bool writable_;
  bool open_ = true;
  std::function<void(std::shared_ptr<Connection>)> release_;
};

class Database {
 public:
  // Creates the file if missing. WAL, synchronous FULL.
  static Result<std::unique_ptr<Database>> open(const std::filesystem::path& path);
  ~Database();

  // The one writer; callers serialise write transactions themselves.
  Result<Txn> begin_write();
  // A snapshot of the last commit; each read transaction has its own connection.
  Result<Txn> begin_read();

 private:
  explicit Database(std::filesystem::path p) : path_(std::move(p)) {}
  Result<std::shared_ptr<Connection>> reader();
  std::filesystem::path path_;
  std::shared_ptr<Connection> writer_;
  struct Pool {
    std::mutex mu;
    std::vector<std::shared_ptr<Connection>> idle;
  };
  std::shared_ptr<Pool> pool_ = std::make_shared<Pool>();
};

}  // namespace rovuvirod::blobstore::kv
