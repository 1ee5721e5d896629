/*
 * Carries authored target paths through a namespace mapping. Each item is made absolute against
 * the anchor, then mapped; unmappable items are dropped, and duplicates are removed at the end.
 */
#include "rovuvirod/usd/sdf/path_list_mapping.h"

namespace rovuvirod::usd::sdf {

// Only braces outside brackets trigger stripping: /A{v=x}B is stripped first, while /A.r[/B{v=x}C]
// is mapped whole.
std::optional<Path> map_target_path(const MapPathFn& map, const Path& path) {
  int depth = 0;
  for (char c : path.str()) {
    if (c == '[')
      ++depth;
    else if (c == ']' && depth > 0)
      --depth;
    else if (c == '{' && depth == 0)
      return map(path.strip_all_variant_selections());
  }
  return map(path);
}

bool PathPairSet::insert(Path a, Path b) {
  // True means the pair was already there, the reverse of what emplace reports.
  return !pairs_.emplace(std::move(a), std::move(b)).second;
}

bool PathPairSet::contains(const Path& a, const Path& b) const {
  return pairs_.contains({a, b});
}

std::vector<Path> map_list_op_items(MappingContext& ctx, ListOpKind kind, std::vector<Path> authored) {
  std::vector<Path> kept;
  kept.reserve(authored.size());
  bool order_lists = kind == ListOpKind::Deleted || kind == ListOpKind::Ordered;
  for (const Path& target : authored) {
    Path absolute = target.make_absolute(ctx.anchor);
    std::optional<Path> mapped = map_target_path(ctx.map, absolute);
    // Deleted and ordered items that don't map are skipped without an error, and refused pairs
    // aren't checked for them.
    if (order_lists) {
      if (!mapped) continue;
      if (kind == ListOpKind::Deleted && ctx.deleted != nullptr) ctx.deleted->insert(*mapped);
      kept.push_back(std::move(*mapped));
      continue;
    }
    auto record = [&](bool was_mapped) {
      if (ctx.collect && ctx.errors != nullptr) {
        ctx.errors->push_back(
            {mapped, absolute, ctx.anchor, ctx.site_path, ctx.site_number, ctx.site_byte, was_mapped});
      }
    };
    if (!mapped) {
      record(false);
      continue;
    }
    // The pair is looked up by the unmapped absolute path, not the mapped one.
    if (ctx.refused_pairs != nullptr && ctx.refused_pairs->contains(absolute, ctx.anchor)) {
      record(true);
      continue;
    }
    kept.push_back(std::move(*mapped));
  }
  make_unique_items(kept, unique_mode_of(kind));
  return kept;
}

}  // namespace rovuvirod::usd::sdf
