// Saving into the Downloads folder: safe names, unique creation, strict
// base64, all-or-nothing decoding, and save_export_files through the page.
#include "lib/save_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "harness.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::lib {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Reads raw bytes so that NUL and 0xFF can be compared. A missing file gives an empty string, not
// an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The content is a marker: if a later save replaced the file, reading it back would show other
// text.
void touch(const fs::path& p) {
  std::ofstream(p) << "user's";
}

TEST(SanitizeExportFileName, KeepsTheLastComponentAndMakesItSafe) {
  // Both slash kinds separate components. One letter before a colon is dropped as a drive, while
  // the colon in "ab:cd.pdf" becomes an underscore. Dots and white space go from the ends only,
  // including the ideographic space E3 80 80. A bare server and share hold no file name, so the
  // fallback applies. The NUL case needs its explicit length of 7, or the string would end after
  // "a".
  const std::pair<std::string, std::string> cases[] = {
      {"a/b\\c.pdf", "c.pdf"},
      {"C:report.pdf", "report.pdf"},
      {"ab:cd.pdf", "ab_cd.pdf"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"  .notes.txt.  ", "notes.txt"},
      {"..report..pdf..", "report..pdf"},
      {"", "rovuvirod-export"},
      {"..", "rovuvirod-export"},
      {" \t\xE3\x80\x80", "rovuvirod-export"},
      {"...", "rovuvirod-export"},
      {"dir/./", "dir"},
      {"\\\\server\\share\\x.pdf", "x.pdf"},
      {"\\\\server\\share", "rovuvirod-export"},
      {"r\xC3\xA9sum\xC3\xA9 .pdf", "r\xC3\xA9sum\xC3\xA9 .pdf"},
  };
  for (const auto& [wanted, safe] : cases) EXPECT_EQ(sanitize_export_file_name(wanted), safe) << wanted;
}

// The number goes before the last extension, hence "archive.tar (1).gz". A number already in the
// wanted name is part of the stem, so "report (1).pdf" becomes "report (1) (1).pdf" and does not
// count on to 2. The existing "(0)" file changes nothing because numbering starts at 1.
TEST(CreateUniqueExportFile, TakesTheFirstFreeNumberAndNeverOverwrites) {
  test_support::TempDir dir;
  touch(dir.path() / "report.pdf");
  touch(dir.path() / "report (1).pdf");
  touch(dir.path() / "archive.tar.gz");
  touch(dir.path() / "notes");
  touch(dir.path() / "report (1) (0).pdf");
  const std::pair<std::string, std::string> cases[] = {{"report.pdf", "report (2).pdf"},
                                                       {"archive.tar.gz", "archive.tar (1).gz"},
                                                       {"notes", "notes (1)"},
                                                       {"report (1).pdf", "report (1) (1).pdf"}};
  for (const auto& [name, made] : cases) {
    std::string error;
    auto created = create_unique_export_file(dir.path(), name, error);
    ASSERT_TRUE(created) << error;
    // Lets go of the open file; the created path stays in the folder.
    created->file.reset();
    EXPECT_EQ(created->path.filename(), made);
  }
  // The file that was there first still has its own content.
  EXPECT_EQ(slurp(dir.path() / "report.pdf"), "user's");
}

TEST(WriteExportFiles, DecodesEverythingBeforeWritingAnything) {
  test_support::TempDir dir;
  const auto downloads = dir.path() / "gone" / "Downloads";  // made when missing
  // "aGk=" is the strict form of "hi". These lack the padding, add a line end, set unused low bits
  // in the last digit (l is 37, binary 100101, where k is 100100), contain a space, or have too
  // much padding.
  for (const char* bad : {"aGk", "aGk=\n", "aGl=", "aG k=", "aGk==="}) {
    // The bad entry sits between two good ones, so writing while decoding would leave a.txt
    // behind.
    const std::vector<ExportFilePayload> files = {{"a.txt", "one", ExportFilePayload::Encoding::utf8},
                                                  {"b.bin", bad, ExportFilePayload::Encoding::base64},
                                                  {"c.txt", "three", ExportFilePayload::Encoding::utf8}};
    auto r = write_export_files(downloads, files);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("decode base64 export: ")) << r.error().message;
    EXPECT_EQ(r.error().status, 503);
    // Not even the folder may appear, so it has to be made after all the decoding.
    EXPECT_FALSE(fs::exists(downloads));
  }
  // The same name twice in one call: the second must get a number and not replace the first.
  const std::vector<ExportFilePayload> good = {{"a.txt", "h\xC3\xA9", ExportFilePayload::Encoding::utf8},
                                               {"a.txt", "AAEC/w==", ExportFilePayload::Encoding::base64}};
  auto r = write_export_files(downloads, good);
  ASSERT_TRUE(r) << r.error().message;
  // The names returned are the ones really used, in the order of the input.
  EXPECT_EQ(*r, (std::vector<std::string>{"a.txt", "a (1).txt"}));
  EXPECT_EQ(slurp(downloads / "a.txt"), "h\xC3\xA9");
  // The explicit length of 4 is needed because the first byte is NUL and would otherwise end the
  // literal.
  EXPECT_EQ(slurp(downloads / "a (1).txt"), std::string("\x00\x01\x02\xFF", 4));
}

// All-or-nothing covers decoding only. Once writing has begun, a failure does not take back the
// files already saved.
TEST(WriteExportFiles, AFailedFileStopsTheRestAndKeepsTheEarlierOnes) {
  test_support::TempDir dir;
  const auto downloads = dir.path() / "Downloads";
  fs::create_directories(downloads);
  // A name longer than the system allows cannot be created.
  const std::vector<ExportFilePayload> files = {
      {"first.txt", "1", ExportFilePayload::Encoding::utf8},
      {std::string(300, 'n'), "2", ExportFilePayload::Encoding::utf8},
      {"third.txt", "3", ExportFilePayload::Encoding::utf8}};
  auto r = write_export_files(downloads, files);
  ASSERT_FALSE(r);
  // The message carries the name of the failing file, so the page can tell which one stopped the
  // save.
  EXPECT_TRUE(r.error().message.starts_with("write " + std::string(300, 'n') + ": ")) << r.error().message;
  EXPECT_TRUE(fs::exists(downloads / "first.txt"));
  EXPECT_FALSE(fs::exists(downloads / "third.txt"));
}

TEST(CopyIntoDownloads, StreamsTheSourceUnderAFreeNameOrSaysWhatFailed) {
  test_support::TempDir dir;
  const auto downloads = dir.path() / "Downloads";
  const auto source = dir.path() / "rev.bin";
  std::string big(300000, 'x');
  // The single y marks a position in otherwise uniform data, so content shifted around it would
  // not compare equal.
  big[123456] = 'y';
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // copies read them.
  std::ofstream(source, std::ios::binary) << big;
  // The wanted name is reduced to its last component, as for exports: "C:\x\Report.pdf" is saved
  // as "Report.pdf".
  auto first = copy_into_downloads(downloads, "C:\\x\\Report.pdf", source, CopyFlavour::revision);
  // The same name again, now taken, so this copy gets "(1)" whichever flavour made the first.
  auto second = copy_into_downloads(downloads, "Report.pdf", source, CopyFlavour::program_export);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "Report.pdf");
  EXPECT_EQ(*second, "Report (1).pdf");
  EXPECT_EQ(slurp(downloads / "Report (1).pdf"), big);

  auto missing = copy_into_downloads(downloads, "m.pdf", dir.path() / "absent", CopyFlavour::program_export);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "open export: No such file or directory");
  // A source that cannot be opened must not leave an empty file under the wanted name.
  EXPECT_FALSE(fs::exists(downloads / "m.pdf"));
  // An absent folder setting is an error of its own, with status 503 and no reason code.
  auto no_folder = copy_into_downloads(std::nullopt, "m.pdf", source, CopyFlavour::revision);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), (FileCommandError{"downloads directory unavailable", std::nullopt, 503}));
}

TEST(FileCommandError, IsTheObjectThePageReads) {
  // Compared as text, so key order counts as well. Without a reason code the key is left out and
  // not written as null.
  EXPECT_EQ((FileCommandError{"m", std::nullopt, 400}).json(), R"({"message":"m","status":400})");
  EXPECT_EQ((FileCommandError{"m", "NOT_FOUND", 404}).json(),
            R"({"message":"m","reasonCode":"NOT_FOUND","status":404})");
}

TEST(SaveExportFilesCommand, WritesThroughThePageChannel) {
  test_support::TempDir downloads;
  testing::HarnessOptions options;
  const fs::path folder = downloads.path() / "Downloads";
  // The lambda holds folder by reference, so folder is declared before the harness and outlives
  // it.
  options.parts = [&](AppOptions& a) { a.downloads_dir = folder; };
  testing::Harness h(std::move(options));
  h.start();
  auto page = h.open_main();
  // A file may come as an object or as an array in the order filename, content, encoding.
  // "a/b.txt" is reduced to "b.txt", so the second entry collides with it and is saved as "b
  // (1).txt".
  auto saved = page->invoke(
      "save_export_files",
      R"({"files":[{"filename":"a/b.txt","content":"aGk=","encoding":"base64"},["b.txt","x","utf8"]]})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(Json::parse(*saved), Json::parse(R"({"files":["b.txt","b (1).txt"]})"));
  EXPECT_EQ(slurp(folder / "b.txt"), "hi");

  // An empty list is well-formed input that the command itself refuses, so the error is a JSON
  // object with a status. The argument errors below are plain text.
  auto empty = page->invoke("save_export_files", R"({"files":[]})");
  ASSERT_FALSE(empty);
  EXPECT_EQ(Json::parse(empty.error()),
            Json::parse(R"({"message":"expected at least one file","status":400})"));
  auto unknown = page->invoke("save_export_files", R"({"files":[["a","b","latin1"]]})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("invalid args `files` for command `save_export_files`: "))
      << unknown.error();
  // Empty content is not the complaint here; the missing encoding is, as there is no default for
  // it.
  auto missing = page->invoke("save_export_files", R"({"files":[{"filename":"a","content":""}]})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `files` for command `save_export_files`: missing field `encoding`");
}

}  // namespace
}  // namespace rovuvirod::desktop::lib

namespace rovuvirod::desktop::lib {
namespace {

TEST(SaveCopyCommands, CopyWhatTheControllerNames) {
  test_support::TempDir dir;
  const fs::path folder = dir.path() / "Downloads";
  const fs::path stored = dir.path() / "stored.bin";
  std::ofstream(stored, std::ios::binary) << "revision bytes";
  testing::HarnessOptions options;
  options.parts = [&](AppOptions& a) { a.downloads_dir = folder; };
  testing::Harness h(std::move(options));
  // The percent-encoded input is {"documentId":"d1","revision":3}. The canned answer is keyed by
  // this text, so the command has to send the same keys in the same order.
  const std::string revision_query =
      "documents.revisionPath?input=%7B%22documentId%22%3A%22d1%22%2C%22revision%22%3A3%7D";
  h.controller().answer_data(revision_query,
                             Json{{"path", stored.string()}, {"filename", "Plan.pdf"}}.dump());
  // This answer has a path but no filename, because for a program export the page supplies the
  // name.
  h.controller().answer_data("program.export.path?input=%7B%22exportId%22%3A%22e1%22%7D",
                             Json{{"path", stored.string()}}.dump());
  // The answer for d2 leaves out the filename on purpose, to reach the resolve error below.
  h.controller().answer_data(
      "documents.revisionPath?input=%7B%22documentId%22%3A%22d2%22%2C%22revision%22%3A0%7D",
      Json{{"path", stored.string()}}.dump());
  h.start();
  auto page = h.open_main();

  auto saved = page->invoke("save_document_revision", R"({"documentId":"d1","revision":3})");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "\"Plan.pdf\"");
  // "../Plan.pdf" loses its directory part, so the copy stays in the folder, and the revision
  // saved above already holds "Plan.pdf".
  auto exported = page->invoke("save_program_export", R"({"exportId":"e1","filename":"../Plan.pdf"})");
  ASSERT_TRUE(exported) << exported.error();
  EXPECT_EQ(*exported, "\"Plan (1).pdf\"");
  EXPECT_EQ(slurp(folder / "Plan (1).pdf"), "revision bytes");

  // Revision 0 is a valid argument: the call gets as far as the controller's answer and fails only
  // on the missing filename.
  auto no_name = page->invoke("save_document_revision", R"({"documentId":"d2","revision":0})");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(Json::parse(no_name.error()),
            Json::parse(R"({"message":"resolve: missing filename in JSON","status":503})"));
  // A negative, a fractional and an absent revision are all refused as argument errors that name
  // the field.
  for (const char* bad : {R"({"documentId":"d1","revision":-1})", R"({"documentId":"d1","revision":1.5})",
                          R"({"documentId":"d1"})"}) {
    auto r = page->invoke("save_document_revision", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().starts_with("invalid args `revision` for command `save_document_revision`: "))
        << r.error();
  }
  // Two entries are the two successful saves, so none of the refused calls left a file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace rovuvirod::desktop::lib
