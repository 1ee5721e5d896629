#include "usda/writer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/tf/number_text.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/usda/literals.h"
#include "rovuvirod/usd/usda/stream_out.h"
#include "rovuvirod/usd/vt/reference.h"
#include "usda/scalars.h"

namespace rovuvirod::usd::usda {
namespace {

using VT = vt::ValueType;

std::unexpected<sdf::LayerIoError> io_error(common::Error e) {
  return std::unexpected(sdf::LayerIoError(tf::IoError(std::move(e))));
}

std::unexpected<sdf::LayerIoError> encode_error(std::string reason) {
  return std::unexpected(sdf::LayerIoError(sdf::LayerIoError::Encode{std::move(reason)}));
}

std::unexpected<sdf::LayerIoError> path_error(sdf::PathParseError e) {
  return std::unexpected(sdf::LayerIoError(std::move(e)));
}

WResult from_stream(const vt::WriteResult& r) {
  if (r) return {};
  if (r.error().kind == vt::StreamOutError::OutputFailed) return io_error(r.error().io);
  return encode_error(r.error().message);
}

// A field read whose failure or absence counts as absent.
std::optional<sdf::FieldValue> read_field(const sdf::LayerData& data, const sdf::Path& path,
                                          std::string_view name) {
  auto r = data.require_field(path, name);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <VT K>
const vt::PayloadOf<K>* field_as(const std::optional<sdf::FieldValue>& f) {
  return f ? f->get().get<K>() : nullptr;
}

// Stable sort: insertion sort up to 20 items, a merge-based sort above.
template <class T>
const std::vector<T>& items_of(const sdf::ListOp<T>& op, sdf::ListOpKind kind) {
  switch (kind) {
    case sdf::ListOpKind::Explicit:
      return op.explicit_items;
    case sdf::ListOpKind::Added:
      return op.added_items;
    case sdf::ListOpKind::Prepended:
      return op.prepended_items;
    case sdf::ListOpKind::Appended:
      return op.appended_items;
    case sdf::ListOpKind::Deleted:
      return op.deleted_items;
    case sdf::ListOpKind::Ordered:
      break;
  }
  return op.ordered_items;
}

template <class T, class Less>
void stable_sort_items(std::vector<T>& items, Less less) {
  if (items.size() <= 20) {
    for (size_t i = 1; i < items.size(); ++i) {
      for (size_t j = i; j > 0 && less(items[j], items[j - 1]); --j) std::swap(items[j], items[j - 1]);
    }
    return;
  }
  std::stable_sort(items.begin(), items.end(), less);
}

// A child spec whose path is not longer than its parent's (a prim named
// ".") would be written inside itself without end.
WResult check_below(const sdf::Path& child, const sdf::Path& parent) {
  if (child.size() > parent.size()) return {};
  return encode_error("prim path " + std::string(child.str()) + " does not lie below " +
                      std::string(parent.str()));
}

// Adapts the buffered writer for the value output's flushes of long arrays.
class BufferSink final : public vt::ByteSink {
 public:
  explicit BufferSink(BufferedWriter& out) : out_(out) {}
  common::Status write_all(std::string_view bytes) override { return out_.write(bytes); }

 private:
  BufferedWriter& out_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Buffered writer and writer state

common::Status BufferedWriter::write_through(std::string_view bytes) {
  while (!bytes.empty()) {
    auto r = sink_.write(bytes);
    if (!r) return std::unexpected(r.error());
    if (r->interrupted) continue;
    if (r->count == 0) return common::fail(common::ErrorKind::io, "failed to write the buffered data");
    bytes.remove_prefix(std::min(r->count, bytes.size()));
  }
  return {};
}

common::Status BufferedWriter::flush_buffer() {
  std::string_view pending = buffer_;
  size_t done = 0;
  common::Status status;
  while (done < pending.size()) {
    auto r = sink_.write(pending.substr(done));
    if (!r) {
      status = std::unexpected(r.error());
      break;
    }
    if (r->interrupted) continue;
    if (r->count == 0) {
      status = common::fail(common::ErrorKind::io, "failed to write the buffered data");
      break;
    }
    done += std::min(r->count, pending.size() - done);
  }
  buffer_.erase(0, done);
  return status;
}

common::Status BufferedWriter::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > kCapacity) {
    auto s = flush_buffer();
    if (!s) return s;
  }
  if (bytes.size() >= kCapacity) return write_through(bytes);
  buffer_.append(bytes);
  return {};
}

WResult TextWriter::write(std::string_view text) {
  auto s = out.write(text);
  if (!s) return io_error(s.error());
  return {};
}

WResult TextWriter::write_indent() {
  for (uint64_t i = 0; i < indent; ++i) ROVU_TRY(write("    "));
  return {};
}

WResult TextWriter::line(std::string_view text) {
  ROVU_TRY(write_indent());
  ROVU_TRY(write(text));
  return write("\n");
}

bool is_structural_field(std::string_view name) {
  return name == "typeName" || name == "specifier" || name == "primOrder" || name == "primChildren" ||
         name == "propertyOrder" || name == "variantChildren" || name == "propertyChildren" ||
         name == "variantSetChildren";
}

bool layer_metadata_key_less(std::string_view a, std::string_view b) {
  if (a == b) return false;
  if (a == "comment") return true;
  if (b == "comment") return false;
  if (a == "layerRelocates") return false;
  if (b == "layerRelocates") return true;
  return a < b;
}

WResult write_default_value(TextWriter& w, const vt::Value& value) {
  w.scratch.clear();
  BufferSink sink(w.out);
  vt::StreamOut stream{w.scratch, &sink};
  ROVU_TRY(from_stream(vt::write_value(stream, value, w.indent)));
  return w.write(w.scratch);
}

// ---------------------------------------------------------------------------
// List writers

namespace {

template <class T, class Item>
WResult write_inline_list(TextWriter& w, const std::vector<T>& items, Item&& item) {
  if (items.empty()) return w.write("None");
  w.scratch.clear();
  w.scratch += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) w.scratch += ", ";
    item(w.scratch, items[i]);
  }
  w.scratch += ']';
  return w.write(w.scratch);
}

void quoted(std::string& out, std::string_view text) {
  write_quoted_string(out, text);
}

template <class I>
void decimal(std::string& out, I v) {
  out += std::to_string(v);
}

// One item inline, several one per line with "," after all but the last.
template <class T, class Item>
WResult write_block_list(TextWriter& w, const std::vector<T>& items, bool force_block, Item&& item) {
  if (items.empty()) return w.write("None");
  if (items.size() == 1 && !force_block) {
    w.scratch.clear();
    ROVU_TRY(item(w.scratch, items[0], w.indent));
    return w.write(w.scratch);
  }
  ROVU_TRY(w.write("[\n"));
  ++w.indent;
  for (size_t i = 0; i < items.size(); ++i) {
    w.scratch.clear();
    ROVU_TRY(item(w.scratch, items[i], w.indent));
    if (i + 1 < items.size()) w.scratch += ',';
    ROVU_TRY(w.write_indent());
    ROVU_TRY(w.write(w.scratch));
    ROVU_TRY(w.write("\n"));
  }
  --w.indent;
  ROVU_TRY(w.write_indent());
  return w.write("]");
}

WResult path_item(std::string& out, const sdf::Path& p, uint64_t) {
  out += '<';
  out += p.str();
  out += '>';
  return {};
}

WResult payload_item(std::string& out, const sdf::Payload& p, uint64_t) {
  vt::write_payload(out, p);
  return {};
}

WResult reference_item(std::string& out, const sdf::Reference& r, uint64_t level) {
  return from_stream(vt::write_reference_item(out, r, level));
}

// The items of one list of an op, by the op's value kind.
WResult write_items(TextWriter& w, const vt::Value& value, sdf::ListOpKind kind, bool variant_set_names) {
  switch (value.type()) {
    case VT::TokenListOp: {
      auto& items = items_of(*value.get<VT::TokenListOp>(), kind);
      return write_inline_list(w, items, [](std::string& o, const tf::Token& t) { quoted(o, t.str()); });
    }
    case VT::StringListOp: {
      auto& items = items_of(*value.get<VT::StringListOp>(), kind);
      if (variant_set_names && items.size() == 1) {
        w.scratch.clear();
        quoted(w.scratch, items[0]);
        return w.write(w.scratch);
      }
      return write_inline_list(w, items, [](std::string& o, const std::string& t) { quoted(o, t); });
    }
    case VT::UnregisteredValueListOp: {
      auto& items = items_of(*value.get<VT::UnregisteredValueListOp>(), kind);
      return write_inline_list(w, items, [](std::string& o, const std::string& t) { o += t; });
    }
    case VT::IntListOp: {
      auto& items = items_of(*value.get<VT::IntListOp>(), kind);
      return write_inline_list(w, items, decimal<int32_t>);
    }
    case VT::UIntListOp: {
      auto& items = items_of(*value.get<VT::UIntListOp>(), kind);
      return write_inline_list(w, items, decimal<uint32_t>);
    }
    case VT::Int64ListOp: {
      auto& items = items_of(*value.get<VT::Int64ListOp>(), kind);
      return write_inline_list(w, items, decimal<int64_t>);
    }
    case VT::UInt64ListOp: {
      auto& items = items_of(*value.get<VT::UInt64ListOp>(), kind);
      return write_inline_list(w, items, decimal<uint64_t>);
    }
    case VT::PathListOp: {
      auto& items = items_of(*value.get<VT::PathListOp>(), kind);
      return write_block_list(w, items, false, path_item);
    }
    case VT::PayloadListOp: {
      auto& items = items_of(*value.get<VT::PayloadListOp>(), kind);
      return write_block_list(w, items, false, payload_item);
    }
    case VT::ReferenceListOp: {
      auto& items = items_of(*value.get<VT::ReferenceListOp>(), kind);
      bool block = items.size() == 1 && !items[0].custom_data.empty();
      return write_block_list(w, items, block, reference_item);
    }
    default:
      return {};
  }
}

struct OpShape {
  bool is_list_op = false;
  bool is_explicit = false;
  bool non_empty[6] = {};
};

OpShape shape_of(const vt::Value& value) {
  OpShape s;
  auto fill = [&](const auto* op) {
    if (op == nullptr) return;
    s.is_list_op = true;
    s.is_explicit = op->is_explicit;
    for (int k = 0; k < 6; ++k) s.non_empty[k] = !items_of(*op, static_cast<sdf::ListOpKind>(k)).empty();
  };
  fill(value.get<VT::TokenListOp>());
  fill(value.get<VT::StringListOp>());
  fill(value.get<VT::PathListOp>());
  fill(value.get<VT::ReferenceListOp>());
  fill(value.get<VT::IntListOp>());
  fill(value.get<VT::Int64ListOp>());
  fill(value.get<VT::UIntListOp>());
  fill(value.get<VT::UInt64ListOp>());
  fill(value.get<VT::PayloadListOp>());
  fill(value.get<VT::UnregisteredValueListOp>());
  return s;
}

// The edit lists in their written order with their words.
constexpr std::pair<sdf::ListOpKind, std::string_view> kEditLists[] = {
    {sdf::ListOpKind::Deleted, "delete"},    {sdf::ListOpKind::Added, "add"},
    {sdf::ListOpKind::Prepended, "prepend"}, {sdf::ListOpKind::Appended, "append"},
    {sdf::ListOpKind::Ordered, "reorder"},
};

std::string_view entry_word(std::string_view key) {
  if (key == "inheritPaths") return "inherits";
  if (key == "documentation") return "doc";
  if (key == "layerRelocates") return "relocates";
  if (key == "variantSetNames") return "variantSets";
  if (key == "variantSelection") return "variants";
  return key;
}

// The layer's own entries have words only for documentation and relocates;
// every other key is read back under its own name.
std::string_view layer_entry_word(std::string_view key, const vt::Value& value) {
  if (key == "documentation" && value.is<VT::String>()) return "doc";
  if (key == "layerRelocates" && value.is<VT::Relocates>()) return "relocates";
  return key;
}

WResult write_relocates(TextWriter& w, std::string_view word, const sdf::Relocates& pairs) {
  ROVU_TRY(w.write_indent());
  ROVU_TRY(w.write(word));
  ROVU_TRY(w.write(" = {\n"));
  ++w.indent;
  for (size_t i = 0; i < pairs.size(); ++i) {
    w.scratch.clear();
    w.scratch += '<';
    w.scratch += pairs[i].first.str();
    w.scratch += ">: <";
    w.scratch += pairs[i].second.str();
    w.scratch += '>';
    if (i + 1 < pairs.size()) w.scratch += ", ";
    ROVU_TRY(w.line(w.scratch));
  }
  --w.indent;
  return w.line("}");
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata entries and blocks

WResult write_reorder_statement(TextWriter& w, std::string_view word, const std::vector<tf::Token>& names) {
  w.scratch.assign("reorder ");
  w.scratch += word;
  w.scratch += " = [";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) w.scratch += ", ";
    write_quoted_string(w.scratch, names[i].str());
  }
  w.scratch += ']';
  return w.line(w.scratch);
}

WResult write_metadata_entry(TextWriter& w, const sdf::Path& spec_path, std::string_view key,
                             const vt::Value& value) {
  if (key == "comment") {
    if (const std::string* s = value.get<VT::String>()) {
      w.scratch.clear();
      write_quoted_string(w.scratch, *s);
      return w.line(w.scratch);
    }
  }
  std::string_view word = spec_path.is_absolute_root() ? layer_entry_word(key, value) : entry_word(key);
  if (const sdf::Relocates* stored = value.get<VT::Relocates>()) {
    if (key != "relocates") return write_relocates(w, word, *stored);
    sdf::Relocates pairs;
    pairs.reserve(stored->size());
    for (const auto& [source, target] : *stored)
      pairs.emplace_back(source.make_relative(spec_path), target.make_relative(spec_path));
    stable_sort_items(pairs, [](const auto& a, const auto& b) { return a.first.str() < b.first.str(); });
    sdf::Relocates kept;
    for (auto& pair : pairs) {
      if (!kept.empty() && kept.back().first == pair.first) continue;
      kept.push_back(std::move(pair));
    }
    return write_relocates(w, word, kept);
  }
  OpShape shape = shape_of(value);
  if (shape.is_list_op) {
    bool variant_sets = word == "variantSets" && value.is<VT::StringListOp>();
    vt::Value unique;
    const vt::Value* op = &value;
    if (variant_sets) {
      sdf::ListOp<std::string> copy = *value.get<VT::StringListOp>();
      for (int k = 0; k < 6; ++k) {
        auto kind = static_cast<sdf::ListOpKind>(k);
        sdf::make_unique_items(copy.items(kind), sdf::unique_mode_of(kind));
      }
      unique = vt::Value::make<VT::StringListOp>(std::move(copy));
      op = &unique;
    }
    if (shape.is_explicit) {
      ROVU_TRY(w.write_indent());
      ROVU_TRY(w.write(word));
      ROVU_TRY(w.write(" = "));
      ROVU_TRY(write_items(w, *op, sdf::ListOpKind::Explicit, variant_sets));
      return w.write("\n");
    }
    for (const auto& [kind, op_word] : kEditLists) {
      if (!shape.non_empty[static_cast<int>(kind)]) continue;
      ROVU_TRY(w.write_indent());
      ROVU_TRY(w.write(op_word));
      ROVU_TRY(w.write(" "));
      ROVU_TRY(w.write(word));
      ROVU_TRY(w.write(" = "));
      ROVU_TRY(write_items(w, *op, kind, variant_sets));
      ROVU_TRY(w.write("\n"));
    }
    return {};
  }
  ROVU_TRY(w.write_indent());
  ROVU_TRY(w.write(word));
  ROVU_TRY(w.write(" = "));
  const tf::Token* token = value.get<VT::Token>();
  if (token != nullptr && (word == "symmetryFunction" || word == "displayUnit")) {
    ROVU_TRY(w.write(token->str()));
  } else if (const bool* b = value.get<VT::Bool>()) {
    ROVU_TRY(w.write(*b ? "true" : "false"));
  } else {
    ROVU_TRY(write_default_value(w, value));
  }
  return w.write("\n");
}

std::vector<std::string> collect_metadata_fields(const sdf::LayerData& data, const sdf::Path& path,
                                                 bool (*filter)(std::string_view)) {
  auto listed = data.list_fields(path);
  std::vector<std::string> names;
  if (!listed) return names;
  for (auto& name : *listed) {
    if (filter(name)) continue;
    if (name == "comment") {
      auto f = read_field(data, path, name);
      const std::string* s = field_as<VT::String>(f);
      if (s != nullptr && s->empty()) continue;
    }
    names.push_back(std::move(name));
  }
  stable_sort_items(names, [](const std::string& a, const std::string& b) {
    if (a == "comment") return b != "comment";
    if (b == "comment") return false;
    return tf::dictionary_less_than(a, b);
  });
  return names;
}

WResult write_metadata_block(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                             const std::vector<std::string>& names) {
  if (names.empty()) return {};
  ROVU_TRY(w.write(" (\n"));
  ++w.indent;
  for (const auto& name : names) {
    auto value = data.require_field(path, name);
    if (!value) return std::unexpected(sdf::LayerIoError(std::move(value).error()));
    ROVU_TRY(write_metadata_entry(w, path, name, value->get()));
  }
  --w.indent;
  ROVU_TRY(w.write_indent());
  return w.write(")");
}

// ---------------------------------------------------------------------------
// Layer document

namespace {

WResult write_sublayers(TextWriter& w, const sdf::LayerData& data, const sdf::Path& root) {
  auto layers = read_field(data, root, "subLayers");
  const auto* paths = field_as<VT::StringVec>(layers);
  if (paths == nullptr) return {};
  auto offsets_field = read_field(data, root, "subLayerOffsets");
  const auto* offsets = field_as<VT::LayerOffsetVec>(offsets_field);
  ROVU_TRY(w.line("subLayers = ["));
  ++w.indent;
  for (size_t i = 0; i < paths->size(); ++i) {
    w.scratch.clear();
    write_asset_path(w.scratch, (*paths)[i]);
    if (offsets != nullptr && i < offsets->size())
      write_layer_offset(w.scratch, (*offsets)[i].offset, (*offsets)[i].scale, false, 0);
    if (i + 1 < paths->size()) w.scratch += ',';
    ROVU_TRY(w.line(w.scratch));
  }
  --w.indent;
  return w.line("]");
}

WResult write_layer_body(TextWriter& w, const sdf::LayerData& data) {
  const sdf::Path root = sdf::Path::absolute_root();
  if (!data.has_spec(root)) return w.write("\n");
  std::vector<std::string> keys;
  if (auto listed = data.list_fields(root)) {
    for (auto& key : *listed) {
      if (is_structural_field(key) || key == "subLayerOffsets") continue;
      if (key == "comment" || key == "documentation") {
        auto f = read_field(data, root, key);
        const std::string* s = field_as<VT::String>(f);
        if (s != nullptr && s->empty()) continue;
      }
      if (key == "hasOwnedSubLayers") {
        auto f = read_field(data, root, key);
        const bool* b = field_as<VT::Bool>(f);
        if (b == nullptr || !*b) continue;
      }
      keys.push_back(std::move(key));
    }
  }
  stable_sort_items(keys,
                    [](const std::string& a, const std::string& b) { return layer_metadata_key_less(a, b); });
  if (!keys.empty()) {
    ROVU_TRY(w.line("("));
    ++w.indent;
    for (const auto& key : keys) {
      if (key == "subLayers") {
        ROVU_TRY(write_sublayers(w, data, root));
        continue;
      }
      auto value = data.require_field(root, key);
      if (!value) return std::unexpected(sdf::LayerIoError(std::move(value).error()));
      ROVU_TRY(write_metadata_entry(w, root, key, value->get()));
    }
    --w.indent;
    ROVU_TRY(w.line(")"));
  }
  auto order = read_field(data, root, "primOrder");
  if (const auto* names = field_as<VT::TokenVec>(order); names != nullptr && names->size() >= 2) {
    ROVU_TRY(w.write("\n"));
    ROVU_TRY(write_reorder_statement(w, "rootPrims", *names));
  }
  auto children = read_field(data, root, "primChildren");
  if (const auto* names = field_as<VT::TokenVec>(children)) {
    for (const auto& name : *names) {
      ROVU_TRY(w.write("\n"));
      auto path = root.append_path(name.str());
      if (!path) return path_error(path.error());
      ROVU_TRY(check_below(*path, root));
      ROVU_TRY(write_prim(w, data, *path, name.str()));
    }
  }
  return w.write("\n");
}

}  // namespace

WResult write_layer(const sdf::LayerData& data, TextSink& sink) {
  BufferedWriter out(sink);
  TextWriter w{{}, out, 0};
  ROVU_TRY(w.write("#usda 1.0\n"));
  ROVU_TRY(write_layer_body(w, data));
  if (auto s = out.flush_buffer(); !s) return io_error(s.error());
  if (auto s = sink.flush(); !s) return io_error(s.error());
  return {};
}

// ---------------------------------------------------------------------------
// Prims and variant sets

WResult write_prim(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path, std::string_view name) {
  ROVU_TRY(w.write_indent());
  auto specifier = read_field(data, path, "specifier");
  const vt::Specifier* s = field_as<VT::Specifier>(specifier);
  std::string_view word = "def";
  if (s != nullptr && *s == vt::Specifier::Over) word = "over";
  if (s != nullptr && *s == vt::Specifier::Class) word = "class";
  w.scratch.assign(word);
  auto type_name = read_field(data, path, "typeName");
  if (const tf::Token* t = field_as<VT::Token>(type_name);
      t != nullptr && !t->empty() && t->str() != "__AnyType__") {
    w.scratch += ' ';
    w.scratch += t->str();
  }
  w.scratch += ' ';
  write_quoted_string(w.scratch, name);
  ROVU_TRY(w.write(w.scratch));
  ROVU_TRY(write_metadata_block(w, data, path, collect_metadata_fields(data, path, is_structural_field)));
  ROVU_TRY(w.write("\n"));
  ROVU_TRY(w.line("{"));
  ++w.indent;
  ROVU_TRY(write_prim_body(w, data, path));
  --w.indent;
  return w.line("}");
}

WResult write_prim_body(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path) {
  if (w.depth >= kMaxWriteNesting)
    return encode_error("prims and variants nest deeper than " + std::to_string(kMaxWriteNesting) +
                        " levels");
  ++w.depth;
  ROVU_TRY(write_body_statements(w, data, path));
  --w.depth;
  return {};
}

WResult write_body_statements(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path) {
  auto property_order = read_field(data, path, "propertyOrder");
  if (const auto* names = field_as<VT::TokenVec>(property_order); names != nullptr && names->size() >= 2)
    ROVU_TRY(write_reorder_statement(w, "properties", *names));
  auto prim_order = read_field(data, path, "primOrder");
  if (const auto* names = field_as<VT::TokenVec>(prim_order); names != nullptr && names->size() >= 2)
    ROVU_TRY(write_reorder_statement(w, "nameChildren", *names));

  std::vector<std::pair<sdf::Path, std::string_view>> properties;
  auto property_children = read_field(data, path, "propertyChildren");
  if (const auto* names = field_as<VT::TokenVec>(property_children)) {
    for (const auto& name : *names) {
      auto property = path.append_property(name.str());
      if (!property) return path_error(property.error());
      properties.emplace_back(std::move(*property), name.str());
    }
  }
  stable_sort_items(
      properties, [](const auto& a, const auto& b) { return tf::dictionary_less_than(a.second, b.second); });
  for (const auto& [property, name] : properties) {
    auto type = data.spec_type(property);
    if (!type) return encode_error("property path " + std::string(property.str()) + " has no spec");
    if (*type == sdf::SpecType::Attribute) {
      ROVU_TRY(write_attribute(w, data, property, name));
    } else if (*type == sdf::SpecType::Relationship) {
      ROVU_TRY(write_relationship(w, data, property, name));
    } else {
      return encode_error("unsupported property spec type " + std::string(sdf::name(*type)) + " at " +
                          std::string(property.str()));
    }
  }

  auto prim_children = read_field(data, path, "primChildren");
  if (const auto* names = field_as<VT::TokenVec>(prim_children)) {
    for (size_t i = 0; i < names->size(); ++i) {
      if (i > 0 || !properties.empty()) ROVU_TRY(w.write("\n"));
      auto child = path.append_path((*names)[i].str());
      if (!child) return path_error(child.error());
      ROVU_TRY(check_below(*child, path));
      ROVU_TRY(write_prim(w, data, *child, (*names)[i].str()));
    }
  }

  auto variant_sets = read_field(data, path, "variantSetChildren");
  if (const auto* sets = field_as<VT::TokenVec>(variant_sets)) {
    for (const auto& set : *sets) {
      auto set_path = path.append_variant_selection(set.str(), "");
      if (!set_path) return path_error(set_path.error());
      auto variants_field = read_field(data, *set_path, "variantChildren");
      const auto* listed = field_as<VT::TokenVec>(variants_field);
      if (listed == nullptr || listed->empty()) continue;
      std::vector<tf::Token> variants = *listed;
      stable_sort_items(variants, [](const tf::Token& a, const tf::Token& b) { return a.str() < b.str(); });
      w.scratch.assign("variantSet ");
      write_quoted_string(w.scratch, set.str());
      w.scratch += " = {";
      ROVU_TRY(w.line(w.scratch));
      ++w.indent;
      sdf::Path owner = sdf::Path::from_text_unchecked(set_path->str().substr(0, set_path->prim_path_len()));
      for (const auto& variant : variants) {
        auto variant_path = owner.append_variant_selection(set.str(), variant.str());
        if (!variant_path) return path_error(variant_path.error());
        ROVU_TRY(w.write_indent());
        w.scratch.clear();
        write_quoted_string(w.scratch, variant.str());
        ROVU_TRY(w.write(w.scratch));
        ROVU_TRY(write_metadata_block(w, data, *variant_path,
                                      collect_metadata_fields(data, *variant_path, is_structural_field)));
        ROVU_TRY(w.write(" {\n"));
        ++w.indent;
        ROVU_TRY(write_prim_body(w, data, *variant_path));
        --w.indent;
        ROVU_TRY(w.write("\n"));
        ROVU_TRY(w.line("}"));
      }
      --w.indent;
      ROVU_TRY(w.line("}"));
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Properties

namespace {

bool attribute_field_filter(std::string_view n) {
  return n == "custom" || n == "variability" || n == "typeName" || n == "default" || n == "timeSamples" ||
         n == "spline" || n == "connectionPaths" || n == "connectionChildren";
}

bool relationship_field_filter(std::string_view n) {
  return n == "custom" || n == "variability" || n == "targetPaths" || n == "targetChildren";
}

std::string preferred_type_name(std::string_view stored) {
  auto parsed = sdf::ValueTypeName::parse(stored);
  if (!parsed) return std::string(stored);
  if (auto element = vt::element_type_of(parsed->type)) {
    if (auto scalar = sdf::ValueTypeName::as_str(*element, parsed->role)) {
      if (auto array = sdf::ValueTypeName::array_name(*scalar)) return std::string(*array);
    }
    return std::string(parsed->name);
  }
  if (auto scalar = sdf::ValueTypeName::as_str(parsed->type, parsed->role)) return std::string(*scalar);
  return std::string(parsed->name);
}

bool is_uniform(const std::optional<sdf::FieldValue>& f) {
  const vt::Variability* v = field_as<VT::Variability>(f);
  return v != nullptr && *v == vt::Variability::Uniform;
}

bool is_custom(const std::optional<sdf::FieldValue>& f) {
  const bool* b = field_as<VT::Bool>(f);
  return b != nullptr && *b;
}

bool op_has_items(const sdf::ListOp<sdf::Path>& op) {
  return !op.explicit_items.empty() || !op.added_items.empty() || !op.prepended_items.empty() ||
         !op.appended_items.empty() || !op.deleted_items.empty() || !op.ordered_items.empty();
}

}  // namespace

WResult write_attribute(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                        std::string_view name) {
  auto type_field = read_field(data, path, "typeName");
  const tf::Token* type = field_as<VT::Token>(type_field);
  if (type == nullptr) return encode_error("attribute " + std::string(path.str()) + " missing typeName");
  bool custom = is_custom(read_field(data, path, "custom"));
  std::string head = is_uniform(read_field(data, path, "variability")) ? "uniform " : "";
  head += preferred_type_name(type->str());
  head += ' ';
  head += name;
  auto default_value = read_field(data, path, "default");
  auto samples = read_field(data, path, "timeSamples");
  auto spline = read_field(data, path, "spline");
  auto connections = read_field(data, path, "connectionPaths");
  const auto* connection_op = field_as<VT::PathListOp>(connections);
  bool has_connections =
      connection_op != nullptr && (connection_op->is_explicit || op_has_items(*connection_op));
  std::vector<std::string> metadata = collect_metadata_fields(data, path, attribute_field_filter);
  if (custom || default_value || !metadata.empty() || (!samples && !spline && !has_connections)) {
    ROVU_TRY(w.write_indent());
    if (custom) ROVU_TRY(w.write("custom "));
    ROVU_TRY(w.write(head));
    if (default_value) {
      ROVU_TRY(w.write(" = "));
      ROVU_TRY(write_default_value(w, default_value->get()));
    }
    ROVU_TRY(write_metadata_block(w, data, path, metadata));
    ROVU_TRY(w.write("\n"));
  }
  if (const auto* s = field_as<VT::TimeSamples>(samples)) {
    ROVU_TRY(w.write_indent());
    ROVU_TRY(w.write(head));
    ROVU_TRY(w.write(".timeSamples = "));
    ROVU_TRY(write_time_samples(w, *s));
    ROVU_TRY(w.write("\n"));
  }
  if (const auto* d = field_as<VT::Dictionary>(spline)) {
    ROVU_TRY(w.write_indent());
    ROVU_TRY(w.write(head));
    ROVU_TRY(w.write(".spline = "));
    ROVU_TRY(write_spline(w, *d));
    ROVU_TRY(w.write("\n"));
  }
  if (connection_op != nullptr) ROVU_TRY(write_list_op_statements(w, head + ".connect", *connection_op));
  return {};
}

WResult write_relationship(TextWriter& w, const sdf::LayerData& data, const sdf::Path& path,
                           std::string_view name) {
  bool custom = is_custom(read_field(data, path, "custom"));
  std::string head = is_uniform(read_field(data, path, "variability")) ? "rel " : "varying rel ";
  head += name;
  auto targets = read_field(data, path, "targetPaths");
  const auto* op = field_as<VT::PathListOp>(targets);
  std::vector<std::string> metadata = collect_metadata_fields(data, path, relationship_field_filter);
  bool plain = op == nullptr || op->is_explicit || !op_has_items(*op);
  if (plain || custom || !metadata.empty()) {
    ROVU_TRY(w.write_indent());
    if (custom) ROVU_TRY(w.write("custom "));
    ROVU_TRY(w.write(head));
    if (op != nullptr && op->is_explicit) {
      ROVU_TRY(w.write(" = "));
      ROVU_TRY(write_property_path_list(w, op->explicit_items));
    }
    ROVU_TRY(write_metadata_block(w, data, path, metadata));
    ROVU_TRY(w.write("\n"));
  }
  if (op != nullptr && !op->is_explicit) ROVU_TRY(write_list_op_statements(w, head, *op));
  return {};
}

WResult write_time_samples(TextWriter& w, const vt::TimeSamples& samples) {
  ROVU_TRY(w.write("{\n"));
  ++w.indent;
  for (const auto& sample : samples) {
    ROVU_TRY(w.write_indent());
    w.scratch.clear();
    tf::write_double(w.scratch, sample.time);
    w.scratch += ": ";
    ROVU_TRY(w.write(w.scratch));
    ROVU_TRY(write_default_value(w, sample.value));
    ROVU_TRY(w.write(",\n"));
  }
  --w.indent;
  ROVU_TRY(w.write_indent());
  return w.write("}");
}

WResult write_list_op_statements(TextWriter& w, std::string_view head, const sdf::ListOp<sdf::Path>& op) {
  auto statement = [&](std::string_view keyword, const std::vector<sdf::Path>& items) -> WResult {
    ROVU_TRY(w.write_indent());
    if (!keyword.empty()) {
      ROVU_TRY(w.write(keyword));
      ROVU_TRY(w.write(" "));
    }
    ROVU_TRY(w.write(head));
    ROVU_TRY(w.write(" = "));
    ROVU_TRY(write_property_path_list(w, items));
    return w.write("\n");
  };
  if (op.is_explicit) return statement({}, op.explicit_items);
  for (const auto& [kind, word] : kEditLists) {
    if (!items_of(op, kind).empty()) ROVU_TRY(statement(word, items_of(op, kind)));
  }
  return {};
}

WResult write_property_path_list(TextWriter& w, const std::vector<sdf::Path>& paths) {
  if (paths.empty()) return w.write("None");
  if (paths.size() == 1) {
    w.scratch.clear();
    (void)path_item(w.scratch, paths[0], 0);
    return w.write(w.scratch);
  }
  ROVU_TRY(w.write("[\n"));
  ++w.indent;
  for (const auto& p : paths) {
    w.scratch.clear();
    (void)path_item(w.scratch, p, 0);
    w.scratch += ',';
    ROVU_TRY(w.line(w.scratch));
  }
  --w.indent;
  ROVU_TRY(w.write_indent());
  return w.write("]");
}

// ---------------------------------------------------------------------------
// Splines

namespace {

double dict_double(const vt::Dictionary& d, std::string_view key) {
  const vt::Value* v = d.find(key);
  const double* x = v != nullptr ? v->get<VT::Double>() : nullptr;
  return x != nullptr ? *x : 0.0;
}

std::string_view dict_token(const vt::Dictionary& d, std::string_view key, std::string_view fallback) {
  const vt::Value* v = d.find(key);
  const tf::Token* t = v != nullptr ? v->get<VT::Token>() : nullptr;
  return t != nullptr ? t->str() : fallback;
}

// IEEE 754 totalOrder as a signed integer key.
int64_t total_order_key(double v) {
  int64_t bits = std::bit_cast<int64_t>(v);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

bool nonzero(double v) {
  return !(v == 0);  // NaN counts as not zero
}

int64_t saturating_count(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace

void sort_knots_by_time(std::vector<const vt::Dictionary*>& knots) {
  stable_sort_items(knots, [](const vt::Dictionary* a, const vt::Dictionary* b) {
    return total_order_key(dict_double(*a, "time")) < total_order_key(dict_double(*b, "time"));
  });
}

std::string_view knot_next_interpolation_mode(const vt::Dictionary& knot) {
  return dict_token(knot, "nextInterpolationMode", "held");
}

WResult write_spline(TextWriter& w, const vt::Dictionary& spline) {
  ROVU_TRY(w.write("{\n"));
  ++w.indent;
  std::vector<const vt::Dictionary*> knots;
  if (const vt::Value* v = spline.find("knots")) {
    if (const auto* items = v->get<VT::ValueVec>()) {
      for (const auto& item : *items)
        if (const auto* d = item.get<VT::Dictionary>()) knots.push_back(d);
    }
  }
  sort_knots_by_time(knots);
  std::string_view curve = dict_token(spline, "curveType", "bezier");
  bool hermite = curve == "hermite";
  bool curved = false;
  for (size_t i = 0; i + 1 < knots.size(); ++i) curved |= knot_next_interpolation_mode(*knots[i]) == "curve";
  if (hermite || curved) {
    w.scratch.assign(curve);
    w.scratch += ',';
    ROVU_TRY(w.line(w.scratch));
  }
  for (std::string_view label : {"pre", "post"}) {
    const vt::Value* v = spline.find(label == "pre" ? "preExtrapolation" : "postExtrapolation");
    const vt::Dictionary* d = v != nullptr ? v->get<VT::Dictionary>() : nullptr;
    if (d == nullptr) continue;
    std::string_view mode = d->empty() ? "held" : dict_token(*d, "mode", "held");
    if (mode == "held") continue;
    w.scratch.assign(label);
    w.scratch += ": ";
    if (mode.size() > 3 && mode.starts_with("loop")) {
      w.scratch += "loop ";
      w.scratch += mode.substr(4);
    } else {
      w.scratch += mode;
    }
    if (mode == "sloped") {
      w.scratch += '(';
      tf::write_double(w.scratch, dict_double(*d, "slope"));
      w.scratch += ')';
    }
    w.scratch += ',';
    ROVU_TRY(w.line(w.scratch));
  }
  if (const vt::Value* v = spline.find("loopParameters")) {
    if (const auto* d = v->get<VT::Dictionary>()) {
      double start = dict_double(*d, "protoStart"), end = dict_double(*d, "protoEnd");
      double pre = dict_double(*d, "numPreLoops"), post = dict_double(*d, "numPostLoops");
      double offset = dict_double(*d, "valueOffset");
      if (nonzero(start) || nonzero(end) || nonzero(pre) || nonzero(post) || nonzero(offset)) {
        w.scratch.assign("loop: (");
        tf::write_double(w.scratch, start);
        w.scratch += ", ";
        tf::write_double(w.scratch, end);
        w.scratch += ", ";
        w.scratch += std::to_string(saturating_count(pre));
        w.scratch += ", ";
        w.scratch += std::to_string(saturating_count(post));
        w.scratch += ", ";
        tf::write_double(w.scratch, offset);
        w.scratch += "),";
        ROVU_TRY(w.line(w.scratch));
      }
    }
  }
  const vt::Dictionary* custom = nullptr;
  if (const vt::Value* v = spline.find("knotCustomData")) custom = v->get<VT::Dictionary>();
  std::string_view previous = "curve";
  for (const vt::Dictionary* knot : knots) {
    w.scratch.clear();
    double time = dict_double(*knot, "time");
    tf::write_double(w.scratch, time);
    w.scratch += ':';
    double pre_value = dict_double(*knot, "preValue");
    if (nonzero(pre_value)) {
      w.scratch += ' ';
      tf::write_double(w.scratch, pre_value);
      w.scratch += " &";
    }
    w.scratch += ' ';
    tf::write_double(w.scratch, dict_double(*knot, "value"));
    auto width_of = [&](std::string_view key) -> std::optional<double> {
      const vt::Value* v = knot->find(key);
      const double* d = v != nullptr ? v->get<VT::Double>() : nullptr;
      if (d == nullptr || (hermite && *d == 0)) return std::nullopt;
      return *d;
    };
    auto tangent = [&](double slope, std::optional<double> width) {
      double pair[2] = {slope, width.value_or(0)};
      if (width) {
        vt::write_double_tuple(w.scratch, pair, 2);
      } else {
        w.scratch += '(';
        tf::write_double(w.scratch, slope);
        w.scratch += ')';
      }
    };
    double pre_slope = dict_double(*knot, "preTangentSlope");
    std::optional<double> pre_width = width_of("preTangentWidth");
    if (nonzero(pre_slope) || previous == "curve" || (pre_width && nonzero(*pre_width))) {
      w.scratch += "; pre ";
      tangent(pre_slope, pre_width);
    }
    std::string_view next = knot_next_interpolation_mode(*knot);
    w.scratch += "; post ";
    w.scratch += next;
    double post_slope = dict_double(*knot, "postTangentSlope");
    std::optional<double> post_width = width_of("postTangentWidth");
    if (next == "curve" || nonzero(post_slope) || (post_width && nonzero(*post_width))) {
      w.scratch += ' ';
      tangent(post_slope, post_width);
    }
    if (custom != nullptr) {
      const vt::Value* entry = custom->find(plain_decimal(time));
      const vt::Dictionary* d = entry != nullptr ? entry->get<VT::Dictionary>() : nullptr;
      if (d != nullptr && !d->empty()) {
        w.scratch += "; ";
        ROVU_TRY(from_stream(vt::write_dictionary_inline(w.scratch, *d)));
      }
    }
    w.scratch += ',';
    ROVU_TRY(w.line(w.scratch));
    previous = next;
  }
  --w.indent;
  ROVU_TRY(w.write_indent());
  return w.write("}");
}

}  // namespace rovuvirod::usd::usda
