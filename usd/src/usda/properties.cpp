// Properties, metadata values, list-op statements, references and payloads,
// and the assembly of property specs.
#include <array>

#include "rovuvirod/common/error.h"
#include "usda/parser.h"
#include "usda/scalars.h"

namespace rovuvirod::usd::usda {

// ---------------------------------------------------------------------------
// Spec assembly

sdf::SpecData new_attribute_spec(const tf::Token& type_name, bool custom, bool uniform, size_t more) {
  sdf::SpecData spec{sdf::SpecType::Attribute, {}};
  // Room for the type name, one slot per modifier given and the caller's own count. A uniform
  // attribute that is not custom and brings one more field gets 1 + 0 + 1 + 1 = 3 slots.
  spec.fields.reserve(1 + size_t{custom} + size_t{uniform} + more);
  spec.set_field(sdf::FieldKey::TypeName, vt::Value::make<VT::Token>(type_name));
  // A modifier that was not given leaves no field rather than a false one. A later statement of
  // the same attribute without the modifier therefore keeps the field an earlier one set, because
  // merging adds and replaces fields but removes none.
  if (custom) spec.set_field(sdf::FieldKey::Custom, vt::Value::make<VT::Bool>(true));
  if (uniform)
    spec.set_field(sdf::FieldKey::Variability, vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  return spec;
}

namespace {

// These four fields hold lists of names that several statements build up together, so merge_fields
// joins them where it replaces the others.
bool is_children_field(std::string_view name) {
  return name == kPrimChildren || name == kPropertyChildren || name == kVariantSetChildren ||
         name == kVariantChildren;
}

// The names of `more` that `names` lacks, appended in their order.
void add_missing_names(std::vector<tf::Token>& names, const std::vector<tf::Token>& more) {
  // The views in the set refer to the text of the tokens, so this relies on that text staying in
  // place while names grows. Names [a, b] with more [b, c] become [a, b, c]; a name repeated
  // within more is also added once.
  std::unordered_set<std::string_view> seen;
  seen.reserve(names.size() + more.size());
  for (const auto& n : names) seen.insert(n.str());
  for (const auto& n : more)
    if (seen.insert(n.str()).second) names.push_back(n);
}

}  // namespace

// The source's fields are taken one by one, and a field of the target that the source lacks is
// left as it is. The spec type of the source is not read, so a caller may gather fields in a spec
// without setting its type.
void merge_fields(sdf::SpecData& target, sdf::SpecData source) {
  for (auto& [name, value] : source.fields) {
    if (is_children_field(name.str())) {
      vt::Value* old = find_field(target, name.str());
      const auto* more = value.get<VT::TokenVec>();
      // Both sides must be token arrays to be joined. If the target lacks the field, or either
      // side holds another type, the incoming value is stored like any other field.
      if (old != nullptr && old->is<VT::TokenVec>() && more != nullptr) {
        add_missing_names(*old->get_mut<VT::TokenVec>(), *more);
        // Without this the shorter incoming list would go on to replace the list just joined.
        continue;
      }
    }
    target.set_field_token(std::move(name), std::move(value));
  }
}

// One lookup serves both cases. The merge reads spec after it was offered to try_emplace, so this
// depends on try_emplace leaving its argument untouched when the path is already held.
sdf::SpecData& insert_or_merge_spec(sdf::Data& specs, const sdf::Path& path, sdf::SpecData spec) {
  auto [held, inserted] = specs.try_emplace(path, std::move(spec));
  if (!inserted) merge_fields(held, std::move(spec));
  return held;
}

sdf::FieldList take_fields(sdf::FieldList& scratch) {
  sdf::FieldList fields;
  fields.reserve(scratch.size());
  for (sdf::Field& f : scratch) fields.push_back(std::move(f));
  // The moved-from entries have to go, or the next property gathered in this list would start with
  // them.
  erase_if(scratch, [](const sdf::Field&) { return true; });
  return fields;
}

// The counterpart of insert_or_merge_spec for a spec keyed by its prim and name. It too depends on
// the refused spec being left intact by try_emplace_property, since that same spec is then merged
// into the held one.
sdf::SpecData& insert_or_merge_property(sdf::Data& specs, const sdf::Path& prim, tf::Token name,
                                        sdf::SpecData spec) {
  auto [held, inserted] = specs.try_emplace_property(prim, std::move(name), std::move(spec));
  if (!inserted) merge_fields(held, std::move(spec));
  return held;
}

// ---------------------------------------------------------------------------
// List ops and paths

PResult<sdf::ListOpKind> list_op_kind(const std::optional<UsdaToken>& keyword) {
  if (!keyword) return sdf::ListOpKind::Explicit;
  switch (keyword->kind()) {
    case TokenKind::Add:
      return sdf::ListOpKind::Added;
    case TokenKind::Prepend:
      return sdf::ListOpKind::Prepended;
    case TokenKind::Append:
      return sdf::ListOpKind::Appended;
    case TokenKind::Delete:
      return sdf::ListOpKind::Deleted;
    case TokenKind::Reorder:
      return sdf::ListOpKind::Ordered;
    default:
      return raw_fail(debug_message("Unsupported list op: ", *keyword));
  }
}

namespace {

// Puts the incoming list of one kind into a stored op of value type K; false when the stored value
// is not a K. The caller has compared the two types, so incoming is used without a null check.
// Lists of the other kinds survive unless the op changes between explicit and editing form.
template <VT K>
bool merge_list_op(vt::Value& stored, sdf::ListOpKind kind, vt::Value& incoming) {
  auto* old_op = stored.get_mut<K>();
  if (old_op == nullptr) return false;
  auto* new_op = incoming.get_mut<K>();
  bool is_explicit = kind == sdf::ListOpKind::Explicit;
  // An op is either one explicit list or a set of edits, so a change of form drops all lists held
  // so far. Explicit [a] followed by prepend [b] leaves prepended [b] alone, whereas prepended [a]
  // followed by append [b] keeps both.
  if (old_op->is_explicit != is_explicit) {
    for (auto k : {sdf::ListOpKind::Explicit, sdf::ListOpKind::Added, sdf::ListOpKind::Prepended,
                   sdf::ListOpKind::Appended, sdf::ListOpKind::Deleted, sdf::ListOpKind::Ordered})
      old_op->items(k).clear();
    old_op->is_explicit = is_explicit;
  }
  // The new list replaces the old one of its kind and is not added to it: prepend [a] and then
  // prepend [c] leaves prepended [c].
  old_op->items(kind) = std::move(new_op->items(kind));
  sdf::make_unique_items(old_op->items(kind), sdf::unique_mode_of(kind));
  if (is_explicit) old_op->is_explicit = true;
  return true;
}

}  // namespace

void set_list_op_field(sdf::SpecData& spec, std::string_view name, sdf::ListOpKind kind, vt::Value op) {
  vt::Value* stored = find_field(spec, name);
  if (stored == nullptr) {
    // The lookup above found no field of this name, so appending directly cannot make a duplicate.
    spec.fields.emplace_back(sdf::field_name(name), std::move(op));
    return;
  }
  // A stored value of another type cannot take part in a merge. It falls through to the assignment
  // at the end, where the later statement replaces it whole.
  if (stored->type() == op.type()) {
    bool merged = false;
    switch (op.type()) {
      case VT::TokenListOp:
        merged = merge_list_op<VT::TokenListOp>(*stored, kind, op);
        break;
      case VT::StringListOp:
        merged = merge_list_op<VT::StringListOp>(*stored, kind, op);
        break;
      case VT::PathListOp:
        merged = merge_list_op<VT::PathListOp>(*stored, kind, op);
        break;
      case VT::ReferenceListOp:
        merged = merge_list_op<VT::ReferenceListOp>(*stored, kind, op);
        break;
      case VT::PayloadListOp:
        merged = merge_list_op<VT::PayloadListOp>(*stored, kind, op);
        break;
      case VT::IntListOp:
        merged = merge_list_op<VT::IntListOp>(*stored, kind, op);
        break;
      case VT::UIntListOp:
        merged = merge_list_op<VT::UIntListOp>(*stored, kind, op);
        break;
      case VT::Int64ListOp:
        merged = merge_list_op<VT::Int64ListOp>(*stored, kind, op);
        break;
      case VT::UInt64ListOp:
        merged = merge_list_op<VT::UInt64ListOp>(*stored, kind, op);
        break;
      default:
        break;
    }
    if (merged) return;
  }
  *stored = std::move(op);
}

PResult<UsdaToken> read_path_ref(Parser& p) {
  UsdaToken t = ROVU_TRY(p.next_token());
  if (t.is(TokenKind::PathRef)) return t;
  return raw_fail(debug_message("Path reference expected, got ", t));
}

PResult<sdf::Path> path_from_text(std::string_view text) {
  // Empty text stands for the empty path and is not a parse error, so it is settled before
  // Path::parse sees it.
  if (text.empty()) return sdf::Path::empty();
  auto path = sdf::Path::parse(text);
  if (!path) return std::unexpected(path_error_to_raw(path.error()));
  return std::move(*path);
}

PResult<sdf::Path> TextParser::parse_path_item() {
  UsdaToken t = ROVU_TRY(read_path_ref(p));
  return path_from_text(t.text());
}

PResult<std::vector<sdf::Path>> TextParser::parse_path_list(bool connection) {
  // The same reader serves both uses; a connection adds its context to the error so that the
  // message tells which kind of path was wanted.
  auto item = [&]() -> PResult<sdf::Path> {
    if (!connection) return parse_path_item();
    return USDA_TRY_CTX(parse_path_item(), "Connection path expected");
  };
  return parse_item_list<sdf::Path>(item);
}

std::vector<sdf::Path> anchor_target_paths(std::vector<sdf::Path> paths, const sdf::Path& anchor_source) {
  sdf::Path anchor = anchor_source.prim_path_without_variant_selection();
  std::vector<sdf::Path> out;
  out.reserve(paths.size());
  for (auto& path : paths) {
    // A path that cannot be made absolute comes out empty and is left out, so the result may be
    // shorter than the input and positions in the two lists need not match.
    sdf::Path absolute = path.make_absolute(anchor);
    if (!absolute.is_empty()) out.push_back(std::move(absolute));
  }
  return out;
}

PStatus check_no_variant_selection(const sdf::Path& path, std::string_view label) {
  // Counts open square brackets so that a selection inside a bracketed target path is passed over.
  // "/A{v=x}B" fails at its brace with depth 0, while in "/A.r[/B{v=x}C]" the brace is met at
  // depth 1 and accepted. A stray closing bracket leaves the depth at 0.
  int depth = 0;
  for (char c : path.str()) {
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (depth > 0) --depth;
    } else if (c == '{' && depth == 0) {
      std::string msg(label);
      msg += " paths cannot contain variant selections: <";
      msg += path.str();
      msg += '>';
      return raw_fail(std::move(msg));
    }
  }
  return {};
}

PResult<std::vector<sdf::Path>> TextParser::parse_inherit_paths(const sdf::Path& prim,
                                                                std::string_view label) {
  std::vector<sdf::Path> paths = ROVU_TRY(parse_path_list(false));
  // Checked before anchoring, so the message quotes the path as the layer wrote it.
  for (const auto& path : paths) ROVU_TRY(check_no_variant_selection(path, label));
  paths = anchor_target_paths(std::move(paths), prim.strip_all_variant_selections());
  // Charged after anchoring, because the absolute texts are what the layer keeps: a short relative
  // path under a deep prim counts at its full length.
  ROVU_TRY(charge_paths(paths));
  return paths;
}

// ---------------------------------------------------------------------------
// References and payloads

PResult<TextParser::LayerOffsetBlock> TextParser::parse_layer_offset() {
  ROVU_TRY(p.expect_punct('('));
  LayerOffsetBlock block;
  // The form member fills itself in from the registered type, so parse_typed_value reads a plain
  // scalar double here just as it would for a declared attribute.
  const DeclaredType double_type{"double", sdf::ValueTypeName::parse("double")};
  // Entries may come in any order, and a repeated key overwrites the earlier value. Keys left out
  // keep the defaults of the block, offset 0 and scale 1, so "()" changes nothing and "(scale =
  // 2)" gives offset 0 and scale 2.
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      return block;
    }
    UsdaToken key = ROVU_TRY(p.next_token());
    ROVU_TRY(p.expect_punct('='));
    if (key.is(TokenKind::CustomData)) {
      vt::Value dict = ROVU_TRY(parse_dictionary());
      block.custom_data = std::move(dict).take<VT::Dictionary>();
    } else if (key.is(TokenKind::Offset) || key.is(TokenKind::Scale)) {
      bool is_offset = key.is(TokenKind::Offset);
      vt::Value v = ROVU_TRY(parse_typed_value(double_type));
      // The value may have parsed without being a double, in which case get gives null and the
      // entry is refused.
      const double* d = v.get<VT::Double>();
      if (d == nullptr)
        return raw_fail(is_offset ? "Expected double for offset" : "Expected double for scale");
      (is_offset ? block.offset : block.scale) = *d;
    } else {
      return raw_fail(debug_message("Unexpected token in layer offset: ", key));
    }
    ROVU_TRY(p.skip_separators());
  }
}

namespace {

struct Target {
  std::string asset;
  sdf::Path prim;
};

// Remembers the last prim path by its text, so a run of arcs to one prim parses it once. Text and
// path must change together. A text that fails to parse returns before either is touched, and the
// previous pair stays valid.
PResult<sdf::Path> target_prim(TextParser& parser, std::string_view text) {
  // Empty text does not use the remembered pair: target_text starts out empty, before any path has
  // been read.
  if (!text.empty() && text == parser.target_text) return parser.target_path;
  sdf::Path path = ROVU_TRY(path_from_text(text));
  parser.target_text.assign(text);
  parser.target_path = path;
  return path;
}

// Reads one of three forms: a path alone, an asset alone, or an asset followed directly by a path.
// What is not given stays empty in the result.
PResult<Target> read_target(TextParser& parser, std::string_view label) {
  Parser& p = parser.p;
  Target target;
  UsdaToken t = ROVU_TRY(p.next_token());
  if (t.is(TokenKind::PathRef)) {
    target.prim = ROVU_TRY(target_prim(parser, t.text()));
  } else if (t.is(TokenKind::AssetRef)) {
    target.asset = t.take_text();
    if (ROVU_TRY(p.peek_kind(TokenKind::PathRef))) {
      UsdaToken ref = ROVU_TRY(read_path_ref(p));
      target.prim = ROVU_TRY(target_prim(parser, ref.text()));
    }
  } else {
    return raw_fail(debug_message("Expected asset reference (@...@) or path reference (<...>), got ", t));
  }
  // This runs for a remembered path as well, since the cache stores a path before it has been
  // checked. The label also differs between references and payloads.
  ROVU_TRY(check_no_variant_selection(target.prim, label));
  return target;
}

}  // namespace

PResult<sdf::Reference> TextParser::parse_reference() {
  Target target = ROVU_TRY(read_target(*this, "Reference"));
  sdf::Reference ref{std::move(target.asset), std::move(target.prim), {}, {}};
  // The block in parentheses is optional; without it the reference keeps the default layer offset
  // and no custom data.
  if (ROVU_TRY(p.peek_punct('('))) {
    LayerOffsetBlock block = USDA_TRY_CTX(parse_layer_offset(), "Unable to parse reference layer offset");
    ref.layer_offset = {block.offset, block.scale};
    ref.custom_data = std::move(block.custom_data);
  }
  return ref;
}

PResult<sdf::Payload> TextParser::parse_payload() {
  Target target = ROVU_TRY(read_target(*this, "Payload"));
  sdf::Payload payload{std::move(target.asset), std::move(target.prim), {}};
  if (ROVU_TRY(p.peek_punct('('))) {
    LayerOffsetBlock block = USDA_TRY_CTX(parse_layer_offset(), "Unable to parse payload layer offset");
    payload.layer_offset = {block.offset, block.scale};
  }
  return payload;
}

// ---------------------------------------------------------------------------
// Metadata keys and values

MetadataKind lookup_metadata_type(std::string_view key) {
  // The two tables are searched first because they give a key a precise type. A key in neither
  // that still names a known field is Untyped, its value deciding its own type, and any other key
  // is Undeclared and is recorded rather than interpreted.
  struct Row {
    std::string_view key, type;
  };
  static constexpr Row kExtra[] = {
      {"bindMaterialAs", "token"},
      {"connectability", "token"},
      {"constraintTargetIdentifier", "token"},
      {"elementSize", "int"},
      {"faceIndexPrimvar", "token"},
      {"faceOffsetPrimvar", "token"},
      {"inactiveIds", "int64listop"},
      {"interpolation", "token"},
      {"irIsInvertible", "bool"},
      {"irRole", "token"},
      {"kilogramsPerUnit", "double"},
      {"metersPerUnit", "double"},
      {"outputName", "token"},
      {"payloadAssetDependencies", "asset[]"},
      {"renderSettingsPrimPath", "string"},
      {"renderType", "token"},
      {"sdrMetadata", "dictionary"},
      {"uiHints", "dictionary"},
      {"unauthoredValuesIndex", "int"},
      {"upAxis", "token"},
      {"uvPrimvar", "token"},
      {"weight", "float"},
  };
  static constexpr Row kFieldKeys[] = {
      {"active", "bool"},
      {"custom", "bool"},
      {"hidden", "bool"},
      {"hasOwnedSubLayers", "bool"},
      {"instanceable", "bool"},
      {"noLoadHint", "bool"},
      {"colorManagementSystem", "token"},
      {"colorSpace", "token"},
      {"defaultPrim", "token"},
      {"kind", "token"},
      {"symmetryFunction", "token"},
      {"typeName", "token"},
      {"allowedTokens", "token[]"},
      {"primOrder", "token[]"},
      {"propertyOrder", "token[]"},
      {"colorConfiguration", "asset"},
      {"comment", "string"},
      {"displayGroup", "string"},
      {"displayName", "string"},
      {"documentation", "string"},
      {"owner", "string"},
      {"prefix", "string"},
      {"sessionOwner", "string"},
      {"suffix", "string"},
      {"symmetricPeer", "string"},
      {"displayGroupOrder", "string[]"},
      {"endTimeCode", "double"},
      {"framesPerSecond", "double"},
      {"startTimeCode", "double"},
      {"timeCodesPerSecond", "double"},
      {"endFrame", "double"},
      {"startFrame", "double"},
      {"framePrecision", "int"},
  };
  // Turns a table's type text into a kind. "dictionary" becomes Untyped, a name ending in "listop"
  // becomes a list op of the element type before the suffix, and the rest are looked up as value
  // types. A text that names no value type leaves the kind Undeclared.
  auto typed = [](std::string_view type) {
    MetadataKind kind;
    if (type == "dictionary") {
      kind.form = MetadataKind::Untyped;
      return kind;
    }
    if (type.ends_with("listop")) {
      // The suffix is 6 characters long: "int64listop" has 11, so the first 5, "int64", are parsed
      // and the element type is Int64.
      auto element = sdf::ValueTypeName::parse(type.substr(0, type.size() - 6));
      if (element) {
        // These six element types are the ones parse_metadata_value can read. One added here needs
        // its own case there as well, or it would be read as tokens by the default branch.
        switch (element->type) {
          case VT::Int:
          case VT::Uint:
          case VT::Int64:
          case VT::Uint64:
          case VT::String:
          case VT::Token:
            kind.form = MetadataKind::ListOp;
            kind.element = element->type;
            return kind;
          default:
            break;
        }
      }
      return kind;  // undeclared
    }
    if (auto parsed = sdf::ValueTypeName::parse(type)) {
      kind.form = MetadataKind::Typed;
      kind.type = DeclaredType{std::string(type), parsed};
    }
    return kind;
  };
  for (const auto& row : kExtra)
    if (row.key == key) return typed(row.type);
  for (const auto& row : kFieldKeys)
    if (row.key == key) return typed(row.type);
  // Walks the enumerators by number, which needs their values to run without gaps from 0 to
  // kFieldKeyCount - 1.
  for (int k = 0; k < sdf::kFieldKeyCount; ++k) {
    if (sdf::as_str(static_cast<sdf::FieldKey>(k)) == key) {
      MetadataKind kind;
      kind.form = MetadataKind::Untyped;
      return kind;
    }
  }
  return MetadataKind{};
}

PStatus TextParser::parse_metadata_value(sdf::SpecData& fields, std::string_view key,
                                         const MetadataKind& kind, std::optional<UsdaToken> keyword) {
  // The kind must not be Undeclared: that form would fall through to the list-op code with no
  // element type. parse_keyed_metadata sends such keys to record_unregistered_metadata instead.
  if (kind.form == MetadataKind::Typed || kind.form == MetadataKind::Untyped) {
    if (keyword) return raw_fail(std::string(key) + " metadata does not support list ops");
    vt::Value value = kind.form == MetadataKind::Typed ? ROVU_TRY(parse_typed_value(kind.type))
                                                       : ROVU_TRY(parse_untyped_value());
    fields.set_field_by_name(key, std::move(value));
    return {};
  }
  // One body for all element types: read the items with the given reader, build an op of the
  // keyword's kind and merge it into the field. With no keyword the op is explicit, so "None" and
  // "[]" both store an explicit empty list, which differs from having no field.
  auto store = [&]<VT OpType, class T>(PResult<T> (*read)(Parser&)) -> PStatus {
    std::vector<T> items = ROVU_TRY(parse_item_list<T>([&] { return read(p); }));
    auto built = ROVU_TRY(build_list_op(keyword, std::move(items)));
    set_list_op_field(fields, key, built.first, vt::Value::make<OpType>(std::move(built.second)));
    return {};
  };
  switch (kind.element) {
    case VT::Int:
      return store.template operator()<VT::IntListOp>(parse_int);
    case VT::Uint:
      return store.template operator()<VT::UIntListOp>(parse_uint);
    case VT::Int64:
      return store.template operator()<VT::Int64ListOp>(parse_int64);
    case VT::Uint64:
      return store.template operator()<VT::UInt64ListOp>(parse_uint64);
    case VT::String:
      // The unary plus turns the lambda into a function pointer; T could not be deduced from the
      // lambda itself.
      return store.template operator()<VT::StringListOp>(+[](Parser& q) { return q.read_string(); });
    // Token is the one element type left over once the cases above are taken out of those
    // lookup_metadata_type gives.
    default:
      return store.template operator()<VT::TokenListOp>(read_item_token);
  }
}

PStatus TextParser::parse_keyed_metadata(sdf::SpecData& fields, std::string_view name,
                                         std::optional<UsdaToken> keyword, std::string_view owner) {
  MetadataKind kind = lookup_metadata_type(name);
  bool undeclared = kind.form == MetadataKind::Undeclared;
  // The message is put together from its parts, for example "Unable to parse attribute metadata
  // value for interpolation".
  std::string context = undeclared ? "Unable to record " : "Unable to parse ";
  context += owner;
  context += " metadata value for ";
  context += name;
  if (undeclared) {
    USDA_TRY_CTX(record_unregistered_metadata(fields, name, std::move(keyword)), std::move(context));
  } else {
    USDA_TRY_CTX(parse_metadata_value(fields, name, kind, std::move(keyword)), std::move(context));
  }
  return {};
}

PStatus TextParser::record_unregistered_metadata(sdf::SpecData& fields, std::string_view key,
                                                 std::optional<UsdaToken> keyword) {
  // A dictionary keeps its structure even under an unknown key. Any other value is kept as the
  // text it was written in, since no declared type says how to read it.
  if (ROVU_TRY(p.peek_punct('{'))) {
    vt::Value dict = ROVU_TRY(parse_dictionary());
    fields.set_field_by_name(
        key, vt::Value::make<VT::UnregisteredDictionary>(std::move(dict).take<VT::Dictionary>()));
    return {};
  }
  std::string_view text = ROVU_TRY(read_raw_value_text());
  if (!keyword) {
    // The text is a view, so the field gets a string of its own.
    fields.set_field_by_name(key, vt::Value::make<VT::UnregisteredValue>(std::string(text)));
    return {};
  }
  sdf::ListOpKind kind = ROVU_TRY(list_op_kind(keyword));
  // A list is not split into elements, as their type is unknown. "[a, b]" becomes the single item
  // "a, b", and "None" becomes no items at all.
  std::vector<std::string> items;
  if (text != "None") {
    if (text.starts_with('[')) text.remove_prefix(1);
    if (text.ends_with(']')) text.remove_suffix(1);
    items.emplace_back(text);
  }
  vt::Value* stored = find_field(fields, key);
  if (stored != nullptr && !stored->is<VT::UnregisteredValueListOp>()) return {};
  if (stored == nullptr) {
    fields.fields.emplace_back(sdf::field_name(key), vt::Value::make<VT::UnregisteredValueListOp>());
    // This pointer refers into the field list, so no field may be added between here and its last
    // use below.
    stored = &fields.fields.back().value();
  }
  auto* op = stored->get_mut<VT::UnregisteredValueListOp>();
  // Replaces the list of this kind and leaves the others, so prepend and append statements under
  // one key gather in one op.
  op->items(kind) = std::move(items);
  sdf::make_unique_items(op->items(kind), sdf::unique_mode_of(kind));
  if (kind == sdf::ListOpKind::Explicit) op->is_explicit = true;
  return {};
}

// ---------------------------------------------------------------------------
// Properties

PResult<const DeclaredType*> TextParser::parse_type_name() {
  const UsdaToken* t = ROVU_TRY(p.peek_token());
  // Null means that no type name is next, and the token is left in place. The caller decides
  // whether that is an error.
  if (t == nullptr || !t->is(TokenKind::Identifier)) return nullptr;
  const std::string_view word = ROVU_TRY(p.take_token())->text();
  const size_t end = p.last_taken_end();
  // "[]" written against the name is the two tokens "[" "]": taken from the text.
  if (p.text().substr(end, 2) == "[]") {
    // Puts the parser where it would be after reading both brackets, with "]" as the last token
    // taken. For "float[]" at the start of the text, end is 5: reading resumes at 7, the last
    // token spans 6 to 7, and the type text is the 7 characters from 0.
    p.resume_at(end + 2, end + 1, end + 2);
    return &types.get(p.text().substr(end - word.size(), word.size() + 2));
  }
  if (ROVU_TRY(p.peek_punct('['))) {
    ROVU_TRY(p.take_token());
    ROVU_TRY(p.expect_punct(']'));
    // Brackets written with space around them are brought to the same spelling as the compact
    // form, so both find one entry in the type table.
    std::string name(word);
    name += "[]";
    return &types.get(name);
  }
  return &types.get(word);
}

PResult<std::string_view> TextParser::parse_property_name() {
  // An identifier's text is a view of the layer's text, which outlives the token.
  const UsdaToken* t = ROVU_TRY(p.take_token());
  if (t->is(TokenKind::Identifier) || t->is(TokenKind::NamespacedIdentifier)) return t->text();
  // A keyword may serve as a property name. Its text then comes from the static keyword table, so
  // the returned view stays valid here too.
  if (is_keyword(t->kind())) return keyword_text(t->kind());
  return raw_fail(debug_message("expected name, got ", *t));
}

// Reads the modifiers, hands relationships over to parse_relationship, then reads the type and
// name. The token after the name chooses the form: a "." leads to time samples, a spline or
// connections, and anything else to a plain declaration with optional metadata and default. One
// attribute may be stated several times, and each statement adds to the same spec.
PStatus TextParser::parse_property(const sdf::Path& prim, NameList& names, std::optional<UsdaToken> keyword) {
  bool custom = false, varying = false, uniform = false;
  // The modifiers in their order, each token peeked once.
  const UsdaToken* t = ROVU_TRY(p.peek_token());
  if (t != nullptr && t->is(TokenKind::Custom)) {
    ROVU_TRY(p.take_token());
    custom = true;
    t = ROVU_TRY(p.peek_token());
  }
  if (t != nullptr && t->is(TokenKind::Varying)) {
    ROVU_TRY(p.take_token());
    varying = true;
    t = ROVU_TRY(p.peek_token());
  }
  if (t != nullptr && t->is(TokenKind::Rel)) {
    ROVU_TRY(p.take_token());
    // A relationship is uniform unless it was written as varying, the reverse of an attribute,
    // which is uniform only on request.
    return parse_relationship(prim, custom, !varying, names, std::move(keyword));
  }
  // After varying, uniform is not accepted as a second modifier. It is left in the stream, and
  // parse_type_name then finds no type name.
  if (!varying && t != nullptr && t->is(TokenKind::Uniform)) {
    ROVU_TRY(p.take_token());
    uniform = true;
  }
  const DeclaredType* type = ROVU_TRY(parse_type_name());
  if (type == nullptr) return raw_fail("attribute type expected");
  std::string_view name = USDA_TRY_CTX(parse_property_name(), "attribute name expected");
  // A registered name's text lives in the type table for the whole run.
  tf::Token type_token =
      type->registered ? tf::Token::from_static(type->registered->name) : tokens.get(type->text);
  auto keyword_refused = [&]() -> PStatus {
    return raw_fail(
        debug_message("", *keyword, " applies only to relationship targets or attribute connections"));
  };
  // For the suffixed forms, which add one field to the attribute. A spec already held is returned
  // unchanged, so its type name and modifiers stand; the ones written in this statement count only
  // when it creates the spec.
  auto existing_or_new = [&](tf::Token name_token) -> sdf::SpecData& {
    if (sdf::SpecData* held = specs.property_spec_mut(prim, name)) return *held;
    return specs
        .try_emplace_property(prim, std::move(name_token), new_attribute_spec(type_token, custom, uniform))
        .first;
  };

  // The token after the name, peeked once for the forms it may start.
  const UsdaToken* next = ROVU_TRY(p.peek_token());
  if (next != nullptr && next->is_punct('.')) {
    ROVU_TRY(p.take_token());
    UsdaToken suffix = ROVU_TRY(p.next_token());
    // A list-op keyword makes sense for connections alone, so it is refused before the samples or
    // the spline are read.
    if (keyword && !suffix.is(TokenKind::Connect)) return keyword_refused();
    if (suffix.is(TokenKind::TimeSamples) || suffix.is(TokenKind::Spline)) {
      bool samples = suffix.is(TokenKind::TimeSamples);
      tf::Token name_token = names.add(name, tokens);
      ROVU_TRY(p.expect_punct('='));
      vt::Value value = samples ? vt::Value::make<VT::TimeSamples>(ROVU_TRY(parse_time_samples(*type)))
                                : ROVU_TRY(parse_spline());
      // Charging comes before the spec is touched because it also refuses a name that cannot form
      // a property path under this prim.
      ROVU_TRY(charge_property(prim, name_token));
      existing_or_new(std::move(name_token))
          .set_field(samples ? sdf::FieldKey::TimeSamples : sdf::FieldKey::Spline, std::move(value));
      return {};
    }
    if (suffix.is(TokenKind::Connect)) {
      tf::Token name_token = names.add(name, tokens);
      ROVU_TRY(p.expect_punct('='));
      // The keyword may stand before the whole statement or after the "=". The second place is
      // looked at only when the first was empty.
      if (!keyword) keyword = ROVU_TRY(parse_list_op_keyword());
      std::vector<sdf::Path> targets =
          USDA_TRY_CTX(parse_path_list(true), "Unable to parse connection targets");
      targets = anchor_target_paths(std::move(targets), prim);
      ROVU_TRY(charge_paths(targets));
      ROVU_TRY(charge_property(prim, name_token));
      sdf::SpecData& spec = existing_or_new(std::move(name_token));
      auto built =
          USDA_TRY_CTX(build_list_op(keyword, std::move(targets)), "Unable to build connection listOp");
      // Goes through the list-op merge rather than a plain set, so that an add and a delete
      // statement for the same attribute end up in one op.
      set_list_op_field(spec, "connectionPaths", built.first,
                        vt::Value::make<VT::PathListOp>(std::move(built.second)));
      return {};
    }
    return raw_fail(debug_message("Unsupported attribute suffix: ", suffix));
  }
  if (keyword) return keyword_refused();

  sdf::SpecData metadata;
  if (next != nullptr && next->is_punct('(')) {
    USDA_TRY_CTX(parse_property_metadata(metadata), "Unable to parse attribute metadata");
    // Reading the metadata consumed tokens, so the token held in next is out of date and has to be
    // peeked again.
    next = ROVU_TRY(p.peek_token());
  }
  // The default stays in the parse's result until it is stored: a value
  // taken out of it through ROVU_TRY would be moved twice on the way.
  const bool has_default = next != nullptr && next->is_punct('=');
  if (has_default) ROVU_TRY(p.take_token());
  // Without a default this is a successful result holding an empty value, so the error check below
  // covers both cases. Whether there is a default is told by has_default, not by the value.
  PResult<vt::Value> parsed = has_default ? parse_typed_value(*type) : PResult<vt::Value>{};
  if (!parsed) return std::unexpected(std::move(parsed).error());
  vt::Value* default_value = has_default ? &*parsed : nullptr;
  if (default_value != nullptr) {
    // Relative path expressions are resolved against the prim before the value is stored; nothing
    // comes back when there was nothing to change.
    if (auto anchored = anchor_path_expressions(*default_value, prim)) *default_value = std::move(*anchored);
  }
  tf::Token name_token = names.add(name, tokens);
  ROVU_TRY(charge_property(prim, name_token));
  // Metadata may also follow the default. Both blocks fill the same spec, so for a key given in
  // both the later one holds. With no default there is no second block to look for.
  if (default_value && ROVU_TRY(p.peek_punct('(')))
    USDA_TRY_CTX(parse_property_metadata(metadata), "Unable to parse attribute metadata");
  if (metadata.fields.empty()) {
    // The fields new_attribute_spec and the default make, gathered where a
    // list equal to one met before costs no allocation; a default no shared
    // list can hold (an array, a tuple) has them made at their size instead.
    const bool shareable = !default_value || SharedFields::may_share(*default_value);
    sdf::FieldList own;
    // This branch implies a default, hence 2 for the type name and the default, plus one per
    // modifier: a uniform array attribute reserves 3.
    if (!shareable) own.reserve(2 + size_t{custom} + size_t{uniform});
    // The shared scratch list must be empty at this point. Both ways out below empty it, through
    // take or take_fields, and nothing between here and there may return early or gather another
    // property.
    sdf::FieldList& fields = shareable ? property_fields : own;
    fields.emplace_back(sdf::FieldKey::TypeName, vt::Value::make<VT::Token>(type_token));
    if (custom) fields.emplace_back(sdf::FieldKey::Custom, vt::Value::make<VT::Bool>(true));
    if (uniform)
      fields.emplace_back(sdf::FieldKey::Variability,
                          vt::Value::make<VT::Variability>(vt::Variability::Uniform));
    if (default_value) fields.emplace_back(sdf::FieldKey::Default, std::move(*default_value));
    auto [held, inserted] =
        specs.try_emplace_property(prim, std::move(name_token), sdf::SpecData{sdf::SpecType::Attribute});
    if (inserted) {
      // The site number is odd and grows with nesting: 1 at depth 0, 3 at depth 1. Properties at
      // one depth are thus compared first with the list the previous new one there took.
      held.fields =
          shareable ? shared_fields.take(fields, 2 * static_cast<size_t>(prim_depth) + 1) : std::move(own);
    } else {
      sdf::FieldList made = shareable ? take_fields(fields) : std::move(own);
      merge_fields(held, sdf::SpecData{sdf::SpecType::Attribute, std::move(made)});
      // Merging may have changed the held list, so it is offered for sharing again in its final
      // form.
      shared_fields.intern(held.fields);
    }
    return {};
  }
  sdf::SpecData spec = new_attribute_spec(type_token, custom, uniform,
                                          metadata.fields.size() + size_t{default_value != nullptr});
  // Metadata is merged after the modifiers, and the default is set after the metadata. For a field
  // that more than one of them gives, the later one holds.
  merge_fields(spec, std::move(metadata));
  if (default_value) spec.set_field(sdf::FieldKey::Default, std::move(*default_value));
  shared_fields.intern(insert_or_merge_property(specs, prim, std::move(name_token), std::move(spec)).fields);
  return {};
}

// Metadata from either side of the targets is gathered in one local spec and merged in one go. The
// targets are kept apart and stored last, because they follow the list-op rules and not the
// replace rule of merge_fields.
PStatus TextParser::parse_relationship(const sdf::Path& prim, bool custom, bool uniform, NameList& names,
                                       std::optional<UsdaToken> keyword) {
  std::string_view name = USDA_TRY_CTX(parse_property_name(), "relationship name expected");
  sdf::SpecData fields{sdf::SpecType::Relationship, {}};
  if (custom) fields.set_field(sdf::FieldKey::Custom, vt::Value::make<VT::Bool>(true));
  if (uniform)
    fields.set_field(sdf::FieldKey::Variability, vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  if (!uniform) {
    // The name has not been through charge_property yet, so it is checked here before it is used
    // to look up a spec.
    ROVU_TRY(check_property_path(prim, name));
    // A varying statement has to remove the uniform field an earlier one left, since merging
    // fields without it would leave it in place.
    if (sdf::SpecData* held = specs.property_spec_mut(prim, name)) erase_field(*held, "variability");
  }
  if (ROVU_TRY(p.peek_punct('(')))
    USDA_TRY_CTX(parse_property_metadata(fields), "Unable to parse relationship metadata");
  tf::Token name_token = names.add(name, tokens);
  ROVU_TRY(charge_property(prim, name_token));
  // A relationship declared without "=" gets no targetPaths field. That is not the same as "=
  // None", which stores an explicit list with no targets.
  if (!ROVU_TRY(p.peek_punct('='))) {
    insert_or_merge_property(specs, prim, std::move(name_token), std::move(fields));
    return {};
  }
  ROVU_TRY(p.take_token());
  if (!keyword) keyword = ROVU_TRY(parse_list_op_keyword());
  std::vector<sdf::Path> targets =
      USDA_TRY_CTX(parse_path_list(false), "Unable to parse relationship targets");
  // Anchored at the prim's path, as they would be at the relationship's.
  targets = anchor_target_paths(std::move(targets), prim);
  ROVU_TRY(charge_paths(targets));
  auto built =
      USDA_TRY_CTX(build_list_op(keyword, std::move(targets)), "Unable to build relationship targets listOp");
  if (ROVU_TRY(p.peek_punct('(')))
    USDA_TRY_CTX(parse_property_metadata(fields), "Unable to parse relationship metadata");
  sdf::SpecData& spec = insert_or_merge_property(specs, prim, std::move(name_token), std::move(fields));
  // Set on the merged spec so that lists from earlier statements survive: prepend rel r = </A> and
  // then append rel r = </B> leaves one op with both lists.
  set_list_op_field(spec, "targetPaths", built.first,
                    vt::Value::make<VT::PathListOp>(std::move(built.second)));
  return {};
}

PStatus TextParser::parse_property_metadata(sdf::SpecData& fields) {
  ROVU_TRY(p.expect_punct('('));
  for (;;) {
    if (ROVU_TRY(p.peek_punct(')'))) {
      ROVU_TRY(p.take_token());
      return {};
    }
    std::optional<UsdaToken> keyword = ROVU_TRY(parse_list_op_keyword());
    UsdaToken first = ROVU_TRY(p.next_token());
    std::string name;
    // A bare string is the property's comment. It takes no "=" and no name, and a second one
    // replaces the first.
    if (first.is(TokenKind::String)) {
      fields.set_field(sdf::FieldKey::Comment, vt::Value::make<VT::String>(first.take_text()));
      ROVU_TRY(p.skip_separators());
      continue;
    }
    if (first.is(TokenKind::Doc)) {
      // The short keyword is stored under the name that the metadata tables know, where its type
      // is string.
      name = "documentation";
    } else if (first.is(TokenKind::Identifier) || first.is(TokenKind::NamespacedIdentifier)) {
      name = first.take_text();
    } else if (is_keyword(first.kind())) {
      name = keyword_text(first.kind());
    } else {
      return raw_fail(debug_message("Unexpected attribute metadata name token: ", first));
    }
    ROVU_TRY(p.expect_punct('='));
    // These two names have readers of their own and must be caught before the table lookup, which
    // would otherwise read symmetryFunction as an ordinary token.
    if (name == "symmetryFunction") {
      if (keyword) return raw_fail("symmetryFunction does not support list ops");
      ROVU_TRY(parse_symmetry_function(fields));
    } else if (name == "permission") {
      if (keyword) return raw_fail("permission does not support list ops");
      ROVU_TRY(parse_permission(fields));
    } else {
      ROVU_TRY(parse_keyed_metadata(fields, name, std::move(keyword), "attribute"));
      {
        // Checked after the value was stored, because the test needs its parsed type: it must be a
        // token and name a known unit. On failure the error ends the parse of this block.
        if (name == "displayUnit") {
          const vt::Value* unit = find_field(fields, "displayUnit");
          const tf::Token* token = unit != nullptr ? unit->get<VT::Token>() : nullptr;
          if (token == nullptr) return raw_fail("A display unit is spelled by name, as `displayUnit = mm`");
          if (sdf::parse_display_unit(token->str()) == sdf::kNoDisplayUnit)
            return raw_fail("`" + std::string(token->str()) + "` is not a valid display unit");
        }
      }
    }
    ROVU_TRY(p.skip_separators());
  }
}

PResult<vt::TimeSamples> TextParser::parse_time_samples(const DeclaredType& type) {
  ROVU_TRY(p.expect_punct('{'));
  vt::TimeSamples samples;
  for (;;) {
    if (ROVU_TRY(p.peek_punct('}'))) {
      ROVU_TRY(p.take_token());
      break;
    }
    // A fast path for a run of samples in simple notation, tried when a peeked token marks the
    // start and the type is known. It appends to the same list as the general path, so the two can
    // alternate within one block.
    if (const auto at = p.held_token_start(); at && type.registered) {
      const PlainSpan plain = scan_plain_samples(p.text(), *at, type.registered->type, samples);
      // An end that has not moved means nothing was taken, and the general path below reads the
      // next sample. Continuing only after progress keeps the loop from turning on the spot.
      if (plain.end != *at) {
        p.resume_at(plain.end, plain.last_start, plain.last_end);
        continue;
      }
    }
    UsdaToken key = ROVU_TRY(p.next_token());
    if (!key.is(TokenKind::Number)) return raw_fail(debug_message("Expected time value, got ", key));
    auto time = double_from_text(key.text());
    if (!time) return std::unexpected(float_parse_error(time.error()));
    ROVU_TRY(p.expect_punct(':'));
    vt::Value value = ROVU_TRY(parse_typed_value(type));
    samples.push_back(vt::TimeSample{*time, std::move(value)});
    ROVU_TRY(p.skip_separators());
  }
  // Samples may be written in any order and repeat a time, so they are put in order and made
  // unique once all have been read.
  return vt::sort_dedup_time_samples(std::move(samples));
}

}  // namespace rovuvirod::usd::usda
