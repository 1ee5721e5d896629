// The headless shell: windows, tray, menus and dialogs as inspectable state,
// dialogs answered by a script, pages attached through PageEndpoint.
//
// A test (or any stand-in for a web view) attaches the page side of a window
// with attach_page() and hands the page's bridge messages to page_message().
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "rovuvirod/platform/shell.h"

namespace rovuvirod::platform::shell {

struct WindowState {
  WindowDefinition definition;
  std::string url;
  std::string title;
  Size size;          // inner, logical
  Position position;  // outer, logical
  Position restored_position;
  bool visible = true, focused = false, maximized = false, minimized = false;
  bool fullscreen = false, decorations = true, cloaked = false;
  std::vector<MenuItem> menu;
  std::vector<std::string> scripts;  // run by eval_script, in order
};

struct DialogRecord {
  std::optional<MessageDialog> message;
  std::optional<FileDialog> file;
  std::optional<DialogAnswer> answer;                       // message dialogs
  std::optional<std::vector<std::filesystem::path>> paths;  // file dialogs; none: cancelled
};

// Receives the shell's bridge messages for one window's page. Called on any
// thread, one message at a time.
class PageEndpoint {
 public:
  virtual ~PageEndpoint() = default;
  virtual void deliver(std::string message) = 0;
};

struct HeadlessOptions {
  AppInfo app;
  std::vector<Monitor> monitors = {Monitor{"headless-0", 0, 0, 1920, 1080, 1.0, {}}};
  // The native frame of a decorated window, physical pixels added to the inner
  // size (left + right, top + bottom).
  PhysicalSize frame = {0, 0};
  // Consulted before each window is created; an error refuses it (for tests
  // of what the program does when the system will not make a window).
  std::function<common::Status(const WindowDefinition&)> refuse_window;
};

class HeadlessShell : public Shell {
 public:
  // --- Inspection -------------------------------------------------------------
  virtual std::optional<WindowState> window_state(std::string_view label) const = 0;
  virtual std::optional<TrayState> tray() const = 0;
  virtual std::optional<IconImage> default_window_icon() const = 0;
  virtual std::vector<DialogRecord> dialogs() const = 0;
  virtual std::vector<std::string> init_scripts() const = 0;

  // --- Script of the user's answers --------------------------------------------
  // Answers for the next message dialogs; unscripted ones are cancelled
  // (or answered "ok" when that is the only button).
  virtual void script_message_answers(std::deque<DialogAnswer> answers) = 0;
  // Answers for the next file dialogs; none cancels.
  virtual void script_file_answers(std::deque<std::optional<std::vector<std::filesystem::path>>> answers) = 0;

  // --- The user and the web view -----------------------------------------------
  virtual void choose_menu_item(std::string id) = 0;
  virtual void click_tray() = 0;
  // Attaches the page of a window: its endpoint and its URL (none for a page
  // the shell serves itself). Emits the page-load events.
  virtual common::Status attach_page(std::string_view label, std::shared_ptr<PageEndpoint> page,
                                     std::optional<common::Url> page_url) = 0;
  // A bridge message from a window's page; any thread.
  virtual void page_message(std::string_view label, std::string message) = 0;
  // Serves a request of a window's web view on a registered scheme. An
  // asynchronous scheme's answer is waited for, and a streamed body is read
  // whole into `body`; a request that ends without an answer (or whose body
  // fails part way) comes back with status 0.
  virtual SchemeResponse fetch(std::string_view label, const SchemeRequest& request) = 0;
};

std::unique_ptr<HeadlessShell> make_headless_shell(HeadlessOptions options);

}  // namespace rovuvirod::platform::shell
