// Numbered names for saved files: never overwrite, first free variant.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "lib/save_files.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::lib {
namespace {

TEST(ExportNaming, FirstFreeNumberedVariant) {
  struct Case {
    std::vector<std::string> present;
    std::string wanted;
    std::string created;
  };
  // The number goes before the last extension, so "archive.tar.gz" becomes "archive.tar (1).gz". A
  // leading dot does not begin an extension, as ".profile (1)" shows. A taken name that is not
  // valid UTF-8 is numbered under "rovuvirod-export" but keeps its ".txt".
  const Case cases[] = {
      {{}, "notes.txt", "notes.txt"},
      {{"notes.txt", "notes (1).txt"}, "notes.txt", "notes (2).txt"},
      {{"notes (1).txt"}, "notes.txt", "notes.txt"},
      {{"README"}, "README", "README (1)"},
      {{".profile"}, ".profile", ".profile (1)"},
      {{"memo."}, "memo.", "memo (1)."},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
      {{"bad\xff.txt"}, "bad\xff.txt", "rovuvirod-export (1).txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    test_support::TempDir t;
    for (const auto& p : c.present) std::ofstream(t.path() / p) << "old";
    std::string error;
    auto created = create_unique_export_file(t.path(), c.wanted, error);
    ASSERT_TRUE(created) << error;
    created->file.reset();
    EXPECT_EQ(created->path, t.path() / c.created);
    // Every file that was there must still read "old", so a taken name was neither truncated nor
    // replaced.
    for (const auto& p : c.present) {
      std::ifstream in(t.path() / p);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    }
  }
  test_support::TempDir t;
  std::string error;
  // A missing directory is not created; the call fails and fills in the error text.
  EXPECT_FALSE(create_unique_export_file(t.path() / "missing", "a.txt", error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace rovuvirod::desktop::lib
