// The Linux implementation: the headless shell, single instance over a Unix
// socket, and the window icon.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "rovuvirod/platform/shell_bridge.h"
#include "rovuvirod/platform/shell_headless.h"

namespace rovuvirod::platform::shell {
namespace {

using common::ErrorKind;
using common::fail;
using Json = nlohmann::json;

struct Window {
  WindowState state;
  std::shared_ptr<PageEndpoint> page;
  std::optional<common::Url> page_url;
};

class Headless final : public HeadlessShell {
 public:
  explicit Headless(HeadlessOptions options) : options_(std::move(options)) {}

  // --- Loop -------------------------------------------------------------------
  int run(RunEventHandler handler) override {
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
      running_ = true;
    }
    dispatch(RunEvent{RunEventKind::ready, {}, {}, {}});
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty() || exit_code_; });
        if (tasks_.empty() && exit_code_) break;
        work = std::move(tasks_.front());
        tasks_.pop_front();
      }
      work();
    }
    dispatch(RunEvent{RunEventKind::exit, exit_code_, {}, {}});
    std::lock_guard lock(mutex_);
    running_ = false;
    ended_ = true;
    tasks_.clear();
    return *exit_code_;
  }

  common::Status post_main(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    if (ended_) return fail(ErrorKind::unavailable, "the event loop has ended");
    tasks_.push_back(std::move(work));
    wake_.notify_one();
    return {};
  }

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
    std::lock_guard lock(mutex_);
    if (windows_.count(d.label))
      return fail(ErrorKind::already_exists, "a window labelled " + d.label + " exists");
    Window w;
    w.state.definition = d;
    w.state.url = d.url;
    w.state.title = d.title;
    w.state.size = {d.width, d.height};
    w.state.position = {d.x.value_or(0), d.y.value_or(0)};
    w.state.visible = d.visible;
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
  common::Status close_window(std::string_view label) override {
    if (!has_window(label)) return missing(label);
    WindowEvent e{WindowEventKind::close_requested, std::string(label), {}};
    if (dispatch(RunEvent{RunEventKind::window, {}, e, {}})) return {};
    return destroy_window(label);
  }
  common::Status destroy_window(std::string_view label) override {
    bool last;
    {
      std::lock_guard lock(mutex_);
      if (!windows_.erase(std::string(label))) return missing(label);
      last = windows_.empty();
    }
    dispatch(RunEvent{
        RunEventKind::window, {}, WindowEvent{WindowEventKind::destroyed, std::string(label), {}}, {}});
    if (last) request_exit(std::nullopt);
    return {};
  }
  common::Status show_window(std::string_view l) override {
    return edit(l, [](WindowState& s) { s.visible = true; });
  }
  common::Status hide_window(std::string_view l) override {
    return edit(l, [](WindowState& s) { s.visible = false, s.focused = false; });
  }
  common::Status focus_window(std::string_view l) override {
    {
      std::lock_guard lock(mutex_);
      for (auto& [label, w] : windows_) w.state.focused = false;
    }
    return edit(l, [](WindowState& s) { s.focused = true; });
  }
  common::Status set_title(std::string_view l, std::string_view t) override {
    return edit(l, [&](WindowState& s) { s.title = std::string(t); });
  }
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
  common::Status set_position(std::string_view l, Position p) override {
    return edit(l, [&](WindowState& s) { s.position = p; });
  }
  common::Status set_maximized(std::string_view l, bool v) override {
    return edit(l, [&](WindowState& s) { s.maximized = v; });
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
    return options_.monitors.empty() ? 1.0 : options_.monitors.front().scale_factor;
  }

  // --- Monitors, tray, menus -----------------------------------------------------
  std::vector<Monitor> monitors() const override { return options_.monitors; }
  std::optional<Monitor> primary_monitor() const override {
    if (options_.monitors.empty()) return std::nullopt;
    return options_.monitors.front();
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
    std::optional<std::vector<std::filesystem::path>> paths;
    if (!file_answers_.empty()) {
      paths = std::move(file_answers_.front());
      file_answers_.pop_front();
    }
    dialogs_.push_back(DialogRecord{std::nullopt, dialog, std::nullopt, paths});
    return paths;
  }

  // --- Pages -----------------------------------------------------------------------
  void set_invoke_handler(InvokeHandler h) override {
    std::lock_guard lock(mutex_);
    invoke_ = std::move(h);
  }
  void set_command_guard(CommandGuard g) override {
    std::lock_guard lock(mutex_);
    guard_ = std::move(g);
  }
  common::Status register_scheme(std::string_view scheme, SchemeHandler h) override {
    std::lock_guard lock(mutex_);
    if (!schemes_.emplace(std::string(scheme), std::move(h)).second)
      return fail(ErrorKind::already_exists, "scheme " + std::string(scheme) + " is registered");
    return {};
  }
  void add_init_script(std::string script) override {
    std::lock_guard lock(mutex_);
    init_scripts_.push_back(std::move(script));
  }
  common::Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
    std::shared_ptr<PageEndpoint> page;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return missing(label);
      const auto& events = it->second.state.listened_events;
      if (std::find(events.begin(), events.end(), event) == events.end()) return {};
      page = it->second.page;
    }
    if (page) page->deliver(bridge::event_message(event, payload));
    return {};
  }
  void emit_all(std::string_view event, std::string_view payload) override {
    for (const std::string& label : window_labels()) (void)emit_to(label, event, payload);
  }

  // --- Inspection and simulation ---------------------------------------------------
  std::optional<WindowState> window_state(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return std::nullopt;
    return it->second.state;
  }
  std::optional<TrayState> tray() const override {
    std::lock_guard lock(mutex_);
    return tray_;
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
  common::Status attach_page(std::string_view label, std::shared_ptr<PageEndpoint> page,
                             std::optional<common::Url> page_url) override {
    std::string url;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(std::string(label));
      if (it == windows_.end()) return missing(label);
      it->second.page = std::move(page);
      it->second.page_url = std::move(page_url);
      it->second.state.listened_events.clear();
      url = it->second.page_url ? it->second.page_url->href() : it->second.state.url;
    }
    for (auto kind : {WindowEventKind::page_load_started, WindowEventKind::page_load_finished})
      (void)post_main([this, kind, l = std::string(label), url] {
        dispatch(RunEvent{RunEventKind::window, {}, WindowEvent{kind, l, url}, {}});
      });
    return {};
  }
  void page_message(std::string_view label, std::string message) override {
    (void)post_main([this, l = std::string(label), m = std::move(message)] { handle_invoke(l, m); });
  }
  SchemeResponse fetch(std::string_view label, const SchemeRequest& request) override {
    SchemeHandler handler;
    std::string origin;
    {
      std::lock_guard lock(mutex_);
      auto w = windows_.find(std::string(label));
      auto sep = request.url.find("://");
      auto s = sep == std::string::npos ? schemes_.end() : schemes_.find(request.url.substr(0, sep));
      if (w == windows_.end() || s == schemes_.end()) return SchemeResponse{404, {}, "no such scheme"};
      handler = s->second;
      origin = w->second.state.definition.use_https_scheme ? "https://" + s->first + ".localhost"
                                                           : s->first + "://localhost";
    }
    return handler(request, origin);
  }

 private:
  static std::unexpected<common::Error> missing(std::string_view label) {
    return fail(ErrorKind::not_found, "no window labelled " + std::string(label));
  }

  template <class F>
  common::Status edit(std::string_view label, F&& f) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(label));
    if (it == windows_.end()) return missing(label);
    f(it->second.state);
    return {};
  }

  bool dispatch(const RunEvent& e) {
    RunEventHandler h;
    {
      std::lock_guard lock(mutex_);
      h = handler_;
    }
    return h && h(e);
  }

  void respond(const std::string& label, uint64_t id, const InvokeAnswer& answer) {
    std::shared_ptr<PageEndpoint> page;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it != windows_.end()) page = it->second.page;
    }
    if (page) page->deliver(bridge::response_message(id, answer));
  }

  void handle_invoke(const std::string& label, const std::string& message) {
    auto invoke = bridge::parse_page_message(message);
    if (!invoke) return;  // not a call; nothing to answer
    InvokeCall call{invoke->cmd, invoke->payload, label, label, std::nullopt};
    CommandGuard guard;
    InvokeHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return;
      call.page_url = it->second.page_url;
      guard = guard_;
      handler = invoke_;
    }
    const uint64_t id = invoke->id;
    if (guard)
      if (auto refusal = guard(call)) return respond(label, id, std::unexpected(*refusal));
    if (auto answer = builtin(call)) return respond(label, id, *answer);
    auto reply = [this, label, id](InvokeAnswer a) { respond(label, id, a); };
    if (!handler || !handler(call, reply))
      respond(label, id, std::unexpected("Command " + call.command + " not found"));
  }

  // The shell's own commands; none when the command is not one of them.
  std::optional<InvokeAnswer> builtin(const InvokeCall& call) {
    const std::string& c = call.command;
    const std::string& l = call.window;
    Json args = Json::parse(call.payload, nullptr, false);
    if (!args.is_object()) args = Json::object();
    auto done = [](const common::Status& s) -> InvokeAnswer {
      if (!s) return std::unexpected(s.error().message);
      return std::string("null");
    };
    auto flag = [&](const char* key) {
      return args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
    };
    if (c == "plugin:event|listen" || c == "plugin:event|unlisten") {
      if (!args.contains("event") || !args["event"].is_string())
        return std::unexpected(std::string("missing event name"));
      const std::string event = args["event"];
      return done(edit(l, [&](WindowState& s) {
        auto& v = s.listened_events;
        auto at = std::find(v.begin(), v.end(), event);
        if (c.ends_with("|listen") && at == v.end()) v.push_back(event);
        if (c.ends_with("|unlisten") && at != v.end()) v.erase(at);
      }));
    }
    if (c == "plugin:event|emit") {
      emit_all(args.value("event", ""), args.contains("payload") ? args["payload"].dump() : "null");
      return std::string("null");
    }
    if (c == "plugin:app|version") return Json(options_.app.version).dump();
    if (c == "plugin:app|name") return Json(options_.app.name).dump();
    if (c == "plugin:app|identifier") return Json(options_.app.identifier).dump();
    if (c == "plugin:window|close") {
      // Answered first: the page goes away with its window.
      if (!has_window(l)) return std::unexpected(missing(l).error().message);
      (void)post_main([this, l] { (void)close_window(l); });
      return std::string("null");
    }
    if (c == "plugin:window|minimize") return done(set_minimized(l, true));
    if (c == "plugin:window|toggle_maximize" || c == "plugin:window|internal_toggle_maximize") {
      auto s = window_state(l);
      return done(s ? set_maximized(l, !s->maximized) : missing(l));
    }
    if (c == "plugin:window|start_dragging") return done(has_window(l) ? common::Status{} : missing(l));
    if (c == "plugin:window|set_fullscreen") return done(set_fullscreen(l, flag("value")));
    if (c == "plugin:window|set_decorations") return done(set_decorations(l, flag("value")));
    if (c == "plugin:window|is_maximized" || c == "plugin:window|is_fullscreen" ||
        c == "plugin:window|title") {
      auto s = window_state(l);
      if (!s) return std::unexpected(missing(l).error().message);
      if (c.ends_with("title")) return Json(s->title).dump();
      return Json(c.ends_with("maximized") ? s->maximized : s->fullscreen).dump();
    }
    if (c == "plugin:window|scale_factor") {
      auto f = scale_factor(l);
      if (!f) return std::unexpected(f.error().message);
      return Json(*f).dump();
    }
    if (c == "plugin:window|inner_size" || c == "plugin:window|outer_position") {
      auto s = window_state(l);
      if (!s) return std::unexpected(missing(l).error().message);
      return c.ends_with("inner_size") ? Json{{"width", s->size.width}, {"height", s->size.height}}.dump()
                                       : Json{{"x", s->position.x}, {"y", s->position.y}}.dump();
    }
    if (c == "plugin:window|set_size" || c == "plugin:window|set_position") {
      const Json& v = args.contains("value") ? args["value"] : args;
      if (c.ends_with("set_size")) return done(set_size(l, {v.value("width", 0.0), v.value("height", 0.0)}));
      return done(set_position(l, {v.value("x", 0.0), v.value("y", 0.0)}));
    }
    return std::nullopt;
  }

  const HeadlessOptions options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  bool running_ = false, ended_ = false;
  RunEventHandler handler_;
  InvokeHandler invoke_;
  CommandGuard guard_;
  std::map<std::string, Window, std::less<>> windows_;
  std::map<std::string, SchemeHandler, std::less<>> schemes_;
  std::optional<TrayState> tray_;
  std::vector<DialogRecord> dialogs_;
  std::deque<DialogAnswer> message_answers_;
  std::deque<std::optional<std::vector<std::filesystem::path>>> file_answers_;
  std::vector<std::string> init_scripts_;
};

// --- Single instance ------------------------------------------------------------

class SocketGuard final : public SingleInstance {
 public:
  SocketGuard(int fd, std::filesystem::path path, SecondInstanceHandler handler)
      : fd_(fd), path_(std::move(path)), thread_([this, h = std::move(handler)] { serve(h); }) {}
  ~SocketGuard() override {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

 private:
  void serve(const SecondInstanceHandler& handler) {
    for (;;) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;  // closed
      }
      std::string text;
      char buf[4096];
      for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0 && text.size() < (1 << 20);)
        text.append(buf, std::size_t(n));
      ::close(client);
      Json j = Json::parse(text, nullptr, false);
      if (j.is_discarded() || !j.contains("args") || !j["args"].is_array()) continue;
      std::vector<std::string> args;
      for (const Json& a : j["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
      handler(std::move(args), j.value("cwd", std::string()));
    }
  }

  int fd_;
  std::filesystem::path path_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<HeadlessShell> make_headless_shell(HeadlessOptions options) {
  return std::make_unique<Headless>(std::move(options));
}

common::Result<std::unique_ptr<SingleInstance>> acquire_single_instance(
    std::string_view identifier, const std::filesystem::path& runtime_dir,
    const std::vector<std::string>& args, SecondInstanceHandler on_second_instance) {
  const std::filesystem::path path = runtime_dir / (std::string(identifier) + ".instance");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path)
    return fail(ErrorKind::invalid_argument, "instance socket path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(common::os_error("socket", errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string text = Json{{"args", args}, {"cwd", std::filesystem::current_path().string()}}.dump();
      for (std::size_t sent = 0; sent < text.size();) {
        ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
        if (n <= 0) break;
        sent += std::size_t(n);
      }
      ::close(fd);
      return std::unique_ptr<SingleInstance>();
    }
    const int connect_error = errno;
    if (connect_error == ECONNREFUSED) ::unlink(path.c_str());  // stale: its owner is gone
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 8) == 0)
      return std::unique_ptr<SingleInstance>(
          std::make_unique<SocketGuard>(fd, path, std::move(on_second_instance)));
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return std::unexpected(common::os_error("bind " + path.string(), err));
  }
  return fail(ErrorKind::unavailable, "could not take the single-instance guard");
}

common::Result<IconImage> load_window_icon() {
  // Linux programs carry no icon resources; windows take the desktop's icon.
  return fail(ErrorKind::unsupported, "the program image carries no icon resource on this platform");
}

}  // namespace rovuvirod::platform::shell
