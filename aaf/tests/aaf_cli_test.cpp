// rovuvirod-aaf as a whole program: usage, validation messages, the result
// line and dump against golden files, the worked numbers of the timeline,
// and an independent AAF reader and writer on either side of our files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include <set>

#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::aaf {
namespace {

using nlohmann::json;
namespace ts = test_support;

// The program under test. run() and the fixtures put this path first in the argument list.
// run_measured() hands it to posix_spawn, which makes no PATH search, so it has to be a usable
// path and not a bare program name.
const std::string kTool = ROVUVIROD_AAF_EXE;
// The golden files lie directly in this folder, the two oracle Python scripts one level above it
// (kData + "/../...").
const std::string kData = ROVUVIROD_TEST_DATA;
// Linked into testing/oracles by scripts/setup; else beside the checkout (a
// worktree one folder further down finds it one level up).
std::string pyaaf2_path() {
  // A candidate counts when the package's __init__.py is there, so an empty folder of the right
  // name does not hide a later place. When no place has it, the last return still gives a path,
  // and AafOracleTest::SetUp tests it again and names it in its message.
  const std::string root = ROVUVIROD_SOURCE_ROOT;
  if (std::filesystem::exists(root + "/testing/oracles/pyaaf2/aaf2/__init__.py"))
    return root + "/testing/oracles/pyaaf2";
  // Tried from near to far: the checkout's parent first, then the grandparent for a worktree. The
  // first hit wins.
  for (const char* up : {"/..", "/../.."}) {
    std::string p = root + up + "/shared/oracles/pyaaf2";
    if (std::filesystem::exists(p + "/aaf2/__init__.py")) return p;
  }
  return root + "/../shared/oracles/pyaaf2";
}
// Computed once, before the tests run. pyaaf2_path() may read macros and literals but no global
// defined further down, which would not be constructed yet.
const std::string kPyaaf2 = pyaaf2_path();

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string and no error, so comparing with non-empty expected text also catches a missing
// file.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the tool to its end with `input` on standard input. When the process cannot be run at all,
// a test failure is recorded and a default result is returned, so the caller's checks go on
// without dereferencing an empty result.
ts::ProcessResult run(const std::vector<std::string>& args, const std::string& input = "",
                      std::vector<std::string> env = {}) {
  std::vector<std::string> argv{kTool};
  argv.insert(argv.end(), args.begin(), args.end());
  ts::ProcessOptions options;
  options.stdin_bytes = input;
  options.env = std::move(env);
  auto r = ts::run_process(argv, options);
  EXPECT_TRUE(r);
  return r ? *r : ts::ProcessResult{};
}

// A valid pool entry: video (HEVC Main 10 at 24000/1001) and one stereo stream.
json media_entry(const std::string& id, json video, json audio) {
  // hasVideo and hasAudio are derived from the streams passed in, so the entry agrees with itself:
  // a null video gives hasVideo false, an empty array gives hasAudio false. A test that needs a
  // contradiction changes the flags afterwards. 86400 timecode frames at 24 a second are one hour.
  return {{"id", id},
          {"hasVideo", !video.is_null()},
          {"hasAudio", !audio.empty()},
          {"name", "clip " + id},
          {"originalUrl", "https://example.invalid/" + id + ".mov"},
          {"originalId", "F-" + id},
          {"activeUrl", "file:///media/" + id + ".mov"},
          {"timecodeFrames", 86400},
          {"dropFrame", false},
          {"fpsInt", 24},
          {"height", 1080},
          {"width", 1920},
          {"streams", {{"video", video}, {"audio", audio}}}};
}

// Profile 2 goes with 10 bits in both depths; the failure tests change one of these facts at a
// time. 240 pictures at 24000/1001 last 10.01 seconds, the same as the 480480 samples at 48000
// that stereo() gives by default.
json hevc(json rate = {{"num", 24000}, {"den", 1001}}) {
  return {{"trackId", 1},       {"sampleCount", 240},   {"codec", "hvc1"}, {"profileIdc", 2},
          {"lumaBitDepth", 10}, {"chromaBitDepth", 10}, {"rate", rate}};
}

// A list of one stream, as the "audio" member needs. 2 channels of 24 bits make a block of 6
// bytes.
json stereo(int samples = 480480) {
  return json::array({{{"trackId", 2},
                       {"bitsPerSample", 24},
                       {"channels", 2},
                       {"sampleRate", 48000},
                       {"sampleCount", samples}}});
}

// All three numbers count in units of the rate of the track the clip is put on: pictures on a 25/1
// track, samples on a 48000/1 track.
json clip(std::int64_t start, std::int64_t duration, const std::string& source = "p1",
          std::int64_t source_start = 0) {
  return {{"recordStartFrames", start},
          {"durationFrames", duration},
          {"sourceId", source},
          {"sourceStartFrames", source_start}};
}

// audioChannels is written for sound tracks alone. It decides how many composition slots the track
// becomes, and 0 is allowed and gives none.
json track(const std::string& kind, json rate, json clips, int channels = 1) {
  json t = {{"kind", kind}, {"name", kind == "audio" ? "A1" : "V1"}, {"rate", rate}, {"clips", clips}};
  if (kind == "audio") t["audioChannels"] = channels;
  return t;
}

// The {num, den} object serves for more than rates: gain times and gain values are built with it
// too, so rate(1, 4) is also the level one quarter.
json rate(int num, int den = 1) {
  return {{"num", num}, {"den", den}};
}

// The start of 90000 at 25 frames a second is one hour. A test that passes another comp_rate has
// to set fpsInt and dropFrame itself, since these stay at 25 and false.
json job(json pool, json tracks, json comp_rate = rate(25)) {
  return {{"pool", pool},      {"tracks", tracks},           {"sequenceName", "Sequence"},
          {"rate", comp_rate}, {"recordStartFrames", 90000}, {"dropFrame", false},
          {"fpsInt", 25}};
}

// The valid job that most tests start from. Their changes rely on its layout: pool[0] has picture
// and stereo sound, tracks[0] is the picture track with one clip, tracks[1] the sound track with
// one clip and two channels. The sound clip starts at 96000 / 48000 = 2 seconds, lasts 1 second
// and begins 0.1 second into its media.
json base_job() {
  return job(json::array({media_entry("p1", hevc(), stereo())}),
             json::array({track("video", rate(25), json::array({clip(10, 50, "p1", 5)})),
                          track("audio", rate(48000), json::array({clip(96000, 48000, "p1", 4800)}), 2)}));
}

// GoogleTest builds a new fixture for each test, so each starts with its own folder. Many tests
// count the entries of that folder to show that no temporary file was left, so a helper that puts
// files there must remove them again.
class AafCliTest : public ::testing::Test {
 protected:
  std::string out_path() const { return (dir_ / "out.aaf").string(); }

  // The tool's command run by an ordinary account: nobody, when the test
  // runs as root (who may write anywhere), with the test's folder open to it.
  std::vector<std::string> as_user(std::vector<std::string> argv) {
    // Without root there is nothing to drop: the command already runs under an ordinary account
    // and goes back unchanged.
    if (::geteuid() != 0) return argv;
    if (ts::locate_program("setpriv").empty()) {
      ADD_FAILURE() << "setpriv is missing: cannot run as another user";
      return argv;
    }
    // The folder belongs to root here, so user 65534 could not create a file in it without this.
    // Only the test folder itself is opened; a subfolder keeps its own mode, which the read-only
    // and sticky cases depend on.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
    // --clear-groups drops the supplementary groups as well, so no group right of root remains to
    // let a write through. The "--" keeps setpriv from taking the tool's own options as its own.
    std::vector<std::string> prefixed = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    prefixed.insert(prefixed.end(), argv.begin(), argv.end());
    return prefixed;
  }

  // Exports `job_text` as an ordinary account to `target`, pausing the tool
  // once the file is saved and before it is put in place: `at_pause` gets
  // the tool's process id there. `paused` says whether the tool got there.
  ts::ProcessResult export_paused(const std::string& target, const std::string& job_text,
                                  const std::function<void(pid_t)>& at_pause, bool& paused) {
    // Reset first, because callers pass a variable that is uninitialised or still holds the result
    // of an earlier run.
    paused = false;
    int pair[2];
    // SOCK_CLOEXEC matters for pair[0]: if the tool inherited a copy of it, closing ours would not
    // be seen as the end of the connection and the tool would wait on.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      ADD_FAILURE() << "socketpair: " << std::strerror(errno);
      return {};
    }
    // The tool writes its process id and waits until this end closes; a
    // tool that never pauses leaves the read to end with the tool's end.
    std::thread peer([&] {
      std::string pid;
      // Reads one byte at a time up to the newline. The end of the stream or an error stops it
      // too, and then pid is empty unless bytes had arrived.
      for (char c; ::read(pair[0], &c, 1) == 1 && c != '\n';) pid += c;
      if (!pid.empty()) {
        paused = true;
        // Runs while the tool is still held, because pair[0] is closed only afterwards. Whatever
        // at_pause does to the folder or the process therefore happens between the save and the
        // rename.
        at_pause(static_cast<pid_t>(std::stol(pid)));
      }
      ::close(pair[0]);
    });
    ts::ProcessOptions options;
    options.stdin_bytes = job_text;
    options.env = {"ROVUVIROD_AAF_TEST_PAUSE_FD=3"};
    // The tool's end of the pair becomes descriptor 3 in the child, the number that the
    // environment variable names.
    options.fds = {{pair[1], 3}};
    // Blocks until the tool has ended, which is why the answer at the other end has to come from a
    // second thread.
    auto r = ts::run_process(as_user({kTool, "--output", target}), options);
    ::close(pair[1]);
    // Our copy of pair[1] is closed before the join. While it was open, the thread's read would
    // get no end of stream from a tool that ended without pausing, and the join would wait for
    // ever. `paused` may be read once the thread has been joined.
    peer.join();
    EXPECT_TRUE(r);
    return r ? *r : ts::ProcessResult{};
  }

  std::size_t entries(const std::filesystem::path& folder) const {
    // Counts names in this folder alone, without going into subfolders; "." and ".." are not
    // listed.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(folder), {}));
  }

  // Exports `j`, expects success, and returns the dump of the written file.
  json export_and_dump(const json& j) {
    // The seed is the one the golden test uses. A failed export is recorded but does not stop
    // here: the empty dump then makes json::parse throw, which ends the test.
    auto r = run({"--output", out_path()}, j.dump(), {"ROVUVIROD_AAF_TEST_SEED=7"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto d = run({"--read", out_path()});
    EXPECT_EQ(d.exit_code, 0) << d.err;
    return json::parse(d.out);
  }

  // Returns a reference into `dump`, so the dump must outlive it and must not be reassigned while
  // the reference is in use.
  static const json& mob_of_kind(const json& dump, const std::string& kind, int nth = 0) {
    for (const auto& m : dump["mobs"]) {
      // nth goes down on a matching kind only, because && skips the right side otherwise. With the
      // kinds source, source, master and nth = 1, the first source takes nth from 1 to 0, the
      // second finds 0 and is returned.
      if (m["kind"] == kind && nth-- == 0) return m;
    }
    ADD_FAILURE() << "no " << kind << " mob";
    // A null value with static lifetime, so that the reference returned after a failure does not
    // dangle.
    static const json none;
    return none;
  }

  ts::TempDir dir_;
};

// The README's AAF section: its commands (indented lines that start with the
// program's name) and its worked job (the indented block that starts with "{").
struct ReadmeAaf {
  std::vector<std::string> commands;
  // The block's lines with the four-space indent removed and a newline after each, ready to be
  // parsed or written to a file.
  std::string job;
};

ReadmeAaf readme_aaf() {
  const std::string readme = slurp(std::string(ROVUVIROD_SOURCE_ROOT) + "/README.md");
  // Without the heading both members stay empty. The parse in the help test then throws, and the
  // worked-job test stops at its count of two commands.
  const size_t at = readme.find("\n### rovuvirod-aaf\n");
  if (at == std::string::npos) return {};
  // `at` is the newline before the heading, so searching from at + 1 passes the heading itself and
  // stops at the next line that begins with "#", whatever its level. In a section that ends the
  // file, find gives npos, and substr cuts the oversized count to what is left.
  std::istringstream lines(readme.substr(at, readme.find("\n#", at + 1) - at));
  ReadmeAaf out;
  bool in_job = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("    ", 0) != 0) {
      // A blank line does not end the job, so the JSON may have blank lines inside it. Any other
      // line without the indent ends it, and a later indented block counts again only if it starts
      // with "{".
      in_job = in_job && line.empty();
      continue;
    }
    const std::string code = line.substr(4);
    // Tested before the job branch, so a command is recognised even when it follows the job with
    // nothing but a blank line between.
    if (code.rfind("rovuvirod-aaf ", 0) == 0) {
      out.commands.push_back(code);
    } else if (in_job || code.rfind('{', 0) == 0) {
      in_job = true;
      out.job += code + "\n";
    }
  }
  return out;
}

// Every member name of a JSON value, however deep.
void member_names(const json& v, std::set<std::string>& out) {
  // Gathers the keys and goes down through objects and arrays; a text, number, boolean or null
  // ends the descent. The set keeps a name such as "num" once, however many objects have it.
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      out.insert(key);
      member_names(value, out);
    }
  } else if (v.is_array()) {
    for (const auto& e : v) member_names(e, out);
  }
}

// Ties the help text to the README: a key added to the README's job but not to the help fails
// here.
TEST_F(AafCliTest, HelpAndVersionSayWhatTheToolIs) {
  auto help = run({"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_NE(help.out.find("usage: rovuvirod-aaf --output <file>"), std::string::npos);
  // Every key of the README's job that uses them all, and every codec.
  std::set<std::string> keys;
  member_names(json::parse(readme_aaf().job), keys);
  // A floor under the loop below, which would pass without checking anything if the set were
  // empty.
  EXPECT_GE(keys.size(), 40u);
  for (const auto& key : keys) EXPECT_NE(help.out.find(key), std::string::npos) << key;
  for (const char* word : {"\"hvc1\"", "\"hev1\"", "\"apco\"", "\"ap4h\"", "ROVUVIROD_AAF_MEMORY_LIMIT_BYTES",
                           "0 done", "1 failed", "64 wrong"})
    EXPECT_NE(help.out.find(word), std::string::npos) << word;

  auto version = run({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // rfind with position 0 can match at the very start only, so a result of 0 means the text begins
  // with this prefix.
  EXPECT_EQ(version.out.rfind("rovuvirod-aaf ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.back(), '\n');
  // Two options that each work alone are a usage error together.
  EXPECT_EQ(run({"--help", "--version"}).exit_code, 64);
}

TEST_F(AafCliTest, UsageErrorsLeaveStandardOutputEmpty) {
  // No argument at all, an option without its file, one argument too many, an option in the wrong
  // case and an unknown option. All get the same line on standard error.
  const std::vector<std::vector<std::string>> cases = {
      {}, {"--output"}, {"--read"}, {"--output", "a", "b"}, {"--Output", "a"}, {"--write", "a"}};
  for (const auto& args : cases) {
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.err, "usage: rovuvirod-aaf --output <file> | --read <file>\n");
    EXPECT_EQ(r.out, "");
  }
}

// Each case changes a fresh copy of the valid job in one respect and expects the complete message,
// so a change of wording or of the order in which checks run shows up here.
TEST_F(AafCliTest, InvalidJobsFailWithTheirMessageAndLeaveNoFile) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // These return references into the job, so an assignment through them changes the job itself.
  auto video = [](json& j) -> json& { return j["pool"][0]["streams"]["video"]; };
  auto audio0 = [](json& j) -> json& { return j["pool"][0]["streams"]["audio"][0]; };
  const std::vector<Case> cases = {
      {"no pool", [](json& j) { j.erase("pool"); }, "JSON key missing: pool"},
      {"pool without stream facts", [](json& j) { j["pool"][0].erase("streams"); },
       "Avid media requires verified stream facts"},
      {"no hasAudio beside hasVideo false",
       [](json& j) { j["pool"][0]["hasVideo"] = false, j["pool"][0].erase("hasAudio"); },
       "JSON key missing: pool[0].hasAudio"},
      {"streams not an object", [](json& j) { j["pool"][0]["streams"] = json::array(); },
       "native media streams must be an object"},
      {"streams without audio", [](json& j) { j["pool"][0]["streams"].erase("audio"); },
       "native media streams are incomplete"},
      {"video a string", [&](json& j) { video(j) = "h"; }, "native video stream must be an object or null"},
      {"track id 0", [&](json& j) { video(j)["trackId"] = 0; }, "native video stream has invalid facts"},
      {"track id 0.9", [&](json& j) { video(j)["trackId"] = 0.9; },
       "pool[0].streams.video.trackId: expected an integer, found 0.9"},
      {"track id as text", [&](json& j) { video(j)["trackId"] = "1"; },
       "pool[0].streams.video.trackId: expected an integer, found a text"},
      {"codec case", [&](json& j) { video(j)["codec"] = "HVC1"; }, "unsupported native video codec: HVC1"},
      {"codec avc1", [&](json& j) { video(j)["codec"] = "avc1"; }, "unsupported native video codec: avc1"},
      {"HEVC profile 2 at 8 bits",
       [&](json& j) { video(j)["lumaBitDepth"] = 8, video(j)["chromaBitDepth"] = 8; },
       "unsupported native HEVC profile or bit depth"},
      {"HEVC depths differ", [&](json& j) { video(j)["chromaBitDepth"] = 8; },
       "unsupported native HEVC profile or bit depth"},
      {"no essence", [&](json& j) { video(j) = nullptr, j["pool"][0]["streams"]["audio"] = json::array(); },
       "native media streams contain no essence"},
      {"20-bit audio", [&](json& j) { audio0(j)["bitsPerSample"] = 20; },
       "native audio bit depth is not byte aligned"},
      {"0-bit audio", [&](json& j) { audio0(j)["bitsPerSample"] = 0; },
       "native audio stream has invalid facts"},
      {"video rate 25/0", [&](json& j) { video(j)["rate"] = rate(25, 0); },
       "native video stream has invalid rate"},
      {"video rate without den",
       [&](json& j) {
         video(j)["rate"] = {{"num", 25}};
       },
       "JSON key missing: pool[0].streams.video.rate.den"},
      {"track without rate", [](json& j) { j["tracks"][0].erase("rate"); },
       "JSON key missing: tracks[0].rate"},
      {"track without clips", [](json& j) { j["tracks"][1].erase("clips"); },
       "JSON key missing: tracks[1].clips"},
      {"clip without sourceId", [](json& j) { j["tracks"][0]["clips"][0].erase("sourceId"); },
       "JSON key missing: tracks[0].clips[0].sourceId"},
      {"unknown source", [](json& j) { j["tracks"][0]["clips"][0]["sourceId"] = "p9"; },
       "clip references media without this essence"},
      {"picture clip on sound-only media",
       [](json& j) { j["pool"][0]["streams"]["video"] = nullptr, j["pool"][0]["hasVideo"] = false; },
       "clip references media without this essence"},
      {"empty gain", [](json& j) { j["tracks"][1]["clips"][0]["gain"] = json::array(); },
       "a clip level must be a non-empty array"},
      {"null gain", [](json& j) { j["tracks"][1]["clips"][0]["gain"] = nullptr; },
       "a clip level must be a non-empty array"},
      {"gain point without value",
       [](json& j) { j["tracks"][1]["clips"][0]["gain"] = json::array({json::object()}); },
       "JSON key missing: tracks[1].clips[0].gain[0].value"},
      {"no sequence name", [](json& j) { j.erase("sequenceName"); }, "JSON key missing: sequenceName"},
      {"a million clips",
       [](json& j) {
         // The clips are empty objects with no recordStartFrames or sourceId, yet the expected
         // message is about their number. The limit therefore has to be applied before the clips'
         // own members are read.
         j["tracks"][0]["clips"] = json::array();
         for (int i = 0; i < 1000000; ++i) j["tracks"][0]["clips"].push_back(json::object());
       },
       "job holds more than 200000 clips (counted once per channel of their track)"},
      {"a million audio channels", [&](json& j) { audio0(j)["channels"] = 1000000; },
       "job holds more than 200000 slots and pool entries (a pool entry counted once and once per sound "
       "channel)"},
      {"deep nesting",
       [](json& j) {
         // Each round wraps the value in one more array, 100 levels on top of the first. The key
         // "x" has no meaning in the other jobs here, so the depth limit has to cover the whole
         // document and not just the known members.
         json deep = json::array();
         for (int i = 0; i < 100; ++i) deep = json::array({deep});
         j["x"] = deep;
       },
       "JSON document nests too deeply"},
  };
  // EXPECT is used throughout, so one failing case does not hide those after it, and the case's
  // name is printed with each failure.
  for (const auto& c : cases) {
    json j = base_job();
    c.change(j);
    auto r = run({"--output", out_path()}, j.dump());
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.err, "rovuvirod-aaf: " + c.message + "\n") << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    // An empty folder rules out a finished file and a leftover temporary alike.
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path())) << c.name;
  }
  // The JSON library's own parse errors.
  auto empty = run({"--output", out_path()}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err,
            "rovuvirod-aaf: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
            "while parsing value - unexpected end of input; expected '[', '{', or a literal\n");
  // A complete JSON value followed by more text is refused as well. The column is that of the "x":
  // braces at 1 and 2, the space at 3.
  auto trailing = run({"--output", out_path()}, "{} x");
  EXPECT_EQ(trailing.exit_code, 1);
  EXPECT_NE(trailing.err.find("parse error at line 1, column 4"), std::string::npos) << trailing.err;
  // A job past the input limit is refused while it is read.
  std::string huge = R"({"pool": [], "clips": [)";
  // Each round adds 81 bytes, so the text grows to about 81 million bytes.
  for (int i = 0; i < 1000000; ++i)
    huge += R"({"recordStartFrames":0,"durationFrames":1,"sourceId":"p1","sourceStartFrames":0},)";
  // The last element closes the list after the trailing comma. The text is then well-formed JSON,
  // and its size is what the message is about.
  huge += "{}]}";
  auto large = run({"--output", out_path()}, huge);
  EXPECT_EQ(large.exit_code, 1);
  EXPECT_EQ(large.err, "rovuvirod-aaf: job is larger than this tool reads\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

// Goes on from the missing and invalid facts of the previous test to values of the wrong type, out
// of range or too long. The messages begin with the path of the offending value, array indexes
// included, or with "the job" for the document itself.
TEST_F(AafCliTest, HostileJobsAreRefusedByPathBeforeAnythingIsWritten) {
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  // 9007199254740992 is 2^53, the value of timing::kMaxFrames, up to which a double holds every
  // integer.
  const std::string kRange53 = " is out of range (0 to 9007199254740992)";
  // One text of 1048576 bytes serves both length cases. The lambdas capture it by reference, so it
  // has to live as long as `cases`.
  const std::string kMiB(1 << 20, 'x');
  auto clip0 = [](json& j) -> json& { return j["tracks"][0]["clips"][0]; };
  auto gain0 = [](json& j) -> json& { return j["tracks"][1]["clips"][0]["gain"]; };
  // Some values sit just past a limit. 4294967297 is 2^32 + 1 and would become 1 if cut to 32
  // bits. 100000 channels of 3 bytes make a block of 300000 bytes, yet stay below the limit of
  // 200000 slots that a million channels meets first. The integer 9007199254740993 is 2^53 + 1,
  // which no double holds, and gets its own message, while 1e16, written as a floating number,
  // gets the range message.
  const std::vector<Case> cases = {
      // Types: nothing is read as a default any more.
      {[](json& j) { j["sequenceName"] = 25; }, "sequenceName: expected a text, found the number 25"},
      {[](json& j) { j["sequenceVr"] = 5; }, "sequenceVr: expected a text, found the number 5"},
      {[](json& j) { j["rate"]["num"] = "x"; }, "rate.num: expected an integer, found a text"},
      {[](json& j) { j["rate"] = 25; }, "rate: expected an object {\"num\", \"den\"}, found the number 25"},
      {[](json& j) { j["dropFrame"] = "yes"; }, "dropFrame: expected true or false, found a text"},
      {[](json& j) { j["dropFrame"] = 7; }, "dropFrame: expected true or false, found the number 7"},
      {[](json& j) { j["pool"][0]["hasVideo"] = nullptr; },
       "pool[0].hasVideo: expected true or false, found null"},
      {[](json& j) { j["pool"] = json::object(); }, "pool: expected an array, found an object"},
      {[](json& j) { j["tracks"][0] = 3; }, "tracks[0]: expected an object, found the number 3"},
      {[](json& j) { j["tracks"][0]["name"] = json::array(); },
       "tracks[0].name: expected a text, found an array"},
      {[&](json& j) { clip0(j)["recordStartFrames"] = 2.5; },
       "tracks[0].clips[0].recordStartFrames: expected an integer, found 2.5"},
      {[&](json& j) { clip0(j)["sourceStartFrames"] = true; },
       "tracks[0].clips[0].sourceStartFrames: expected an integer, found true"},
      {[](json& j) { j["pool"][0]["name"] = 12; }, "pool[0].name: expected a text, found the number 12"},
      {[](json& j) { j["pool"][0]["streams"]["audio"][0]["channels"] = "2"; },
       "pool[0].streams.audio[0].channels: expected an integer, found a text"},
      {[&](json& j) {
         // The denominator is a text, and the path in the message leads through the gain point
         // down to that single member.
         gain0(j) = json::array({{{"value", {{"num", 1}, {"den", "2"}}}}});
       },
       "tracks[1].clips[0].gain[0].value.den: expected an integer, found a text"},
      // Ranges: no value wraps or is cut to fit.
      {[](json& j) { j["fpsInt"] = 65561; }, "fpsInt: 65561 is out of range (1 to 65535)"},
      {[](json& j) { j["fpsInt"] = -1; }, "fpsInt: -1 is out of range (1 to 65535)"},
      {[](json& j) { j["pool"][0]["fpsInt"] = 0; }, "pool[0].fpsInt: 0 is out of range (1 to 65535)"},
      {[](json& j) { j["rate"]["num"] = 4294967297.0; },
       "rate.num: 4294967297 is out of range (1 to 2147483647)"},
      {[](json& j) { j["tracks"][0]["rate"]["num"] = -25; },
       "tracks[0].rate.num: -25 is out of range (1 to 2147483647)"},
      {[](json& j) { j["pool"][0]["width"] = 0; }, "pool[0].width: 0 is out of range (1 to 2147483647)"},
      {[](json& j) { j["pool"][0]["fileModifiedAt"] = -1; },
       "pool[0].fileModifiedAt: -1 is out of range (0 to 4294967295)"},
      {[&](json& j) { clip0(j)["durationFrames"] = -5; }, "tracks[0].clips[0].durationFrames: -5" + kRange53},
      {[](json& j) { j["tracks"][1]["audioChannels"] = -1; },
       "tracks[1].audioChannels: -1 is out of range (0 to 200000)"},
      {[](json& j) { j["pool"][0]["streams"]["audio"][0]["channels"] = 100000; },
       "pool[0].streams.audio[0]: a block of 300000 bytes is more than PCM's 65535"},
      {[](json& j) { j["pool"][0]["streams"]["audio"][0]["sampleRate"] = 2000000000; },
       "pool[0].streams.audio[0]: bitsPerSample x channels x sampleRate is more than 32 bits hold"},
      // Zero denominators.
      {[](json& j) { j["rate"]["den"] = 0; }, "rate.den: the denominator must not be 0"},
      {[](json& j) { j["tracks"][1]["rate"]["den"] = 0; },
       "tracks[1].rate.den: the denominator must not be 0"},
      {[&](json& j) {
         gain0(j) = json::array({{{"value", {{"num", 1}, {"den", 0}}}}});
       },
       "tracks[1].clips[0].gain[0].value.den: the denominator must not be 0"},
      {[&](json& j) {
         // Two points, so each has a time. The bad denominator is in the first point's time while
         // its value is good, which shows that the times are checked as well as the values.
         gain0(j) = json::array({{{"time", {{"num", 0}, {"den", 0}}}, {"value", rate(1)}},
                                 {{"time", rate(1)}, {"value", rate(1)}}});
       },
       "tracks[1].clips[0].gain[0].time.den: the denominator must not be 0"},
      // Huge timecodes and positions.
      {[](json& j) { j["recordStartFrames"] = -9223372036854775807.0 - 1; },
       "recordStartFrames: -9.22337203685478e+18" + kRange53},
      {[](json& j) { j["recordStartFrames"] = 1e300; }, "recordStartFrames: 1e+300" + kRange53},
      {[](json& j) { j["pool"][0]["timecodeFrames"] = 1e300; }, "pool[0].timecodeFrames: 1e+300" + kRange53},
      {[&](json& j) { clip0(j)["recordStartFrames"] = 1e16; },
       "tracks[0].clips[0].recordStartFrames: 10000000000000000" + kRange53},
      {[](json& j) {
         // Each rate is within its own range, only the combination is too large. The clip ends at
         // 10 + 50 = 60 track frames of 2147483647 seconds each; at 2147483647 units a second that
         // is about 2.8e20, far above 2^53.
         j["rate"] = rate(2147483647);
         j["tracks"][0]["rate"] = rate(1, 2147483647);
       },
       "tracks[0].clips[0]: the clip's end at the composition rate lies beyond the largest position an AAF "
       "file "
       "holds (9007199254740992)"},
      // Texts too long for the file.
      {[&](json& j) { j["sequenceName"] = kMiB; },
       "sequenceName: a text of 1048576 bytes is longer than the 32000 an AAF file takes"},
      {[&](json& j) { j["pool"][0]["activeUrl"] = kMiB; },
       "pool[0].activeUrl: a text of 1048576 bytes is longer than the 32000 an AAF file takes"},
      {[](json& j) { j = json::array(); }, "the job: expected an object, found an array"},
      // Texts the file would cut, numbers it would change.
      {[](json& j) { j["pool"][0]["originalUrl"] = std::string("before\0after", 12); },
       "pool[0].originalUrl: a text must not hold a NUL character"},
      {[](json& j) { j["sequenceName"] = std::string("a\0", 2); },
       "sequenceName: a text must not hold a NUL character"},
      {[&](json& j) { clip0(j)["durationFrames"] = 9007199254740993LL; },
       "tracks[0].clips[0].durationFrames: 9007199254740993 is not held exactly (integers up to "
       "9007199254740992 are)"},
      {[](json& j) { j["recordStartFrames"] = 18446744073709551615ULL; },
       "recordStartFrames: 18446744073709551615 is not held exactly (integers up to 9007199254740992 are)"},
  };
  // An older file at the path stays as it was through every refusal.
  const std::string old = "an older export";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the tool is started.
  std::ofstream(out_path(), std::ios::binary) << old;
  for (const auto& c : cases) {
    json j = base_job();
    c.change(j);
    auto r = run({"--output", out_path()}, j.dump());
    EXPECT_EQ(r.exit_code, 1) << c.message;
    EXPECT_EQ(r.err, "rovuvirod-aaf: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    // The older file has to be the one entry left: a second one would be a temporary that the
    // refusal did not remove.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1) << c.message;
    EXPECT_EQ(slurp(out_path()), old) << c.message;
  }
}

// Target paths that cannot take a file, each with its own sentence. The loop covers what can be
// told from the path itself; the part after it covers a folder whose mode forbids writing.
TEST_F(AafCliTest, PlacesTheFileCannotGoAreSaidInWords) {
  const std::string job_text = base_job().dump();
  std::ofstream(dir_ / "plain", std::ios::binary) << "x";
  std::filesystem::create_directory(dir_ / "sub");
  struct Case {
    std::filesystem::path path;
    std::string message;
  };
  // The table holds paths and texts only, so it can be built before the link and the FIFO exist.
  // Both have to be there before the loop runs.
  const Case cases[] = {
      {dir_ / "missing" / "out.aaf", "cannot write " + (dir_ / "missing" / "out.aaf").string() +
                                         ": the folder " + (dir_ / "missing").string() + " does not exist"},
      {dir_ / "plain" / "out.aaf", "cannot write " + (dir_ / "plain" / "out.aaf").string() + ": " +
                                       (dir_ / "plain").string() + " is not a folder"},
      {dir_ / "sub", "cannot write " + (dir_ / "sub").string() + ": it names a folder"},
      {dir_ / "link.aaf", "cannot write " + (dir_ / "link.aaf").string() +
                              ": it is a symbolic link (name the file it points to)"},
      {dir_ / "fifo.aaf", "cannot write " + (dir_ / "fifo.aaf").string() + ": it is not a regular file"},
  };
  // The link points to a real, writable file. The refusal is thus about the link itself, and
  // "plain" keeping its "x" shows that it was not followed.
  std::filesystem::create_symlink(dir_ / "plain", dir_ / "link.aaf");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.aaf").c_str(), 0600), 0);
  for (const auto& c : cases) {
    auto r = run({"--output", c.path.string()}, job_text);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "rovuvirod-aaf: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked after all cases: nothing was put into the folder that was named as the target, and
  // neither the link's file nor the FIFO was replaced.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "sub"));
  EXPECT_EQ(slurp(dir_ / "plain"), "x");
  EXPECT_TRUE(std::filesystem::is_fifo(dir_ / "fifo.aaf"));
  std::filesystem::remove(dir_ / "link.aaf");
  std::filesystem::remove(dir_ / "fifo.aaf");

  // A folder the tool may not write to.
  std::filesystem::create_directory(dir_ / "ro");
  // Read and search for everybody, write for nobody, the owner included.
  std::filesystem::permissions(dir_ / "ro",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                                   std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                   std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
  const std::string target = (dir_ / "ro" / "out.aaf").string();
  ts::ProcessOptions options;
  options.stdin_bytes = job_text;
  // Root may write whatever the mode says, so under root this case needs the other account to
  // fail. as_user opens the test folder but leaves "ro" as it is.
  auto r = ts::run_process(as_user({kTool, "--output", target}), options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 1);
  EXPECT_EQ(r->err, "rovuvirod-aaf: open AAF failed: 0x80030005 (permission denied: " + target + ")\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "ro"));
}

// Compares bytes, not parsed JSON, so the order of members and the spacing count too. The run uses
// the fixed seed 7; a run without it is not expected to match these files.
TEST_F(AafCliTest, ResultLineAndDumpMatchTheGoldenFiles) {
  const std::string job_text = slurp(kData + "/golden_job.json");
  auto r = run({"--output", out_path()}, job_text, {"ROVUVIROD_AAF_TEST_SEED=7"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, slurp(kData + "/golden_result.json"));
  auto d = run({"--read", out_path()});
  ASSERT_EQ(d.exit_code, 0) << d.err;
  EXPECT_EQ(d.out, slurp(kData + "/golden_dump.json"));
  EXPECT_EQ(d.out.back(), '\n');
  // The first newline is also the last character.
  EXPECT_EQ(d.out.find('\n'), d.out.size() - 1);  // exactly one line
}

// The result line is part of the export's success: if it cannot be delivered, the target must be
// as it was before, whether a file was there or not.
TEST_F(AafCliTest, AnAnswerThatCannotBeWrittenLeavesTheOlderFile) {
  const std::string old = "an older export";
  // A pipe whose reader is gone (and SIGPIPE as a parent that did not ignore
  // it leaves it), beside a full disk and a closed descriptor.
  int pipe_fds[2];
  // Close-on-exec keeps stray copies of the pipe out of the child. The read end is closed before
  // the first run, so a write to the pipe finds no reader.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  ::close(pipe_fds[0]);
  for (bool older : {true, false}) {
    // Three ways for the answer to fail: /dev/full opens but refuses every write for lack of
    // space, ">&-" leaves the tool without a standard output, and ">&3" sends it into the pipe
    // without a reader.
    for (const char* redirect : {">/dev/full", ">&-", ">&3"}) {
      // Each round starts from a known folder. Without this the older file of an earlier round
      // would still be there when `older` is false.
      std::filesystem::remove(out_path());
      if (older) std::ofstream(out_path(), std::ios::binary) << old;
      ts::ProcessOptions options;
      options.stdin_bytes = base_job().dump();
      options.fds = {{pipe_fds[1], 3}};
      // The paths go in as $0 and $1, so the shell does not interpret their characters. The
      // redirection comes before "3>&-" because descriptor 3 has to be duplicated before it is
      // closed. With SIGPIPE back at its default, a tool that did nothing about it would die of
      // the signal and not exit with 1.
      auto r = ts::run_process(
          {"/bin/sh", "-c",
           std::string("exec env --default-signal=PIPE \"$0\" --output \"$1\" ") + redirect + " 3>&-", kTool,
           out_path()},
          options);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->exit_code, 1) << redirect;
      EXPECT_EQ(r->err, "rovuvirod-aaf: write native source metadata\n") << redirect;
      if (older) {
        EXPECT_EQ(slurp(out_path()), old) << redirect;
      }
      // Counts temporaries as well: one entry is the older file, none means that the new file was
      // taken away again.
      EXPECT_EQ(entries(dir_.path()), older ? 1u : 0u) << redirect;
    }
  }
  ::close(pipe_fds[1]);
}

// Uses the pause between save and rename to make the last step fail, and checks that standard
// output is empty when the file did not reach its place.
TEST_F(AafCliTest, TheLineComesOnlyOnceTheFileIsInPlace) {
  namespace fs = std::filesystem;
  const std::string job_text = base_job().dump();
  const std::string old = "an older export";

  // The output folder removed between the save and the rename.
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  // The mode given at creation is cut by the umask; setting it afterwards lets the ordinary
  // account create its temporary here.
  fs::permissions(gone, fs::perms::all);
  const std::string target = (gone / "out.aaf").string();
  bool paused;
  auto removed = export_paused(
      target, job_text, [&](pid_t) { fs::remove_all(gone); }, paused);
  // Without this check a tool that failed before the pause could look like a pass for the wrong
  // reason.
  EXPECT_TRUE(paused);
  EXPECT_EQ(removed.exit_code, 1);
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(removed.err,
            "rovuvirod-aaf: close AAF failed: 0x80030003 (a folder of the path is missing or no folder: " +
                target + ")\n");

  // Ended by SIGTERM there: the temporary goes, the older file stays.
  std::ofstream(out_path(), std::ios::binary) << old;
  // The signal is sent while the tool waits, before our end of the socket closes.
  auto ended = export_paused(
      out_path(), job_text, [](pid_t pid) { ::kill(pid, SIGTERM); }, paused);
  EXPECT_TRUE(paused);
  // The tool has to end by the signal itself and not by an exit code, although it has removed its
  // temporary first.
  EXPECT_EQ(ended.signal, SIGTERM);
  EXPECT_EQ(ended.out, "");
  EXPECT_EQ(slurp(out_path()), old);
  EXPECT_EQ(entries(dir_.path()), 1u);

  // An older file the account may not replace: root's, in a sticky folder.
  if (::geteuid() != 0) return;
  const fs::path sticky = dir_ / "sticky";
  fs::create_directory(sticky);
  // In a folder with the sticky bit anybody may add a file, but only the owner of a file, the
  // owner of the folder or root may rename over it. The temporary can therefore be written, and
  // the refusal comes at the rename: the message names the close, while the read-only folder above
  // fails at the open.
  fs::permissions(sticky, fs::perms::all | fs::perms::sticky_bit);
  const std::string theirs = (sticky / "out.aaf").string();
  std::ofstream(theirs, std::ios::binary) << old;
  ts::ProcessOptions options;
  options.stdin_bytes = job_text;
  auto refused = ts::run_process(as_user({kTool, "--output", theirs}), options);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->exit_code, 1);
  EXPECT_EQ(refused->out, "");
  EXPECT_EQ(refused->err,
            "rovuvirod-aaf: close AAF failed: 0x80030005 (permission denied: " + theirs + ")\n");
  EXPECT_EQ(slurp(theirs), old);
  // The temporary that could not be moved into place has been removed.
  EXPECT_EQ(entries(sticky), 1u);
}

// What happens to the files next to the target: the mode of the replaced file carries over, and
// abandoned temporaries of the same target are cleared away during an export.
TEST_F(AafCliTest, AReplacedFileKeepsItsModeAndStaleTemporariesGo) {
  namespace fs = std::filesystem;
  std::ofstream(out_path(), std::ios::binary) << "older";
  fs::permissions(out_path(), fs::perms::owner_read | fs::perms::owner_write);
  // What a writer killed mid-file left, and the temporary of one still writing.
  const fs::path stale = dir_ / "out.aaf.tmp-0123456789abcdef";
  const fs::path live = dir_ / "out.aaf.tmp-fedcba9876543210";
  const fs::path other = dir_ / "other.aaf.tmp-0123456789abcdef";
  for (const auto& p : {stale, live, other}) std::ofstream(p, std::ios::binary) << "partial";
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The lock marks the file as one still being written. It belongs to the open descriptor, so
  // `held` has to stay open until the tool has ended.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto r = run({"--output", out_path()}, base_job().dump());
  ::close(held);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(fs::status(out_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(live));
  // A temporary of another target is left alone, locked or not.
  EXPECT_TRUE(fs::exists(other));

  // The longest name a folder entry takes is written too.
  const fs::path longest = dir_ / (std::string(251, 'n') + ".aaf");
  auto l = run({"--output", longest.string()}, base_job().dump());
  EXPECT_EQ(l.exit_code, 0) << l.err;
  EXPECT_EQ(run({"--read", longest.string()}).exit_code, 0);
}

// Failures of --read give the step, a result code and the cause with the path on standard error,
// and leave standard output empty.
TEST_F(AafCliTest, ReadFailuresNameTheStep) {
  auto missing = run({"--read", (dir_ / "absent.aaf").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "rovuvirod-aaf: open AAF for reading failed: 0x80030002 (no such file: " +
                             (dir_ / "absent.aaf").string() + ")\n");
  EXPECT_EQ(missing.out, "");

  // A FIFO (no writer will ever come) and a link loop, read by an ordinary account.
  const std::string fifo = (dir_ / "fifo.aaf").string();
  const std::string loop = (dir_ / "loop.aaf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // The link points to itself, so following it does not reach a file and the open fails.
  std::filesystem::create_symlink(loop, loop);
  // The FIFO is refused as something that is not an AAF file, without waiting for data; the loop
  // counts as a failed read.
  const std::pair<std::string, std::string> refusals[] = {
      {fifo, "0x80120036 (not an AAF file: " + fifo + ")"},
      {loop, "0x8003001e (the read failed: " + loop + ")"},
  };
  for (const auto& [path, result] : refusals) {
    ts::ProcessOptions options;
    options.timeout = std::chrono::minutes(2);  // what a read that waits for ever meets
    auto r = ts::run_process(as_user({kTool, "--read", path}), options);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->timed_out) << path;
    EXPECT_EQ(r->exit_code, 1) << path;
    EXPECT_EQ(r->err, "rovuvirod-aaf: open AAF for reading failed: " + result + "\n");
    EXPECT_EQ(r->out, "");
  }
  std::filesystem::remove(fifo);
  std::filesystem::remove(loop);

  ASSERT_EQ(run({"--output", out_path()}, base_job().dump()).exit_code, 0);
  std::string bytes = slurp(out_path());
  // Three depths of damage: hardly more than a beginning, a third of the file, and a file that
  // lacks just its last 4096 bytes.
  for (size_t cut : {size_t{100}, bytes.size() / 3, bytes.size() - 4096}) {
    std::ofstream(dir_ / "cut.aaf", std::ios::binary) << bytes.substr(0, cut);
    auto r = run({"--read", (dir_ / "cut.aaf").string()});
    EXPECT_EQ(r.exit_code, 1) << cut;
    // Compares the message up to the last digit of the code, which is left open because the three
    // cuts need not fail with the same one.
    EXPECT_EQ(r.err.rfind("rovuvirod-aaf: open AAF for reading failed: 0x8012003", 0), 0u) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AafCliTest, CompositionTimecodeSpansTheLongestTrack) {
  // 48 frames at 24/1 on a 30000/1001 composition: 59.94, rounded to 60.
  json j = job(json::array({media_entry("p1", hevc(rate(24)), json::array())}),
               json::array({track("video", rate(24), json::array({clip(0, 48)}))}), rate(30000, 1001));
  // job() leaves 25 and false here, so both are set to suit the 30000/1001 composition.
  j["dropFrame"] = true;
  j["fpsInt"] = 30;
  json dump = export_and_dump(j);
  // Slot 0 of the composition is the timecode; the slots of the tracks follow from index 1.
  const json& tc = mob_of_kind(dump, "composition")["slots"][0];
  EXPECT_EQ(tc["name"], "Timecode");
  EXPECT_EQ(tc["physical"], 1);
  EXPECT_EQ(tc["kind"], "timecode");
  EXPECT_EQ(tc["segment"]["length"], 60);
  EXPECT_EQ(tc["segment"]["drop"], true);
  EXPECT_EQ(tc["segment"]["fps"], 30);
  // The start is copied from the job as it is: 90000 stays 90000 although the composition rate
  // differs from job()'s usual 25.
  EXPECT_EQ(tc["segment"]["start"], 90000);
  EXPECT_EQ(mob_of_kind(dump, "composition")["usage"], "0d010102-0101-0700-060e-2b3404010101");
}

// Follows one pool entry through its four mobs: the import mob, a file source for the picture, one
// for the sound stream, and the master.
TEST_F(AafCliTest, NativeMobsSpanFortyEightHoursAndCoverTheAudio) {
  json dump = export_and_dump(base_job());
  // Three mobs have the kind "source"; nth picks them in file order: 0 the import, 1 the picture
  // file, 2 the sound file.
  const json& import = mob_of_kind(dump, "source", 0);
  EXPECT_EQ(import["descriptor"]["className"], "ImportDescriptor");
  ASSERT_EQ(import["slots"].size(), 4u);
  // 24000 * 172800 / 1001 is 4143056.94, which rounds up to 4143057.
  EXPECT_EQ(import["slots"][0]["segment"]["length"], 4143057);  // llround(24000 * 172800 / 1001)
  EXPECT_EQ(import["slots"][0]["slotId"], 1);
  std::vector<int> ids, physical;
  // A slot without a physical number is noted as 0, so the expected list can hold plain integers:
  // none for the first slot, 1 for the picture, then 1 and 2 for the sound channels.
  for (const auto& s : import["slots"])
    ids.push_back(s["slotId"]), physical.push_back(s["physical"].is_null() ? 0 : int(s["physical"]));
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(physical, (std::vector<int>{0, 1, 1, 2}));

  const json& video_file = mob_of_kind(dump, "source", 1);
  const json& pic = video_file["descriptor"]["picture"];
  EXPECT_EQ(video_file["descriptor"]["className"], "CDCIDescriptor");
  EXPECT_EQ(pic["compression"], "04010202-0141-2001-060e-2b340401010d");
  // The width is the luma depth of 10 bits from hevc().
  EXPECT_EQ(pic["componentWidth"], 10);
  EXPECT_EQ(pic["horizontalSubsampling"], 2);
  EXPECT_EQ(pic["storedWidth"], 1920);

  const json& audio_file = mob_of_kind(dump, "source", 2);
  EXPECT_EQ(audio_file["descriptor"]["className"], "PCMDescriptor");
  EXPECT_EQ(audio_file["descriptor"]["length"], 480480);
  EXPECT_TRUE(audio_file["descriptor"]["picture"].is_null());
  const json& slot = audio_file["slots"][0];
  EXPECT_EQ(slot["slotId"], 2);
  // The product comes out whole: 480480 samples last 10.01 seconds, and at 24000/1001 that is
  // exactly 240, so the ceiling adds nothing.
  EXPECT_EQ(slot["segment"]["length"], 240);  // ceil(480480 * 24000 / (48000 * 1001))
  EXPECT_EQ(slot["editRate"], json({{"den", 1001}, {"num", 24000}}));
  EXPECT_EQ(slot["segment"]["components"][0]["sourceId"], import["id"]);

  const json& master = mob_of_kind(dump, "master");
  // One slot for the picture and one for each of the two sound channels.
  ASSERT_EQ(master["slots"].size(), 3u);
  EXPECT_EQ(master["slots"][2]["slotId"], 3);
  EXPECT_EQ(master["slots"][2]["segment"]["components"][0]["sourceId"], audio_file["id"]);
  EXPECT_EQ(master["comments"].back(), json({{"kind", "string"},
                                             {"name", "Video"},
                                             {"value", "QTFF"},
                                             {"valueType", "01100200-0000-0000-060e-2b3401040101"}}));
}

// The two halves differ in the picture rate of the media alone, which decides whether a plain
// source clip is enough or the clip needs a rate adapter around it.
TEST_F(AafCliTest, SoundClipsMoveToTheCompositionRate) {
  // The worked example: a 48 kHz track on a 25/1 composition, media with
  // picture at 25/1: a gap of 50, the clip from 50 for 25, source start 3.
  json j = job(json::array({media_entry("p1", hevc(rate(25)), stereo())}),
               json::array({track("audio", rate(48000), json::array({clip(96000, 48000, "p1", 4800)}), 1)}));
  json dump = export_and_dump(j);
  const json& seq = mob_of_kind(dump, "composition")["slots"][1]["segment"];
  EXPECT_EQ(mob_of_kind(dump, "composition")["slots"][1]["editRate"], rate(25));
  ASSERT_EQ(seq["components"].size(), 2u);
  EXPECT_EQ(seq["components"][0]["type"], "filler");
  // 96000 samples are 2 seconds, 50 units at 25 a second.
  EXPECT_EQ(seq["components"][0]["length"], 50);
  EXPECT_EQ(seq["components"][1]["type"], "sourceClip");
  EXPECT_EQ(seq["components"][1]["length"], 25);
  // 4800 samples are 0.1 second, which is 2.5 units at 25 a second; halves round away from zero,
  // so the start is 3.
  EXPECT_EQ(seq["components"][1]["startTime"], 3);
  EXPECT_EQ(seq["components"][1]["sourceSlotId"], 2);
  // The gap of 50 and the clip of 25.
  EXPECT_EQ(seq["length"], 75);

  // The same media with picture at 24/1: start 2, 24 picture units inside an
  // Audio Warp group of 25 whose speed ratio is 25/24.
  j["pool"][0]["streams"]["video"]["rate"] = rate(24);
  // Assigning the new dump ends the life of the values that `seq` refers to, so `seq` must not be
  // used from here on.
  dump = export_and_dump(j);
  const json& warp = mob_of_kind(dump, "composition")["slots"][1]["segment"]["components"][1];
  EXPECT_EQ(warp["type"], "operationGroup");
  EXPECT_EQ(warp["operationName"], "Audio Warp");
  // The group counts in composition units, 25 for one second, while the clip inside counts in
  // picture units of the media, 24 for the same second.
  EXPECT_EQ(warp["length"], 25);
  const json& inner = warp["inputs"][0];
  EXPECT_EQ(inner["attributes"][0]["name"], "_MIXMATCH_RATE_NUM");
  EXPECT_EQ(inner["attributes"][0]["value"], 24);
  EXPECT_EQ(inner["components"][0]["length"], 24);
  // 0.1 second is 2.4 units at 24 a second, which rounds to 2.
  EXPECT_EQ(inner["components"][0]["startTime"], 2);
  EXPECT_EQ(warp["parameters"][3]["name"], "SpeedRatio");
  EXPECT_EQ(warp["parameters"][3]["value"], json({{"den", 24}, {"num", 25}}));
  std::vector<std::string> attrs;
  for (const auto& a : warp["attributes"]) attrs.push_back(a["name"]);
  // Comparing whole vectors fixes the order of the attributes as well as their names.
  EXPECT_EQ(attrs,
            (std::vector<std::string>{"_MIXMATCH_MOTIONADAPTER", "_MFX_INPUT_FORMAT", "_MFX_OUTPUT_FORMAT",
                                      "_SFX_RENDER", "_SFX_IGNORE_RENDER_SETTING"}));
}

TEST_F(AafCliTest, ClipLayoutGapsOverlapsAndAbsentChannels) {
  json gains =
      json::array({{{"time", rate(0)}, {"value", rate(1)}}, {{"time", rate(1)}, {"value", rate(1, 4)}}});
  // Without picture there is no picture rate to convert to, so the sound stays in samples. The
  // stream has two channels, one fewer than the track below asks for.
  json audio_only = media_entry("a1", nullptr, stereo(96000));
  json j = job(
      json::array({audio_only}),
      json::array({track("audio", rate(48000),
                         json::array({clip(0, 100, "a1"), clip(50, 100, "a1"), clip(400, 10, "a1")}), 3)}));
  // The gain is on the last clip only, so the first two show the form without an operation around
  // them.
  j["tracks"][0]["clips"][2]["gain"] = gains;
  json dump = export_and_dump(j);
  const json& comp = mob_of_kind(dump, "composition");
  ASSERT_EQ(comp["slots"].size(), 4u);  // timecode and three channels
  const json& first = comp["slots"][1];
  EXPECT_EQ(first["editRate"], rate(48000));  // no picture in the media: the track's own rate
  const json& c = first["segment"]["components"];
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0]["type"], "sourceClip");  // at 0: no leading filler
  EXPECT_EQ(c[1]["type"], "sourceClip");  // overlapping: no filler
  EXPECT_EQ(c[2]["type"], "filler");
  // The second clip starts at 50 and ends at 150, before the third at 400. The overlap of 50 with
  // the first clip leads neither to a filler nor to a shorter clip count.
  EXPECT_EQ(c[2]["length"], 250);  // from 150 to 400
  EXPECT_EQ(c[3]["type"], "operationGroup");
  EXPECT_EQ(c[3]["operationName"], "Audio Gain");
  const json& amplitude = c[3]["parameters"][0];
  EXPECT_EQ(amplitude["kind"], "varying");
  EXPECT_EQ(amplitude["interpolation"], "5b6c85a4-0ede-11d3-80a9-006008143e6f");
  ASSERT_EQ(amplitude["points"].size(), 2u);
  EXPECT_EQ(amplitude["points"][1]["editHint"], 1);
  EXPECT_EQ(amplitude["points"][1]["value"]["value"], json({{"den", 4}, {"num", 1}}));
  // The third channel is beyond the media: fillers of the clips' lengths, no gain.
  const json& absent = comp["slots"][3]["segment"]["components"];
  // The same four places as in the channels with sound: two clips, the gap and the third clip, so
  // the slots stay in step. The last one is a plain filler of 10 although its clip has a gain.
  ASSERT_EQ(absent.size(), 4u);
  EXPECT_EQ(absent[3]["type"], "filler");
  EXPECT_EQ(absent[3]["length"], 10);
  EXPECT_EQ(comp["slots"][3]["kind"], "sound");
}

TEST_F(AafCliTest, PictureAdapterRatioAndPoolEdgeCases) {
  // An entry with neither picture nor sound needs no "streams" member; it is accepted and yields
  // no mobs.
  json silent = {{"id", "none"}, {"hasVideo", false}, {"hasAudio", false}};
  // The id "p1" appears twice on purpose. Both entries are written as mobs, but the result has the
  // same identifiers for both, those of the later one.
  json j = job(json::array({media_entry("p1", hevc(), json::array()), silent,
                            media_entry("p1", hevc(), json::array())}),
               json::array({track("video", rate(25), json::array({clip(0, 50)})),
                            track("audio", rate(48000), json::array(), 0)}));
  auto r = run({"--output", out_path()}, j.dump());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json result = json::parse(r.out);
  ASSERT_EQ(result["sources"].size(), 2u);  // both "p1" entries, the later one's mobs; nothing for "none"
  EXPECT_EQ(result["sources"][0], result["sources"][1]);
  EXPECT_EQ(result["sources"][0]["fileSourceIds"].size(), 1u);

  json dump = json::parse(run({"--read", out_path()}).out);
  EXPECT_EQ(dump["mobs"].size(), 7u);  // two sets of import, file source and master mobs, one composition
  const json& comp = mob_of_kind(dump, "composition");
  EXPECT_EQ(comp["slots"].size(), 2u);  // the track with no channels gets no slot
  const json& group = comp["slots"][1]["segment"]["components"][0];
  EXPECT_EQ(group["operationName"], "Motion Control");
  // The speed ratio is composition rate over picture rate: 25 / (24000/1001) = 25025/24000,
  // reduced by 25 to 1001/960.
  EXPECT_EQ(group["parameters"][3]["value"], json({{"den", 960}, {"num", 1001}}));
  EXPECT_EQ(group["inputs"][0]["components"][0]["length"], 48);  // ceil(50 * 24000 / (25 * 1001))
}

// A run of the tool with its standard input from a file, and the resident
// peak the kernel kept for it.
struct MeasuredRun {
  // Stays -1 when the tool could not be started or was ended by a signal, so it cannot be taken
  // for one of the tool's own exit codes.
  int exit_code = -1;
  long peak_kib = 0;
  std::string out, err;
};

// Starts the tool directly so that wait4 can return the resource use of this one child. Input and
// output go through files, so a large job needs no pipe that has to be fed while the tool runs.
MeasuredRun run_measured(const std::vector<std::string>& args, const std::filesystem::path& input,
                         const std::filesystem::path& dir, const std::vector<std::string>& env) {
  std::vector<std::string> argv_text{kTool};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_text, which must not change after this. The list ends with a null
  // pointer, as exec expects.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The given entries come before the inherited ones: where a name occurs twice, getenv finds the
  // first, so the caller's value wins.
  std::vector<std::string> env_text = env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto out = dir / "measured.out", err = dir / "measured.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The child starts from a copy of this process's memory map, and its peak
  // from ours: our high-water mark is reset first.
  if (const int fd = ::open("/proc/self/clear_refs", O_WRONLY); fd >= 0) {
    EXPECT_EQ(::write(fd, "5", 1), 1);
    ::close(fd);
  }
  MeasuredRun run;
  pid_t pid = 0;
  int status = 0;
  rusage usage{};
  // Every step has to hold before the numbers are taken: the start worked, this child was waited
  // for, and it exited by itself.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0 &&
      wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
    // Linux gives ru_maxrss in KiB.
    run.peak_kib = usage.ru_maxrss;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = slurp(out);
  run.err = slurp(err);
  // Callers count the entries of the folder, so the two capture files must be gone when this
  // returns.
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return run;
}

// ---- the independent reader and writer

class AafOracleTest : public AafCliTest {
 protected:
  // Without Python this returns with python_ empty, and the tests look at that themselves and
  // return. A missing pyaaf2 is a skip on a developer's machine but a failure under CI, so the
  // comparison cannot drop out there unnoticed.
  void SetUp() override {
    python_ = ts::find_python3();
    if (python_.empty()) return;
    if (!std::filesystem::exists(kPyaaf2 + "/aaf2/__init__.py")) {
      if (ts::running_under_ci()) FAIL() << "pyaaf2 missing at " << kPyaaf2;
      GTEST_SKIP() << "pyaaf2 missing at " << kPyaaf2;
    }
  }

  ts::ProcessResult python(const std::vector<std::string>& args) {
    std::vector<std::string> argv{python_};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::ProcessOptions options;
    // PYTHONPATH makes the copy found by pyaaf2_path() importable as aaf2.
    options.env = {"PYTHONPATH=" + kPyaaf2};
    auto r = ts::run_process(argv, options);
    EXPECT_TRUE(r);
    return r ? *r : ts::ProcessResult{};
  }

  std::string python_;
};

// Brings a typed value to the form the oracle prints. Of a rational, just num and den are kept, so
// other members of its value would not disturb the comparison.
json typed_plain(const json& v) {
  if (v["kind"] == "rational") return {{"den", v["value"]["den"]}, {"num", v["value"]["num"]}};
  return v["value"];
}

json tagged_pairs(const json& list) {
  json out = json::array();
  // `out` is an array, so the list of two is appended as a nested array: a string comment "Video"
  // with the value "QTFF" becomes ["Video", "QTFF"]. The order of the list is kept and compared.
  for (const auto& t : list) out.push_back({t["name"], typed_plain(t)});
  return out;
}

// Our dump in the reduced form the oracle script prints.
json reduce_segment(const json& s) {
  // type, length and attributes are kept for all segments. A segment without a length gets null,
  // so both sides have the key. Types with no branch below, such as a filler or transition, are
  // compared by these three alone.
  json out = {{"type", s["type"]},
              {"length", s.value("length", json())},
              {"attributes", tagged_pairs(s["attributes"])}};
  if (s["type"] == "sequence") {
    out["components"] = json::array();
    // Sequences and operation inputs can nest, so the reduction calls itself.
    for (const auto& c : s["components"]) out["components"].push_back(reduce_segment(c));
  } else if (s["type"] == "sourceClip") {
    out["sourceId"] = s["sourceId"];
    out["sourceSlotId"] = s["sourceSlotId"];
    out["startTime"] = s["startTime"];
  } else if (s["type"] == "operationGroup") {
    out["operationName"] = s["operationName"];
    out["inputs"] = json::array();
    for (const auto& c : s["inputs"]) out["inputs"].push_back(reduce_segment(c));
    out["parameters"] = json::array();
    for (const auto& p : s["parameters"]) {
      json entry = {{"name", p["name"]}};
      if (p["kind"] == "varying") {
        // The oracle gives the interpolation by name, the dump by identifier. An identifier other
        // than this one becomes "?", which shows up as a difference.
        entry["interpolation"] =
            p["interpolation"] == "5b6c85a4-0ede-11d3-80a9-006008143e6f" ? "LinearInterp" : "?";
        entry["points"] = json::array();
        for (const auto& pt : p["points"]) {
          // The oracle gives points as floating numbers, so 1/4 is compared as 0.25. Both integers
          // are converted before the division, which would otherwise give 0.
          auto as_double = [](const json& r) { return double(r["num"]) / double(r["den"]); };
          entry["points"].push_back({as_double(pt["time"]), as_double(pt["value"]["value"]),
                                     pt["editHint"] == 1 ? "Proportional" : "?"});
        }
      } else {
        entry["value"] = typed_plain(p);
      }
      out["parameters"].push_back(entry);
    }
  } else if (s["type"] == "timecode") {
    out["start"] = s["start"];
    out["fps"] = s["fps"];
    out["drop"] = s["drop"];
  }
  return out;
}

// Keeps the order of mobs and slots, so the comparison also checks that both readers list them
// alike. Mob fields that are not copied here, such as usage and descriptor, have to be erased on
// the oracle's side before comparing.
json reduce_dump(const json& dump) {
  json mobs = json::array();
  for (const auto& m : dump["mobs"]) {
    json slots = json::array();
    for (const auto& s : m["slots"]) {
      slots.push_back({{"slotId", s["slotId"]},
                       {"name", s["name"]},
                       {"editRate", {{"den", s["editRate"]["den"]}, {"num", s["editRate"]["num"]}}},
                       {"physical", s["physical"]},
                       {"segment", reduce_segment(s["segment"])}});
    }
    mobs.push_back({{"id", m["id"]},
                    {"kind", m["kind"]},
                    {"name", m["name"]},
                    {"comments", tagged_pairs(m["comments"])},
                    {"slots", slots}});
  }
  return mobs;
}

// The counterpart of reduce_segment: changes the oracle's segment in place, removing the members
// that our reduced dump lacks, at every level of components and inputs.
void drop_oracle_only(json& s) {
  if (!s.is_object()) return;
  for (const char* key : {"channelIds", "monoSourceSlotIds", "operationParameters", "offset"}) s.erase(key);
  for (const char* key : {"components", "inputs"}) {
    // Asked first, because [] on a non-const object would insert the missing key with a null value
    // and spoil the comparison.
    if (s.contains(key)) {
      for (auto& c : s[key]) drop_oracle_only(c);
    }
  }
}

TEST_F(AafOracleTest, AnIndependentReaderSeesWhatWeWrote) {
  if (python_.empty() || IsSkipped()) return;
  json j = base_job();
  // A second clip after a gap, with a gain of two points over time; the first clip gets a single
  // point without a time. Both forms of a gain thus go through both readers.
  j["tracks"][1]["clips"].push_back(clip(200000, 48000, "p1", 0));
  j["tracks"][1]["clips"][1]["gain"] =
      json::array({{{"time", rate(0)}, {"value", rate(1)}}, {{"time", rate(1)}, {"value", rate(1, 4)}}});
  j["tracks"][1]["clips"][0]["gain"] = json::array({{{"value", rate(1, 2)}}});
  // Two streams in one entry, both copies of the stereo one, the second then widened to 6
  // channels. This checks the numbering of channels across streams further down.
  j["pool"].push_back(media_entry("a2", nullptr, json::array({stereo()[0], stereo()[0]})));
  j["pool"][1]["streams"]["audio"][1]["channels"] = 6;
  j["pool"][1]["vr"] = "";
  json dump = export_and_dump(j);
  auto r = python({kData + "/../oracle_summary.py", out_path()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json seen = json::parse(r.out)["mobs"];
  ASSERT_EQ(seen.size(), dump["mobs"].size());

  // Everything both readers show is the same.
  json common = seen;
  for (auto& m : common) {
    for (const char* key : {"mobAttributes", "usage", "descriptor"}) m.erase(key);
    for (auto& s : m["slots"]) drop_oracle_only(s["segment"]);
  }
  EXPECT_EQ(common, reduce_dump(dump));

  // What only the independent reader shows: attribute lists, channels,
  // mono source slots, descriptors, the operations' parameter lists.
  for (const auto& m : seen) {
    ASSERT_FALSE(m["mobAttributes"].empty()) << m["name"];
    EXPECT_EQ(m["mobAttributes"][0], json({"_VERSION", 2}));
  }
  // Mobs come in pool order, the composition last. The first entry takes 0 to 3: import, picture
  // file, sound file, master. The second has no picture and takes 4 to 7: import, two sound files,
  // master.
  const json& master = seen[3];
  EXPECT_EQ(master["kind"], "master");
  EXPECT_EQ(master["mobAttributes"][1], json({"_IMPORTED_AMA", 1}));
  EXPECT_EQ(master["slots"][2]["segment"]["components"][0]["channelIds"], json({2}));
  // The second pool entry: audio only, streams of 2 and 6 channels.
  const json& import2 = seen[4];
  EXPECT_EQ(import2["descriptor"]["class"], "ImportDescriptor");
  EXPECT_FALSE(import2["descriptor"].contains("ContainerHandlerGUID"));
  // 2 + 6 channels, one slot each. Physical numbers run on through both streams, so the last is 8,
  // while slot numbers start at 2.
  EXPECT_EQ(import2["slots"].size(), 8u);
  EXPECT_EQ(import2["slots"][0]["slotId"], 2);  // no timecode, no picture
  EXPECT_EQ(import2["slots"][7]["physical"], 8);
  EXPECT_EQ(import2["comments"].size(), 3u);  // "vr" present, even empty
  const json& second_audio = seen[6];
  EXPECT_EQ(second_audio["descriptor"]["class"], "PCMDescriptor");
  EXPECT_EQ(second_audio["descriptor"]["Channels"], 6);
  // 6 channels of 3 bytes make a block of 18; at 48000 samples a second that is 864000 bytes a
  // second.
  EXPECT_EQ(second_audio["descriptor"]["BlockAlign"], 18);
  EXPECT_EQ(second_audio["descriptor"]["AverageBPS"], 864000);
  EXPECT_EQ(second_audio["descriptor"]["ContainerFormat"], "AAFKLV");
  EXPECT_EQ(second_audio["descriptor"]["ContainerHandlerGUID"], "3c06dc73-0276-4c4c-ba3f-3f47120cd1e9");
  // The import's sound slots start at 2. The first stream takes 2 and 3, so the six channels of
  // the second are 4 to 9.
  EXPECT_EQ(second_audio["slots"][0]["segment"]["components"][0]["monoSourceSlotIds"],
            json({4, 5, 6, 7, 8, 9}));
  const json& master2 = seen[7];
  EXPECT_EQ(master2["slots"].size(), 8u);
  EXPECT_EQ(master2["slots"][7]["segment"]["components"][0]["channelIds"], json({6}));
  EXPECT_EQ(master2["slots"][0]["editRate"], rate(48000));

  const json& comp = seen.back();
  // Component 0 is the filler of 10 before the picture clip, so the clip's group is component 1.
  // at() throws on a missing member, which ends the test with a failure.
  const json& warp = comp.at("slots").at(1).at("segment").at("components").at(1);
  EXPECT_EQ(warp["operationName"], "Motion Control");
  EXPECT_EQ(warp["offset"], json({{"den", 1}, {"num", 0}}));
  EXPECT_EQ(warp["operationParameters"], json({"AvidMotionPulldown", "AvidMotionOutputFormat", "AvidPhase",
                                               "SpeedRatio", "AvidMotionInputFormat"}));
}

// The other direction: the file comes from the oracle's writer and holds kinds of segments that
// our exports in these tests do not, such as a transition, a selector and a pulldown.
TEST_F(AafOracleTest, WeReadWhatAnIndependentWriterWrote) {
  if (python_.empty() || IsSkipped()) return;
  const std::string path = (dir_ / "oracle.aaf").string();
  auto w = python({kData + "/../oracle_write.py", path});
  ASSERT_EQ(w.exit_code, 0) << w.err;
  auto r = run({"--read", path});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json dump = json::parse(r.out);
  EXPECT_EQ(dump["version"], 1);

  auto s = python({kData + "/../oracle_summary.py", path});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  json oracle = json::parse(s.out)["mobs"];
  for (auto& m : oracle) {
    for (const char* key : {"mobAttributes", "usage", "descriptor"}) m.erase(key);
    for (auto& sl : m["slots"]) drop_oracle_only(sl["segment"]);
  }
  // Both readers are given the same file, so a difference lies in the reading. The checks below
  // then hold the dump against what the script is known to put there.
  EXPECT_EQ(reduce_dump(dump), oracle);

  // What the writer put there, in the dump's own forms.
  const json& comp = mob_of_kind(dump, "composition");
  EXPECT_EQ(comp["name"], "oracle composition");
  std::vector<std::string> types;
  for (const auto& c : comp["slots"][0]["segment"]["components"]) types.push_back(c["type"]);
  EXPECT_EQ(types,
            (std::vector<std::string>{"filler", "sourceClip", "transition", "sourceClip", "operationGroup",
                                      "selector", "essenceGroup", "pulldown", "other"}));
  const json& c = comp["slots"][0]["segment"]["components"];
  EXPECT_EQ(c[2]["cutPoint"], 3);
  EXPECT_EQ(c[5]["selected"]["type"], "filler");
  EXPECT_EQ(c[6]["choices"].size(), 1u);
  EXPECT_EQ(c[7]["phase"], 1);
  // A segment type without a form of its own in the dump is still identified, by class id and
  // name, under the type "other".
  EXPECT_EQ(c[8]["class"], "0d010101-0101-0800-060e-2b3402060101");
  EXPECT_EQ(c[8]["className"], "CommentMarker");
  const json& params = c[4]["parameters"];
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0]["kind"], "rational");
  EXPECT_EQ(params[0]["name"], "SpeedRatio");
  EXPECT_EQ(params[1]["kind"], "varying");
  EXPECT_EQ(params[1]["points"].size(), 2u);
  EXPECT_EQ(comp["comments"][0]["value"], "hello");
  const json& source = mob_of_kind(dump, "source");
  EXPECT_EQ(source["descriptor"]["className"], "CDCIDescriptor");
  EXPECT_EQ(source["descriptor"]["picture"]["storedWidth"], 720);
  EXPECT_EQ(source["descriptor"]["locators"], json({"file:///oracle.mov"}));
}

TEST_F(AafOracleTest, ALargeTimelineCostsLittleMoreThanItsClipsAndTheLimitIsKept) {
  if (python_.empty() || IsSkipped()) return;
  // 150,000 clips on one picture track at their media's rate, every third
  // after a gap (a filler).
  constexpr int kClips = 150'000;
  json j = job(json::array({media_entry("p1", hevc(rate(25)), stereo())}),
               json::array({track("video", rate(25), json::array())}));
  std::string clips;
  std::int64_t at = 0;
  for (int i = 0; i < kClips; ++i) {
    // Every third clip, beginning with the first, moves 5 frames on and so leaves a gap: 50,000
    // fillers beside 150,000 clips, 200,000 components in all.
    at += (i % 3 == 0) ? 5 : 0;
    // Source starts repeat from 0 to 199, so with 10 frames a clip the furthest end is 209, within
    // the 240 pictures of the media.
    clips += (i ? "," : "") + clip(at, 10, "p1", i % 200).dump();
    at += 10;
  }
  std::string text = j.dump();
  const std::string empty_clips = "\"clips\":[]";
  // dump() writes no spaces, so the empty list is found in exactly this form, and the job has just
  // one track to hold it. Splicing text avoids building a tree of 150,000 clips in this process.
  text.replace(text.find(empty_clips), empty_clips.size(), "\"clips\":[" + clips + "]");
  const auto job_path = dir_ / "large.json";
  std::ofstream(job_path, std::ios::binary) << text;
  ASSERT_GT(text.size(), 10u << 20);

  // Within a limit of 64 MiB (under 450 bytes a clip, its text included),
  // and a resident peak of some tens of megabytes.
  auto done = run_measured({"--output", out_path()}, job_path, dir_.path(),
                           {"ROVUVIROD_AAF_MEMORY_LIMIT_BYTES=" + std::to_string(64u << 20)});
  ASSERT_EQ(done.exit_code, 0) << done.err;
  EXPECT_EQ(json::parse(done.out)["sources"].size(), 1u);
#if !defined(ROVUVIROD_SANITIZED)  // sanitizer builds keep their own allocator, uncharged and padded
  EXPECT_LT(done.peak_kib, 128 * 1024) << "resident peak, KiB";
#endif
  // The independent reader finds every clip and filler, the last one whole.
  auto seen = python({"-c",
                      "import aaf2, sys\n"
                      "f = aaf2.open(sys.argv[1], 'r')\n"
                      "comp = [m for m in f.content.mobs if type(m).__name__ == 'CompositionMob'][0]\n"
                      "c = comp.slots[1].segment.components\n"
                      "print(len(c), c[-1].length, c[-1].start, type(c[-4]).__name__)\n",
                      out_path()});
  ASSERT_EQ(seen.exit_code, 0) << seen.err;
  // The last clip is number 149,999 with source start 199. Clip 149,997 is divisible by 3 and has
  // a gap before it, so counting back over three clips, the fourth component from the end is a
  // filler.
  EXPECT_EQ(seen.out, "200000 10 " + std::to_string((kClips - 1) % 200) + " Filler\n");

#if !defined(ROVUVIROD_SANITIZED)
  // Below what the job needs: refused in words; the file written before stays.
  const std::string before = slurp(out_path());
  // The same job with 16 MiB in place of 64. The target already holds the first export, so this
  // also shows that running out of memory leaves an existing file whole.
  auto refused = run_measured({"--output", out_path()}, job_path, dir_.path(),
                              {"ROVUVIROD_AAF_MEMORY_LIMIT_BYTES=" + std::to_string(16u << 20)});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "rovuvirod-aaf: the job needs more memory than the limit of 16 MiB "
            "(ROVUVIROD_AAF_MEMORY_LIMIT_BYTES)\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 2);  // the job and the file
  EXPECT_TRUE(slurp(out_path()) == before);
#endif

  // Not a number, empty, below the minimum of 1048576, and negative. The job "{}" is itself
  // incomplete, so exit code 64 in place of 1 shows that the limit is checked before the job.
  for (const char* bad : {"lots", "", "1024", "-5"}) {
    auto r = run({"--output", out_path()}, "{}", {std::string("ROVUVIROD_AAF_MEMORY_LIMIT_BYTES=") + bad});
    EXPECT_EQ(r.exit_code, 64) << bad;
    EXPECT_EQ(r.err,
              "rovuvirod-aaf: ROVUVIROD_AAF_MEMORY_LIMIT_BYTES must be a whole number of bytes, at least "
              "1048576\n");
  }
}

// Runs the README's commands in a shell exactly as printed, with its job saved as job.json in the
// working folder, so the documentation cannot drift from what the tool accepts.
TEST_F(AafOracleTest, TheReadmeWorkedJobRunsAsWrittenAndAnIndependentReaderReadsIt) {
  if (python_.empty() || IsSkipped()) return;
  const ReadmeAaf readme = readme_aaf();
  ASSERT_EQ(readme.commands.size(), 2u);
  std::ofstream(dir_ / "job.json", std::ios::binary) << readme.job;
  const std::string tool_dir = std::filesystem::path(kTool).parent_path().string();
  std::vector<std::string> outputs;
  // The order matters: the first command writes the file that the second reads. ASSERT stops at
  // the first failure, since the outputs are then used by index.
  for (const auto& command : readme.commands) {
    ts::ProcessOptions options;
    options.cwd = dir_.path().string();
    // The commands name the tool without a path. Its folder goes in front of the inherited PATH,
    // so the built program is found before an installed one.
    options.env = {"PATH=" + tool_dir + ":" + std::getenv("PATH")};
    auto r = ts::run_process({"/bin/sh", "-c", command}, options);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->exit_code, 0) << command << "\n" << r->err;
    outputs.push_back(r->out);
  }
  const json result = json::parse(outputs[0]);
  ASSERT_EQ(result["sources"].size(), 2u);
  EXPECT_EQ(result["sources"][0]["poolId"], "A001");
  EXPECT_EQ(result["sources"][0]["fileSourceIds"].size(), 2u);  // picture and sound
  // The first source has picture and sound: import, two file sources and master, 4 mobs. The
  // second has one kind of essence and so 3, and the composition makes 8.
  EXPECT_EQ(json::parse(outputs[1])["mobs"].size(), 8u);

  auto r = python({kData + "/../oracle_summary.py", (dir_ / "edit.aaf").string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json mobs = json::parse(r.out)["mobs"];
  ASSERT_EQ(mobs.size(), 8u);
  const json& comp = mobs.back();
  EXPECT_EQ(comp["kind"], "composition");
  EXPECT_EQ(comp["name"], "Scene 12 assembly");
  ASSERT_EQ(comp["slots"].size(), 4u);  // timecode, V1, and A1 for each of its two channels
  EXPECT_EQ(comp["slots"][1]["name"], "V1");
  const json& a1 = comp["slots"][2]["segment"]["components"];
  ASSERT_EQ(a1.size(), 2u);
  EXPECT_EQ(a1[0]["operationName"], "Audio Gain");
  // A gain of one point is a single value, here 1/2, while the next clip's gain has two points and
  // becomes a list.
  EXPECT_EQ(a1[0]["parameters"][0]["value"], json({{"den", 2}, {"num", 1}}));
  EXPECT_EQ(a1[1]["operationName"], "Audio Gain");
  EXPECT_EQ(a1[1]["parameters"][0]["points"].size(), 2u);
  // The room tone has one channel: the second channel's slot holds a filler there.
  EXPECT_EQ(comp["slots"][3]["segment"]["components"][1]["type"], "filler");
  // mobs[0] is the import mob of the first pool entry, and the comment made from "vr" is the last
  // one on it.
  EXPECT_EQ(mobs[0]["comments"].back(), json({"VR", "equirectangular"}));
}

}  // namespace
}  // namespace rovuvirod::aaf
