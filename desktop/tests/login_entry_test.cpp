// The start preferences and the Run entry with its autostart mirror.
#include "session/login_entry.h"

#include <gtest/gtest.h>

#include "rovuvirod/platform/file.h"
#include "rovuvirod/testing/log_capture.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::desktop::login_entry {
namespace {

namespace reg = platform::registry;
namespace file = platform::file;

// Member order matters: the registry and the context are both built from dir, and the context
// holds a pointer to registry, so a Place has to stay where it was made. The executable path holds
// a space, so a command without quotes would split there.
struct Place {
  test_support::TempDir dir;
  reg::FileRegistry registry{dir / "registry"};
  Context c{&registry, dir / "config", dir / "autostart", "Rovuvirod", []() -> common::Result<std::string> {
              return std::string("/opt/Rovuvirod Desktop/rovuvirod-desktop");
            }};
  std::string run() { return registry.get(reg::Hive::current_user, kRunKey, "Rovuvirod").value().as_text(); }
  bool has_run() { return registry.get(reg::Hive::current_user, kRunKey, "Rovuvirod").has_value(); }
  std::string autostart() {
    return file::read_file(dir / "autostart" / "rovuvirod.desktop", 4096).value_or("<none>");
  }
  void pref(std::string_view name, std::string_view text) {
    ASSERT_TRUE(file::create_dirs(dir / "config"));
    ASSERT_TRUE(file::write_file_atomic(dir / "config" / name, text));
  }
};

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

constexpr std::string_view kPath = "\"/opt/Rovuvirod Desktop/rovuvirod-desktop\"";

TEST(LoginEntry, CommandFollowsThePreferencesWithTheQuotedPath) {
  struct Case {
    std::string_view start, stay;
    std::string command;
  };
  // Starting at login outranks staying available: with both on there is no --background. The
  // command is the quoted path, one space and the argument, so an empty argument still leaves the
  // space at the end.
  const Case cases[] = {
      {"1", "1", std::string(kPath) + " "},
      {"0", "1", std::string(kPath) + " --background"},
      {"1", "0", std::string(kPath) + " "},
  };
  for (const Case& k : cases) {
    Place p;
    p.pref(kStartAtLogin, k.start);
    p.pref(kStayAvailable, k.stay);
    ASSERT_TRUE(write_run_entry(p.c, false));
    EXPECT_EQ(p.run(), k.command);
    // The Exec line is expected without that trailing space; the newlines on both sides make the
    // match cover the whole line.
    EXPECT_NE(p.autostart().find("\nExec=" + std::string(trim_right(k.command)) + "\n"), std::string::npos)
        << p.autostart();
  }
}

TEST(LoginEntry, BothOffRemovesTheEntryAndItsMirror) {
  Place p;
  p.pref(kStartAtLogin, "1");
  ASSERT_TRUE(write_run_entry(p.c, false));
  // The stay preference was never written, and a missing one counts as off here, so clearing the
  // start preference turns both off.
  p.pref(kStartAtLogin, "0");
  ASSERT_TRUE(write_run_entry(p.c, false));
  EXPECT_FALSE(p.has_run());
  EXPECT_EQ(p.autostart(), "<none>");
  ASSERT_TRUE(write_run_entry(p.c, false));  // nothing there: nothing to do
}

TEST(LoginEntry, DisabledEntryStaysDisabledUnlessForced) {
  Place p;
  p.pref(kStartAtLogin, "1");
  reg::Value disabled;
  disabled.type = reg::Value::Type::binary;
  disabled.data = {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The values are written through a second registry object on the same directory, so the context
  // sees them only if its own registry reads them from there.
  reg::FileRegistry seed(p.dir / "registry");
  ASSERT_TRUE(seed.set(reg::Hive::current_user, kApprovedKey, "Rovuvirod", disabled, true));
  ASSERT_TRUE(seed.set(reg::Hive::current_user, kRunKey, "Rovuvirod",
                       reg::Value::text(std::string(kPath) + " "), true));
  EXPECT_FALSE(read_run_entry(p.c)->enabled);
  ASSERT_TRUE(write_run_entry(p.c, false));
  EXPECT_FALSE(read_run_entry(p.c)->enabled);
  ASSERT_TRUE(write_run_entry(p.c, true));
  EXPECT_TRUE(read_run_entry(p.c)->enabled);
}

TEST(LoginEntry, StartAtLoginIsDerivedOnceFromAnEntry) {
  // A command that carries --background means start at login is off; the other two commands, one
  // of them empty, mean on. The answer is also stored in the preference file, which the second
  // check reads.
  for (const auto& [command, on] : std::vector<std::pair<std::string, bool>>{
           {"/old/path --background", false}, {"/old/path ", true}, {"", true}}) {
    Place p;
    ASSERT_TRUE(
        p.registry.set(reg::Hive::current_user, kRunKey, "Rovuvirod", reg::Value::text(command), true));
    EXPECT_EQ(start_at_login_enabled(p.c, read_run_entry(p.c)), on) << command;
    EXPECT_EQ(file::read_file(p.dir / "config" / kStartAtLogin, 10).value(), on ? "1" : "0");
  }
  Place none;
  EXPECT_FALSE(start_at_login_enabled(none.c, std::nullopt));
}

TEST(LoginEntry, PreferenceFilesReadOnlyTheDigitOne) {
  Place p;
  EXPECT_EQ(read_pref(p.c, kStayAvailable), std::nullopt);
  // Surrounding blanks and the line ending are ignored. Other text reads as false, which differs
  // from the nullopt of a missing file.
  p.pref(kStayAvailable, "  1 \r\n");
  EXPECT_EQ(read_pref(p.c, kStayAvailable), true);
  p.pref(kStayAvailable, "true");
  EXPECT_EQ(read_pref(p.c, kStayAvailable), false);
}

TEST(LoginEntry, StayAvailableTwiceChangesOnce) {
  Place p;
  test_support::LogCapture log("info");
  p.pref(kStartAtLogin, "0");
  set_stay_available(p.c, true);
  EXPECT_EQ(p.run(), std::string(kPath) + " --background");
  // The second identical call must add no log line, which is how the test sees that nothing was
  // changed again.
  const auto lines = log.messages().size();
  set_stay_available(p.c, true);
  EXPECT_EQ(log.messages().size(), lines);
  EXPECT_TRUE(log.contains("[login-entry] staying available: true"));
}

TEST(LoginEntry, ExecQuotingKeepsAPathOneArgument) {
  // Dollar, backtick, quote and backslash each get a backslash and % is doubled, while the
  // argument stays outside the quotes.
  EXPECT_EQ(desktop_exec("/a b/$x`y\"z\\w%u", "--background"), R"("/a b/\$x\`y\"z\\w%%u" --background)");
  EXPECT_EQ(command_line("/a b/c", ""), "\"/a b/c\" ");
}

}  // namespace
}  // namespace rovuvirod::desktop::login_entry
