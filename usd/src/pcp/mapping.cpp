// Map functions: covering and element counts work on path texts, so no
// intermediate paths are built; a new path is made only for a successful
// prefix replacement.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "rovuvirod/usd/pcp/prim_graph.h"

namespace rovuvirod::usd::pcp {
namespace {

using Pairs = std::vector<std::pair<Path, Path>>;

// Compares bit patterns, not values: a NaN matches the same NaN, while -0 and +0 differ, so a
// change of sign on zero still counts as a change of offset.
bool same_bits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

const Path& side_of(const std::pair<Path, Path>& pair, int side) {
  return side == 0 ? pair.first : pair.second;
}

// Finds the pair whose path on the given side is the longest prefix of the path, by element count.
// Empty paths and those under min_elements are skipped; none means nothing covers. For sources /A
// and /A/B, the path /A/B/C picks the second, 2 elements against 1.
std::optional<size_t> best_in(std::span<const std::pair<Path, Path>> pairs, const Path& path, int side,
                              size_t min_elements) {
  std::optional<size_t> best;
  size_t best_count = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const Path& p = side_of(pairs[i], side);
    if (p.is_empty() || !path_covers(p.str(), path.str())) continue;
    const size_t n = path_element_count(p.str());
    if (n < min_elements) continue;
    // On equal counts the later pair wins, so the order of the pairs matters when two share a path
    // on this side.
    if (!best || n >= best_count) {
      best = i;
      best_count = n;
    }
  }
  return best;
}

}  // namespace

// Counts prim names and variant selections and stops at the property part. "/" gives 0, "/A/B.x"
// gives 2, and "/A{v=x}B" gives 3: A, the selection, B.
size_t path_element_count(std::string_view text) {
  if (!text.empty() && text.front() == '/') text.remove_prefix(1);
  size_t count = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '.') break;  // the property part
    if (c == '/') {
      ++i;
      continue;
    }
    ++count;
    if (c == '{') {
      size_t close = text.find('}', i);
      // A selection without a closing brace takes the rest of the text, so the loop still ends.
      i = close == std::string_view::npos ? text.size() : close + 1;
      continue;
    }
    while (i < text.size() && text[i] != '/' && text[i] != '{' && text[i] != '.') ++i;
  }
  return count;
}

// A text prefix counts only where an element ends: /A covers /A, /A/B, /A.x and /A{v=x}, but not
// /AB. An empty prefix covers nothing.
bool path_covers(std::string_view prefix, std::string_view path) {
  if (prefix.empty() || !path.starts_with(prefix)) return prefix == "/" && path.starts_with('/');
  // After a closing brace the next prim name follows with no separator, so any continuation is a
  // new element.
  if (path.size() == prefix.size() || prefix == "/" || prefix.back() == '}') return true;
  const char next = path[prefix.size()];
  return next == '/' || next == '.' || next == '{';
}

// None when `from` does not cover the path, when `to` is empty, or when the result would put a
// property or selection directly on the root. With /A to /X, /A/B becomes /X/B.
std::optional<Path> replace_path_prefix(const Path& path, const Path& from, const Path& to) {
  if (to.is_empty() || !path_covers(from.str(), path.str())) return std::nullopt;
  std::string_view rest = path.str().substr(from.is_absolute_root() ? 1 : from.size());
  if (rest.empty()) return to;
  std::string out(to.str());
  const char first = rest.front();
  if (first == '.' || first == '{') {
    // A property part or a variant selection follows the prefix.
    if (to.is_absolute_root()) return std::nullopt;
    out += rest;
  } else {
    // A prim name follows.
    if (first == '/') rest.remove_prefix(1);
    // The root already ends in a slash, and a name after a selection takes none: /A/B moved from
    // /A to /X{v=a} is /X{v=a}B.
    if (!to.is_absolute_root() && out.back() != '}') out += '/';
    out += rest;
  }
  return Path::from_text_unchecked(out);
}

// Puts the header and its pairs in one allocation, with a count of one for the caller to adopt.
// The pairs are moved out of the span, so a caller that still needs them must pass a copy.
MapFunction::Block* MapFunction::make_block(std::span<std::pair<Path, Path>> pairs, double offset, double scale,
                                            uint8_t flags) {
  // Keeps the pair count within the 32-bit size field and the byte size of the pairs below 4 GiB.
  ROVU_CHECK(pairs.size() < UINT32_MAX / sizeof(std::pair<Path, Path>), "map function too large");
  void* memory = ::operator new(sizeof(Block) + pairs.size() * sizeof(std::pair<Path, Path>));
  Block* block = new (memory) Block{};
  block->count.store(1, std::memory_order_relaxed);
  block->offset = offset;
  block->scale = scale;
  block->flags = flags;
  std::uninitialized_move(pairs.begin(), pairs.end(), block->items());
  block->size = static_cast<uint32_t>(pairs.size());
  return block;
}

MapFunction MapFunction::identity() {
  // Built once on first use and then handed out by value; the mutators call own() before they
  // write, which keeps this instance unchanged.
  static const MapFunction shared = [] {
    MapFunction m;
    m.adopt(make_block({}, 0, 1, kRootIdentity));
    return m;
  }();
  return shared;
}

// Gives this map a block of its own before a write. The pairs are copied first because
// make_block() moves from what it is given, and other holders may still read the old block.
void MapFunction::own() {
  if (block_ != nullptr && use_count() == 1) return;
  Pairs copy(pairs().begin(), pairs().end());
  adopt(make_block(copy, offset(), scale(), flags()));
}

void MapFunction::set_offset(double offset, double scale) {
  // Setting what is already there must not split a shared block or allocate one for a map that has
  // none.
  if (same_bits(this->offset(), offset) && same_bits(this->scale(), scale)) return;
  own();
  block_->offset = offset;
  block_->scale = scale;
}

void MapFunction::add_flags(uint8_t flags) {
  if ((this->flags() & flags) == flags) return;
  own();
  block_->flags |= flags;
}

// Normalizes a single pair. An implied pair is left out, and with offset 0 and scale 1 the shared
// identity is returned. /A to /A with the root flag and offset 10 becomes a block with no pairs,
// the flag and the offset.
MapFunction MapFunction::make(Path source, Path target, bool root_identity, double offset, double scale) {
  // A root pair is the flag; with the flag, a pair mapping a path to itself is implied.
  const bool root = source.is_absolute_root() && target.is_absolute_root();
  root_identity = root_identity || root;
  const bool implied = root || (root_identity && source == target);
  MapFunction m;
  if (implied && same_bits(offset, 0) && same_bits(scale, 1)) {
    if (root_identity) m = identity();
    return m;
  }
  std::pair<Path, Path> pair(std::move(source), std::move(target));
  m.adopt(make_block(std::span(&pair, implied ? 0 : 1), offset, scale, root_identity ? kRootIdentity : 0));
  return m;
}

// Brings a list to a reduced form: root pairs turn into the flag, and pairs that the remaining
// ones already imply are dropped.
MapFunction MapFunction::make(Pairs pairs, bool root_identity, double offset, double scale) {
  if (pairs.size() == 1)
    return make(std::move(pairs[0].first), std::move(pairs[0].second), root_identity, offset, scale);
  std::erase_if(pairs, [&](const std::pair<Path, Path>& p) {
    const bool root = p.first.is_absolute_root() && p.second.is_absolute_root();
    root_identity = root_identity || root;
    return root;
  });
  if (pairs.size() == 1 && root_identity && pairs[0].first == pairs[0].second) pairs.clear();
  if (pairs.size() >= 2) {
    // By source element count, equal counts in their given order.
    std::vector<std::pair<size_t, size_t>> order(pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) order[i] = {path_element_count(pairs[i].first.str()), i};
    // Shorter sources come first, so when a pair is tested below, every kept prefix that could
    // imply it is already in `kept`.
    std::sort(order.begin(), order.end());
    Pairs sorted;
    sorted.reserve(pairs.size());
    for (const auto& entry : order) sorted.push_back(std::move(pairs[entry.second]));
    Pairs kept;
    kept.reserve(sorted.size());
    for (auto& pair : sorted) {
      std::optional<Path> implied;
      // With /A to /X kept, /A/B to /X/B is dropped as implied, while /A/B to /Y stays. A kept
      // pair with an empty target implies nothing, so pairs below it stay.
      if (auto best = best_in(kept, pair.first, 0, 0))
        implied = replace_path_prefix(pair.first, kept[*best].first, kept[*best].second);
      else if (root_identity)
        implied = pair.first;
      if (!implied || *implied != pair.second) kept.push_back(std::move(pair));
    }
    pairs = std::move(kept);
  }
  const uint8_t flags = root_identity ? kRootIdentity : 0;
  MapFunction m;
  if (pairs.empty() && same_bits(offset, 0) && same_bits(scale, 1)) {
    if (root_identity) m = identity();
    return m;
  }
  m.adopt(make_block(pairs, offset, scale, flags));
  return m;
}

std::optional<size_t> MapFunction::best_match(const Path& path, int side, size_t min_elements) const {
  return best_in(pairs(), path, side, min_elements);
}

// Maps through the longest covering pair, or to the path itself under the root identity. With
// require_invertible, the result must also lead back through the same pair.
std::optional<Path> MapFunction::map_path(const Path& path, MapDirection direction,
                                          bool require_invertible) const {
  const int side = direction == MapDirection::SourceToTarget ? 0 : 1;
  const int other = 1 - side;
  if (auto best = best_match(path, side, 0)) {
    const auto& pair = pairs()[*best];
    // An empty target blocks its source: the path maps nowhere, even when a shorter pair or the
    // root identity would carry it.
    if (pair.second.is_empty()) return std::nullopt;
    std::optional<Path> out = replace_path_prefix(path, side_of(pair, side), side_of(pair, other));
    if (!out || !require_invertible) return out;
    // With /A to /X and /B to /X/C, /A/C maps to /X/C, but the way back picks the second pair,
    // whose target is longer, so the mapping is refused.
    auto back = best_match(*out, other, path_element_count(side_of(pair, other).str()));
    if (back && *back != *best) return std::nullopt;
    return out;
  }
  if (!has_root_identity()) return std::nullopt;
  // With /A to /B and the root identity, /B would map to itself, yet the way back from /B leads to
  // /A.
  if (require_invertible && best_match(path, other, 0)) return std::nullopt;
  return path;
}

// Strips variant selections before mapping, but only when a brace occurs outside square brackets;
// one inside a bracketed part alone does not trigger it.
std::optional<Path> MapFunction::map_to_root_stripped(const Path& path) const {
  int depth = 0;
  bool selection = false;
  for (char c : path.str()) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == '{' && depth == 0) selection = true;
  }
  return map_path(selection ? path.strip_all_variant_selections() : path);
}

// Builds the map that applies inner first, then outer.
MapFunction MapFunction::compose(const MapFunction& outer, const MapFunction& inner) {
  double offset = 0, scale = 1;
  if (!outer.has_identity_offset() || !inner.has_identity_offset()) {
    // Expands outer(inner(t)). With inner offset 10, scale 2 and outer offset 5, scale 3, the
    // result is offset 35, scale 6: t = 1 gives 12, then 41.
    offset = outer.offset() + inner.offset() * outer.scale();
    scale = inner.scale() * outer.scale();
  }
  if (outer.is_identity() || inner.is_identity()) {
    MapFunction m = outer.is_identity() ? inner : outer;
    m.set_offset(offset, scale);
    return m;
  }
  Pairs out;
  out.reserve(inner.pairs().size() + outer.pairs().size());
  for (const auto& [s, t] : inner.pairs()) {
    // Stays empty when outer cannot carry the target. The pair is still kept, since without it the
    // source could fall through to a shorter pair or the root identity.
    Path mapped;
    if (!t.is_empty())
      if (auto m = outer.map_path(t)) mapped = std::move(*m);
    out.emplace_back(s, std::move(mapped));
  }
  for (const auto& [s2, t2] : outer.pairs()) {
    // Carries outer's finer pairs back to inner's source side. Inner /A to /B with outer /B/C to
    // /D adds /A/C to /D; sources already listed keep their first entry.
    std::optional<Path> source = inner.map_path(s2, MapDirection::TargetToSource);
    if (!source) continue;
    bool present = false;
    for (size_t i = 0; i < out.size() && !present; ++i) present = out[i].first == *source;
    if (!present) out.emplace_back(std::move(*source), t2);
  }
  return make(std::move(out), outer.has_root_identity() && inner.has_root_identity(), offset, scale);
}

// Swaps the sides and keeps the root flag; offset and scale are not passed on. A blocked source
// becomes a pair with an empty source, which forward look-ups skip.
MapFunction MapFunction::inverse() const {
  Pairs swapped;
  swapped.reserve(pairs().size());
  for (const auto& [s, t] : pairs()) swapped.emplace_back(t, s);
  return make(std::move(swapped), has_root_identity());
}

}  // namespace rovuvirod::usd::pcp

namespace rovuvirod::usd::pcp {
namespace {

// Maps one leaf, a pattern's prefix or a reference's path, and copies the rest of it unchanged. A
// leaf whose path does not map becomes an empty expression.
sdf::PathExpression map_leaf_to_root(const sdf::PathExpressionNode& node, const MapFunction& map) {
  if (const auto* pattern = std::get_if<sdf::PathPattern>(&node.v)) {
    std::optional<Path> prefix = map.map_to_root_stripped(pattern->prefix);
    if (!prefix) return {};
    sdf::PathPattern out = *pattern;
    out.set_prefix(std::move(*prefix));
    return sdf::PathExpression(sdf::PathExpressionNode{std::move(out)});
  }
  const auto& ref = std::get<sdf::ExpressionReference>(node.v);
  // "%_" and other references without a path name no site to carry.
  if (ref.path.is_empty()) return sdf::PathExpression(node);
  std::optional<Path> path = map.map_to_root_stripped(ref.path);
  if (!path) return {};
  sdf::PathExpressionNode out = node;
  std::get<sdf::ExpressionReference>(out.v).path = std::move(*path);
  return sdf::PathExpression(std::move(out));
}

}  // namespace

// Relative paths are anchored at the spec's prim, without its variant selections, before the
// leaves are mapped, because the map's pairs match by path prefix.
sdf::PathExpression map_path_expression_to_root(const Path& spec_path, const MapFunction& map,
                                                const sdf::PathExpression& expression) {
  if (!expression.is_expr()) return expression;
  const Path anchor = spec_path.prim_path().strip_all_variant_selections();
  const sdf::PathExpression anchored = expression.make_absolute(anchor);
  const sdf::PathExpressionNode* root = anchored.root();
  if (root == nullptr) return anchored;
  return sdf::rebuild_expression(
      *root, [&](const sdf::PathExpressionNode& leaf) { return map_leaf_to_root(leaf, map); });
}

}  // namespace rovuvirod::usd::pcp
