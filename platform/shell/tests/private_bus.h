// A dbus-daemon of the test's own for the shell's D-Bus tests.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <string>

namespace rovuvirod::platform::shell::detail {

// A dbus-daemon of the test's own, ended with the test.
class PrivateBus {
 public:
  PrivateBus() {
    GError* error = nullptr;
    const gchar* argv[] = {"dbus-daemon", "--session", "--nofork", "--print-address=1", nullptr};
    process_ = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
    if (!process_) {
      if (error) g_error_free(error);
      return;
    }
    GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    if (gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr)) {
      address_ = line;
      g_free(line);
    }
    g_object_unref(out);
  }
  ~PrivateBus() {
    if (!process_) return;
    // Asked, not killed: the daemon then removes its socket from /tmp.
    g_subprocess_send_signal(process_, SIGTERM);
    g_subprocess_wait(process_, nullptr, nullptr);
    g_object_unref(process_);
  }
  const std::string& address() const { return address_; }

  GDBusConnection* connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

 private:
  GSubprocess* process_ = nullptr;
  std::string address_;
};

// Whether dbus-daemon can be started here.
inline bool have_dbus_daemon() {
  gchar* daemon = g_find_program_in_path("dbus-daemon");
  const bool found = daemon != nullptr;
  g_free(daemon);
  return found;
}

}  // namespace rovuvirod::platform::shell::detail
