// The updater: its record, version rule and installer arguments; package
// signatures made by Debian's minisign (both modes); the next-check file;
// staging; and the commands and installation against the release server
// double on loopback HTTPS: packages of a program tree made by GNU tar and
// signed by minisign, swapped in over an installed tree.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "program/lifecycle.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/desktop/build_settings.h"
#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "rovuvirod/testing/update_server.h"
#include "updater/minisign.h"
#include "write_sweep.h"

namespace rovuvirod::desktop::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBuild = "26.12.5-e03b20d-x86-64-pc-windows-msvc";

// A file that cannot be opened gives an empty string and no error, so a wrong folder shows up
// later as a failed parse or check.
std::string data(const std::string& name) {
  std::ifstream in(std::string(ROVUVIROD_UPDATE_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// A view, not a copy: the string behind it must live as long as the span is used. Hence the named
// strings at some callers; a temporary is good for the one full expression.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The error text of a result, or "ok".
template <class T>
std::string error_of(const common::Result<T>& r) {
  if (r) return "ok";
  return r.error().message;
}

// Makes release statements as the release side would. The seed is fixed, so the key, its id and
// the statements are the same in each run.
struct Signer {
  crypto::mldsa87::KeyPair pair;
  std::string id;
  Signer() {
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    pair = crypto::mldsa87::generate_from_seed(seed);
    // The id is the first 16 hex digits of the public key's SHA-256; the "sig" line names the key
    // by it.
    id = release_signature::sha256_hex(pair.public_key).substr(0, 16);
  }
  std::string statement(std::string_view version, std::string_view package,
                        std::string_view target = "linux-x86_64") const {
    // These lines are exactly what is signed, with the format line as the signing context. The
    // "sig" line is appended afterwards and is not covered, and a change to the version, target,
    // hash or length would break the signature.
    const std::string head = "rovuvirod-desktop-update/1\nversion " + std::string(version) + "\ntarget " +
                             std::string(target) + "\nsha256 " + release_signature::sha256_hex(package) +
                             "\nlength " + std::to_string(package.size()) + "\n";
    std::array<uint8_t, 32> rnd{};
    auto sig = crypto::mldsa87::sign(std::span<const uint8_t>(pair.secret_key.data(), pair.secret_key.size()),
                                     bytes(head), bytes(release_signature::kFormatLine), rnd);
    return head + "sig " + id + " " + common::base64_encode(sig.value()) + "\n";
  }
  std::string pem() const { return release_signature::release_public_key_pem(pair.public_key); }
};
// Made at the first call and shared, so the key given to the verifier and the key that signs are
// the same one.
const Signer& signer() {
  static const Signer s;
  return s;
}

TEST(UpdaterRecord, PhasesAndGenerations) {
  Record r;
  const UpdateSummary a{"2.0.0", "1.0.0", "notes"};
  // Each activation starts a new generation, here 1. Status is given for the current generation
  // while its window is active, so a page from an earlier one learns nothing.
  r.activate_main_webview();
  const auto [g, active] = r.current_generation();
  EXPECT_TRUE(active);
  EXPECT_FALSE(r.status_for_generation(g));  // idle
  EXPECT_TRUE(r.begin_installing_if_idle(a));
  // The second call finds the phase no longer idle and is refused, which is what keeps two
  // installations from running at once.
  EXPECT_FALSE(r.begin_installing_if_idle(a));
  EXPECT_TRUE(r.status_for_generation(g)->installing);
  EXPECT_FALSE(r.status_for_generation(g + 1));
  r.mark_restart_ready({"2.0.1", "1.0.0", {}});  // another version: nothing
  EXPECT_EQ(r.phase(), Phase::installing);
  // Releasing the window hides the status but does not stop an installation under way; the next
  // activation sees it again as generation 2.
  r.release_main_webview();
  EXPECT_EQ(r.phase(), Phase::installing);
  EXPECT_FALSE(r.status_for_generation(g));
  r.activate_main_webview();
  r.mark_restart_ready(a);
  EXPECT_TRUE(r.status_for_generation(g + 1)->restart_ready);
  EXPECT_TRUE(r.is_restart_ready());
  // The phase is restart-ready by now and no prompt is open, so even the right version cannot be
  // dismissed.
  EXPECT_EQ(r.dismiss_toast("2.0.0").error().message, "toast prompt not active for that version");

  Record p;
  p.activate_main_webview();
  EXPECT_EQ(p.offer_prompt(1, a).first, Record::Offered::prompt);
  // A repeated offer finds the prompt already open and says so, and does not open a second one.
  EXPECT_EQ(p.offer_prompt(1, a).first, Record::Offered::existing_prompt);
  EXPECT_FALSE(p.status_for_generation(1));  // a prompt is never reported there
  EXPECT_FALSE(p.dismiss_toast("9.9.9"));
  // Unlike an installation, a prompt belongs to its window: releasing the window returns the
  // record to idle.
  p.release_main_webview();
  EXPECT_EQ(p.phase(), Phase::idle);
}

TEST(UpdaterRules, VersionsAndInstallerArguments) {
  // Only the three numbers count and a pre-release tag is ignored on either side: 2.0.0 against
  // 2.0.0-beta.3 is a tie and so not newer, while 1.2.3-rc.1 beats 1.2.2.
  EXPECT_FALSE(is_newer("2.0.0", "2.0.0-beta.3"));
  EXPECT_TRUE(is_newer("2.0.1", "2.0.0-beta.3"));
  EXPECT_TRUE(is_newer("1.2.3-rc.1", "1.2.2"));
  EXPECT_FALSE(is_newer("1.2.3-beta", "1.2.3"));
  Settings s;
  s.installer_args = {"/P"};
  EXPECT_EQ(Facility(s).installer_arguments(false), std::vector<std::string>{"/P"});
  EXPECT_EQ(Facility(s).installer_arguments(true), (std::vector<std::string>{"/P", "--background"}));
  // The flag is not added again when the process was itself started with it.
  s.process_args = {"--background"};
  EXPECT_EQ(Facility(s).installer_arguments(true), std::vector<std::string>{"/P"});
  // The new program is handed the process's own arguments, then the extra ones.
  s.installer_args = {};
  s.process_args = {"--headless"};
  EXPECT_EQ(Facility(s).relaunch_arguments(true), (std::vector<std::string>{"--headless", "--background"}));
  EXPECT_EQ(Facility(s).relaunch_arguments(false), std::vector<std::string>{"--headless"});
}

TEST(PackageSignature, MinisignBothModes) {
  auto key = minisign::parse_public_key(data("minisign.pub"));
  ASSERT_TRUE(key) << key.error().message;
  const std::string package = data("package.bin");
  EXPECT_TRUE(minisign::verify(*key, data("package.bin.minisig"), bytes(package)));
  EXPECT_TRUE(minisign::verify(*key, data("package.bin.legacy.minisig"), bytes(package)));
  std::string altered = package;
  // Flips one bit, enough to break the signature in both modes.
  altered[0] ^= 1;
  EXPECT_EQ(minisign::verify(*key, data("package.bin.minisig"), bytes(altered)).error().message,
            "signature does not match");
  EXPECT_EQ(minisign::verify(*key, data("package.bin.legacy.minisig"), bytes(altered)).error().message,
            "signature does not match");
  std::string comment = data("package.bin.minisig");
  // Edits the trusted comment and leaves the package alone. The package's own signature still
  // holds, so the refusal must come from the second signature, the one over the comment. Both
  // versions have seven characters, so the layout stays the same.
  comment.replace(comment.find("26.12.6"), 7, "26.12.7");
  EXPECT_EQ(minisign::verify(*key, comment, bytes(package)).error().message,
            "trusted comment does not match");
  auto other = minisign::parse_public_key(data("other.pub"));
  ASSERT_TRUE(other);
  // A foreign key is told apart by its key id, which gives a clearer message than a signature that
  // fails to match.
  EXPECT_EQ(minisign::verify(*other, data("package.bin.minisig"), bytes(package)).error().message,
            "signed by another key");
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(NextCheck, ReadingAndDue) {
  test_support::TempDir t;
  const fs::path f = t.path() / "next-update-check";
  // Surrounding white space and a plus sign are accepted; a minus sign, trailing letters and an
  // empty file are not. Thirty nines do not fit into 64 bits and are refused, not wrapped round.
  const std::pair<std::string, std::optional<uint64_t>> cases[] = {
      {"  1700000000\n", 1700000000}, {"+5", 5},          {"-5", std::nullopt},
      {"17x", std::nullopt},          {"", std::nullopt}, {std::string(30, '9'), std::nullopt}};
  for (const auto& [text, seconds] : cases) {
    std::ofstream(f) << text;
    auto got = read_next_check(f);
    EXPECT_EQ(got.has_value(), seconds.has_value()) << text;
    if (got && seconds) {
      EXPECT_EQ(std::chrono::system_clock::to_time_t(*got), static_cast<time_t>(*seconds));
    }
  }
  EXPECT_FALSE(read_next_check(t.path() / "missing"));
  write_next_check(f, std::chrono::system_clock::time_point(std::chrono::seconds(1234)));
  std::ifstream in(f);
  // The file holds the bare digits, with no line end.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1234");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  // No stored time means that a check is due, and so does a time that has come. One more than 24
  // hours ahead is due as well, so a stored time from a wrong clock cannot put checks off for
  // long: exactly 24 hours still waits, one second more does not.
  EXPECT_TRUE(check_due(std::nullopt, now));
  EXPECT_TRUE(check_due(now, now));
  EXPECT_FALSE(check_due(now + std::chrono::hours(24), now));
  EXPECT_TRUE(check_due(now + std::chrono::hours(24) + std::chrono::seconds(1), now));
}

// A minisign key pair made by Debian's minisign, which signs packages.
struct MinisignKey {
  test_support::TempDir dir;
  MinisignKey() {
    // -W makes a key without a password; otherwise minisign would stop and ask for one.
    auto r = test_support::run_process(
        {"minisign", "-G", "-W", "-p", (dir / "k.pub").string(), "-s", (dir / "k.key").string()});
    EXPECT_TRUE(r && r->exit_code == 0);
  }
  std::string pub() const { return read_file(dir / "k.pub"); }
  std::string sign(const std::string& package) const {
    // The unnamed stream is closed at the end of the statement, so minisign reads the complete
    // file. Each call overwrites the previous package and its signature.
    std::ofstream(dir / "pkg", std::ios::binary) << package;
    auto r = test_support::run_process({"minisign", "-S", "-s", (dir / "k.key").string(), "-m",
                                        (dir / "pkg").string(), "-t", "rovuvirod update"});
    EXPECT_TRUE(r && r->exit_code == 0);
    return read_file(dir / "pkg.minisig");
  }
  static std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};
// One key pair for the whole run, so minisign generates it once and the fixture's settings match
// what release() signs.
const MinisignKey& minisign_key() {
  static const MinisignKey k;
  return k;
}

// A program tree of `version` packed by GNU tar (gzip).
std::string tree_package(const std::string& version) {
  test_support::TempDir src;
  std::ofstream(src / ".rovuvirod-tree") << version;
  std::ofstream(src / "rovuvirod-desktop") << "#!/bin/sh\n# " << version << "\n";
  // The new program is started from the unpacked tree, so the archive has to carry the execute
  // permission.
  fs::permissions(src / "rovuvirod-desktop", fs::perms::owner_all);
  // The archive is written into the folder it packs. Naming the two entries, and not the folder,
  // keeps it from containing itself.
  auto r = test_support::run_process({"tar", "-C", src.path().string(), "-czf", (src / "pkg.tar.gz").string(),
                                      ".rovuvirod-tree", "rovuvirod-desktop"});
  EXPECT_TRUE(r && r->exit_code == 0);
  return MinisignKey::read_file(src / "pkg.tar.gz");
}

class UpdaterFlow : public ::testing::Test {
 protected:
  // The ASSERT macros return from the function, which a constructor does not allow; hence SetUp.
  void SetUp() override {
    auto s = test_update::UpdateServer::start();
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    testing::HarnessOptions o;
    o.run_setup = false;  // the updater is registered below with the double's settings
    o.parts = [](AppOptions& a) { lifecycle::add_lifecycle_services(a, BuildSettings{}); };
    h = std::make_unique<testing::Harness>(o);
    Settings st;
    st.endpoint = server->endpoint();
    // Kept in a named string because bytes() only views it.
    const std::string pub = minisign_key().pub();
    st.pubkey = common::base64_encode(bytes(pub));
    st.current_version = "26.12.5";
    st.verifier = {{signer().pem()}, std::string(kBuild)};
    // The double serves HTTPS with its own certificate, so that certificate has to be the trusted
    // root.
    st.trusted_root_pem = server->cert_pem();
    // Small on purpose: the packages made here fit, and one of 8192 bytes goes over the cap.
    st.max_package_bytes = 4096;
    st.config_dir = h->app().folders.config;
    st.process_args = {"--headless"};
    // An installed tree of 26.12.5.
    st.install_tree = tree;
    std::ofstream(tree / ".rovuvirod-tree") << "26.12.5";
    std::ofstream(tree / "rovuvirod-desktop") << "#!/bin/sh\n# 26.12.5\n";
    // The new program would take this process's place; here the tree it
    // was started from is noted.
    st.hand_over = [this](const fs::path& program, const std::vector<std::string>& args) -> common::Status {
      // Reads the tree's version at the moment of the call, so handed records which program stood
      // at that path then, not what stands there when the test ends.
      std::ifstream in(program.parent_path() / ".rovuvirod-tree");
      handed.emplace_back(program.string() + " " + std::string(std::istreambuf_iterator<char>(in), {}), args);
      // Returning success lets the test go on after the point where the real program would have
      // been replaced.
      return {};
    };
    part().register_updater(std::move(st));
  }
  // A complete and valid offer: the package signed by minisign, and a statement over the same
  // bytes. Tests that need a bad one alter a single field of the result, so that one check is left
  // to refuse it.
  test_update::Release release(std::string version = "26.12.6", std::string package = data("package.bin")) {
    return {version, "notes", package, common::base64_encode(bytes(minisign_key().sign(package))),
            signer().statement(version, package)};
  }
  std::string installed() { return MinisignKey::read_file(tree / ".rovuvirod-tree"); }
  fs::path staging() { return part().pending_update_dir(); }
  UpdaterPart& part() { return dynamic_cast<UpdaterPart&>(*h->app().updater); }
  test_support::TempDir dir;
  // Needs dir to be declared above it, since the initialiser makes the folder there. The staging,
  // new and previous trees of a swap appear relative to this path.
  fs::path tree = [this] {
    fs::create_directories(dir / "Rovuvirod");
    return dir / "Rovuvirod";
  }();
  std::unique_ptr<test_update::UpdateServer> server;
  std::unique_ptr<testing::Harness> h;
  std::vector<std::pair<std::string, std::vector<std::string>>> handed;
};

TEST_F(UpdaterFlow, RequestedCheckPromptsThenTheToastInstallStages) {
  std::filesystem::create_directories(h->app().folders.config);
  // With automatic updates off, a check asks the user first; the expected answers below are
  // prompts for that reason.
  std::ofstream(h->app().folders.config / "update-automatically") << "0";
  h->start();
  auto page = h->open_main();
  part().record()->activate_main_webview();
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), R"({"status":"upToDate","version":"26.12.5"})");
  server->offer(release());
  const std::string prompt =
      R"({"status":"available","version":"26.12.6","currentVersion":"26.12.5","body":"notes","installing":false,"restartReady":false})";
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), prompt);
  // Asking again while the prompt is open gives the same answer, not an error.
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), prompt);
  // The toast must name the version that was offered, so a stale toast cannot install another one.
  EXPECT_EQ(page->invoke("updater_install_toast", R"({"version":"26.12.7"})").error(),
            "toast install not allowed in current state");
  EXPECT_EQ(page->invoke("updater_restart").error(), "update is not ready to restart");
  EXPECT_EQ(page->invoke("updater_install_toast", R"({"version":"26.12.6"})").value(), "null");
  auto staged = load_staged_installer(staging());
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->version, "26.12.6");
  EXPECT_EQ(std::string(staged->package.begin(), staged->package.end()), data("package.bin"));
  EXPECT_EQ(
      page->invoke("updater_startup_check").value(),
      R"({"version":"26.12.6","currentVersion":"26.12.5","body":"notes","installing":false,"restartReady":true})");
}

TEST_F(UpdaterFlow, DownloadFailuresStageNothing) {
  part().record()->activate_main_webview();
  // Offers a release and returns what the check makes of it. It stops the test with an exception
  // if the check itself fails, so the errors compared below come from the download or the staging.
  auto offer_of = [&](test_update::Release r) {
    server->offer(r);
    return part().check_expected(r.version).value();
  };
  // The statement first: a 404 fetches no package.
  server->force_status(".mldsa", 404);
  auto offer = offer_of(release());
  auto r = part().download_update(offer);
  EXPECT_EQ(error_of(r), "download: statement: HTTP status 404");
  // The order matters here: a refused statement must cost no package request at all.
  for (const auto& req : server->requests()) EXPECT_NE(req, "GET /pkg/26.12.6");
  server->force_status(".mldsa", 0);

  // A statement over 64 KiB.
  test_update::Release big = release();
  // 64 KiB are 65536 bytes, so this is one byte over.
  big.statement = std::string(65537, 'a');
  offer = offer_of(big);
  EXPECT_EQ(error_of(part().download_update(offer)), "download: statement: larger than 64 KiB");

  // A package over its cap stops before it is kept.
  test_update::Release huge = release();
  // The signature no longer fits these bytes either, but the cap is hit while downloading, before
  // there is a whole package to verify.
  huge.package = std::string(8192, 'p');
  offer = offer_of(huge);
  EXPECT_EQ(error_of(part().download_update(offer)), "download: the package is larger than 4096 bytes");

  // A package signed for other bytes.
  test_update::Release forged = release();
  // The signature was made for package.bin, so replacing the bytes leaves it matching nothing.
  forged.package = "other bytes";
  offer = offer_of(forged);
  EXPECT_EQ(error_of(part().download_update(offer)), "download: signature does not match");

  // A package whose statement names another platform is refused before staging.
  test_update::Release windows = release();
  // The package signature is good, so the download passes; the statement's target is judged in
  // stage_update, and the error begins with "verify" and not "download".
  windows.statement = signer().statement("26.12.6", windows.package, "windows-x86_64");
  offer = offer_of(windows);
  auto d = part().download_update(offer);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(error_of(part().stage_update(offer, d->package, d->statement)),
            "verify: release statement names another platform");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdaterFlow, StagedCopiesAreCheckedAtLaunchAndRestart) {
  server->offer(release());
  auto offer = part().check_expected("26.12.6").value();
  auto d = part().download_update(offer).value();
  ASSERT_TRUE(part().stage_update(offer, d.package, d.statement));
  // An altered record or installer is no staged copy.
  {
    std::string json;
    std::ifstream in(staging() / "installer.json");
    json.assign(std::istreambuf_iterator<char>(in), {});
    // The searched text "sha256":" with its quotes is 10 characters long, so this is the first hex
    // digit; the loop then covers all 64. Upper-case digits are refused although they name the
    // same hash.
    const auto at = json.find("\"sha256\":\"") + 10;
    std::string upper = json;
    for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::ofstream(staging() / "installer.json") << upper;
    EXPECT_FALSE(load_staged_installer(staging()));
    // Other keys are ignored; the three values are needed once each, as
    // strings, in an object or an array of three.
    const auto record = nlohmann::json::parse(json);
    // dump() gives the value with its quotes and escapes, ready to be pasted into a hand-built
    // record.
    auto q = [&](const char* key) { return record[key].dump(); };
    const std::string three =
        R"("version":)" + q("version") + R"(,"sha256":)" + q("sha256") + R"(,"statement":)" + q("statement");
    // An array is read by position: version, sha256, statement. Two or four entries are refused,
    // as are a repeated key, a missing one and a number for the version, while unknown keys in an
    // object do no harm.
    const std::pair<std::string, bool> variants[] = {
        {"{" + three + R"(,"channel":"beta"})", true},
        {R"({"note":{"a":[1,null]},)" + three + "}", true},
        {"[" + q("version") + "," + q("sha256") + "," + q("statement") + "]", true},
        {R"({"version":)" + q("version") + R"(,"sha256":)" + q("sha256") + "}", false},
        {"{" + three + R"(,"version":)" + q("version") + "}", false},
        {R"({"version":26,"sha256":)" + q("sha256") + R"(,"statement":)" + q("statement") + "}", false},
        {"[" + q("version") + "," + q("sha256") + "]", false},
        {"[" + q("version") + "," + q("sha256") + "," + q("statement") + R"(,"x"])", false},
    };
    for (std::size_t i = 0; i < std::size(variants); ++i) {
      std::ofstream(staging() / "installer.json") << variants[i].first;
      EXPECT_EQ(load_staged_installer(staging()).has_value(), variants[i].second) << "variant " << i;
    }
    // Puts the good record back, since the rest of the test needs a staged copy that loads.
    std::ofstream(staging() / "installer.json") << json;
    EXPECT_TRUE(load_staged_installer(staging()));
  }
  // The server moved on: the staged copy is discarded at launch.
  server->offer(release("26.12.7"));
  part().install_staged_at_launch();
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(handed.empty());
  // With the staged copy discarded and nothing on offer, a restart has nothing to install and must
  // say so, leaving the tree as it is.
  server->offer(std::nullopt);
  EXPECT_EQ(error_of(part().install_at_restart()), "no update available");
  EXPECT_EQ(installed(), "26.12.5");
}

// Each file call of the staging fails in turn, once or from then on: there is
// no staged copy or the whole new one, and a success leaves the copy.
TEST_F(UpdaterFlow, StagingThatFailsAnywhereLeavesNoCopyOrAWholeOne) {
  server->offer(release());
  auto offer = part().check_expected("26.12.6").value();
  auto d = part().download_update(offer).value();
  // The sweep runs twice: with a fault that happens once, where the code may recover, and with one
  // that stays, where later calls fail too.
  for (bool persistent : {false, true}) {
    testing::expect_sweep_through_flush_and_rename(
        {.error = ENOSPC, .persistent = persistent, .max_transfer = 100},
        [&](const platform::file::ScopedFaults::Plan& plan) {
          // Each round starts with an empty staging folder; a copy left by the previous round
          // would hide a failure.
          fs::remove_all(staging());
          auto [staged, failed] =
              testing::under_faults(plan, [&] { return part().stage_update(offer, d.package, d.statement); });
          // Loaded after the faults are lifted, so the answer shows what is on disk and not a
          // failing read.
          auto copy = load_staged_installer(staging());
          if (copy) {
            EXPECT_EQ(copy->package, d.package) << plan.fail_at;
          }
          // A failed flush of the folder after the last rename leaves the whole copy.
          if (staged) {
            EXPECT_TRUE(copy) << plan.fail_at;
          }
          // No call failed in this round, so the staging has no excuse and must succeed.
          if (failed.empty()) {
            EXPECT_TRUE(staged) << plan.fail_at;
          }
          return failed;
        },
        10);
  }
}

TEST_F(UpdaterFlow, AnUpdateIsSwappedInAtRestartAndThePreviousGoesAtTheNextStart) {
  server->offer(release("26.12.6", tree_package("26.12.6")));
  h->start();
  auto page = h->open_main();
  part().record()->activate_main_webview();
  // Staged by the toast install, then installed at restart. A key the
  // record does not need (written by another version) leaves the staged
  // copy in use: the package is not downloaded again.
  ASSERT_EQ(page->invoke("updater_install_toast", R"({"version":"26.12.6"})").value(), "null");
  {
    std::string record = MinisignKey::read_file(staging() / "installer.json");
    // Inserts before the last character, the closing brace, which keeps the text valid JSON with
    // one more key.
    record.insert(record.size() - 1, R"(,"channel":"beta")");
    std::ofstream(staging() / "installer.json") << record;
  }
  ASSERT_TRUE(load_staged_installer(staging()));
  // Counts package requests so far. Taken before and after the restart, equal numbers show that
  // the staged copy was used.
  const auto downloads = [&] {
    const auto all = server->requests();
    return std::count(all.begin(), all.end(), "GET /pkg/26.12.6");
  };
  const auto before = downloads();
  EXPECT_EQ(error_of(part().install_at_restart()), "ok");
  EXPECT_EQ(downloads(), before);
  // The new program was started from the swapped-in tree, with this
  // process's arguments; the previous tree waits beside it.
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, (tree / "rovuvirod-desktop").string() + " 26.12.6");
  EXPECT_EQ(handed[0].second, std::vector<std::string>{"--headless"});
  EXPECT_EQ(installed(), "26.12.6");
  // The previous tree is kept as a hidden sibling of the installed one, so both lie in the same
  // folder and can be exchanged by renaming.
  EXPECT_EQ(MinisignKey::read_file(dir / ".Rovuvirod.previous" / ".rovuvirod-tree"), "26.12.5");
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.new"));
  // The new program's start removes it.
  part().install_staged_at_launch();
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.previous"));
  EXPECT_EQ(installed(), "26.12.6");
}

TEST_F(UpdaterFlow, ABadSignatureLeavesTheInstalledProgram) {
  const std::string package = tree_package("26.12.6");
  // The package signed by a key the program does not trust.
  MinisignKey other;
  test_update::Release forged = release("26.12.6", package);
  // The statement stays valid, so the refusal has to come from the package signature, already at
  // the download.
  forged.signature = common::base64_encode(bytes(other.sign(package)));
  server->offer(forged);
  EXPECT_EQ(error_of(part().install_at_restart()), "download: signed by another key");
  // A release statement that no trusted key signed.
  test_update::Release unsigned_statement = release("26.12.6", package);
  // Replaces the 16 digits of the key id after "sig ". The package signature is good this time, so
  // the download passes and the statement is what fails.
  unsigned_statement.statement.replace(unsigned_statement.statement.find("sig ") + 4, 16, "0123456789abcdef");
  server->offer(unsigned_statement);
  EXPECT_EQ(error_of(part().install_at_restart()), "verify: release statement not signed by a trusted key");
  EXPECT_TRUE(handed.empty());
  EXPECT_EQ(installed(), "26.12.5");
  // Neither neighbour exists, so both refusals came before any tree was unpacked or moved for
  // good.
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.new"));
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.previous"));
}

// The swap fails after the trees were exchanged (the old one cannot be set
// aside): the exchange is undone and the installed program stays.
platform::file::Syscalls g_renames;
TEST_F(UpdaterFlow, AFailedSwapIsRolledBack) {
  server->offer(release("26.12.6", tree_package("26.12.6")));
  // Starts from the real calls, so rename is the one that differs. The table sits at namespace
  // scope because the replacement captures nothing and the scope below refers to it.
  g_renames = platform::file::real_syscalls();
  g_renames.rename = [](const char* from, const char* to) -> platform::file::OsResult<void> {
    // Fails just the step that sets the old tree aside, picked by its destination; other renames,
    // those of the rollback included, go through.
    if (std::string_view(to).ends_with("/.Rovuvirod.previous"))
      return std::unexpected(platform::file::OsError{EIO});
    return platform::file::real_syscalls().rename(from, to);
  };
  std::string error;
  {
    // The inner block ends the replacement before the checks, so they run on the real calls.
    platform::file::ScopedSyscalls scoped(g_renames);
    error = error_of(part().install_at_restart());
  }
  // The start of the text names the stage that failed; what follows depends on the temporary path
  // and is left out.
  EXPECT_TRUE(error.starts_with("install: swap: keep ")) << error;
  EXPECT_TRUE(handed.empty());
  // The exchange had already put the new tree here, so reading the old version again shows that it
  // was undone.
  EXPECT_EQ(installed(), "26.12.5");
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.new"));
  EXPECT_FALSE(fs::exists(dir / ".Rovuvirod.previous"));
}

TEST_F(UpdaterFlow, BackgroundCheckStagesAndAnnounces) {
  h->start();
  auto page = h->open_main();
  ASSERT_TRUE(page->listen("updater-state-changed"));
  part().record()->activate_main_webview();
  server->offer(release());
  // No preference file exists, so automatic updates are on and the check downloads by itself,
  // where the requested check with "0" only prompted.
  EXPECT_EQ(part().background_check().value(), BackgroundOutcome::download_started);
  // Two announcements are expected for one check, since the record changes state twice on its way
  // from idle to restart-ready.
  EXPECT_TRUE(page->next_event("updater-state-changed"));
  EXPECT_TRUE(page->next_event("updater-state-changed"));
  EXPECT_TRUE(part().record()->is_restart_ready());
  EXPECT_TRUE(read_next_check(h->app().folders.config / "next-update-check"));
  // An update waiting for its restart keeps the record out of idle, so a further check starts
  // nothing.
  EXPECT_EQ(part().background_check().value(), BackgroundOutcome::busy);
}

}  // namespace
}  // namespace rovuvirod::desktop::updater
