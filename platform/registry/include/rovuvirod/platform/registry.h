// The per-user and machine-wide settings store that the program's start-at-
// login entry lives in, in place of the platform's registry.
//
// Linux has no registry, so the store here is a simulation kept in files: a
// key is a folder below the store's root (one folder per hive), a value one
// file in it holding its type and data. It keeps the rules callers rely on:
// keys are made only on request, a missing key or value reads as not_found,
// the machine-wide hive is read-only to the user (permission_denied), names
// compare without regard to ASCII case, and a REG_SZ read stops at its first
// NUL.
//
// Thread-safe: each operation works on whole files, written atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rovuvirod/common/error.h"

namespace rovuvirod::platform::registry {

enum class Hive : uint8_t { current_user, local_machine };

struct Value {
  enum class Type : uint8_t { sz = 1, binary = 3 };
  Type type = Type::sz;
  std::vector<uint8_t> data;  // sz: UTF-16LE with its terminating NUL, as stored

  static Value text(std::string_view utf8);
  // sz: the text up to the first NUL, invalid sequences replaced.
  std::string as_text() const;
};

class Registry {
 public:
  virtual ~Registry() = default;
  virtual bool key_exists(Hive hive, std::string_view key) const = 0;
  // not_found for a missing key or value.
  virtual common::Result<Value> get(Hive hive, std::string_view key, std::string_view name) const = 0;
  // Creates the key when `create_key`; not_found when it is missing otherwise.
  virtual common::Status set(Hive hive, std::string_view key, std::string_view name, const Value& value,
                             bool create_key) = 0;
  // not_found for a missing key or value.
  virtual common::Status remove(Hive hive, std::string_view key, std::string_view name) = 0;
};

// The store below `root`; the machine-wide hive refuses writes unless
// `machine_writable` (tests set it to seed machine-wide values).
class FileRegistry final : public Registry {
 public:
  explicit FileRegistry(std::filesystem::path root, bool machine_writable = false);
  bool key_exists(Hive hive, std::string_view key) const override;
  common::Result<Value> get(Hive hive, std::string_view key, std::string_view name) const override;
  common::Status set(Hive hive, std::string_view key, std::string_view name, const Value& value,
                     bool create_key) override;
  common::Status remove(Hive hive, std::string_view key, std::string_view name) override;

 private:
  std::filesystem::path key_path(Hive hive, std::string_view key) const;
  std::filesystem::path root_;
  bool machine_writable_;
};

// The user's store: $XDG_DATA_HOME/rovuvirod/registry (or ~/.local/share/...).
common::Result<std::filesystem::path> user_registry_root();

}  // namespace rovuvirod::platform::registry
