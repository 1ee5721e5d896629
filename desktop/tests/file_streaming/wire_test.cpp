/*
 * Checks how JSON text becomes typed items, change pages, children pages and byte sources, down to
 * the exact error wording. The item tests build an array as text, split it into elements and hand
 * those to convert_items; the page tests give whole bodies to the page parsers; byte sources are
 * written out and read back. Two outcomes are kept apart throughout: an item of an unknown kind is
 * dropped with a warning, while a malformed one fails the page it came in.
 */
#include "file_streaming/records/wire.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/common/json_value.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/testing/log_capture.h"

namespace rovuvirod::desktop::file_streaming::wire {
namespace {

using nlohmann::json;

// Splits the text of a JSON array into its elements, the form convert_items takes. `text` must be
// valid JSON.
std::vector<json> raw(std::string_view text) {
  auto v = common::parse_json_value(text);
  EXPECT_TRUE(v) << text;
  return std::vector<json>(v->begin(), v->end());
}

// `extra` is pasted in just before the closing brace, so it has to bring its own leading comma, as
// in `,"writable":null`. The doubled braces are how fmt writes literal ones. Nothing is escaped,
// so ids and kinds must be plain text.
std::string item(std::string_view id, std::string_view kind, std::string_view extra = "") {
  return fmt::format(R"({{"id":"{}","parentId":"root","kind":"{}","name":"n-{}","contentVersion":"c1",)"
                     R"("metadataVersion":"m1"{}}})",
                     id, kind, id, extra);
}

TEST(WireItems, UnknownKindsAreSkippedAndCountedOnce) {
  test_support::LogCapture log("warn");
  std::string page = "[";
  for (int i = 0; i < 10; ++i) {
    // Item 3 has an unknown kind and item 7 a known one in the wrong case. Kinds are matched
    // exactly, so both are dropped and eight of the ten ids remain, in their old order.
    std::string_view kind = i == 3 ? "shortcut" : i == 7 ? "Folder" : "flat";
    page += (i ? "," : "") + item(std::to_string(i), kind, R"(,"flat":{"version":"v","sizeBytes":4})");
  }
  page += "]";
  auto items = convert_items(raw(page));
  ASSERT_TRUE(items) << items.error().message;
  std::vector<std::string> ids;
  for (auto& i : *items) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "1", "2", "4", "5", "6", "8", "9"}));
  // One message carries the count for the whole page, rather than one message per dropped item.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"[file-streaming] 2 item(s) of unrecognized shape skipped"}));

  // An empty page is a success without items, and a count of zero is not logged.
  test_support::LogCapture quiet("warn");
  EXPECT_TRUE(convert_items(raw("[]"))->empty());
  EXPECT_TRUE(quiet.messages().empty());
}

TEST(WireItems, OneBadItemFailsThePage) {
  struct Case {
    std::string what;
    std::string extra_item;
    std::string error;
  };
  // The kind is judged first. Without a string there the error is the general one; once a kind is
  // known, the message names it along with the fault. The `writable` case shows that null is not
  // the same as leaving the field out, which the plain folder does without harm.
  std::vector<Case> cases{
      {"kind is a number", R"({"id":"x","kind":3})", "an item carries no kind"},
      {"a bare string", R"("folder")", "an item carries no kind"},
      {"no kind", R"({"id":"x"})", "an item carries no kind"},
      {"no content version", R"({"id":"d","kind":"document","name":"n","metadataVersion":"m"})",
       "malformed document: missing field `contentVersion`"},
      {"id in capitals",
       R"({"ID":"d","kind":"folder","name":"n","contentVersion":"c","metadataVersion":"m"})",
       "malformed folder: missing field `id`"},
      {"writable null", item("w", "folder", R"(,"writable":null)"),
       "malformed folder: invalid type: null, expected a boolean"},
      {"negative size", item("s", "folder", R"(,"documentSize":-1)"),
       "malformed folder: invalid value: integer `-1`, expected u64"},
      {"fractional size", item("s", "folder", R"(,"documentSize":1.5)"),
       "malformed folder: invalid type: floating point `1.5`, expected u64"},
      {"facts of the wrong length", item("t", "twin", R"(,"twin":["f","m"])"),
       "malformed twin: invalid length 2, expected struct TwinFacts with 4 elements"},
      {"facts of the wrong type", item("t", "twin", R"(,"twin":"f")"),
       "malformed twin: invalid type: string \"f\", expected struct TwinFacts"},
  };
  for (auto& c : cases) {
    // A good folder stands before the bad element, so the error also proves that the items already
    // read are not handed back as a partial page.
    auto page = "[" + item("ok", "folder") + "," + c.extra_item + "]";
    auto items = convert_items(raw(page));
    ASSERT_FALSE(items) << c.what;
    EXPECT_EQ(items.error().message, c.error) << c.what;
  }
}

TEST(WireItems, OptionalFieldsAndFactsReadAsTheirRecords) {
  // The three items cover a null parent, a twin without facts, and an original that leaves out
  // parentId and carries keys no record knows.
  auto items = convert_items(
      raw(R"([{"id":"a","parentId":null,"kind":"twin","name":"n","contentVersion":"c",)"
          R"("metadataVersion":"m","twin":["f","m",7]},)" +
          item("b", "twin", R"(,"documentSize":0,"writable":true)") + "," +
          R"({"id":"c","kind":"original","name":"o","contentVersion":"c","metadataVersion":"m",)"
          R"("original":{"blake3":"ab","fileId":"F","sizeBytes":18446744073709551615,"x":[1]},)"
          R"("unknown":{"deep":[1,2]}})" +
          "]"));
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 3u);
  const auto& a = (*items)[0];
  EXPECT_EQ(a.parent_id, std::nullopt);
  // Facts may come as an array, read by position. Three elements are enough, the fourth then being
  // false; the two-element array in the test above is refused.
  EXPECT_EQ(a.twin, (TwinFacts{"f", "m", 7, false}));
  EXPECT_FALSE(a.writable);
  const auto& b = (*items)[1];
  EXPECT_EQ(b.parent_id, "root");
  EXPECT_EQ(b.document_size, 0u);
  EXPECT_FALSE(b.twin);  // judged later, when its source is derived
  EXPECT_TRUE(b.writable);
  // The size is 2^64 - 1, the largest a uint64_t holds. Read through a double it would round to
  // 2^64 and no longer fit, so this pins an exact integer path. The facts' keys come in a
  // different order from the struct's fields, and the unknown `x` is passed over.
  EXPECT_EQ((*items)[2].original, (OriginalFacts{"F", "ab", UINT64_MAX}));
}

TEST(WirePages, ChangesAndChildrenPagesReadTheirRecords) {
  // Blanks around the body and the unknown key `extra` are accepted, unlike the stray `x` after
  // the value further down.
  auto page = parse_changes_page(
      R"( {"anchor":"a2","updated":[{"id":"x","parentId":"root","kind":"folder","name":"X","contentVersion":"1",)"
      R"("metadataVersion":"1"}],"deletedIds":["y"],"moreComing":true,"anchorExpired":false,"extra":1} )");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->anchor, "a2");
  EXPECT_EQ(page->updated.size(), 1u);
  EXPECT_EQ(page->deleted_ids, (std::vector<std::string>{"y"}));
  EXPECT_TRUE(page->more_coming);

  struct Case {
    std::string body;
    std::string error;
  };
  // A page may also be an array read by position, which is why four elements fail for their length
  // while a bare 7 fails for its type. The last case shows an item's error coming through the page
  // parser unchanged.
  std::vector<Case> cases{
      {R"({"anchor":"a","updated":[],"deletedIds":[],"moreComing":false})", "missing field `anchorExpired`"},
      {R"(["a",[],[],false])", "invalid length 4, expected struct RawChangesPage with 5 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct RawChangesPage"},
      {R"({"anchor":"a","updated":[{"id":1}],"deletedIds":[],"moreComing":false,"anchorExpired":false})",
       "an item carries no kind"},
  };
  for (auto& c : cases) EXPECT_EQ(parse_changes_page(c.body).error().message, c.error) << c.body;
  // The strict reader refuses a key given twice and anything after the value.
  EXPECT_FALSE(parse_changes_page(
      R"({"anchor":"a","anchor":"b","updated":[],"deletedIds":[],"moreComing":false,"anchorExpired":false})"));
  EXPECT_FALSE(parse_changes_page(
      R"({"anchor":"a","updated":[],"deletedIds":[],"moreComing":false,"anchorExpired":false} x)"));

  // The array stands for the page itself and its first element for `items`, so the complaint is
  // about the string found there and not about the body being an array.
  auto children = parse_children_page(R"(["items-as-array",null])");
  EXPECT_EQ(children.error().message, "invalid type: string \"items-as-array\", expected a sequence");
  children = parse_children_page(R"({"items":[],"nextCursor":"c2"})");
  ASSERT_TRUE(children);
  EXPECT_EQ(children->next_cursor, "c2");
}

TEST(ByteSources, WriteTaggedAndReadBack) {
  struct Case {
    ByteSource source;
    std::string text;
  };
  std::vector<Case> cases{
      {TwinSource{"f", "m"}, R"({"route":"twin","fileId":"f","manifestId":"m"})"},
      {FlatSource{"i", "v"}, R"({"route":"flat","itemId":"i","version":"v"})"},
      {DocumentSource{"d", 12}, R"({"route":"document","documentId":"d","revision":12})"},
      {OriginalSource{"f", "b3"}, R"({"route":"original","fileId":"f","blake3":"b3"})"},
  };
  for (auto& c : cases) {
    std::string out;
    common::JsonWriter w(out);
    write_byte_source(w, c.source);
    // Comparing the text, not the parsed value, pins the order of the keys too, with `route`
    // first.
    EXPECT_EQ(out, c.text);
    auto back = read_byte_source(*common::parse_json_value(c.text));
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.source);
  }
  // Reading does not depend on that order: `route` may follow the fields it governs.
  EXPECT_EQ(*read_byte_source(*common::parse_json_value(R"({"version":"v","route":"flat","itemId":"i"})")),
            ByteSource(FlatSource{"i", "v"}));
  EXPECT_EQ(read_byte_source(*common::parse_json_value(R"({"route":"flat","itemId":"i"})")).error().message,
            "missing field `version`");
  // An unknown route is an error, where an unknown item kind would merely be skipped.
  EXPECT_FALSE(read_byte_source(*common::parse_json_value(R"({"route":"cloud"})")));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::wire
