/*
 * Runs a private dbus-daemon as a child process and answers firewalld's port calls on it from a
 * thread with its own GLib loop. FirewallD::start writes the bus configuration, reads the address
 * the daemon prints, then waits until the thread has connected and, when serving, registered its
 * objects and asked for the bus name. From then on GDBus passes calls through on_call to
 * State::answer, which logs them and changes one of two port sets. The accessors read that state
 * under the same mutex. Destroying State quits the loop, joins the thread, ends the daemon and
 * removes the folder, in that order.
 */
#include "rovuvirod/testing/firewalld.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace rovuvirod::test_firewalld {
namespace {

// Serves both as the bus name to own and as the prefix that describe strips from interface names.
constexpr std::string_view kIface = "org.fedoraproject.FirewallD1";
constexpr const char* kZone = "public";
// getZoneByName hands out this path and start registers kZoneXml on it, so the two have to stay
// the same.
constexpr const char* kZonePath = "/org/fedoraproject/FirewallD1/config/zone/3";

constexpr const char* kRootXml = R"(<node>
  <interface name="org.fedoraproject.FirewallD1">
    <method name="getDefaultZone"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.fedoraproject.FirewallD1.zone">
    <method name="addPort">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="i" direction="in"/><arg type="s" direction="out"/>
    </method>
    <method name="removePort">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="out"/>
    </method>
    <method name="queryPort">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="b" direction="out"/>
    </method>
  </interface>
</node>)";
constexpr const char* kConfigXml = R"(<node>
  <interface name="org.fedoraproject.FirewallD1.config">
    <method name="getZoneByName"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
  </interface>
</node>)";
// The permanent methods take no zone argument, since the object's path already picks the zone.
constexpr const char* kZoneXml = R"(<node>
  <interface name="org.fedoraproject.FirewallD1.config.zone">
    <method name="addPort"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
    <method name="removePort"><arg type="s" direction="in"/><arg type="s" direction="in"/></method>
    <method name="queryPort">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="b" direction="out"/>
    </method>
  </interface>
</node>)";

// Turns a call into its log text: addPort on the config.zone interface with "47810" and "tcp"
// becomes "config.zone.addPort(47810, tcp)".
std::string describe(const gchar* iface, const gchar* method, GVariant* params) {
  std::string name(iface);
  // The + 1 skips the dot after the prefix. The root interface is exactly as long as the prefix
  // and gets none, hence "getDefaultZone()".
  name = name.size() > kIface.size() ? name.substr(kIface.size() + 1) + "." : "";
  std::string out = name + method + "(";
  for (gsize i = 0; params && i < g_variant_n_children(params); ++i) {
    GVariant* v = g_variant_get_child_value(params, i);
    if (i) out += ", ";
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
      out += g_variant_get_string(v, nullptr);
    else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32))
      out += std::to_string(g_variant_get_int32(v));
    // g_variant_get_child_value returns a new reference, which has to be released for each
    // argument.
    g_variant_unref(v);
  }
  return out + ")";
}

}  // namespace

struct FirewallD::State {
  std::filesystem::path dir;
  std::string address;
  GSubprocess* daemon = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  // Guards the four members below, which the loop thread and the test's threads share. The members
  // above are set before the loop thread starts and need no lock.
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  std::set<std::string> runtime, permanent;
  bool refuse = false;

  // Also cleans up after a start that failed halfway: members it did not reach are still null or
  // empty, and their step is skipped.
  ~State() {
    if (loop) {
      // Quit from inside the loop, which may not be running yet.
      g_main_context_invoke(
          context,
          [](gpointer l) {
            // g_main_loop_run marks the loop as running on entry, so a direct quit before that
            // would be lost and the join below would hang. A source queued on the context waits
            // for the loop.
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return gboolean(G_SOURCE_REMOVE);
          },
          loop);
      if (thread.joinable()) thread.join();
      g_main_loop_unref(loop);
    }
    if (context) g_main_context_unref(context);
    if (daemon) {
      g_subprocess_force_exit(daemon);
      // Waits for the process to be gone before the folder with its socket is removed.
      g_subprocess_wait(daemon, nullptr, nullptr);
      g_object_unref(daemon);
    }
    // With an error_code, remove_all reports a failed removal instead of throwing out of the
    // destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }

  // Runs on the loop thread. Each path replies exactly once, and the reply functions consume
  // `call`, so nothing may use it afterwards. Logging comes first, so failed and refused calls are
  // recorded too.
  void answer(const gchar* iface, const gchar* method, GVariant* params, GDBusMethodInvocation* call) {
    std::lock_guard lock(mutex);
    calls.push_back(describe(iface, method, params));
    const std::string_view i(iface), m(method);
    auto fail = [&](const char* name, std::string text) {
      g_dbus_method_invocation_return_dbus_error(call, name, text.c_str());
    };
    // Unknown zones and port conflicts share one D-Bus error name; a caller tells them apart by
    // the code that starts the message.
    auto exception = [&](std::string text) {
      fail("org.fedoraproject.FirewallD1.Exception", std::move(text));
    };
    if (m == "getDefaultZone")
      return g_dbus_method_invocation_return_value(call, g_variant_new("(s)", kZone));
    if (m == "getZoneByName") {
      const gchar* zone = nullptr;
      // "&s" borrows the string from `params`, so it is not freed and must not outlive the call.
      g_variant_get(params, "(&s)", &zone);
      if (std::string_view(zone) != kZone) return exception(std::string("INVALID_ZONE: ") + zone);
      return g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kZonePath));
    }
    // Both zone interfaces use the same method names, so the interface decides the argument layout
    // and which set is changed.
    const bool runtime_zone = i == "org.fedoraproject.FirewallD1.zone";
    const gchar* zone = kZone;
    const gchar* port = nullptr;
    const gchar* protocol = nullptr;
    if (runtime_zone) {
      if (m == "addPort") {
        // The format has to match the whole tuple, so the timeout is read although the port then
        // stays until it is removed.
        gint32 timeout = 0;
        g_variant_get(params, "(&s&s&si)", &zone, &port, &protocol, &timeout);
      } else {
        g_variant_get(params, "(&s&s&s)", &zone, &port, &protocol);
      }
      if (std::string_view(zone) != kZone) return exception(std::string("INVALID_ZONE: ") + zone);
    } else {
      g_variant_get(params, "(&s&s)", &port, &protocol);
    }
    std::set<std::string>& ports = runtime_zone ? runtime : permanent;
    // Sets hold "47810/tcp", while error messages spell the same port "47810:tcp".
    const std::string entry = std::string(port) + "/" + protocol;
    const std::string spec = std::string(port) + ":" + protocol;
    // Answered ahead of the refusal check, so queries keep working while changes are refused.
    if (m == "queryPort")
      return g_dbus_method_invocation_return_value(call, g_variant_new("(b)", ports.contains(entry)));
    if (refuse)
      return fail("org.fedoraproject.FirewallD1.NotAuthorizedException",
                  "NOT_AUTHORIZED: org.fedoraproject.FirewallD1.config");
    // GDBus turns away methods the XML does not declare, so the else branch is removePort. insert
    // and erase double as the presence test, and a failing call leaves the set as it was.
    if (m == "addPort") {
      if (!ports.insert(entry).second)
        return exception("ALREADY_ENABLED: '" + spec + "' already in '" + kZone + "'");
    } else if (ports.erase(entry) == 0) {
      return exception("NOT_ENABLED: '" + spec + "' not in '" + kZone + "'");
    }
    // The reply has to fit the declared signature: a string at run time, nothing for the permanent
    // methods.
    g_dbus_method_invocation_return_value(call, runtime_zone ? g_variant_new("(s)", kZone) : nullptr);
  }
};

namespace {

// `user` is the State given at registration; it stays alive because its destructor joins the loop
// thread first.
void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer user) {
  static_cast<FirewallD::State*>(user)->answer(iface, method, params, call);
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// Registers each interface of `xml` at `path` and returns an empty string on success. The loop
// stops at the first problem, so `error` is not set twice.
std::string register_node(GDBusConnection* bus, const char* path, const char* xml, FirewallD::State* state) {
  GError* error = nullptr;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, &error);
  std::string problem;
  for (GDBusInterfaceInfo** i = node ? node->interfaces : nullptr; i && *i && problem.empty(); ++i)
    if (!g_dbus_connection_register_object(bus, path, *i, &kVTable, state, nullptr, &error))
      problem = error ? error->message : "not registered";
  if (!node) problem = error ? error->message : "bad introspection";
  if (error) g_error_free(error);
  // GDBus holds its own reference to each registered interface, so the parsed node can go.
  if (node) g_dbus_node_info_unref(node);
  return problem;
}

}  // namespace

common::Result<std::unique_ptr<FirewallD>> FirewallD::start(bool serve) {
  std::unique_ptr<FirewallD> self(new FirewallD());
  self->state_ = std::make_unique<State>();
  State& s = *self->state_;
  // mkdtemp overwrites the six X's in place, which is why it gets the string's own buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "firewalld-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return common::fail(common::ErrorKind::io, "no temporary folder");
  s.dir = tmpl;
  // The unnamed stream closes at the end of this statement, so the file is complete before the
  // daemon reads it.
  std::ofstream(s.dir / "bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>system</type>\n"
         "  <listen>unix:path="
      << (s.dir / "system_bus_socket").string()
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
         "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  const std::string config = "--config-file=" + (s.dir / "bus.conf").string();
  // --nofork keeps the daemon our direct child, so that ending the subprocess ends the bus itself.
  const gchar* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--print-address=1", nullptr};
  GError* error = nullptr;
  s.daemon = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
  if (!s.daemon) {
    std::string text = error ? error->message : "dbus-daemon did not start";
    if (error) g_error_free(error);
    return common::fail(common::ErrorKind::unavailable, text);
  }
  GDataInputStream* out = g_data_input_stream_new(g_subprocess_get_stdout_pipe(s.daemon));
  // Blocks until the daemon prints a line. If it exits first, the pipe ends, the result is null
  // and the address stays empty, which is checked below.
  if (gchar* line = g_data_input_stream_read_line(out, nullptr, nullptr, nullptr)) {
    s.address = line;
    g_free(line);
  }
  g_object_unref(out);
  if (s.address.empty()) return common::fail(common::ErrorKind::unavailable, "dbus-daemon gave no address");

  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::promise<std::string> ready;
  auto started = ready.get_future();
  // `ready` lives on start's stack, which is valid because start waits for set_value, the thread's
  // last use of it. `s` is on the heap and does not move when `self` is returned.
  s.thread = std::thread([&s, serve, &ready] {
    // GDBus delivers calls to the context that is the thread's default at registration, so this
    // has to come first.
    g_main_context_push_thread_default(s.context);
    GError* e = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        s.address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    std::string problem = bus ? "" : (e ? e->message : "no connection");
    if (e) g_clear_error(&e);
    if (bus && serve) {
      for (auto [path, xml] :
           {std::pair{"/org/fedoraproject/FirewallD1", kRootXml},
            std::pair{"/org/fedoraproject/FirewallD1/config", kConfigXml}, std::pair{kZonePath, kZoneXml}})
        if (problem.empty()) problem = register_node(bus, path, xml, &s);
      // Asked for after the objects are registered, so a client that sees the name also finds
      // them.
      GVariant* owned = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", std::string(kIface).c_str(), 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
      if (owned) g_variant_unref(owned);
      if (!owned && problem.empty()) problem = e ? e->message : "name not owned";
      if (e) g_clear_error(&e);
    }
    ready.set_value(problem);
    // Runs even after a problem: start then returns a failure, which destroys State and so quits
    // this loop.
    g_main_loop_run(s.loop);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(s.context);
  });
  if (std::string problem = started.get(); !problem.empty())
    return common::fail(common::ErrorKind::unavailable, problem);
  return self;
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
FirewallD::~FirewallD() = default;

// Needs no lock, as the address does not change once the loop thread exists.
const std::string& FirewallD::address() const {
  return state_->address;
}

std::vector<std::string> FirewallD::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::set<std::string> FirewallD::runtime_ports() const {
  std::lock_guard lock(state_->mutex);
  return state_->runtime;
}

std::set<std::string> FirewallD::permanent_ports() const {
  std::lock_guard lock(state_->mutex);
  return state_->permanent;
}

// An answer in progress holds the mutex, so the switch takes effect between calls, never within
// one.
void FirewallD::refuse_changes(bool refuse) {
  std::lock_guard lock(state_->mutex);
  state_->refuse = refuse;
}

}  // namespace rovuvirod::test_firewalld
