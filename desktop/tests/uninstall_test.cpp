// The uninstall on temporary trees: its plan and refusals, the dialog, the
// steps and their reports, deletion that never follows a link, the
// finishing step with and without the uninstaller, and the resume.
#include "lifecycle/uninstall.h"

#include <gtest/gtest.h>

#include <fstream>

#include "harness.h"
#include "program/lifecycle.h"
#include "rovuvirod/desktop/build_settings.h"

namespace rovuvirod::desktop::uninstall {
namespace {

namespace fs = std::filesystem;
using platform::shell::DialogAnswer;

// Makes the parent folders first, since a stream does not. The default text makes a file of one
// byte.
void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct Tree {
  fs::path root;
  AppDirectories dirs;
  fs::path exe;
  // The application data and cache folders are the same path here, so a plan over these
  // directories has two targets and not three.
  explicit Tree(const fs::path& r) : root(r) {
    dirs = {std::string(kIdentifier), r / "home", r / "home/.local/share", r / "home/.local/share",
            r / "home/.config"};
    exe = r / "opt/rovuvirod/rovuvirod-desktop";
    // The program file has to exist, because tests resolve its folder with canonical and place the
    // uninstaller beside it.
    write(exe);
  }
  fs::path program() const { return dirs.app_data / dirs.identifier; }
  fs::path config() const { return dirs.config / dirs.identifier; }
};

TEST(UninstallPlan, TargetsMethodAndRefusals) {
  test_support::TempDir t;
  Tree tree(t.path());
  auto plan = build_uninstall_plan(tree.dirs, tree.exe);
  ASSERT_TRUE(plan) << plan.error().message;
  ASSERT_EQ(plan->targets.size(), 2u);
  EXPECT_EQ(plan->targets[0].path, tree.program());
  // The program folder is cleared around these three entries, while the configuration folder below
  // has no keep list and goes whole.
  EXPECT_EQ(plan->targets[0].keep, (std::vector<std::string>{"uninstall-pending", "EBWebView", "logs"}));
  EXPECT_EQ(plan->targets[1].path, tree.config());
  EXPECT_FALSE(plan->targets[1].keep);
  EXPECT_EQ(plan->method.debug(), "Manual");
  // The mere presence of this file beside the program changes the method from Manual to running
  // it, so the plan is built again afterwards.
  write(tree.exe.parent_path() / std::string(kUninstaller));
  plan = build_uninstall_plan(tree.dirs, tree.exe);
  ASSERT_TRUE(plan->method.uninstaller);
  // The expected path is made canonical because the temporary folder may itself be reached through
  // a link.
  EXPECT_EQ(plan->method.debug(),
            "Uninstaller(\"" + (fs::canonical(tree.exe.parent_path()) / kUninstaller).string() + "\")");
  // Backslashes and quotes are escaped in the debug text, so a log line shows where the path
  // begins and ends.
  EXPECT_EQ((RemovalMethod{fs::path("C:\\a \"b\"\\uninstall.exe")}).debug(),
            R"(Uninstaller("C:\\a \"b\"\\uninstall.exe"))");
  // Application data at a root: refused before anything else.
  AppDirectories at_root = tree.dirs;
  // With "/" as the data folder the target would be /com.rovuvirod.RovuvirodDesktop, which no
  // allowed root holds. The planner then returns an error and no plan at all.
  at_root.app_data = "/";
  at_root.cache = "/";
  EXPECT_EQ(
      build_uninstall_plan(at_root, tree.exe).error().message,
      "refusing to delete /com.rovuvirod.RovuvirodDesktop: outside the home and application data folders");
  AppDirectories bad_id = tree.dirs;
  bad_id.identifier = "rovuvirod";
  EXPECT_NE(build_uninstall_plan(bad_id, tree.exe).error().message.find("the bundle id is not one"),
            std::string::npos);
}

TEST(UninstallPlan, SizesAndDialogText) {
  // Units step by 1000, with at most two decimals and no trailing zeros. 999999 bytes are 999.999
  // kB, which would round to 1000 kB, so the text moves on to "1 MB"; 1234567 gives "1.23 MB".
  const std::pair<uint64_t, std::string> sizes[] = {
      {0, "0 B"},       {500, "500 B"}, {999999, "1 MB"}, {1234567, "1.23 MB"},
      {1500, "1.5 kB"}, {999, "999 B"}, {1000, "1 kB"},   {12340000000, "12.34 GB"}};
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;
  EXPECT_EQ(
      dialog_text("0 B", false, {}),
      "This permanently deletes 0 B from this PC: your library, search index, transcripts, models, "
      "downloads, "
      "caches, logs and saved sign-ins. This can't be undone. Your media files and exports aren't touched. "
      "Rovuvirod then quits; delete it to finish.");
  EXPECT_TRUE(
      dialog_text("1 MB", true, {fs::path("/u")})
          .ends_with("aren't touched. This PC is removed from your teams and device sets. Rovuvirod then "
                     "quits and uninstalls."));
}

// Clearing works on the folder's direct entries and removes links as links, so neither the linked
// folder nor the linked file loses its content.
TEST(UninstallFiles, KeepListsAndLinksAreRespected) {
  test_support::TempDir t;
  const fs::path folder = t.path() / "program";
  const fs::path outside = t.path() / "outside";
  write(outside / "precious");
  for (const char* name :
       {"uninstall-pending", "EBWebView/cache", "logs/desktop.log", "Logs/x", "library/db", "f"})
    write(folder / name);
  fs::create_directory_symlink(outside, folder / "junction");
  fs::create_symlink(outside / "precious", folder / "link-to-file");
  // A false result means that no error came back; the checks on remove_path below read the same
  // way.
  ASSERT_FALSE(clear_folder_except(folder, {"uninstall-pending", "EBWebView", "logs"}));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"uninstall-pending", "EBWebView", "logs"}));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  // A link as the path itself goes as the link.
  fs::create_directory_symlink(outside, t.path() / "top-link");
  EXPECT_FALSE(remove_path(t.path() / "top-link"));
  EXPECT_TRUE(fs::exists(outside / "precious"));
  // A path that is already gone counts as removed, so a step can be repeated after a partial run.
  EXPECT_FALSE(remove_path(t.path() / "missing"));
  EXPECT_FALSE(clear_folder_except(t.path() / "missing", {}));
  // The size counts the link, not what it points to.
  UninstallPlan plan;
  plan.targets = {{outside, std::nullopt, true}};
  // The expected sum is the one-byte file plus the folder's own size as lstat reports it. That
  // size depends on the file system, so it is read here and not written as a number.
  EXPECT_EQ(
      total_size(plan), fs::file_size(outside / "precious") + [&] {
        struct stat st {};
        ::lstat(outside.c_str(), &st);
        return static_cast<uint64_t>(st.st_size);
      }());
}

TEST(UninstallFiles, KeptPathsFromTheMarker) {
  test_support::TempDir t;
  const fs::path program = t.path() / "program";
  const fs::path config = t.path() / "config";
  // The marker doubles as a list of paths to keep, one to a line. The blank lines around the path
  // must not become empty entries.
  write(program / "uninstall-pending", "\n" + (config / "unsynced/file").string() + "\n\n");
  const auto kept = read_keep_paths(program);
  ASSERT_GE(kept.size(), 1u);
  // A folder holds a kept path when the path lies below it: config/unsynced/file is below config
  // but not below program.
  EXPECT_TRUE(holds_kept_path(config, kept));
  EXPECT_FALSE(holds_kept_path(program, kept));
  EXPECT_TRUE(read_keep_paths(t.path() / "none").empty());
}

class UninstallRun : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kFinishingPause{300};
  // dir has to be declared before tree, whose initialiser uses it. The lambdas capture this and
  // read the members when called, so a test can change shares_error after construction.
  UninstallRun() : tree(dir.path()) {
    testing::HarnessOptions o;
    o.parts = [this](AppOptions& a) {
      lifecycle::add_lifecycle_services(a, BuildSettings{});
      auto share = std::make_unique<testing::FakeFileStreaming>();
      share->remove = [this]() -> std::optional<std::string> {
        // Counted before the answer is given, so a failing attempt counts too.
        ++shares_stopped;
        return shares_error;
      };
      a.file_streaming = std::move(share);
      // The finishing step's pause is on the test's clock: the run's answer
      // reaches the page before the test moves time and the step closes it.
      a.uninstall_system =
          System{runner, [this] { return common::Result<fs::path>(tree.exe); },
                 [this] { return common::Result<AppDirectories>(tree.dirs); }, kFinishingPause};
    };
    h = std::make_unique<testing::Harness>(o);
    // The teams step calls this procedure; without a scripted answer a run could not be expected
    // to get past it.
    h->controller().answer_data("storage.prepareUninstall", "{}");
    // One entry that the files step deletes and two from the keep list, so both treatments show in
    // one tree.
    for (const char* name : {"library/db", "EBWebView/c", "logs/desktop.log"}) write(tree.program() / name);
    write(tree.config() / "start-at-login", "1");
    write(dir.path() / "outside/precious");
    // A link inside a folder that gets deleted: following it would destroy the file outside.
    fs::create_directory_symlink(dir.path() / "outside", tree.program() / "library/link");
  }
  UninstallPart& part() { return dynamic_cast<UninstallPart&>(*h->app().uninstall); }
  // Takes up to n reports in the order they came, waiting at most two seconds for each. A missing
  // one shortens the list, so the comparison fails and the test does not hang. Reports taken here
  // are gone for the next call.
  std::vector<std::string> reports(testing::Harness& harness,
                                   std::shared_ptr<platform::shell::testing::PageChannel> page,
                                   std::size_t n) {
    (void)harness;
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i)
      if (auto e = page->next_event("__CHANNEL__:7", std::chrono::seconds(2))) out.push_back(*e);
    return out;
  }
  test_support::TempDir dir;
  Tree tree;
  std::shared_ptr<platform::process::RecordingRunner> runner =
      std::make_shared<platform::process::RecordingRunner>();
  std::atomic<int> shares_stopped{0};
  std::optional<std::string> shares_error;
  std::unique_ptr<testing::Harness> h;
};

TEST_F(UninstallRun, CancelledChangesNothing) {
  h->start();
  auto page = h->open_main();
  // Scripted before the call, because the command does not answer until its dialog has been
  // answered.
  h->shell().script_message_answers({DialogAnswer::cancel});
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})").value(),
            R"({"status":"cancelled"})");
  // The marker and both flags are set after the user agrees, so cancelling leaves nothing to
  // resume.
  EXPECT_FALSE(fs::exists(tree.program() / "uninstall-pending"));
  EXPECT_FALSE(h->app().flags.uninstalling.load());
  EXPECT_FALSE(h->app().flags.uninstall_running.load());
  const auto dialogs = h->shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message->ok_label, "Uninstall and Delete");
  EXPECT_NE(dialogs[0].message->text.find("Rovuvirod then quits; delete it to finish."), std::string::npos);
  // A progress argument without the channel prefix is refused.
  EXPECT_FALSE(page->invoke("uninstall", R"({"onProgress":"7"})"));
}

TEST_F(UninstallRun, FullRunWithoutUninstallerDeletesEverythingButLinkedFiles) {
  h->start();
  auto page = h->open_main();
  // Listening starts before the command, so the first report cannot slip past.
  ASSERT_TRUE(page->listen("__CHANNEL__:7"));
  h->shell().script_message_answers({DialogAnswer::ok});
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})").value(), R"({"status":"done"})");
  EXPECT_EQ(
      reports(*h, page, 8),
      (std::vector<std::string>{R"({"step":"teams"})", R"({"step":"firewall"})", R"({"step":"shares"})",
                                R"({"step":"background"})", R"({"step":"loginItems"})",
                                R"({"step":"keychain"})", R"({"step":"files"})", R"({"step":"finishing"})"}));
  EXPECT_EQ(shares_stopped.load(), 1);
  // Both flags stay set after "done", since the program is still running until the finishing step
  // closes it.
  EXPECT_TRUE(h->app().flags.uninstalling.load());
  EXPECT_TRUE(h->app().flags.uninstall_running.load());
  // The files step has deleted this before the command answers. The kept entries go later, at
  // shutdown, which is why the whole folder is checked after the exit.
  EXPECT_FALSE(fs::exists(tree.program() / "library"));
  h->advance(kFinishingPause);
  // The marker is not checked here: the shutdown that removes it may already
  // have run (a failed run keeping it is checked below).
  EXPECT_TRUE(h->record().wait_for("shutdown uninstall"));
  EXPECT_EQ(h->exit_code(), 0);
  EXPECT_FALSE(fs::exists(tree.program()));
  EXPECT_FALSE(fs::exists(tree.config()));
  EXPECT_TRUE(fs::exists(dir.path() / "outside/precious"));
  EXPECT_TRUE(h->log().contains("[uninstall] app left for the user: Manual"));
}

TEST_F(UninstallRun, AFailedStepKeepsTheMarkerAndTheRetrySkipsTeamsAndFirewall) {
  h->start();
  auto page = h->open_main();
  ASSERT_TRUE(page->listen("__CHANNEL__:7"));
  shares_error = "unregister: denied";
  // Two answers, because the retry shows the dialog again.
  h->shell().script_message_answers({DialogAnswer::ok, DialogAnswer::ok});
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})").value(),
            R"({"status":"failed","step":"shares","message":"unregister: denied"})");
  // Takes exactly the three reports of the first run, teams, firewall and shares, so that the next
  // report read belongs to the retry.
  EXPECT_EQ(reports(*h, page, 3).back(), R"({"step":"shares"})");
  EXPECT_TRUE(fs::exists(tree.program() / "uninstall-pending"));
  // Cleared on failure, or the second call would be turned away as already running.
  EXPECT_FALSE(h->app().flags.uninstall_running.load());
  EXPECT_EQ(page->invoke("uninstall", R"({"onProgress":"__CHANNEL__:7"})").value(),
            R"({"status":"failed","step":"shares","message":"unregister: denied"})");
  // The retry begins at the failed step: its first report is already shares.
  EXPECT_EQ(reports(*h, page, 1), std::vector<std::string>{R"({"step":"shares"})"});
}

TEST_F(UninstallRun, FinishingWithTheUninstallerLeavesTheFoldersToIt) {
  write(tree.exe.parent_path() / std::string(kUninstaller));
  auto plan = build_uninstall_plan(tree.dirs, tree.exe);
  ASSERT_TRUE(plan);
  // Written by hand because finish_uninstall is called directly, without the earlier steps that
  // would have made it.
  write(tree.program() / "uninstall-pending");
  h->start();
  part().finish_uninstall(*plan);
  EXPECT_EQ(h->exit_code(), 0);
  const auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 1u);
  // The uninstaller has to outlive this process, so it is started detached.
  EXPECT_TRUE(calls[0].detached);
  EXPECT_EQ(calls[0].program, *plan->method.uninstaller);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"/S", "/DELETEAPPDATA"}));
  EXPECT_TRUE(fs::exists(tree.program() / "uninstall-pending"));
  EXPECT_TRUE(fs::exists(tree.config()));
  // Nothing is queued for deletion at exit: the marker and the folders are still there for the
  // uninstaller.
  EXPECT_TRUE(h->app().take_exit_deletions().empty());
}

TEST_F(UninstallRun, ResumeRunsFromSharesAndFinishes) {
  auto plan = build_uninstall_plan(tree.dirs, tree.exe);
  ASSERT_TRUE(plan);
  write(tree.program() / "uninstall-pending");
  h->start();
  part().resume_uninstall(*plan);
  EXPECT_EQ(h->exit_code(), 0);
  std::vector<std::string> order;
  // The prefix "[uninstall] resume: " is 20 characters long, so substr(20) leaves the bare step
  // name.
  for (const auto& line : h->log().messages())
    if (line.starts_with("[uninstall] resume: ")) order.push_back(line.substr(20));
  // Resume begins after teams and firewall, with no page and no dialog; the log is where its order
  // can be seen.
  EXPECT_EQ(order, (std::vector<std::string>{"Shares", "Background", "LoginItems", "Keychain", "Files"}));
  for (const auto& request : h->controller().requests())
    EXPECT_NE(request.procedure, "storage.prepareUninstall");  // nothing about teams
  EXPECT_FALSE(fs::exists(tree.program()));
}

}  // namespace
}  // namespace rovuvirod::desktop::uninstall
