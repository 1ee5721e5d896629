// The page's commands through the page channel: the table and its argument
// errors, the session, preference, log, timing and small commands, the
// main window's frame, the assistant links, local file reads, the uninstall,
// the firewall and the updater's commands, against the controller double.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "commands/commands_bodies.h"
#include "harness.h"
#include "ipc/work_helpers.h"
#include "lib/log_tail.h"
#include "lib/system_opener.h"
#include "protocol.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/desktop/deep_link.h"
#include "rovuvirod/desktop/peer_firewall.h"
#include "rovuvirod/desktop/tray.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::shell::testing::PageAnswer;
using testing::Harness;
using testing::HarnessOptions;

// Creates missing parent folders first and truncates a file that exists, so a second call replaces
// the content. The temporary stream closes at the end of its statement, so the bytes are written
// out before the caller goes on.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Folds an answer into one text so that a single comparison covers both results. A call that
// succeeds where a rejection is expected reads "answered ..." and the failure message then shows
// what came back.
std::string error_of(const PageAnswer& a) {
  return a ? "answered " + *a : a.error();
}

// A call from a window the test does not open (the login window, the about
// window): straight to the handler, as the shell hands it over.
PageAnswer direct(App& app, std::string command, std::string payload, std::string window) {
  // Shared between this frame and the callback, because the answer may come on another thread and
  // the callback must own what it writes to.
  auto answer = std::make_shared<std::promise<platform::shell::InvokeAnswer>>();
  const bool handled =
      app.commands.dispatch({std::move(command), std::move(payload), window, window, std::nullopt},
                            [answer](platform::shell::InvokeAnswer a) { answer->set_value(std::move(a)); });
  // A command that is not handled never runs the callback, and the local pointer keeps the promise
  // alive, so waiting on the future here would block forever.
  if (!handled) return std::unexpected("not handled");
  auto a = answer->get_future().get();
  if (!a) return std::unexpected(a.error().message);
  return *a;
}

// --- The table ----------------------------------------------------------------------------

TEST(CommandTable, HoldsEachOfThePagesSeventyFourCommandsOnce) {
  // The count is pinned, so adding or removing a command means changing the number here as well.
  const auto names = Commands::names();
  EXPECT_EQ(names.size(), 74u);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // Only neighbouring equals are found, so this proves uniqueness just because the line before has
  // shown that the names are sorted.
  EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
}

TEST(CommandTable, UnknownNamesAreNotHandled) {
  HarnessOptions options;
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(error_of(page->invoke("title_bar_double_click")), "Command title_bar_double_click not found");
  // Near misses of a real name: another case, a trailing blank, a cut last letter and no name. The
  // lookup has to match the whole name exactly.
  for (const char* name : {"App_quit", "app_quit ", "app_qui", ""}) {
    bool answered = false;
    // An unhandled command is reported by the return value alone. The callback must stay unused,
    // since whoever called dispatch still has to answer.
    EXPECT_FALSE(h.app().commands.dispatch({name, "{}", "main", "main", std::nullopt},
                                           [&](platform::shell::InvokeAnswer) { answered = true; }))
        << name;
    EXPECT_FALSE(answered);
  }
}

TEST(CommandTable, ArgumentErrorsNameTheKeyAndTheCommand) {
  HarnessOptions options;
  // The token function here succeeds, so a rejection of the access token call can come only from
  // its missing key and not from the part behind the command.
  options.parts = [](AppOptions& a) {
    auto sign_in = std::make_shared<testing::FakeSignIn>();
    sign_in->token = [](bool, std::string_view) -> common::Result<AccessToken> {
      return AccessToken{"t", "b", false};
    };
    a.sign_in = sign_in;
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  // Four of the payloads lack exactly one required key. The one for keep-awake has its key but
  // holds null, which is a type error and not a missing key.
  const std::pair<const char*, const char*> missing[] = {
      {"close_decision", R"({"requestId":"r"})"},
      {"notify_user", R"({"title":"t"})"},
      {"session_access_token", "{}"},
      {"prefs_set_keep_awake", R"({"enabled":null})"},
      {"read_local_file_range", R"({"fileId":"file_a","name":"source","start":0})"},
  };
  // Runs parallel to the table above: entry i is the key at fault in payload i, so both lists must
  // keep the same order and length.
  const char* keys[] = {"proceed", "body", "forceRefresh", "enabled", "end"};
  for (std::size_t i = 0; i < std::size(missing); ++i) {
    const auto [cmd, payload] = missing[i];
    const std::string key = keys[i];
    // A key that is present with null gets the type message. Compare `signUp` in the session
    // tests, where null is accepted because that argument may be left out.
    if (key == "enabled") {
      EXPECT_EQ(error_of(page->invoke(cmd, payload)),
                "invalid args `enabled` for command `prefs_set_keep_awake`: expected a boolean, found null");
      continue;
    }
    // For the first entry this gives "invalid args `proceed` for command `close_decision`: command
    // close_decision missing required key proceed".
    EXPECT_EQ(
        error_of(page->invoke(cmd, payload)),
        fmt::format("invalid args `{0}` for command `{1}`: command {1} missing required key {0}", key, cmd));
  }
  // The prefix is right but "x" is no channel number. The uninstall test uses the accepted form,
  // with 7 and 8 after the colon.
  EXPECT_EQ(error_of(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:x"})")),
            "invalid channel value `__CHANNEL__:x`, expected a string in the `__CHANNEL__:ID` format");
  // The object form of a variant must carry null. With 1 as its value it is refused, although
  // `onboarding` is a known name.
  EXPECT_EQ(
      error_of(page->invoke("main_window_frame", R"({"frame":{"onboarding":1}})")),
      "invalid args `frame` for command `main_window_frame`: expected one of the variants, found an object");
  EXPECT_EQ(
      error_of(page->invoke("main_window_frame", R"({"frame":"Default"})")),
      "invalid args `frame` for command `main_window_frame`: unknown variant `Default`, expected one of "
      "`onboarding`, `default`");
  // The enumeration's object form.
  EXPECT_EQ(page->invoke("main_window_close_guard", R"({"guard":{"block":null}})"), PageAnswer("null"));
  // The guard is kept as a number in the flags, with 1 for `block`. Reading it back proves that
  // the object form took effect and was not merely accepted.
  EXPECT_EQ(h.app().flags.close_guard.load(), 1);
}

TEST(QuitCommands, EndTheProgramWithCodeZero) {
  for (const char* command : {"app_quit", "login_quit"}) {
    // Each command gets a harness of its own, because a quit ends the program it is sent to.
    Harness h;
    h.start();
    EXPECT_EQ(direct(h.app(), command, "{}", command == std::string("app_quit") ? "main" : "login"),
              PageAnswer("null"));
    EXPECT_EQ(h.exit_code(), 0) << command;
  }
}

TEST(PreviousLibraryDecline, RecordsTheSignedInProfileOnce) {
  // Flipped by the test while the reader may be asked from another thread, hence atomic. It is
  // declared before the harness, so it outlives the lambda that refers to it.
  std::atomic<bool> signed_in{false};
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    a.session_reader = std::make_shared<testing::FakeReader>([&] {
      SessionStatus status;
      status.kind = signed_in ? SessionStatus::Kind::signed_in : SessionStatus::Kind::signed_out;
      if (signed_in) status.account_id = "user_01";
      return status;
    });
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  const fs::path declined = h.dir().path() / "data" / "profile-adoption-declined";
  // Without an account there is no profile to record, so the command is rejected and the file must
  // not come into being.
  EXPECT_EQ(error_of(page->invoke("previous_library_decline")), "no account is signed in to decline");
  EXPECT_FALSE(fs::exists(declined));
  signed_in = true;
  fs::create_directories(declined.parent_path());
  EXPECT_EQ(page->invoke("previous_library_decline"), PageAnswer("null"));
  // Declining again for the same account is still a success but must not append a second line; the
  // line count below checks that.
  EXPECT_EQ(page->invoke("previous_library_decline"), PageAnswer("null"));
  std::ifstream in(declined);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 1u);
  // The recorded line has 16 characters while the account id "user_01" has 7, so what is stored is
  // not the plain id.
  EXPECT_EQ(lines[0].size(), 16u);
}

// --- Session ----------------------------------------------------------------------------------

TEST(SessionCommands, FrontTheSignInPart) {
  // Records what reaches the fake, in order. The handlers may run off the test's thread, so both
  // they and the final comparison take the mutex.
  std::vector<std::string> calls;
  std::mutex mutex;
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    auto sign_in = std::make_shared<testing::FakeSignIn>();
    sign_in->token = [&](bool force, std::string_view trigger) -> common::Result<AccessToken> {
      std::lock_guard lock(mutex);
      calls.push_back(std::string(trigger));
      if (trigger == "force_refresh") return AccessToken{"fresh", "lt_1d", true};
      // A forced request must arrive with the trigger `force_refresh`, which has returned by now.
      // Any other trigger on a forced request turns into a visible failure.
      if (force) return common::fail(common::ErrorKind::unavailable, "wrong trigger");
      // The current call is already in the list. The first request sees a size of 1 and gets the
      // cached token, the forced one returns earlier at size 2, and the third sees 3 and is
      // rejected.
      if (calls.size() > 2) return common::fail(common::ErrorKind::unavailable, "signed_out");
      return AccessToken{"cached", "lt_1h", false};
    };
    sign_in->refresh = [&](std::string_view trigger) -> common::Result<std::string> {
      std::lock_guard lock(mutex);
      calls.push_back("status " + std::string(trigger));
      // This text is already JSON and reaches the page as it is, which the `session_get` check
      // below compares character by character.
      return std::string(R"({"status":"signed_out"})");
    };
    // The flag tells sign-up from sign-in. Only sign-up fails here, so the test can see that the
    // part's own error text comes through to the caller.
    sign_in->sign_in_with = [&](bool sign_up) -> common::Status {
      std::lock_guard lock(mutex);
      calls.push_back(sign_up ? "sign up" : "sign in");
      if (sign_up) return common::fail(common::ErrorKind::unavailable, "cancelled");
      return {};
    };
    a.sign_in = sign_in;
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("session_access_token", R"({"forceRefresh":false})"),
            PageAnswer(R"({"accessToken":"cached","sessionAgeBucket":"lt_1h","source":"cached"})"));
  EXPECT_EQ(page->invoke("session_access_token", R"({"forceRefresh":true})"),
            PageAnswer(R"({"accessToken":"fresh","sessionAgeBucket":"lt_1d","source":"refreshed"})"));
  EXPECT_EQ(error_of(page->invoke("session_access_token", R"({"forceRefresh":false})")), "signed_out");
  EXPECT_EQ(page->invoke("session_get"), PageAnswer(R"({"status":"signed_out"})"));
  App& app = h.app();
  EXPECT_EQ(direct(app, "session_sign_in", "{}", "login"), PageAnswer("null"));
  // A missing `signUp` and a null one both mean a plain sign-in, which is why "sign in" stands
  // twice in the recorded calls.
  EXPECT_EQ(direct(app, "session_sign_in", R"({"signUp":null})", "login"), PageAnswer("null"));
  EXPECT_EQ(error_of(direct(app, "session_sign_in", R"({"signUp":true})", "login")), "cancelled");
  // A wrong type is refused while the arguments are read, so the sign-in part is not reached and
  // the recorded calls gain no entry for it.
  EXPECT_TRUE(error_of(direct(app, "session_sign_in", R"({"signUp":"yes"})", "login"))
                  .starts_with("invalid args `signUp` for command `session_sign_in`: expected a boolean"));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(calls, (std::vector<std::string>{"before_use", "force_refresh", "before_use",
                                               "status session_get", "sign in", "sign in", "sign up"}));
  }
  // Without the sign-in part there is no one to sign out.
  Harness bare;
  bare.start();
  EXPECT_EQ(error_of(bare.open_main()->invoke("session_sign_out")),
            "state not managed for field `manager` on command `session_sign_out`");
}

TEST(SessionCommands, SignInWithoutTheSessionPartIsRejected) {
  Harness h;
  h.start();
  // The same missing part gives a different text here than for `session_sign_out`, where the state
  // lookup itself is what fails.
  EXPECT_EQ(error_of(direct(h.app(), "session_sign_in", "{}", "login")), "session manager missing");
}

// --- Preferences ----------------------------------------------------------------------------

TEST(PreferenceCommands, ChangeWhatDiffersAndRefreshTheTray) {
  std::atomic<bool> awake{false};
  std::atomic<bool> refuse{false};
  std::atomic<int> refreshes{0};
  // Stands for the system's login entry: no value means that the program is not registered to
  // start at login.
  std::optional<std::string> entry;
  // Starts as success. Once the test stores an error here, the next write of the login entry fails
  // with it.
  common::Status entry_write;
  HarnessOptions options;
  // A tray whose hold follows the switch unless it refuses.
  class SwitchTray final : public Tray {
   public:
    SwitchTray(std::atomic<bool>& awake, std::atomic<bool>& refuse) : awake_(awake), refuse_(refuse) {}
    void create() override {}
    void on_menu_event(std::string_view) override {}
    // While refusing, the call returns as usual and changes nothing, as a system that does not
    // grant the hold would behave.
    void set_keep_awake() override {
      if (!refuse_) awake_ = true;
    }
    void release_keep_awake() override {
      if (!refuse_) awake_ = false;
    }
    // The two setters return nothing, so this reading is what tells a refused change from one that
    // took effect.
    bool keep_awake_held() override { return awake_.load(); }

   private:
    std::atomic<bool>& awake_;
    std::atomic<bool>& refuse_;
  };
  options.parts = [&](AppOptions& a) {
    auto login = std::make_shared<testing::FakeLoginEntry>();
    login->read = [&] { return LoginRunEntry{entry, true}; };
    login->start_at_login = [&](bool on) -> common::Status {
      // Returns before the entry is touched, so a failed write leaves the earlier registration in
      // place.
      if (!entry_write) return entry_write;
      entry = on ? std::optional<std::string>("rovuvirod-desktop --background") : std::nullopt;
      return {};
    };
    a.login_entry = login;
    a.tray = std::make_unique<SwitchTray>(awake, refuse);
  };
  // Counts how often the tray menu is told to refresh. The count is compared after the commands to
  // see which of them announced a change.
  options.built = [&](App& app) { app.program_state().menu_changed.listen([&] { ++refreshes; }); };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  const fs::path data = h.dir().path() / "config";
  // Reads the first line of a stored preference. A file that is not there gives an empty text,
  // which differs from both "0" and "1".
  auto pref = [&](const char* name) {
    std::ifstream in(data / name);
    std::string s;
    std::getline(in, s);
    return s;
  };

  EXPECT_EQ(page->invoke("prefs_get_keep_awake"), PageAnswer("false"));
  // The hold is already off, so this request changes nothing: no file is written and no refresh is
  // announced.
  EXPECT_EQ(page->invoke("prefs_set_keep_awake", R"({"enabled":false})"), PageAnswer("null"));
  EXPECT_EQ(refreshes, 0);
  EXPECT_FALSE(fs::exists(data / "keep-awake"));
  EXPECT_EQ(page->invoke("prefs_set_keep_awake", R"({"enabled":true})"), PageAnswer("null"));
  EXPECT_EQ(pref("keep-awake"), "1");
  EXPECT_EQ(refreshes, 1);
  // With the tray refusing, the command must fail and leave both the stored "1" and the refresh
  // count alone. The stored preference therefore goes on matching the hold that is in force.
  refuse = true;
  EXPECT_EQ(error_of(page->invoke("prefs_set_keep_awake", R"({"enabled":false})")),
            "keep-awake could not be updated");
  EXPECT_EQ(pref("keep-awake"), "1");
  EXPECT_EQ(refreshes, 1);

  // Nothing has been stored for this preference yet, so the answer is its default, which is on.
  EXPECT_EQ(page->invoke("prefs_get_update_automatically"), PageAnswer("true"));
  EXPECT_EQ(page->invoke("prefs_set_update_automatically", R"({"enabled":false})"), PageAnswer("null"));
  // Unlike keep-awake, repeating the same value still announces a refresh: the count goes from 1
  // to 3 over these two calls.
  EXPECT_EQ(page->invoke("prefs_set_update_automatically", R"({"enabled":false})"), PageAnswer("null"));
  EXPECT_EQ(pref("update-automatically"), "0");
  EXPECT_EQ(refreshes, 3);
  EXPECT_EQ(page->invoke("prefs_get_update_automatically"), PageAnswer("false"));

  EXPECT_EQ(page->invoke("prefs_get_start_at_login"), PageAnswer("false"));
  EXPECT_EQ(page->invoke("prefs_set_start_at_login", R"({"enabled":true})"), PageAnswer("null"));
  EXPECT_EQ(page->invoke("prefs_get_start_at_login"), PageAnswer("true"));
  entry_write = common::fail(common::ErrorKind::io, "remove login entry: access denied");
  EXPECT_EQ(error_of(page->invoke("prefs_set_start_at_login", R"({"enabled":false})")),
            "remove login entry: access denied");
  // The successful registration raised the count from 3 to 4; the failed removal must not add to
  // it.
  EXPECT_EQ(refreshes, 4);
  EXPECT_EQ(page->invoke("prefs_start_at_login_needs_approval"), PageAnswer("false"));
}

// --- Log tailing ----------------------------------------------------------------------------

TEST(LogTail, DropsTheCutFirstLineAndKeepsOnlyTheWindow) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "desktop.log";
  // An existing but empty log gives an empty text, not an error.
  write_file(log, "");
  EXPECT_EQ(lib::tail_log_file(dir.path(), "desktop"), std::string());
  // 300,000 bytes of 100-byte lines: the window starts at 37,856, inside a line.
  std::string big;
  // The number is padded to 99 digits and a newline follows, so line i starts at byte 100 * i and
  // offsets can be worked out by hand.
  for (int i = 0; i < 3000; ++i) big += fmt::format("{:099}\n", i);
  write_file(log, big);
  auto tail = lib::tail_log_file(dir.path(), "desktop");
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, big.substr(37900));
  // Source names are matched exactly, without folding case, and the caller may add neither an
  // extension nor a path.
  for (const char* name : {"Desktop", "desktop.log", "../desktop", ""}) {
    auto r = lib::tail_log_file(dir.path(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message, "unknown log source");
  }
  // This name is a known source whose file does not exist, so the error is the system's and not
  // the one for an unknown source.
  auto missing = lib::tail_log_file(dir.path(), "runtime");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("No such file"), std::string::npos) << missing.error().message;
}

TEST(LogTail, ALinkOutOfTheLogFolderIsRefused) {
  test_support::TempDir dir;
  write_file(dir.path() / "outside" / "secret.txt", "secret\n");
  fs::create_directories(dir.path() / "logs");
  // The link bears the name of a valid source, so the name check passes. Only a look at where the
  // path really leads can refuse it.
  fs::create_symlink(dir.path() / "outside" / "secret.txt", dir.path() / "logs" / "controller.log");
  // The plain tail and the cursor are separate entry points, and both have to make the check.
  for (bool cursor : {false, true}) {
    auto message =
        cursor ? lib::tail_log_file_cursor(dir.path() / "logs", "controller", std::nullopt, std::nullopt)
                     .error()
                     .message
               : lib::tail_log_file(dir.path() / "logs", "controller").error().message;
    EXPECT_EQ(message, "log path escaped its directory");
  }
}

TEST(LogTail, TheCursorContinuesWholeLinesAndStartsOverWhenItMust) {
  test_support::TempDir dir;
  const fs::path log = dir.path() / "controller.log";
  write_file(log, "");
  auto first = lib::tail_log_file_cursor(dir.path(), "controller", std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "");
  EXPECT_EQ(first->end_offset, 0u);
  // True even though there is no text: without an offset from the caller the read starts over
  // rather than continuing.
  EXPECT_TRUE(first->reset);
  // The caller hands this back with its offset. An offset means something only for the file it was
  // taken from.
  const std::string id = first->identity;

  // One round on the same file: append these bytes, then read from `since`. The rounds build on
  // one another, so their order matters.
  struct Step {
    std::string append;
    std::optional<uint64_t> since;
    std::string text;
    uint64_t end;
    bool reset;
  };
  // In the second round the file holds "one\ntw", 6 bytes. Only the whole line is returned and the
  // offset stops at 4, so the third round, starting at 4, gets "two\n" complete once its end has
  // arrived.
  const Step steps[] = {
      {"", 0, "", 0, false},
      {"one\ntw", 0, "one\n", 4, false},
      {"o\n", 4, "two\n", 8, false},
      {"", 8, "", 8, false},                      // at the end: nothing new
      {"", std::nullopt, "one\ntwo\n", 8, true},  // no offset: start over
      {"", 9, "one\ntwo\n", 8, true},             // beyond the size: truncated
  };
  for (const Step& s : steps) {
    // Appending keeps the same file and so the same identity. The helper above would truncate it
    // instead.
    std::ofstream(log, std::ios::app | std::ios::binary) << s.append;
    auto c = lib::tail_log_file_cursor(dir.path(), "controller", id, s.since);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->text, s.text);
    EXPECT_EQ(c->end_offset, s.end);
    EXPECT_EQ(c->reset, s.reset);
    EXPECT_EQ(c->identity, id);
  }
  // Rotation: a new file under the name has a new identity.
  fs::rename(log, dir.path() / "controller.log.1");
  write_file(log, "fresh\n");
  // The identity and the offset 8 belong to the renamed file. Neither may be carried over to the
  // new one, which is read from its start.
  auto rotated = lib::tail_log_file_cursor(dir.path(), "controller", id, 8);
  ASSERT_TRUE(rotated);
  EXPECT_NE(rotated->identity, id);
  EXPECT_TRUE(rotated->reset);
  EXPECT_EQ(rotated->text, "fresh\n");
  // A line longer than the window is skipped whole.
  write_file(log, std::string(lib::kTailWindow + 10, 'x'));
  auto skipped = lib::tail_log_file_cursor(dir.path(), "controller", std::nullopt, std::nullopt);
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->text, "");
  // The offset moves to the end of the file although no text is returned, so the next read goes on
  // behind the skipped part. An unfinished line that fits the window holds the offset back
  // instead, as in the table above.
  EXPECT_EQ(skipped->end_offset, lib::kTailWindow + 10);
  EXPECT_TRUE(skipped->reset);
}

TEST(LogTail, InvalidUtf8BecomesReplacementCharacters) {
  // A sequence cut short, such as E2 82, becomes one replacement character, and the byte after it
  // is kept. An encoded surrogate, ED A0 80, becomes three, because A0 cannot follow ED and each
  // byte is then invalid by itself.
  const std::pair<std::string, std::string> cases[] = {
      {"ok \xC3\xA9", "ok \xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xE2\x82", "\xEF\xBF\xBD"},
      {"\xE2\x82x", "\xEF\xBF\xBDx"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lib::lossy_utf8(in), out);
}

TEST(LogTailCommands, AnswerThroughThePage) {
  Harness h;
  write_file(h.dir().path() / "logs" / "desktop.log", "a\nb");
  h.start();
  auto page = h.open_main();
  // The plain tail includes the unfinished last line "b", while the cursor below returns only
  // "a\n" and stops at offset 2, before it.
  EXPECT_EQ(page->invoke("tail_log_file", R"({"name":"desktop"})"), PageAnswer(R"("a\nb")"));
  auto cursor = page->invoke("tail_log_file_cursor", R"({"name":"desktop","sinceOffset":null})");
  ASSERT_TRUE(cursor) << cursor.error();
  const Json c = Json::parse(*cursor);
  EXPECT_EQ(c["text"], "a\n");
  EXPECT_EQ(c["endOffset"], 2);
  EXPECT_EQ(c["reset"], true);
  // Key order is checked on the raw text because the parsed object sorts its keys and no longer
  // shows it.
  EXPECT_TRUE(cursor->starts_with(R"({"text":)")) << *cursor;
  EXPECT_EQ(error_of(page->invoke("tail_log_file", R"({"name":"Desktop"})")), "unknown log source");
}

// --- Start-up timings and small commands ------------------------------------------------------------------

TEST(StartupTimings, AnswerTheRecordAndLogTheFirstRequestOnce) {
  Harness h;
  h.start();
  auto page = h.open_main();
  auto first = page->invoke("startup_timings");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->starts_with(R"({"t0EpochMs":)")) << *first;
  const Json t = Json::parse(*first);
  // Nothing in this set-up supplies these values. They are answered as null.
  EXPECT_EQ(t["bootId"], nullptr);
  EXPECT_EQ(t["agentWasRunning"], nullptr);
  EXPECT_EQ(t["needsRefresh"], nullptr);
  EXPECT_EQ(t["phases"].size(), 7u);
  EXPECT_TRUE(t["appVersion"].is_string());
  auto second = page->invoke("startup_timings");
  ASSERT_TRUE(second);
  // The starting time belongs to the record and not to the request, so asking again gives the same
  // value.
  EXPECT_EQ(Json::parse(*second)["t0EpochMs"], t["t0EpochMs"]);
  const auto messages = h.log().messages();
  // Two requests were made, but the log line marks the first one only.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) {
                            return m.starts_with("[startup_timing] telemetry_requested_ms=");
                          }),
            1);
}

TEST(SmallCommands, AnswerAsThePageExpects) {
  std::optional<std::string> link = "rovuvirod://open/x";
  std::vector<std::string> opened;
  test_support::TempDir resources;
  HarnessOptions options;
  // A router holding one waiting link the page takes as it is.
  class OneLink final : public LinkRouter {
   public:
    explicit OneLink(std::optional<std::string>& link) : link_(link) {}
    void handle_second_instance(const std::vector<std::string>&, const std::filesystem::path&) override {}
    void route_link_argument(std::string_view) override {}
    std::optional<std::string> take_pending_link() override {
      // Taking the link also empties the router, so a second request finds nothing and the page
      // gets null.
      if (!link_) return std::nullopt;
      // The dump adds the quotes and escapes, because the page receives this text unchanged and
      // expects a JSON string.
      return Json(*std::exchange(link_, std::nullopt)).dump();
    }
    void activate_app() override {}

   private:
    std::optional<std::string>& link_;
  };
  options.parts = [&](AppOptions& a) {
    a.links = std::make_unique<OneLink>(link);
    // The second argument is the folder in which the acknowledgements are looked up, so the test
    // decides whether that file exists.
    a.opener = std::make_shared<testing::FakeOpener>(
        [&](std::string_view t) -> common::Status {
          opened.push_back(std::string(t));
          return {};
        },
        resources.path());
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("deep_link_take_pending"), PageAnswer(R"("rovuvirod://open/x")"));
  EXPECT_EQ(page->invoke("deep_link_take_pending"), PageAnswer("null"));
  EXPECT_EQ(page->invoke("support_chat_take_pending"), PageAnswer("false"));
  EXPECT_EQ(page->invoke("notify_user", R"({"title":"t","body":"b"})"), PageAnswer("null"));
  EXPECT_EQ(page->invoke("support_chat_offered", R"({"offered":true})"), PageAnswer("null"));
  EXPECT_EQ(page->invoke("background_indexing_open_settings"), PageAnswer("null"));
  const fs::path ack = resources.path() / "Acknowledgements.txt";
  // The rejection names the full path. The opener is not called for a missing file: after the
  // second attempt its list holds just one entry.
  EXPECT_EQ(error_of(page->invoke("open_acknowledgements")), "acknowledgements missing: " + ack.string());
  write_file(ack, "thanks");
  EXPECT_EQ(page->invoke("open_acknowledgements"), PageAnswer("null"));
  EXPECT_EQ(opened, std::vector<std::string>{ack.string()});
  auto name = page->invoke("device_name_default");
  ASSERT_TRUE(name);
  // The default depends on the machine running the test, so only its type is checked here.
  EXPECT_TRUE(Json::parse(*name).is_string());
}

TEST(DeviceName, JoinsTheUserAndTheComputer) {
  Harness h;
  h.start();
  auto page = h.open_main();
  ::setenv("USERNAME", "  ana ", 1);
  ::setenv("COMPUTERNAME", "studio", 1);
  // Blanks around the user name are trimmed, giving "ana (studio)". The raw string needs its own
  // delimiter because the text itself contains a closing bracket followed by a quote. The
  // variables are removed afterwards, since they belong to the whole process.
  EXPECT_EQ(page->invoke("device_name_default"), PageAnswer(R"x("ana (studio)")x"));
  ::unsetenv("USERNAME");
  ::unsetenv("COMPUTERNAME");
}

// --- Main window frame --------------------------------------------------------------------------------

TEST(MainWindowFrame, CentresOnTheMonitorAndNeverExceedsIt) {
  struct Case {
    platform::shell::Monitor monitor;
    commands::FrameGeometry want;
  };
  // The first frame fits: (1280 - 960) / 2 = 160 and (720 - 680) / 2 = 20. The second monitor is
  // scaled, 1366 / 1.5 = 910 rounded down and 768 / 1.5 = 512, both below the wanted size, so the
  // frame fills it from 0, 0. The third adds the monitor's own position: 1920 + (1920 - 960) / 2 =
  // 2400.
  const Case cases[] = {
      {{"a", 0, 0, 1280, 720, 1.0, std::nullopt}, {960, 680, 160, 20}},
      {{"b", 0, 0, 1366, 768, 1.5, std::nullopt}, {910, 512, 0, 0}},
      {{"c", 1920, 0, 1920, 1080, 1.0, std::nullopt}, {960, 680, 2400, 200}},
  };
  for (const Case& c : cases) {
    const auto g = commands::centred_frame(960, 680, c.monitor);
    EXPECT_EQ(g.width, c.want.width) << c.monitor.name;
    EXPECT_EQ(g.height, c.want.height) << c.monitor.name;
    EXPECT_EQ(g.left, c.want.left) << c.monitor.name;
    EXPECT_EQ(g.top, c.want.top) << c.monitor.name;
  }
}

TEST(MainWindowFrame, SwitchesTheMainWindowOnly) {
  Harness h;
  h.start();
  auto page = h.open_main();
  // The starting frame is read rather than assumed, so the first request asks for whichever one is
  // already applied.
  const bool compact = h.app().flags.main_window_compact;
  // The frame that is applied already changes nothing.
  EXPECT_EQ(
      page->invoke("main_window_frame", compact ? R"({"frame":"onboarding"})" : R"({"frame":"default"})"),
      PageAnswer("null"));
  EXPECT_EQ(page->invoke("main_window_frame", R"({"frame":"onboarding"})"), PageAnswer("null"));
  EXPECT_TRUE(h.app().flags.main_window_compact);
  auto status = h.app().shell.window_status("main");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->maximized);
  // The object form with null means the same as the plain name, as the argument test shows for the
  // close guard.
  EXPECT_EQ(page->invoke("main_window_frame", R"({"frame":{"default":null}})"), PageAnswer("null"));
  EXPECT_FALSE(h.app().flags.main_window_compact);
  // The payload is valid, so this is refused because of the calling window alone.
  EXPECT_EQ(error_of(direct(h.app(), "main_window_frame", R"({"frame":"default"})", "about")),
            "only the main window has these frames");
}

// --- Assistant links --------------------------------------------------------------------------------------

TEST(AssistantLinks, ThreadIdsInEveryStandardForm) {
  const std::string canon = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Hyphens, braces, the URN prefix and letter case may all vary on input. The result is always
  // the lower-case hyphenated form, so links built from it look alike.
  for (const char* id :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
        "{0F8FAD5B-D9CB-469F-A165-70867728950E}", "URN:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"})
    EXPECT_EQ(commands::canonical_uuid(id), canon) << id;
  // A hyphen one place too far, a letter beyond f, no text, an unclosed brace and seven digits too
  // many. All give no value instead of a repaired id.
  for (const char* id :
       {"0f8fad5bd-9cb-469f-a165-70867728950e", "0f8fad5b-d9cb-469f-a165-70867728950g", "",
        "{0f8fad5b-d9cb-469f-a165-70867728950e", "urn:uuid:0f8fad5bd9cb469fa16570867728950e0000000"})
    EXPECT_EQ(commands::canonical_uuid(id), std::nullopt) << id;
}

TEST(SystemOpener, ATargetThatReadsAsAnOptionIsNeverHandedOver) {
  // A target with a leading dash could be taken as an option by the program that opens it. It is
  // refused beforehand, as is an empty one.
  for (const char* target : {"--help", "-x", ""})
    EXPECT_EQ(lib::open_with_default_handler(target).error().message,
              fmt::format("cannot open `{}`", target));
}

TEST(AssistantLinks, OpenTheAssistantOrSayWhy) {
  std::vector<std::string> opened;
  std::atomic<bool> refuse{false};
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    a.opener = std::make_shared<testing::FakeOpener>([&](std::string_view t) -> common::Status {
      if (refuse) return common::fail(common::ErrorKind::unavailable, "no application for the link");
      opened.push_back(std::string(t));
      return {};
    });
  };
  Harness h(options);
  // The input is JSON, {"projectId":"p1"}, percent-encoded. The controller double answers by this
  // query text, so it must equal what the command sends.
  const std::string query = "mcp.assemblyRunPrompt?input=%7B%22projectId%22%3A%22p1%22%7D";
  h.controller().answer_data(query, R"({"prompt":"cut it & show"})");
  // A prompt that is a number is unusable, which forces the second project onto the built-in
  // prompt.
  h.controller().answer_data("mcp.assemblyRunPrompt?input=%7B%22projectId%22%3A%22p2%22%7D",
                             R"({"prompt":5})");
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("chatgpt_open_thread", R"({"threadId":"{0F8FAD5B-D9CB-469F-A165-70867728950E}"})"),
            PageAnswer("null"));
  // An id that cannot be read is refused before the opener is asked, so it adds nothing to the
  // list of opened links.
  EXPECT_EQ(error_of(page->invoke("chatgpt_open_thread", R"({"threadId":"nope"})")),
            "ChatGPT chat is unavailable");
  EXPECT_EQ(page->invoke("mcp_open_claude_run", R"({"projectId":"p1"})"), PageAnswer("null"));
  // Still a success: the failed prompt request is only logged, and the assistant opens with the
  // built-in text.
  EXPECT_EQ(page->invoke("mcp_open_claude_run", R"({"projectId":"p2"})"), PageAnswer("null"));
  EXPECT_TRUE(h.wait_log("[mcp_run] run prompt unavailable: mcp.assemblyRunPrompt: no prompt payload"));
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], "codex://threads/0f8fad5b-d9cb-469f-a165-70867728950e");
  // The prompt travels as a form-encoded query: blanks become "+" and "&" becomes %26, otherwise
  // it would end the parameter.
  EXPECT_EQ(opened[1], "claude://claude.ai/new?q=cut+it+%26+show");
  EXPECT_TRUE(opened[2].starts_with("claude://claude.ai/new?q=Create+a+rovuvirod+of+the+newest+project"))
      << opened[2];
  EXPECT_TRUE(opened[2].ends_with("could+not+settle.")) << opened[2];
  // From here the opener fails. The chat command replaces the error with a fixed text, while the
  // run command passes the opener's own text on.
  refuse = true;
  EXPECT_EQ(
      error_of(page->invoke("chatgpt_open_thread", R"({"threadId":"0f8fad5bd9cb469fa16570867728950e"})")),
      "ChatGPT chat could not be opened");
  EXPECT_EQ(error_of(page->invoke("mcp_open_claude_run", R"({"projectId":"p1"})")),
            "no application for the link");
}

TEST(ChatgptSignIn, OpensOnlyAPlainHttpsAddressOnTheSignInHost) {
  // The host must be equal, not merely a prefix. A port is refused even if it is the usual 443,
  // and so is a user part, even one with an empty name before the colon.
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.openai.com/authorize?x=1#f", true}, {"https://auth.openai.com", true},
      {"http://auth.openai.com/authorize", false},       {"https://evil.example/authorize", false},
      {"https://auth.openai.com:443/authorize", false},  {"https://auth.openai.com:8443/", false},
      {"https://user@auth.openai.com/", false},          {"https://:pw@auth.openai.com/", false},
      {"https://auth.openai.com.evil.example/", false},  {"auth.openai.com/authorize", false},
  };
  for (const auto& [url, ok] : cases)
    EXPECT_EQ(commands::acceptable_sign_in_url(url, "auth.openai.com"), ok) << url;
}

TEST(ChatgptSignIn, AnyFailureIsTheOneText) {
  std::vector<std::string> opened;
  std::atomic<int> status{200};
  // Plain text without a lock: the test changes it only between calls, after the previous answer
  // has come back.
  std::string body = R"({"result":{"data":{"authorizeUrl":"https://auth.openai.com/a?b=c"}}})";
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    a.opener = std::make_shared<testing::FakeOpener>([&](std::string_view t) -> common::Status {
      opened.push_back(std::string(t));
      return {};
    });
  };
  Harness h(options);
  h.controller().answer("chatgpt.connect",
                        [&](const ControllerRequest& r) -> common::Result<ControllerResponse> {
                          EXPECT_EQ(r.method, ControllerRequest::Method::post);
                          return ControllerResponse{status.load(), body};
                        });
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("chatgpt_open_sign_in"), PageAnswer("null"));
  EXPECT_EQ(opened, std::vector<std::string>{"https://auth.openai.com/a?b=c"});
  // The page gets the general text only. The HTTP status can be found in the log.
  status = 503;
  EXPECT_EQ(error_of(page->invoke("chatgpt_open_sign_in")), "ChatGPT sign-in is unavailable");
  EXPECT_TRUE(h.wait_log("[chatgpt] sign-in request failed: chatgpt.connect: HTTP 503"));
  status = 200;
  // An address of the wrong type, a missing one, and one that the address check refuses because of
  // its port. The page cannot tell them apart.
  for (const char* data :
       {R"({"authorizeUrl":5})", R"({})", R"({"authorizeUrl":"https://auth.openai.com:443/"})"}) {
    body = std::string(R"({"result":{"data":)") + data + "}}";
    EXPECT_EQ(error_of(page->invoke("chatgpt_open_sign_in")), "ChatGPT sign-in is unavailable") << data;
  }
  // Only the first, accepted address was opened; none of the failures reached the opener.
  EXPECT_EQ(opened.size(), 1u);
}

// --- Local files ----------------------------------------------------------------------------------------

class LocalFiles : public ::testing::Test {
 protected:
  // The files and the controller's answers are in place before the start. The media loads are
  // backed by the test's own scheme, so tests can cancel ids and count running loads directly.
  void SetUp() override {
    write_file(dir_.path() / "ten.bin", "0123456789");
    write_file(dir_.path() / "empty.bin", "");
    write_file(dir_.path() / "a b#1.mp4", "m");
    fs::create_directories(dir_.path() / "folder");
    HarnessOptions options;
    // The loads of the test's own media scheme.
    class SchemeLoads final : public MediaLoads {
     public:
      explicit SchemeLoads(protocol::MediaScheme& scheme) : scheme_(scheme) {}
      void cancel(std::string_view id) override { scheme_.cancel_load(id); }
      // No registration is returned when the scheme refuses the id, which it does once that id is
      // cancelled. Otherwise the caller gets the stop flag to watch and the function to call when
      // finished.
      std::optional<LoadRegistration> register_load(std::string_view id) override {
        auto load = scheme_.register_blocking_load(id);
        if (!load) return std::nullopt;
        return LoadRegistration{load->stopped, load->done};
      }

     private:
      protocol::MediaScheme& scheme_;
    };
    options.parts = [this](AppOptions& a) {
      a.media_loads = std::make_shared<SchemeLoads>(scheme_);
      a.opener = std::make_shared<testing::FakeOpener>([this](std::string_view t) -> common::Status {
        opened_.push_back(std::string(t));
        return {};
      });
    };
    h_ = std::make_unique<Harness>(options);
    // The folder is given a path too, so commands get as far as the file check and fail there. The
    // name with a blank and "#" is for the URL test.
    for (const char* name : {"ten.bin", "empty.bin", "a b#1.mp4", "folder"})
      rendition(name, dir_.path() / name);
    h_->start();
    page_ = h_->open_main();
  }
  // Makes the controller double answer with this path for the given name. The object writes its
  // keys sorted, `fileId` before `name`, and the encoded text must match the command's query
  // exactly. The file need not exist.
  void rendition(const std::string& name, const fs::path& path) {
    Json input;
    input["fileId"] = "file_1";
    input["name"] = name;
    h_->controller().answer_data(
        "file.path?input=" + common::percent_encode(input.dump(), common::PercentSafeSet::unreserved()),
        Json{{"path", path.string()}}.dump());
  }
  // `extra` is spliced in before the closing brace and must bring its own leading comma, for
  // example ,"start":0,"end":9. The name is inserted as it is, so it must not need JSON escapes.
  PageAnswer call(const char* cmd, const std::string& name, const std::string& extra = "") {
    return page_->invoke(cmd, R"({"fileId":"file_1","name":")" + name + "\"" + extra + "}");
  }

  test_support::TempDir dir_;
  protocol::MediaScheme scheme_{protocol::MediaOptions{}};
  std::vector<std::string> opened_;
  // Declared after the scheme and the list of opened targets, and so destroyed before them. The
  // harness holds lambdas and a loads object that refer to both.
  std::unique_ptr<Harness> h_;
  std::shared_ptr<platform::shell::testing::PageChannel> page_;
};

TEST_F(LocalFiles, RangesAreClampedToTheFile) {
  // The end is inclusive: 3 to 5 gives three bytes. An end past the file is cut to it, and a start
  // at the size, 10, or behind the end, as in 5 to 4, gives an empty answer rather than an error.
  const std::tuple<const char*, uint64_t, uint64_t, std::string> cases[] = {
      {"ten.bin", 0, 9, "0123456789"}, {"ten.bin", 0, 100, "0123456789"},
      {"ten.bin", 9, 9, "9"},          {"ten.bin", 10, 20, ""},
      {"ten.bin", 5, 4, ""},           {"ten.bin", 3, 5, "345"},
      {"empty.bin", 0, 0, ""},
  };
  for (const auto& [name, start, end, bytes] : cases)
    EXPECT_EQ(call("read_local_file_range", name, fmt::format(R"(,"start":{},"end":{})", start, end)),
              PageAnswer(bytes))
        << name << " " << start << "-" << end;
  EXPECT_EQ(call("read_local_file_bytes", "ten.bin"), PageAnswer("0123456789"));
  // A null load id counts as none, and an empty file is a valid read with no bytes.
  EXPECT_EQ(call("read_local_file_bytes", "empty.bin", R"(,"loadId":null)"), PageAnswer(""));
  EXPECT_EQ(call("local_file_size", "ten.bin"), PageAnswer("10"));
  EXPECT_EQ(call("local_file_size", "empty.bin"), PageAnswer("0"));
}

TEST_F(LocalFiles, FailuresAreFileCommandErrors) {
  // File errors arrive as JSON inside the error text. They are compared parsed, so the order of
  // the keys does not matter.
  const Json not_regular = Json::parse(R"({"message":"expected a regular file","status":503})");
  EXPECT_EQ(Json::parse(error_of(call("read_local_file_bytes", "folder"))), not_regular);
  EXPECT_EQ(Json::parse(error_of(call("read_local_file_range", "folder", R"(,"start":0,"end":1)"))),
            not_regular);
  EXPECT_EQ(Json::parse(error_of(call("local_file_size", "folder"))), not_regular);
  EXPECT_EQ(Json::parse(error_of(call("open_library_file", "folder"))), not_regular);
  // No answer is set up for this name. The command refuses it as a bad request, 400, unlike the
  // 503 for a path that turns out to be unusable.
  EXPECT_EQ(Json::parse(error_of(call("read_local_file_bytes", "../x"))),
            Json::parse(R"({"message":"invalid rendition path","status":400})"));
  // The controller knows a path but no file is there, so the failure comes from reading the file's
  // metadata.
  rendition("gone.bin", dir_.path() / "gone.bin");
  const Json gone = Json::parse(error_of(call("local_file_size", "gone.bin")));
  EXPECT_TRUE(gone["message"].get<std::string>().starts_with("metadata: No such file")) << gone;
  EXPECT_EQ(gone["status"], 503);
  // The key is left out rather than set to null. A cancelled load is the case that does carry it.
  EXPECT_FALSE(gone.contains("reasonCode"));
  EXPECT_TRUE(opened_.empty());
  // Argument errors come before the file commands' own and are plain text, so this one is not
  // parsed.
  EXPECT_TRUE(error_of(call("read_local_file_range", "ten.bin", R"(,"start":-1,"end":1)"))
                  .starts_with("invalid args `start` for command `read_local_file_range`"));
}

TEST_F(LocalFiles, ACancelledLoadIdRefusesLaterReads) {
  // No read with this id is running yet. The cancellation is remembered, so a read that arrives
  // later is refused at once.
  EXPECT_EQ(page_->invoke("cancel_local_file_load", R"({"loadId":"L1"})"), PageAnswer("null"));
  EXPECT_EQ(Json::parse(error_of(call("read_local_file_bytes", "ten.bin", R"(,"loadId":"L1")"))),
            Json::parse(R"({"message":"aborted","reasonCode":"aborted","status":499})"));
  // A second command with the same effect, checked on the scheme itself instead of through a read.
  EXPECT_EQ(page_->invoke("rovuvirod_load_abort", R"({"loadId":"L2"})"), PageAnswer("null"));
  EXPECT_TRUE(scheme_.is_cancelled("L2"));
  // A read that completes leaves no registration behind; one without an id is never cancelled.
  EXPECT_EQ(call("read_local_file_bytes", "ten.bin", R"(,"loadId":"L3")"), PageAnswer("0123456789"));
  EXPECT_EQ(scheme_.running_loads("L3"), 0u);
  EXPECT_EQ(call("read_local_file_bytes", "ten.bin"), PageAnswer("0123456789"));
}

TEST_F(LocalFiles, RegisteredReadsEndWhenTheirIdIsCancelled) {
  // Several loads may share an id, and one cancellation has to stop them all.
  auto one = scheme_.register_blocking_load("L4");
  auto two = scheme_.register_blocking_load("L4");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(scheme_.running_loads("L4"), 2u);
  scheme_.cancel_load("L4");
  EXPECT_TRUE(one->stopped->load());
  EXPECT_TRUE(two->stopped->load());
  // The id stays cancelled for new loads too, so a late registration gets nothing.
  EXPECT_FALSE(scheme_.register_blocking_load("L4"));
  auto three = scheme_.register_blocking_load("L5");
  ASSERT_TRUE(three);
  // Calling this is what ends a registration. A load that never did so would go on being counted
  // as running.
  three->done();
  EXPECT_EQ(scheme_.running_loads("L5"), 0u);
}

TEST_F(LocalFiles, RenditionsBecomeFileUrlsAndLibraryFilesOpen) {
  auto url = call("resolve_rendition_file_url", "a b#1.mp4");
  ASSERT_TRUE(url) << url.error();
  // The expected value comes from the same function the command may use, so the two checks below
  // pin its start and its encoded end separately.
  const std::string want = *commands::file_url(dir_.path() / "a b#1.mp4");
  EXPECT_EQ(*url, (Json{{"url", want}}.dump()));
  EXPECT_TRUE(want.ends_with("/a%20b%231.mp4")) << want;
  EXPECT_TRUE(want.starts_with("file:///")) << want;
  const Json folder = Json::parse(error_of(call("resolve_rendition_file_url", "folder")));
  EXPECT_EQ(folder,
            Json({{"message", "not a regular file: " + (dir_.path() / "folder").string()}, {"status", 503}}));
  EXPECT_EQ(call("open_library_file", "ten.bin"), PageAnswer("null"));
  EXPECT_EQ(opened_, std::vector<std::string>{(dir_.path() / "ten.bin").string()});
  // A file URL needs an absolute path. A relative one is an error, not something resolved against
  // the current folder.
  const auto relative = commands::file_url("relative/x");
  EXPECT_EQ(relative.error().message, "cannot convert path to file URL: relative/x");
  // The URL standard's path-segment set: these stay, those are encoded.
  EXPECT_EQ(*commands::file_url("/m/[a]^|!$&'()*+,;=:@~"), "file:///m/[a]^|!$&'()*+,;=:@~");
  // A percent sign in a name is encoded as well, to %25, so it cannot be read as the start of an
  // escape. Other non-ASCII text is encoded byte by byte: the two bytes C3 A9 become %C3%A9.
  EXPECT_EQ(*commands::file_url("/m/\"%<>?`{}\\\x7f\xc3\xa9"),
            "file:///m/%22%25%3C%3E%3F%60%7B%7D%5C%7F%C3%A9");
}

// --- Share items
// ---------------------------------------------------------------------------------------------

TEST(ShareItems, AnswerTheOutcomeWordAndThePath) {
  HarnessOptions options;
  options.parts = [](AppOptions& a) {
    auto share = std::make_unique<testing::FakeFileStreaming>();
    share->open = [](std::string_view item, std::string_view how) -> common::Result<ShareOpenResult> {
      // An item that is not listed is a normal answer with a null path. Only a lookup that fails
      // becomes a rejection.
      if (item == "missing") return ShareOpenResult{"not_listed", std::nullopt};
      if (item == "broken") return common::fail(common::ErrorKind::unavailable, "share lookup failed");
      return ShareOpenResult{how == "finder" ? "revealed" : "opened", "/share/a.prproj"};
    };
    a.file_streaming = std::move(share);
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("open_share_item", R"({"itemId":"a","openWith":"finder"})"),
            PageAnswer(R"({"opened":"revealed","path":"/share/a.prproj"})"));
  EXPECT_EQ(
      page->invoke("open_share_item", R"({"itemId":"missing","openWith":"application","application":null})"),
      PageAnswer(R"({"opened":"not_listed","path":null})"));
  EXPECT_EQ(error_of(page->invoke("open_share_item", R"({"itemId":"broken","openWith":"finder"})")),
            "share lookup failed");
  // The item "a" would open, so the refusal comes from the unknown variant alone.
  EXPECT_TRUE(
      error_of(page->invoke("open_share_item", R"({"itemId":"a","openWith":"explorer"})"))
          .starts_with("invalid args `openWith` for command `open_share_item`: unknown variant `explorer`"));
  EXPECT_EQ(page->invoke("premiere_installations"), PageAnswer("[]"));
}

// --- Uninstall, firewall, updater
// --------------------------------------------------------------------------------

TEST(UninstallCommand, ForwardsProgressAndLetsOneRunAtATime) {
  std::promise<void> release;
  // Holds the first run inside the fake until the test lets go. Once released it stays ready, so
  // the later run passes without waiting.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  UninstallOutcome next{UninstallOutcome::Kind::failed, UninstallStep::shares, "shares are busy"};
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    auto uninstall = std::make_unique<testing::FakeUninstall>();
    uninstall->run = [&](const std::function<void(UninstallStep)>& progress) {
      ++runs;
      released.wait();
      // Reports the steps from 0 up to the one that ends the run, that one included: teams,
      // firewall and shares for the failure, and all eight when it finishes.
      for (int i = 0;
           i <= int(next.kind == UninstallOutcome::Kind::done ? UninstallStep::finishing : next.step); ++i)
        progress(UninstallStep(i));
      return next;
    };
    a.uninstall = std::move(uninstall);
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  ASSERT_TRUE(page->listen("__CHANNEL__:7"));
  // Runs on its own thread because the call does not return until the uninstall is answered, and
  // the test needs to make a second call meanwhile.
  auto first = std::async(std::launch::async,
                          [&] { return page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})"); });
  // Without this wait the second call could arrive first and become the run itself.
  ASSERT_TRUE(h.wait_until([&] { return runs == 1; }));
  // Refused at once, without waiting for the run in progress and without starting the fake a
  // second time.
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:8"})"),
            PageAnswer(R"({"status":"cancelled"})"));
  release.set_value();
  EXPECT_EQ(first.get(), PageAnswer(R"({"status":"failed","step":"shares","message":"shares are busy"})"));
  for (const char* step : {"teams", "firewall", "shares"})
    EXPECT_EQ(page->next_event("__CHANNEL__:7"), (Json{{"step", step}}.dump()));

  // Changed only after the first run has answered, so no run is reading it. A failed run leaves
  // the way open for another.
  next = {UninstallOutcome::Kind::done, {}, {}};
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})"),
            PageAnswer(R"({"status":"done"})"));
  for (const char* step :
       {"teams", "firewall", "shares", "background", "loginItems", "keychain", "files", "finishing"})
    EXPECT_EQ(page->next_event("__CHANNEL__:7"), (Json{{"step", step}}.dump()));
  // After a finished uninstall a further request is cancelled too, although none is running; the
  // count of runs stays at 2.
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})"),
            PageAnswer(R"({"status":"cancelled"})"));
  EXPECT_EQ(runs, 2);
}

TEST(FirewallCommand, MapsTheElevatedRun) {
  std::vector<FirewallOutcome> outcomes = {
      {FirewallOutcome::State::allowed, ""},
      {FirewallOutcome::State::declined, ""},
      {FirewallOutcome::State::failed, "Linux did not add the firewall rule (code 1)."}};
  std::size_t at = 0;
  HarnessOptions options;
  // A firewall that answers the outcomes in turn.
  class Answers final : public PeerFirewall {
   public:
    Answers(const std::vector<FirewallOutcome>& outcomes, std::size_t& at) : outcomes_(outcomes), at_(at) {}
    FirewallOutcome allow_peers(std::string_view window) override {
      EXPECT_EQ(window, "main");
      // Moves on by one per call without a bounds check, so the test must not ask more often than
      // there are outcomes.
      return outcomes_[at_++];
    }
    void remove_rule_for_uninstall() override {}

   private:
    const std::vector<FirewallOutcome>& outcomes_;
    std::size_t& at_;
  };
  options.parts = [&](AppOptions& a) { a.firewall = std::make_unique<Answers>(outcomes, at); };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("peer_firewall_allow"), PageAnswer(R"({"state":"allowed"})"));
  EXPECT_EQ(page->invoke("peer_firewall_allow"), PageAnswer(R"({"state":"declined"})"));
  // Only the failed answer carries `detail`; the other two consist of the state alone.
  EXPECT_EQ(page->invoke("peer_firewall_allow"),
            PageAnswer(R"({"state":"failed","detail":"Linux did not add the firewall rule (code 1)."})"));
}

TEST(UpdaterCommands, DismissTheShownToastAndRestartOnlyWhenReady) {
  std::mutex mutex;
  std::optional<std::string> toast = "27.1.0";
  std::atomic<bool> ready{false};
  // A promise can be fulfilled once, so an install that ran twice would throw here.
  std::promise<void> restarted;
  HarnessOptions options;
  options.parts = [&](AppOptions& a) {
    auto updater = std::make_unique<testing::FakeUpdater>();
    updater->dismiss = [&](std::string_view version) {
      std::lock_guard lock(mutex);
      // An empty toast equals no version, so dismissing the same one again is refused just like a
      // wrong version.
      if (toast != version) return false;
      toast.reset();
      return true;
    };
    updater->ready = [&] { return ready.load(); };
    // The restart reaches the install once the page lets it.
    updater->install = [&]() -> common::Status {
      restarted.set_value();
      return {};
    };
    a.updater = std::move(updater);
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  // The version has to match in full; "27.1" does not stand for "27.1.0".
  EXPECT_EQ(error_of(page->invoke("updater_toast_dismissed", R"({"version":"27.1"})")),
            "toast prompt not active for that version");
  EXPECT_EQ(page->invoke("updater_toast_dismissed", R"({"version":"27.1.0"})"), PageAnswer("null"));
  EXPECT_EQ(error_of(page->invoke("updater_toast_dismissed", R"({"version":"27.1.0"})")),
            "toast prompt not active for that version");
  EXPECT_EQ(error_of(page->invoke("updater_restart")), "update is not ready to restart");
  ready = true;
  EXPECT_EQ(page->invoke("updater_restart"), PageAnswer("null"));
  // The page's answer may come before the install runs, so the test waits for it. The limit turns
  // a restart that never happens into a failure instead of a hang.
  EXPECT_EQ(restarted.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(DelegatedCommands, RunTheBodyTheirPartRegistered) {
  HarnessOptions options;
  options.parts = [](AppOptions& a) {
    auto share = std::make_unique<testing::FakeFileStreaming>();
    share->answer =
        [](const platform::shell::InvokeCall& call) -> std::optional<common::Result<std::string>> {
      // No value means that the part has no body for the command, and the page then gets the "not
      // available" text checked below.
      if (call.command != "file_streaming_get_enabled") return std::nullopt;
      return std::string("true");
    };
    a.file_streaming = std::move(share);
  };
  Harness h(options);
  h.start();
  auto page = h.open_main();
  EXPECT_EQ(page->invoke("file_streaming_get_enabled"), PageAnswer("true"));
  EXPECT_EQ(error_of(page->invoke("file_streaming_status")),
            "file_streaming_status is not available in this build");
}

// --- Controller work helpers
// ----------------------------------------------------------------------------------

TEST(QuiesceIfIdle, QuiescesOnlyWhenBothCountsAreZero) {
  struct Case {
    const char* reply;
    const char* log;  // none: quiesced
  };
  // A count that is missing, negative or fractional, or a reply that is an error, is read as the
  // largest 64-bit number, 18446744073709551615. An unreadable count therefore looks like work in
  // progress and prevents the quiesce.
  const Case cases[] = {
      {R"({"result":{"data":{"remaining":0,"inFlight":0}}})", nullptr},
      {R"({"result":{"data":{"remaining":0}}})",
       "[quiesce_if_idle] skipping (remaining=0, inFlight=18446744073709551615)"},
      {R"({"result":{"data":{"remaining":0,"inFlight":-1}}})",
       "[quiesce_if_idle] skipping (remaining=0, inFlight=18446744073709551615)"},
      {R"({"result":{"data":{"remaining":0.5,"inFlight":0}}})",
       "[quiesce_if_idle] skipping (remaining=18446744073709551615, inFlight=0)"},
      {R"({"error":{"message":"x"}})",
       "[quiesce_if_idle] skipping (remaining=18446744073709551615, inFlight=18446744073709551615)"},
  };
  for (const Case& c : cases) {
    HarnessOptions options;
    options.run_setup = false;
    Harness h(options);
    h.controller().answer("control.getPendingWork",
                          [&](const ControllerRequest& r) -> common::Result<ControllerResponse> {
                            // The question has a short limit of its own, half a second.
                            EXPECT_EQ(r.timeout, std::chrono::milliseconds(500));
                            return ControllerResponse{200, c.reply};
                          });
    // The request is answered with a server error on purpose: the test asks whether it was sent,
    // not whether it succeeded.
    h.controller().answer("control.quiesce",
                          [](const ControllerRequest&) -> common::Result<ControllerResponse> {
                            return ControllerResponse{500, ""};
                          });
    ipc::ControllerRest(*h.app().controller_link).quiesce_if_idle();
    const auto entries = h.record().entries();
    // The record lists the requests the controller double received. Exactly one means that the
    // quiesce was sent and not repeated.
    const bool quiesced = std::count(entries.begin(), entries.end(), "POST control.quiesce ") == 1;
    EXPECT_EQ(quiesced, c.log == nullptr) << c.reply;
    if (c.log) {
      EXPECT_TRUE(h.log().contains(c.log)) << c.reply;
    }
  }
  HarnessOptions options;
  options.run_setup = false;
  // This controller has no answers set up, so requests fail at the connection. Both helpers must
  // swallow that and only log it.
  Harness h(options);
  const ipc::ControllerRest rest(*h.app().controller_link);
  rest.quiesce_if_idle();
  rest.unload_search_models();
  EXPECT_TRUE(h.log().contains("[quiesce_if_idle] getPendingWork failed: connection refused"));
  EXPECT_TRUE(h.log().contains("[unload_search_models] search.unload post failed: connection refused"));
}

}  // namespace
}  // namespace rovuvirod::desktop
