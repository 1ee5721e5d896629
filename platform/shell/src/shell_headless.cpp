// The headless shell: the window shell as state, for tests and for running
// without a display.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <future>
#include <map>
#include <thread>

#include "page_calls.h"
#include "rovuvirod/platform/shell_bridge.h"
#include "rovuvirod/platform/shell_headless.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;

// What the shell keeps for one label: the state callers can read back, plus the page that
// attach_page connects. The page stays null until then, so code that delivers to it checks first.
struct Window {
  WindowState state;
  std::shared_ptr<PageEndpoint> page;
  // The address given to attach_page, handed on with page messages; when it is empty, load events
  // carry state.url instead.
  std::optional<common::Url> page_url;
};

// Turns a logical length into whole physical pixels: 333 at a scale of 1.25 is 416.25 and becomes
// 416. The clamp comes before the cast because converting a negative double to an unsigned type is
// undefined.
uint32_t physical(double logical, double scale) {
  return uint32_t(std::max(0.0, std::round(logical * scale)));
}

// Windows, tray and dialogs are plain data under one mutex, while the thread that calls run()
// works through a queue of tasks. Simple edits change the state at once on the calling thread.
// Closing and destroying go through on_main, and page messages and simulated clicks through the
// queue, so that their events reach the handler on the main thread. Handlers run with the mutex
// released and may call back into the shell.
class Headless final : public HeadlessShell {
 public:
  explicit Headless(HeadlessOptions options) : options_(std::move(options)), calls_(options_.app) {}

  // --- Loop -------------------------------------------------------------------
  int run(RunEventHandler handler) override {
    {
      // The thread is recorded before the first dispatch, so a handler that closes a window during
      // the ready event is known to be on the main thread and does not wait for itself.
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      main_thread_ = std::this_thread::get_id();
      running_ = true;
    }
    // Work posted before run() stays queued and starts after the handler has seen ready.
    dispatch(RunEvent{RunEventKind::ready, {}, {}, {}});
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        // The predicate is tested before sleeping, so work or an exit code that arrived earlier is
        // not missed.
        wake_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
        // An exit code alone does not stop the loop: tasks still queued run first.
        if (tasks_.empty() && exit_code_) break;
        work = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Runs with the mutex released, because tasks lock it themselves and std::mutex is not
      // recursive.
      work();
    }
    dispatch(RunEvent{RunEventKind::exit, exit_code_, {}, {}});
    std::lock_guard lock(mutex_);
    running_ = false;
    // Set in the same locked section as the clear, so no post can slip in between. Dropping the
    // tasks also destroys the promises on_main put in them, which wakes its waiting threads with
    // an error.
    ended_ = true;
    tasks_.clear();
    return *exit_code_;
  }

  // May be called from any thread, also before run(). Success means queued, not executed: work
  // still waiting when the loop ends is dropped.
  common::Status post_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(ErrorKind::unavailable, "the event loop has ended");
    tasks_.push_back(std::move(work));
    wake_.notify_one();
    return {};
  }

  // Queues the question rather than asking at once, so the handler hears it on the main thread. A
  // handler that returns true keeps the loop running; otherwise the exit code is stored, with 0
  // for a missing one.
  void request_exit(std::optional<int> exit_code) override {
    (void)post_main([this, exit_code] {
      if (dispatch(RunEvent{RunEventKind::exit_requested, exit_code, {}, {}})) return;
      std::lock_guard lock(mutex_);
      exit_code_ = exit_code.value_or(0);
      wake_.notify_one();
    });
  }

  // --- Windows ------------------------------------------------------------------
  common::Status create_window(const WindowDefinition& d) override {
    // Asked before the mutex is taken, so the hook may call the shell. Its error is returned and
    // no window is made.
    if (options_.refuse_window) ROVU_TRY(options_.refuse_window(d));
    std::lock_guard lock(mutex_);
    if (windows_.count(d.label))
      return fail(ErrorKind::already_exists, "a window labelled " + d.label + " exists");
    Window w;
    w.state.definition = d;
    w.state.url = d.url;
    w.state.title = d.title;
    w.state.size = {d.width, d.height};
    w.state.position = {d.x.value_or(0), d.y.value_or(0)};
    // Centring replaces the requested position and works in logical units. With a work area at 0,
    // 1920 pixels wide at a scale of 1.5, there are 1280 units, so a window 800 wide starts at x =
    // 240. Without monitors the requested position stays.
    if (d.center && !options_.monitors.empty()) {
      const Monitor& m = options_.monitors.front();
      const Rect work = m.work();
      w.state.position = {(work.x + (work.width / m.scale_factor - d.width) / 2),
                          (work.y + (work.height / m.scale_factor - d.height) / 2)};
    }
    w.state.restored_position = w.state.position;
    w.state.visible = d.visible;
    // A window created hidden does not start with the focus, even if its definition asks for it.
    w.state.focused = d.focus && d.visible;
    w.state.maximized = d.maximized;
    w.state.fullscreen = d.fullscreen;
    w.state.decorations = d.decorations;
    windows_.emplace(d.label, std::move(w));
    return {};
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.count(std::string(label)) == 1;
  }
  std::vector<std::string> window_labels() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  // Asks the handler first: true from close_requested keeps the window, and the call still
  // succeeds. The label is copied because the lambda may run later on another thread.
  common::Status close_window(std::string_view label) override {
    return on_main([this, l = std::string(label)]() -> common::Status {
      if (!has_window(l)) return missing(l);
      WindowEvent e{WindowEventKind::close_requested, l, {}};
      if (dispatch(RunEvent{RunEventKind::window, {}, e, {}})) return {};
      return destroy_now(l);
    });
  }
  // Skips the close_requested question, so the handler has no chance to keep the window.
  common::Status destroy_window(std::string_view label) override {
    return on_main([this, l = std::string(label)] { return destroy_now(l); });
  }
  common::Status show_window(std::string_view l) override {
    return edit(l, [](WindowState& s) { s.visible = true; });
  }
  // Hiding also gives up the focus, and show_window does not give it back.
  common::Status hide_window(std::string_view l) override {
    return edit(l, [](WindowState& s) { s.visible = false, s.focused = false; });
  }
  // Clears the flag on every window before setting one, under a single lock, so readers never see
  // two focused by this call. The lookup comes first so that an unknown label changes nothing.
  common::Status focus_window(std::string_view l) override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(l);
    if (it == windows_.end()) return missing(l);
    for (auto& [label, w] : windows_) w.state.focused = false;
    it->second.state.focused = true;
    return {};
  }
  common::Status set_title(std::string_view l, std::string_view t) override {
    return edit(l, [&](WindowState& s) { s.title = std::string(t); });
  }
  // Applies the minimum first and the maximum last, so the maximum wins if the two conflict. With
  // a minimum width of 400, a request for 100 gives 400. A missing minimum counts as 0.
  common::Status set_size(std::string_view l, Size size) override {
    return edit(l, [&](WindowState& s) {
      const auto& d = s.definition;
      size.width = std::max(size.width, d.min_width.value_or(0));
      size.height = std::max(size.height, d.min_height.value_or(0));
      if (d.max_width) size.width = std::min(size.width, *d.max_width);
      if (d.max_height) size.height = std::min(size.height, *d.max_height);
      s.size = size;
    });
  }
  // At a scale of 1.5, 1200 physical pixels become 800 logical ones; the limits in set_size then
  // apply to the logical size.
  common::Status set_physical_size(std::string_view l, PhysicalSize size) override {
    const double f = scale();
    return set_size(l, Size{size.width / f, size.height / f});
  }
  common::Status set_position(std::string_view l, Position p) override {
    return edit(l, [&](WindowState& s) { s.position = p, s.restored_position = p; });
  }
  // The position is saved only on the step from normal to maximized, so a repeated call leaves
  // restored_position as it was.
  common::Status set_maximized(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) {
      if (v && !s.maximized) s.restored_position = s.position;
      s.maximized = v;
    });
  }
  common::Status set_minimized(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) { s.minimized = v; });
  }
  common::Status set_fullscreen(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) { s.fullscreen = v; });
  }
  common::Status set_decorations(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) { s.decorations = v; });
  }
  common::Status set_cloaked(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) { s.cloaked = v; });
  }
  common::Status navigate(std::string_view l, std::string_view url) override {
    return edit(l, [&](WindowState& s) { s.url = std::string(url); });
  }
  // Scripts are not run, only appended in call order, so that a test can read them from the
  // window's state.
  common::Status eval_script(std::string_view l, std::string_view script) override {
    return edit(l, [&](WindowState& s) { s.scripts.emplace_back(script); });
  }
  common::Result<Size> inner_size(std::string_view l) const override {
    auto s = window_state(l);
    if (!s) return missing(l);
    return s->size;
  }
  common::Result<Position> outer_position(std::string_view l) const override {
    auto s = window_state(l);
    if (!s) return missing(l);
    return s->position;
  }
  common::Result<double> scale_factor(std::string_view l) const override {
    if (!has_window(l)) return missing(l);
    return scale();
  }
  // Works on the copy from window_state, so the fields all describe one moment even if other
  // threads edit the window meanwhile.
  common::Result<WindowStatus> window_status(std::string_view l) const override {
    auto s = window_state(l);
    if (!s) return missing(l);
    const double f = scale();
    WindowStatus out;
    // Positions may be negative, so they are rounded as signed values and not clamped as sizes
    // are: -100 at a scale of 1.25 gives -125.
    out.outer_position = {int32_t(std::lround(s->position.x * f)), int32_t(std::lround(s->position.y * f))};
    out.restored_position = {int32_t(std::lround(s->restored_position.x * f)),
                             int32_t(std::lround(s->restored_position.y * f))};
    out.inner_size = {physical(s->size.width, f), physical(s->size.height, f)};
    out.outer_size = out.inner_size;
    // The frame is added without scaling, so options_.frame counts physical pixels. Without
    // decorations the inner and outer sizes are equal.
    if (s->decorations) {
      out.outer_size.width += options_.frame.width;
      out.outer_size.height += options_.frame.height;
    }
    out.scale_factor = f;
    out.title = s->title;
    out.visible = s->visible;
    out.focused = s->focused;
    out.minimized = s->minimized;
    out.maximized = s->maximized;
    out.fullscreen = s->fullscreen;
    out.decorated = s->decorations;
    out.cloaked = s->cloaked;
    return out;
  }

  // --- Monitors, tray, menus -----------------------------------------------------
  std::vector<Monitor> monitors() const override { return options_.monitors; }
  std::optional<Monitor> primary_monitor() const override {
    if (options_.monitors.empty()) return std::nullopt;
    return options_.monitors.front();
  }
  common::Status set_default_window_icon(const IconImage& icon) override {
    std::lock_guard lock(mutex_);
    default_icon_ = icon;
    return {};
  }
  common::Status set_tray(TrayState tray) override {
    std::lock_guard lock(mutex_);
    tray_ = std::move(tray);
    return {};
  }
  void remove_tray() override {
    std::lock_guard lock(mutex_);
    tray_.reset();
  }
  common::Status set_window_menu(std::string_view l, std::vector<MenuItem> menu) override {
    return edit(l, [&](WindowState& s) { s.menu = std::move(menu); });
  }

  // --- Dialogs -----------------------------------------------------------------------
  DialogAnswer message_dialog(const MessageDialog& dialog) override {
    std::lock_guard lock(mutex_);
    DialogAnswer answer;
    // Scripted answers are used up in order, one for each dialog. Once they run out, the answer
    // depends on the buttons: ok for a lone ok, no for yes_no, and cancel for the rest. Nothing
    // blocks.
    if (!message_answers_.empty()) {
      answer = message_answers_.front();
      message_answers_.pop_front();
    } else {
      switch (dialog.buttons) {
        case MessageButtons::ok:
          answer = DialogAnswer::ok;
          break;
        case MessageButtons::yes_no:
          answer = DialogAnswer::no;
          break;
        default:
          answer = DialogAnswer::cancel;
          break;
      }
    }
    dialogs_.push_back(DialogRecord{dialog, std::nullopt, answer, std::nullopt});
    return answer;
  }
  std::optional<std::vector<std::filesystem::path>> file_dialog(const FileDialog& dialog) override {
    std::lock_guard lock(mutex_);
    // Stays empty when no scripted answer is left. A scripted answer may itself be empty, and the
    // caller cannot tell the two cases apart.
    std::optional<std::vector<std::filesystem::path>> paths;
    if (!file_answers_.empty()) {
      paths = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
    dialogs_.push_back(DialogRecord{std::nullopt, dialog, std::nullopt, paths});
    return paths;
  }

  // --- Pages -----------------------------------------------------------------------
  void set_invoke_handler(InvokeHandler h) override { calls_.set_invoke_handler(std::move(h)); }
  void set_command_guard(CommandGuard g) override { calls_.set_command_guard(std::move(g)); }
  // Fills one half of Handlers and leaves the other empty; fetch picks its path by testing which
  // one is set.
  common::Status register_scheme(std::string_view scheme, SchemeHandler h) override {
    return add_scheme(scheme, Handlers{std::move(h), {}});
  }
  common::Status register_async_scheme(std::string_view scheme, AsyncSchemeHandler h) override {
    return add_scheme(scheme, Handlers{{}, std::move(h)});
  }
  void add_init_script(std::string script) override {
    std::lock_guard lock(mutex_);
    init_scripts_.push_back(std::move(script));
  }
  // Copies the page pointer under the lock and delivers after releasing it; the shared pointer
  // keeps the page alive if the window closes meanwhile. A window with no page, or one that does
  // not listen for the event, still counts as success.
  common::Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
    std::shared_ptr<PageEndpoint> page;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return missing(label);
      page = it->second.page;
    }
    if (page && calls_.listens(label, event)) page->deliver(bridge::event_message(event, payload));
    return {};
  }
  void emit_all(std::string_view event, std::string_view payload) override {
    // Goes through a snapshot of the labels, so a window that closes during the loop just yields
    // an ignored not_found.
    for (const std::string& label : window_labels()) (void)emit_to(label, event, payload);
  }

  // --- Inspection and simulation ---------------------------------------------------
  std::optional<WindowState> window_state(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.state;
  }
  std::optional<TrayState> tray() const override {
    std::lock_guard lock(mutex_);
    return tray_;
  }
  std::optional<IconImage> default_window_icon() const override {
    std::lock_guard lock(mutex_);
    return default_icon_;
  }
  std::vector<DialogRecord> dialogs() const override {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }
  std::vector<std::string> init_scripts() const override {
    std::lock_guard lock(mutex_);
    return init_scripts_;
  }
  void script_message_answers(std::deque<DialogAnswer> answers) override {
    std::lock_guard lock(mutex_);
    message_answers_ = std::move(answers);
  }
  void script_file_answers(std::deque<std::optional<std::vector<std::filesystem::path>>> answers) override {
    std::lock_guard lock(mutex_);
    file_answers_ = std::move(answers);
  }
  void choose_menu_item(std::string id) override {
    (void)post_main([this, id] { dispatch(RunEvent{RunEventKind::menu, {}, {}, id}); });
  }
  void click_tray() override {
    (void)post_main([this] { dispatch(RunEvent{RunEventKind::tray_click, {}, {}, {}}); });
  }
  // Replaces the window's page and then queues its started and finished load events, in that
  // order. They reach the handler later from the loop, not during this call.
  common::Status attach_page(std::string_view label, std::shared_ptr<PageEndpoint> page,
                             std::optional<common::Url> page_url) override {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return missing(label);
      it->second.page = std::move(page);
      it->second.page_url = std::move(page_url);
      url = it->second.page_url ? it->second.page_url->href() : it->second.state.url;
    }
    // Done after the swap and before the load events are queued, with the mutex released.
    calls_.forget(label);
    for (auto kind : {WindowEventKind::page_load_started, WindowEventKind::page_load_finished})
      (void)post_main([this, kind, l = std::string(label), url] {
        dispatch(RunEvent{RunEventKind::window, {}, WindowEvent{kind, l, url}, {}});
      });
    return {};
  }
  // Handled as a task, so invoke handling starts on the main thread. If the window is gone by
  // then, the message is dropped without a reply.
  void page_message(std::string_view label, std::string message) override {
    (void)post_main([this, l = std::string(label), m = std::move(message)] {
      InvokeCall call{{}, {}, l, l, std::nullopt};
      {
        std::lock_guard lock(mutex_);
        auto it = windows_.find(l);
        if (it == windows_.end()) return;
        call.page_url = it->second.page_url;
      }
      // The reply may come after the window has closed, so the callback holds the label rather
      // than a page pointer and looks the window up again. If nothing is found, the reply is
      // discarded.
      calls_.handle(*this, m, std::move(call), [this, l](std::string reply) {
        std::shared_ptr<PageEndpoint> page;
        {
          std::lock_guard lock(mutex_);
          auto it = windows_.find(l);
          if (it != windows_.end()) page = it->second.page;
        }
        if (page) page->deliver(std::move(reply));
      });
    });
  }
  // Plays a page's request through a registered scheme and returns the complete response. It
  // blocks the calling thread until the answer is there, so a handler must not need that same
  // thread to finish its work later.
  SchemeResponse fetch(std::string_view label, const SchemeRequest& request) override {
    Handlers handlers;
    std::string origin;
    {
      std::lock_guard lock(mutex_);
      auto w = windows_.find(label);
      auto sep = request.url.find("://");
      auto s = sep == std::string::npos ? schemes_.end() : schemes_.find(request.url.substr(0, sep));
      if (w == windows_.end() || s == schemes_.end()) return SchemeResponse{404, {}, "no such scheme"};
      // Copied out so that the handler runs without the mutex and may use the shell itself.
      handlers = s->second;
      origin = w->second.state.definition.use_https_scheme ? "https://" + s->first + ".localhost"
                                                           : s->first + "://localhost";
    }
    if (handlers.sync) return handlers.sync(request, origin);
    // The responder refers to this local promise, which stays valid because the function waits for
    // the answer before it returns.
    std::promise<std::optional<SchemeResponse>> answer;
    auto answered = answer.get_future();
    handlers.async(request, origin, SchemeResponder([&answer](std::optional<SchemeResponse> r) {
                     answer.set_value(std::move(r));
                   }));
    std::optional<SchemeResponse> response = answered.get();
    if (!response) return SchemeResponse{0, {}, {}, {}};
    // Takes the stream out of the response and drains it into the body, so the caller receives
    // plain bytes. A read of 0 ends it; a failed read discards what had already arrived and
    // reports status 0.
    if (auto stream = std::exchange(response->stream, nullptr)) {
      char buffer[65536];
      for (;;) {
        auto n = stream->read(buffer);
        if (!n) return SchemeResponse{0, {}, {}, {}};  // the load failed part way
        if (*n == 0) break;
        response->body.append(buffer, *n);
      }
    }
    return std::move(*response);
  }

 private:
  // Returned as a bare std::unexpected, so the same helper converts to a Status and to any Result
  // type.
  static std::unexpected<common::Error> missing(std::string_view label) {
    return fail(ErrorKind::not_found, "no window labelled " + std::string(label));
  }

  // One factor for every window, that of the first monitor. It needs no lock because options_ is
  // const.
  double scale() const { return options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor; }

  // Runs f with the mutex held, so f must not call a method that locks. That is why
  // set_physical_size finishes its conversion before it gets here.
  template <class F>
  common::Status edit(std::string_view label, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return missing(label);
    f(it->second.state);
    return {};
  }

  // Runs `f` on the main thread and waits for it; inline when called there,
  // or before the loop runs (nothing else dispatches then).
  common::Status on_main(std::function<common::Status()> f) {
    std::future<common::Status> result;
    {
      std::lock_guard lock(mutex_);
      if (ended_) return fail(ErrorKind::unavailable, "the event loop has ended");
      // Tested and queued under one lock, so the loop cannot end between the check and the push.
      // Queuing from the main thread would make it wait for a task that only it can run.
      if (running_ && std::this_thread::get_id() != main_thread_) {
        // Shared because std::function needs a copyable callable, and a promise can only be moved.
        auto done = std::make_shared<std::promise<common::Status>>();
        result = done->get_future();
        tasks_.push_back([f = std::move(f), done] { done->set_value(f()); });
        wake_.notify_one();
      }
    }
    // No future means the call belongs on this thread. It runs here, after the lock is released,
    // because f takes the mutex.
    if (!result.valid()) return f();
    try {
      return result.get();
    } catch (const std::future_error&) {  // the loop ended before it ran
      return fail(ErrorKind::unavailable, "the event loop has ended");
    }
  }

  // Erases the window before announcing it, so a handler for destroyed no longer finds the label.
  // If it was the last window, an exit request is queued and the handler can still refuse it.
  common::Status destroy_now(const std::string& label) {
    bool last;
    {
      std::lock_guard lock(mutex_);
      if (!windows_.erase(label)) return missing(label);
      last = windows_.empty();
    }
    calls_.forget(label);
    dispatch(RunEvent{RunEventKind::window, {}, WindowEvent{WindowEventKind::destroyed, label, {}}, {}});
    if (last) request_exit(std::nullopt);
    return {};
  }

  // Copies the handler under the lock and calls it outside. The result is true when the handler
  // claims the event, which stops the default action for close and exit requests; other callers
  // ignore it. Without a handler it is false.
  bool dispatch(const RunEvent& e) {
    RunEventHandler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    return h && h(e);
  }

  const HeadlessOptions options_;
  detail::PageCalls calls_;
  // Guards the mutable members below. It is not recursive, so no code holding it may call a public
  // method that locks, nor a handler.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  // Neither is set before run(), when on_main works inline. ended_ stays set, and from then on
  // posts and on_main calls are refused.
  bool running_ = false, ended_ = false;
  std::thread::id main_thread_;
  RunEventHandler handler_;
  // The transparent comparison allows lookups by string_view without building a string.
  std::map<std::string, Window, std::less<>> windows_;
  struct Handlers {
    SchemeHandler sync;
    AsyncSchemeHandler async;
  };
  common::Status add_scheme(std::string_view scheme, Handlers handlers) {
    std::lock_guard lock(mutex_);
    if (!schemes_.emplace(std::string(scheme), std::move(handlers)).second)
      return fail(ErrorKind::already_exists, "scheme " + std::string(scheme) + " is registered");
    return {};
  }
  std::map<std::string, Handlers, std::less<>> schemes_;
  std::optional<TrayState> tray_;
  std::optional<IconImage> default_icon_;
  std::vector<DialogRecord> dialogs_;
  std::deque<DialogAnswer> message_answers_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> file_answers_;
  std::vector<std::string> init_scripts_;
};

}  // namespace

std::unique_ptr<HeadlessShell> make_headless_shell(HeadlessOptions options) {
  return std::make_unique<Headless>(std::move(options));
}

}  // namespace rovuvirod::platform::shell
