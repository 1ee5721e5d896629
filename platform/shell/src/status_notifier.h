// A notification-area icon over D-Bus: a StatusNotifierItem whose menu is
// exported as com.canonical.dbusmenu, the form desktop panels on Linux show
// in place of the system's notification area.
//
// The item lives on the main context that was the thread default when it was
// started: its method calls, the watcher's appearance and the callbacks all
// run there, and set() must be called there too. It registers with the
// StatusNotifierWatcher whenever one appears on the bus, so a panel that
// starts (or restarts) after the program still shows the icon.
//
// Ownership: the item borrows the connection (it takes a reference of its
// own); destroying it unexports both objects and releases its bus name.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>

#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell::detail {

inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";
inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

class StatusNotifier {
 public:
  struct Callbacks {
    std::function<void(const std::string& menu_id)> menu;  // an enabled item was clicked
    std::function<void()> activate;                        // the icon itself was clicked
  };

  // Exports the item and its menu and owns "org.kde.StatusNotifierItem-<pid>-<n>".
  static common::Result<std::unique_ptr<StatusNotifier>> start(GDBusConnection* connection,
                                                               Callbacks callbacks);
  ~StatusNotifier();
  StatusNotifier(const StatusNotifier&) = delete;
  StatusNotifier& operator=(const StatusNotifier&) = delete;

  // Shows the tray's icon, tooltip, menu and visibility; the panel hears of
  // each change through the item's and the menu's signals.
  void set(const TrayState& tray);
  const std::string& bus_name() const;

  struct Impl;

 private:
  explicit StatusNotifier(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The label as dbusmenu shows it: an underscore is its mnemonic mark, so a
// literal one is doubled.
std::string menu_label(std::string_view text);

}  // namespace rovuvirod::platform::shell::detail
