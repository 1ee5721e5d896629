/*
 * Checks how target paths in list operations are carried through a mapping function. Items are
 * made absolute against the context's anchor, then mapped, and those without an image or in the
 * refused set become error records, except for deletions, which go to the deleted set.
 */
#include "rovuvirod/usd/sdf/path_list_mapping.h"

#include <gtest/gtest.h>

namespace rovuvirod::usd::sdf {
namespace {

Path P(std::string_view t) {
  return Path::from_text_unchecked(t);
}

std::vector<std::string> texts(const std::vector<Path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.emplace_back(p.str());
  return out;
}

TEST(PathListMapping, MapTargetPathStripsSelectionsOutsideBrackets) {
  std::vector<std::string> seen;
  // The identity mapping records what it is handed, which exposes the change made to the path
  // before mapping.
  MapPathFn identity = [&](const Path& p) -> std::optional<Path> {
    seen.emplace_back(p.str());
    return p;
  };
  map_target_path(identity, P("/A{v=x}B.rel[/C{w=y}]"));
  map_target_path(identity, P("/A.rel[/B{v=x}]"));
  EXPECT_EQ(seen, (std::vector<std::string>{"/A/B.rel[/C{w=y}]", "/A.rel[/B{v=x}]"}));
}

TEST(PathListMapping, ListsKeepTheirModesAndRecordRefusals) {
  // Maps everything under /Src to /Dst; anything else is outside the domain.
  MapPathFn map = [](const Path& p) { return p.replace_prefix(P("/Src"), P("/Dst")); };
  std::vector<TargetErrorRecord> errors;
  std::unordered_set<Path> deleted;
  PathPairSet refused;
  EXPECT_FALSE(refused.insert(P("/Src/Anchor/R"), P("/Src/Anchor")));
  // The result tells whether the pair was already present, so the first insert gives false.
  EXPECT_TRUE(refused.insert(P("/Src/Anchor/R"), P("/Src/Anchor")));
  MappingContext ctx{P("/Src/Anchor"), map, &refused, true, &errors, P("/Site"), 7, 2, &deleted};

  // Added keeps duplicates, Explicit drops them, and Appended keeps the last of each, which is why
  // "/Dst/A" ends up behind "/Dst/B".
  EXPECT_EQ(texts(map_list_op_items(ctx, ListOpKind::Added, {P("/Src/X"), P("/Src/X")})),
            (std::vector<std::string>{"/Dst/X", "/Dst/X"}));
  EXPECT_EQ(texts(map_list_op_items(ctx, ListOpKind::Explicit, {P("/Src/X"), P("/Src/X")})),
            (std::vector<std::string>{"/Dst/X"}));
  EXPECT_EQ(texts(map_list_op_items(ctx, ListOpKind::Appended, {P("/Src/A"), P("/Src/B"), P("/Src/A")})),
            (std::vector<std::string>{"/Dst/B", "/Dst/A"}));
  EXPECT_TRUE(errors.empty());

  EXPECT_TRUE(map_list_op_items(ctx, ListOpKind::Prepended, {P("/Elsewhere"), P("R")}).empty());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_FALSE(errors[0].mapped);
  // No image existed at all, unlike the second record, where mapping worked and the refused pair
  // stopped the item.
  EXPECT_FALSE(errors[0].was_mapped);
  EXPECT_EQ(errors[0].authored.str(), "/Elsewhere");
  EXPECT_EQ(errors[0].site_number, 7u);
  EXPECT_EQ(errors[1].mapped->str(), "/Dst/Anchor/R");  // relative target made absolute, then refused
  EXPECT_TRUE(errors[1].was_mapped);

  EXPECT_EQ(texts(map_list_op_items(ctx, ListOpKind::Deleted, {P("/Src/D"), P("/Nope")})),
            (std::vector<std::string>{"/Dst/D"}));
  EXPECT_EQ(errors.size(), 2u);  // unmapped deletions vanish silently
  EXPECT_TRUE(deleted.contains(P("/Dst/D")));
}

}  // namespace
}  // namespace rovuvirod::usd::sdf
