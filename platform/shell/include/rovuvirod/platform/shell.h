// The window shell: the narrow interface the desktop program needs of a
// window shell around a web view.
//
// One Shell per process. Its event loop runs on the thread that calls run()
// (the main thread); events reach the program's run-event handler there, and
// other threads hand work to it with post_main(). Window operations may be
// called from any thread: an implementation whose toolkit is single-threaded
// carries them over to the main thread and waits for them there, so a caller
// must not hold a lock the main thread may wait on.
//
// Pages talk to the shell through the page bridge (a JSON message protocol,
// see shell_bridge.h): they invoke commands, which the shell judges with the
// command guard and then runs (its own built-in commands, or the program's
// through the invoke handler), and they receive events.
//
// Implementations:
// - the headless shell (shell_headless.h) keeps windows, tray and dialogs as
//   inspectable state and answers dialogs from a script; tests use it, and the
//   program uses it where there is no display;
// - the GTK shell (shell_gtk.h): GTK 3 windows around WebKitGTK web views.
//
// Geometry: logical pixels unless a name says physical; physical = logical ×
// the scale factor of the window's monitor.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rovuvirod/common/error.h"
#include "rovuvirod/common/url.h"

namespace rovuvirod::platform::shell {

// The shell's own name; its plugin permissions may not begin with
// kName + "-plugin-".
inline constexpr std::string_view kName = "shell";

struct IconImage {
  std::vector<uint8_t> rgba;  // width × height × 4 bytes, rows top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const IconImage&, const IconImage&) = default;
};

// A window's attributes, with the shell's defaults. Geometry in logical pixels.
struct WindowDefinition {
  std::string label = "main";
  bool create = true;  // opened by the shell itself at start
  // A path inside the application origin ("index.html"), or an absolute URL
  // (an external page, or one of the program's URI schemes).
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height, x, y;
  bool center = false, maximized = false, fullscreen = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true, decorations = true;
  bool transparent = false, shadow = true, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  bool drag_drop_enabled = true;
  bool use_https_scheme = false;  // own schemes as https://<scheme>.localhost
  bool clipboard = false;         // the page may read and write the clipboard
  // Scripts run in this window's main frame before the page's own scripts,
  // after the shell's own scripts (add_init_script).
  std::vector<std::string> init_scripts;
  std::optional<bool> devtools;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool javascript_disabled = false, general_autofill_enabled = true;
  std::optional<std::string> parent, user_agent, data_directory;
};

// A rectangle in physical pixels.
struct Rect {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  std::string name;
  int32_t x = 0, y = 0;            // physical pixels
  uint32_t width = 0, height = 0;  // physical pixels
  double scale_factor = 1.0;
  std::optional<Rect> work_area;  // the part task bars leave free; none: the whole monitor

  Rect rect() const { return Rect{x, y, width, height}; }
  Rect work() const { return work_area.value_or(rect()); }
};

struct Size {
  double width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Position {
  double x = 0, y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
struct PhysicalSize {
  uint32_t width = 0, height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct PhysicalPosition {
  int32_t x = 0, y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

// What a window is now, in physical pixels.
struct WindowStatus {
  PhysicalPosition outer_position;
  PhysicalSize inner_size;  // the page's area
  PhysicalSize outer_size;  // with the native frame when decorated
  // The position the window had before it was maximized (its own when it
  // never was).
  PhysicalPosition restored_position;
  double scale_factor = 1.0;
  std::string title;
  bool visible = false, focused = false, minimized = false, maximized = false, fullscreen = false;
  bool decorated = true, cloaked = false;
};

// A request of a web view on one of the program's URI schemes, and its answer.
struct SchemeRequest {
  std::string method = "GET";
  std::string url;  // internal form: "<scheme>://localhost/<path>[?query]"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
// A response body made piece by piece while it is sent (a file read as the
// web view takes it), so that a large body is never held whole. Read from one
// thread at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Fills the front of `out`; the count, 0 at the end. An error ends the
  // response early: the page sees a failed load.
  virtual common::Result<std::size_t> read(std::span<char> out) = 0;
};
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body comes from here and `body` stays empty.
  std::shared_ptr<BodyStream> stream = nullptr;
  // The value of the first header of that name (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
};
// Called on a worker thread with the request and the calling window's origin.
using SchemeHandler = std::function<SchemeResponse(const SchemeRequest&, std::string_view origin)>;

// The one answer of an asynchronous scheme request, given from any thread.
// Copies share it: the first respond() answers, later ones are ignored. When
// the last copy goes without an answer, the request fails in the page (as a
// cancelled load does).
class SchemeResponder {
 public:
  // Receives the answer, or none when the responder was released without one.
  using Deliver = std::function<void(std::optional<SchemeResponse>)>;
  explicit SchemeResponder(Deliver deliver);
  void respond(SchemeResponse response) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
// Called on a worker thread; returns at once and answers through the
// responder whenever it is done.
using AsyncSchemeHandler =
    std::function<void(SchemeRequest request, std::string origin, SchemeResponder responder)>;

// One command call of a page.
struct InvokeCall {
  std::string command;                  // the program's "trpc_fetch" or the shell's "plugin:window|close"
  std::string payload;                  // JSON text of the arguments
  std::string window;                   // label of the calling window
  std::string webview;                  // label of the calling web view
  std::optional<common::Url> page_url;  // the page's URL; none for the shell's own pages
};
// The answer to a call: JSON text, or an error whose message the page receives.
using InvokeAnswer = common::Result<std::string>;
using Respond = std::function<void(InvokeAnswer)>;
// An answer of raw bytes (the page receives an ArrayBuffer), not JSON text.
InvokeAnswer raw_answer(std::string_view bytes);
// The bytes of a raw answer; none for a JSON answer.
std::optional<std::string_view> raw_answer_bytes(std::string_view answer);
// Runs a call of the program's own commands; may answer later, on any thread.
// Returns false when it has no such command.
using InvokeHandler = std::function<bool(const InvokeCall&, Respond)>;
// Judges a call before anything runs it; an error refuses it.
using CommandGuard = std::function<common::Status(const InvokeCall&)>;

enum class WindowEventKind : uint8_t {
  close_requested,  // preventable
  destroyed,
  page_load_started,
  page_load_finished,
  focused,
  resized,
  moved,
};
struct WindowEvent {
  WindowEventKind kind;
  std::string label;
  std::string url;  // page load events
};

enum class RunEventKind : uint8_t {
  ready,           // the loop runs
  exit_requested,  // preventable; exit_code absent when the last window went away
  exit,            // the loop is about to end
  window,          // a WindowEvent
  menu,            // a menu or tray menu item was chosen
  tray_click,
};
struct RunEvent {
  RunEventKind kind;
  std::optional<int> exit_code;
  std::optional<WindowEvent> window;
  std::string menu_id;
};
// Called on the main thread; returning true prevents a preventable event.
using RunEventHandler = std::function<bool(const RunEvent&)>;

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<bool> checked;    // a check item when present
  std::vector<MenuItem> submenu;  // a submenu when not empty
  bool separator = false;
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

struct TrayState {
  std::string id;
  std::string tooltip;
  std::optional<IconImage> icon;
  std::vector<MenuItem> menu;
  bool visible = true;
};

enum class MessageKind : uint8_t { info, warning, error };
enum class MessageButtons : uint8_t { ok, ok_cancel, yes_no, yes_no_cancel };
enum class DialogAnswer : uint8_t { ok, cancel, yes, no };
struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
  std::optional<std::string> parent;  // window label
  // Words of the ok and cancel buttons in place of the system's own ("" keeps them).
  std::string ok_label;
  std::string cancel_label;
};
struct FileDialog {
  std::string title;
  bool directory = false;
  bool multiple = false;
  bool save = false;
  std::optional<std::filesystem::path> default_path;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

// Application facts the shell's own commands report (plugin:app|version, ...).
struct AppInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // --- Loop ----------------------------------------------------------------
  // Runs the event loop on the calling thread until it ends; returns the exit code.
  virtual int run(RunEventHandler handler) = 0;
  // Queues work for the main thread; fails once the loop has ended.
  virtual common::Status post_main(std::function<void()> work) = 0;
  // Asks the loop to end (an exit_requested event first). No code: the
  // request a closing last window makes.
  virtual void request_exit(std::optional<int> exit_code) = 0;

  // --- Windows ----------------------------------------------------------------
  // The icon of every window that has none of its own, those open already
  // included.
  virtual common::Status set_default_window_icon(const IconImage& icon) = 0;
  virtual common::Status create_window(const WindowDefinition& definition) = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  // Asks to close: a close_requested event that the handler may prevent.
  virtual common::Status close_window(std::string_view label) = 0;
  // Destroys at once, without asking.
  virtual common::Status destroy_window(std::string_view label) = 0;
  virtual common::Status show_window(std::string_view label) = 0;
  virtual common::Status hide_window(std::string_view label) = 0;
  virtual common::Status focus_window(std::string_view label) = 0;
  virtual common::Status set_title(std::string_view label, std::string_view title) = 0;
  virtual common::Status set_size(std::string_view label, Size size) = 0;
  virtual common::Status set_physical_size(std::string_view label, PhysicalSize size) = 0;
  virtual common::Status set_position(std::string_view label, Position position) = 0;
  virtual common::Status set_maximized(std::string_view label, bool maximized) = 0;
  virtual common::Status set_minimized(std::string_view label, bool minimized) = 0;
  virtual common::Status set_fullscreen(std::string_view label, bool fullscreen) = 0;
  virtual common::Status set_decorations(std::string_view label, bool decorations) = 0;
  // Keeps the window's place, size and page but draws nothing of it on the
  // screen until it is uncloaked (the system's cloak where it has one).
  virtual common::Status set_cloaked(std::string_view label, bool cloaked) = 0;
  virtual common::Status navigate(std::string_view label, std::string_view url) = 0;
  // Runs a script in the window's page; its result is not awaited.
  virtual common::Status eval_script(std::string_view label, std::string_view script) = 0;
  virtual common::Result<Size> inner_size(std::string_view label) const = 0;
  virtual common::Result<Position> outer_position(std::string_view label) const = 0;
  virtual common::Result<double> scale_factor(std::string_view label) const = 0;
  virtual common::Result<WindowStatus> window_status(std::string_view label) const = 0;

  // --- Monitors --------------------------------------------------------------
  // In the order the system enumerates them; empty when it cannot tell.
  virtual std::vector<Monitor> monitors() const = 0;
  virtual std::optional<Monitor> primary_monitor() const = 0;

  // --- Tray and menus -----------------------------------------------------------
  virtual common::Status set_tray(TrayState tray) = 0;
  virtual void remove_tray() = 0;
  virtual common::Status set_window_menu(std::string_view label, std::vector<MenuItem> menu) = 0;

  // --- Dialogs (blocking; any thread but the main one may wait on them) ------
  virtual DialogAnswer message_dialog(const MessageDialog& dialog) = 0;
  // None when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> file_dialog(const FileDialog& dialog) = 0;

  // --- Pages ------------------------------------------------------------------
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  virtual void set_command_guard(CommandGuard guard) = 0;
  // Registers a URI scheme served to every web view; before run().
  virtual common::Status register_scheme(std::string_view scheme, SchemeHandler handler) = 0;
  // The same for a scheme whose handler answers later, through a responder.
  virtual common::Status register_async_scheme(std::string_view scheme, AsyncSchemeHandler handler) = 0;
  // A script that runs in every page before its own scripts; before the
  // windows it applies to are created.
  virtual void add_init_script(std::string script) = 0;
  // Sends an event to the page of one window, which receives it when it
  // listens to it. Fails when there is no such window.
  virtual common::Status emit_to(std::string_view label, std::string_view event,
                                 std::string_view payload_json) = 0;
  virtual void emit_all(std::string_view event, std::string_view payload_json) = 0;
};

// --- Single instance --------------------------------------------------------

// Holds the single-instance guard of an application identifier for its life.
class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
};
// Called in the first instance, on a thread of the guard's own, with a later
// start's arguments and working folder.
using SecondInstanceHandler = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;
// The first start gets the guard; a later one hands its arguments to the
// first and gets none. The guard is a Unix socket "<identifier>.instance" in
// `runtime_dir` (a folder only the user can enter), made owner-only; the first
// instance takes messages only from processes of its own user.
common::Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    std::string_view identifier, const std::filesystem::path& runtime_dir,
    const std::vector<std::string>& args, SecondInstanceHandler on_second_instance);

// The message a later start sends: its arguments and working folder.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};
inline constexpr std::size_t kMaxSecondStartMessage = 1 << 20;
inline constexpr std::size_t kMaxSecondStartArgs = 4096;
std::string second_start_message(const SecondStart& start);
// Reads a later start's message; outside input, refused when malformed or
// past the limits above.
common::Result<SecondStart> parse_second_start(std::string_view message);

// --- The window icon ----------------------------------------------------------

// Turns an icon's colour bitmap (blue, green, red, alpha per pixel) and its
// optional mask bitmap into an IconImage: alpha from the mask (255 where the
// mask's first byte is 0) only when no colour pixel has alpha, then the
// blue and red bytes swapped.
IconImage icon_from_bitmaps(std::vector<uint8_t> bgra, const std::vector<uint8_t>* mask, uint32_t width,
                            uint32_t height);
// The program's icon group: its images as PNG files, in the group's order.
// Linux programs carry no icon resources, so the program hands over the
// images it embeds; Windows reads its icon resource 32512 instead.
using IconGroup = std::span<const std::span<const uint8_t>>;
// The system's icon size where it has none of its own (Linux).
inline constexpr uint32_t kDefaultIconSize = 32;
// The program's own default window icon at the system's icon size: the
// group's image of that size, or the nearest larger one scaled down (the
// nearest smaller one scaled up when none is larger). Only PNG images are
// decoded; one that does not decode fails the load.
common::Result<IconImage> load_window_icon(IconGroup group);

}  // namespace rovuvirod::platform::shell
