// The GTK shell: GTK 3 windows, WebKitGTK 4.1 web views, the GLib main loop.
#include "rovuvirod/platform/shell_gtk.h"

#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "page_calls.h"
#include "rovuvirod/common/json_writer.h"
#include "rovuvirod/platform/shell_bridge.h"
#include "status_notifier.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;

// The same name is spelled out in the "script-message-received::ipc" signal that create_now
// connects; if they differ, no page message arrives.
constexpr std::string_view kMessageHandler = "ipc";

std::unexpected<common::Error> missing(std::string_view label) {
  return fail(ErrorKind::not_found, "no window labelled " + std::string(label));
}

// A hex secret per web view that only its top frame's script knows.
std::string fresh_token() {
  unsigned char bytes[16];
  // getrandom may return fewer bytes than asked for, so the loop goes on from where the last call
  // stopped until the 16 bytes are filled.
  for (std::size_t got = 0; got < sizeof bytes;) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += std::size_t(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Two digits per byte, leading zero included: 0x0f gives "0f". The token is therefore 32
  // characters long, and on_message cuts that many off the front of a message.
  for (unsigned char b : bytes) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

// The page side of the message channel: window.ipc.postMessage(text) with
// the web view's secret in front; defined before the bridge uses it.
std::string ipc_script(const std::string& token) {
  std::string quoted;
  common::append_json_string(quoted, token);
  // The token lives in a constant of the enclosing function, and the page gets just the frozen
  // postMessage that puts it in front of the text. The message handler is looked up when this
  // script runs, so it must be registered before the page loads.
  return "(() => { const t = " + quoted + "; const h = window.webkit.messageHandlers." +
         std::string(kMessageHandler) +
         "; Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: (m) => "
         "h.postMessage(t + m) "
         "}), writable: false, configurable: false }); })();";
}

}  // namespace
}  // namespace rovuvirod::platform::shell

// A GInputStream over a BodyStream. GIO runs a stream's reads on a worker
// thread of its own, so a file body is read while WebKit takes it.
extern "C" {
// GObject allocates this as plain C memory and runs no C++ constructors, so the shared_ptr is kept
// behind a pointer that init creates and finalize deletes. The parent has to stay the first member
// for the casts between the types to hold.
struct RovuBodyInputStream {
  GInputStream parent;
  std::shared_ptr<rovuvirod::platform::shell::BodyStream>* body;
};
struct RovuBodyInputStreamClass {
  GInputStreamClass parent_class;
};
// Defines rovu_body_input_stream_get_type and the parent_class pointer used in finalize. It
// expects the class_init and init functions below under exactly these names.
G_DEFINE_TYPE(RovuBodyInputStream, rovu_body_input_stream, G_TYPE_INPUT_STREAM)

static gssize rovu_body_input_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                          GError** error) {
  auto* self = reinterpret_cast<RovuBodyInputStream*>(stream);
  // Without a body, as after close, the stream reports its end: 0 means end of data to GIO.
  if (!*self->body) return 0;
  auto n = (*self->body)->read(std::span<char>(static_cast<char*>(buffer), count));
  if (!n) {
    // GIO wants -1 together with a set error; the message is copied, so `n` may go afterwards.
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().message.c_str());
    return -1;
  }
  return gssize(*n);
}

static gboolean rovu_body_input_stream_close(GInputStream* stream, GCancellable*, GError**) {
  // Lets go of the body at close instead of waiting for the last reference to the stream. The
  // shared_ptr itself stays, now empty, and read and finalize can still use it.
  reinterpret_cast<RovuBodyInputStream*>(stream)->body->reset();
  return TRUE;
}

static void rovu_body_input_stream_finalize(GObject* object) {
  // Deletes the holder and with it the body if close has not run. The parent's finalize comes last
  // because it ends in the object's memory being released.
  delete reinterpret_cast<RovuBodyInputStream*>(object)->body;
  G_OBJECT_CLASS(rovu_body_input_stream_parent_class)->finalize(object);
}

static void rovu_body_input_stream_class_init(RovuBodyInputStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = rovu_body_input_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = rovu_body_input_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = rovu_body_input_stream_close;
}

static void rovu_body_input_stream_init(RovuBodyInputStream* self) {
  self->body = new std::shared_ptr<rovuvirod::platform::shell::BodyStream>();
}
}

namespace rovuvirod::platform::shell {
namespace {

// init has already made an empty holder by the time g_object_new returns, so the body can simply
// be moved in. The caller owns the returned reference.
GInputStream* body_input_stream_new(std::shared_ptr<BodyStream> body) {
  auto* stream = static_cast<RovuBodyInputStream*>(g_object_new(rovu_body_input_stream_get_type(), nullptr));
  *stream->body = std::move(body);
  return G_INPUT_STREAM(stream);
}

// Runs queued work on a few threads; the queue is drained at destruction.
class Workers {
 public:
  explicit Workers(std::size_t count) {
    // A count of 0 still starts one thread; otherwise posted work would wait forever.
    for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i)
      threads_.emplace_back([this] { loop(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(mutex_);
      // Set under the lock, so that a thread between testing its condition and going to sleep
      // cannot miss the wake-up.
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        // Reached with an empty queue just when stopping. While work is left the thread goes on
        // taking it, even after stopping_ is set, which is how the destructor drains the queue.
        if (queue_.empty()) return;
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the other threads can take work meanwhile and the work itself
      // may post more.
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  // Declared last: the threads start in the constructor's body and use the mutex, the condition
  // variable and the queue from their first step.
  std::vector<std::thread> threads_;
};

class Gtk;

// One window and its web view; touched only on the main thread.
struct Win {
  // The GLib signal handlers get the Win itself as their data and reach the shell through this
  // pointer. The record must therefore keep its address, which is why the map holds it by
  // unique_ptr.
  Gtk* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WindowDefinition definition;
  std::string token;
  // The maximized, minimized and fullscreen flags are set by window-state events and not by the
  // setters, so they change when GTK reports the new state, some time after the request.
  bool cloaked = false, shown = false, maximized = false, minimized = false, fullscreen = false;
  bool focused = false, decorated = true;
  // The last position reported while the window was neither maximized nor fullscreen. It is kept
  // in GTK's unscaled units; status_now multiplies it by the scale factor.
  PhysicalPosition restored;
};

class Gtk final : public Shell {
 public:
  explicit Gtk(GtkShellOptions options)
      : options_(std::move(options)),
        calls_(options_.app),
        workers_(options_.scheme_threads),
        main_thread_(std::this_thread::get_id()) {}

  ~Gtk() override {
    std::map<std::string, std::unique_ptr<Win>, std::less<>> windows;
    {
      std::lock_guard lock(mutex_);
      // The map is emptied before any window is destroyed. The "destroy" handler then finds no
      // record in forget() and returns at once, so no events go out from the destructor. The lock
      // must be released first because forget() takes it too.
      windows.swap(windows_);
    }
    for (auto& [label, w] : windows)
      if (w->window) gtk_widget_destroy(w->window);
  }

  // --- Loop -------------------------------------------------------------------
  int run(RunEventHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      running_ = true;
    }
    (void)post_main([this] { dispatch(RunEvent{RunEventKind::ready, {}, {}, {}}); });
    gtk_main();
    dispatch(RunEvent{RunEventKind::exit, exit_code_, {}, {}});
    std::set<guint> pending;
    {
      std::lock_guard lock(mutex_);
      running_ = false;
      // Set under the lock in which the pending ids are taken: post() either got its id into the
      // set before or sees ended_ and refuses. No work can slip in between.
      ended_ = true;
      pending.swap(pending_);
    }
    // Work that never ran is dropped: whoever waits on it learns the loop ended.
    for (guint id : pending) g_source_remove(id);
    return exit_code_.value_or(0);
  }

  common::Status post_main(std::function<void()> work) override { return post(std::move(work)); }

  void request_exit(std::optional<int> exit_code) override {
    (void)post([this, exit_code] {
      if (dispatch(RunEvent{RunEventKind::exit_requested, exit_code, {}, {}})) return;
      if (exit_code_) return;  // already ending
      // A request without a code stores 0, so a set exit_code_ also means the loop is ending.
      // After a first request without a code, a later one with 3 is still shown to the handler,
      // but run() returns 0.
      exit_code_ = exit_code.value_or(0);
      gtk_main_quit();
    });
  }

  // --- Windows ------------------------------------------------------------------
  common::Status set_default_window_icon(const IconImage& icon) override {
    // The cap of 4096 is tested before the product, and with it the row length of width * 4 fits
    // an int. A 32 by 32 icon needs exactly 4096 bytes.
    if (icon.width == 0 || icon.height == 0 || icon.width > 4096 || icon.height > 4096 ||
        icon.rgba.size() != std::size_t(icon.width) * icon.height * 4)
      return fail(ErrorKind::invalid_argument, "the icon's pixels do not match its size");
    return on_main<common::Status>(
        [&]() -> common::Status {
          GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
          GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon.width),
                                                        int(icon.height), int(icon.width) * 4);
          // The pixbuf keeps its own reference to the bytes, and g_bytes_new has copied the
          // pixels, so the caller's icon is not needed after this call.
          g_bytes_unref(bytes);
          // Windows without an icon of their own take it, open ones included.
          gtk_window_set_default_icon(pixbuf);
          g_object_unref(pixbuf);
          return {};
        },
        loop_ended());
  }
  common::Status create_window(const WindowDefinition& d) override {
    return on_main<common::Status>([&]() -> common::Status { return create_now(d); }, loop_ended());
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.find(label) != windows_.end();
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  common::Status close_window(std::string_view label) override {
    return on_main<common::Status>(
        [&, l = std::string(label)]() -> common::Status {
          if (!find(l)) return missing(l);
          // A handler that returns true keeps the window open, and the call still succeeds. The
          // label is copied up front because the handler may do anything meanwhile, such as
          // destroying the window that the caller's view came from.
          if (dispatch(RunEvent{
                  RunEventKind::window, {}, WindowEvent{WindowEventKind::close_requested, l, {}}, {}}))
            return {};
          return destroy_now(l);
        },
        loop_ended());
  }
  common::Status destroy_window(std::string_view label) override {
    return on_main<common::Status>([&, l = std::string(label)] { return destroy_now(l); }, loop_ended());
  }
  common::Status show_window(std::string_view label) override {
    return edit(label, [](Win& w) {
      w.shown = true;
      // Shows the web view along with the window. A window created hidden has not had its view
      // shown yet, so showing the window alone would leave it blank.
      gtk_widget_show_all(w.window);
    });
  }
  common::Status hide_window(std::string_view label) override {
    return edit(label, [](Win& w) {
      w.shown = false;
      gtk_widget_hide(w.window);
    });
  }
  common::Status focus_window(std::string_view label) override {
    return edit(label, [](Win& w) {
      // A hidden or cloaked window is left alone and the call still succeeds. gtk_window_present
      // would also show a hidden window, past the `shown` flag.
      if (w.shown && !w.cloaked) gtk_window_present(GTK_WINDOW(w.window));
    });
  }
  common::Status set_title(std::string_view label, std::string_view title) override {
    return edit(label,
                [&](Win& w) { gtk_window_set_title(GTK_WINDOW(w.window), std::string(title).c_str()); });
  }
  common::Status set_size(std::string_view label, Size size) override {
    return edit(label, [&](Win& w) {
      // Takes GTK's unscaled units and rounds to the nearest one. GTK refuses sizes below 1, so 0
      // and negative values become 1.
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, int(std::lround(size.width))),
                        std::max(1, int(std::lround(size.height))));
    });
  }
  common::Status set_physical_size(std::string_view label, PhysicalSize size) override {
    return edit(label, [&](Win& w) {
      const double f = gtk_widget_get_scale_factor(w.window);
      // GTK takes unscaled units, so physical pixels are divided by the scale factor: 1500 pixels
      // at factor 2 ask for 750.
      gtk_window_resize(GTK_WINDOW(w.window), std::max(1, int(std::lround(size.width / f))),
                        std::max(1, int(std::lround(size.height / f))));
    });
  }
  common::Status set_position(std::string_view label, Position p) override {
    return edit(label, [&](Win& w) {
      gtk_window_move(GTK_WINDOW(w.window), int(std::lround(p.x)), int(std::lround(p.y)));
    });
  }
  common::Status set_maximized(std::string_view label, bool v) override {
    return edit(label, [&](Win& w) {
      v ? gtk_window_maximize(GTK_WINDOW(w.window)) : gtk_window_unmaximize(GTK_WINDOW(w.window));
    });
  }
  common::Status set_minimized(std::string_view label, bool v) override {
    return edit(label, [&](Win& w) {
      v ? gtk_window_iconify(GTK_WINDOW(w.window)) : gtk_window_deiconify(GTK_WINDOW(w.window));
    });
  }
  common::Status set_fullscreen(std::string_view label, bool v) override {
    return edit(label, [&](Win& w) {
      v ? gtk_window_fullscreen(GTK_WINDOW(w.window)) : gtk_window_unfullscreen(GTK_WINDOW(w.window));
    });
  }
  common::Status set_decorations(std::string_view label, bool v) override {
    return edit(label, [&](Win& w) {
      w.decorated = v;
      gtk_window_set_decorated(GTK_WINDOW(w.window), v);
    });
  }
  common::Status set_cloaked(std::string_view label, bool cloaked) override {
    return edit(label, [&](Win& w) { cloak(w, cloaked); });
  }
  common::Status navigate(std::string_view label, std::string_view url) override {
    return edit(label, [&](Win& w) { webkit_web_view_load_uri(w.view, resolve(std::string(url)).c_str()); });
  }
  common::Status eval_script(std::string_view label, std::string_view script) override {
    return edit(label, [&](Win& w) { evaluate(w, std::string(script)); });
  }
  common::Result<Size> inner_size(std::string_view label) const override {
    return on_main<common::Result<Size>>(
        [&]() -> common::Result<Size> {
          const Win* w = find(label);
          if (!w) return missing(label);
          int width = 0, height = 0;
          gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
          return Size{double(width), double(height)};
        },
        loop_ended());
  }
  common::Result<Position> outer_position(std::string_view label) const override {
    return on_main<common::Result<Position>>(
        [&]() -> common::Result<Position> {
          const Win* w = find(label);
          if (!w) return missing(label);
          int x = 0, y = 0;
          gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
          return Position{double(x), double(y)};
        },
        loop_ended());
  }
  common::Result<double> scale_factor(std::string_view label) const override {
    return on_main<common::Result<double>>(
        [&]() -> common::Result<double> {
          const Win* w = find(label);
          if (!w) return missing(label);
          return double(gtk_widget_get_scale_factor(w->window));
        },
        loop_ended());
  }
  common::Result<WindowStatus> window_status(std::string_view label) const override {
    return on_main<common::Result<WindowStatus>>(
        [&]() -> common::Result<WindowStatus> {
          const Win* w = find(label);
          if (!w) return missing(label);
          return status_now(*w);
        },
        loop_ended());
  }

  // --- Monitors --------------------------------------------------------------------
  std::vector<Monitor> monitors() const override {
    return on_main<std::vector<Monitor>>(
        [] {
          std::vector<Monitor> out;
          GdkDisplay* display = gdk_display_get_default();
          if (!display) return out;
          for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
            out.push_back(monitor(gdk_display_get_monitor(display, i)));
          return out;
        },
        {});
  }
  std::optional<Monitor> primary_monitor() const override {
    return on_main<std::optional<Monitor>>(
        []() -> std::optional<Monitor> {
          GdkDisplay* display = gdk_display_get_default();
          if (!display) return std::nullopt;
          GdkMonitor* m = gdk_display_get_primary_monitor(display);
          // Some displays name no primary monitor; the first one then stands in. With no monitor
          // at all the answer is nullopt.
          if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
          if (!m) return std::nullopt;
          return monitor(m);
        },
        std::nullopt);
  }

  // --- Tray and menus ----------------------------------------------------------------
  // The icon is a StatusNotifierItem on the session bus; the panel's clicks
  // arrive on the main loop as menu and tray-click run events.
  common::Status set_tray(TrayState tray) override {
    return on_main<common::Status>(
        [this, tray = std::move(tray)]() -> common::Status {
          // The item is made on the first call and reused afterwards. A failed start leaves tray_
          // empty, so the next call tries again from the beginning.
          if (!tray_) {
            // Only a bus the session announces: never one started for us here.
            const char* runtime = g_getenv("XDG_RUNTIME_DIR");
            if (!g_getenv("DBUS_SESSION_BUS_ADDRESS") &&
                !(runtime && g_file_test((std::string(runtime) + "/bus").c_str(), G_FILE_TEST_EXISTS)))
              return fail(ErrorKind::unsupported, "no session bus for the tray icon");
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!bus) {
              std::string text = error ? error->message : "unknown error";
              g_clear_error(&error);
              return fail(ErrorKind::unsupported, "no session bus for the tray icon: " + text);
            }
            auto item = detail::StatusNotifier::start(
                bus, {[this](const std::string& id) {
                        dispatch(RunEvent{RunEventKind::menu, {}, {}, id});
                      },
                      [this] {
                        dispatch(RunEvent{RunEventKind::tray_click, {}, {}, {}});
                      }});
            g_object_unref(bus);
            if (!item) return std::unexpected(item.error());
            tray_ = std::move(*item);
          }
          tray_->set(tray);
          return {};
        },
        fail(ErrorKind::unavailable, "the event loop has ended"));
  }
  void remove_tray() override {
    (void)on_main<bool>(
        [this] {
          tray_.reset();
          return true;
        },
        false);
  }
  common::Status set_window_menu(std::string_view, std::vector<MenuItem>) override {
    return fail(ErrorKind::unsupported, "the GTK shell offers no window menus");
  }

  // --- Dialogs ------------------------------------------------------------------------
  DialogAnswer message_dialog(const MessageDialog& d) override {
    return wait_on_main<DialogAnswer>(
        DialogAnswer::cancel,
        [this, d](std::function<void(DialogAnswer)> done) { show_message(d, std::move(done)); });
  }
  std::optional<std::vector<std::filesystem::path>> file_dialog(const FileDialog& d) override {
    using Paths = std::optional<std::vector<std::filesystem::path>>;
    // The request is copied into the work. wait_on_main can return when the loop ends, and the
    // work must not then refer to the caller's dialog.
    return wait_on_main<Paths>(
        std::nullopt, [this, d](std::function<void(Paths)> done) { show_files(d, std::move(done)); });
  }

  // --- Pages ----------------------------------------------------------------------------
  void set_invoke_handler(InvokeHandler h) override { calls_.set_invoke_handler(std::move(h)); }
  void set_command_guard(CommandGuard g) override { calls_.set_command_guard(std::move(g)); }
  common::Status register_scheme(std::string_view scheme, SchemeHandler handler) override {
    return add_scheme(scheme, Handlers{std::move(handler), {}});
  }
  common::Status register_async_scheme(std::string_view scheme, AsyncSchemeHandler handler) override {
    return add_scheme(scheme, Handlers{{}, std::move(handler)});
  }
  struct Handlers {
    SchemeHandler sync;
    AsyncSchemeHandler async;
  };
  common::Status add_scheme(std::string_view scheme, Handlers handlers) {
    return on_main<common::Status>(
        [&]() -> common::Status {
          const std::string name(scheme);
          {
            std::lock_guard lock(mutex_);
            // Refuses a second registration before WebKit hears of it, and leaves the first
            // handlers in place. The entry also has to exist before the scheme is registered,
            // because on_scheme_request looks it up there.
            if (!schemes_.emplace(name, std::move(handlers)).second)
              return fail(ErrorKind::already_exists, "scheme " + name + " is registered");
          }
          WebKitWebContext* context = webkit_web_context_get_default();
          webkit_web_context_register_uri_scheme(context, name.c_str(), &Gtk::on_scheme_request, this,
                                                 nullptr);
          WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
          webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
          webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
          return {};
        },
        loop_ended());
  }
  void add_init_script(std::string script) override {
    // A script added here reaches windows created afterwards: create_now copies the list into the
    // window's content manager, and open windows are not touched.
    std::lock_guard lock(mutex_);
    init_scripts_.push_back(std::move(script));
  }
  common::Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
    if (!has_window(label)) return missing(label);
    // A page that does not listen is skipped, and the call still succeeds; an error means that
    // there is no such window.
    if (calls_.listens(label, event)) deliver(std::string(label), bridge::event_message(event, payload));
    return {};
  }
  void emit_all(std::string_view event, std::string_view payload) override {
    // Works on a copy of the labels, so the lock is free while emit_to takes it again. A window
    // that goes away in between gives an error, which is ignored.
    for (const std::string& label : window_labels()) (void)emit_to(label, event, payload);
  }

 private:
  // --- The main thread ---------------------------------------------------------------------
  struct Posted {
    const Gtk* shell;
    guint id;
    std::function<void()> work;
  };
  static gboolean run_posted(gpointer data) {
    auto* p = static_cast<Posted*>(data);
    {
      std::lock_guard lock(p->shell->mutex_);
      // The lock is what makes p->id valid here. The loop can start this work before
      // g_idle_add_full has returned in post(), which holds the lock until the id is stored and in
      // the set.
      p->shell->pending_.erase(p->id);
    }
    p->work();
    return G_SOURCE_REMOVE;
  }
  // GLib calls this when the source goes, whether it has run and returned G_SOURCE_REMOVE or run()
  // removed it unrun. The record is therefore deleted once on either path.
  static void drop_posted(gpointer data) { delete static_cast<Posted*>(data); }

  common::Status post(std::function<void()> work) const {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(ErrorKind::unavailable, "the event loop has ended");
    auto* p = new Posted{this, 0, std::move(work)};
    // Normal priority instead of the lower one usual for idle work, so that redraws and other idle
    // sources do not hold it back.
    p->id = g_idle_add_full(G_PRIORITY_DEFAULT, &Gtk::run_posted, p, &Gtk::drop_posted);
    pending_.insert(p->id);
    return {};
  }

  static std::unexpected<common::Error> loop_ended() {
    return fail(ErrorKind::unavailable, "the event loop has ended");
  }

  // Runs `f` on the main thread and waits for its result; `f` runs inline
  // there. Off the main thread once the loop has ended, the answer is `ended`.
  template <class R>
  R on_main(std::function<R()> f, R ended) const {
    // Posting and waiting here would block the loop that has to run the work. It also means that
    // `f` runs in the middle of whatever the main thread is doing.
    if (std::this_thread::get_id() == main_thread_) return f();
    auto done = std::make_shared<std::promise<R>>();
    auto result = done->get_future();
    if (!post([f = std::move(f), done] { done->set_value(f()); })) return ended;
    try {
      return result.get();
    } catch (const std::future_error&) {  // the loop ended before it ran
      return ended;
    }
  }

  // Starts `start` on the main thread with a completion the main loop calls
  // later, and waits for it on this thread; `ended` when the loop ends first.
  template <class R>
  R wait_on_main(R ended, std::function<void(std::function<void(R)>)> start) {
    auto done = std::make_shared<std::promise<R>>();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto complete = [done, answered](R r) {
      // A promise accepts one value and throws on a second, so completions after the first are
      // ignored.
      if (!answered->exchange(true)) done->set_value(std::move(r));
    };
    if (std::this_thread::get_id() == main_thread_) {
      // On the main thread the dialog runs in a nested loop.
      start(complete);
      auto f = done->get_future();
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_main_iteration();
      return f.get();
    }
    auto f = done->get_future();
    if (!post([start, complete] { start(complete); })) return ended;
    // The loop may end while the user has not answered: then the answer is `ended`.
    for (;;) {
      // Wakes every 100 ms to look at ended_, so a caller whose dialog is still open learns of the
      // loop's end within about that time. The lock is taken just for the look and is not held
      // while waiting.
      if (f.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
        try {
          return f.get();
        } catch (const std::future_error&) {  // dropped unshown when the loop ended
          return ended;
        }
      }
      std::lock_guard lock(mutex_);
      if (ended_) return ended;
    }
  }

  bool dispatch(const RunEvent& e) {
    RunEventHandler h;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called without it, since the handler will often call back into
      // the shell, which takes the same mutex. Without a handler the result is false: nothing is
      // vetoed.
      h = handler_;
    }
    return h && h(e);
  }

  // --- Windows, on the main thread -------------------------------------------------------------
  Win* find(std::string_view label) const {
    // The lock covers the lookup and not the returned pointer. The pointer stays good because
    // records are removed on the main thread, where the callers run; it must not be kept across
    // something that can destroy the window, such as a dispatch.
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  Win* find(GtkWidget* window) const {
    std::lock_guard lock(mutex_);
    for (const auto& [label, w] : windows_)
      if (w->window == window) return w.get();
    return nullptr;
  }
  Win* find(WebKitWebView* view) const {
    std::lock_guard lock(mutex_);
    for (const auto& [label, w] : windows_)
      if (w->view == view) return w.get();
    return nullptr;
  }

  template <class F>
  common::Status edit(std::string_view label, F&& f) {
    return on_main<common::Status>(
        [&]() -> common::Status {
          // The window is looked up when the work runs and not when it was asked for, so one
          // closed in the meantime gives "not found".
          Win* w = find(label);
          if (!w) return missing(label);
          f(*w);
          return {};
        },
        loop_ended());
  }

  std::string resolve(const std::string& url) const {
    if (url.find(':') != std::string::npos) return url;
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    return options_.app_scheme + "://localhost/" + path;
  }

  void evaluate(Win& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // Sends a bridge message to a window's page; any thread.
  void deliver(std::string label, std::string message) {
    // The test in front lets the call do nothing in a page where the bridge script has not run.
    // The message goes in as a quoted string literal, which __SHELL_RECEIVE__ then parses as JSON.
    std::string call = "window.__SHELL_RECEIVE__ && window.__SHELL_RECEIVE__(";
    common::append_json_string(call, message);
    call += ");";
    (void)post([this, label = std::move(label), call = std::move(call)] {
      // Looked up again by label because the window may have closed since the message was sent;
      // the message is then dropped.
      if (Win* w = find(label)) evaluate(*w, call);
    });
  }

  static void add_script(WebKitUserContentManager* manager, const std::string& source) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
  }

  // Sets up the content manager first, then the view on it, then the window around the view. The
  // message handler and the scripts must be in place before the load at the end, since scripts are
  // injected at the start of a document.
  common::Status create_now(const WindowDefinition& d) {
    if (find(d.label)) return fail(ErrorKind::already_exists, "a window labelled " + d.label + " exists");
    auto w = std::make_unique<Win>();
    w->shell = this;
    w->label = d.label;
    w->definition = d;
    w->token = fresh_token();
    w->decorated = d.decorations;

    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(manager,
                                                                std::string(kMessageHandler).c_str());
    g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(&Gtk::on_message), w.get());
    add_script(manager, ipc_script(w->token));
    add_script(manager, std::string(bridge::kPageScript));
    {
      std::lock_guard lock(mutex_);
      // Scripts run in the order they are added: the message channel, the bridge, the shell's
      // scripts, then the window's own. Later ones can therefore use window.__SHELL_BRIDGE__.
      for (const std::string& s : init_scripts_) add_script(manager, s);
    }
    for (const std::string& s : d.init_scripts) add_script(manager, s);
    w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(manager));
    g_object_unref(manager);  // the view holds it
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_javascript_can_access_clipboard(settings, d.clipboard);
    webkit_settings_set_enable_developer_extras(settings, d.devtools.value_or(false));
    webkit_settings_set_enable_javascript(settings, !d.javascript_disabled);
    if (d.user_agent) webkit_settings_set_user_agent(settings, d.user_agent->c_str());
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Gtk::on_load_changed), w.get());

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(window);
    gtk_window_set_title(window, d.title.c_str());
    gtk_window_set_default_size(window, std::max(1, int(std::lround(d.width))),
                                std::max(1, int(std::lround(d.height))));
    GdkGeometry hints{};
    int mask = 0;
    if (d.min_width || d.min_height) {
      hints.min_width = int(d.min_width.value_or(0));
      hints.min_height = int(d.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (d.max_width || d.max_height) {
      // GDK takes the maximum as a pair, so a missing side gets a value too large to matter. With
      // just max_width = 800 the height may grow to 1073741823. A missing minimum is simply 0.
      hints.max_width = int(d.max_width.value_or(G_MAXINT / 2));
      hints.max_height = int(d.max_height.value_or(G_MAXINT / 2));
      mask |= GDK_HINT_MAX_SIZE;
    }
    if (mask) gtk_window_set_geometry_hints(window, nullptr, &hints, GdkWindowHints(mask));
    gtk_window_set_resizable(window, d.resizable);
    gtk_window_set_decorated(window, d.decorations);
    gtk_window_set_deletable(window, d.closable);
    gtk_window_set_keep_above(window, d.always_on_top);
    gtk_window_set_keep_below(window, d.always_on_bottom);
    gtk_window_set_skip_taskbar_hint(window, d.skip_taskbar);
    gtk_window_set_accept_focus(window, d.focusable);
    // Centering wins over a given position, and a position is used just when both x and y are
    // given; otherwise the window manager chooses.
    if (d.center)
      gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    else if (d.x && d.y)
      gtk_window_move(window, int(std::lround(*d.x)), int(std::lround(*d.y)));
    w->restored = {int32_t(std::lround(d.x.value_or(0))), int32_t(std::lround(d.y.value_or(0)))};
    if (d.maximized) gtk_window_maximize(window);
    if (d.fullscreen) gtk_window_fullscreen(window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
    g_signal_connect(window, "delete-event", G_CALLBACK(&Gtk::on_delete), w.get());
    g_signal_connect(window, "destroy", G_CALLBACK(&Gtk::on_destroy), w.get());
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Gtk::on_window_state), w.get());
    g_signal_connect(window, "configure-event", G_CALLBACK(&Gtk::on_configure), w.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&Gtk::on_focus), w.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&Gtk::on_focus), w.get());

    Win* raw = w.get();
    {
      std::lock_guard lock(mutex_);
      // Entered in the map before the load and the first show, so a program handler called for
      // their events already finds the window. `raw` is taken before because the move leaves `w`
      // empty.
      windows_.emplace(d.label, std::move(w));
    }
    // Gives the window its GdkWindow even when it is to stay hidden, without putting it on the
    // screen.
    gtk_widget_realize(raw->window);
    webkit_web_view_load_uri(raw->view, resolve(d.url).c_str());
    raw->shown = d.visible;
    if (d.visible) {
      gtk_widget_show_all(raw->window);
      if (d.focus) gtk_window_present(window);
    }
    return {};
  }

  // A cloaked window stays mapped, so that its page keeps drawing (a web
  // view off the screen gets no animation frames), but is fully
  // transparent, takes no pointer input and is given no keyboard focus.
  static void cloak(Win& w, bool cloaked) {
    // Repeating the current state does nothing. `cloaked` is kept apart from `shown`, so a window
    // can be both shown and cloaked, and focus_window tests both.
    if (w.cloaked == cloaked) return;
    w.cloaked = cloaked;
    GtkWindow* window = GTK_WINDOW(w.window);
    gtk_widget_set_opacity(w.window, cloaked ? 0.0 : 1.0);
    // Uncloaking goes back to the definition's setting, so a window created without focus does not
    // gain it by being cloaked once.
    gtk_window_set_accept_focus(window, cloaked ? FALSE : w.definition.focusable);
    if (cloaked) {
      // An empty region means that no point of the window takes input, so clicks go to what lies
      // below. The null in the other branch removes the shape and makes the whole window take
      // input again.
      cairo_region_t* nothing = cairo_region_create();
      gtk_widget_input_shape_combine_region(w.window, nothing);
      cairo_region_destroy(nothing);
    } else {
      gtk_widget_input_shape_combine_region(w.window, nullptr);
    }
  }

  common::Status destroy_now(const std::string& label) {
    Win* w = find(label);
    if (!w) return missing(label);
    // `w` is gone after this call: the "destroy" signal runs forget(), which takes the record out
    // of the map and deletes it.
    gtk_widget_destroy(w->window);  // the "destroy" handler does the rest
    return {};
  }

  WindowStatus status_now(const Win& w) const {
    WindowStatus s;
    const int f = gtk_widget_get_scale_factor(w.window);
    s.scale_factor = f;
    int width = 0, height = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
    gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
    // GTK counts in unscaled units and the status in physical pixels, so sizes and positions are
    // multiplied by the factor: 800 by 600 at factor 2 is reported as 1600 by 1200.
    s.inner_size = {uint32_t(width * f), uint32_t(height * f)};
    s.outer_size = s.inner_size;
    s.outer_position = {x * f, y * f};
    // The window manager's frame can be asked for just while the window is mapped. Until then the
    // outer size equals the inner one and the position is the one GTK gives.
    if (GdkWindow* g = gtk_widget_get_window(w.window); g && gtk_widget_get_mapped(w.window)) {
      GdkRectangle frame{};
      gdk_window_get_frame_extents(g, &frame);
      s.outer_position = {frame.x * f, frame.y * f};
      // The outer size is kept from falling below the inner one. At factor 2, a frame 810 wide
      // around a content of 800 gives 1620, while a reported frame of 790 gives 1600.
      s.outer_size = {uint32_t(std::max(frame.width, width) * f),
                      uint32_t(std::max(frame.height, height) * f)};
    }
    // While maximized or fullscreen the window's current position is not the one to go back to, so
    // the last one saved by on_configure is used.
    s.restored_position =
        w.maximized || w.fullscreen ? PhysicalPosition{w.restored.x * f, w.restored.y * f} : s.outer_position;
    s.title = gtk_window_get_title(GTK_WINDOW(w.window)) ? gtk_window_get_title(GTK_WINDOW(w.window)) : "";
    s.visible = w.shown;
    s.focused = w.focused;
    s.minimized = w.minimized;
    s.maximized = w.maximized;
    s.fullscreen = w.fullscreen;
    s.decorated = w.decorated;
    s.cloaked = w.cloaked;
    return s;
  }

  static Monitor monitor(GdkMonitor* m) {
    const int f = gdk_monitor_get_scale_factor(m);
    GdkRectangle geometry{}, work{};
    gdk_monitor_get_geometry(m, &geometry);
    gdk_monitor_get_workarea(m, &work);
    Monitor out;
    const char* model = gdk_monitor_get_model(m);
    out.name = model ? model : "";
    out.x = geometry.x * f;
    out.y = geometry.y * f;
    out.width = uint32_t(geometry.width * f);
    out.height = uint32_t(geometry.height * f);
    out.scale_factor = f;
    out.work_area = Rect{work.x * f, work.y * f, uint32_t(work.width * f), uint32_t(work.height * f)};
    return out;
  }

  // --- Signals ----------------------------------------------------------------------------------
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    Win* w = static_cast<Win*>(data);
    // The handler's true becomes GTK's TRUE, which stops the close. On false GTK destroys the
    // window itself, and the "destroy" signal leads to forget(), as it does for destroy_now.
    return w->shell->dispatch(
        RunEvent{RunEventKind::window, {}, WindowEvent{WindowEventKind::close_requested, w->label, {}}, {}});
  }

  static void on_destroy(GtkWidget* window, gpointer data) { static_cast<Win*>(data)->shell->forget(window); }

  void forget(GtkWidget* window) {
    std::unique_ptr<Win> gone;
    bool last = false, ended = false;
    {
      std::lock_guard lock(mutex_);
      for (auto it = windows_.begin(); it != windows_.end(); ++it)
        if (it->second->window == window) {
          // The record is moved out under the lock and lives on in `gone` until the end of the
          // method. The lookups already miss the window when the destroyed event goes out, while
          // its label and view can still be used here.
          gone = std::move(it->second);
          windows_.erase(it);
          break;
        }
      last = windows_.empty();
      ended = ended_ || !running_;
    }
    if (!gone) return;
    // Nothing of the window calls back into the record about to go.
    g_signal_handlers_disconnect_by_data(gone->window, gone.get());
    g_signal_handlers_disconnect_by_data(gone->view, gone.get());
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(gone->view), gone.get());
    calls_.forget(gone->label);
    // No events while the loop is not running: there is nothing to tell before run() or after it,
    // and no exit to ask for.
    if (ended) return;
    dispatch(
        RunEvent{RunEventKind::window, {}, WindowEvent{WindowEventKind::destroyed, gone->label, {}}, {}});
    // Closing the last window asks for an exit like any other request, so the handler can refuse
    // it and keep the program alive, for instance in the tray.
    if (last) request_exit(std::nullopt);
  }

  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const bool maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    w->maximized = maximized;
    w->minimized = e->new_window_state & GDK_WINDOW_STATE_ICONIFIED;
    w->fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    return FALSE;
  }

  static gboolean on_configure(GtkWidget* window, GdkEventConfigure* e, gpointer data) {
    Win* w = static_cast<Win*>(data);
    // Maximized and fullscreen positions are left out, so `restored` keeps the place the window
    // returns to.
    if (!w->maximized && !w->fullscreen) w->restored = {e->x, e->y};
    // GTK sends configure events for moves too, so a window that was just moved is also reported
    // as resized.
    w->shell->dispatch(
        RunEvent{RunEventKind::window, {}, WindowEvent{WindowEventKind::resized, w->label, {}}, {}});
    (void)window;
    return FALSE;
  }

  static gboolean on_focus(GtkWidget*, GdkEventFocus* e, gpointer data) {
    Win* w = static_cast<Win*>(data);
    w->focused = e->in;
    // One handler serves both focus signals. The flag follows both, but the program hears just of
    // focus gained.
    if (e->in)
      w->shell->dispatch(
          RunEvent{RunEventKind::window, {}, WindowEvent{WindowEventKind::focused, w->label, {}}, {}});
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    Win* w = static_cast<Win*>(data);
    const char* uri = webkit_web_view_get_uri(view);
    if (event == WEBKIT_LOAD_STARTED) {
      // What the old page listened to ends when a new load starts. This comes before the event to
      // the program, so an emit from that handler does not go out on the old page's entries.
      w->shell->calls_.forget(w->label);
      w->shell->dispatch(RunEvent{RunEventKind::window,
                                  {},
                                  WindowEvent{WindowEventKind::page_load_started, w->label, uri ? uri : ""},
                                  {}});
    } else if (event == WEBKIT_LOAD_FINISHED) {
      w->shell->dispatch(RunEvent{RunEventKind::window,
                                  {},
                                  WindowEvent{WindowEventKind::page_load_finished, w->label, uri ? uri : ""},
                                  {}});
    }
  }

  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    Win* w = static_cast<Win*>(data);
    Gtk* self = w->shell;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    // Only the page's top frame knows the secret.
    if (text.size() < w->token.size() || text.compare(0, w->token.size(), w->token) != 0) return;
    text.erase(0, w->token.size());
    InvokeCall call{{}, {}, w->label, w->label, std::nullopt};
    const char* uri = webkit_web_view_get_uri(w->view);
    const std::string own = self->options_.app_scheme + ":";
    if (uri && !std::string_view(uri).starts_with(own))
      if (auto url = common::parse_url(uri)) call.page_url = std::move(*url);
    // The answer may come later and from another thread, so it holds the label and not the Win.
    // deliver() posts it to the main thread and finds the window again there.
    self->calls_.handle(*self, text, std::move(call), [self, label = w->label](std::string reply) {
      self->deliver(label, std::move(reply));
    });
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    Gtk* self = static_cast<Gtk*>(data);
    const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
    Handlers handlers;
    {
      std::lock_guard lock(self->mutex_);
      // The handlers are copied, so the worker can call them without the lock. An unknown scheme
      // leaves both empty and ends in the 404 below.
      if (auto it = self->schemes_.find(scheme); it != self->schemes_.end()) handlers = it->second;
    }
    SchemeRequest r;
    r.url = webkit_uri_scheme_request_get_uri(request);
    if (const char* method = webkit_uri_scheme_request_get_http_method(request)) r.method = method;
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, headers);
      const char *name = nullptr, *value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) r.headers.emplace_back(name, value);
    }
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (body) g_object_ref(body);
    // The request and its body are used after this callback has returned, so each gets a
    // reference: the worker gives back the body's, and `finish` the request's once it is answered.
    // The URL, method and headers are copied out here, on the main thread.
    g_object_ref(request);
    const std::string origin = scheme + "://localhost";
    self->workers_.post([self, request, body, handlers, r = std::move(r), origin]() mutable {
      if (body) {
        char buf[16384];
        for (gssize n; (n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr)) > 0;) {
          if (r.body.size() + std::size_t(n) > (64u << 20)) break;
          r.body.append(buf, std::size_t(n));
        }
        g_object_unref(body);
      }
      // The answer, or its absence, finishes the request on the main thread.
      auto deliver = [self, request](std::optional<SchemeResponse> response) {
        auto finish = [request, response = std::move(response)]() mutable {
          if (response)
            finish_with(request, std::move(*response));
          else
            finish_failed(request);
          g_object_unref(request);
        };
        if (!self->post(std::move(finish))) g_object_unref(request);
      };
      // An async handler gets a responder and may answer long after this worker has gone on to
      // other work. A sync handler's answer is delivered right here, and the worker is busy until
      // then.
      if (handlers.async) {
        handlers.async(std::move(r), origin, SchemeResponder(std::move(deliver)));
        return;
      }
      deliver(handlers.sync ? handlers.sync(r, origin) : SchemeResponse{404, {}, "no such scheme"});
    });
  }

  static void finish_with(WebKitURISchemeRequest* request, SchemeResponse response) {
    GInputStream* stream;
    // -1 tells WebKit that the length is unknown. A streamed body keeps it unless the handler
    // declares a Content-Length made of digits: "120" gives 120, while "" and "12x" leave -1.
    gint64 length = -1;
    if (response.stream) {
      stream = body_input_stream_new(std::move(response.stream));
      if (auto declared = response.header("Content-Length")) {
        gint64 n = 0;
        bool digits = !declared->empty();
        for (char c : *declared) {
          digits = digits && c >= '0' && c <= '9' && n < (G_MAXINT64 - 9) / 10;
          n = n * 10 + (c - '0');
        }
        if (digits) length = n;
      }
    } else {
      // Copies the body, so the response may go as soon as this method returns. The stream then
      // holds the bytes, and the answer holds the stream, which is why both are released here.
      GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
      stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      length = gint64(response.body.size());
    }
    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, guint(response.status), nullptr);
    if (auto type = response.header("Content-Type"))
      webkit_uri_scheme_response_set_content_type(answer, std::string(*type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    // Takes over `headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(answer, headers);
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
  }

  // Ends a request that got no response, for example when an async handler let its responder go
  // unanswered. WebKit needs one of the two finish calls for a request, or the page would wait on
  // it.
  static void finish_failed(WebKitURISchemeRequest* request) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CANCELLED, "the load was cancelled");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // --- Dialogs ---------------------------------------------------------------------------------
  GtkWindow* parent_of(const std::optional<std::string>& label) const {
    if (!label) return nullptr;
    Win* w = find(*label);
    return w ? GTK_WINDOW(w->window) : nullptr;
  }

  struct MessageState {
    std::function<void(DialogAnswer)> done;
    DialogAnswer dismissed;  // closing the dialog without a button
  };
  static void on_message_response(GtkDialog* self, int response, gpointer data) {
    auto* state = static_cast<MessageState*>(data);
    // Buttons use their DialogAnswer as the response id, while GTK's own responses, such as
    // closing the window, are negative. This works as long as no DialogAnswer is negative.
    state->done(response >= 0 ? DialogAnswer(response) : state->dismissed);
    gtk_widget_destroy(GTK_WIDGET(self));
  }
  // Runs when the dialog's signal closure is dropped, so the state lasts exactly as long as the
  // handler that uses it. on_message_response must not touch it after gtk_widget_destroy.
  static void drop_message_state(gpointer data, GClosure*) { delete static_cast<MessageState*>(data); }

  using FilesDone = std::function<void(std::optional<std::vector<std::filesystem::path>>)>;
  static void on_files_response(GtkDialog* self, int response, gpointer data) {
    // Stays empty when the user cancels, so the caller can tell a cancelled dialog from an
    // accepted one.
    std::optional<std::vector<std::filesystem::path>> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      paths.emplace();
      GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(self));
      for (GSList* f = files; f; f = f->next) {
        paths->emplace_back(static_cast<char*>(f->data));
        // The chooser hands over both the list and its strings; the path has copied the text by
        // now, so the string can go. The list itself is freed after the loop.
        g_free(f->data);
      }
      g_slist_free(files);
    }
    (*static_cast<FilesDone*>(data))(std::move(paths));
    gtk_widget_destroy(GTK_WIDGET(self));
  }
  static void drop_files_done(gpointer data, GClosure*) { delete static_cast<FilesDone*>(data); }

  void show_message(const MessageDialog& d, std::function<void(DialogAnswer)> done) {
    const GtkMessageType type = d.kind == MessageKind::error     ? GTK_MESSAGE_ERROR
                                : d.kind == MessageKind::warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    // The text goes in through "%s" because GTK reads this argument as a printf format: a text
    // such as "50% done" would otherwise be misread.
    GtkWidget* dialog = gtk_message_dialog_new(parent_of(d.parent), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE,
                                               "%s", d.text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    auto button = [&](const std::string& label, const char* fallback, DialogAnswer answer) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), label.empty() ? fallback : label.c_str(), int(answer));
    };
    switch (d.buttons) {
      case MessageButtons::ok:
        button(d.ok_label, "_OK", DialogAnswer::ok);
        break;
      case MessageButtons::ok_cancel:
        button(d.cancel_label, "_Cancel", DialogAnswer::cancel);
        button(d.ok_label, "_OK", DialogAnswer::ok);
        break;
      case MessageButtons::yes_no:
        button({}, "_No", DialogAnswer::no);
        button({}, "_Yes", DialogAnswer::yes);
        break;
      case MessageButtons::yes_no_cancel:
        button(d.cancel_label, "_Cancel", DialogAnswer::cancel);
        button({}, "_No", DialogAnswer::no);
        button({}, "_Yes", DialogAnswer::yes);
        break;
    }
    // Closing the dialog without a button counts as its mildest choice: ok when that is the only
    // button, no for yes/no, and cancel for the other two sets.
    const DialogAnswer dismissed = d.buttons == MessageButtons::ok       ? DialogAnswer::ok
                                   : d.buttons == MessageButtons::yes_no ? DialogAnswer::no
                                                                         : DialogAnswer::cancel;
    g_signal_connect_data(dialog, "response", G_CALLBACK(&Gtk::on_message_response),
                          new MessageState{std::move(done), dismissed}, &Gtk::drop_message_state,
                          GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  void show_files(const FileDialog& d, FilesDone done) {
    const GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                      : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(d.title.c_str(), nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    d.save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Several files make sense for opening alone, so `multiple` is ignored in a save dialog.
    gtk_file_chooser_set_select_multiple(chooser, d.multiple && !d.save);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (d.default_path) {
      // A save path that is not an existing folder is split: "/home/u/a.txt" opens /home/u with
      // "a.txt" as the suggested name. In the other cases the whole path is taken as the folder to
      // start in.
      if (d.save && !std::filesystem::is_directory(*d.default_path)) {
        gtk_file_chooser_set_current_folder(chooser, d.default_path->parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, d.default_path->filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(chooser, d.default_path->c_str());
      }
    }
    for (const auto& [name, extensions] : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      // Extensions are given without the dot: "png" becomes the pattern "*.png".
      for (const std::string& e : extensions) gtk_file_filter_add_pattern(filter, ("*." + e).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    g_signal_connect_data(dialog, "response", G_CALLBACK(&Gtk::on_files_response),
                          new FilesDone(std::move(done)), &Gtk::drop_files_done, GConnectFlags(0));
    gtk_widget_show_all(dialog);
  }

  const GtkShellOptions options_;
  detail::PageCalls calls_;
  Workers workers_;
  // The thread that constructed the shell. GTK calls have to stay on it, and on_main and
  // wait_on_main compare against it to choose between running inline and posting.
  const std::thread::id main_thread_;
  // Guards the handler, the running and ended flags, the windows, schemes and init scripts, and
  // the pending ids. It is not recursive, so it must be free before a callback or a GTK call that
  // can emit signals leads back into the shell.
  mutable std::mutex mutex_;
  RunEventHandler handler_;
  // Used on the main thread alone, and therefore without the lock.
  std::optional<int> exit_code_;
  bool running_ = false, ended_ = false;
  std::map<std::string, std::unique_ptr<Win>, std::less<>> windows_;
  std::map<std::string, Handlers, std::less<>> schemes_;
  std::vector<std::string> init_scripts_;
  mutable std::set<guint> pending_;               // posted work not run yet
  std::unique_ptr<detail::StatusNotifier> tray_;  // main thread only
};

}  // namespace

common::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  // Reports a missing display as an error, where gtk_init would end the process. The calling
  // thread becomes the shell's main thread and has to be the one that calls run().
  if (!gtk_init_check(nullptr, nullptr)) return fail(ErrorKind::unavailable, "GTK could not open a display");
  return std::unique_ptr<Shell>(std::make_unique<Gtk>(std::move(options)));
}

}  // namespace rovuvirod::platform::shell
