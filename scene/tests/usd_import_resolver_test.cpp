// The job-file resolver and the reader's entry: identifiers, the bracket
// screen, serving dependency bytes across the companion channel, and what
// the resolver records of names it could not serve.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>

#include "usd_in/reader.h"
#include "usd_in/resolver.h"

namespace rovuvirod::scene::usd_in {
namespace {

SharedBytes bytes_of(std::string_view text) {
  ReservedBytes b = ReservedBytes::reserve(text.size());
  if (!text.empty()) std::memcpy(b.data(), text.data(), text.size());
  return std::make_shared<const ReservedBytes>(std::move(b));
}

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(UsdResolver, PathsNormaliseLexically) {
  const std::pair<const char*, const char*> relative[] = {
      {"tex/wood.jpg", "./tex/wood.jpg"},
      {"./a/./b\\c.usda", "./a/b/c.usda"},
      {"a/../../x", "../x"},
      {"..", ".."},
      {"a/..", "./"},
      {"../../a/../b", "../../b"},
  };
  for (const auto& [in, out] : relative) EXPECT_EQ(normalize_relative_path(in), out) << in;

  EXPECT_EQ(parent_directory("./sub/layer.usda"), "./sub");
  EXPECT_EQ(parent_directory("/x"), "");
  EXPECT_EQ(parent_directory("layer.usda"), ".");

  EXPECT_EQ(normalize_packaged_path("./sub/./a.usda"), "sub/a.usda");
  for (const char* escaping : {"../x.usda", "/x.usda", "\\x.usda", "C:x.usda", "a/../../x"})
    EXPECT_EQ(normalize_packaged_path(escaping), std::nullopt) << escaping;

  SlotsResolver resolver(std::make_shared<SlotsState>(ByteRequestSender{}, "./scene.usda", bytes_of(""),
                                                      std::unordered_set<std::string>{}));
  EXPECT_EQ(resolver.make_identifier("tex/wood.jpg", "./scene.usda"), "./tex/wood.jpg");
  EXPECT_EQ(resolver.make_identifier("../x.jpg", "./sub/layer.usda"), "./x.jpg");
  EXPECT_EQ(resolver.make_identifier("/abs/x.usda", "./scene.usda"), "/abs/x.usda");
  EXPECT_EQ(resolver.make_identifier("b.usda", "/abs/a.usda"), "/abs/b.usda");
  EXPECT_EQ(resolver.make_identifier("", "./scene.usda"), "");
  EXPECT_EQ(resolver.make_identifier("x.usda", std::nullopt), "./x.usda");
}

TEST(UsdResolver, RootIdentifierAvoidsPackageBrackets) {
  EXPECT_EQ(root_identifier_for("scene.usda"), "./scene.usda");
  EXPECT_EQ(root_identifier_for("scene[1].usda"), "./source.usda");
  EXPECT_EQ(root_identifier_for("a[1]"), "./source.usd");
  EXPECT_EQ(root_identifier_for("model"), "./model");
}

TEST(UsdResolver, BracketScreenCountsOnlyLiveBrackets) {
  const auto nested = [](std::size_t n) { return std::string(n, '(') + std::string(n, ')'); };
  const auto check = [](const std::string& s) {
    return check_bracket_nesting({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  EXPECT_TRUE(check(nested(512)));
  EXPECT_FALSE(check(nested(513)));
  // Brackets inside strings, triple-quoted strings, comments and asset
  // paths, and unmatched closers, do not deepen the nesting.
  const std::string hidden = "\"" + nested(600) + "\"\n'''\n" + std::string(600, '[') + "\n'''\n# " +
                             std::string(600, '{') + "\n@" + std::string(600, '(') + "@ @@@" +
                             std::string(600, '[') + "@@@\n" + std::string(50, ')');
  EXPECT_TRUE(check(hidden + nested(512)));
  EXPECT_FALSE(check(hidden + nested(513)));
  // An empty pair '' closes at once; the brackets after it count.
  EXPECT_FALSE(check("''" + nested(513)));
  // Running off the end inside a string passes.
  EXPECT_TRUE(check("\"" + std::string(1000, '(')));
  // The same with runs of other bytes of every length between the brackets,
  // so that each kind of byte falls on every place of a block of the scan.
  for (const std::size_t run : {1, 7, 15, 16, 17, 31, 32, 33, 63}) {
    const std::string gap(run, ' ');
    std::string open, quoted;
    for (int i = 0; i < 512; ++i) open += gap + "([{"[i % 3];
    for (const char* hide : {"\"((\"", "'[['", "# {{\n", "@((@", "@@@[[@@@"}) quoted += gap + hide;
    EXPECT_TRUE(check(quoted + open + gap)) << run;
    EXPECT_FALSE(check(quoted + open + gap + "(")) << run;
    EXPECT_TRUE(check(quoted + open + gap + ")(")) << run;
  }
  // Inside a long string a backslash escapes the quote after it and a line
  // end closes it (not a triple-quoted one), wherever they fall in a block.
  for (const std::size_t run : {1, 15, 16, 31, 32, 33, 63}) {
    const std::string gap(run, 'a');
    EXPECT_TRUE(check("\"" + gap + "\\\"" + std::string(600, '(') + "\"" + nested(512))) << run;
    EXPECT_FALSE(check("\"" + gap + "\n" + nested(513))) << run;
    EXPECT_TRUE(check("'''" + gap + "\n" + gap + "\\'''" + std::string(600, '[') + "'''" + nested(512))) << run;
  }
}

// A main thread serving a fixed set of files; counts the requests. The
// resolver state (and with it the companion sender) ends in finish().
struct ServedFiles {
  std::map<std::string, std::string> files;
  std::map<std::string, int> requests;
  ByteRequestReceiver receiver{nullptr};
  std::shared_ptr<SlotsState> state;
  std::thread server;

  ServedFiles(std::map<std::string, std::string> served, std::unordered_set<std::string> provided)
      : files(std::move(served)) {
    auto [sender, rx] = make_channel<ByteRequest>();
    receiver = std::move(rx);
    state = std::make_shared<SlotsState>(std::move(sender), "./scene.usda", bytes_of("#usda 1.0\n"),
                                         std::move(provided));
    server = std::thread([this] {
      const FetchDependency fetch =
          [this](std::string_view name) -> DecodeResult<std::optional<SharedBytes>> {
        ++requests[std::string(name)];
        if (name == "./broken.usda") return std::unexpected(DecodeFailure::corrupt("cannot read"));
        const auto it = files.find(std::string(name));
        if (it == files.end()) return std::optional<SharedBytes>{};
        return std::optional<SharedBytes>(bytes_of(it->second));
      };
      while (auto request = receiver.receive()) serve_byte_request(std::move(*request), fetch);
    });
  }
  ~ServedFiles() { finish(); }
  void finish() {
    state.reset();
    if (server.joinable()) server.join();
  }

  std::string open(std::string_view name) {
    SlotsResolver resolver(state);
    auto asset = resolver.open_asset(name);
    if (!asset) return "error: " + asset.error().error.message;
    auto all = (*asset)->read_all();
    return all ? text_of(*all) : "read error";
  }
  std::optional<std::string> resolve(std::string_view name) { return SlotsResolver(state).resolve(name); }
};

TEST(UsdResolver, ServesJobFilesOnceAndRecordsWhatIsMissing) {
  ServedFiles served({{"./tex/a.jpg", "AAA"}, {"./empty.usda", ""}},
                     {"./tex/a.jpg", "./empty.usda", "./gone.usda", "./broken.usda"});

  EXPECT_EQ(served.open("./scene.usda"), "#usda 1.0\n");
  EXPECT_EQ(served.open("./tex/a.jpg"), "AAA");
  EXPECT_EQ(served.open("./tex/a.jpg"), "AAA");
  EXPECT_EQ(served.open("./empty.usda"), "");
  // Not listed: refused without a request, recorded once.
  EXPECT_EQ(served.open("./tex/b.jpg"), "error: ./tex/b.jpg was not provided");
  EXPECT_EQ(served.resolve("./tex/b.jpg"), std::nullopt);
  // Listed, but the main thread has no such file: asked once, then cached.
  EXPECT_EQ(served.open("./gone.usda"), "error: ./gone.usda was not provided");
  EXPECT_EQ(served.open("./gone.usda"), "error: ./gone.usda was not provided");
  // A read failure is kept as the first failure and asked again next time.
  EXPECT_EQ(served.open("./broken.usda"), "error: ./broken.usda: dependency unreadable");
  EXPECT_EQ(served.open("./broken.usda"), "error: ./broken.usda: dependency unreadable");

  EXPECT_EQ(served.resolve("./scene.usda"), "./scene.usda");
  EXPECT_EQ(served.resolve("./tex/a.jpg"), "./tex/a.jpg");
  EXPECT_EQ(served.resolve(""), std::nullopt);
  EXPECT_EQ(served.state->missing_names(), (std::set<std::string>{"./gone.usda", "./tex/b.jpg"}));
  EXPECT_EQ(served.state->take_first_failure(), DecodeFailure::corrupt("cannot read"));
  EXPECT_EQ(served.state->take_first_failure(), std::nullopt);

  served.finish();
  EXPECT_EQ(served.requests,
            (std::map<std::string, int>{
                {"./tex/a.jpg", 1}, {"./empty.usda", 1}, {"./gone.usda", 1}, {"./broken.usda", 2}}));
}

// The root's bytes go to their first reader and are shared while it holds
// them; once every reader let them go, the main thread is asked again.
TEST(UsdResolver, RootBytesLiveAsLongAsAReaderHoldsThem) {
  ServedFiles served({{"./scene.usda", "#usda 1.0\n"}}, {});
  {
    auto held = SlotsResolver(served.state).open_asset("./scene.usda");
    ASSERT_TRUE(held);
    EXPECT_EQ(served.state->root_bytes, nullptr);
    EXPECT_EQ(served.open("./scene.usda"), "#usda 1.0\n");
    EXPECT_FALSE(served.state->root_lent.expired());
  }
  EXPECT_TRUE(served.state->root_lent.expired());
  EXPECT_EQ(served.open("./scene.usda"), "#usda 1.0\n");
  EXPECT_EQ(served.open("./scene.usda"), "#usda 1.0\n");
  EXPECT_TRUE(served.state->missing_is_empty());
  served.finish();
  EXPECT_EQ(served.requests, (std::map<std::string, int>{{"./scene.usda", 2}}));
}

TEST(UsdResolver, RefusesPackageEscapesAndDeepTextLayers) {
  const std::string deep = "#usda 1.0\n" + std::string(513, '[');
  ServedFiles served({{"./deep.usda", deep}, {"./deep-named.usda", std::string(513, '{')}},
                     {"./deep.usda", "./deep-named.usda", "./pkg.usdz"});
  EXPECT_EQ(served.open("./pkg.usdz[../x.usda]"), "error: leaves its package");
  EXPECT_EQ(served.resolve("./pkg.usdz[/x.usda]"), std::nullopt);
  EXPECT_EQ(served.state->escaped_names(),
            (std::set<std::string>{"./pkg.usdz[../x.usda] (leaves its package)",
                                   "./pkg.usdz[/x.usda] (leaves its package)"}));
  EXPECT_EQ(served.open("./deep.usda"), "error: ./deep.usda: bracket nesting deeper than 512");
  EXPECT_EQ(served.open("./deep-named.usda"), "error: ./deep-named.usda: bracket nesting deeper than 512");
  EXPECT_EQ(served.state->too_deep_names(), (std::set<std::string>{"./deep-named.usda", "./deep.usda"}));
}

TEST(UsdResolver, ServeAnswersNoneFailureEmptyAndOversized) {
  auto [reply_tx, reply_rx] = make_channel<ByteReply>();
  const auto answer = [](DecodeResult<std::optional<SharedBytes>> result) {
    return [result](std::string_view) { return result; };
  };
  serve_byte_request(ByteRequest{reply_tx, "./x"}, answer(std::optional<SharedBytes>{}));
  serve_byte_request(ByteRequest{reply_tx, "./y"},
                     answer(std::unexpected(DecodeFailure::declined(RefusalReason::oversized, "too big"))));
  serve_byte_request(ByteRequest{reply_tx, "./z"}, answer(std::optional<SharedBytes>(bytes_of(""))));
  const SharedBytes big = bytes_of(std::string(1 << 16, 'x'));
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::allocated() + 1024);
  serve_byte_request(ByteRequest{reply_tx, "./big"}, answer(std::optional<SharedBytes>(big)));
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  reply_tx.reset();

  auto none = reply_rx.receive();
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<ByteReply::None>(none->v));
  auto failure = reply_rx.receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(std::get<DecodeFailure>(failure->v).text, "too big");
  auto empty = reply_rx.receive();
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<ReservedBytes>(empty->v).size(), 0u);
  auto refused = reply_rx.receive();
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::get<DecodeFailure>(refused->v),
            DecodeFailure::declined(RefusalReason::oversized,
                                    "USD dependency: 65536 elements exceed the memory limit"));
  EXPECT_FALSE(reply_rx.receive());
}

}  // namespace
}  // namespace rovuvirod::scene::usd_in
