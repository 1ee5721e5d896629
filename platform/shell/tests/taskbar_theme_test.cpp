// The taskbar theme over a private session bus, the test playing the
// settings portal.
#include "rovuvirod/platform/taskbar_theme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "private_bus.h"
#include "rovuvirod/testing/oracle.h"

namespace rovuvirod::platform::shell {
namespace {

using detail::PrivateBus;
using namespace std::chrono_literals;

// Both read methods are declared for both portal versions. on_call turns ReadOne away when playing
// the first version.
constexpr const char* kSettingsXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "</interface></node>";

// The portal: answers reads of "color-scheme" from `scheme` and announces
// changes. A first-version portal has only Read, its value wrapped twice.
class FakePortal {
 public:
  // Sets the portal up on a thread of its own, so it can answer while the test's thread blocks in
  // a read. The constructor waits for the outcome, and afterwards ok() tells whether the object
  // and the name are in place.
  FakePortal(const PrivateBus& bus, bool first_version) : first_version_(first_version) {
    std::promise<bool> started;
    thread_ = std::thread([&] {
      context_ = g_main_context_new();
      // Must come before connecting: calls to the registered object are dispatched to this
      // context, which the loop below runs.
      g_main_context_push_thread_default(context_);
      connection_ = bus.connect();
      bool ok = false;
      if (connection_) {
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kSettingsXml, nullptr);
        static const GDBusInterfaceVTable vtable{&FakePortal::on_call, nullptr, nullptr, {}};
        ok = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                               node->interfaces[0], &vtable, this, nullptr, nullptr) != 0;
        g_dbus_node_info_unref(node);
        // The name is requested after the object is registered, so whoever finds the name finds
        // the settings too. The call is synchronous, so the name has been dealt with before the
        // constructor returns.
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 0u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        ok = ok && reply;
        if (reply) g_variant_unref(reply);
      }
      // Made even without a connection, because the destructor quits it in either case.
      loop_ = g_main_loop_new(context_, FALSE);
      started.set_value(ok);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      if (connection_) g_object_unref(connection_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    ok_ = started.get_future().get();
  }
  ~FakePortal() {
    // Quitting through the context takes effect once the loop runs, so a portal destroyed right
    // after its start still ends. The thread releases the loop, connection and context itself, and
    // the join waits for that.
    g_main_context_invoke(
        context_,
        [](gpointer loop) { return g_main_loop_quit(static_cast<GMainLoop*>(loop)), G_SOURCE_REMOVE; },
        loop_);
    thread_.join();
  }
  bool ok() const { return ok_; }

  // Stores the value and announces it in `name_space`.
  void change(const char* name_space, const char* key, guint32 value) {
    // Only the theme's own key alters what reads return. The value is stored before the signal
    // goes out, so a reader woken by the signal gets the new one.
    if (std::string_view(key) == "color-scheme" &&
        std::string_view(name_space) == "org.freedesktop.appearance")
      scheme = value;
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged", g_variant_new("(ssv)", name_space, key, g_variant_new_uint32(value)), nullptr);
    // Hands the signal to the bus before returning, so changes reach it in the order the test
    // makes them.
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
  }

  // Atomic because the test's thread sets it while the portal's thread answers reads.
  std::atomic<guint32> scheme{0};
  std::atomic<int> reads{0};

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    const gchar* name_space = nullptr;
    const gchar* key = nullptr;
    g_variant_get(parameters, "(&s&s)", &name_space, &key);
    const bool known = std::string_view(name_space) == "org.freedesktop.appearance" &&
                       std::string_view(key) == "color-scheme";
    const bool read_one = std::string_view(method) == "ReadOne";
    // A first-version portal refuses ReadOne with an error, so the client has to fall back to Read
    // to get a value.
    if (!known || (read_one && self->first_version_)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "no");
      return;
    }
    ++self->reads;
    GVariant* value = g_variant_new_uint32(self->scheme.load());
    // Read wraps the number once more. With scheme 2, ReadOne returns a variant holding 2, and
    // Read a variant holding a variant holding 2.
    if (!read_one) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
  }

  bool first_version_;
  bool ok_ = false;
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Under CI the missing daemon is recorded as a failure before false is returned, so the caller's
// skip does not hide it.
bool bus_available() {
  if (detail::have_dbus_daemon()) return true;
  if (rovuvirod::test_support::running_under_ci()) ADD_FAILURE() << "dbus-daemon is missing";
  return false;
}

TEST(TaskbarThemeTest, ReadsTheColourSchemeFromBothPortalVersions) {
  if (!bus_available()) GTEST_SKIP() << "dbus-daemon is missing";
  for (bool first_version : {false, true}) {
    PrivateBus bus;
    FakePortal portal(bus, first_version);
    ASSERT_TRUE(portal.ok());
    auto watch = open_taskbar_theme(bus.address());
    ASSERT_TRUE(watch) << watch.error();
    // Only 2 means light. No preference (0), dark (1) and a value outside the known ones (7) all
    // count as not light.
    const std::pair<guint32, bool> cases[] = {{0, false}, {1, false}, {2, true}, {7, false}};
    for (const auto& [scheme, light] : cases) {
      // Set directly, with no signal sent, so the right answer shows that the theme is read from
      // the portal on each call and not remembered.
      portal.scheme = scheme;
      EXPECT_EQ((*watch)->uses_light_theme(), light) << scheme << " first version " << first_version;
    }
  }
}

TEST(TaskbarThemeTest, AChangeInTheNamespaceWakesTheWatchAndOthersDoNot) {
  if (!bus_available()) GTEST_SKIP() << "dbus-daemon is missing";
  PrivateBus bus;
  FakePortal portal(bus, false);
  ASSERT_TRUE(portal.ok());
  auto watch = open_taskbar_theme(bus.address());
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE((*watch)->uses_light_theme());

  // A change elsewhere, then one of the theme: the wait ends for the second.
  portal.change("org.gnome.desktop.interface", "clock-format", 1);
  portal.change("org.freedesktop.appearance", "color-scheme", 2);
  // Both signals were sent before this wait began. It returns true because the watch keeps a
  // change that arrives between its opening and the wait. An empty stop token cannot end it.
  ASSERT_TRUE((*watch)->wait_change(std::stop_token{}));
  EXPECT_TRUE((*watch)->uses_light_theme());

  // Only the other namespace changes now: the wait runs until it is stopped.
  portal.change("org.gnome.desktop.interface", "clock-format", 0);
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return (*watch)->wait_change(stop.get_token()); });
  // Still waiting after 300 ms, so the clock change did not end the wait.
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  // False tells a stopped wait from true, a change of the theme.
  EXPECT_FALSE(waited.get());
}

TEST(TaskbarThemeTest, TheWatchFailsWhenTheBusGoesAway) {
  if (!bus_available()) GTEST_SKIP() << "dbus-daemon is missing";
  // Held by pointer so that the bus can be ended in mid-test, while the portal and the watch are
  // still connected.
  auto bus = std::make_unique<PrivateBus>();
  auto portal = std::make_unique<FakePortal>(*bus, false);
  ASSERT_TRUE(portal->ok());
  auto watch = open_taskbar_theme(bus->address());
  ASSERT_TRUE(watch) << watch.error();
  // The empty stop token leaves the loss of the bus as the way out, and the wait must then report
  // false instead of hanging. Connections opened by address do not end the process when they
  // close, so the test outlives its bus.
  auto waited = std::async(std::launch::async, [&] { return (*watch)->wait_change(std::stop_token{}); });
  bus.reset();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  portal.reset();
}

TEST(TaskbarThemeTest, NoPortalOrNoBusIsAStatus) {
  if (!bus_available()) GTEST_SKIP() << "dbus-daemon is missing";
  PrivateBus bus;
  // The bus answers but nobody owns the portal's name. Opening already fails here with a non-zero
  // error, so a caller learns of it before waiting for changes.
  auto watch = open_taskbar_theme(bus.address());
  ASSERT_FALSE(watch);
  EXPECT_NE(watch.error(), 0);
  // With no bus at this address the connection itself fails, and that too comes back as an error
  // value.
  EXPECT_FALSE(open_taskbar_theme("unix:path=/nonexistent/bus"));
}

}  // namespace
}  // namespace rovuvirod::platform::shell
