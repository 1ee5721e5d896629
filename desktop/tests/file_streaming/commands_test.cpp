// The page's file-streaming commands through the page channel, before the
// share has started: the choice in the preference file, and the answers of
// the commands that need a running share.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "file_streaming/commands.h"
#include "harness.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::file_streaming {
namespace {

namespace fs = std::filesystem;
using platform::shell::testing::PageAnswer;
using testing::Harness;
using testing::HarnessOptions;

// An answered call comes back as "answered ..." and not as an empty string, so a check that
// expected a refusal fails with the answer in its message.
std::string error_of(const PageAnswer& a) {
  return a ? "answered " + *a : a.error();
}

// Both the reader and the commands get the session through a lambda that reads session_ at the
// time of the call. A test may therefore assign session_ after SetUp and the next command sees it,
// with no restart of the harness.
class FileStreamingCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.parts = [this](AppOptions& a) {
      a.session_reader = std::make_shared<testing::FakeReader>([this] { return session_; });
      // The share's commands over the test's own share.
      auto commands = std::make_shared<ShareCommands>(
          a.folders.config, [this] { return session_; }, share_);
      auto share = std::make_unique<testing::FakeFileStreaming>();
      // Both lambdas hold the same ShareCommands by shared pointer, so the object outlives SetUp
      // for as long as either lambda is kept.
      share->answer = [commands](const platform::shell::InvokeCall& call) { return commands->run(call); };
      share->open = [commands](std::string_view item, std::string_view how) {
        return commands->open_item(item, how);
      };
      a.file_streaming = std::move(share);
    };
    harness_ = std::make_unique<Harness>(options);
    harness_->start();
    page_ = harness_->open_main();
    preference_ = harness_->app().folders.config / "file-streaming";
  }
  // A file that cannot be read gives nullopt, which keeps "nothing was written" apart from an
  // empty file.
  std::optional<std::string> stored() {
    auto text = platform::file::read_file(preference_, 64);
    if (!text) return std::nullopt;
    return *text;
  }

  SessionStatus session_;
  std::shared_ptr<ShareHandle> share_ = std::make_shared<ShareHandle>();
  std::unique_ptr<Harness> harness_;
  std::shared_ptr<platform::shell::testing::PageChannel> page_;
  fs::path preference_;
};

// A file that exists decides alone, and among these rows only "1" with a newline turns the choice
// on: "true", "01" and an empty file answer false even for a session that would get true without a
// file. With no file the session must be signed in and carry the flag; signed_out keeps flag true
// to show that the flag alone is not enough.
TEST_F(FileStreamingCommands, TheChoiceIsTheFileElseTheCloudTeamFlagOfASignedInAccount) {
  SessionStatus team;
  team.kind = SessionStatus::Kind::signed_in;
  team.flag = true;
  SessionStatus solo = team;
  solo.flag = false;
  SessionStatus signed_out;
  signed_out.kind = SessionStatus::Kind::signed_out;
  signed_out.flag = true;
  struct Case {
    std::optional<std::string> file;
    SessionStatus session;
    const char* answer;
  };
  const Case cases[] = {
      {std::nullopt, team, "true"},
      {std::nullopt, solo, "false"},
      {std::nullopt, signed_out, "false"},
      {std::nullopt, SessionStatus{}, "false"},
      {"1\n", solo, "true"},
      {"true", team, "false"},
      {"01", team, "false"},
      {"", team, "false"},
  };
  for (const auto& c : cases) {
    // Removed for each row, since a file left by the row before would decide the rows that have
    // none.
    fs::remove(preference_);
    if (c.file) {
      fs::create_directories(preference_.parent_path());
      std::ofstream(preference_) << *c.file;
    }
    session_ = c.session;
    EXPECT_EQ(page_->invoke("file_streaming_get_enabled"), PageAnswer(c.answer)) << c.file.value_or("none");
  }
}

TEST_F(FileStreamingCommands, SettingTheChoiceWritesItAndAnswersTheStatus) {
  // The whole folder goes, so the accepted call further down has to write the choice without
  // finding its folder there.
  fs::remove_all(preference_.parent_path());
  // The string "no" is not a boolean: the refusal names the field, and nothing reaches the disk.
  EXPECT_NE(error_of(page_->invoke("file_streaming_set_enabled", R"({"enabled":"no"})")).find("enabled"),
            std::string::npos);
  EXPECT_EQ(stored(), std::nullopt);

  auto answer = page_->invoke("file_streaming_set_enabled", R"({"enabled":false})");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(stored(), "0");
  // Compared as text, so the order of the keys and the nulls of a share that isn't running are
  // part of the expectation.
  EXPECT_EQ(*answer,
            R"({"enabled":false,"domainPresent":false,"finderEnabled":true,"mountPath":null,"error":null,)"
            R"("materializedBytes":null,"hydratingBytes":null,"hydratingTotalBytes":null,"locations":[]})");
  answer = page_->invoke("file_streaming_set_enabled", R"({"enabled":true})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(stored(), "1");
  EXPECT_EQ(nlohmann::json::parse(*answer)["enabled"], true);
  // The status is asked separately to show that it reports the stored choice and not just the
  // setter's own answer.
  answer = page_->invoke("file_streaming_status");
  ASSERT_TRUE(answer);
  EXPECT_EQ(nlohmann::json::parse(*answer)["enabled"], true);
}

TEST_F(FileStreamingCommands, WithoutARunningShareNothingIsShownOrFreed) {
  EXPECT_EQ(error_of(page_->invoke("file_streaming_reveal", R"({"fileId":"f1"})")),
            "The share isn't running");
  // The key arrives as a quote, a backslash and a control character between letters; the message
  // must show it escaped again as JSON.
  EXPECT_EQ(error_of(page_->invoke("file_streaming_open_root", R"({"key":"a\"b\\c\u0001"})")),
            R"(no served location has key "a\"b\\c\u0001")");
  // These answers are JSON strings, so the inner quotes belong to the expected text.
  EXPECT_EQ(page_->invoke("file_streaming_evict_downloads"), PageAnswer(R"("failed")"));
  EXPECT_EQ(page_->invoke("editor_holds_share_item", R"({"itemId":"anything"})"), PageAnswer(R"("unknown")"));
  EXPECT_NE(error_of(page_->invoke("file_streaming_reveal", "{}")).find("fileId"), std::string::npos);
  // Here the call itself succeeds and the outcome is in the body. It is compared parsed, so the
  // order of its keys doesn't matter.
  auto opened = page_->invoke("open_share_item", R"({"itemId":"f1","openWith":"application"})");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(nlohmann::json::parse(*opened), nlohmann::json::parse(R"({"opened":"not_listed","path":null})"));
}

}  // namespace
}  // namespace rovuvirod::desktop::file_streaming
