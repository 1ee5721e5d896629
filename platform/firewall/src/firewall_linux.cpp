// firewalld over D-Bus, ufw by its program, and the probe that picks one.
#include <gio/gio.h>

#include <fmt/format.h>

#include <utility>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/platform/file.h"
#include "rovuvirod/platform/firewall.h"

namespace rovuvirod::platform::firewall {
namespace {

// Serves both as the bus name to call and as the interface that has getDefaultZone.
constexpr const char* kFirewallD = "org.fedoraproject.FirewallD1";
constexpr const char* kFirewallDPath = "/org/fedoraproject/FirewallD1";
constexpr const char* kConfigPath = "/org/fedoraproject/FirewallD1/config";
// Ten seconds for each call, not for a whole change. A call that times out got no answer, so it
// ends as not_run.
constexpr int kCallTimeoutMs = 10000;

// Owns one GLib reference and drops it on destruction. Declaring the moves removes the copies, so
// a reference can't be released twice.
template <class T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  // Takes over the caller's reference without adding one, which fits calls that return a new
  // reference.
  explicit GRef(T* v) : p(v) {}
  GRef(GRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  GRef& operator=(GRef&& o) noexcept {
    // The swap hands the old pointer to the source, whose destructor releases it later.
    std::swap(p, o.p);
    return *this;
  }
  ~GRef() {
    // GVariant is not a GObject and has its own reference count, so it needs its own unref.
    if constexpr (std::is_same_v<T, GVariant>) {
      if (p) g_variant_unref(p);
    } else {
      if (p) g_object_unref(p);
    }
  }
};

// A failed call: whether firewalld answered it (with its refusal) or it never arrived.
struct CallError {
  bool answered = false;
  std::string message;
};
using Reply = common::Expected<GRef<GVariant>, CallError>;

// Consumes the error: it is freed here and callers must not touch it again. A null error gives an
// unanswered "no answer".
CallError take(GError* error) {
  CallError e{error && g_dbus_error_is_remote_error(error), error ? error->message : "no answer"};
  if (error) {
    if (e.answered) {
      // GLib puts "GDBus.Error:<error name>: " before a remote message. With that prefix left on,
      // the comparison in already() would never match firewalld's leading word.
      g_dbus_error_strip_remote_error(error);
      e.message = error->message;
    }
    g_error_free(error);
  }
  return e;
}

common::Expected<GRef<GDBusConnection>, CallError> connect(const std::string& address) {
  GError* error = nullptr;
  // An empty address yields the process's shared system bus connection, a given one opens a
  // connection of its own. The latter needs both flags: one to authenticate as a client, the other
  // to register with the bus before calls can go out. Either way the caller holds one reference.
  GDBusConnection* bus = address.empty()
                             ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
                             : g_dbus_connection_new_for_address_sync(
                                   address.c_str(),
                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                   nullptr, nullptr, &error);
  if (!bus) return std::unexpected(take(error));
  return GRef<GDBusConnection>(bus);
}

// Never starts the service: a firewall the user left off stays off.
Reply call(GDBusConnection* bus, const char* name, const char* path, const char* iface, const char* method,
           GVariant* params, const GVariantType* reply_type) {
  GError* error = nullptr;
  // The call takes over the floating params, so callers never unref what they pass. A reply whose
  // type differs from reply_type comes back as an error, which lets callers unpack without
  // checking again.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, iface, method, params, reply_type,
                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
  if (!reply) return std::unexpected(take(error));
  return GRef<GVariant>(reply);
}

Change refused(const CallError& e) {
  return {e.answered ? Change::Kind::failed : Change::Kind::not_run, "firewalld: " + e.message};
}

// firewalld's own word for a change that was made before.
bool already(const CallError& e, std::string_view word) {
  // A prefix match, because the word may be followed by details. An error that never came from the
  // bus doesn't count, whatever its text.
  return e.answered && e.message.starts_with(word);
}

class FirewallD {
 public:
  explicit FirewallD(GDBusConnection* bus) : bus_(bus) {}

  static bool running(GDBusConnection* bus) {
    // Asks the bus itself rather than firewalld. If the question fails, owned stays FALSE and
    // firewalld is taken as not running.
    auto r = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", kFirewallD), G_VARIANT_TYPE("(b)"));
    gboolean owned = FALSE;
    if (r) g_variant_get(r->p, "(b)", &owned);
    return owned;
  }

  // Adds (or removes) the port in the default zone, at run time and in the
  // permanent configuration.
  Change change(const PeerRule& rule, bool add) {
    auto zone = default_zone();
    if (!zone) return refused(zone.error());
    const std::string port = std::to_string(rule.port);
    // The outcome that means the port already is as asked: ALREADY_ENABLED when adding,
    // NOT_ENABLED when removing.
    const char* word = add ? "ALREADY_ENABLED" : "NOT_ENABLED";
    // Run time comes first and takes effect at once. The last argument of addPort is a timeout in
    // seconds, and 0 keeps the port open without one; removePort has no such argument, hence the
    // shorter signature.
    auto now = add ? call(bus_, kFirewallD, kFirewallDPath, "org.fedoraproject.FirewallD1.zone", "addPort",
                          g_variant_new("(sssi)", zone->c_str(), port.c_str(), rule.protocol.c_str(), 0),
                          G_VARIANT_TYPE("(s)"))
                   : call(bus_, kFirewallD, kFirewallDPath, "org.fedoraproject.FirewallD1.zone", "removePort",
                          g_variant_new("(sss)", zone->c_str(), port.c_str(), rule.protocol.c_str()),
                          G_VARIANT_TYPE("(s)"));
    // An "already" answer must not end the change here, as the permanent configuration may still
    // lack the port.
    if (!now && !already(now.error(), word)) return refused(now.error());
    // The permanent side of a zone is an object of its own, whose path has to be looked up by the
    // zone's name.
    auto config = zone_config(*zone);
    if (!config) return refused(config.error());
    auto kept = call(bus_, kFirewallD, config->c_str(), "org.fedoraproject.FirewallD1.config.zone",
                     add ? "addPort" : "removePort",
                     g_variant_new("(ss)", port.c_str(), rule.protocol.c_str()), nullptr);
    // A refusal at this point leaves the run-time change in place. Calling again gets past that
    // half through its "already" answer and retries this one.
    if (!kept && !already(kept.error(), word)) return refused(kept.error());
    return {Change::Kind::done, {}};
  }

  // Looks at the permanent configuration of the default zone; the run-time state is not asked.
  common::Result<Presence> presence(const PeerRule& rule) {
    auto zone = default_zone();
    if (!zone) return fail(zone.error());
    auto config = zone_config(*zone);
    if (!config) return fail(config.error());
    const std::string port = std::to_string(rule.port);
    auto r = call(bus_, kFirewallD, config->c_str(), "org.fedoraproject.FirewallD1.config.zone", "queryPort",
                  g_variant_new("(ss)", port.c_str(), rule.protocol.c_str()), G_VARIANT_TYPE("(b)"));
    if (!r) return fail(r.error());
    gboolean present = FALSE;
    g_variant_get(r->p, "(b)", &present);
    return present ? Presence::present : Presence::absent;
  }

 private:
  static std::unexpected<common::Error> fail(const CallError& e) {
    // Answered or not, a failed query becomes the same error kind; just the message tells them
    // apart.
    return common::fail(common::ErrorKind::unavailable, "firewalld: " + e.message);
  }
  common::Expected<std::string, CallError> text_of(Reply r, const char* format) {
    if (!r) return std::unexpected(r.error());
    // The "&" in the format borrows the text from the reply instead of copying it. The std::string
    // must therefore be built before r goes out of scope.
    const gchar* text = nullptr;
    g_variant_get(r->p, format, &text);
    return std::string(text);
  }
  common::Expected<std::string, CallError> default_zone() {
    return text_of(
        call(bus_, kFirewallD, kFirewallDPath, kFirewallD, "getDefaultZone", nullptr, G_VARIANT_TYPE("(s)")),
        "(&s)");
  }
  common::Expected<std::string, CallError> zone_config(const std::string& zone) {
    return text_of(call(bus_, kFirewallD, kConfigPath, "org.fedoraproject.FirewallD1.config", "getZoneByName",
                        g_variant_new("(s)", zone.c_str()), G_VARIANT_TYPE("(o)")),
                   "(&o)");
  }
  // Borrowed: the caller's GRef must outlive this object.
  GDBusConnection* bus_;
};

class Linux final : public Firewall {
 public:
  explicit Linux(LinuxOptions o) : o_(std::move(o)) {}

  Which active() override {
    // firewalld wins when both are there. A bus that can't be reached is no error, it just leaves
    // ufw to be checked.
    if (auto bus = connect(o_.system_bus_address); bus && FirewallD::running(bus->p)) return Which::firewalld;
    return ufw_enabled() ? Which::ufw : Which::none;
  }

  common::Result<Presence> presence(const PeerRule& rule) override {
    auto bus = connect(o_.system_bus_address);
    // Each operation probes again instead of remembering active(), so a firewall switched on or
    // off in between is noticed.
    if (bus && FirewallD::running(bus->p)) return FirewallD(bus->p).presence(rule);
    // ufw keeps its rules where only root may read them.
    return ufw_enabled() ? Presence::unknown : Presence::absent;
  }

  Change allow(const PeerRule& rule) override { return change(rule, true); }
  Change remove(const PeerRule& rule) override { return change(rule, false); }

 private:
  Change change(const PeerRule& rule, bool add) {
    auto bus = connect(o_.system_bus_address);
    if (bus && FirewallD::running(bus->p)) return FirewallD(bus->p).change(rule, add);
    if (!ufw_enabled()) return {Change::Kind::done, {}};  // nothing filters inbound traffic
    // Port 47810 with tcp gives "47810/tcp". Allow and delete share this text, so the delete names
    // the same rule the allow made.
    const std::string spec = fmt::format("{}/{}", rule.port, rule.protocol);
    // --force keeps ufw from stopping to ask for confirmation.
    auto code = add ? o_.runner->run(o_.ufw, {"allow", spec})
                    : o_.runner->run(o_.ufw, {"--force", "delete", "allow", spec});
    if (!code) return {Change::Kind::not_run, code.error().message};
    if (*code != 0) return {Change::Kind::failed, fmt::format("ufw exited with {}", *code)};
    return {Change::Kind::done, {}};
  }

  // ufw is there and enabled ("ENABLED=yes" in its configuration, which
  // everyone may read).
  bool ufw_enabled() const {
    // A leftover configuration can still say ENABLED=yes after ufw is gone, so the program itself
    // must be there first.
    auto exe = file::path_info(o_.ufw);
    if (!exe || exe->kind != file::FileKind::regular) return false;
    auto conf = file::read_file(o_.ufw_conf, 1 << 16);
    if (!conf) return false;
    // A view into conf, which has to stay alive for the whole loop.
    std::string_view rest = *conf;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      // Without a final newline end is npos, and substr then takes all that is left; the next line
      // empties rest, which ends the loop.
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      // The '\r' covers files with Windows line ends.
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
      // The whole trimmed line must match. In "# comment\nENABLED=yes\n" the first line fails and
      // the second returns true, while "#ENABLED=yes" or a trailing remark would not count.
      if (line == "ENABLED=yes" || line == "ENABLED=\"yes\"" || line == "ENABLED='yes'") return true;
    }
    return false;
  }

  LinuxOptions o_;
};

}  // namespace

std::shared_ptr<Firewall> linux_firewall(LinuxOptions options) {
  return std::make_shared<Linux>(std::move(options));
}

std::shared_ptr<Firewall> system_firewall() {
  // The defaults: the system's own bus, ufw's fixed paths and the real process runner.
  return linux_firewall({});
}

}  // namespace rovuvirod::platform::firewall
