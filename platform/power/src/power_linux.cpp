/*
 * Asks logind over the system bus for an inhibitor and wraps the descriptor it returns in a hold,
 * whose destruction closes it. A failure at any step becomes an unavailable error.
 */
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include "rovuvirod/platform/power.h"

namespace rovuvirod::platform::power {
namespace {

class FdHold final : public AwakeHold {
 public:
  explicit FdHold(int fd) : fd_(fd) {}
  ~FdHold() override { ::close(fd_); }

 private:
  int fd_;
};

class LogindPower final : public Power {
 public:
  common::Result<std::unique_ptr<AwakeHold>> keep_awake(std::string_view who,
                                                        std::string_view reason) override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return refuse(error);
    GUnixFDList* fds = nullptr;
    // A string_view need not end in a null character, which g_variant_new needs.
    const std::string who_text(who);
    const std::string why_text(reason);
    // Blocks the caller for up to 5000 milliseconds.
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", who_text.c_str(), why_text.c_str(), "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) return refuse(error);
    // The reply carries a position in the descriptor list, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    // The list hands out a duplicate, so the hold's descriptor stays open after the list is
    // released.
    const int fd = fds ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fds) g_object_unref(fds);
    if (fd < 0) return refuse(error);
    return std::unique_ptr<AwakeHold>(new FdHold(fd));
  }

 private:
  static std::unexpected<common::Error> refuse(GError* error) {
    // The message is copied before the error that owns it is freed.
    std::string text = error ? error->message : "no answer";
    if (error) g_error_free(error);
    return common::fail(common::ErrorKind::unavailable, text);
  }
};

}  // namespace

std::shared_ptr<Power> system_power() {
  return std::make_shared<LogindPower>();
}

}  // namespace rovuvirod::platform::power
