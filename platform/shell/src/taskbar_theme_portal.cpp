/*
 * Reads the desktop's light or dark preference from the settings portal over D-Bus and waits for
 * it to change. open_taskbar_theme makes a connection bound to a new main context, checks that the
 * portal's name has an owner and hands both to PortalThemeWatch. The portal's signals are handled
 * while wait_change runs that context: the callbacks only set flags, which its loop then tests.
 * The value itself comes from a separate synchronous call, so a caller reads it again after a
 * successful wait.
 */
#include <gio/gio.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/taskbar_theme.h"

namespace rovuvirod::platform::shell {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr guint32 kPrefersLight = 2;
constexpr int kCallTimeoutMs = 5000;

// The session bus's address without ever autolaunching a bus.
std::string session_bus_address() {
  // A variable that is set but empty counts as unset. With only XDG_RUNTIME_DIR=/run/x the result
  // is unix:path=/run/x/bus if that path exists, else an empty string, which open_taskbar_theme
  // turns into ENOENT.
  if (const char* env = std::getenv("DBUS_SESSION_BUS_ADDRESS"); env && *env) return env;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    std::error_code ec;
    const auto socket = std::filesystem::path(runtime) / "bus";
    if (std::filesystem::exists(socket, ec)) return "unix:path=" + socket.string();
  }
  return {};
}

class PortalThemeWatch final : public ThemeWatch {
 public:
  // Takes over the caller's references to both objects; the destructor releases them.
  PortalThemeWatch(GDBusConnection* connection, GMainContext* context)
      : connection_(connection), context_(context) {
    // Signals are dispatched on the context that is the thread default when
    // subscribing: this watch's own, iterated only by wait_change.
    g_main_context_push_thread_default(context_);
    // kNamespace is matched against the signal's first argument. The key is not compared, so a
    // change to another key of this namespace also ends a wait.
    subscription_ = g_dbus_connection_signal_subscribe(connection_, nullptr, kSettings, "SettingChanged",
                                                       kPortalPath, kNamespace, G_DBUS_SIGNAL_FLAGS_NONE,
                                                       &PortalThemeWatch::on_changed, this, nullptr);
    closed_handler_ = g_signal_connect(connection_, "closed", G_CALLBACK(&PortalThemeWatch::on_closed), this);
    g_main_context_pop_thread_default(context_);
  }
  ~PortalThemeWatch() override {
    // Must come before the close below, which would otherwise emit "closed" into a watch that is
    // being destroyed.
    g_signal_handler_disconnect(connection_, closed_handler_);
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Pending callbacks hold no reference to this watch once unsubscribed;
    // drain them before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_unref(context_);
  }

  bool uses_light_theme() override {
    std::optional<guint32> scheme = read_scheme();
    return scheme && *scheme == kPrefersLight;
  }

  common::Status wait_change(std::stop_token stop) override {
    // Without this wakeup a stop request would go unnoticed while the iteration below blocks with
    // no signal arriving.
    std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_); });
    // Reading the flag also clears it, so several signals handled in one iteration give a single
    // return. A change is tested before stop and closure, so it is still reported when they
    // coincide.
    while (!changed_.exchange(false)) {
      if (stop.stop_requested()) return common::fail(common::ErrorKind::cancelled, "the watch was stopped");
      if (closed_) return common::fail(common::ErrorKind::unavailable, "the session bus went away");
      g_main_context_iteration(context_, TRUE);
    }
    return {};
  }

  // The stored value, or nothing when the portal does not answer with a number.
  std::optional<guint32> read_scheme() {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, kPortal, kPortalPath, kSettings, "ReadOne", g_variant_new("(ss)", kNamespace, kKey),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // Any failure leads to the second call, a timeout included, so one read can block for about 10
    // seconds (2 x 5000 ms). The error has to be cleared before it can be passed again.
    if (!reply) {
      // Portals of the first version only have Read, whose value comes
      // wrapped once more.
      g_clear_error(&error);
      reply = g_dbus_connection_call_sync(connection_, kPortal, kPortalPath, kSettings, "Read",
                                          g_variant_new("(ss)", kNamespace, kKey), G_VARIANT_TYPE("(v)"),
                                          G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    }
    if (!reply) {
      g_clear_error(&error);
      return std::nullopt;
    }
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    // ReadOne's reply leaves the bare number here and the loop does not run; Read's leaves a
    // variant around it, which takes one pass. Each inner value has its own reference, so the
    // outer one can be released first.
    while (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
      GVariant* inner = g_variant_get_variant(value);
      g_variant_unref(value);
      value = inner;
    }
    std::optional<guint32> scheme;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) scheme = g_variant_get_uint32(value);
    g_variant_unref(value);
    return scheme;
  }

 private:
  static void on_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                         gpointer self) {
    static_cast<PortalThemeWatch*>(self)->changed_ = true;
  }
  static void on_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<PortalThemeWatch*>(self)->closed_ = true;
  }

  GDBusConnection* connection_;
  GMainContext* context_;
  guint subscription_ = 0;
  gulong closed_handler_ = 0;
  std::atomic<bool> changed_{false};
  // Never reset: once the bus is gone, every later wait fails too, unless a change is still
  // flagged.
  std::atomic<bool> closed_{false};
};

}  // namespace

common::Expected<std::unique_ptr<ThemeWatch>, int> open_taskbar_theme(const std::string& bus_address) {
  const std::string address = bus_address.empty() ? session_bus_address() : bus_address;
  if (address.empty()) return std::unexpected(ENOENT);
  // The connection's own signals ("closed") reach the context that is the
  // thread default when it is made: the watch's.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_main_context_pop_thread_default(context);
  // Undoes whatever exists so far: with no connection only the context is released. The context is
  // drained first so that callbacks queued by the close do not stay behind in it.
  auto fail = [&](int status) {
    g_clear_error(&error);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_unref(context);
    return std::unexpected(status);
  };
  if (!connection) return fail(error ? error->code : EIO);
  // A lost bus has to surface as wait_change's "unavailable" result, not end the process.
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  // Without a portal there is nothing to watch: the key is "unavailable".
  GVariant* owner = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetNameOwner",
                                                g_variant_new("(s)", kPortal), G_VARIANT_TYPE("(s)"),
                                                G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!owner) return fail(error ? error->code : EIO);
  g_variant_unref(owner);
  // The watch owns the connection and context from here on, so fail must not run after this point.
  return std::make_unique<PortalThemeWatch>(connection, context);
}

}  // namespace rovuvirod::platform::shell
