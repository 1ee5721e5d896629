// AAF's stored form inside a compound file: the "properties" stream of an
// object, the index streams of strong and weak collections, the table of
// weak-reference targets and the storage names. Pure byte work, no I/O.
//
// The decoders take bytes from files as hostile: every length is checked
// against the bytes that remain, and a stream with bytes past its last
// property value is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rovuvirod/platform/aaf/model.h"

namespace rovuvirod::platform::aaf::stored {

// Stored-form codes of the "properties" stream.
inline constexpr std::uint16_t kSfData = 0x82;
inline constexpr std::uint16_t kSfDataStream = 0x42;
inline constexpr std::uint16_t kSfUniqueId = 0x86;
inline constexpr std::uint16_t kSfOpaqueStream = 0x40;
inline constexpr std::uint16_t kSfStrong = 0x22;
inline constexpr std::uint16_t kSfStrongVector = 0x32;
inline constexpr std::uint16_t kSfStrongSet = 0x3A;
inline constexpr std::uint16_t kSfWeak = 0x02;
inline constexpr std::uint16_t kSfWeakStoredId = 0x03;
inline constexpr std::uint16_t kSfWeakVector = 0x12;
inline constexpr std::uint16_t kSfWeakSet = 0x1A;

struct StoredProperty {
  std::uint16_t pid = 0;
  std::uint16_t form = 0;
  std::span<const std::uint8_t> value;
};

// The entries of a "properties" stream; nullopt when damaged.
std::optional<std::vector<StoredProperty>> decode_properties(std::span<const std::uint8_t> stream);
std::vector<std::uint8_t> encode_properties(std::span<const StoredProperty> props);

// A collection's storage name: "<name>-<pid hex>", shortened to fit with an
// element suffix inside the 31 characters a compound-file name may have.
std::string collection_name(std::string_view property_name, std::uint16_t pid);
std::string element_name(std::string_view collection, std::uint32_t local_key);

// UTF-16LE with a terminating NUL, as strong references and collections name
// their storages; decode refuses a value without the NUL or with odd length.
std::vector<std::uint8_t> encode_name(std::string_view ascii);
std::optional<std::string> decode_name(std::span<const std::uint8_t> value);

struct StrongIndex {
  std::uint32_t first_free = 0;
  std::uint32_t last_free = 0xFFFFFFFF;
  std::uint16_t key_pid = 0;  // sets only
  std::uint8_t key_size = 0;  // sets only
  struct Entry {
    std::uint32_t local_key = 0;
    std::vector<std::uint8_t> key;  // sets only
  };
  std::vector<Entry> entries;
};
std::optional<StrongIndex> decode_strong_index(std::span<const std::uint8_t> stream, bool is_set);
std::vector<std::uint8_t> encode_strong_index(const StrongIndex& index, bool is_set);

struct WeakIndex {
  std::uint16_t tag = 0;
  std::uint16_t key_pid = 0;
  std::uint8_t key_size = 0;
  std::vector<std::uint8_t> keys;  // key_size bytes each
};
std::optional<WeakIndex> decode_weak_index(std::span<const std::uint8_t> stream);
std::vector<std::uint8_t> encode_weak_index(const WeakIndex& index, std::uint32_t count);

struct WeakRef {
  std::uint16_t tag = 0;
  std::uint16_t key_pid = 0;
  std::vector<std::uint8_t> key;
};
std::optional<WeakRef> decode_weak(std::span<const std::uint8_t> value);
std::vector<std::uint8_t> encode_weak(const WeakRef& ref);

// The "referenced properties" stream: the pid paths that weak reference tags index.
std::optional<std::vector<std::vector<std::uint16_t>>> decode_referenced(
    std::span<const std::uint8_t> stream);
std::vector<std::uint8_t> encode_referenced(const std::vector<std::vector<std::uint16_t>>& paths);

// The pid path of a reference target set, and back.
std::vector<std::uint16_t> target_path(RefTarget target);
RefTarget target_of_path(std::span<const std::uint16_t> path);

}  // namespace rovuvirod::platform::aaf::stored
