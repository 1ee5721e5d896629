#include "rovuvirod/platform/registry.h"

#include <gtest/gtest.h>

#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::platform::registry {
namespace {

constexpr std::string_view kRun = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

TEST(Registry, KeysAreMadeOnlyOnRequestAndNamesIgnoreCase) {
  test_support::TempDir dir;
  FileRegistry reg(dir.path());
  EXPECT_FALSE(reg.key_exists(Hive::current_user, kRun));
  EXPECT_EQ(reg.set(Hive::current_user, kRun, "Rovuvirod", Value::text("x"), false).error().kind,
            common::ErrorKind::not_found);
  ASSERT_TRUE(
      reg.set(Hive::current_user, kRun, "Rovuvirod", Value::text("\"/opt/r d/app\" --background"), true));
  EXPECT_TRUE(reg.key_exists(Hive::current_user, R"(software\microsoft\windows\currentversion\run)"));
  const Value v = reg.get(Hive::current_user, kRun, "ROVUVIROD").value();
  EXPECT_EQ(v.type, Value::Type::sz);
  EXPECT_EQ(v.as_text(), "\"/opt/r d/app\" --background");
  EXPECT_EQ(v.data.size() % 2, 0u);
  EXPECT_EQ(v.data.back(), 0);
  EXPECT_EQ(reg.get(Hive::current_user, kRun, "Other").error().kind, common::ErrorKind::not_found);
  ASSERT_TRUE(reg.remove(Hive::current_user, kRun, "rovuvirod"));
  EXPECT_EQ(reg.remove(Hive::current_user, kRun, "rovuvirod").error().kind, common::ErrorKind::not_found);
}

TEST(Registry, MachineHiveIsReadOnlyToTheUser) {
  test_support::TempDir dir;
  FileRegistry seed(dir.path(), true);
  ASSERT_TRUE(seed.set(Hive::local_machine, kRun, "Rovuvirod", Value::text("x"), true));
  FileRegistry reg(dir.path());
  EXPECT_EQ(reg.get(Hive::local_machine, kRun, "Rovuvirod").value().as_text(), "x");
  EXPECT_EQ(reg.remove(Hive::local_machine, kRun, "Rovuvirod").error().kind,
            common::ErrorKind::permission_denied);
  EXPECT_EQ(reg.set(Hive::local_machine, kRun, "R", Value::text("y"), true).error().kind,
            common::ErrorKind::permission_denied);
}

TEST(Registry, TextStopsAtNulAndKeepsEveryPlane) {
  const Value v = Value::text("a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(v.as_text(), "a\xC3\xA9\xF0\x9F\x98\x80");
  Value with_nul = Value::text("ab");
  with_nul.data.insert(with_nul.data.begin() + 2, {0, 0, 'z', 0});
  EXPECT_EQ(with_nul.as_text(), "a");
  Value lone;
  lone.data = {0x00, 0xD8, 'x', 0};  // a lone high surrogate
  EXPECT_EQ(lone.as_text(), "\xEF\xBF\xBDx");
  test_support::TempDir dir;
  FileRegistry reg(dir.path());
  // A name cannot climb out of its key.
  ASSERT_TRUE(reg.set(Hive::current_user, "K", "../../escape", Value::text("v"), true));
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.value"));
  EXPECT_EQ(reg.get(Hive::current_user, "K", "../../escape").value().as_text(), "v");
}

}  // namespace
}  // namespace rovuvirod::platform::registry
