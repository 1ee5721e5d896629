// The system's keep-awake hold: taken and released where logind answers on
// the system bus, refused with a reason where there is none.
#include "rovuvirod/platform/power.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace rovuvirod::platform::power {
namespace {

TEST(Power, HoldOrAReasonedRefusal) {
  auto power = system_power();
  auto hold = power->keep_awake("rovuvirod-test", "Rovuvirod indexing");
  if (std::filesystem::exists("/run/systemd/seats") &&
      std::filesystem::exists("/run/dbus/system_bus_socket")) {
    ASSERT_TRUE(hold) << hold.error().message;
    hold->reset();  // released
    EXPECT_TRUE(power->keep_awake("rovuvirod-test", "again"));
  } else {
    ASSERT_FALSE(hold);
    EXPECT_EQ(hold.error().kind, common::ErrorKind::unavailable);
    EXPECT_FALSE(hold.error().message.empty());
  }
}

}  // namespace
}  // namespace rovuvirod::platform::power
