// The editing-program ask at quit: the controller's answer read strictly,
// the dialog, and the flags that let the exit through or keep the program.
#include <gtest/gtest.h>

#include <future>

#include "controller_client.h"
#include "exit/nle_session.h"
#include "harness.h"

namespace rovuvirod::desktop {
namespace {

using nle_session::Session;
using testing::Harness;

TEST(NleSession, ReadsTheSessionsArrayStrictly) {
  struct Case {
    const char* data;
    std::optional<std::vector<Session>> want;
  };
  const Case cases[] = {
      {R"({"sessions":[]})", std::vector<Session>{}},
      {R"({"sessions":[{"documentName":"Cut 3","projectName":"Feature","editor":"x"}]})",
       std::vector<Session>{{"Cut 3", "Feature"}}},
      {R"({"sessions":[{"documentName":null,"projectName":"P"},["Doc","Q"],[null,"R"]]})",
       std::vector<Session>{{std::nullopt, "P"}, {"Doc", "Q"}, {std::nullopt, "R"}}},
      {R"({"sessions":[{"documentName":"Doc"}]})", std::nullopt},
      {R"({"sessions":[{"projectName":null}]})", std::nullopt},
      {R"({"sessions":[{"projectName":7}]})", std::nullopt},
      {R"({"sessions":[["a","b","c"]]})", std::nullopt},
      {R"({"sessions":["P"]})", std::nullopt},
      {R"({"sessions":null})", std::nullopt},
      {R"({"other":[]})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    auto got = nle_session::read_sessions(nlohmann::json::parse(c.data));
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    }
  }
  // A key given twice is refused where the answer is read.
  EXPECT_FALSE(parse_controller_answer(R"({"result":{"data":{"sessions":[],"sessions":[]}}})"));
}

TEST(NleSession, OneLinePerSession) {
  EXPECT_EQ(nle_session::session_lines({{"Cut 3", "Feature"}, {std::nullopt, "Trailer"}}),
            "\u2022 Cut 3 in \u201cFeature\u201d\n\u2022 \u201cTrailer\u201d");
}

// A quit with the given answer of control.nleSessions and the user's answer;
// with `from_tray`, one the tray's menu asked for, which flags it first.
struct Ask {
  std::unique_ptr<Harness> h = std::make_unique<Harness>();
  explicit Ask(std::optional<std::string> sessions_data, std::deque<platform::shell::DialogAnswer> user = {},
               bool from_tray = false) {
    if (sessions_data) h->controller().answer_data("control.nleSessions", *sessions_data);
    h->shell().script_message_answers(std::move(user));
    h->start();
    if (from_tray) h->app().flags.quit_requested = true;
    h->shell().request_exit(0);
  }
};

TEST(NleSession, OpenSessionsAskTheUser) {
  Ask ask(R"({"sessions":[{"projectName":"Feature"}]})", {platform::shell::DialogAnswer::ok});
  EXPECT_EQ(ask.h->exit_code(), 0);
  auto dialogs = ask.h->shell().dialogs();
  ASSERT_EQ(dialogs.size(), 1u);
  const auto& d = *dialogs[0].message;
  EXPECT_EQ(d.title, "Quit Rovuvirod and stop sharing?");
  EXPECT_EQ(d.text,
            "Rovuvirod is sharing files with editing apps on this device. Quitting now stops Rovuvirod.\n"
            "\u2022 \u201cFeature\u201d");
  EXPECT_EQ(d.kind, platform::shell::MessageKind::info);
  EXPECT_EQ(d.buttons, platform::shell::MessageButtons::ok_cancel);
  EXPECT_EQ(std::tie(d.ok_label, d.cancel_label), std::make_tuple("Quit", "Cancel"));
  EXPECT_FALSE(d.parent.has_value());
  EXPECT_TRUE(ask.h->log().contains("[nle] quit asks about 1 open session(s)"));
  EXPECT_TRUE(ask.h->log().contains("[nle] quit with 1 open session(s): ended"));
  auto requests = ask.h->controller().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, ControllerRequest::Method::get);
  EXPECT_EQ(requests[0].timeout, std::chrono::seconds(3));
  EXPECT_EQ(
      requests[0].headers,
      (std::vector<std::pair<std::string, std::string>>{{"x-rovuvirod-internal-probe", "nle-sessions"}}));
}

TEST(NleSession, CancelKeepsTheProgramAndTheNextQuitAsksAgain) {
  Ask ask(R"({"sessions":[["Cut","Feature"]]})", {platform::shell::DialogAnswer::cancel}, true);
  ASSERT_TRUE(ask.h->wait_log("[nle] quit with 1 open session(s): kept"));
  EXPECT_TRUE(ask.h->wait_until([&] { return !ask.h->app().flags.quit_requested.load(); }));
  EXPECT_EQ(ask.h->exit_code(std::chrono::milliseconds(50)), std::nullopt);
  ask.h->shell().script_message_answers({platform::shell::DialogAnswer::ok});
  ask.h->shell().request_exit(0);
  EXPECT_EQ(ask.h->exit_code(), 0);
  EXPECT_EQ(ask.h->shell().dialogs().size(), 2u);
}

TEST(NleSession, NoSessionsOrAnUnreadableAnswerLetTheQuitThrough) {
  for (const char* data : {R"({"sessions":[]})", R"({"sessions":[{"documentName":"x"}]})"}) {
    SCOPED_TRACE(data);
    Ask ask(std::string{data});
    EXPECT_EQ(ask.h->exit_code(), 0);
    EXPECT_TRUE(ask.h->shell().dialogs().empty());
    EXPECT_FALSE(ask.h->log().contains("[nle] quit asks about"));
  }
}

TEST(NleSession, TwoQuitsGiveOneAsk) {
  Harness h;
  std::promise<void> release;
  auto released = release.get_future().share();
  h.controller().answer("control.nleSessions",
                        [released](const ControllerRequest&) -> common::Result<ControllerResponse> {
                          released.wait();
                          return ControllerResponse{200, R"({"result":{"data":{"sessions":[]}}})"};
                        });
  h.start();
  h.shell().request_exit(0);
  ASSERT_TRUE(h.record().wait_for("GET control.nleSessions"));
  h.shell().request_exit(0);
  EXPECT_TRUE(h.wait_log("[nle] quit while its session ask is out; that ask decides"));
  release.set_value();
  EXPECT_EQ(h.exit_code(), 0);
  EXPECT_EQ(h.controller().requests().size(), 2u);  // the ask and the project-files flush
}

}  // namespace
}  // namespace rovuvirod::desktop
