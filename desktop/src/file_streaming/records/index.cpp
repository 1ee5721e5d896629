/*
 * Keeps the tree of share items in memory and turns it into its file form and back. `entries`
 * holds the facts, and `children` is an index over their parents that the changing methods keep in
 * step. The file carries the anchor, the root's flag, the entries and `pending`; `children` is
 * rebuilt after reading and `stale` is not written. Writer and reader spell the same field names,
 * so a change to one needs the same change in the other.
 */
#include "file_streaming/records/index.h"

#include <fmt/format.h>

#include <algorithm>

#include "file_streaming/records/json_record.h"
#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::file_streaming {

// Needed after `entries` was filled directly, as `parse_index` does. Only parents that have a
// child get a set, the same rule `put_entry` and `remove_subtree` keep.
void Index::rebuild_children() {
  children.clear();
  for (const auto& [id, entry] : entries) children[entry.parent].insert(id);
}

bool Index::folder_populated(std::string_view id) const {
  // The root has no entry of its own, so its flag is kept apart. Unknown ids and files answer
  // false.
  if (id == kRootItem) return root_populated;
  auto it = entries.find(std::string(id));
  if (it == entries.end()) return false;
  auto* folder = std::get_if<FolderShape>(&it->second.shape);
  return folder && folder->populated;
}

// Climbs from the item to the root collecting names, then joins them in reverse: a file c in
// folder b gives the names c, b and the path b/c. The root itself gives an empty path, and a
// missing ancestor gives nothing.
std::optional<std::filesystem::path> Index::relative_path(std::string_view id) const {
  std::vector<const std::string*> names;
  std::string current(id);
  while (current != kRootItem) {
    // Also ends the climb when parents form a ring, which would otherwise never reach the root. A
    // path of exactly kMaxPlacementDepth names still passes.
    if (names.size() == kMaxPlacementDepth) return std::nullopt;
    auto it = entries.find(current);
    if (it == entries.end()) return std::nullopt;
    names.push_back(&it->second.name);
    current = it->second.parent;
  }
  std::filesystem::path out;
  for (auto n = names.rbegin(); n != names.rend(); ++n) out /= **n;
  return out;
}

void Index::put_entry(const std::string& id, Entry entry) {
  // The old entry still names the old parent, so the id is unlinked there before it is replaced;
  // otherwise a moved item would be listed under both folders.
  auto old = entries.find(id);
  if (old != entries.end()) {
    auto set = children.find(old->second.parent);
    if (set != children.end()) {
      set->second.erase(id);
      if (set->second.empty()) children.erase(set);
    }
  }
  // Has to come before the move on the next line, which may empty `entry.parent`.
  children[entry.parent].insert(id);
  entries[id] = std::move(entry);
}

// Removes an item and all below it with a stack instead of recursion. The result lists each parent
// before its children and leaves out ids that had no entry, though their links and marks are
// cleared too.
std::vector<std::string> Index::remove_subtree(const std::string& id) {
  std::vector<std::string> removed;
  // The id is copied, so the caller may pass a string that lives in the index and is erased by the
  // loop.
  std::vector<std::string> stack{id};
  while (!stack.empty()) {
    std::string current = std::move(stack.back());
    stack.pop_back();
    auto kids = children.find(current);
    if (kids != children.end()) {
      for (const auto& k : kids->second) stack.push_back(k);
      // Dropped as soon as its ids are on the stack, so a ring of parents cannot make the loop run
      // forever.
      children.erase(kids);
    }
    auto it = entries.find(current);
    if (it != entries.end()) {
      auto set = children.find(it->second.parent);
      if (set != children.end()) {
        set->second.erase(current);
        if (set->second.empty()) children.erase(set);
      }
      entries.erase(it);
      removed.push_back(current);
    }
    pending.erase(current);
    stale.erase(current);
  }
  return removed;
}

// Applies to files only; for a folder or an unknown id nothing changes. The id also goes into
// `pending`, which unlike `stale` is written to the file.
bool Index::mark_stale(const std::string& id) {
  auto it = entries.find(id);
  if (it == entries.end() || !std::holds_alternative<FileShape>(it->second.shape)) return false;
  stale.insert(id);
  pending.insert(id);
  return true;
}

// --- The file -------------------------------------------------------------------

std::string serialize_index(const Index& index) {
  std::string out;
  common::JsonWriter w(out);
  w.begin_object().key("anchor");
  // A missing anchor is written as null, not left out.
  if (index.anchor)
    w.string(*index.anchor);
  else
    w.null();
  w.key("rootPopulated").boolean(index.root_populated).key("entries").begin_object();
  for (const auto& [id, e] : index.entries) {
    w.key(id).begin_object();
    w.key("parent").string(e.parent).key("wireName").string(e.wire_name).key("name").string(e.name);
    w.key("contentVersion").string(e.content_version).key("shape").begin_object();
    // The tag sits among the shape's own fields, as in {"shape":"folder","populated":true};
    // `read_shape` takes it out again.
    if (auto* folder = std::get_if<FolderShape>(&e.shape)) {
      w.key("shape").string("folder").key("populated").boolean(folder->populated);
    } else {
      // Whatever is not a folder is taken to be a file; with a further kind of shape std::get
      // would throw here.
      const auto& file = std::get<FileShape>(e.shape);
      w.key("shape").string("file").key("size").u64(file.size).key("source");
      wire::write_byte_source(w, file.source);
    }
    w.end_object().end_object();
  }
  w.end_object().key("pending").begin_array();
  for (const auto& id : index.pending) w.string(id);
  w.end_array().end_object();
  return out;
}

namespace {

// An index file may repeat keys (see parse_index); `repeats` says which.
common::Result<Shape> read_shape(const Json& v, const common::JsonRepeats& repeats) {
  // Takes a shape in two forms: an object with the tag under "shape", or an array that begins with
  // the tag. ["folder", true] gives the tag "folder" and the rest [true], read by position.
  const std::vector<std::string>* repeated = repeats.of(v);
  std::string tag;
  Json rest;
  if (v.is_object()) {
    // Checked here because the tag is erased from `rest` and is not among the fields RecordIn is
    // given. Repeats of the other fields are left to RecordIn.
    if (repeated && std::find(repeated->begin(), repeated->end(), "shape") != repeated->end())
      return malformed("duplicate field `shape`");
    auto it = v.find("shape");
    if (it == v.end()) return malformed("missing field `shape`");
    tag = ROVU_TRY(json_text(*it));
    rest = v;
    rest.erase("shape");
  } else if (v.is_array() && !v.empty()) {
    tag = ROVU_TRY(json_text(v[0]));
    rest = Json::array();
    for (size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
  } else {
    return malformed(
        fmt::format("invalid type: {}, expected internally tagged enum Shape", describe_json(v)));
  }
  if (tag == "folder") {
    RecordIn r(rest, "Folder", {"populated"}, 1, repeated);
    if (r.error()) return malformed(*r.error());
    return Shape(FolderShape{ROVU_TRY(r.flag(0))});
  }
  if (tag == "file") {
    RecordIn r(rest, "File", {"size", "source"}, 2, repeated);
    if (r.error()) return malformed(*r.error());
    FileShape file;
    file.size = ROVU_TRY(r.count(0));
    // The source as `v`'s own member: `rest` is a copy, unknown to `repeats`.
    const Json* source = ROVU_TRY(r.required(1));
    if (v.is_object()) source = &v.at("source");
    file.source = ROVU_TRY(wire::read_byte_source(*source, &repeats));
    return Shape(std::move(file));
  }
  return malformed(fmt::format("unknown variant `{}`, expected `folder` or `file`", tag));
}

common::Result<Entry> read_entry(const Json& v, const common::JsonRepeats& repeats) {
  // The numbers used below are positions in this list, so reordering the names means renumbering
  // the reads.
  RecordIn r(v, "Entry", {"parent", "wireName", "name", "contentVersion", "shape"}, 5, repeats.of(v));
  if (r.error()) return malformed(*r.error());
  Entry e;
  e.parent = ROVU_TRY(r.text(0));
  e.wire_name = ROVU_TRY(r.text(1));
  e.name = ROVU_TRY(r.text(2));
  e.content_version = ROVU_TRY(r.text(3));
  e.shape = ROVU_TRY(read_shape(*ROVU_TRY(r.required(4)), repeats));
  return e;
}

}  // namespace

// Gives a complete index or an error: one bad entry or pending id refuses the whole file.
common::Result<Index> parse_index(std::string_view bytes) {
  // A key may repeat: in "entries" the later entry stands, a repeated key
  // the records skip changes nothing, a record's field given twice is refused.
  common::JsonRepeats repeats;
  // The input may be at most 1u << 30 = 1,073,741,824 bytes. The depth limit has to leave room for
  // the index's own nesting of index, entries, entry, shape and source.
  auto parsed =
      common::parse_json_value(bytes, common::JsonLimits{.max_bytes = 1u << 30, .max_depth = 16}, repeats);
  if (!parsed) return malformed(parsed.error().message);
  const Json& v = *parsed;
  RecordIn r(v, "Index", {"anchor", "rootPopulated", "entries", "pending"}, 4, repeats.of(v));
  if (r.error()) return malformed(*r.error());
  Index index;
  index.anchor = ROVU_TRY(r.optional_text(0));
  index.root_populated = ROVU_TRY(r.flag(1));
  const Json* entries = ROVU_TRY(r.required(2));
  if (!entries->is_object())
    return malformed(fmt::format("invalid type: {}, expected a map", describe_json(*entries)));
  for (auto it = entries->begin(); it != entries->end(); ++it) {
    auto entry = read_entry(it.value(), repeats);
    // Not passed on with ROVU_TRY, so that the message can name the entry that failed.
    if (!entry) return malformed(fmt::format("entry {}: {}", it.key(), entry.error().message));
    index.entries.emplace(it.key(), std::move(*entry));
  }
  const Json* pending = ROVU_TRY(r.required(3));
  if (!pending->is_array())
    return malformed(fmt::format("invalid type: {}, expected a sequence", describe_json(*pending)));
  // The ids are not looked up in `entries`, so one without an entry is accepted.
  for (const auto& id : *pending) index.pending.insert(ROVU_TRY(json_text(id)));
  // Comes after the loop over the entries, since the links are derived from the full set.
  index.rebuild_children();
  return index;
}

// One malformed location fails the whole list; an empty array gives an empty list.
common::Result<std::vector<Location>> read_locations(const Json& value) {
  if (!value.is_array())
    return malformed(fmt::format("invalid type: {}, expected a sequence", describe_json(value)));
  std::vector<Location> out;
  for (const auto& v : value) {
    RecordIn r(v, "Location", {"key", "teamId", "segment"}, 3);
    if (r.error()) return malformed(*r.error());
    Location l;
    l.key = ROVU_TRY(r.text(0));
    l.team_id = ROVU_TRY(r.text(1));
    l.segment = ROVU_TRY(r.text(2));
    out.push_back(std::move(l));
  }
  return out;
}

// Writes the whole index each time, through an atomic write, so that a write cut short does not
// leave half a file that `parse_index` would refuse. Only the owner gets access.
common::Status store_index(const std::filesystem::path& path, const Index& index) {
  return platform::file::write_file_atomic(path, serialize_index(index),
                                           platform::file::FileAccess::owner_only);
}

}  // namespace rovuvirod::desktop::file_streaming
