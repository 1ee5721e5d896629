// The updater: its record, version rule and installer arguments; package
// signatures made by Debian's minisign (both modes); the next-check file;
// staging; and the commands and installation against the release server
// double on loopback HTTPS.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <fstream>

#include "build_settings.h"
#include "harness.h"
#include "lifecycle.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/testing/update_server.h"
#include "updater/minisign.h"

namespace rovuvirod::desktop::updater {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kBuild = "26.12.5-e03b20d-x86-64-pc-windows-msvc";

std::string data(const std::string& name) {
  std::ifstream in(std::string(ROVUVIROD_UPDATE_DATA) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The error text of a result, or "ok".
template <class T>
std::string error_of(const std::expected<T, std::string>& r) {
  if (r) return "ok";
  return r.error();
}

struct Signer {
  crypto::mldsa87::KeyPair pair;
  std::string id;
  Signer() {
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    pair = crypto::mldsa87::generate_from_seed(seed);
    id = release_signature::sha256_hex(pair.public_key).substr(0, 16);
  }
  std::string statement(std::string_view version, std::string_view package,
                        std::string_view target = "linux-x86_64") const {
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
const Signer& signer() {
  static const Signer s;
  return s;
}

TEST(UpdaterRecord, PhasesAndGenerations) {
  Record r;
  const UpdateSummary a{"2.0.0", "1.0.0", "notes"};
  r.activate_main_webview();
  const auto [g, active] = r.current_generation();
  EXPECT_TRUE(active);
  EXPECT_FALSE(r.status_for_generation(g));  // idle
  EXPECT_TRUE(r.begin_installing_if_idle(a));
  EXPECT_FALSE(r.begin_installing_if_idle(a));
  EXPECT_TRUE(r.status_for_generation(g)->installing);
  EXPECT_FALSE(r.status_for_generation(g + 1));
  r.mark_restart_ready({"2.0.1", "1.0.0", {}});  // another version: nothing
  EXPECT_EQ(r.phase(), Phase::installing);
  r.release_main_webview();
  EXPECT_EQ(r.phase(), Phase::installing);
  EXPECT_FALSE(r.status_for_generation(g));
  r.activate_main_webview();
  r.mark_restart_ready(a);
  EXPECT_TRUE(r.status_for_generation(g + 1)->restart_ready);
  EXPECT_TRUE(r.is_restart_ready());
  EXPECT_EQ(r.dismiss_toast("2.0.0").error(), "toast prompt not active for that version");

  Record p;
  p.activate_main_webview();
  EXPECT_EQ(p.offer_prompt(1, a).first, Record::Offered::prompt);
  EXPECT_EQ(p.offer_prompt(1, a).first, Record::Offered::existing_prompt);
  EXPECT_FALSE(p.status_for_generation(1));  // a prompt is never reported there
  EXPECT_FALSE(p.dismiss_toast("9.9.9"));
  p.release_main_webview();
  EXPECT_EQ(p.phase(), Phase::idle);
}

TEST(UpdaterRules, VersionsAndInstallerArguments) {
  EXPECT_FALSE(is_newer("2.0.0", "2.0.0-beta.3"));
  EXPECT_TRUE(is_newer("2.0.1", "2.0.0-beta.3"));
  EXPECT_TRUE(is_newer("1.2.3-rc.1", "1.2.2"));
  EXPECT_FALSE(is_newer("1.2.3-beta", "1.2.3"));
  Settings s;
  s.installer_args = {"/P"};
  EXPECT_EQ(Facility(s).installer_arguments(false), std::vector<std::string>{"/P"});
  EXPECT_EQ(Facility(s).installer_arguments(true), (std::vector<std::string>{"/P", "--background"}));
  s.process_args = {"--background"};
  EXPECT_EQ(Facility(s).installer_arguments(true), std::vector<std::string>{"/P"});
}

TEST(PackageSignature, MinisignBothModes) {
  auto key = minisign::parse_public_key(data("minisign.pub"));
  ASSERT_TRUE(key) << key.error();
  const std::string package = data("package.bin");
  EXPECT_TRUE(minisign::verify(*key, data("package.bin.minisig"), bytes(package)));
  EXPECT_TRUE(minisign::verify(*key, data("package.bin.legacy.minisig"), bytes(package)));
  std::string altered = package;
  altered[0] ^= 1;
  EXPECT_EQ(minisign::verify(*key, data("package.bin.minisig"), bytes(altered)).error(),
            "signature does not match");
  EXPECT_EQ(minisign::verify(*key, data("package.bin.legacy.minisig"), bytes(altered)).error(),
            "signature does not match");
  std::string comment = data("package.bin.minisig");
  comment.replace(comment.find("26.12.6"), 7, "26.12.7");
  EXPECT_EQ(minisign::verify(*key, comment, bytes(package)).error(), "trusted comment does not match");
  auto other = minisign::parse_public_key(data("other.pub"));
  ASSERT_TRUE(other);
  EXPECT_EQ(minisign::verify(*other, data("package.bin.minisig"), bytes(package)).error(),
            "signed by another key");
  EXPECT_FALSE(minisign::parse_public_key("untrusted comment: x\nAAAA\n"));
}

TEST(NextCheck, ReadingAndDue) {
  test_support::TempDir t;
  const fs::path f = t.path() / "next-update-check";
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
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1234");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  EXPECT_TRUE(check_due(std::nullopt, now));
  EXPECT_TRUE(check_due(now, now));
  EXPECT_FALSE(check_due(now + std::chrono::hours(24), now));
  EXPECT_TRUE(check_due(now + std::chrono::hours(24) + std::chrono::seconds(1), now));
}

class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = test_update::UpdateServer::start();
    ASSERT_TRUE(s) << s.error().message;
    server = std::move(*s);
    testing::HarnessOptions o;
    o.run_setup = false;  // the updater is registered below with the double's settings
    o.services = [](Services& sv) { lifecycle::add_lifecycle_services(sv, BuildSettings{}); };
    h = std::make_unique<testing::Harness>(o);
    Settings st;
    st.endpoint = server->endpoint();
    const std::string pub = data("minisign.pub");
    st.pubkey = common::base64_encode(bytes(pub));
    st.current_version = "26.12.5";
    st.verifier = {{signer().pem()}, std::string(kBuild)};
    st.trusted_root_pem = server->cert_pem();
    st.max_package_bytes = 1024;
    st.config_dir = h->app().folders.config;
    st.hand_over = [this](const fs::path& installer, const std::vector<std::string>& args) -> Text {
      std::ifstream in(installer, std::ios::binary);
      handed.emplace_back(std::string(std::istreambuf_iterator<char>(in), {}), args);
      return {};
    };
    register_updater(h->app(), std::move(st));
  }
  test_update::Release release(std::string version = "26.12.6") {
    const std::string package = data("package.bin");
    return {version, "notes", package, common::base64_encode(bytes(data("package.bin.minisig"))),
            signer().statement(version, package)};
  }
  fs::path staging() { return pending_update_dir(h->app()); }
  std::unique_ptr<test_update::UpdateServer> server;
  std::unique_ptr<testing::Harness> h;
  std::vector<std::pair<std::string, std::vector<std::string>>> handed;
};

TEST_F(UpdaterFlow, RequestedCheckPromptsThenTheToastInstallStages) {
  std::filesystem::create_directories(h->app().folders.config);
  std::ofstream(h->app().folders.config / "update-automatically") << "0";
  h->start();
  auto page = h->open_main();
  updater_of(h->app())->record.activate_main_webview();
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), R"({"status":"upToDate","version":"26.12.5"})");
  server->offer(release());
  const std::string prompt =
      R"({"status":"available","version":"26.12.6","currentVersion":"26.12.5","body":"notes","installing":false,"restartReady":false})";
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), prompt);
  EXPECT_EQ(page->invoke("app_check_for_updates").value(), prompt);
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
  updater_of(h->app())->record.activate_main_webview();
  auto offer_of = [&](test_update::Release r) {
    server->offer(r);
    return check_expected(h->app(), r.version).value();
  };
  // The statement first: a 404 fetches no package.
  server->force_status(".mldsa", 404);
  auto offer = offer_of(release());
  auto r = download_update(h->app(), offer);
  EXPECT_EQ(error_of(r), "download: statement: HTTP status 404");
  for (const auto& req : server->requests()) EXPECT_NE(req, "GET /pkg/26.12.6");
  server->force_status(".mldsa", 0);

  // A statement over 64 KiB.
  test_update::Release big = release();
  big.statement = std::string(65537, 'a');
  offer = offer_of(big);
  EXPECT_EQ(error_of(download_update(h->app(), offer)), "download: statement: larger than 64 KiB");

  // A package over its cap stops before it is kept.
  test_update::Release huge = release();
  huge.package = std::string(4096, 'p');
  offer = offer_of(huge);
  EXPECT_EQ(error_of(download_update(h->app(), offer)), "download: the package is larger than 1024 bytes");

  // A package signed for other bytes.
  test_update::Release forged = release();
  forged.package = "other bytes";
  offer = offer_of(forged);
  EXPECT_EQ(error_of(download_update(h->app(), offer)), "download: signature does not match");

  // A package whose statement names another platform is refused before staging.
  test_update::Release windows = release();
  windows.statement = signer().statement("26.12.6", windows.package, "windows-x86_64");
  offer = offer_of(windows);
  auto d = download_update(h->app(), offer);
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(error_of(stage_update(h->app(), offer, d->package, d->statement)),
            "verify: release statement names another platform");
  EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(UpdaterFlow, StagedCopiesAreCheckedAtLaunchAndRestart) {
  server->offer(release());
  auto offer = check_expected(h->app(), "26.12.6").value();
  auto d = download_update(h->app(), offer).value();
  ASSERT_TRUE(stage_update(h->app(), offer, d.package, d.statement));
  // An altered record or installer is no staged copy.
  {
    std::string json;
    std::ifstream in(staging() / "installer.json");
    json.assign(std::istreambuf_iterator<char>(in), {});
    const auto at = json.find("\"sha256\":\"") + 10;
    std::string upper = json;
    for (std::size_t i = at; i < at + 64; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    std::ofstream(staging() / "installer.json") << upper;
    EXPECT_FALSE(load_staged_installer(staging()));
    std::ofstream(staging() / "installer.json") << json;
    EXPECT_TRUE(load_staged_installer(staging()));
  }
  // The server moved on: the staged copy is discarded at launch.
  server->offer(release("26.12.7"));
  install_staged_at_launch(h->app());
  EXPECT_FALSE(fs::exists(staging()));
  EXPECT_TRUE(handed.empty());
  // At restart the current release is downloaded, verified and handed over;
  // a hand-over that comes back is no installation.
  EXPECT_EQ(error_of(install_at_restart(h->app())), "install: the installer did not take over");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(handed[0].first, data("package.bin"));
  EXPECT_EQ(handed[0].second, std::vector<std::string>{"/P"});
  EXPECT_FALSE(fs::exists(staging()));
  server->offer(std::nullopt);
  EXPECT_EQ(error_of(install_at_restart(h->app())), "no update available");
}

TEST_F(UpdaterFlow, BackgroundCheckStagesAndAnnounces) {
  h->start();
  auto page = h->open_main();
  ASSERT_TRUE(page->listen("updater-state-changed"));
  updater_of(h->app())->record.activate_main_webview();
  server->offer(release());
  EXPECT_EQ(background_check(h->app()).value(), BackgroundOutcome::download_started);
  EXPECT_TRUE(page->next_event("updater-state-changed"));
  EXPECT_TRUE(page->next_event("updater-state-changed"));
  EXPECT_TRUE(updater_of(h->app())->record.is_restart_ready());
  EXPECT_TRUE(read_next_check(h->app().folders.config / "next-update-check"));
  EXPECT_EQ(background_check(h->app()).value(), BackgroundOutcome::busy);
}

}  // namespace
}  // namespace rovuvirod::desktop::updater
