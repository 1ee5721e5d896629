/*
 * Turns the controller's response bodies into typed pages and items, and converts byte sources to
 * and from their tagged JSON form. A body passes through parse_body, then RecordIn reads the
 * envelope, and convert_items handles the raw items last; the first error ends the whole read.
 * Accessor indexes are positions in the name list given to RecordIn, so the list and the indexes
 * have to change together. write_byte_source and read_byte_source share the same route words and
 * key names and must be kept in step.
 */
#include "file_streaming/records/wire.h"

#include <fmt/format.h>

#include <algorithm>

#include "file_streaming/records/json_record.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/common/log.h"

namespace rovuvirod::desktop::file_streaming::wire {

namespace {

constexpr std::string_view kLog = "rovuvirod_desktop_lib::file_streaming::wire";
// Pages hold at most a thousand items; this leaves room for long names.
constexpr common::JsonLimits kBodyLimits{.max_bytes = 64u << 20, .max_depth = 64};

// Rewraps the reader's failure as a corrupt error whatever its kind was, keeping only the message.
common::Result<Json> parse_body(std::string_view body) {
  auto v = common::parse_json_value(body, kBodyLimits);
  if (!v) return malformed(v.error().message);
  return std::move(*v);
}

// The last constructor argument is how many leading fields an array must hold, here all three.
// Reordering the names would also change what the array form means.
common::Result<OriginalFacts> read_original(const Json& v) {
  RecordIn r(v, "OriginalFacts", {"fileId", "blake3", "sizeBytes"}, 3);
  if (r.error()) return malformed(*r.error());
  OriginalFacts f;
  f.file_id = ROVU_TRY(r.text(0));
  f.blake3 = ROVU_TRY(r.text(1));
  f.size_bytes = ROVU_TRY(r.count(2));
  return f;
}

common::Result<FlatFacts> read_flat(const Json& v) {
  RecordIn r(v, "FlatFacts", {"version", "sizeBytes"}, 2);
  if (r.error()) return malformed(*r.error());
  FlatFacts f;
  f.version = ROVU_TRY(r.text(0));
  f.size_bytes = ROVU_TRY(r.count(1));
  return f;
}

common::Result<DocumentFacts> read_document(const Json& v) {
  RecordIn r(v, "DocumentFacts", {"documentId", "revision", "sizeBytes"}, 3);
  if (r.error()) return malformed(*r.error());
  DocumentFacts f;
  f.document_id = ROVU_TRY(r.text(0));
  f.revision = ROVU_TRY(r.count(1));
  f.size_bytes = ROVU_TRY(r.count(2));
  return f;
}

// `offline` alone may be left out: a three-element array or an object without the key reads as
// false, while an explicit null is refused.
common::Result<TwinFacts> read_twin(const Json& v) {
  RecordIn r(v, "TwinFacts", {"fileId", "manifestId", "totalBytes", "offline"}, 3);
  if (r.error()) return malformed(*r.error());
  TwinFacts f;
  f.file_id = ROVU_TRY(r.text(0));
  f.manifest_id = ROVU_TRY(r.text(1));
  f.total_bytes = ROVU_TRY(r.count(2));
  f.offline = ROVU_TRY(r.flag_or_false(3));
  return f;
}

// Absent or null gives an empty optional, but a value that is present and breaks its record is an
// error, not an absence. T has to be named at the call because it cannot be deduced from the
// arguments.
template <class T, class F>
common::Result<std::optional<T>> optional_record(const Json* v, F read) {
  if (!v || v->is_null()) return std::optional<T>();
  return std::optional<T>(ROVU_TRY(read(*v)));
}

// convert_items passes only objects here, so the array form does not arise for items. `kind` is
// not compared with the optional facts: an item of kind "twin" without a `twin` record is
// accepted, and code using the facts has to test for them.
common::Result<WireItem> read_item(const Json& v) {
  RecordIn r(v, "WireItem",
             {"id", "parentId", "kind", "name", "contentVersion", "metadataVersion", "documentSize",
              "creationDate", "contentModificationDate", "twin", "document", "flat", "original", "writable",
              "managed", "symlinkTargetPath"},
             16);
  if (r.error()) return malformed(*r.error());
  WireItem item;
  item.id = ROVU_TRY(r.text(0));
  item.parent_id = ROVU_TRY(r.optional_text(1));
  item.kind = ROVU_TRY(r.text(2));
  item.name = ROVU_TRY(r.text(3));
  item.content_version = ROVU_TRY(r.text(4));
  item.metadata_version = ROVU_TRY(r.text(5));
  item.document_size = ROVU_TRY(r.optional_count(6));
  item.creation_date = ROVU_TRY(r.optional_text(7));
  item.content_modification_date = ROVU_TRY(r.optional_text(8));
  item.twin = ROVU_TRY(optional_record<TwinFacts>(r.field(9), read_twin));
  item.document = ROVU_TRY(optional_record<DocumentFacts>(r.field(10), read_document));
  item.flat = ROVU_TRY(optional_record<FlatFacts>(r.field(11), read_flat));
  item.original = ROVU_TRY(optional_record<OriginalFacts>(r.field(12), read_original));
  item.writable = ROVU_TRY(r.flag_or_false(13));
  item.managed = ROVU_TRY(r.flag_or_false(14));
  item.symlink_target_path = ROVU_TRY(r.optional_text(15));
  return item;
}

// Copies the elements out so that the caller can finish reading the envelope before converting
// them. The field must be present; null is refused like any other value that is not an array.
common::Result<std::vector<Json>> raw_array(const RecordIn& r, size_t index) {
  const Json* v = ROVU_TRY(r.required(index));
  if (!v->is_array())
    return malformed(fmt::format("invalid type: {}, expected a sequence", describe_json(*v)));
  return std::vector<Json>(v->begin(), v->end());
}

}  // namespace

// Decides what convert_items reads and what it skips, so a kind added here must also be readable
// by read_item.
bool known_kind(std::string_view kind) {
  return kind == "document" || kind == "flat" || kind == "folder" || kind == "original" ||
         kind == "symlink" || kind == "twin";
}

// The kind is tested on the raw value before the record is read, so an item of an unknown kind may
// have any other content. Kinds "folder", "x", "flat" give two items and one warning with count 1;
// if the middle item had no kind at all, the whole list would fail.
common::Result<std::vector<WireItem>> convert_items(const std::vector<Json>& raw) {
  std::vector<WireItem> out;
  out.reserve(raw.size());
  size_t skipped = 0;
  for (const auto& v : raw) {
    // The end iterator stands for "no kind" when the value is not an object; the tests below run
    // left to right, so it is not dereferenced.
    auto kind = v.is_object() ? v.find("kind") : v.end();
    if (!v.is_object() || kind == v.end() || !kind->is_string()) return malformed("an item carries no kind");
    const auto& kind_text = kind->get_ref<const std::string&>();
    if (!known_kind(kind_text)) {
      ++skipped;
      continue;
    }
    auto item = read_item(v);
    if (!item) return malformed(fmt::format("malformed {}: {}", kind_text, item.error().message));
    out.push_back(std::move(*item));
  }
  // Reached only when every known item was read; a failing list returns earlier without reporting
  // its skips.
  if (skipped > 0)
    ROVU_LOG_WARN(kLog, fmt::format("[file-streaming] {} item(s) of unrecognized shape skipped", skipped));
  return out;
}

// Fields are read in a fixed order, which decides the error shown when several are wrong. A page
// with anchorExpired set is returned like any other, so the caller has to look at the flag before
// using the rest.
common::Result<ChangesPage> parse_changes_page(std::string_view body) {
  Json v = ROVU_TRY(parse_body(body));
  RecordIn r(v, "RawChangesPage", {"anchor", "updated", "deletedIds", "moreComing", "anchorExpired"}, 5);
  if (r.error()) return malformed(*r.error());
  ChangesPage page;
  page.anchor = ROVU_TRY(r.text(0));
  auto updated = ROVU_TRY(raw_array(r, 1));
  const Json* deleted = ROVU_TRY(r.required(2));
  if (!deleted->is_array())
    return malformed(fmt::format("invalid type: {}, expected a sequence", describe_json(*deleted)));
  // One id that is not a string fails the page.
  for (const auto& id : *deleted) page.deleted_ids.push_back(ROVU_TRY(json_text(id)));
  page.more_coming = ROVU_TRY(r.flag(3));
  page.anchor_expired = ROVU_TRY(r.flag(4));
  // Converted after the envelope, so an envelope error takes precedence over an item error and no
  // skip is logged for a page whose envelope is refused.
  page.updated = ROVU_TRY(convert_items(updated));
  return page;
}

common::Result<ChildrenPage> parse_children_page(std::string_view body) {
  Json v = ROVU_TRY(parse_body(body));
  RecordIn r(v, "RawChildrenPage", {"items", "nextCursor"}, 2);
  if (r.error()) return malformed(*r.error());
  auto items = ROVU_TRY(raw_array(r, 0));
  ChildrenPage page;
  // An object may omit the cursor or give null, both read as no cursor; the array form must hold
  // both elements.
  page.next_cursor = ROVU_TRY(r.optional_text(1));
  page.items = ROVU_TRY(convert_items(items));
  return page;
}

common::Result<std::vector<WireItem>> parse_item(std::string_view body) {
  Json v = ROVU_TRY(parse_body(body));
  // The braces make a list of one element, so a body that is itself an array counts as a single
  // value and fails for carrying no kind.
  return convert_items(std::vector<Json>{std::move(v)});
}

void write_byte_source(common::JsonWriter& out, const ByteSource& source) {
  out.begin_object();
  std::visit(
      [&](const auto& s) {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, TwinSource>) {
          out.key("route")
              .string("twin")
              .key("fileId")
              .string(s.file_id)
              .key("manifestId")
              .string(s.manifest_id);
        } else if constexpr (std::is_same_v<T, FlatSource>) {
          out.key("route").string("flat").key("itemId").string(s.item_id).key("version").string(s.version);
        } else if constexpr (std::is_same_v<T, DocumentSource>) {
          out.key("route")
              .string("document")
              .key("documentId")
              .string(s.document_id)
              .key("revision")
              .u64(s.revision);
        } else {
          // Takes the one remaining alternative, OriginalSource. A new alternative needs its own
          // branch above, and a matching one in read_byte_source.
          out.key("route").string("original").key("fileId").string(s.file_id).key("blake3").string(s.blake3);
        }
      },
      source);
  out.end_object();
}

namespace {

// A tagged record: an object with the tag key anywhere, or an array whose
// first element is the tag. `fields` are read from what remains.
struct Tagged {
  std::string tag;
  Json rest;  // an object or an array without the tag
};

// Removes the tag so that the remaining fields can be read by position. The array ["twin", "f",
// "m"] gives the tag "twin" and the rest ["f", "m"], where index 0 is again the first field. An
// empty array has no tag and is refused as a wrong type.
common::Result<Tagged> split_tag(const Json& v, std::string_view tag_key, std::string_view name) {
  Tagged t;
  if (v.is_object()) {
    auto it = v.find(std::string(tag_key));
    if (it == v.end()) return malformed(fmt::format("missing field `{}`", tag_key));
    t.tag = ROVU_TRY(json_text(*it));
    t.rest = v;
    t.rest.erase(std::string(tag_key));
  } else if (v.is_array() && !v.empty()) {
    t.tag = ROVU_TRY(json_text(v[0]));
    t.rest = Json::array();
    for (size_t i = 1; i < v.size(); ++i) t.rest.push_back(v[i]);
  } else {
    return malformed(
        fmt::format("invalid type: {}, expected internally tagged enum {}", describe_json(v), name));
  }
  return t;
}

}  // namespace

common::Result<ByteSource> read_byte_source(const Json& v, const common::JsonRepeats* repeats) {
  // Looked up for the value as given, not for the copy split_tag makes; the same list then goes to
  // RecordIn to check the route's own fields.
  const std::vector<std::string>* repeated = repeats ? repeats->of(v) : nullptr;
  // Tested here because RecordIn is told only the fields after the tag and would not notice a
  // repeated route.
  if (repeated && std::find(repeated->begin(), repeated->end(), "route") != repeated->end())
    return malformed("duplicate field `route`");
  auto t = ROVU_TRY(split_tag(v, "route", "ByteSource"));
  if (t.tag == "twin") {
    RecordIn r(t.rest, "Twin", {"fileId", "manifestId"}, 2, repeated);
    if (r.error()) return malformed(*r.error());
    // Braced initializers are evaluated left to right, so when both fields are missing the error
    // names `fileId`.
    return ByteSource(TwinSource{ROVU_TRY(r.text(0)), ROVU_TRY(r.text(1))});
  }
  if (t.tag == "flat") {
    RecordIn r(t.rest, "Flat", {"itemId", "version"}, 2, repeated);
    if (r.error()) return malformed(*r.error());
    return ByteSource(FlatSource{ROVU_TRY(r.text(0)), ROVU_TRY(r.text(1))});
  }
  if (t.tag == "document") {
    RecordIn r(t.rest, "Document", {"documentId", "revision"}, 2, repeated);
    if (r.error()) return malformed(*r.error());
    return ByteSource(DocumentSource{ROVU_TRY(r.text(0)), ROVU_TRY(r.count(1))});
  }
  if (t.tag == "original") {
    RecordIn r(t.rest, "Original", {"fileId", "blake3"}, 2, repeated);
    if (r.error()) return malformed(*r.error());
    return ByteSource(OriginalSource{ROVU_TRY(r.text(0)), ROVU_TRY(r.text(1))});
  }
  // An unknown route is an error, unlike an unknown item kind, which is skipped.
  return malformed(
      fmt::format("unknown variant `{}`, expected one of `twin`, `flat`, `document`, `original`", t.tag));
}

}  // namespace rovuvirod::desktop::file_streaming::wire
