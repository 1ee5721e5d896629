// The tray icon over D-Bus, against a private session bus: the test plays
// the panel (the watcher the item registers with, and the host that reads
// the item, lays out its menu and clicks).
#include "status_notifier.h"

#include "private_bus.h"
#include "rovuvirod/testing/oracle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace rovuvirod::platform::shell::detail {
namespace {

using namespace std::chrono_literals;

// The item on a thread and main context of its own, as the shell's main loop runs it.
class ItemThread {
 public:
  // Returns only after the thread has tried to start the item, so ok() is settled by then and the
  // captured bus reference is used while it is still valid. A failed connection or start shows as
  // ok() being false, not as a hang.
  explicit ItemThread(const PrivateBus& bus) : context_(g_main_context_new()) {
    std::promise<bool> started;
    thread_ = std::thread([&] {
      // GDBus delivers signals and method calls to the context that was the thread's default when
      // they were set up. Pushing it before connecting brings the item's callbacks to this thread.
      g_main_context_push_thread_default(context_);
      GDBusConnection* connection = bus.connect();
      if (connection) {
        auto item = StatusNotifier::start(
            connection,
            {[this](const std::string& id) { record("menu " + id); }, [this] { record("activate"); }});
        // Gives back the reference that connect() returned, whether or not the item started.
        g_object_unref(connection);
        if (item) item_ = std::move(*item);
      }
      // Made even when there is no item, because the destructor quits the loop in either case.
      loop_ = g_main_loop_new(context_, FALSE);
      started.set_value(item_ != nullptr);
      g_main_loop_run(loop_);
      // The item is destroyed on the thread that ran it, while its context is still the thread's
      // default.
      item_.reset();
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
    });
    ok_ = started.get_future().get();
  }
  ~ItemThread() {
    // The quit travels through the context, so it takes effect once the loop is running and cannot
    // be lost before that. The join follows, and only then is the context released, since the
    // thread uses it to its end.
    run([this] { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_context_unref(context_);
  }
  bool ok() const { return ok_; }
  StatusNotifier& item() { return *item_; }

  // Runs `f` on the item's thread and waits for it.
  void run(std::function<void()> f) {
    // Lives on the caller's stack and is passed by address. That holds because run() does not
    // return until the callback has set the promise, its last use of the struct.
    struct Call {
      std::function<void()> f;
      std::promise<void> done;
    } call{std::move(f), {}};
    auto ran = call.done.get_future();
    g_main_context_invoke(
        context_,
        [](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->f();
          c->done.set_value();
          // Runs the callback once. Keeping the source would call it again with a pointer to a
          // stack frame that has gone.
          return G_SOURCE_REMOVE;
        },
        &call);
    ran.get();
  }

  // Returns a copy under the lock, since the item's thread appends while the test's thread reads.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string e) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(e));
  }

  GMainContext* context_;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::unique_ptr<StatusNotifier> item_;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The panel: owns the watcher name and records who registered.
class Panel {
 public:
  // Opened on the test's thread, so the panel's callbacks arrive through the default main context,
  // and only while pump() iterates it. That is why the recorded lists need no lock.
  explicit Panel(const PrivateBus& bus) : connection_(bus.connect()) {}
  // The object and the name are given up before the connection they belong to. Zero or null marks
  // a step that was not reached, as when become_watcher() was not called.
  ~Panel() {
    if (watcher_) g_dbus_connection_unregister_object(connection_, watcher_);
    if (owner_) g_bus_unown_name(owner_);
    if (info_) g_dbus_node_info_unref(info_);
    if (connection_) g_object_unref(connection_);
  }
  bool connected() const { return connection_ != nullptr; }

  void become_watcher() {
    info_ = g_dbus_node_info_new_for_xml(R"(<node><interface name="org.kde.StatusNotifierWatcher">
      <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
      </interface></node>)",
                                         nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          const gchar* name = nullptr;
          // The "&s" format lends a pointer into the parameters. The string is copied into the
          // list before the call is answered.
          g_variant_get(parameters, "(&s)", &name);
          static_cast<Panel*>(self)->registered_.push_back(name);
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is claimed. The item calls as soon as it sees the
    // name appear, and would otherwise find no object there.
    watcher_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info_->interfaces[0],
                                                 &vtable, this, nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(connection_, kWatcherName, G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                          nullptr, nullptr, nullptr);
  }

  // Takes the signal from any sender and path, and records its name and arguments as one line,
  // such as "LayoutUpdated (2, 0)". Printing without type annotations keeps "uint32" out of the
  // text.
  void listen(const char* interface, const char* signal) {
    g_dbus_connection_signal_subscribe(
        connection_, nullptr, interface, signal, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
           GVariant* parameters, gpointer self) {
          gchar* text = g_variant_print(parameters, FALSE);
          static_cast<Panel*>(self)->signals_.push_back(std::string(name) + " " + text);
          g_free(text);
        },
        this, nullptr);
  }

  // Runs the panel's main context until `done` holds (5 s at most).
  bool pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Does not block, so the condition and the deadline are checked again on each round. It
      // sleeps only when nothing was dispatched.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A call to the item; null with `error` set when it failed.
  GVariant* call(const std::string& item, const char* path, const char* interface, const char* method,
                 GVariant* parameters, std::string* error = nullptr) {
    // Blocks the test's thread until the reply or a 5 s timeout. The item can answer because it
    // runs on a thread of its own. A reply belongs to the caller, who must unref it.
    GError* e = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, item.c_str(), path, interface, method, parameters, nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (e) {
      if (error) *error = e->message;
      g_error_free(e);
    }
    return reply;
  }

  // Get wraps its result in a variant. This unpacks it and returns the inner value, which the
  // caller must unref, or null when the call failed.
  GVariant* property(const std::string& item, const char* name) {
    GVariant* reply = call(item, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::vector<std::string> registered_;
  std::vector<std::string> signals_;

 private:
  GDBusConnection* connection_;
  GDBusNodeInfo* info_ = nullptr;
  guint watcher_ = 0, owner_ = 0;
};

MenuItem entry(std::string id, std::string text, bool enabled = true) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  return m;
}

TrayState tray_with_menu() {
  TrayState tray;
  tray.id = "main";
  tray.tooltip = "Rovuvirod";
  // Stored as red, green, blue, alpha. On the bus the alpha comes first, so 10, 20, 30, 255 is
  // expected as ff 0a 14 1e.
  tray.icon = IconImage{{10, 20, 30, 255, 0, 0, 0, 0}, 2, 1};  // one opaque pixel, one clear
  MenuItem separator;
  separator.separator = true;
  MenuItem prefs = entry("", "Preferences");
  MenuItem check = entry("keep-awake", "Keep Awake");
  check.checked = true;
  prefs.submenu = {check};
  // Between them the entries cover each case describe() can print: plain, disabled, separator,
  // submenu with a checked entry, and a label with an underscore that needs escaping.
  tray.menu = {entry("open", "Open"), entry("pause-resume", "Starting up", false), separator, prefs,
               entry("logout", "Log_out")};
  return tray;
}

// One layout entry: "id label [props]" lines, children indented.
void describe(GVariant* layout, int depth, std::vector<std::string>& out, std::map<std::string, int>& ids) {
  // Walks the layout depth first, adding one line per entry to out and noting the id under each
  // label, so that a test can click by label. Labels are keyed as sent, so "Log_out" is found as
  // "Log__out".
  int32_t id = 0;
  GVariant* props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(i@a{sv}av)", &id, &props, &children);
  std::string line(static_cast<std::size_t>(depth) * 2, ' ');
  const gchar* label = nullptr;
  if (g_variant_lookup(props, "label", "&s", &label)) {
    line += label;
    ids[label] = id;
  }
  const gchar* type = nullptr;
  if (g_variant_lookup(props, "type", "&s", &type)) line += std::string("<") + type + ">";
  // An absent property means enabled, so only an explicit false is marked.
  gboolean enabled = TRUE;
  if (g_variant_lookup(props, "enabled", "b", &enabled) && !enabled) line += " (disabled)";
  int32_t state = 0;
  // Absent for entries that cannot be checked, which then get neither mark.
  if (g_variant_lookup(props, "toggle-state", "i", &state)) line += state ? " [x]" : " [ ]";
  const gchar* display = nullptr;
  if (g_variant_lookup(props, "children-display", "&s", &display)) line += std::string(" {") + display + "}";
  out.push_back(line);
  g_variant_unref(props);
  GVariant* child = nullptr;
  // Each step hands over a new reference to the child, released after the recursion.
  while (g_variant_iter_next(children, "v", &child)) {
    describe(child, depth + 1, out, ids);
    g_variant_unref(child);
  }
  g_variant_iter_free(children);
}

TEST(StatusNotifierTest, MenuLabelsEscapeTheMnemonicMark) {
  // Each underscore is doubled on its own, so one becomes two and two become four. A single one
  // would be taken as the mark for a keyboard mnemonic.
  EXPECT_EQ(menu_label("Log_out__now"), "Log__out____now");
  EXPECT_EQ(menu_label("Quit"), "Quit");
}

TEST(StatusNotifierTest, APanelSeesTheItemItsMenuAndItsChangesAndClicksReachTheShell) {
  if (!have_dbus_daemon()) {
    // A missing daemon fails under CI, where a skip could go unnoticed, and skips the test
    // elsewhere.
    if (rovuvirod::test_support::running_under_ci()) FAIL() << "dbus-daemon is missing";
    GTEST_SKIP() << "dbus-daemon is missing";
  }
  // Declared first and so destroyed last: the item and the panel disconnect while the daemon still
  // runs.
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  ItemThread thread(bus);
  ASSERT_TRUE(thread.ok());
  const std::string name = thread.item().bus_name();
  EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-")) << name;
  // The item is touched only on its own thread. This first state is what makes the menu's revision
  // 1 below.
  thread.run([&] { thread.item().set(tray_with_menu()); });

  // The panel starts after the item: the item registers when the watcher appears.
  Panel panel(bus);
  ASSERT_TRUE(panel.connected());
  panel.listen("com.canonical.dbusmenu", "LayoutUpdated");
  panel.listen("org.kde.StatusNotifierItem", "NewStatus");
  panel.become_watcher();
  ASSERT_TRUE(panel.pump([&] { return !panel.registered_.empty(); }));
  EXPECT_EQ(panel.registered_, std::vector<std::string>{name});

  auto text = [&](const char* property) {
    GVariant* v = panel.property(name, property);
    if (!v) return std::string("<none>");
    gchar* printed = g_variant_print(v, FALSE);
    std::string s = printed;
    g_free(printed);
    g_variant_unref(v);
    return s;
  };
  EXPECT_EQ(text("Status"), "'Active'");
  EXPECT_EQ(text("Id"), "'main'");
  EXPECT_EQ(text("Menu"), "'/MenuBar'");
  // A printed object path looks the same as a printed string, so the type is checked apart from
  // the text.
  GVariant* menu = panel.property(name, "Menu");
  ASSERT_NE(menu, nullptr);
  EXPECT_STREQ(g_variant_get_type_string(menu), "o");
  g_variant_unref(menu);
  EXPECT_EQ(text("ItemIsMenu"), "true");
  EXPECT_EQ(text("ToolTip"), "('', [], 'Rovuvirod', '')");
  // ARGB in network byte order.
  EXPECT_EQ(text("IconPixmap"), "[(2, 1, [0xff, 0x0a, 0x14, 0x1e, 0x00, 0x00, 0x00, 0x00])]");

  // Parent 0 is the root, depth -1 asks for all levels, and the empty list of names asks for all
  // properties.
  GVariant* reply = panel.call(name, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                               g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(reply, nullptr);
  uint32_t revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  std::vector<std::string> lines;
  std::map<std::string, int> ids;
  describe(layout, 0, lines, ids);
  g_variant_unref(layout);
  g_variant_unref(reply);
  EXPECT_EQ(revision, 1u);
  // The first line is the root, which has no label, hence the leading space before its mark.
  EXPECT_EQ(lines,
            (std::vector<std::string>{" {submenu}", "  Open", "  Starting up (disabled)", "  <separator>",
                                      "  Preferences {submenu}", "    Keep Awake [x]", "  Log__out"}));

  // Reports whether the call was answered, not whether it did anything: a click on a disabled
  // entry also returns true. The event list further down shows what had an effect.
  auto click = [&](int id, std::string* error = nullptr) {
    GVariant* r = panel.call(name, kMenuPath, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error);
    if (r) g_variant_unref(r);
    return r != nullptr;
  };
  // The label is the escaped one, but the shell is told the entry's own id, "logout". A label that
  // is not in the map would give 0, the root's id.
  EXPECT_TRUE(click(ids["Log__out"]));
  EXPECT_TRUE(click(ids["Starting up"]));  // disabled: nothing happens
  EXPECT_TRUE(click(ids["Preferences"]));  // opens its submenu only
  EXPECT_TRUE(click(ids["Keep Awake"]));
  std::string error;
  EXPECT_FALSE(click(99, &error));
  EXPECT_NE(error.find("no menu entry 99"), std::string::npos) << error;
  GVariant* activated =
      panel.call(name, kItemPath, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0));
  ASSERT_NE(activated, nullptr);
  g_variant_unref(activated);
  thread.run([] {});  // the item's context has run the callbacks
  // Five calls succeeded and three left a record. The disabled entry and the submenu's parent are
  // missing, as they should be.
  EXPECT_EQ(thread.events(), (std::vector<std::string>{"menu logout", "menu keep-awake", "activate"}));

  // A new menu and a hidden icon: the panel hears both. The first, visible
  // state's own announcement may reach the panel late, after it listens.
  TrayState hidden = tray_with_menu();
  hidden.visible = false;
  // Without this the menu would be unchanged. Dropping "logout" changes the layout, which raises
  // the revision to 2.
  hidden.menu.pop_back();
  thread.run([&] { thread.item().set(hidden); });
  auto heard = [&] {
    std::vector<std::string> signals;
    for (const std::string& s : panel.signals_)
      if (s != "NewStatus ('Active',)") signals.push_back(s);
    return signals;
  };
  ASSERT_TRUE(panel.pump([&] { return heard().size() >= 2; }));
  // The menu change is announced before the status. The arguments 2 and 0 are the new revision and
  // the root as the parent whose layout changed.
  EXPECT_EQ(heard(), (std::vector<std::string>{"LayoutUpdated (2, 0)", "NewStatus ('Passive',)"}));
  EXPECT_EQ(text("Status"), "'Passive'");
}

}  // namespace
}  // namespace rovuvirod::platform::shell::detail
