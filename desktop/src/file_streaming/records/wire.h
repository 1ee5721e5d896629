// The records of the controller's stream port: items of a listing, pages of
// the change feed, and where a file's bytes come from.
//
// Bodies are outside input: they are read by the strict JSON reader (sizes and
// nesting limited, a key given twice refused anywhere) and then as records
// whose unknown keys are skipped. Items of a kind the desktop does not know
// are skipped and counted; an item without a kind, or one that breaks its
// record, fails its whole page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "file_streaming/records/malformed.h"

namespace rovuvirod::common {
class JsonWriter;
class JsonRepeats;
}  // namespace rovuvirod::common

namespace rovuvirod::desktop::file_streaming::wire {

struct OriginalFacts {
  std::string file_id;
  std::string blake3;
  uint64_t size_bytes = 0;
  friend bool operator==(const OriginalFacts&, const OriginalFacts&) = default;
};

struct FlatFacts {
  std::string version;
  uint64_t size_bytes = 0;
  friend bool operator==(const FlatFacts&, const FlatFacts&) = default;
};

struct DocumentFacts {
  std::string document_id;
  uint64_t revision = 0;
  uint64_t size_bytes = 0;
  friend bool operator==(const DocumentFacts&, const DocumentFacts&) = default;
};

struct TwinFacts {
  std::string file_id;
  std::string manifest_id;
  uint64_t total_bytes = 0;
  bool offline = false;
  friend bool operator==(const TwinFacts&, const TwinFacts&) = default;
};

// One entry of the share as the controller describes it.
struct WireItem {
  std::string id;
  std::optional<std::string> parent_id;
  std::string kind;
  std::string name;
  std::string content_version;
  std::string metadata_version;
  std::optional<uint64_t> document_size;
  std::optional<std::string> creation_date;
  std::optional<std::string> content_modification_date;
  std::optional<TwinFacts> twin;
  std::optional<DocumentFacts> document;
  std::optional<FlatFacts> flat;
  std::optional<OriginalFacts> original;
  bool writable = false;
  bool managed = false;
  std::optional<std::string> symlink_target_path;
  friend bool operator==(const WireItem&, const WireItem&) = default;
};

// Where a file's bytes come from; its route names the stream-port path.
struct TwinSource {
  std::string file_id;
  std::string manifest_id;
  friend bool operator==(const TwinSource&, const TwinSource&) = default;
};
struct FlatSource {
  std::string item_id;
  std::string version;
  friend bool operator==(const FlatSource&, const FlatSource&) = default;
};
struct DocumentSource {
  std::string document_id;
  uint64_t revision = 0;
  friend bool operator==(const DocumentSource&, const DocumentSource&) = default;
};
struct OriginalSource {
  std::string file_id;
  std::string blake3;
  friend bool operator==(const OriginalSource&, const OriginalSource&) = default;
};
using ByteSource = std::variant<TwinSource, FlatSource, DocumentSource, OriginalSource>;

// A folder listing's page, its items converted by the rule.
struct ChildrenPage {
  std::vector<WireItem> items;
  std::optional<std::string> next_cursor;
};

struct ChangesPage {
  std::string anchor;
  std::vector<WireItem> updated;
  std::vector<std::string> deleted_ids;
  bool more_coming = false;
  bool anchor_expired = false;
};

// The six kinds ("document", "flat", "folder", "original", "symlink", "twin").
bool known_kind(std::string_view kind);

// The conversion rule over the raw items of one page.
common::Result<std::vector<WireItem>> convert_items(const std::vector<nlohmann::json>& raw);

common::Result<ChangesPage> parse_changes_page(std::string_view body);
// A listing page read as RawChildrenPage, then its items converted.
common::Result<ChildrenPage> parse_children_page(std::string_view body);
// An item read: one raw value, converted like a page's items (an unknown kind
// gives an empty list).
common::Result<std::vector<WireItem>> parse_item(std::string_view body);

// The index's form of a source: an object tagged by "route".
void write_byte_source(common::JsonWriter& out, const ByteSource& source);
// `repeats`: the keys the document's objects repeated, when it was read with them.
common::Result<ByteSource> read_byte_source(const nlohmann::json& value,
                                            const common::JsonRepeats* repeats = nullptr);

}  // namespace rovuvirod::desktop::file_streaming::wire
