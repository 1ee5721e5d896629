/*
 * Puts a tray icon and its menu on the session's D-Bus connection, as one StatusNotifierItem
 * object and one dbusmenu object. start() exports both, takes a bus name and registers it whenever
 * a watcher appears. set() replaces the stored tray state, flattens the menu into a numbered list
 * and emits change signals; panels then read the new values through the property and method
 * callbacks. Clicks come back the same way and end in the stored callbacks. All of them share one
 * Impl, which must outlive its registrations.
 */
#include "status_notifier.h"

#include <unistd.h>

#include <atomic>
#include <optional>
#include <string_view>
#include <vector>

namespace rovuvirod::platform::shell::detail {
namespace {

using common::ErrorKind;
using common::fail;

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// The contract GDBus exports: the types given here must match the variants that item_property
// builds.
constexpr const char* kItemXml = R"xml(<node>
 <interface name="org.kde.StatusNotifierItem">
  <property name="Category" type="s" access="read"/>
  <property name="Id" type="s" access="read"/>
  <property name="Title" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="WindowId" type="i" access="read"/>
  <property name="IconName" type="s" access="read"/>
  <property name="IconPixmap" type="a(iiay)" access="read"/>
  <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
  <property name="ItemIsMenu" type="b" access="read"/>
  <property name="Menu" type="o" access="read"/>
  <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
  <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
  <signal name="NewTitle"/>
  <signal name="NewIcon"/>
  <signal name="NewToolTip"/>
  <signal name="NewStatus"><arg name="status" type="s"/></signal>
 </interface>
</node>)xml";

// The signatures here must match the format strings used in menu_call and menu_property.
constexpr const char* kMenuXml = R"xml(<node>
 <interface name="com.canonical.dbusmenu">
  <property name="Version" type="u" access="read"/>
  <property name="TextDirection" type="s" access="read"/>
  <property name="Status" type="s" access="read"/>
  <property name="IconThemePath" type="as" access="read"/>
  <method name="GetLayout">
   <arg name="parentId" type="i" direction="in"/>
   <arg name="recursionDepth" type="i" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="revision" type="u" direction="out"/>
   <arg name="layout" type="(ia{sv}av)" direction="out"/>
  </method>
  <method name="GetGroupProperties">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="propertyNames" type="as" direction="in"/>
   <arg name="properties" type="a(ia{sv})" direction="out"/>
  </method>
  <method name="GetProperty">
   <arg name="id" type="i" direction="in"/>
   <arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="Event">
   <arg name="id" type="i" direction="in"/>
   <arg name="eventId" type="s" direction="in"/>
   <arg name="data" type="v" direction="in"/>
   <arg name="timestamp" type="u" direction="in"/>
  </method>
  <method name="EventGroup">
   <arg name="events" type="a(isvu)" direction="in"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <method name="AboutToShow">
   <arg name="id" type="i" direction="in"/>
   <arg name="needUpdate" type="b" direction="out"/>
  </method>
  <method name="AboutToShowGroup">
   <arg name="ids" type="ai" direction="in"/>
   <arg name="updatesNeeded" type="ai" direction="out"/>
   <arg name="idErrors" type="ai" direction="out"/>
  </method>
  <signal name="ItemsPropertiesUpdated">
   <arg name="updatedProps" type="a(ia{sv})"/>
   <arg name="removedProps" type="a(ias)"/>
  </signal>
  <signal name="LayoutUpdated">
   <arg name="revision" type="u"/>
   <arg name="parent" type="i"/>
  </signal>
 </interface>
</node>)xml";

// One entry of the exported menu; entry 0 is the root.
struct Node {
  // The application's own id, passed to the menu callback. On the bus an entry is known by its
  // index in the node list instead.
  std::string menu_id;
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool submenu = false;
  // Empty for an entry that cannot be checked, which is different from one that is unchecked.
  std::optional<bool> checked;
  // Indexes into the same node list, in display order.
  std::vector<int32_t> children;
};

// Numbers entries depth first, each id being the entry's index. For Open, More (holding Recent)
// and Quit the ids are 1, 2, 3 for Recent and 4 for Quit; the root lists 1, 2, 4 and More lists 3.
// The list must already hold the parent.
void flatten(const std::vector<MenuItem>& items, int32_t parent, std::vector<Node>& nodes) {
  for (const MenuItem& item : items) {
    const auto id = static_cast<int32_t>(nodes.size());
    nodes.push_back(Node{item.id,
                         menu_label(item.text),
                         item.enabled,
                         item.separator,
                         !item.submenu.empty(),
                         item.checked,
                         {}});
    // The parent is looked up by index after the push, because growing the vector may move its
    // nodes and break a reference taken earlier.
    nodes[static_cast<std::size_t>(parent)].children.push_back(id);
    if (!item.submenu.empty()) flatten(item.submenu, id, nodes);
  }
}

// An empty list of names asks for every property.
bool wanted(const std::vector<std::string>& names, std::string_view name) {
  if (names.empty()) return true;
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// Builds the a{sv} dictionary for one entry, limited to the requested names. The result is a
// floating reference that the caller passes on or sinks.
GVariant* node_properties(const Node& node, bool root, const std::vector<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  // The value is built before the filter is consulted, so an unwanted one is sunk and released
  // here or it would leak.
  auto add = [&](const char* key, GVariant* value) {
    if (wanted(names, key))
      g_variant_builder_add(&b, "{sv}", key, value);
    else
      g_variant_unref(g_variant_ref_sink(value));
  };
  // The root is always marked as a submenu, even when the menu is empty.
  if (root || node.submenu) add("children-display", g_variant_new_string("submenu"));
  if (!root && node.separator) add("type", g_variant_new_string("separator"));
  // Separators carry no label, enabled or toggle properties, just their type and visibility.
  if (!root && !node.separator) {
    add("label", g_variant_new_string(node.label.c_str()));
    add("enabled", g_variant_new_boolean(node.enabled));
    if (node.checked) {
      add("toggle-type", g_variant_new_string("checkmark"));
      add("toggle-state", g_variant_new_int32(*node.checked ? 1 : 0));
    }
  }
  add("visible", g_variant_new_boolean(TRUE));
  return g_variant_builder_end(&b);
}

// The strings read with &s are borrowed from the variant, so they are copied. The iterator remains
// the caller's to free.
std::vector<std::string> read_names(GVariantIter* iter) {
  std::vector<std::string> names;
  const gchar* name = nullptr;
  while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
  return names;
}

// The item's pixmap property and its tooltip must hold an array of this type even when there is no
// image.
GVariant* empty_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Gives each notifier in the process its own number, also when several threads start one.
std::atomic<unsigned> instances{0};

}  // namespace

// In dbusmenu labels a single underscore marks the access key, so each one is doubled to appear as
// text: "save_as" becomes "save__as".
std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Holds everything the GDBus callbacks need. They receive a raw pointer to it, so it stays at one
// heap address while the owning pointer moves.
struct StatusNotifier::Impl {
  GDBusConnection* connection = nullptr;
  Callbacks callbacks;
  GDBusNodeInfo* item_info = nullptr;
  GDBusNodeInfo* menu_info = nullptr;
  // Zero means not registered, which lets the destructor clean up after a start that failed half
  // way.
  guint item_id = 0, menu_id = 0, owner_id = 0, watch_id = 0;
  std::string name;
  TrayState tray;
  // Never empty: the root exists before the first set(), so a panel that asks early gets an empty
  // menu.
  std::vector<Node> nodes{Node{}};
  // Raised by each set() and sent with every layout, so a panel can tell which menu its copy
  // belongs to.
  uint32_t revision = 0;

  // Stops the callbacks that hold this pointer before the data goes away. The connection is
  // released last because the unregister calls need it.
  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (owner_id) g_bus_unown_name(owner_id);
    if (item_id) g_dbus_connection_unregister_object(connection, item_id);
    if (menu_id) g_dbus_connection_unregister_object(connection, menu_id);
    if (item_info) g_dbus_node_info_unref(item_info);
    if (menu_info) g_dbus_node_info_unref(menu_info);
    if (connection) g_object_unref(connection);
  }

  // Ids come from other processes and are checked against both ends of the list. The pointer holds
  // only until the node list is next replaced.
  const Node* node(int32_t id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= nodes.size()) return nullptr;
    return &nodes[static_cast<std::size_t>(id)];
  }

  // Builds an entry and its descendants recursively. The id must be valid, since the node is
  // dereferenced without a test; menu_call checks the one from the bus.
  GVariant* layout(int32_t id, int32_t depth, const std::vector<std::string>& names) const {
    const Node& n = *node(id);
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    // A depth of 0 gives the entry alone, 1 adds its children and 2 their children as well. Any
    // negative depth is passed down as -1, so the whole tree is returned.
    if (depth != 0)
      for (int32_t child : n.children)
        g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
    // The @ inserts a finished dictionary, while av takes the open builder and ends it.
    return g_variant_new("(i@a{sv}av)", id, node_properties(n, id == 0, names), &children);
  }

  // A click on an entry that does something; false for an unknown id.
  bool event(int32_t id, std::string_view event_id) {
    const Node* n = node(id);
    if (!n) return false;
    // Other event kinds, and clicks on the root, separators, submenus or disabled entries, are
    // accepted without effect. A panel may still show an older menu, so the enabled flag is tested
    // here too.
    if (event_id == "clicked" && id != 0 && n->enabled && !n->separator && !n->submenu && callbacks.menu) {
      const std::string menu_id = n->menu_id;  // the callback may set a new menu
      callbacks.menu(menu_id);
    }
    return true;
  }

  GVariant* pixmaps() const {
    // Sends no image unless the buffer holds exactly four bytes for each pixel. The first factor
    // is widened before multiplying, so large dimensions do not wrap at 32 bits.
    if (!tray.icon || tray.icon->width == 0 || tray.icon->height == 0 ||
        tray.icon->rgba.size() != std::size_t(tray.icon->width) * tray.icon->height * 4)
      return empty_pixmaps();
    // ARGB32 in network byte order.
    std::vector<uint8_t> argb(tray.icon->rgba.size());
    // Moves alpha to the front: the RGBA bytes 10 20 30 FF become FF 10 20 30. Writing single
    // bytes makes the result independent of the machine's byte order.
    for (std::size_t i = 0; i < argb.size(); i += 4) {
      argb[i] = tray.icon->rgba[i + 3];
      argb[i + 1] = tray.icon->rgba[i];
      argb[i + 2] = tray.icon->rgba[i + 1];
      argb[i + 3] = tray.icon->rgba[i + 2];
    }
    // GLib copies the bytes, so the local vector may go out of scope.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", static_cast<int32_t>(tray.icon->width),
                                  static_cast<int32_t>(tray.icon->height), bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
  }

  const char* status() const { return tray.visible ? "Active" : "Passive"; }

  // The null destination broadcasts the signal, and a failure to send is ignored. A floating
  // parameters value is consumed by the call.
  void emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(connection, nullptr, path, interface, signal, parameters, nullptr);
  }

  void register_with_watcher() {
    // Asynchronous, so a slow watcher does not hold up the program. No user data is passed, so a
    // reply that arrives after this object is gone touches nothing of it.
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &Impl::registered, nullptr);
  }

  // --- GDBus callbacks ------------------------------------------------------------------
  static void registered(GObject* source, GAsyncResult* result, gpointer) {
    // A watcher that refuses leaves the icon unseen; nothing else depends on it.
    GError* error = nullptr;
    if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error))
      g_variant_unref(reply);
    if (error) g_error_free(error);
  }

  // Runs if a watcher is already present and again whenever one returns, so the icon is registered
  // anew after the panel restarts.
  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) {
    static_cast<Impl*>(self)->register_with_watcher();
  }

  // Activate is the one method with an effect. The others in the interface get the same empty
  // reply, so the caller does not wait for a timeout.
  static void item_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") == 0 && self->callbacks.activate) self->callbacks.activate();
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError** error, gpointer data) {
    // Values are read from the current tray state at each request, which is why set() stores the
    // state before it signals.
    auto* self = static_cast<Impl*>(data);
    const std::string_view p = property;
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->tray.id.c_str());
    if (p == "Title") return g_variant_new_string(self->tray.tooltip.c_str());
    if (p == "Status") return g_variant_new_string(self->status());
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", empty_pixmaps(), self->tray.tooltip.c_str(), "");
    // The icon has no click action of its own: a click opens the menu.
    if (p == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // GDBus expects an error to be set whenever a getter returns null.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }

  // Every path must answer the invocation exactly once, with a value or an error; without one the
  // panel would wait until its call times out.
  static void menu_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string_view m = method;
    auto unknown = [&](int32_t id) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "no menu entry %d", id);
    };
    if (m == "GetLayout") {
      int32_t parent = 0, depth = -1;
      GVariantIter* iter = nullptr;
      // Reading an array this way allocates the iterator, so it is freed once the names are
      // copied, before any early return.
      g_variant_get(parameters, "(iias)", &parent, &depth, &iter);
      const std::vector<std::string> names = read_names(iter);
      g_variant_iter_free(iter);
      // Must come before layout(), which does not check its id.
      if (!self->node(parent)) return unknown(parent);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", self->revision, self->layout(parent, depth, names)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      GVariantIter* iter = nullptr;
      g_variant_get(parameters, "(aias)", &ids, &iter);
      const std::vector<std::string> names = read_names(iter);
      g_variant_iter_free(iter);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      int32_t id = 0;
      // Unknown ids are left out of the reply rather than failing the whole request.
      while (g_variant_iter_next(ids, "i", &id))
        if (const Node* n = self->node(id))
          g_variant_builder_add(&b, "(i@a{sv})", id, node_properties(*n, id == 0, names));
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (m == "GetProperty") {
      int32_t id = 0;
      const gchar* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      const Node* n = self->node(id);
      if (!n) return unknown(id);
      // Asks for just the one name, so the dictionary holds that property or nothing. The floating
      // result is sunk because it is used here and then released.
      GVariant* props = g_variant_ref_sink(node_properties(*n, id == 0, {name}));
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
      // A valid entry may lack the property: a separator has no label, for example.
      if (!value)
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                     "no property %s", name);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      int32_t id = 0;
      const gchar* event_id = nullptr;
      // The nulls skip the event's data and timestamp, which are not used.
      g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
      // Answer first: the click's work may take a while and the panel waits.
      if (!self->node(id)) return unknown(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->event(id, event_id);
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      // Clicks are collected first, so a single reply covers the group before any callback runs.
      std::vector<std::pair<int32_t, std::string>> clicks;
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      int32_t id = 0;
      const gchar* event_id = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        // Known ids become events, and the rest are returned to the caller as errors.
        if (self->node(id))
          clicks.emplace_back(id, event_id);
        else
          g_variant_builder_add(&errors, "i", id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(@ai)", g_variant_builder_end(&errors)));
      // Each event looks its id up again, because an earlier callback may have replaced the menu
      // and its nodes.
      for (const auto& [i, e] : clicks) self->event(i, e);
    } else if (m == "AboutToShow") {
      // No update is needed before showing, because set() announces every new menu itself.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                    g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", method);
    }
  }

  // These values are fixed for every menu, so no Impl is needed.
  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError** error, gpointer) {
    const std::string_view p = property;
    if (p == "Version") return g_variant_new_uint32(3);
    if (p == "TextDirection") return g_variant_new_string("ltr");
    if (p == "Status") return g_variant_new_string("normal");
    if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return nullptr;
  }
};

namespace {
// The third entry, the property setter, is null because both interfaces declare only readable
// properties.
const GDBusInterfaceVTable kItemVTable = {
    &StatusNotifier::Impl::item_call, &StatusNotifier::Impl::item_property, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {
    &StatusNotifier::Impl::menu_call, &StatusNotifier::Impl::menu_property, nullptr, {}};
}  // namespace

// Exports both objects before taking the name and watching for the watcher, so that a panel told
// of the name finds them ready to answer. On any failure the local Impl is destroyed, which undoes
// the steps already taken.
common::Result<std::unique_ptr<StatusNotifier>> StatusNotifier::start(GDBusConnection* connection,
                                                                      Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  // Takes its own reference, so the caller may release the connection afterwards.
  impl->connection = G_DBUS_CONNECTION(g_object_ref(connection));
  impl->callbacks = std::move(callbacks);
  // In process 4242 the first notifier is called org.kde.StatusNotifierItem-4242-1 and the next
  // ends in -2.
  impl->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++instances);
  GError* error = nullptr;
  // Turns the pending GError into a result and frees it.
  auto failed = [&](std::string_view what) {
    std::string text = std::string(what) + ": " + (error ? error->message : "unknown error");
    if (error) g_error_free(error);
    return fail(ErrorKind::unavailable, std::move(text));
  };
  impl->item_info = g_dbus_node_info_new_for_xml(kItemXml, &error);
  if (!impl->item_info) return failed("tray item interface");
  impl->menu_info = g_dbus_node_info_new_for_xml(kMenuXml, &error);
  if (!impl->menu_info) return failed("tray menu interface");
  impl->item_id = g_dbus_connection_register_object(connection, kItemPath, impl->item_info->interfaces[0],
                                                    &kItemVTable, impl.get(), nullptr, &error);
  if (!impl->item_id) return failed("export the tray item");
  impl->menu_id = g_dbus_connection_register_object(connection, kMenuPath, impl->menu_info->interfaces[0],
                                                    &kMenuVTable, impl.get(), nullptr, &error);
  if (!impl->menu_id) return failed("export the tray menu");
  impl->owner_id = g_bus_own_name_on_connection(connection, impl->name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                                nullptr, nullptr, nullptr, nullptr);
  impl->watch_id = g_bus_watch_name_on_connection(connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::watcher_appeared, nullptr, impl.get(), nullptr);
  return std::unique_ptr<StatusNotifier>(new StatusNotifier(std::move(impl)));
}

StatusNotifier::StatusNotifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
StatusNotifier::~StatusNotifier() = default;

const std::string& StatusNotifier::bus_name() const {
  return impl_->name;
}

// The new state is complete before the first signal goes out, since a panel reads the values back
// after a signal. It replaces the whole tray, so the menu's ids are assigned again from 1.
void StatusNotifier::set(const TrayState& tray) {
  Impl& s = *impl_;
  s.tray = tray;
  s.nodes.assign(1, Node{});
  flatten(tray.menu, 0, s.nodes);
  ++s.revision;
  // Parent 0 names the root, so the panel reloads the whole menu and not one branch.
  s.emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", s.revision, 0));
  s.emit(kItemPath, kItemInterface, "NewIcon", nullptr);
  s.emit(kItemPath, kItemInterface, "NewTitle", nullptr);
  s.emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
  // This signal carries its new value, whereas the three before it only prompt the panel to read
  // the properties again.
  s.emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", s.status()));
}

}  // namespace rovuvirod::platform::shell::detail
