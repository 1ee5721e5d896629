// Placeholder identity, metadata and the engine's placeholder calls over the
// in-process cloud-file layer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "file_streaming/live/live.h"
#include "rovuvirod/platform/cloudfiles_testing.h"
#include "rovuvirod/platform/cloudfiles_user.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::file_streaming::live {
namespace {

// The span only views the text, so the string behind it must outlive the call.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Identity, BlobsRoundTripAndAreBounded) {
  // The id and version hold a quote, a backslash, a newline and a control character, so the blob
  // has to escape each of them and reading has to undo it.
  auto blob = identity_blob("id \"1\"\\\n", "v\x01");
  ASSERT_TRUE(blob);
  EXPECT_EQ(std::string(blob->begin(), blob->end()),
            R"({"itemId":"id \"1\"\\\n","contentVersion":"v\u0001"})");
  EXPECT_EQ(read_identity(*blob), (Identity{"id \"1\"\\\n", "v\x01"}));

  // {"itemId":"<id>","contentVersion":""} is 33 bytes around the id.
  std::string id(4096 - 33, 'x');
  // 33 + 4063 = 4096 bytes is the largest blob allowed; one more character in the id makes 4097
  // and is refused with an error, not cut.
  EXPECT_EQ(identity_blob(id, "")->size(), 4096u);
  EXPECT_EQ(identity_blob(id + "y", "").error().message, fmt::format("identity of {}y is 4097 bytes", id));

  struct Case {
    std::string text;
    std::optional<Identity> read;
  };
  // Key order is free and unknown keys are skipped, and a plain array is read by position. A
  // missing or repeated key, a value of the wrong type or text after the object makes the whole
  // identity unreadable.
  std::vector<Case> cases{
      {R"({"contentVersion":"2","other":[1],"itemId":"a"})", Identity{"a", "2"}},
      {R"(["a","2"])", Identity{"a", "2"}},
      {R"({"itemId":"a"})", std::nullopt},
      {R"({"itemId":"a","itemId":"b","contentVersion":"2"})", std::nullopt},
      {R"({"itemId":1,"contentVersion":"2"})", std::nullopt},
      {R"({"itemId":"a","contentVersion":"2"} x)", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(read_identity(bytes(c.text)), c.read) << c.text;
}

TEST(Metadata, TimesSizesAndAttributes) {
  // 2024-03-01T08:00:00Z in 100 ns since 1601.
  constexpr cf::FileTime kEight = (1709280000LL * 10'000'000) + cf::kUnixEpochFileTime;
  // The offset is taken off to reach UTC: 10:00 at +02:00 is 08:00.
  EXPECT_EQ(parse_timestamp("2024-03-01T10:00:00+02:00"), kEight);
  // Half a second is 5,000,000 steps of 100 ns.
  EXPECT_EQ(parse_timestamp("2024-03-01T08:00:00.5Z"), kEight + 5'000'000);
  EXPECT_EQ(parse_timestamp("yesterday"), std::nullopt);

  wire::WireItem twin;
  twin.id = "t";
  twin.kind = "twin";
  twin.twin = wire::TwinFacts{"f", "m", 77, false};
  twin.creation_date = "2024-03-01T10:00:00+02:00";
  auto source = item_source(twin);
  EXPECT_EQ(source.kind, ItemSource::file);
  EXPECT_EQ(source.size, 77u);  // no documentSize: the twin's total
  EXPECT_EQ(source.source, wire::ByteSource(wire::TwinSource{"f", "m"}));
  auto m = fs_metadata(twin, source, true);
  // 0x80 is the normal attribute and 0x01 the read-only bit, which the last argument of
  // fs_metadata turns on.
  EXPECT_EQ(m.basic_info.file_attributes, 0x81u);
  EXPECT_EQ(m.basic_info.creation_time, kEight);
  EXPECT_EQ(m.basic_info.last_write_time, kEight);  // falls back to the creation date
  EXPECT_EQ(m.basic_info.last_access_time, 0);
  EXPECT_EQ(m.file_size, 77);
  EXPECT_EQ(fs_metadata(twin, source, false).basic_info.file_attributes, 0x80u);
  // A document size takes precedence over the twin's total of 77. The source is computed anew for
  // the second call because it carries the size.
  twin.document_size = 5;
  twin.creation_date = "yesterday";
  twin.content_modification_date = "2024-03-01T08:00:00Z";
  m = fs_metadata(twin, item_source(twin), true);
  EXPECT_EQ(m.file_size, 5);
  // A date that cannot be parsed becomes 0 rather than an error, and the write time now has a date
  // of its own.
  EXPECT_EQ(m.basic_info.creation_time, 0);
  EXPECT_EQ(m.basic_info.last_write_time, kEight);

  struct Case {
    std::string kind;
    ItemSource::Kind expected;
  };
  // A folder needs nothing but its kind. "flat" and "twin" without their facts have no bytes to
  // point to, so they are not placeable.
  for (auto c : {Case{"folder", ItemSource::folder}, Case{"symlink", ItemSource::not_placeable},
                 Case{"flat", ItemSource::not_placeable}, Case{"twin", ItemSource::not_placeable}}) {
    wire::WireItem w;
    w.kind = c.kind;
    EXPECT_EQ(item_source(w).kind, c.expected) << c.kind;
  }
  wire::WireItem flat;
  flat.id = "flat-id";
  flat.kind = "flat";
  flat.flat = wire::FlatFacts{"v3", 9};
  EXPECT_EQ(item_source(flat).source, wire::ByteSource(wire::FlatSource{"flat-id", "v3"}));
  EXPECT_EQ(fs_metadata(flat, item_source(flat), true).basic_info.creation_time, 0);
}

TEST(Paths, LongFormsOfWindowsPaths) {
  struct Case {
    std::string in, out;
  };
  // A drive path and a share path each get their long prefix and backslashes. A path that has the
  // prefix already, a relative one and a POSIX one come back unchanged.
  for (auto c : {Case{"C:/a/b", R"(\\?\C:\a\b)"}, Case{"//srv/share/x", R"(\\?\UNC\srv\share\x)"},
                 Case{R"(\\?\C:\x)", R"(\\?\C:\x)"}, Case{R"(relative\x)", R"(relative\x)"},
                 Case{"/home/u/Rovuvirod", "/home/u/Rovuvirod"}})
    EXPECT_EQ(long_path(c.in), c.out) << c.in;
}

class PlaceholderCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_ / "Share";
    std::filesystem::create_directories(root_);
    cf::PlatformOptions options;
    // The layer's state lies beside the root, not in it, so it cannot show up among the files
    // under test.
    options.state_dir = tmp_ / "state";
    options.frontend = cf::Frontend::in_process;
    platform_ = *cf::Platform::open(options);
    // The folder has to be registered before it can be connected. The connection below gets no
    // callbacks, so nothing here can supply file contents.
    ASSERT_EQ(platform_->register_sync_root(cf::testing::test_root_info("Rovuvirod!S!p", root_)), cf::kOk);
    key_ = *platform_->connect_sync_root(root_, {}, 14);
  }

  // Builds the create infos from a wire item as the engine does, so the placeholders get their
  // attributes and identity from the code under test. A failed assertion in here ends only this
  // helper, not the calling test.
  void place(const std::filesystem::path& folder, std::string id, std::string name, bool dir = false,
             uint64_t size = 100) {
    wire::WireItem w;
    w.id = std::move(id);
    w.kind = dir ? "folder" : "flat";
    w.content_version = "1";
    if (!dir) w.flat = wire::FlatFacts{"1", size};
    auto [kept, infos] = build_create_infos({PlacementRecord{w, item_source(w), std::move(name)}});
    ASSERT_EQ(create_placeholders(*platform_, folder, infos), cf::kOk);
  }

  // Declared first and so destroyed last, after the platform that keeps its state inside it.
  test_support::TempDir tmp_;
  std::filesystem::path root_;
  std::shared_ptr<cf::Platform> platform_;
  cf::ConnectionKey key_;
};

TEST_F(PlaceholderCalls, ReadingAPlaceholderAndWhatIsNotOne) {
  place(root_, "i1", "a.txt");
  auto reading = read_placeholder(*platform_, root_ / "a.txt");
  ASSERT_TRUE(reading) << reading.error().message;
  EXPECT_EQ(reading->identity, (Identity{"i1", "1"}));
  EXPECT_TRUE(reading->in_sync);
  EXPECT_TRUE(is_cloud_placeholder(*platform_, root_ / "a.txt"));
  EXPECT_EQ(platform_->find_first_file(root_ / "a.txt")->attributes & cf::kAttributeReadonly,
            cf::kAttributeReadonly);

  cf::UserSession user(platform_, 999);
  ASSERT_TRUE(user.create(root_ / "mine.txt", "hello"));
  EXPECT_EQ(read_placeholder(*platform_, root_ / "mine.txt").error().message, "not a placeholder");
  EXPECT_FALSE(is_cloud_placeholder(*platform_, root_ / "mine.txt"));
  EXPECT_TRUE(read_placeholder(*platform_, root_ / "gone.txt").error().message.starts_with("open: "));
  // An update must not turn the user's own file into a placeholder or touch its attributes; the
  // last check confirms the latter.
  EXPECT_EQ(update_placeholder_at(*platform_, root_ / "mine.txt", {}).error().message,
            (root_ / "mine.txt").string() + " is not a placeholder");
  EXPECT_EQ(platform_->find_first_file(root_ / "mine.txt")->attributes, cf::kAttributeNormal);
}

TEST_F(PlaceholderCalls, UpdatingInPlaceKeepsTheFileReadOnly) {
  place(root_, "i1", "a.txt");
  auto blob = identity_blob("i1", "2");
  // Without metadata the update replaces the identity and marks the file in sync, but announces no
  // new contents.
  PlaceholderUpdate update{std::nullopt, *blob, cf::kUpdateFlagMarkInSync};
  ASSERT_TRUE(update_placeholder_at(*platform_, root_ / "a.txt", update));
  EXPECT_EQ(read_placeholder(*platform_, root_ / "a.txt")->identity.content_version, "2");
  EXPECT_NE(platform_->find_first_file(root_ / "a.txt")->attributes & cf::kAttributeReadonly, 0u);

  // A file the user made writable stays so, unless a new version came.
  cf::UserSession user(platform_, 999);
  ASSERT_TRUE(user.chmod(root_ / "a.txt", 0644));
  ASSERT_TRUE(update_placeholder_at(*platform_, root_ / "a.txt", update));
  EXPECT_EQ(platform_->find_first_file(root_ / "a.txt")->attributes & cf::kAttributeReadonly, 0u);
  EXPECT_EQ(user.stat(root_ / "a.txt")->mode, 0644u);
  // Metadata stands for a new version, so the file becomes read-only again (0444) even though the
  // attributes passed are plain normal.
  update.metadata = cf::FsMetadata{{0, 0, 0, 0, cf::kAttributeNormal}, 100};
  ASSERT_TRUE(update_placeholder_at(*platform_, root_ / "a.txt", update));
  EXPECT_EQ(user.stat(root_ / "a.txt")->mode, 0444u);
}

TEST_F(PlaceholderCalls, RemovingAFolderKeepsTheUsersFiles) {
  place(root_, "d", "Docs", true);
  place(root_ / "Docs", "i1", "a.txt");
  // Size 0, so that the write below has no contents to fetch first.
  place(root_ / "Docs", "i2", "changed.txt", false, 0);
  cf::UserSession user(platform_, 999);
  ASSERT_TRUE(user.create(root_ / "Docs" / "mine.txt", "hello"));
  // Placeholders are placed read-only, so the user has to make this one writable before writing.
  ASSERT_TRUE(user.chmod(root_ / "Docs" / "changed.txt", 0644));
  ASSERT_TRUE(user.write(root_ / "Docs" / "changed.txt", 0, "my words"));
  // Capturing starts after the setup, so the count of messages below covers the removal alone.
  test_support::LogCapture log("info");
  // The removal succeeds even when it leaves something behind. It goes through the folder's
  // contents, and the folder itself can only go once it is empty.
  ASSERT_TRUE(remove_placeholder(*platform_, root_ / "Docs"));
  EXPECT_FALSE(platform_->find_first_file(root_ / "Docs" / "a.txt"));
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs" / "mine.txt"));
  // A placeholder the user wrote to holds the user's bytes: it stays, and
  // the user is told where.
  EXPECT_EQ(user.read(root_ / "Docs" / "changed.txt", 0, 100).value_or("?"), "my words");
  EXPECT_TRUE(platform_->find_first_file(root_ / "Docs"));
  // One message for the changed placeholder and one for the folder; "mine.txt" gets none of its
  // own.
  ASSERT_EQ(log.messages().size(), 2u);
  EXPECT_EQ(log.messages()[0], "[file-streaming] kept " + (root_ / "Docs" / "changed.txt").string() +
                                   ": it holds changes of yours, and stays there as your own file");
  EXPECT_TRUE(log.messages()[1].starts_with("[file-streaming] kept " + (root_ / "Docs").string() + ": "));
  // A path that does not exist counts as removed, so a removal can be repeated.
  EXPECT_TRUE(remove_placeholder(*platform_, root_ / "nothing-here"));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming::live
