// The page's relayed controller calls: the event-stream decoder under every
// chunking, the URL and header checks, the abort registry, and trpc_fetch
// through the page channel against the controller double.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "controller_manager/transport.h"
#include "harness.h"
#include "ipc.h"
#include "ipc/relay.h"
#include "ipc/sse.h"
#include "ipc/subscription.h"
#include "rovuvirod/testing/closed_port.h"
#include "rovuvirod/testing/controller_https.h"
#include "served_controller.h"

namespace rovuvirod::desktop {
namespace {

namespace cm = controller_manager;
using ipc::SseEvent;
using Json = nlohmann::json;

// --- Event streams --------------------------------------------------------------------

std::vector<SseEvent> decode_in_pieces(std::string_view stream, const std::vector<std::size_t>& cuts) {
  // Both decoders keep state from one piece to the next, so one pair has to serve the whole
  // stream, in the same order as for a real one: bytes to text, then text to events.
  ipc::SseDecoder d;
  ipc::Utf8Chunks utf8;
  std::vector<SseEvent> all;
  std::size_t at = 0;
  auto feed = [&](std::string_view bytes) {
    // A character cut in two is held back here and comes out with the piece that completes it, so
    // the event decoder sees whole characters only.
    auto decoded = utf8.feed(bytes);
    EXPECT_FALSE(decoded.error);
    auto events = ipc::sse_feed(d, decoded.text);
    EXPECT_TRUE(events);
    all.insert(all.end(), events->begin(), events->end());
  };
  // Cuts are offsets into the whole stream and must not fall: {2, 5} on ten bytes feeds bytes 0-1,
  // 2-4 and, after the loop, 5-9. Two equal cuts feed an empty piece, which must change nothing.
  for (std::size_t cut : cuts) {
    feed(stream.substr(at, cut - at));
    at = cut;
  }
  feed(stream.substr(at));
  return all;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<SseEvent> events;
};

TEST(SseDecoder, EverySplitIntoTwoOrThreeChunksGivesTheSameEvents) {
  // An id stays in force for later events until another replaces it: "b" still carries 7, and an
  // empty "id:" gives an empty id, which is not the same as none. Carriage returns at the end of a
  // line go, even two of them, while one inside the data stays.
  const std::vector<StreamCase> cases = {
      {"crlf", "event: ping\r\ndata: x\r\n\r\n", {{"ping", "x", std::nullopt}}},
      {"two data lines", "data:a\ndata: b\n\n", {{"message", "a\nb", std::nullopt}}},
      {"bare data", "data\n\n", {{"message", "", std::nullopt}}},
      {"comment only", ": hi\n\n", {}},
      {"id sticks",
       "id: 7\ndata: a\n\ndata: b\n\nid:\ndata: c\n\n",
       {{"message", "a", "7"}, {"message", "b", "7"}, {"message", "c", ""}}},
      {"event without data", "event: x\n\ndata: y\n\n", {{"message", "y", std::nullopt}}},
      {"two CRs, inner CR", "data: a\rb\r\r\n\n", {{"message", "a\rb", std::nullopt}}},
      {"two spaces", "data:  a\n\n", {{"message", " a", std::nullopt}}},
      {"ignored fields", "retry: 10\nData: no\ndata: yes\n\n", {{"message", "yes", std::nullopt}}},
      {"multibyte",
       "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
       {{"message", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt}}},
      {"unfinished event dropped", "data: a\n\ndata: b\n", {{"message", "a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_in_pieces(c.stream, {}), c.events);
    // Starts at 0 and includes the full size, so empty first and last pieces are tried too. For
    // the six bytes of "data\n\n" that makes 7 runs with one cut and 28 with two.
    for (std::size_t i = 0; i <= c.stream.size(); ++i) {
      EXPECT_EQ(decode_in_pieces(c.stream, {i}), c.events) << "cut at " << i;
      for (std::size_t j = i; j <= c.stream.size(); ++j)
        ASSERT_EQ(decode_in_pieces(c.stream, {i, j}), c.events) << "cuts at " << i << ", " << j;
    }
  }
}

TEST(SseDecoder, AnEventArrivesWithItsEmptyLine) {
  ipc::SseDecoder d;
  // The line is complete but the event is not: events are handed out when their empty line
  // arrives, not at the end of a piece.
  auto first = ipc::sse_feed(d, "data: a\n");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  auto second = ipc::sse_feed(d, "\n");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (std::vector<SseEvent>{{"message", "a", std::nullopt}}));
}

TEST(SseDecoder, AnOverlongLineEndsTheStream) {
  ipc::SseDecoder d;
  const std::string piece(1 << 20, 'x');
  common::Result<std::vector<SseEvent>> r = ipc::sse_feed(d, "data: ");
  // No line end is ever sent, so the pieces add up to one line. The loop allows one piece more
  // than fit into the limit: if four fitted, a fifth would be fed. It stops at the first error,
  // which must therefore have come by then.
  for (std::size_t i = 0; r && i <= ipc::kMaxSseLine / piece.size(); ++i) r = ipc::sse_feed(d, piece);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::ErrorKind::resource_exhausted);
}

TEST(Utf8Chunks, IllFormedBytesFailWithTheirPosition) {
  // In all four the fault begins at index 2: a byte that UTF-8 never uses, an overlong form, half
  // of a surrogate pair, and a lead byte followed by a plain letter. The good text before it is
  // still handed out.
  for (const std::string bad : {"ab\xFF", "ab\xC0\x80", "ab\xED\xA0\x80", "ab\xE2\x41"}) {
    ipc::Utf8Chunks u;
    auto r = u.feed(bad);
    ASSERT_TRUE(r.error) << bad;
    EXPECT_EQ(r.text, "ab");
    EXPECT_NE(r.error->message.find("index 2"), std::string::npos) << r.error->message;
  }
  // A character that is merely unfinished is no error: E2 82 is held back, and AC completes the
  // euro sign.
  ipc::Utf8Chunks u;
  EXPECT_EQ(u.feed("a\xE2\x82").text, "a");
  EXPECT_EQ(u.feed("\xAC").text, "\xE2\x82\xAC");
}

TEST(SseMessage, IsTheThreeKeysInOrder) {
  // Compared as text, because comparing parsed JSON would not notice a change in the order of the
  // keys.
  EXPECT_EQ(ipc::sse_message({"ping", "x\"y", std::nullopt}), R"({"event":"ping","data":"x\"y","id":null})");
  EXPECT_EQ(ipc::sse_message({"m", "", "7"}), R"({"event":"m","data":"","id":"7"})");
}

// --- URL, headers, method ---------------------------------------------------------------

TEST(RewriteControllerUrl, MovesLoopbackPagesOntoTheControllerAndRefusesOthers) {
  struct Case {
    const char* url;
    const char* want;  // the rewritten URL, or the error text
    bool ok;
  };
  // The host is judged after parsing, so LOCALHOST and 127.1 count as loopback, while
  // "localhost.example" does not pass for its beginning. Scheme, port, user and password are
  // replaced or dropped and a fragment is cut, but an empty query keeps its question mark. The
  // IPv6 loopback is refused.
  const Case cases[] = {
      {"http://localhost:3001/trpc/a.b?input=%7B%7D", "https://127.0.0.1:4321/trpc/a.b?input=%7B%7D", true},
      {"http://127.0.0.1:9/trpc/x#frag", "https://127.0.0.1:4321/trpc/x", true},
      {"http://LOCALHOST/trpc/x?", "https://127.0.0.1:4321/trpc/x?", true},
      {"http://127.1/trpc/x", "https://127.0.0.1:4321/trpc/x", true},
      {"https://user:pw@localhost/trpc/y", "https://127.0.0.1:4321/trpc/y", true},
      {"http://10.0.0.5/trpc/x", "refusing a controller request to 10.0.0.5", false},
      {"http://[::1]/trpc/x", "refusing a controller request to [::1]", false},
      {"http://localhost.example/trpc/x", "refusing a controller request to localhost.example", false},
      {"mailto:someone@localhost", "refusing a controller request to no host", false},
  };
  for (const auto& c : cases) {
    auto r = ipc::rewrite_controller_url(c.url, 4321);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().message;
      EXPECT_EQ(*r, c.want) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message, c.want);
    }
  }
  // A path alone has no scheme or host and is not completed from anywhere.
  EXPECT_FALSE(ipc::rewrite_controller_url("/trpc/x", 4321));
}

TEST(HeaderMap, LastValueOfANameWinsAndBadPairsFail) {
  // The third pair overwrites the first in its place, since names are compared without case: two
  // headers remain, and content-type is still at index 0, now with "b".
  auto map = ipc::header_map_from_pairs({{"Content-Type", "a"}, {"x-a", "1"}, {"content-type", "b"}});
  ASSERT_TRUE(map);
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[0].name, "content-type");
  EXPECT_EQ((*map)[0].value, "b");
  // A line break inside a value could begin a header of its own, so it is refused, as is the DEL
  // character.
  EXPECT_EQ(ipc::header_map_from_pairs({{"x", "a\nb"}}).error().message, "failed to parse header value");
  EXPECT_EQ(ipc::header_map_from_pairs({{"x", "a\x7F"}}).error().message, "failed to parse header value");
  // A tab and bytes above ASCII are allowed in a value.
  EXPECT_TRUE(ipc::header_map_from_pairs({{"x", "a\tb \xC3\xA9"}}));
  EXPECT_EQ(ipc::header_map_from_pairs({{"bad name", "a"}}).error().message, "invalid HTTP header name");
  EXPECT_EQ(ipc::header_map_from_pairs({{"", "a"}}).error().message, "invalid HTTP header name");
}

TEST(Method, IsAToken) {
  EXPECT_TRUE(ipc::check_method("GET"));
  // HTTP methods are case-sensitive tokens, so lower case is valid and not an error.
  EXPECT_TRUE(ipc::check_method("get"));
  EXPECT_EQ(ipc::check_method("").error().message, "invalid HTTP method: ");
  EXPECT_EQ(ipc::check_method("GE T").error().message, "invalid HTTP method: GE T");
}

TEST(BodyText, FollowsTheByteOrderMarkThenTheCharset) {
  // The byte order mark says UTF-8 and wins over the charset in the header.
  EXPECT_EQ(ipc::decode_body_text("\xEF\xBB\xBFok", "text/plain; charset=utf-16le"), "ok");
  // The text holds zero bytes, so its length is given; without it the view would end after the
  // "o". The charset is found in quotes and in capitals too.
  EXPECT_EQ(ipc::decode_body_text(std::string_view("o\0k\0", 4), "text/plain; charset=\"UTF-16LE\""), "ok");
  // FE FF marks big-endian UTF-16, so each letter follows its zero byte.
  EXPECT_EQ(ipc::decode_body_text(std::string_view("\xFE\xFF\0o\0k", 6), "application/json"), "ok");
  // Without a mark or a charset the body is read as UTF-8, and a bad byte becomes the replacement
  // character U+FFFD instead of failing the call.
  EXPECT_EQ(ipc::decode_body_text("a\xFFz", "application/json"), "a\xEF\xBF\xBDz");
}

TEST(FetchArgs, DecodeAndItsErrors) {
  // The id is the largest 64-bit number; passed through a floating-point value it would be
  // rounded, and a later abort would miss its request. A null body counts as no body.
  auto ok = ipc::parse_trpc_fetch_args(
      "trpc_fetch",
      R"({"args":{"url":"u","method":"GET","headers":[["a","b"]],"body":null,"requestId":18446744073709551615}})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->request_id, UINT64_MAX);
  EXPECT_FALSE(ok->body);
  // The bad inputs are, in turn: no args at all, no url, a header pair with one part, a negative
  // id and a fractional id. All share the prefix that names the command.
  for (const char* bad : {R"({})", R"({"args":{"method":"GET","headers":[]}})",
                          R"({"args":{"url":"u","method":"GET","headers":[["a"]]}})",
                          R"({"args":{"url":"u","method":"GET","headers":[],"requestId":-1}})",
                          R"({"args":{"url":"u","method":"GET","headers":[],"requestId":1.5}})"}) {
    auto r = ipc::parse_trpc_fetch_args("trpc_fetch", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("invalid args `args` for command `trpc_fetch`: "))
        << r.error().message;
  }
}

// --- The abort registry -------------------------------------------------------------------

TEST(TrpcRequests, EarlyAbortsAreRememberedInAWindow) {
  // An abort can reach the registry before the request it is meant for. Its id is then kept, and
  // the request is refused when it enters.
  ipc::TrpcRequests r;
  r.abort(5);
  auto refused = r.enter(5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "aborted");
  EXPECT_TRUE(r.enter(5));  // taken out by the refusal
  r.abort(3);
  r.abort(2000);
  // The 3 has gone: 2000 is the newest id and 3 lies more than 1024 below it.
  EXPECT_EQ(r.aborted_early(), (std::vector<uint64_t>{2000}));
  r.abort(976);  // 1024 below the newest: still kept
  r.abort(977);
  EXPECT_EQ(r.aborted_early(), (std::vector<uint64_t>{976, 977, 2000}));
  // The newest id is now 2001, so the lowest one kept is 2001 - 1024 = 977, and 976 drops out.
  r.abort(2001);
  EXPECT_EQ(r.aborted_early(), (std::vector<uint64_t>{977, 2000, 2001}));
  // Ends the request that entered as 5 above and also forgets the remembered ids.
  r.abort_all();
  EXPECT_TRUE(r.aborted_early().empty());
  EXPECT_EQ(r.running(), 0u);
}

TEST(TrpcRequests, ANewerRequestUnderTheSameIdAbortsTheOlderAndOutlivesItsCleanUp) {
  ipc::TrpcRequests r;
  auto older = r.enter(1);
  auto newer = r.enter(1);
  ASSERT_TRUE(older && newer);
  EXPECT_TRUE(older->abort->aborted());
  EXPECT_FALSE(newer->abort->aborted());
  // The older request cleans up late, with its own generation. Since that no longer matches, the
  // entry of the newer one stays; going by the id alone would remove it, and nobody could abort it
  // any more.
  r.leave(1, older->generation);
  EXPECT_EQ(r.running(), 1u);
  // An abort that finds its request running takes it out and is not remembered, so a later request
  // under id 1 is not refused.
  r.abort(1);
  EXPECT_TRUE(newer->abort->aborted());
  EXPECT_EQ(r.running(), 0u);
  EXPECT_TRUE(r.aborted_early().empty());
}

// --- Against the controller double ----------------------------------------------------------

using Served = testing::ServedController;

// The double and its transport cell belong to the returned object, so a test keeps it in a local
// for as long as it sends requests.
Served serve() {
  auto served = testing::serve_controller();
  EXPECT_TRUE(served) << served.error().message;
  return std::move(*served);
}

TEST(FetchWithRetry, ARefusedConnectionIsTriedThreeTimesAfterTheWaits) {
  Served s = serve();
  const test_support::ClosedPort closed;
  const uint16_t dead = closed.port();
  auto client = ipc::build_controller_async_client(*s.cell);
  ASSERT_TRUE(client);
  common::ManualClock clock;
  // Counts sleepers, so the test can wait until the other thread really sleeps. Advancing the
  // manual clock before that would leave the sleep with its full time still to go.
  testing::CountingClock counting(clock);
  ipc::FetchAbort abort;
  http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(dead) + "/trpc/x";
  // The call blocks in its waits, so it runs on a second thread while this one moves the clock.
  // The lambda borrows the locals above; `done` is declared after them, and its destructor waits
  // for the thread before they go.
  auto done = std::async(std::launch::async,
                         [&] { return ipc::fetch_with_retry(**client, counting, request, abort); });
  counting.wait_asleep(1);
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The first wait is 100 ms, after which the second try is made.
  clock.advance(std::chrono::milliseconds(100));
  // Without this the sleeper seen next could still be the first wait, and the coming advance would
  // be partly lost.
  counting.wait_woken();
  counting.wait_asleep(1);
  // One millisecond short of the second wait of 250 ms; the 50 ms of real time give a wait that is
  // too short the chance to show itself.
  clock.advance(std::chrono::milliseconds(249));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, common::ErrorKind::unavailable);
  // Three tries have two waits between them; the last failure is returned without another sleep.
  EXPECT_EQ(counting.sleeps(), 2u);
}

TEST(FetchWithRetry, AnAbortDuringAWaitEndsItAtOnce) {
  Served s = serve();
  const test_support::ClosedPort closed;
  const uint16_t dead = closed.port();
  auto client = ipc::build_controller_async_client(*s.cell);
  ASSERT_TRUE(client);
  common::ManualClock clock;
  testing::CountingClock counting(clock);
  ipc::FetchAbort abort;
  http::Request request;
  request.url = "https://127.0.0.1:" + std::to_string(dead) + "/trpc/x";
  auto done = std::async(std::launch::async,
                         [&] { return ipc::fetch_with_retry(**client, counting, request, abort); });
  counting.wait_asleep(1);
  // The manual clock never moves here, so only the abort can end the wait. The answer is "aborted"
  // and not the refused connection that came before it.
  abort.abort();
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "aborted");
}

TEST(FetchWithRetry, AnAbortCancelsAHangingRequest) {
  Served s = serve();
  // The double accepts the call and never answers, so the request ends through the abort or not at
  // all.
  s.controller->on("slow.call",
                   [](const test_controller::ProcedureCall&) { return test_controller::Reply::hang(); });
  auto client = ipc::build_controller_async_client(*s.cell);
  ASSERT_TRUE(client);
  ipc::TrpcRequests requests;
  // The context only points to the clock and the registry, which both have to outlive the call.
  ipc::RelayContext context{*client, s.controller->port(), &common::real_clock(), &requests};
  ipc::TrpcFetchArgs args{"http://localhost:3001/trpc/slow.call", "GET", {}, std::nullopt, 9};
  auto done = std::async(std::launch::async, [&] { return ipc::trpc_fetch(context, args); });
  // Up to 500 steps of 10 ms, so 5 seconds, for the call to reach the double. An abort sent
  // earlier could stop the request before it was under way, which is another case.
  for (int i = 0; i < 500 && s.controller->count("slow.call") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(s.controller->count("slow.call"), 1u);
  requests.abort(9);
  auto r = done.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "aborted");
  // The cancelled call has to leave the registry too, or its entry would stay behind under id 9.
  EXPECT_EQ(requests.running(), 0u);
}

// --- Through the page channel ----------------------------------------------------------------

TEST(TrpcFetchCommand, RelaysToTheControllerWithTheSecretAndAnswersStatusAndBody) {
  Served s = serve();
  // Answers with an error status and repeats the decoded input, so one reply shows both that the
  // query arrived and that the status came back.
  s.controller->on("things.list", [](const test_controller::ProcedureCall& call) {
    return test_controller::Reply::text(404, "nope " + call.input.dump());
  });
  testing::HarnessOptions options;
  options.parts = [&](AppOptions& a) { a.controller_transport = s.cell; };
  testing::Harness h(std::move(options));
  h.start();
  auto page = h.open_main();
  auto answer = page->invoke(
      "trpc_fetch",
      R"({"args":{"url":"http://localhost:3001/trpc/things.list?input=%7B%22a%22%3A1%7D","method":"GET","headers":[["X-Trace","1"],["x-trace","2"]]}})");
  ASSERT_TRUE(answer) << answer.error();
  // A 404 from the controller is an answer like any other for the relay: the invoke succeeds and
  // the page reads the status itself.
  EXPECT_EQ(Json::parse(*answer), Json::parse(R"({"status":404,"body":"nope {\"a\":1}"})"));
  // Index 1 is right after the opening brace, so the status is the first key; the parsed
  // comparison above cannot tell.
  EXPECT_EQ(answer->find("\"status\""), 1u);
  auto calls = s.controller->calls("things.list");
  ASSERT_EQ(calls.size(), 1u);
  // The page did not send this header; the relay adds the secret from the transport cell.
  EXPECT_EQ(calls[0].header(ipc::kSecretHeader), s.cell->get()->secret);
  // The page sent x-trace twice in different case, and only the later value goes out.
  EXPECT_EQ(calls[0].header("x-trace"), "2");

  auto refused =
      page->invoke("trpc_fetch", R"({"args":{"url":"http://10.0.0.5/trpc/x","method":"GET","headers":[]}})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing a controller request to 10.0.0.5");
  auto bad = page->invoke("trpc_fetch", R"({"args":{"url":"http://localhost/trpc/x","headers":[]}})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `args` for command `trpc_fetch`: missing field `method`");

  // An abort that overtakes its request: the request is refused unsent.
  ASSERT_TRUE(page->invoke("trpc_abort", R"({"requestId":4})"));
  auto early = page->invoke(
      "trpc_fetch",
      R"({"args":{"url":"http://localhost/trpc/things.list","method":"GET","headers":[],"requestId":4}})");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), "aborted");
  // Still the one call from the beginning of the test: the aborted request never reached the
  // controller.
  EXPECT_EQ(s.controller->calls("things.list").size(), 1u);
}

TEST(TrpcFetchCommand, FailsAsBeforeTheTransportWithoutOne) {
  // This harness is given no controller transport, so the command has nothing to send through and
  // answers with a fixed text.
  testing::Harness h;
  h.start();
  auto page = h.open_main();
  auto r =
      page->invoke("trpc_fetch", R"({"args":{"url":"http://localhost/trpc/x","method":"GET","headers":[]}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ipc::kNotWritten);
}

TEST(TrpcFetchCommand, OnlyTheEmbeddedAndLoopbackPagesMayRelay) {
  struct Case {
    const char* page;  // none: a page the shell serves itself
    bool allowed;
  };
  // The whole host must match, so a name that merely begins with "localhost." is turned away,
  // while the port is free. A local file is not an embedded page.
  const Case cases[] = {{nullptr, true},
                        {"rovuvirod-app://localhost/app/library", true},
                        {"https://localhost:3000/app", true},
                        {"https://127.0.0.1:3000/app", true},
                        {"https://app.rovuvirod.example/app", false},
                        {"https://localhost.evil.example/app", false},
                        {"file:///tmp/x.html", false}};
  for (const auto& c : cases) {
    platform::shell::InvokeCall call{"trpc_fetch", "{}", "main", "main", std::nullopt};
    // For the first row the page address stays unset, which is how a page served by the shell
    // appears in a call.
    if (c.page) call.page_url = *common::parse_url(c.page);
    const auto verdict = commands::relay_page_allowed(call);
    EXPECT_EQ(bool(verdict), c.allowed) << (c.page ? c.page : "shell page");
    if (!verdict) {
      EXPECT_TRUE(verdict.error().message.starts_with("Command trpc_fetch not allowed from origin "));
    }
  }
}

// --- Subscriptions ------------------------------------------------------------------------

struct Collected {
  // Guards the list, since a sender may be called from a thread other than the one that reads it.
  std::mutex mutex;
  std::vector<Json> messages;
  // Once this many messages are stored, the sender answers false and keeps nothing more, as for a
  // page that has gone away. The default is never reached.
  std::size_t refuse_after = SIZE_MAX;
  ipc::ChannelSend sender() {
    // The function holds a pointer to this object, so the object has to outlive the subscription
    // that uses it.
    return [this](const std::string& m) {
      std::lock_guard lock(mutex);
      if (messages.size() >= refuse_after) return false;
      messages.push_back(Json::parse(m));
      return true;
    };
  }
};

// The content type marks the body as an event stream; the text reply it starts from would not be
// one.
test_controller::Reply stream(std::string body) {
  auto r = test_controller::Reply::text(200, std::move(body));
  r.content_type = "text/event-stream";
  return r;
}

TEST(RunSubscription, ForwardsEventsThenEndsWithItsOneErrorMessage) {
  Served s = serve();
  s.controller->on("ev.ok", [](const auto&) { return stream("id: 1\ndata: a\n\nevent: e\ndata: b\n\n"); });
  s.controller->on("ev.auth", [](const auto&) { return test_controller::Reply::text(401, "no"); });
  s.controller->on("ev.bad", [](const auto&) { return stream("data: a\n\ndata: \xFF\n\n"); });
  auto client = ipc::build_controller_async_client(*s.cell);
  ASSERT_TRUE(client);
  // Even a stream that ends normally closes with this message, so the page can always tell an end
  // from a pause.
  const Json closed = {{"event", "__error"}, {"data", "stream closed"}, {"id", nullptr}};
  struct Case {
    const char* procedure;
    std::vector<Json> messages;
  };
  const Case cases[] = {
      {"ev.ok",
       {{{"event", "message"}, {"data", "a"}, {"id", "1"}},
        {{"event", "e"}, {"data", "b"}, {"id", "1"}},
        closed}},
      {"ev.auth", {{{"event", "__error"}, {"data", "HTTP 401 Unauthorized"}, {"id", nullptr}}}},
  };
  // For "ev.ok" the second event carries id 1 although it sends none, because the id stays in
  // force. For "ev.auth" the status line is all the page gets, and no "stream closed" follows.
  for (const auto& c : cases) {
    Collected got;
    ipc::FetchAbort abort;
    http::Request request;
    request.url = fmt::format("https://127.0.0.1:{}/trpc/{}", s.controller->port(), c.procedure);
    ipc::run_subscription(**client, request, got.sender(), abort);
    EXPECT_EQ(got.messages, c.messages) << c.procedure;
  }
  Collected bad;
  ipc::FetchAbort abort;
  http::Request request;
  request.url = fmt::format("https://127.0.0.1:{}/trpc/ev.bad", s.controller->port());
  ipc::run_subscription(**client, request, bad.sender(), abort);
  // The event before the bad byte is still delivered. The decoding error then takes the place of
  // "stream closed", so there are two messages and not three.
  ASSERT_EQ(bad.messages.size(), 2u);
  EXPECT_EQ(bad.messages[0]["data"], "a");
  EXPECT_TRUE(bad.messages[1]["data"].get<std::string>().starts_with("invalid utf8: ")) << bad.messages[1];

  // The page went away after the first event: nothing more is sent.
  Collected gone;
  // The sender takes "a" and turns down "b"; the call must then return by itself, since nothing
  // else here would stop it.
  gone.refuse_after = 1;
  request.url = fmt::format("https://127.0.0.1:{}/trpc/ev.ok", s.controller->port());
  ipc::FetchAbort abort2;
  ipc::run_subscription(**client, request, gone.sender(), abort2);
  EXPECT_EQ(gone.messages.size(), 1u);

  // A connection that never comes about is also reported as a message and not as a return value,
  // so the page has one place to look.
  Collected refused;
  const test_support::ClosedPort nobody;
  request.url = fmt::format("https://127.0.0.1:{}/trpc/x", nobody.port());
  ipc::FetchAbort abort3;
  ipc::run_subscription(**client, request, refused.sender(), abort3);
  ASSERT_EQ(refused.messages.size(), 1u);
  EXPECT_TRUE(refused.messages[0]["data"].get<std::string>().starts_with("connect failed: "))
      << refused.messages[0];
}

TEST(StatusLine, NamesTheStandardReason) {
  EXPECT_EQ(ipc::status_line(404), "404 Not Found");
  // A code without a registered reason still gives a line of the same shape.
  EXPECT_EQ(ipc::status_line(599), "599 <unknown status code>");
}

TEST(TrpcSubscribeCommand, IdsCountFromZeroAndEventsReachThePage) {
  Served s = serve();
  s.controller->on("ev.ok", [](const auto&) { return stream("data: a\n\n"); });
  testing::HarnessOptions options;
  options.parts = [&](AppOptions& a) { a.controller_transport = s.cell; };
  testing::Harness h(std::move(options));
  h.start();
  auto page = h.open_main();
  // Listens before it subscribes, since the first event may come before the answer with the id
  // does.
  ASSERT_TRUE(page->listen("__CHANNEL__:7"));
  const std::string args =
      R"({"url":"http://localhost/trpc/ev.ok","method":"GET","headers":[["Accept","x"]]})";
  auto first = page->invoke("trpc_subscribe", R"({"args":)" + args + R"(,"onEvent":"__CHANNEL__:7"})");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "0");
  auto event = page->next_event("__CHANNEL__:7");
  ASSERT_TRUE(event);
  EXPECT_EQ(Json::parse(*event), Json::parse(R"({"event":"message","data":"a","id":null})"));
  auto last = page->next_event("__CHANNEL__:7");
  ASSERT_TRUE(last);
  EXPECT_EQ(Json::parse(*last)["data"], "stream closed");
  auto calls = s.controller->calls("ev.ok");
  ASSERT_EQ(calls.size(), 1u);
  // The page asked for "x", but the relay sets the two headers that an event stream needs and
  // overrides it.
  EXPECT_EQ(calls[0].header("accept"), "text/event-stream");
  EXPECT_EQ(calls[0].header("cache-control"), "no-cache");

  auto bad_channel = page->invoke("trpc_subscribe", R"({"args":)" + args + R"(,"onEvent":"7"})");
  // Refused before an id is given out: the next subscription gets 1, not 2.
  ASSERT_FALSE(bad_channel);
  EXPECT_EQ(bad_channel.error(),
            "invalid channel value `7`, expected a string in the `__CHANNEL__:ID` format");
  auto second = page->invoke("trpc_subscribe", R"({"args":)" + args + R"(,"onEvent":"__CHANNEL__:8"})");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "1");
  // Closing is forgiving: a second close and an id that never existed succeed as well, so a page
  // may close late or twice.
  EXPECT_TRUE(page->invoke("trpc_subscribe_close", R"({"id":1})"));
  EXPECT_TRUE(page->invoke("trpc_subscribe_close", R"({"id":1})"));
  EXPECT_TRUE(page->invoke("trpc_subscribe_close", R"({"id":99})"));
  EXPECT_EQ(h.app().trpc_subscriptions->size(), 1u);  // the first stays until closed
}

TEST(AbortTrpcTasks, APageLoadEndsEveryRelayedCallAndStream) {
  testing::Harness h;
  auto requests = h.app().trpc_requests;
  auto subscriptions = h.app().trpc_subscriptions;
  ASSERT_TRUE(requests && subscriptions);
  auto running = requests->enter(1);
  ASSERT_TRUE(running);
  // No request 50 has entered, so this abort is only remembered; the load has to clear such
  // entries too.
  requests->abort(50);
  auto stream = std::make_shared<ipc::FetchAbort>();
  subscriptions->add(subscriptions->next_id(), stream);
  // The page that waited for these answers is gone. Its remembered aborts must go as well, because
  // a new page that used id 50 again would have its request refused.
  h.app().exit.handle_page_load({platform::shell::WindowEventKind::page_load_started, "main", "x"});
  EXPECT_TRUE(running->abort->aborted());
  EXPECT_TRUE(stream->aborted());
  EXPECT_EQ(requests->running(), 0u);
  EXPECT_TRUE(requests->aborted_early().empty());
  EXPECT_EQ(subscriptions->size(), 0u);
}

// --- Controller status ------------------------------------------------------------------------

TEST(ControllerCommands, StatusFollowsTheBootAndARetryThatFailsSaysWhy) {
  testing::HarnessOptions options;
  // Makes every start of the controller fail, so the retry below has a known reason to report.
  options.controller_start = common::Status(common::fail(common::ErrorKind::io, "no binary"));
  testing::Harness h(std::move(options));
  h.start();
  auto page = h.open_main();
  auto managed = h.app().controller_host.managed();
  ASSERT_TRUE(managed && managed->manager);
  // No controller runs here; the state is published by hand, and the command has to follow it each
  // time.
  managed->manager->readiness()->publish({ControllerReadiness::State::serving, {}});
  EXPECT_EQ(page->invoke("controller_status").value_or(""), "\"Ready\"");
  managed->manager->readiness()->publish({ControllerReadiness::State::failed, "gone"});
  EXPECT_EQ(page->invoke("controller_status").value_or(""), "\"Failed\"");
  auto boot = page->invoke("controller_boot_status");
  ASSERT_TRUE(boot) << boot.error();
  EXPECT_TRUE(Json::parse(*boot).contains("state"));

  ASSERT_TRUE(page->listen("controller-boot-status"));
  auto retried = page->invoke("controller_retry_start");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error(), "controller restart: no binary");
  // The failed retry stores the same text that the page received, so a later status question
  // agrees with the answer.
  EXPECT_EQ(managed->manager->readiness()->get().text, "controller restart: no binary");
  EXPECT_EQ(page->invoke("controller_status").value_or(""), "\"Failed\"");
}

TEST(ControllerCommands, WithoutAManagerTheStatusIsFailedAndARetryIsRefused) {
  testing::HarnessOptions options;
  // Without the set-up no manager is created, a state in which the commands must still answer and
  // not crash.
  options.run_setup = false;
  testing::Harness h(std::move(options));
  ASSERT_FALSE(h.app().controller_host.managed());
  // There is no page in this harness, so the call goes to the command table directly. An answer
  // that has not come when dispatch returns is replaced by "no answer", which neither check below
  // accepts.
  auto call = [&](const char* command) {
    std::optional<platform::shell::InvokeAnswer> answer;
    platform::shell::InvokeCall c{command, "{}", "main", "main", std::nullopt};
    EXPECT_TRUE(h.app().commands.dispatch(c, [&](platform::shell::InvokeAnswer a) { answer = a; }));
    return answer.value_or(std::string("no answer"));
  };
  EXPECT_EQ(call("controller_status").value_or(""), "\"Failed\"");
  auto retried = call("controller_retry_start");
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message, "controller manager unavailable");
}

}  // namespace
}  // namespace rovuvirod::desktop
