/*
 * Checks how a failure becomes a message a user can read. A raw error and a byte range go to
 * locate_parse_error, which finds the line, the column and a snippet for the start of the range,
 * plus a tail when the range ends on a later line. The display text is then built from these
 * parts. Lines and columns count from one, while markers are offsets from zero within the snippet.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "usda/error_location.h"
#include "usda/token_stream.h"

namespace rovuvirod::usd::usda {
namespace {

RawError raw(std::string message, std::vector<std::string> trail = {}) {
  return RawError{std::move(message), std::move(trail), nullptr};
}

// line:column "snippet" [start, end)
std::string marked(const MarkedLine& m) {
  return std::to_string(m.line) + ":" + std::to_string(m.column) + " \"" + m.snippet + "\" [" +
         std::to_string(m.marker_start) + ", " + std::to_string(m.marker_end) + ")";
}

TEST(ParseError, TrailReadsOutermostFirst) {
  // The trail is given innermost context first, and error_text joins it backwards with the message
  // at the end.
  RawError e = raw("Unexpected end of tokens",
                   {"Unable to fetch next pseudo root property", "Unable to parse pseudo root"});
  EXPECT_EQ(
      error_text(e),
      "Unable to parse pseudo root: Unable to fetch next pseudo root property: Unexpected end of tokens");
}

TEST(ParseError, EmptyTextMarksAZeroWidthPointOnLineOne) {
  ParseError e = locate_parse_error(raw("Unexpected end of tokens"), "", 0, 0);
  // The marker has no width, yet the display still draws one caret.
  EXPECT_EQ(marked(e.head), "1:1 \"\" [0, 0)");
  EXPECT_FALSE(e.tail);
  EXPECT_EQ(e.display(), "error: Unexpected end of tokens\n --> 1:1\n  |\n1 | \n  | ^");
}

TEST(ParseError, EndOfInputAfterFinalLineFeedMarksTheLastLine) {
  ParseError e = locate_parse_error(raw("m"), "ab\ncd\r\n", 7, 7);
  EXPECT_EQ(marked(e.head), "2:3 \"cd\" [2, 2)");
  e.source_name = "layer.usda";
  EXPECT_EQ(e.display(), "error: m\n --> layer.usda:2:3\n  |\n2 | cd\n  |   ^");
}

TEST(ParseError, ColumnCountsCharactersAndCaretsKeepTabs) {
  // The range starts at byte 4 but at the fourth character, because the accented letter takes two
  // bytes. The caret line repeats the tab so that it lines up at whatever width a tab is shown.
  std::string_view text = "\t\xC3\xA9 bad";  // tab, e-acute, blank, "bad"
  ParseError e = locate_parse_error(raw("m"), text, 4, 7);
  EXPECT_EQ(e.head.column, 4u);
  EXPECT_EQ(e.display(), "error: m\n --> 1:4\n  |\n1 | \t\xC3\xA9 bad\n  | \t  ^^^");
}

TEST(ParseError, SpanAcrossLinesHasATailAndAnEllipsisBetweenDistantLines) {
  std::string_view text = "x\n\"a\nb\nc\" y";
  ParseError e = locate_parse_error(raw("m"), text, 2, 9);
  EXPECT_EQ(marked(e.head), "2:1 \"\"a\" [0, 2)");
  ASSERT_TRUE(e.tail);
  EXPECT_EQ(marked(*e.tail), "4:1 \"c\" y\" [0, 2)");
  EXPECT_EQ(e.display(), "error: m\n --> 2:1\n  |\n2 | \"a\n  | ^^\n...\n4 | c\" y\n  | ^^");

  ParseError near = locate_parse_error(raw("m"), "\"a\nb\"", 0, 5);
  ASSERT_TRUE(near.tail);
  EXPECT_EQ(near.display(), "error: m\n --> 1:1\n  |\n1 | \"a\n  | ^^\n2 | b\"\n  | ^^");
}

TEST(ParseError, LongLineShowsAWindowAroundTheMarker) {
  std::string text(500, 'a');
  ParseError e = locate_parse_error(raw("m"), text, 300, 301);
  EXPECT_EQ(e.head.column, 301u);
  // The window of 160 characters starts 80 before the marker, at 220. The three leading dots move
  // the marker to 3 + 80 = 83.
  EXPECT_EQ(e.head.snippet, "..." + text.substr(220, 160) + "...");
  EXPECT_EQ(e.head.marker_start, 83u);
  EXPECT_EQ(e.head.marker_end, 84u);

  ParseError start = locate_parse_error(raw("m"), text, 10, 12);
  EXPECT_EQ(start.head.snippet, text.substr(0, 160) + "...");
  EXPECT_EQ(start.head.marker_start, 10u);
}

TEST(ParseError, GutterWidthFollowsTheLargestLineNumber) {
  std::string text(9, '\n');
  text += "\"a\nb\"";
  ParseError e = locate_parse_error(raw("m"), text, 9, 14);
  EXPECT_EQ(e.display(), "error: m\n --> 10:1\n   |\n10 | \"a\n   | ^^\n11 | b\"\n   | ^^");
}

}  // namespace
}  // namespace rovuvirod::usd::usda
