// The media scheme: URL forms, ranges, validators, cross-origin headers,
// resolution through the controller double, and the load registry. The
// answers on the wire are read by curl through a small loopback HTTPS front
// of the scheme's handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "controller_manager/transport.h"
#include "protocol.h"
#include "rovuvirod/common/clock.h"
#include "rovuvirod/platform/file_syscalls.h"
#include "rovuvirod/testing/controller_https.h"
#include "rovuvirod/testing/https_server.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"
#include "served_controller.h"

namespace rovuvirod::desktop::protocol {
namespace {

namespace cm = controller_manager;
using test_controller::HttpsController;
using test_controller::Reply;
using test_support::TempDir;
using Kind = MediaTarget::Kind;

// The one origin that scheme_options allows; the cross-origin tests count others as foreign,
// including the same host with another port.
constexpr std::string_view kOrigin = "https://app.rovuvirod.example";

// --- URL forms ------------------------------------------------------------------------

TEST(MediaUrl, Forms) {
  struct Case {
    const char* uri;
    // An empty want means the URI is refused. The last member of a target is optional too: {}
    // means no CMCD parameter was given, while "" means it was given without a value.
    std::optional<MediaTarget> want;
  };
  // Extra slashes before the first segment are dropped, and so are a port and unknown query
  // parameters. Escapes in the path stay as written, so a%2F..%2Fb is one literal name, but the
  // CMCD value is decoded: br%3D3200 becomes br=3200 and a+b becomes "a b". The first CMCD wins,
  // and its name is case-sensitive.
  const Case cases[] = {
      {"rovuvirod-media://localhost/file_abc/poster.jpg",
       MediaTarget{Kind::indexed, "file_abc", "poster.jpg", {}}},
      {"rovuvirod-media://localhost////file_abc/poster.jpg",
       MediaTarget{Kind::indexed, "file_abc", "poster.jpg", {}}},
      {"rovuvirod-media://localhost/file_abc/a/b.jpg", MediaTarget{Kind::indexed, "file_abc", "a/b.jpg", {}}},
      {"rovuvirod-media://localhost/file_abc/a%2F..%2Fb",
       MediaTarget{Kind::indexed, "file_abc", "a%2F..%2Fb", {}}},
      {"rovuvirod-media://localhost:8080/file_/x?y=1", MediaTarget{Kind::indexed, "file_", "x", {}}},
      {"rovuvirod-media://localhost/program/hls/master.m3u8?CMCD=br%3D3200",
       MediaTarget{Kind::program, "", "hls/master.m3u8", "br=3200"}},
      {"rovuvirod-media://localhost/program/a.ts?x=1&CMCD=a+b&CMCD=c",
       MediaTarget{Kind::program, "", "a.ts", "a b"}},
      {"rovuvirod-media://localhost/program/a.ts?CMCD", MediaTarget{Kind::program, "", "a.ts", ""}},
      {"rovuvirod-media://localhost/program/a.ts?cmcd=x", MediaTarget{Kind::program, "", "a.ts", {}}},
      {"rovuvirod-media://localhost/program/a%2e%2e/x", MediaTarget{Kind::program, "", "a%2e%2e/x", {}}},
      {"rovuvirod-media://localhost/teams-cmaf/file_abc/v/seg1.m4s",
       MediaTarget{Kind::teams_cmaf, "file_abc", "v/seg1.m4s", {}}},
      {"rovuvirod-media://localhost/file_abc", {}},
      {"rovuvirod-media://localhost/file_abc/", {}},
      {"rovuvirod-media://localhost/", {}},
      {"rovuvirod-media://localhost", {}},
      {"rovuvirod-media://localhost/program/../x", {}},
      {"rovuvirod-media://localhost/program//x", {}},
      {"rovuvirod-media://localhost/teams-cmaf/file_abc/a..b", {}},
      {"rovuvirod-media://localhost/teams-cmaf/abc/x", {}},
      {"rovuvirod-media://localhost/teams-cmaf/file_abc/", {}},
      {"rovuvirod-media://localhost/teams-cmaf/file_abc", {}},
      {"rovuvirod-media://localhost/other/x", {}},
      {"rovuvirod-media://example.com/file_abc/poster.jpg", {}},
      {"rovuvirod-media://localhost.evil/file_abc/poster.jpg", {}},
      {"not a uri", {}},
      {"rovuvirod-media://localhost/program/\xff.ts", {}},  // not UTF-8
      {"rovuvirod-media://localhost/program/a.ts?CMCD=%FF", {}},
  };
  // The refused forms show the limits: the host must be exactly localhost, program and teams-cmaf
  // names may hold no literal "..", a program name may not start with a slash, and a teams-cmaf id
  // needs the file_ prefix. Bytes that are not UTF-8 are refused both raw in the path and when
  // they come from an escape in CMCD.
  for (const Case& c : cases) EXPECT_EQ(parse_media_uri(c.uri), c.want) << c.uri;
}

TEST(MediaUrl, TargetsAsTheControllerTakesThem) {
  EXPECT_EQ(MediaTarget({Kind::indexed, "file_a", "p.jpg", {}}).input_json(),
            R"({"fileId":"file_a","name":"p.jpg"})");
  // The cmcd member appears only when the target has a value for it, and a program target sends no
  // fileId. The comparison is on text, so the order of the keys counts.
  EXPECT_EQ(MediaTarget({Kind::program, "", "a.ts", "x"}).input_json(), R"({"cmcd":"x","name":"a.ts"})");
  EXPECT_EQ(MediaTarget({Kind::program, "", "a.ts", {}}).input_json(), R"({"name":"a.ts"})");
  EXPECT_EQ(MediaTarget({Kind::teams_cmaf, "file_a", "s.m4s", {}}).procedure(), "team.cmafPath");

  struct Pair {
    const char* id;
    const char* name;
    bool valid;
  };
  // This check is stricter than the parser: parse_media_uri accepts a/b.jpg for an indexed file,
  // but the pair is invalid here because of the slash. The id needs no more than its prefix. The
  // last name is the first byte of a two-byte UTF-8 character without the second.
  for (const Pair& p :
       {Pair{"file_", "x", true}, Pair{"file_a", "", false}, Pair{"fil_a", "x", false},
        Pair{"file_a", "..", false}, Pair{"file_a", "a..b", false}, Pair{"file_a", "a/b", false},
        Pair{"file_a", "a\\b", false}, Pair{"file_a", "\xc3", false}})
    EXPECT_EQ(valid_rendition_pair(p.id, p.name), p.valid) << p.id << " " << p.name;
  // For indexed files the start of the name decides, and mskim_ and sized_ rule caching out.
  for (auto [name, cacheable] : {std::pair{"mskim_1.jpg", false}, {"sized_x", false}, {"poster.jpg", true}})
    EXPECT_EQ(is_cacheable_target({Kind::indexed, "file_a", name, {}}), cacheable) << name;
  // For program files the ending decides, and the dot belongs to it: a file named just m3u8 can be
  // cached.
  for (auto [name, cacheable] : {std::pair{"a.m3u8", false}, {"a.ts", true}, {"m3u8", true}})
    EXPECT_EQ(is_cacheable_target({Kind::program, "", name, {}}), cacheable) << name;
}

// --- Range decisions -----------------------------------------------------------------------

TEST(MediaRange, Decisions) {
  using D = RangeDecision;
  // A default decision means the whole file, which is the result both for no header and for one
  // that can't be understood.
  const D whole{};
  const D unsat{D::Kind::unsatisfiable, {}};
  // Both ends are inclusive, so the whole of a 1000-byte file is 0 to 999.
  auto r = [](uint64_t a, uint64_t b) { return D{D::Kind::range, {a, b}}; };
  struct Case {
    std::optional<std::string_view> header;
    uint64_t size;
    D want;
  };
  // A last position past the end is cut to the size minus one, and a suffix counts from the end:
  // -100 of 1000 starts at 900. A suffix longer than the file covers all of it. Blanks and a plus
  // sign before digits are accepted, but the unit must be lower-case bytes. Several ranges, or a
  // range whose end lies before its start, give the whole file and not an error.
  const Case cases[] = {
      {{}, 1000, whole},
      {"bytes=0-", 1000, r(0, 999)},
      {"bytes=-100", 1000, r(900, 999)},
      {"bytes=500-100000", 1000, r(500, 999)},
      {"bytes=1000-", 1000, unsat},
      {"bytes=-0", 1000, unsat},
      {"bytes=-5000", 1000, r(0, 999)},
      {"bytes= 10 - 20", 1000, r(10, 20)},
      {"bytes=+5-+6", 1000, r(5, 6)},
      {"bytes=0-1,5-6", 1000, whole},
      {"bytes=a-5", 1000, whole},
      {"bytes=20-10", 1000, whole},
      {"items=0-5", 1000, whole},
      {"Bytes=0-5", 1000, whole},
      {"bytes=", 1000, whole},
      {"bytes", 1000, whole},
      {"bytes=5", 1000, whole},
      {"bytes=-", 1000, whole},
      {"bytes=+-5", 1000, whole},
      {"bytes=--5", 1000, whole},
      {"bytes=-+", 1000, whole},
      {"bytes=18446744073709551616-", 1000, whole},  // overflows
      {"bytes=0-18446744073709551616", 1000, whole},
      {"bytes=-18446744073709551615", 1000, r(0, 999)},
      {"bytes=18446744073709551615-", 1000, unsat},
      {"bytes=0-", 0, unsat},
      {"bytes=-1", 0, unsat},
      {{}, 0, whole},
  };
  // The large numbers sit on either side of the 64-bit limit. 18446744073709551616 no longer fits,
  // so the header is ignored. One less does fit: as a start it lies past the end and is
  // unsatisfiable, as a suffix it is cut to the file. An empty file has no byte to give, so even
  // bytes=0- is unsatisfiable there.
  for (const Case& c : cases)
    EXPECT_EQ(decide_range(c.header, c.size), c.want) << c.header.value_or("(none)") << " of " << c.size;
}

TEST(MediaRange, EtagMatchingAndContentTypes) {
  const std::string tag = "\"1-2-3-4\"";
  EXPECT_TRUE(etag_matches("*", tag));
  // The weak prefix is ignored in the comparison and a list may have blanks around its commas. The
  // quotes are part of the tag, so the bare text does not match.
  EXPECT_TRUE(etag_matches("W/\"1-2-3-4\"", tag));
  EXPECT_TRUE(etag_matches("\"x\" ,  \"1-2-3-4\" ", tag));
  EXPECT_FALSE(etag_matches("\"1-2-3-5\"", tag));
  EXPECT_FALSE(etag_matches("1-2-3-4", tag));
  EXPECT_FALSE(etag_matches("", tag));
  // The extension is compared without regard to case and taken from the file name alone: the dot
  // in the directory a.b does not count. Unknown extensions such as m4s get the general binary
  // type.
  EXPECT_EQ(content_type_for("/a/b.MP4"), "video/mp4");
  EXPECT_EQ(content_type_for("/a/seg.m4s"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/a.b/noext"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/a/x.m3u8"), "application/vnd.apple.mpegurl");
}

TEST(MediaResponses, HeaderValuesThatCannotBeFormedGiveAnError) {
  // A line break can't be part of a header value, so the requested 404 with its reason can't be
  // built. The answer becomes a 500 without the reason header, but it keeps the origin header so
  // that the page can still read it.
  auto r = error_response(404, "gone", std::string(kOrigin), std::string("bad\r\nreason"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Access-Control-Allow-Origin"), kOrigin);
  EXPECT_FALSE(r.header("x-rovuvirod-reason"));
  EXPECT_FALSE(r.body.empty());
}

// --- The scheme through curl ----------------------------------------------------------------

std::string slurp(const std::filesystem::path& p) {
  // A file that can't be opened yields an empty string, not an error. The curl helper relies on
  // this when an answer had no body and b.bin does not exist.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the handler and waits for its one answer (none when it gave none).
std::optional<SchemeResponse> ask(MediaScheme& scheme, SchemeRequest request) {
  // The promise is shared with the responder because the answer may come after this function has
  // given up waiting and returned. It takes one value, so a second answer would throw.
  auto promise = std::make_shared<std::promise<std::optional<SchemeResponse>>>();
  auto future = promise->get_future();
  scheme.handle(std::move(request), "", SchemeResponder([promise](std::optional<SchemeResponse> r) {
                  promise->set_value(std::move(r));
                }));
  // Two outcomes return nullopt: a load that was ended without an answer, and a time-out. The
  // time-out also records a test failure, so the two can be told apart.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return std::nullopt;
  }
  return future.get();
}

// The controller double with the desktop's certificate and secret, the
// scheme resolving through it, and a loopback HTTPS front of the scheme.
class MediaFixture : public ::testing::Test {
 protected:
  // The order follows what each part needs: the controller supplies the transport cell and the
  // certificate, the scheme is built on the cell, and the front uses the same certificate and
  // passes requests to the scheme.
  void SetUp() override {
    auto served = testing::serve_controller();
    ASSERT_TRUE(served) << served.error().message;
    controller_ = std::move(served->controller);
    cell_ = served->cell;
    cert_ = served->certificate;
    // The certificate goes to a file because curl is given it by path. The temporary stream closes
    // at the end of the statement, so the text is on disk before curl is started.
    std::ofstream(dir_ / "cert.pem") << cert_.cert_pem;

    scheme_ = std::make_unique<MediaScheme>(scheme_options());

    test_controller::HttpsServerOptions so;
    so.cert_pem = cert_.cert_pem;
    so.key_pem = cert_.key_pem;
    auto front = test_controller::HttpsServer::start(
        so, [this](test_controller::HttpRequest request, test_controller::HttpRespond respond) {
          // The HTTPS request is turned into a scheme request by putting the scheme and host
          // before its target. The target is passed on as received, so odd paths and queries reach
          // the parser unchanged.
          SchemeRequest sr;
          sr.method = request.method;
          sr.url = "rovuvirod-media://localhost" + request.target;
          sr.headers = request.headers;
          scheme_->handle(std::move(sr), "", SchemeResponder([respond](std::optional<SchemeResponse> r) {
                            if (!r) return;  // dropping the responder closes the connection
                            test_controller::HttpResponse out;
                            out.status = r->status;
                            out.headers = r->headers;
                            out.body = r->body;
                            // Small answers travel in the body and large ones as a stream. The
                            // lambda keeps its own copy of the stream pointer, because the server
                            // goes on pulling after this callback and its response are gone.
                            if (r->stream) {
                              auto stream = r->stream;
                              out.pull = [stream](std::span<char> buf) { return stream->read(buf); };
                            }
                            respond(std::move(out));
                          }));
        });
    ASSERT_TRUE(front) << front.error().message;
    front_ = std::move(*front);
  }
  void TearDown() override {
    // The front goes first because its handler calls through scheme_; the other way round, a late
    // request would meet a null pointer.
    front_.reset();
    scheme_.reset();
  }

  // Tests that need a manual clock, a deadline or a cap on opens start from these options and
  // replace scheme_ with one of their own. The cell is shared, so the new scheme reaches the same
  // controller.
  MediaOptions scheme_options() const {
    MediaOptions options;
    options.transport = cell_;
    options.origins.fixed = {std::string(kOrigin)};
    options.origins.include_start_origin = false;
    options.retry_wait = std::chrono::milliseconds(20);
    options.resolve_timeout = std::chrono::milliseconds(5000);  // what a loaded machine keeps; hang.jpg waits it out
    return options;
  }

  // Writing to an existing name replaces its content, which the validator test uses to change a
  // file behind a path already known to the scheme. The returned path is what the controller
  // double is told to answer with.
  std::string write_file(std::string name, std::string bytes) {
    const auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  struct CurlAnswer {
    int status = 0;
    std::string headers;  // lower-cased
    std::string body;
    // A plain substring search over the lower-cased headers, so the expected text must be
    // lower-case too. Ending it with a line break keeps a value from matching just the beginning
    // of a longer one.
    bool has(std::string_view line) const { return headers.find(line) != std::string::npos; }
  };
  // GETs the path with the headers through curl.
  CurlAnswer curl(const std::string& curl_path, const std::string& path,
                  std::vector<std::string> headers = {}) {
    // Headers go to one file and the body to another, so the status code from -w is all that
    // appears on standard output and can be parsed as a number. --path-as-is stops curl from
    // tidying up dots in the path.
    std::vector<std::string> argv = {curl_path,   "-sS",
                                     "--http1.1", "--path-as-is",
                                     "--cacert",  (dir_ / "cert.pem").string(),
                                     "-D",        (dir_ / "h.txt").string(),
                                     "-o",        (dir_ / "b.bin").string(),
                                     "-w",        "%{http_code}"};
    for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
    argv.push_back("https://127.0.0.1:" + std::to_string(front_->port()) + path);
    std::filesystem::remove(dir_ / "b.bin");  // curl leaves it alone on an answer without a body
    auto run = test_support::run_process(argv);
    CurlAnswer a;
    // A failed run is recorded and returns status 0, which none of the expected statuses equals,
    // so the caller's checks fail as well.
    if (!run || !run->ok()) {
      ADD_FAILURE() << "curl " << path << ": " << (run ? run->err : run.error().message);
      return a;
    }
    a.status = std::stoi(run->out);
    a.headers = slurp(dir_ / "h.txt");
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a byte above 127 would give where char is signed.
    for (char& ch : a.headers) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    a.body = slurp(dir_ / "b.bin");
    return a;
  }

  // Members are destroyed in reverse order, so the directory outlives the scheme and the front
  // that use files in it, and the clock outlives a scheme that holds a pointer to it.
  TempDir dir_;
  cm::CertificatePair cert_;
  std::shared_ptr<ipc::TransportCell> cell_ = std::make_shared<ipc::TransportCell>();
  std::unique_ptr<HttpsController> controller_;
  common::ManualClock clock_;  // for a scheme that is given it
  std::unique_ptr<MediaScheme> scheme_;
  std::unique_ptr<test_controller::HttpsServer> front_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // Each run of 26 bytes is shifted by one letter against the run before, so a slice cut at a
  // slightly wrong place does not match: byte 0 is a, byte 1 is h and byte 26 is b. The sequence
  // repeats after 676 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

TEST_F(MediaFixture, RangesAsCurlSeesThem) {
  ROVU_REQUIRE_ORACLE(curl_path, "curl");
  const std::string bytes = pattern(1000);
  controller_->set_path("file.path", "file_a", "clip.mp4", write_file("clip.mp4", bytes));
  controller_->set_path("file.path", "file_a", "empty.mp4", write_file("empty.mp4", ""));
  struct Case {
    const char* name;
    const char* range;  // empty: none
    int status;
    const char* content_range;  // expected header line, empty: none
    // The expected body is cut out of the clip's bytes: bytes=500-100000 starts at 500 and leaves
    // 1000 - 500 = 500 bytes. For the empty file the count is 0, so the same cut gives an empty
    // string.
    uint64_t first, count;      // the body's bytes
  };
  const Case cases[] = {
      {"clip.mp4", "", 200, "", 0, 1000},
      {"clip.mp4", "bytes=0-", 206, "content-range: bytes 0-999/1000", 0, 1000},
      {"clip.mp4", "bytes=-100", 206, "content-range: bytes 900-999/1000", 900, 100},
      {"clip.mp4", "bytes=500-100000", 206, "content-range: bytes 500-999/1000", 500, 500},
      {"clip.mp4", "bytes= 10 - 20", 206, "content-range: bytes 10-20/1000", 10, 11},
      {"clip.mp4", "bytes=1000-", 416, "content-range: bytes */1000", 0, 0},
      {"clip.mp4", "bytes=-0", 416, "content-range: bytes */1000", 0, 0},
      {"clip.mp4", "bytes=0-1,5-6", 200, "", 0, 1000},
      {"clip.mp4", "bytes=99999999999999999999-", 200, "", 0, 1000},
      {"empty.mp4", "bytes=0-", 416, "content-range: bytes */0", 0, 0},
      {"empty.mp4", "", 200, "", 0, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::string> h;
    // This tests the first character of the string, so an empty range sends no Range header at
    // all, not one with an empty value.
    if (*c.range) h.push_back(std::string("Range: ") + c.range);
    const auto a = curl(curl_path, std::string("/file_a/") + c.name, h);
    const std::string what = std::string(c.name) + " " + c.range;
    EXPECT_EQ(a.status, c.status) << what << "\n" << a.headers << a.body;
    if (*c.content_range) {
      EXPECT_TRUE(a.has(c.content_range)) << what << "\n" << a.headers;
    } else {
      // An ignored Range header must leave no trace: a 200 with a content-range would tell the
      // client that it got a part.
      EXPECT_FALSE(a.has("content-range")) << what;
    }
    EXPECT_EQ(a.body, c.status == 416 ? "" : bytes.substr(c.first, c.count)) << what;
    // A 416 describes the file as it is now, so it must not be stored and carries no tag.
    if (c.status == 416) {
      EXPECT_TRUE(a.has("cache-control: no-store")) << what;
      EXPECT_FALSE(a.has("etag")) << what;
    } else {
      EXPECT_TRUE(a.has("content-type: video/mp4")) << what;
      EXPECT_TRUE(a.has("accept-ranges: bytes")) << what;
      // The line break closes the number; without it an expected length of 100 would also match
      // 1000.
      EXPECT_TRUE(a.has("content-length: " + std::to_string(c.count) + "\r\n")) << what << "\n" << a.headers;
    }
  }
}

TEST_F(MediaFixture, ValidatorsAndCachingAsCurlSeesThem) {
  ROVU_REQUIRE_ORACLE(curl_path, "curl");
  controller_->set_path("file.path", "file_a", "poster.jpg", write_file("poster.jpg", "jpeg bytes"));
  controller_->set_path("program.path", "", "seg1.ts", write_file("seg1.ts", "ts bytes"));
  controller_->set_path("program.path", "", "main.m3u8", write_file("main.m3u8", "#EXTM3U\n"));

  const auto first = curl(curl_path, "/file_a/poster.jpg");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(first.has("cache-control: no-cache"));
  const auto at = first.headers.find("etag: ");
  ASSERT_NE(at, std::string::npos) << first.headers;
  // The value starts six characters after the match, the length of "etag: ", and runs to the end
  // of the line. The quotes stay in, as If-None-Match needs them.
  const std::string etag = first.headers.substr(at + 6, first.headers.find("\r\n", at) - at - 6);
  EXPECT_TRUE(etag.front() == '"' && etag.back() == '"') << etag;

  // The same tag, its weak form, the wildcard and a list that ends with the tag must all count as
  // a match and give a 304 without a body.
  for (const std::string& inm : {etag, "W/" + etag, std::string("*"), "\"other\", " + etag}) {
    const auto again = curl(curl_path, "/file_a/poster.jpg", {"If-None-Match: " + inm});
    EXPECT_EQ(again.status, 304) << inm;
    EXPECT_EQ(again.body, "") << inm;
    EXPECT_TRUE(again.has("etag: " + etag)) << inm;
  }
  EXPECT_EQ(curl(curl_path, "/file_a/poster.jpg", {"If-None-Match: \"other\""}).status, 200);

  // The file changed: a new tag.
  write_file("poster.jpg", "jpeg bytes, longer now");
  const auto changed = curl(curl_path, "/file_a/poster.jpg", {"If-None-Match: " + etag});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "jpeg bytes, longer now");

  // Program segments are immutable and carry no tag; playlists are revalidated.
  const auto seg = curl(curl_path, "/program/seg1.ts", {"If-None-Match: *"});
  EXPECT_EQ(seg.status, 200);
  EXPECT_TRUE(seg.has("cache-control: public, max-age=31536000, immutable"));
  EXPECT_FALSE(seg.has("etag"));
  EXPECT_TRUE(seg.has("content-type: video/mp2t"));
  const auto list = curl(curl_path, "/program/main.m3u8");
  EXPECT_EQ(list.status, 200);
  EXPECT_TRUE(list.has("cache-control: no-cache"));
  EXPECT_FALSE(list.has("etag"));
}

TEST_F(MediaFixture, CrossOriginHeadersOnlyForAllowedOrigins) {
  ROVU_REQUIRE_ORACLE(curl_path, "curl");
  controller_->set_path("file.path", "file_a", "p.png", write_file("p.png", "png"));
  const auto allowed = curl(curl_path, "/file_a/p.png", {"Origin: " + std::string(kOrigin)});
  EXPECT_EQ(allowed.status, 200);
  EXPECT_TRUE(allowed.has("access-control-allow-origin: " + std::string(kOrigin) + "\r\n"));
  EXPECT_TRUE(allowed.has("access-control-allow-credentials: true"));
  EXPECT_TRUE(allowed.has("vary: origin"));
  EXPECT_TRUE(
      allowed.has("access-control-expose-headers: accept-ranges, content-length, content-range, "
                  "x-rovuvirod-reason"));
  // A foreign origin still gets the file with status 200; what is missing are the headers that
  // would let a page of that origin read it. Searching for the common prefix covers all of those
  // headers at once.
  for (const char* origin :
       {"Origin: null", "Origin: https://evil.example", "Origin: https://app.rovuvirod.example:1"}) {
    const auto other = curl(curl_path, "/file_a/p.png", {origin});
    EXPECT_EQ(other.status, 200) << origin;
    EXPECT_FALSE(other.has("access-control")) << origin;
  }
  // Errors carry them too.
  const auto bad = curl(curl_path, "/nothing", {"Origin: " + std::string(kOrigin)});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, kUnparseableMessage);
  EXPECT_TRUE(bad.has("access-control-allow-origin"));
}

TEST_F(MediaFixture, PreflightComesBeforeTheUrl) {
  // A GET for this URL would be a 400. The preflight is answered from its method alone, so it
  // succeeds and the controller sees no request.
  SchemeRequest request{
      "OPTIONS", "rovuvirod-media://localhost/nothing", {{"Origin", std::string(kOrigin)}}, ""};
  auto r = ask(*scheme_, request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
  EXPECT_TRUE(r->body.empty() && !r->stream);
  EXPECT_EQ(controller_->requests().size(), 0u);
}

// Gives the body in either form. Reading moves the stream on, so a streamed response can be
// collected once. A read error ends the loop like the end of the data and so shows up as a body
// that is too short.
std::string body_of(const SchemeResponse& r) {
  if (!r.stream) return r.body;
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = r.stream->read(buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(MediaFixture, ResolutionFailuresAndTheirStatuses) {
  // The file name in the request picks the failure, so one handler serves the whole table. Names
  // not listed get a 404.
  controller_->on("file.path", [](const test_controller::ProcedureCall& call) {
    const std::string name = call.input.value("name", "");
    if (name == "forbidden.jpg") return Reply::error(403, "FORBIDDEN", {{"reasonCode", "no-access"}});
    if (name == "broken.jpg") return Reply::error(500, "INTERNAL_SERVER_ERROR");
    if (name == "nopath.jpg") return Reply::data({{"other", 1}});
    if (name == "garbage.jpg") return Reply::garbage("\x01\x02 not http");
    if (name == "hang.jpg") return Reply::hang();
    if (name == "cut.jpg") {
      // The reply promises a long path but the connection ends after ten bytes, so the scheme sees
      // a broken answer and not a wrong one.
      Reply r = Reply::data({{"path", std::string(2000, 'p')}});
      r.cut_after = 10;
      return r;
    }
    return Reply::error(404, "NOT_FOUND");
  });
  struct Case {
    const char* path;
    int status;
    // How often the controller may be asked for this one request: 0 when the URL is refused first,
    // 3 when the first try and two repeats fail.
    std::size_t controller_calls;
  };
  // A refusal from the controller is final and is not repeated, whether it is passed on as 403 or
  // 404 or turned from a 500 into a 503. The last three names fail the id and name check, so they
  // end as 400 without a call.
  const Case cases[] = {
      {"/file_a/forbidden.jpg", 403, 1},
      {"/file_a/broken.jpg", 503, 1},
      {"/file_a/nopath.jpg", 503, 3},   // a bad reply is asked again
      {"/file_a/garbage.jpg", 503, 3},  // so is a broken connection
      {"/file_a/cut.jpg", 503, 3},
      {"/file_a/hang.jpg", 503, 1},  // a time-out is not
      {"/file_a/missing.jpg", 404, 1},
      {"/file_a/a/b.jpg", 400, 0},
      {"/file_a/..", 400, 0},
      {"/file_a/a..b.jpg", 400, 0},
  };
  for (const Case& c : cases) {
    // The counter runs on through the whole table, so each case compares against its value just
    // before the request.
    const std::size_t before = controller_->count("file.path");
    auto r = ask(*scheme_, {"GET", std::string("rovuvirod-media://localhost") + c.path, {}, ""});
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << body_of(*r);
    EXPECT_EQ(r->header("Cache-Control"), "no-store") << c.path;
    EXPECT_EQ(controller_->count("file.path") - before, c.controller_calls) << c.path;
  }
  auto forbidden = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/forbidden.jpg", {}, ""});
  ASSERT_TRUE(forbidden);
  // The reasonCode in the controller's error data reaches the page as this header.
  EXPECT_EQ(forbidden->header("x-rovuvirod-reason"), "no-access");

  // The file the controller names is gone: 503 naming it.
  controller_->on("program.path", [this](const test_controller::ProcedureCall&) {
    return Reply::data({{"path", (dir_ / "absent.ts").string()}});
  });
  auto absent = ask(*scheme_, {"GET", "rovuvirod-media://localhost/program/absent.ts", {}, ""});
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 503);
  EXPECT_TRUE(body_of(*absent).starts_with("open ")) << body_of(*absent);
}

TEST_F(MediaFixture, AnswersAreCachedExceptForChangingNames) {
  controller_->set_path("file.path", "file_a", "poster.jpg", write_file("poster.jpg", "x"));
  controller_->set_path("file.path", "file_a", "sized_1.jpg", write_file("sized_1.jpg", "y"));
  // Both names are asked for three times. The poster's path is cached after the first answer,
  // while the sized_ name must go back to the controller in each round, which the counts of 1 and
  // 3 confirm.
  for (int i = 0; i < 3; ++i) {
    auto a = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/poster.jpg", {}, ""});
    auto b = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/sized_1.jpg", {}, ""});
    ASSERT_TRUE(a && b);
    EXPECT_EQ(body_of(*a), "x");
    EXPECT_EQ(body_of(*b), "y");
  }
  std::size_t poster = 0, sized = 0;
  for (const auto& call : controller_->calls("file.path")) {
    // The comparison yields true or false, which adds 1 or 0 to the count.
    poster += call.input["name"] == "poster.jpg";
    sized += call.input["name"] == "sized_1.jpg";
    EXPECT_EQ(call.method, "GET");
  }
  EXPECT_EQ(poster, 1u);
  EXPECT_EQ(sized, 3u);
}

TEST_F(MediaFixture, LargeFilesAreStreamed) {
  // Three mebibytes, 3,145,728 bytes, are enough for the scheme to answer with a stream and leave
  // the body empty. The length still has to be known up front for the Content-Length header.
  const std::string big = pattern(3u << 20);
  controller_->set_path("file.path", "file_a", "big.mov", write_file("big.mov", big));
  auto r = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/big.mov", {}, ""});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->stream);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(body_of(*r), big);
}

TEST_F(MediaFixture, CancelledLoadsEndUnansweredAndLaterOnesAreRefused) {
  // The controller never replies, so the load stays in its resolving step until it is cancelled.
  controller_->on("file.path", [](const test_controller::ProcedureCall&) { return Reply::hang(); });
  auto promise = std::make_shared<std::promise<std::optional<SchemeResponse>>>();
  auto future = promise->get_future();
  scheme_->handle(
      {"GET", "rovuvirod-media://localhost/file_a/slow.jpg", {{"X-Rovuvirod-Load", "view-1"}}, ""}, "",
      SchemeResponder([promise](std::optional<SchemeResponse> r) { promise->set_value(std::move(r)); }));
  // The load may be registered on another thread, so the test polls for it, for about a second at
  // most. Cancelling before that would test a refused request and not a running one.
  for (int i = 0; i < 200 && scheme_->running_loads("view-1") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(scheme_->running_loads("view-1"), 1u);
  scheme_->cancel_load("view-1");
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The callback does run, but with an empty value: the load ends without a response.
  EXPECT_FALSE(future.get());
  EXPECT_EQ(scheme_->running_loads("view-1"), 0u);
  EXPECT_TRUE(scheme_->is_cancelled("view-1"));

  // A later request with the id: no answer, the controller is not asked.
  const std::size_t before = controller_->count("file.path");
  // The header is written in lower case this time and must still be recognised. The empty result
  // here is the expected one and comes at once, not from the time-out in ask.
  EXPECT_FALSE(
      ask(*scheme_,
          {"GET", "rovuvirod-media://localhost/file_a/slow.jpg", {{"x-rovuvirod-load", "view-1"}}, ""}));
  EXPECT_EQ(controller_->count("file.path"), before);

  // The id stays refused until 1024 newer ids were cancelled.
  for (int i = 0; i < 1023; ++i) scheme_->cancel_load("other-" + std::to_string(i));
  EXPECT_TRUE(scheme_->is_cancelled("view-1"));
  scheme_->cancel_load("one-more");
  EXPECT_FALSE(scheme_->is_cancelled("view-1"));
}

// --- Opens that do not return ---------------------------------------------------------------

// The file layer's opens, counted for the paths holding `watched`; with the
// gate closed, those opens wait until it opens (as on a hung network mount).
struct OpenGate {
  // The state is static because the table of system calls holds a plain function pointer, which
  // can't carry an object. Two gates at the same time would therefore share one state.
  static inline std::mutex mutex;
  static inline std::condition_variable changed;
  static inline std::string watched;
  static inline bool closed = false;
  static inline int calls = 0;

  static platform::file::OsResult<platform::file::NativeFile> openat(platform::file::NativeFile dir,
                                                                     const char* path,
                                                                     platform::file::Open how,
                                                                     uint32_t mode) {
    if (std::string_view(path).find(watched) != std::string_view::npos) {
      std::unique_lock lock(mutex);
      // The call is counted before it waits, so wait_for_calls also sees the opens that are stuck
      // at the gate.
      ++calls;
      changed.notify_all();
      changed.wait(lock, [] { return !closed; });
    }
    // The lock ended with the block above, so the real open runs without it and can't hold up the
    // other threads that use the gate.
    return platform::file::real_syscalls().openat(dir, path, how, mode);
  }

  explicit OpenGate(std::string watch, bool close) {
    std::lock_guard lock(mutex);
    watched = std::move(watch);
    closed = close;
    calls = 0;
  }
  // Opens the gate: no open waits any longer.
  ~OpenGate() { open(); }
  void open() {
    std::lock_guard lock(mutex);
    closed = false;
    changed.notify_all();
  }
  // Waits (bounded) until `n` opens of the watched paths have begun.
  bool wait_for_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [n] { return calls >= n; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }

  // A copy of the real table with openat alone replaced. It must be declared before installed,
  // which is built from it and puts it into use.
  platform::file::Syscalls table = [] {
    platform::file::Syscalls t = platform::file::real_syscalls();
    t.openat = &OpenGate::openat;
    return t;
  }();
  platform::file::ScopedSyscalls installed{table};
};

// A request of its own, its answer awaited later.
std::future<std::optional<SchemeResponse>> start_request(
    MediaScheme& scheme, const std::string& path,
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  // The same exchange as in ask, but it returns at once, so a test can have many requests running
  // and decide when to look at each answer.
  auto promise = std::make_shared<std::promise<std::optional<SchemeResponse>>>();
  auto future = promise->get_future();
  scheme.handle(
      {"GET", "rovuvirod-media://localhost" + path, std::move(headers), ""}, "",
      SchemeResponder([promise](std::optional<SchemeResponse> r) { promise->set_value(std::move(r)); }));
  return future;
}

std::optional<SchemeResponse> answer_of(std::future<std::optional<SchemeResponse>>& f) {
  // A time-out and a load that ended unanswered both come back as nullopt. The future can be read
  // once, so each one is passed here a single time.
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return std::nullopt;
  return f.get();
}

// More FIFOs without a writer than the scheme has blocking workers: none
// waits for a writer, and an ordinary file is served beside them.
TEST_F(MediaFixture, AFifoIsOpenedWithoutWaitingForAWriter) {
  constexpr int kPipes = 9;
  std::vector<std::filesystem::path> pipes;
  for (int i = 0; i < kPipes; ++i) {
    pipes.push_back(dir_ / ("pipe" + std::to_string(i) + ".mp4"));
    ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
    controller_->set_path("file.path", "file_a", pipes.back().filename().string(), pipes.back().string());
  }
  // Whatever happens, readers still waiting in their opens are let go while
  // the scheme ends, so that it can.
  struct Writers {
    const std::vector<std::filesystem::path>& pipes;
    std::unique_ptr<MediaScheme>& scheme;
    // The scheme is ended on its own thread because its destructor may wait for a reader stuck in
    // an open. Meanwhile this thread keeps opening the pipes for writing, which lets such a reader
    // go on.
    ~Writers() {
      std::atomic<bool> gone{false};
      std::thread end([&] {
        scheme.reset();
        gone = true;
      });
      while (!gone) {
        // With O_NONBLOCK the open for writing fails at once when a pipe has no reader, so this
        // loop itself can't get stuck.
        for (const auto& p : pipes)
          if (const int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      end.join();
    }
  } writers{pipes, scheme_};
  // The gate is open and serves as a counter here. It is declared after writers, so it is
  // destroyed first and the real system calls are back when the scheme ends.
  OpenGate gate("/pipe", false);
  const std::string bytes = pattern(100);
  controller_->set_path("file.path", "file_a", "clip.mp4", write_file("clip.mp4", bytes));

  std::vector<std::future<std::optional<SchemeResponse>>> waiting;
  for (const auto& p : pipes) waiting.push_back(start_request(*scheme_, "/file_a/" + p.filename().string()));
  // The clip is requested once eight of the nine pipe opens have begun, so it has to get through
  // while the pipes are being handled.
  ASSERT_TRUE(gate.wait_for_calls(8)) << gate.count();
  auto clip =
      ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/clip.mp4", {{"Range", "bytes=0-3"}}, ""});
  ASSERT_TRUE(clip) << "an ordinary file waits behind the FIFOs";
  EXPECT_EQ(clip->status, 206);
  EXPECT_EQ(body_of(*clip), bytes.substr(0, 4));
  for (auto& f : waiting) {
    auto r = answer_of(f);
    ASSERT_TRUE(r) << "a FIFO's open waits for a writer";
    // Without a writer a pipe has nothing to read, so it is served as an empty file and not as an
    // error.
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Length"), "0");
  }
}

// Opens that never return (a hung network mount) hold only their own
// threads: an ordinary file is served beside them, and each fails with 503
// once its deadline on the scheme's clock has passed. A later request for
// such a path fails at once without another open.
TEST_F(MediaFixture, AnOpenThatNeverReturnsFailsAtItsDeadline) {
  MediaOptions options = scheme_options();
  // With the manual clock the ten seconds pass when the test says so. Slow threads can't bring the
  // deadline on early and the test need not wait for it.
  options.clock = &clock_;
  options.open_timeout = std::chrono::seconds(10);
  scheme_ = std::make_unique<MediaScheme>(options);
  constexpr int kHung = 9;
  for (int i = 0; i < kHung; ++i)
    controller_->set_path("file.path", "file_a", "hung" + std::to_string(i) + ".mp4",
                          write_file("hung" + std::to_string(i) + ".mp4", "never read"));
  const std::string bytes = pattern(100);
  controller_->set_path("file.path", "file_a", "clip.mp4", write_file("clip.mp4", bytes));
  // The watched text begins with a slash, so it matches file names that start with hung and leaves
  // clip.mp4 alone.
  OpenGate gate("/hung", true);

  std::vector<std::future<std::optional<SchemeResponse>>> waiting;
  for (int i = 0; i < kHung; ++i)
    waiting.push_back(start_request(*scheme_, "/file_a/hung" + std::to_string(i) + ".mp4"));
  ASSERT_TRUE(gate.wait_for_calls(8)) << gate.count();
  auto clip =
      ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/clip.mp4", {{"Range", "bytes=4-7"}}, ""});
  ASSERT_TRUE(clip) << "an ordinary file waits behind the hung opens";
  EXPECT_EQ(clip->status, 206);
  EXPECT_EQ(body_of(*clip), bytes.substr(4, 4));

  // All nine opens must be inside the gate before the clock moves. The check with a zero wait then
  // shows that none was answered ahead of its deadline.
  ASSERT_TRUE(gate.wait_for_calls(kHung));
  for (auto& f : waiting) EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock_.advance(std::chrono::seconds(10));
  for (int i = 0; i < kHung; ++i) {
    auto r = answer_of(waiting[i]);
    ASSERT_TRUE(r) << "no answer at the deadline";
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->header("Cache-Control"), "no-store");
    EXPECT_TRUE(
        body_of(*r).starts_with("open " + (dir_ / ("hung" + std::to_string(i) + ".mp4")).string() + ": "))
        << body_of(*r);
  }
  // The open of hung0 is still stuck from before, so this request fails without starting another;
  // the count stays at nine although ten requests were made.
  auto again = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/hung0.mp4", {}, ""});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 503);
  EXPECT_EQ(gate.count(), kHung);

  // The mount answers again: so does the file.
  gate.open();
  std::optional<SchemeResponse> served;
  // The stuck opens return on their own threads after the gate opens, so the path may still be
  // refused for a moment. The test asks up to 200 times, with a short pause after each failure.
  for (int i = 0; i < 200 && !(served && served->status == 200); ++i) {
    if (served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    served = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/hung0.mp4", {}, ""});
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
  EXPECT_EQ(body_of(*served), "never read");
}

// A cancelled load leaves its open behind at once; the opens that have not
// returned are capped, and past the cap a request fails at once.
TEST_F(MediaFixture, HungOpensAreLeftByCancelledLoadsAndCapped) {
  MediaOptions options = scheme_options();
  options.clock = &clock_;
  // The deadline plays no part in this test because its clock never moves; what ends the requests
  // is the cancellation, the cap or the opened gate.
  options.max_opens = 3;
  scheme_ = std::make_unique<MediaScheme>(options);
  for (int i = 0; i < 3; ++i)
    controller_->set_path("file.path", "file_a", "hung" + std::to_string(i) + ".mp4",
                          write_file("hung" + std::to_string(i) + ".mp4", "late"));
  const std::string clip = write_file("clip.mp4", "clip");
  controller_->set_path("file.path", "file_a", "clip.mp4", clip);
  OpenGate gate("/hung", true);

  auto cancelled = start_request(*scheme_, "/file_a/hung0.mp4", {{"X-Rovuvirod-Load", "view-1"}});
  ASSERT_TRUE(gate.wait_for_calls(1));
  // The request ends at once although its open is still stuck at the gate. That open goes on
  // counting towards the cap, which the next requests make use of.
  scheme_->cancel_load("view-1");
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(scheme_->running_loads("view-1"), 0u);

  auto one = start_request(*scheme_, "/file_a/hung1.mp4");
  auto two = start_request(*scheme_, "/file_a/hung2.mp4");
  // The abandoned open and these two make three, so the cap is reached.
  ASSERT_TRUE(gate.wait_for_calls(3));
  // The clip is an ordinary file that would open without delay, but no further open may start. The
  // request fails at once and its message gives the number of opens that are waiting.
  auto refused = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/clip.mp4", {}, ""});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(body_of(*refused), "open " + clip + ": 3 opens are waiting for their file systems");

  gate.open();
  // These two were neither cancelled nor timed out, so they are served in full once their opens
  // return.
  for (auto* f : {&one, &two}) {
    auto r = answer_of(*f);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(body_of(*r), "late");
  }
  std::optional<SchemeResponse> served;
  // A place under the cap becomes free when a stuck open has returned and been accounted for,
  // which may take a moment, so the request is repeated until it succeeds or the tries run out.
  for (int i = 0; i < 200 && !(served && served->status == 200); ++i) {
    if (served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    served = ask(*scheme_, {"GET", "rovuvirod-media://localhost/file_a/clip.mp4", {}, ""});
  }
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 200);
}

}  // namespace
}  // namespace rovuvirod::desktop::protocol
