// The credential store, token claims, stored-session records and their
// migration, loading and the page's view: the sign-in's offline pieces.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>

#include "auth_files.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/common/time.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"
#include "session/claims.h"
#include "session/identity_client.h"
#include "session/session_state.h"
#include "session/stored_sessions.h"
#include "write_sweep.h"

namespace rovuvirod::desktop::auth {
namespace {

// The failure of a result, or cancelled when it succeeded (never expected here).
template <class T>
AuthErrorKind kind_of(const common::Expected<T, AuthErrorKind>& r) {
  return r ? AuthErrorKind::cancelled : r.error();
}

using platform::protect::Scope;
constexpr std::string_view kClient = "client_7XW4MD2KQ9RF6TBH3JN5VZ8CGA";

std::string token(std::string_view claims, std::string_view tail = ".sig") {
  return "eyJhbGciOiJIUzI1NiJ9." + common::base64url_encode(common::byte_view(claims)) + std::string(tail);
}

StoredSession session(std::string user, std::optional<std::string> org, uint64_t exp = 1700000000,
                      std::string extra_claims = "") {
  StoredSession s;
  s.access_token = token(fmt::format(R"({{"exp":{}{}}})", exp, extra_claims));
  s.refresh_token = "rt-" + user;
  if (exp <= 253402300799)
    s.expires_at =
        common::format_rfc3339(common::Rfc3339Time{std::chrono::sys_seconds(std::chrono::seconds(exp)), 0, 0},
                               common::Rfc3339Fraction::none);
  s.user.id = std::move(user);
  s.user.email = s.user.id + "@example.com";
  s.organization_id = std::move(org);
  s.login_at = "2023-11-01T00:00:00Z";
  return s;
}

struct Store {
  test_support::TempDir dir;
  Scope scope{dir / "key" / "user.key", "1000", "machine-a"};
  SessionStore store{CredentialStore(dir / "keychain", "com.rovuvirod.RovuvirodDesktop", scope),
                     std::string(kClient)};
  common::ManualClock clock;
};

// --- Credential items ----------------------------------------------------------------------------

TEST(CredentialNames, EscapeReservedCaseAndEdgeDots) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"profiles", "profiles"},
      {"Main#Key", "%4Dain%23%4Bey"},
      {"con.txt", "%63on.txt"},
      {"COM1", "%43%4F%4D1"},
      {"com0", "%63om0"},
      {"lpt9.a", "%6Cpt9.a"},
      {"com10", "com10"},
      {"lpt9x", "lpt9x"},
      {".env", "%2Eenv"},
      {"a.b.", "a.b%2E"},
      {"x y", "x%20y"},
      {"\xC3\xA9t\xC3\xA9", "%C3%A9t%C3%A9"},
      {"conout$", "%63onout%24"},
      {"a_b+c-d@e", "a_b+c-d@e"},
      {"com.rovuvirod.RovuvirodDesktop", "com.rovuvirod.%52ovuvirod%44esktop"},
  };
  for (const auto& [name, file] : cases) EXPECT_EQ(encode_name_component(name).value_or("?"), file) << name;
  const auto empty = encode_name_component("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "a credential name is empty");
}

TEST(CredentialStore, ItemsRoundTripOwnerOnlyAndMissingIsAbsent) {
  Store s;
  const auto& items = s.store.items();
  EXPECT_EQ(items.read_item("x").value(), std::nullopt);
  const auto deleted = items.delete_item("x");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().message.starts_with("delete x: "));
  ASSERT_TRUE(items.write_item("Main#Key", "{\"a\":1}"));
  EXPECT_EQ(items.read_item("Main#Key").value(), "{\"a\":1}");
  const auto path = items.item_path("Main#Key").value();
  EXPECT_EQ(path, s.dir / "keychain" / "com.rovuvirod.%52ovuvirod%44esktop" / "%4Dain%23%4Bey");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((s.dir / "keychain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The file holds the protected form, not the text.
  EXPECT_EQ(platform::file::read_file(path, 1 << 20).value().find("\"a\""), std::string::npos);
  ASSERT_TRUE(items.delete_item("Main#Key"));
  EXPECT_EQ(items.read_item("Main#Key").value(), std::nullopt);
}

TEST(CredentialStore, ExistingStoreFolderKeepsItsAccess) {
  Store s;
  ASSERT_TRUE(platform::file::create_dirs(s.dir / "keychain"));
  ASSERT_EQ(::chmod((s.dir / "keychain").c_str(), 0750), 0);
  ASSERT_TRUE(s.store.items().write_item("a", "1"));
  struct stat st {};
  ASSERT_EQ(::stat((s.dir / "keychain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(CredentialStore, ItemOfAnotherUserOrMachineIsRefusedAndKept) {
  Store s;
  ASSERT_TRUE(s.store.items().write_item("item", "secret"));
  for (Scope other :
       {Scope{s.scope.key_file, "1001", "machine-a"}, Scope{s.scope.key_file, "1000", "machine-b"}}) {
    const CredentialStore foreign(s.dir / "keychain", "com.rovuvirod.RovuvirodDesktop", other);
    const auto read = foreign.read_item("item");
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().message.starts_with("unprotect item: ")) << read.error().message;
  }
  EXPECT_EQ(s.store.items().read_item("item").value(), "secret");
}

// Each file call of a stored item's write fails in turn, once or from then
// on: the item reads back as the old secret or the new one, never torn, and
// a success leaves the new one.
TEST(CredentialStore, AWriteThatFailsAnywhereLeavesTheOldItemOrTheNewOne) {
  const std::string old_secret(500, 'o'), new_secret(3000, 'n');
  for (bool persistent : {false, true}) {
    testing::expect_sweep_through_flush_and_rename(
        {.error = EIO, .persistent = persistent, .max_transfer = 1000},
        [&](const platform::file::ScopedFaults::Plan& plan) {
          Store s;
          const auto& items = s.store.items();
          EXPECT_TRUE(items.write_item("item", old_secret));
          auto [written, failed] =
              testing::under_faults(plan, [&] { return items.write_item("item", new_secret); });
          const auto back = items.read_item("item");
          EXPECT_TRUE(back && *back && (**back == old_secret || **back == new_secret))
              << plan.fail_at << " (" << failed << ")";
          if (written) {
            EXPECT_EQ(back.value_or(std::nullopt), new_secret) << plan.fail_at;
          }
          if (failed.empty()) {
            EXPECT_TRUE(written) << plan.fail_at;
          }
          return failed;
        });
  }
}

TEST(AtomicWrite, StaleTemporaryIsReplacedAndFailedRenameKeepsOldContent) {
  test_support::TempDir dir;
  const auto file = dir / "f";
  ASSERT_TRUE(platform::file::write_file_atomic(dir / "f.tmp", "stale"));
  ASSERT_TRUE(write_file_atomically(file, "one"));
  EXPECT_EQ(platform::file::read_file(file, 100).value(), "one");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.tmp"));
  // A destination that is a non-empty folder cannot be renamed onto.
  ASSERT_TRUE(platform::file::create_dirs(dir / "d" / "inner"));
  const auto failed = write_file_atomically(dir / "d", "two");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("rename onto ")) << failed.error().message;
  EXPECT_TRUE(std::filesystem::is_directory(dir / "d" / "inner"));
}

// --- Claims --------------------------------------------------------------------------------------

TEST(Claims, DecodesTheMiddlePieceOnly) {
  const auto only_exp = decode_access_token_claims(token(R"({"exp":1700000000})"));
  ASSERT_TRUE(only_exp);
  EXPECT_EQ(only_exp->exp, 1700000000u);
  EXPECT_FALSE(only_exp->iat || only_exp->sid || only_exp->org_id || only_exp->plan || only_exp->cloud_team);
  EXPECT_TRUE(decode_access_token_claims(token(R"({"exp":1700000000})", "")));
  EXPECT_TRUE(decode_access_token_claims(token(" {\"exp\":1,\"aud\":{\"x\":[1]}}\n")));

  const auto full = decode_access_token_claims(token(
      R"({"exp":5,"iat":1.5,"sid":null,"org_id":"org_1","urn:rovuvirod:plan":null,"urn:rovuvirod:org_hue":200})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->org_id, "org_1");
  EXPECT_FALSE(full->sid || full->plan);
  EXPECT_EQ(*full->org_hue, 200);
  EXPECT_EQ(*full->iat, 1.5);

  const auto array = decode_access_token_claims(token(R"([7,null,"s",null,"pro",null,null,null,true])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->exp, 7u);
  EXPECT_EQ(array->sid, "s");
  EXPECT_EQ(*array->cloud_team, true);
}

TEST(Claims, RefusesMalformedTokens) {
  const std::string padded =
      "h." + common::base64url_encode(common::byte_view(std::string_view(R"({"exp":1})"))) + "=.s";
  for (const std::string& bad : {
           std::string("no-dot-at-all"),
           std::string("h."),
           std::string("h..s"),
           padded,
           token(R"({"exp":-5})"),
           token(R"({"exp":1.5})"),
           token(R"({"exp":1,"exp":2})"),
           token(R"({"iat":1})"),
           token(R"({"exp":1,"sid":7})"),
           token(R"({"exp":1}x)"),
           token(R"([1,2,3])"),
           token(R"([1,null,null,null,null,null,null,null,null,null])"),
           token(R"("exp")"),
           std::string("h.!!!.s"),
       })
    EXPECT_EQ(kind_of(decode_access_token_claims(bad)), AuthErrorKind::protocol_error) << bad;
}

// --- Records -------------------------------------------------------------------------------------

TEST(StoredSessionRecord, ConsistencyFollowsTheTokensExpiry) {
  const StoredSession base = session("user_1", "org_1");
  EXPECT_TRUE(base.is_consistent());
  StoredSession offset = base;
  offset.expires_at = "2023-11-15T00:13:20+02:00";  // 1700000000 at +02:00
  EXPECT_TRUE(offset.is_consistent());
  StoredSession fraction = base;
  fraction.expires_at = "2023-11-14T22:13:20.5Z";
  EXPECT_FALSE(fraction.is_consistent());
  StoredSession late = session("user_1", std::nullopt, 253402300800);
  late.expires_at = "9999-12-31T23:59:59Z";
  EXPECT_FALSE(late.is_consistent());
  StoredSession blanks = base;
  blanks.access_token = "   ";
  EXPECT_FALSE(blanks.is_consistent());
  StoredSession blank_org = base;
  blank_org.organization_id = " ";
  EXPECT_FALSE(blank_org.is_consistent());
  StoredSession bad_login = base;
  bad_login.login_at = "yesterday";
  EXPECT_FALSE(bad_login.is_consistent());
}

TEST(StoredSessionRecord, ValidateTheInvariants) {
  const StoredSessions one = StoredSessions::from_session(session("u", "org_a"));
  EXPECT_TRUE(one.validate());
  EXPECT_EQ(one.focused_org, "org_a");
  StoredSessions both = one;
  both.unscoped = session("u", std::nullopt);
  EXPECT_FALSE(both.validate());
  StoredSessions neither = one;
  neither.focused_org.reset();
  EXPECT_FALSE(neither.validate());
  StoredSessions wrong_key = one;
  wrong_key.sessions.emplace("org_b", session("u", "org_c"));
  EXPECT_FALSE(wrong_key.validate());
  StoredSessions two_users = one;
  two_users.sessions.emplace("org_b", session("v", "org_b"));
  EXPECT_FALSE(two_users.validate());
  StoredSessions two_orgs = one;
  two_orgs.sessions.emplace("org_b", session("u", "org_b"));
  EXPECT_TRUE(two_orgs.validate());
  EXPECT_TRUE(StoredSessions::from_session(session("u", std::nullopt)).validate());
}

TEST(StoredSessionRecord, JsonRoundTripsInKeyOrderAndReadsArrays) {
  StoredSessions s = StoredSessions::from_session(session("u", "org_b"));
  s.sessions.emplace("org_a", session("u", "org_a"));
  const std::string json = to_json(s);
  EXPECT_TRUE(json.starts_with(R"({"focusedOrg":"org_b","sessions":{"org_a":{"accessToken":)")) << json;
  EXPECT_TRUE(json.ends_with(R"("unscoped":null})")) << json;
  EXPECT_EQ(parse_stored_sessions(json).value(), s);
  const auto array =
      parse_stored_item(R"(["at","rt","2023-11-14T22:13:20Z",["u",null],null,"2023-11-01T00:00:00Z"])");
  ASSERT_TRUE(array);
  EXPECT_TRUE(array->single);
  EXPECT_EQ(array->sessions.unscoped->user.id, "u");
  EXPECT_EQ(parse_stored_item("{}").error().message,
            "data did not match any variant of untagged enum StoredItem");
  EXPECT_FALSE(parse_stored_sessions(json + "x"));
  EXPECT_FALSE(parse_session_profiles(R"({"active":"a","active":"b"})"));
}

TEST(ProfileKey, SixteenLowerBase32Characters) {
  const std::string key = profile_key("user_01HZX");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos);
  EXPECT_EQ(profile_key(""), "4oymiquy7qobjgx3");  // SHA-256("") begins e3b0c44298fc1c149afb
}

// --- Migration and saving ----------------------------------------------------------------------------

TEST(Migration, SingleSessionItemIsCopiedOnceThenDeleted) {
  Store s;
  const StoredSession one = session("user_1", std::nullopt);
  ASSERT_TRUE(s.store.items().write_item(kClient, to_json(one)));
  const SessionProfiles profiles = s.store.load_session_profiles();
  const std::string key = profile_key("user_1");
  EXPECT_EQ(profiles.active, key);
  EXPECT_EQ(profiles.legacy_owner, key);
  EXPECT_EQ(s.store.items().read_item(kClient).value(), std::nullopt);
  EXPECT_EQ(s.store.items().read_item(s.store.profile_item(key)).value(), to_json(one));

  // A later single-session item is dropped without a copy once legacyOwner is set.
  ASSERT_TRUE(s.store.items().write_item(kClient, to_json(session("user_2", std::nullopt))));
  EXPECT_EQ(s.store.load_session_profiles().legacy_owner, key);
  EXPECT_EQ(s.store.items().read_item(kClient).value(), std::nullopt);
  EXPECT_EQ(s.store.items().read_item(s.store.profile_item(profile_key("user_2"))).value(), std::nullopt);

  // Loading reads the copied single session and rewrites it in the new form.
  const SessionLoad load = load_session_state(s.store, s.clock, "session_get");
  ASSERT_EQ(load.outcome, SessionLoad::Outcome::loaded);
  EXPECT_EQ(load.sessions.unscoped, one);
  EXPECT_EQ(s.store.items().read_item(s.store.profile_item(key)).value(), to_json(load.sessions));
}

TEST(Migration, CopyThatCannotBeWrittenKeepsTheSingleItem) {
  Store s;
  ASSERT_TRUE(s.store.items().write_item(kClient, to_json(session("user_1", std::nullopt))));
  // The copy's file name is taken by a non-empty folder.
  const auto copy = s.store.items().item_path(s.store.profile_item(profile_key("user_1"))).value();
  ASSERT_TRUE(platform::file::create_dirs(copy / "x"));
  EXPECT_EQ(s.store.load_session_profiles().active, std::nullopt);
  EXPECT_NE(s.store.items().read_item(kClient).value(), std::nullopt);
}

TEST(Migration, InconsistentSingleItemIsDeleted) {
  Store s;
  StoredSession bad = session("user_1", std::nullopt);
  bad.expires_at = "2023-11-14T22:13:21Z";
  ASSERT_TRUE(s.store.items().write_item(kClient, to_json(bad)));
  EXPECT_EQ(s.store.load_session_profiles().active, std::nullopt);
  EXPECT_EQ(s.store.items().read_item(kClient).value(), std::nullopt);
}

TEST(Saving, WritesTheAccountItemAndMovesActiveOnlyWhenNeeded) {
  Store s;
  EXPECT_EQ(s.store.save_sessions(StoredSessions{}).error(), AuthErrorKind::persistence_failed);
  EXPECT_EQ(s.store.items().read_item(std::string(kClient) + "#profiles").value(), std::nullopt);
  const auto a = StoredSessions::from_session(session("user_a", "org_1"));
  ASSERT_TRUE(s.store.save_sessions(a));
  EXPECT_EQ(s.store.read_session_profiles().active, profile_key("user_a"));
  // Saving the active account again leaves the index file as it is (a rewrite renames a new file in).
  const auto index = s.store.items().item_path(std::string(kClient) + "#profiles").value();
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(index.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  ASSERT_TRUE(s.store.save_sessions(a));
  EXPECT_EQ(inode(), before);
  ASSERT_TRUE(s.store.save_sessions(StoredSessions::from_session(session("user_b", std::nullopt))));
  EXPECT_EQ(s.store.read_session_profiles().active, profile_key("user_b"));
  EXPECT_NE(s.store.items().read_item(s.store.profile_item(profile_key("user_a"))).value(), std::nullopt);
}

TEST(Saving, MalformedIndexReadsAsEmpty) {
  Store s;
  ASSERT_TRUE(s.store.items().write_item(std::string(kClient) + "#profiles", "{not json"));
  const SessionProfiles p = s.store.read_session_profiles();
  EXPECT_FALSE(p.active || p.legacy_owner);
}

// --- Loading, status and view ----------------------------------------------------------------------

TEST(Loading, OutcomesAndTheAccountActionLine) {
  Store s;
  test_support::LogCapture log("info");
  EXPECT_EQ(load_session_state(s.store, s.clock, "session_get").outcome, SessionLoad::Outcome::missing);
  EXPECT_TRUE(
      log.contains("event=session.credentials_load trigger=session_get outcome=missing reason=none "
                   "status_class=signed_out duration_ms=0 source=keychain session_age_bucket=unknown"));
  // An index naming a profile whose item is gone: missing, index kept.
  ASSERT_TRUE(s.store.write_session_profiles(SessionProfiles{"gone", std::nullopt}));
  EXPECT_EQ(load_session_state(s.store, s.clock, "t").outcome, SessionLoad::Outcome::missing);
  EXPECT_EQ(s.store.read_session_profiles().active, "gone");

  const std::string key = profile_key("u");
  ASSERT_TRUE(s.store.write_session_profiles(SessionProfiles{key, std::nullopt}));
  StoredSessions both = StoredSessions::from_session(session("u", "org_1"));
  both.unscoped = session("u", std::nullopt);
  for (const std::string& text :
       {to_json(both), to_json(StoredSessions::from_session(session("u", "o"))) + " x"}) {
    ASSERT_TRUE(s.store.items().write_item(s.store.profile_item(key), text));
    EXPECT_EQ(load_session_state(s.store, s.clock, "t").outcome, SessionLoad::Outcome::corrupt);
    EXPECT_EQ(s.store.items().read_item(s.store.profile_item(key)).value(), text);  // kept as it is
  }
  EXPECT_TRUE(log.contains("outcome=failure reason=credentials_corrupt status_class=terminal"));

  // One StoredSession with an organisation loads focused on it.
  ASSERT_TRUE(s.store.items().write_item(s.store.profile_item(key), to_json(session("u", "org_9"))));
  const SessionLoad load = load_session_state(s.store, s.clock, "t");
  ASSERT_EQ(load.outcome, SessionLoad::Outcome::loaded);
  EXPECT_EQ(load.sessions.focused_org, "org_9");
  EXPECT_FALSE(load.sessions.unscoped);
  EXPECT_EQ(s.store.items().read_item(s.store.profile_item(key)).value(), to_json(load.sessions));

  // The active item written by another user: unavailable.
  const CredentialStore foreign(s.dir / "keychain", "com.rovuvirod.RovuvirodDesktop",
                                Scope{s.scope.key_file, "1001", "machine-a"});
  ASSERT_TRUE(foreign.write_item(s.store.profile_item(key), to_json(load.sessions)));
  EXPECT_EQ(load_session_state(s.store, s.clock, "t").outcome, SessionLoad::Outcome::unavailable);
  EXPECT_TRUE(log.contains("reason=credential_store_unavailable status_class=retryable"));
}

TEST(Status, PublishesOnlyChangesAndDerivesTheCloudTeamFlag) {
  StatusCell cell;
  int changes = 0;
  cell.set_on_change([&] { ++changes; });
  EXPECT_TRUE(cell.publish(signed_out_status()));
  EXPECT_FALSE(cell.publish(signed_out_status()));
  StoredSessions s = StoredSessions::from_session(session("u", "org_b"));
  s.sessions.emplace("org_a", session("u", "org_a", 1700000000, R"(,"urn:rovuvirod:cloud_team":"true")"));
  SessionStatus status = derive_session_status(s);
  EXPECT_EQ(status.account_id, "u");
  EXPECT_EQ(status.organization_id, "org_b");
  EXPECT_TRUE(status.flag);
  EXPECT_TRUE(cell.publish(status));
  EXPECT_FALSE(cell.publish(status));
  status.flag = false;
  EXPECT_TRUE(cell.publish(status));
  status.email = "other@example.com";
  EXPECT_TRUE(cell.publish(status));
  EXPECT_EQ(changes, 4);
  for (const auto& [claim, flag] : std::vector<std::pair<std::string, bool>>{
           {"true", true}, {"\"true\"", true}, {"\"True\"", false}, {"1", false}, {"false", false}})
    EXPECT_EQ(token_has_cloud_team(token(R"({"exp":1,"urn:rovuvirod:cloud_team":)" + claim + "}")), flag)
        << claim;
}

TEST(View, OrganizationHueAndPlanFromClaims) {
  auto view_of = [](std::string extra, std::optional<std::string> org = "org_1") {
    return page_status_json(session_view(StoredSessions::from_session(session("u", org, 1700000000, extra))));
  };
  EXPECT_EQ(
      view_of(""),
      R"({"status":"signed_in","user":{"id":"u","email":"u@example.com","firstName":null,"lastName":null,)"
      R"("profilePictureUrl":null},"organizationId":"org_1","organization":null,"planClaim":null})");
  EXPECT_EQ(view_of(R"(,"urn:rovuvirod:org_name":" ")"), view_of(""));
  const std::string named =
      view_of(R"(,"org_id":"other","urn:rovuvirod:org_name":"Acme","urn:rovuvirod:plan":"")");
  EXPECT_NE(named.find(R"("organization":{"id":"org_1","name":"Acme","picture":null},"planClaim":""})"),
            std::string::npos)
      << named;
  EXPECT_NE(view_of(R"(,"urn:rovuvirod:org_name":"A")", std::nullopt).find(R"("organization":null)"),
            std::string::npos);
  const std::pair<std::string_view, std::string_view> hues[] = {
      {"359", R"("hue":359)"}, {R"("007")", R"("hue":7)"}, {"360", ""}, {R"("360")", ""},
      {R"("+12")", ""},        {R"("1000")", ""},          {"-1", ""},  {"12.5", ""}};
  for (const auto& [claim, expected] : hues) {
    const std::string json =
        view_of(R"(,"urn:rovuvirod:org_name":"A","urn:rovuvirod:org_hue":)" + std::string(claim));
    if (expected.empty())
      EXPECT_EQ(json.find("hue"), std::string::npos) << claim;
    else
      EXPECT_NE(json.find(expected), std::string::npos) << claim;
  }
  EXPECT_EQ(page_status_json(SessionView{}), R"({"status":"signed_out"})");
  EXPECT_EQ(unavailable_json(AuthErrorKind::credentials_corrupt),
            R"({"status":"unavailable","reason":"credentials_corrupt"})");
}

TEST(AgeBuckets, EdgesCountSubSeconds) {
  using namespace std::chrono;
  const auto login = sys_days(2024y / 1 / 1);
  const std::pair<nanoseconds, std::string_view> cases[] = {{-seconds(1), "under_1d"},
                                                            {hours(24) - nanoseconds(1), "under_1d"},
                                                            {hours(24), "under_7d"},
                                                            {hours(24 * 7), "under_30d"},
                                                            {hours(24 * 30) - nanoseconds(1), "under_30d"},
                                                            {hours(24 * 30), "at_least_30d"}};
  for (const auto& [age, bucket] : cases)
    EXPECT_EQ(session_age_bucket("2024-01-01T00:00:00Z", login + age), bucket) << age.count();
  EXPECT_EQ(session_age_bucket("not a time", login), "unknown");
  EXPECT_EQ(current_session_age_bucket(StoredSessions{}, login), "unknown");
}

// --- Clearing and the adoption declines --------------------------------------------------------------

TEST(Declines, ReadTrimsAndRemoveWritesWhatRemains) {
  test_support::TempDir dir;
  ASSERT_TRUE(platform::file::write_file_atomic(dir / "profile-adoption-declined", "a1\n\n  b2 \r\na1\n"));
  EXPECT_EQ(read_declined_adoptions(dir.path()), (std::vector<std::string>{"a1", "b2", "a1"}));
  ASSERT_TRUE(write_declined_adoptions(dir.path(),
                                       remove_declined_adoption(read_declined_adoptions(dir.path()), "a1")));
  EXPECT_EQ(platform::file::read_file(dir / "profile-adoption-declined", 100).value(), "b2\n");
  ASSERT_TRUE(write_declined_adoptions(dir.path(), {}));
  EXPECT_EQ(platform::file::read_file(dir / "profile-adoption-declined", 100).value(), "");
  EXPECT_TRUE(read_declined_adoptions(dir / "missing").empty());
}

TEST(Clearing, DeletesTheActiveItemAndItsDecline) {
  Store s;
  test_support::LogCapture log("info");
  ASSERT_TRUE(clear_credentials(s.store, s.clock, "session_rejected", std::nullopt));  // nothing active
  const auto sessions = StoredSessions::from_session(session("u", "org_1"));
  ASSERT_TRUE(s.store.save_sessions(sessions));
  const std::string key = profile_key("u");
  ASSERT_TRUE(write_declined_adoptions(s.dir.path(), {key, "other"}));
  ASSERT_TRUE(clear_credentials(s.store, s.clock, "session_rejected", s.dir.path()));
  EXPECT_EQ(s.store.read_session_profiles().active, std::nullopt);
  EXPECT_EQ(s.store.items().read_item(s.store.profile_item(key)).value(), std::nullopt);
  EXPECT_EQ(read_declined_adoptions(s.dir.path()), std::vector<std::string>{"other"});
  EXPECT_TRUE(
      log.contains("event=session.credentials_clear trigger=session_rejected outcome=success reason=none "
                   "status_class=signed_out"));
  // An active profile whose item is already gone fails and keeps the index.
  ASSERT_TRUE(s.store.write_session_profiles(SessionProfiles{key, std::nullopt}));
  EXPECT_EQ(clear_credentials(s.store, s.clock, "t", std::nullopt).error(),
            AuthErrorKind::credential_store_unavailable);
  EXPECT_EQ(s.store.read_session_profiles().active, key);
}

// --- The identity service's refusals -----------------------------------------------------------------

TEST(Refusals, MapToCodes) {
  struct Case {
    int status;
    std::string_view body;
    AuthErrorKind kind;
  };
  const Case cases[] = {
      {400, R"({"error":"invalid_grant"})", AuthErrorKind::session_rejected},
      {400, R"({"error":"invalid_grant","code":"sso_required"})",
       AuthErrorKind::organization_sign_in_required},
      {403, R"({"code":"organization_authentication_methods_required"})",
       AuthErrorKind::organization_sign_in_required},
      {403, R"({"code":"organization_not_authorized"})", AuthErrorKind::organization_not_authorized},
      {503, "anything", AuthErrorKind::service_unavailable},
      {429, R"({"error":"invalid_grant"})", AuthErrorKind::service_unavailable},
      {404, "<html>", AuthErrorKind::protocol_error},
      {400, R"({"error":"invalid_request"})", AuthErrorKind::protocol_error},
      {302, R"({"error":"invalid_grant"})", AuthErrorKind::protocol_error},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_kind(c.status, c.body), c.kind) << c.status << " " << c.body;
}

TEST(Refusals, AuthenticateAnswerForm) {
  EXPECT_FALSE(parse_authenticate_response(R"({"user":{"id":"u"}})"));
  EXPECT_FALSE(parse_authenticate_response(R"({"user":null,"access_token":"a"})"));
  const auto no_user = parse_authenticate_response(R"( {"access_token":"a","refresh_token":null,"x":[1]} )");
  ASSERT_TRUE(no_user);
  EXPECT_FALSE(no_user->user || no_user->refresh_token);
  EXPECT_FALSE(parse_authenticate_response(R"({"access_token":"a"} {})"));
}

}  // namespace
}  // namespace rovuvirod::desktop::auth
