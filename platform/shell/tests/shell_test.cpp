// The headless shell, played through the in-process page channel.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "page_channel.h"
#include "rovuvirod/platform/shell_bridge.h"
#include "rovuvirod/platform/shell_headless.h"

namespace rovuvirod::platform::shell {
namespace {

using testing::PageAnswer;
using testing::PageChannel;

// Runs a shell's loop on a thread of its own for the test's duration.
class Running {
 public:
  // The closure takes the handler by move because the parameter ends with the constructor while
  // the loop keeps calling it. The thread starts in the body, once shell_ and code_ exist. The
  // shell is held by reference, so it must be declared before this object and outlive it.
  explicit Running(HeadlessShell& shell, RunEventHandler handler = {}) : shell_(shell) {
    thread_ = std::thread([&, h = std::move(handler)] { code_.set_value(shell_.run(h)); });
  }
  // Asks the loop to end, joins, then reads the exit code the thread left in the promise. It works
  // once per object: a second call would join a thread that is no longer joinable, and a promise
  // hands out its future one time.
  int stop() {
    shell_.request_exit(0);
    thread_.join();
    return code_.get_future().get();
  }
  // Covers a test that returns early from a failed ASSERT. Destroying a joinable std::thread ends
  // the process, so the loop is stopped here unless stop() already ran.
  ~Running() {
    if (thread_.joinable()) stop();
  }

 private:
  HeadlessShell& shell_;
  std::promise<int> code_;
  std::thread thread_;
};

// The sizes are logical, and later tests count on them: 1600x900 at scale 1.5 is 2400x1350
// physical pixels, and the minimum width of 380 limits a resize to 100.
WindowDefinition window(std::string label) {
  WindowDefinition d;
  d.label = std::move(label);
  d.width = 1600;
  d.height = 900;
  d.min_width = 380;
  d.min_height = 200;
  return d;
}

TEST(HeadlessShell, DispatchesJudgedCallsThroughThePageBridge) {
  HeadlessOptions options;
  options.app = AppInfo{"Rovuvirod", "26.12.5", "com.example"};
  auto shell = make_headless_shell(options);
  ASSERT_TRUE(shell->create_window(window("main")));
  std::vector<InvokeCall> seen;
  // The guard rules before the handler is asked. The handler below declines "secret" too, which
  // alone would give "not found", so the ACL text in the answer shows that the guard's refusal
  // reached the page.
  shell->set_command_guard([&](const InvokeCall& call) -> common::Status {
    if (call.command == "secret")
      return common::fail(common::ErrorKind::permission_denied, "Command secret not allowed by ACL");
    return {};
  });
  // Returning false means the command is not this handler's, and the page then gets "Command
  // nothing not found". Returning true promises an answer through respond, which may come after
  // the handler has returned.
  shell->set_invoke_handler([&](const InvokeCall& call, Respond respond) {
    if (call.command != "echo") return false;
    // Recorded before the answering thread starts, so the entry is in place by the time the page's
    // invoke returns and the test reads the vector.
    seen.push_back(call);
    // Copies respond and the payload into the thread, which may run after the handler's references
    // have ended.
    std::thread([respond, p = call.payload] { respond(p); }).detach();  // answers later, elsewhere
    return true;
  });
  // Declared after the shell and the vector the handler fills, so the loop is stopped and joined
  // before either is destroyed.
  Running loop(*shell);
  auto page =
      PageChannel::attach(*shell, "main", common::parse_url("https://localhost:3000/app").value()).value();

  EXPECT_EQ(page->invoke("echo", R"({"a":1})"), PageAnswer(R"({"a":1})"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].window, "main");
  ASSERT_TRUE(seen[0].page_url.has_value());
  EXPECT_EQ(seen[0].page_url->href(), "https://localhost:3000/app");
  EXPECT_EQ(page->invoke("secret"), PageAnswer(std::unexpected("Command secret not allowed by ACL")));
  EXPECT_EQ(page->invoke("nothing"), PageAnswer(std::unexpected("Command nothing not found")));
  // No handler here knows this command: the bridge answers from options.app. Answers are JSON
  // text, hence the quotes inside the expected string.
  EXPECT_EQ(page->invoke("plugin:app|version"), PageAnswer("\"26.12.5\""));

  // Events reach a page only once it listens.
  ASSERT_TRUE(shell->emit_to("main", "session://changed", R"({"status":"signed_out"})"));
  // The emit above succeeded though no page was listening, and the event is dropped, not queued:
  // after listen(), the first event seen is "signed_in", not the earlier "signed_out".
  EXPECT_FALSE(page->next_event("session://changed", std::chrono::milliseconds(50)));
  ASSERT_TRUE(page->listen("session://changed"));
  shell->emit_all("session://changed", R"({"status":"signed_in"})");
  EXPECT_EQ(page->next_event("session://changed"), R"({"status":"signed_in"})");
}

TEST(PageBridge, RawAnswersTravelAsBase64AndNeverAsJson) {
  // The length is given because the literal holds a NUL byte, where a plain C string would end.
  // The bytes 61 00 FF become "YQD/" in base64, under the key "raw" instead of "payload".
  EXPECT_EQ(bridge::response_message(3, raw_answer(std::string("a\0\xFF", 3))),
            R"({"kind":"response","id":3,"ok":true,"raw":"YQD/"})");
  EXPECT_EQ(bridge::response_message(4, raw_answer("")), R"({"kind":"response","id":4,"ok":true,"raw":""})");
  // A plain answer is already JSON text and goes into the message as it is, so [1] arrives as an
  // array and not as a quoted string.
  EXPECT_EQ(bridge::response_message(5, std::string("[1]")),
            R"({"kind":"response","id":5,"ok":true,"payload":[1]})");
  // Raw answers carry a mark that tells them from JSON: the bytes come back from raw_answer, while
  // an ordinary JSON string with the same letters yields nullopt.
  EXPECT_EQ(raw_answer_bytes(*raw_answer("xyz")), "xyz");
  EXPECT_EQ(raw_answer_bytes("\"xyz\""), std::nullopt);
}

TEST(HeadlessShell, WindowCommandsChangeInspectableState) {
  auto shell = make_headless_shell({});
  ASSERT_TRUE(shell->create_window(window("main")));
  Running loop(*shell);
  auto page = PageChannel::attach(*shell, "main").value();
  ASSERT_TRUE(page->invoke("plugin:window|toggle_maximize"));
  // Sent while the window is maximized. The resize changes the stored size and leaves the
  // maximized flag set. The width of 100 is raised to 380, and the height of 1000 is above the
  // minimum of 200 and stays.
  ASSERT_TRUE(page->invoke("plugin:window|set_size", R"({"value":{"width":100,"height":1000}})"));
  ASSERT_TRUE(page->invoke("plugin:window|set_decorations", R"({"value":false})"));
  EXPECT_EQ(page->invoke("plugin:window|is_maximized"), PageAnswer("true"));
  auto state = shell->window_state("main").value();
  EXPECT_TRUE(state.maximized);
  EXPECT_FALSE(state.decorations);
  EXPECT_EQ(state.size, (Size{380, 1000}));  // held to the minimum width
}

TEST(HeadlessShell, CloseRequestsMayBePreventedAndTheLastWindowEndsTheLoop) {
  auto shell = make_headless_shell({});
  ASSERT_TRUE(shell->create_window(window("main")));
  // Atomic because the test's thread clears it while the loop's thread reads it in the handler.
  std::atomic<bool> keep_open = true;
  std::vector<RunEventKind> events;
  std::mutex m;
  std::promise<int> code;
  // A bare thread instead of Running, whose stop() would request an exit. Here the loop has to end
  // by itself when its last window goes.
  std::thread t([&] {
    code.set_value(shell->run([&](const RunEvent& e) {
      std::lock_guard lock(m);
      events.push_back(e.kind);
      // True from the handler prevents the close. With keep_open cleared the same request gets
      // false and the window is destroyed. Other events return false as well.
      return e.kind == RunEventKind::window && e.window->kind == WindowEventKind::close_requested &&
             keep_open;
    }));
  });
  std::promise<void> done1, done2;
  // Posts the close to the loop's thread. Waiting on done1 makes sure the first request has been
  // decided before keep_open changes, otherwise the first close might already go through.
  ASSERT_TRUE(shell->post_main([&] {
    (void)shell->close_window("main");
    done1.set_value();
  }));
  done1.get_future().wait();
  EXPECT_TRUE(shell->has_window("main"));
  keep_open = false;
  ASSERT_TRUE(shell->post_main([&] {
    (void)shell->close_window("main");
    done2.set_value();
  }));
  done2.get_future().wait();
  EXPECT_EQ(code.get_future().get(), 0);
  t.join();
  EXPECT_FALSE(shell->has_window("main"));
  // Read without the mutex, which is sound only after the join: the loop's thread can add no more
  // events.
  EXPECT_EQ(events.back(), RunEventKind::exit);
  // A loop that has ended takes no more work, and post_main reports that instead of queueing a
  // task that would not run.
  EXPECT_FALSE(shell->post_main([] {}));
}

TEST(HeadlessShell, WindowStatusIsInPhysicalPixels) {
  HeadlessOptions options;
  // The 1.5 is the scale: 1600x900 logical gives an inner size of 2400x1350. The frame of 16x39 is
  // added in physical pixels, unscaled, for an outer size of 2416x1389.
  options.monitors = {Monitor{"wide", 0, 0, 3840, 2160, 1.5, {}}};
  options.frame = {16, 39};
  auto shell = make_headless_shell(options);
  auto d = window("main");
  d.x = 100;
  d.y = 50;
  ASSERT_TRUE(shell->create_window(d));
  ASSERT_TRUE(shell->set_maximized("main", true));
  ASSERT_TRUE(shell->set_position("main", {0, 0}));
  auto s = shell->window_status("main").value();
  EXPECT_EQ(s.inner_size, (PhysicalSize{2400, 1350}));
  EXPECT_EQ(s.outer_size, (PhysicalSize{2416, 1389}));
  EXPECT_TRUE(s.maximized);
  // Without decorations the frame no longer counts, so the outer size equals the requested
  // 1500x1050. That is 1000x700 logical, well above the window's minimum.
  ASSERT_TRUE(shell->set_decorations("main", false));
  ASSERT_TRUE(shell->set_physical_size("main", {1500, 1050}));
  s = shell->window_status("main").value();
  EXPECT_EQ(s.outer_size, (PhysicalSize{1500, 1050}));
  EXPECT_FALSE(s.decorated);
  EXPECT_FALSE(shell->window_status("other").has_value());
}

TEST(HeadlessShell, AWindowClosedFromAnotherThreadIsAskedAboutOnTheMainThread) {
  auto shell = make_headless_shell({});
  ASSERT_TRUE(shell->create_window(window("main")));
  std::promise<std::thread::id> main_thread;
  std::optional<std::thread::id> asked_on;
  Running loop(*shell, [&](const RunEvent& e) {
    // The ready event is delivered on the thread that runs the loop, which makes that thread's id
    // the one to compare with.
    if (e.kind == RunEventKind::ready) main_thread.set_value(std::this_thread::get_id());
    if (e.kind == RunEventKind::window && e.window->kind == WindowEventKind::close_requested) {
      asked_on = std::this_thread::get_id();
      return true;  // kept open
    }
    return false;
  });
  // Waits for the ready event, so the loop is running before a close is sent to it from this
  // thread.
  const auto main_id = main_thread.get_future().get();
  // Returns once the handler has answered, which is why asked_on can be read right after it. A
  // prevented close still counts as success: the request was delivered, and the window stays.
  ASSERT_TRUE(shell->close_window("main"));  // from the test's thread
  EXPECT_EQ(asked_on, main_id);
  EXPECT_TRUE(shell->has_window("main"));
  EXPECT_EQ(loop.stop(), 0);
  EXPECT_FALSE(shell->destroy_window("main"));  // the loop has ended
}

TEST(HeadlessShell, DialogsFollowTheScriptAndAreRecorded) {
  auto shell = make_headless_shell({});
  // One answer is scripted for two questions. The first call uses it up and the second falls back
  // to "no".
  shell->script_message_answers({DialogAnswer::yes});
  shell->script_file_answers({std::vector<std::filesystem::path>{"/tmp/a", "/tmp/b"}});
  MessageDialog ask{"Quit", "Stop serving?", MessageKind::warning, MessageButtons::yes_no, {}, "", ""};
  EXPECT_EQ(shell->message_dialog(ask), DialogAnswer::yes);
  EXPECT_EQ(shell->message_dialog(ask), DialogAnswer::no);  // unscripted: the safe answer
  auto picked = shell->file_dialog(FileDialog{"Pick", true, true, false, {}, {}});
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->size(), 2u);
  // The scripted file answer is spent, so this dialog ends without a choice, as if cancelled.
  EXPECT_FALSE(shell->file_dialog(FileDialog{}).has_value());
  auto log = shell->dialogs();
  // Unscripted dialogs are logged too, in call order: two messages, then two file dialogs. Entry 3
  // is the file dialog that returned no paths.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].message->text, "Stop serving?");
  EXPECT_FALSE(log[3].paths.has_value());
}

TEST(HeadlessShell, SchemesAreServedWithTheWindowOrigin) {
  auto shell = make_headless_shell({});
  auto d = window("main");
  d.use_https_scheme = true;
  ASSERT_TRUE(shell->create_window(d));
  ASSERT_TRUE(shell->register_scheme("app", [](const SchemeRequest& r, std::string_view origin) {
    return SchemeResponse{200, {{"Access-Control-Allow-Origin", std::string(origin)}}, r.url};
  }));
  // "app" already has a handler, so this registration fails, and the fetch below is still answered
  // by the first one.
  EXPECT_FALSE(shell->register_scheme("app", {}));
  auto response = shell->fetch("main", SchemeRequest{"GET", "app://localhost/x", {}, {}});
  EXPECT_EQ(response.body, "app://localhost/x");
  // The handler wrote the name with capitals; the lookup ignores case.
  EXPECT_EQ(response.header("access-control-allow-origin"), "https://app.localhost");
  EXPECT_EQ(shell->fetch("main", SchemeRequest{"GET", "other://localhost/", {}, {}}).status, 404);
}

TEST(HeadlessShell, TrayAndMenuChoicesReachTheHandler) {
  auto shell = make_headless_shell({});
  ASSERT_TRUE(shell->set_tray(TrayState{
      "main",
      "Rovuvirod",
      {},
      {MenuItem{
          .id = "quit", .text = "Quit", .enabled = true, .checked = {}, .submenu = {}, .separator = false}},
      true}));
  std::promise<std::string> chosen;
  Running loop(*shell, [&](const RunEvent& e) {
    // A promise accepts one value, so a second menu event would throw here.
    if (e.kind == RunEventKind::menu) chosen.set_value(e.menu_id);
    return false;
  });
  shell->choose_menu_item("quit");
  EXPECT_EQ(chosen.get_future().get(), "quit");
  EXPECT_EQ(shell->tray()->menu.at(0).text, "Quit");
}

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  // The process id keeps test runs that go on at the same time from sharing a guard.
  const auto dir = std::filesystem::temp_directory_path() / ("shell-si-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::promise<std::vector<std::string>> forwarded;
  auto first = acquire_single_instance(
      "com.example.app", dir, {"first"},
      [&](std::vector<std::string> args, std::filesystem::path) { forwarded.set_value(std::move(args)); });
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->get(), nullptr);
  // A successful result holding a null pointer means that another instance has the guard and took
  // the arguments. An error would be an empty expected, so both levels are checked.
  auto second = acquire_single_instance("com.example.app", dir, {"rovuvirod://open/app"}, {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), nullptr);
  // Waits for the callback, then shows that the second start's arguments arrived and not "first".
  EXPECT_EQ(forwarded.get_future().get(), std::vector<std::string>{"rovuvirod://open/app"});
  first->reset();
  // With the first gone, the next start takes the guard.
  auto third = acquire_single_instance("com.example.app", dir, {}, [](auto, auto) {});
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->get(), nullptr);
  third->reset();
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, TheSocketIsTheOwnersOnly) {
  const auto dir = std::filesystem::temp_directory_path() / ("shell-mode-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto guard = acquire_single_instance("com.example.mode", dir, {}, [](auto, auto) {});
  ASSERT_TRUE(guard.has_value());
  const auto perms = std::filesystem::status(dir / "com.example.mode.instance").permissions();
  // The mask drops bits outside the nine permission bits. What is left must be 0600: read and
  // write for the owner, nothing for group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  guard->reset();
  std::filesystem::remove_all(dir);
}

TEST(SecondStart, MessagesRoundTripAndMalformedOnesAreRefused) {
  // The last argument holds a two-byte UTF-8 letter and quotation marks, so the trip fails if the
  // writer does not escape quotes or the reader damages non-ASCII text.
  SecondStart start{{"--background", "rovuvirod://open/app", "caf\xc3\xa9 \"x\""}, "/home/u"};
  auto back = parse_second_start(second_start_message(start));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, start.args);
  EXPECT_EQ(back->cwd, "/home/u");
  // In order: no text, not an object, cwd missing, args not an array, a number as argument, a
  // repeated key, an unknown key, a nested array, and a byte that is not valid UTF-8.
  for (const char* bad : {"", "[]", R"({"args":[]})", R"({"args":"x","cwd":""})", R"({"args":[1],"cwd":""})",
                          R"({"args":[],"cwd":"","cwd":""})", R"({"args":[],"cwd":"","more":1})",
                          R"({"args":[["x"]],"cwd":""})", "{\"args\":[\"\xff\"],\"cwd\":\"\"}"})
    EXPECT_FALSE(parse_second_start(bad).has_value()) << bad;
  std::string many = R"({"args":[)";
  // The <= builds one argument more than the limit, and the first goes in without a comma. The
  // JSON is well formed, so the count alone is the reason to refuse it.
  for (std::size_t i = 0; i <= kMaxSecondStartArgs; ++i) many += i ? ",\"\"" : "\"\"";
  many += R"(],"cwd":""})";
  EXPECT_FALSE(parse_second_start(many).has_value());
}

TEST(Icon, AlphaComesFromTheMaskOnlyWhenTheImageHasNone) {
  // Two pixels, blue-green-red-alpha.
  std::vector<uint8_t> opaque_less = {1, 2, 3, 0, 4, 5, 6, 0};
  // A mask value of 0 means opaque and 255 means transparent, the reverse of alpha.
  std::vector<uint8_t> mask = {0, 0, 0, 0, 255, 255, 255, 0};
  // Both alpha bytes are 0, so the image counts as having none and the mask decides: 0 gives alpha
  // 255, 255 gives 0. Colours are swapped on the way, 1, 2, 3 becoming 3, 2, 1.
  auto a = icon_from_bitmaps(opaque_less, &mask, 2, 1);
  EXPECT_EQ(a.rgba, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 0}));
  // A single non-zero alpha makes the image's own alpha count for all its pixels. The first keeps
  // 7, where the mask would have given 255.
  std::vector<uint8_t> with_alpha = {1, 2, 3, 7, 4, 5, 6, 0};
  auto b = icon_from_bitmaps(with_alpha, &mask, 2, 1);
  EXPECT_EQ(b.rgba, (std::vector<uint8_t>{3, 2, 1, 7, 6, 5, 4, 0}));
}

TEST(Bridge, RefusesMalformedMessages) {
  // Besides text that is not an object, these lack an id and command, use a negative id, name
  // another kind, or give a number as the command.
  for (const char* bad : {"", "[]", R"({"kind":"invoke"})", R"({"kind":"invoke","id":-1,"cmd":"x"})",
                          R"({"kind":"event","id":1,"cmd":"x"})", R"({"kind":"invoke","id":1,"cmd":2})"})
    EXPECT_FALSE(bridge::parse_page_message(bad).has_value()) << bad;
  auto ok = bridge::parse_page_message(R"({"kind":"invoke","id":3,"cmd":"x","payload":{"a":[1]}})");
  ASSERT_TRUE(ok.has_value());
  // The payload stays JSON text and is not turned into a value, so a handler parses it itself.
  EXPECT_EQ(ok->payload, R"({"a":[1]})");
}

}  // namespace
}  // namespace rovuvirod::platform::shell
