// The close-request protocol and the main window's close guard, played as
// scripts: each file under tests/data/close_protocol is one scenario of the
// page, the user and the clock, with what must follow.
//
// Script lines (blank lines and "#" comments are skipped):
//   open                      the main window opens with its page attached
//   page[@label] listen <event>|ready|gone|ack <id>|decide <id> proceed|stay|guard <value>
//   close | destroy           the user closes the main window | it is destroyed
//   quit <code> | update      an exit request | an update restart on its own thread
//   advance <ms>              the clock moves once a thread sleeps on it
//   expect event <json>       the page's next close request (or "onboarding")
//   expect no event
//   expect error <text>       the last page command failed with this text
//   expect log <text>         a log message holds the text
//   expect no log <text>
//   expect window open|closed
//   expect exit <code> | expect running
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "exit/close_request.h"
#include "exit/exit_intent.h"
#include "exit/main_window_close_guard.h"
#include "harness.h"

namespace rovuvirod::desktop {
namespace {

using platform::shell::testing::PageAnswer;
using platform::shell::testing::PageChannel;
using testing::Harness;
using testing::HarnessOptions;

std::string rest_of(std::istringstream& in) {
  std::string rest;
  std::getline(in, rest);
  const auto start = rest.find_first_not_of(' ');
  return start == std::string::npos ? "" : rest.substr(start);
}

class Script {
 public:
  explicit Script(std::string name) : name_(std::move(name)) {
    HarnessOptions options;
    options.parts = [this](AppOptions& a) {
      auto updater = std::make_unique<testing::FakeUpdater>();
      updater->install = [this]() -> common::Status {
        h_->record().add("install");
        return common::fail(common::ErrorKind::unavailable, "no staged update");
      };
      a.updater = std::move(updater);
    };
    h_ = std::make_unique<Harness>(options);
    h_->controller().answer_data("control.nleSessions", R"({"sessions":[]})");
    h_->start();
  }

  void run(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.empty() || line[0] == '#') continue;
      SCOPED_TRACE(name_ + ":" + std::to_string(number) + ": " + line);
      step(line);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  std::shared_ptr<PageChannel> page(const std::string& label) {
    auto& p = pages_[label];
    if (!p) {
      if (!h_->shell().has_window(label)) {
        platform::shell::WindowDefinition d;
        d.label = label;
        EXPECT_TRUE(h_->shell().create_window(d));
      }
      p = h_->attach(label);
    }
    return p;
  }

  // The main page's next close request, or "onboarding" for the onboarding question.
  std::optional<std::string> next_event(std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      if (auto payload = pages_["main"]->next_event(close_request::kEvent, std::chrono::milliseconds(1)))
        return payload;
      if (pages_["main"]->next_event(main_window_close_guard::kOnboardingEvent, std::chrono::milliseconds(1)))
        return "onboarding";
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  void step(const std::string& line) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb == "open") {
      pages_["main"] = h_->open_main();
    } else if (verb.starts_with("page")) {
      const std::string label = verb.size() > 5 ? verb.substr(5) : "main";
      std::string what, a, b;
      in >> what >> a >> b;
      auto p = page(label);
      if (what == "listen") last_ = p->listen(a);
      if (what == "ready") last_ = p->invoke("close_handler_ready");
      if (what == "gone") last_ = p->invoke("close_handler_gone");
      if (what == "ack") last_ = p->invoke("close_request_ack", R"({"requestId":")" + a + "\"}");
      if (what == "decide")
        last_ = p->invoke("close_decision", R"({"requestId":")" + a + R"(","proceed":)" +
                                                (b == "proceed" ? "true" : "false") + "}");
      if (what == "guard") last_ = p->invoke("main_window_close_guard", R"({"guard":")" + a + "\"}");
    } else if (verb == "close") {
      EXPECT_TRUE(h_->shell().close_window("main"));
    } else if (verb == "destroy") {
      EXPECT_TRUE(h_->shell().destroy_window("main"));
    } else if (verb == "quit") {
      int code;
      in >> code;
      h_->shell().request_exit(code);
    } else if (verb == "update") {
      ASSERT_TRUE(h_->app().spawn_thread({}, [this] { h_->app().exit.restart_for_update(); }));
    } else if (verb == "advance") {
      int ms;
      in >> ms;
      h_->advance(std::chrono::milliseconds(ms));
    } else if (verb == "expect") {
      expect(in);
    } else {
      FAIL() << "unknown verb " << verb;
    }
  }

  void expect(std::istringstream& in) {
    std::string what;
    in >> what;
    if (what == "event") {
      const std::string want = rest_of(in);
      EXPECT_EQ(next_event(std::chrono::seconds(5)), want);
    } else if (what == "no") {
      std::string kind;
      in >> kind;
      if (kind == "event") {
        EXPECT_EQ(next_event(std::chrono::milliseconds(50)), std::nullopt);
      }
      if (kind == "log") {
        const std::string text = rest_of(in);
        EXPECT_FALSE(h_->wait_log(text, std::chrono::milliseconds(50))) << text;
      }
    } else if (what == "error") {
      EXPECT_EQ(last_, PageAnswer(std::unexpected(rest_of(in))));
    } else if (what == "log") {
      const std::string text = rest_of(in);
      EXPECT_TRUE(h_->wait_log(text)) << text;
    } else if (what == "window") {
      std::string state;
      in >> state;
      if (state == "closed") {
        EXPECT_TRUE(h_->wait_until([this] { return !h_->shell().has_window("main"); }));
      }
      if (state == "open") {
        h_->on_main([] {});  // what the loop had queued has run
        EXPECT_TRUE(h_->shell().has_window("main"));
      }
    } else if (what == "exit") {
      int code;
      in >> code;
      EXPECT_EQ(h_->exit_code(), code);
    } else if (what == "running") {
      EXPECT_EQ(h_->exit_code(std::chrono::milliseconds(50)), std::nullopt);
    } else {
      FAIL() << "unknown expectation " << what;
    }
  }

  std::string name_;
  std::unique_ptr<Harness> h_;
  std::map<std::string, std::shared_ptr<PageChannel>> pages_;
  PageAnswer last_;
};

// The commands judge their caller themselves too: only the main window's page
// answers close requests and sets the close guard.
TEST(CloseCommands, OnlyTheMainWindowAnswers) {
  Harness h;
  const std::string close_only = "only the main window answers close requests";
  EXPECT_EQ(h.app().close_requests.close_handler_ready("login").error().message, close_only);
  EXPECT_EQ(h.app().close_requests.close_handler_gone("about").error().message, close_only);
  EXPECT_EQ(h.app().close_requests.close_request_ack("login", "1").error().message, close_only);
  EXPECT_EQ(h.app().close_requests.close_decision("login", "1", true).error().message, close_only);
  EXPECT_EQ(h.app().exit.close_guard("login", "block").error().message,
            "only the main window has a close guard");
  EXPECT_EQ(main_window_close_guard::guard(h.app().exit.parts()), main_window_close_guard::Guard::off);
  EXPECT_FALSE(h.app().exit.close_guard("main", "sometimes").has_value());
  EXPECT_FALSE(h.app().close_requests.handler_ready());
}

class CloseProtocol : public ::testing::TestWithParam<std::string> {};

TEST_P(CloseProtocol, Script) {
  const auto file = std::filesystem::path(ROVUVIROD_TEST_DATA) / "close_protocol" / (GetParam() + ".txt");
  ASSERT_TRUE(std::filesystem::exists(file)) << file;
  Script(GetParam()).run(file);
}

std::vector<std::string> scripts() {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path(ROVUVIROD_TEST_DATA) / "close_protocol"))
    if (e.path().extension() == ".txt") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

INSTANTIATE_TEST_SUITE_P(Scripts, CloseProtocol, ::testing::ValuesIn(scripts()),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace rovuvirod::desktop
