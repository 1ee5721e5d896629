// Runs the real rovuvirod-scene: slot mode through shell redirections, path
// mode through a root, and the command line and job refusals, comparing
// standard output and standard error byte for byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "program_test_util.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene {
namespace {

namespace fs = std::filesystem;
using test_support::ProcessOptions;
using test_support::ProcessResult;
using test_support::TempDir;
using namespace program_test;

// The source tree, set by a build definition; PathMode copies its sample cube from here.
const fs::path kRoot = ROVUVIROD_SOURCE_ROOT;
// Expected first line of standard error whenever a job is read. JobRefusals finds it ahead of
// errors in the job text itself, so it is printed before the job is parsed; `--version` and
// `--help` print no such line. kRunStart is built from this string, so it has to stay defined
// above it.
const std::string kConfined =
    "confinement linux held [pdeathsig no_core not_dumpable no_new_privs seccomp]\n";
// Standard error up to the run, once the job has been parsed.
#if defined(ROVUVIROD_SANITIZED)
const std::string kRunStart =
    kConfined + "confinement memory limit not applied: RLIMIT_DATA is off in sanitizer builds\n";
#else
// Nothing follows the confinement line in an ordinary build. Tests of jobs that parse compare
// against kRunStart, those of jobs refused earlier against kConfined, and so both kinds hold in
// either build.
const std::string kRunStart = kConfined;
#endif
// Compared as a whole line, so a new family, a different order of families or another version
// number has to be repeated here.
const std::string kVersion =
    R"({"build":"rovuvirod-scene 0.1.0","confined":true,"families":["gltf","fbx","obj","usd","stl","ply","splat","ksplat","spz"],"recipe":1})"
    "\n";

// Starts the program directly, without a shell, so no slots are redirected. `stdin_bytes` replaces
// whatever `options` already held for standard input. If the launch fails, the expectation records
// it and a default ProcessResult comes back, so the caller's own checks still run.
ProcessResult run(const std::vector<std::string>& args, const std::string& stdin_bytes,
                  ProcessOptions options = {}) {
  std::vector<std::string> argv = {kProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  options.stdin_bytes = stdin_bytes;
  auto result = test_support::run_process(argv, options);
  EXPECT_TRUE(result) << result.error().message;
  return result ? *result : ProcessResult{};
}

// Runs the program under /bin/sh with the given redirections, in `dir`.
ProcessResult run_shell(const TempDir& dir, const std::string& redirections,
                        const nlohmann::ordered_json& job) {
  write_file(dir / "job.json", job.dump());
  ProcessOptions options;
  options.cwd = dir.path().string();
  // `exec` replaces the shell, so the exit status and signal are the program's own. The shell
  // applies redirections from left to right and `<job.json` comes last: a case's `3</dev/stdin`
  // therefore gets the standard input the shell was started with, not the job file. Relative names
  // in the redirections resolve in `dir` through `cwd`.
  auto result = test_support::run_process(
      {"/bin/sh", "-c", "exec " + kProgram + " " + redirections + " <job.json"}, options);
  EXPECT_TRUE(result);
  return result ? *result : ProcessResult{};
}

// The report line with its measured numbers (durations, memory peaks) as N.
std::string without_measures(const std::string& line) {
  // The key is captured and put back by `$1`, so only the number is lost: `"ms":1.5e-3` becomes
  // `"ms":N`. The match ends at the comma or brace after the number, which keeps the report's
  // structure comparable.
  static const std::regex measures(R"re(("ms"|"peakBytes"):[0-9.e+-]+)re");
  return std::regex_replace(line, measures, "$1:N");
}

// The report for the 11-byte file "not a mesh\n", after without_measures. It is shorter than the
// 84 bytes that a binary STL of no facets takes, and it is not ASCII STL either. Slot mode and
// path mode are both held to this text.
const std::string kDeclinedStl =
    R"({"version":1,"outcome":"declined","family":"stl","reason":"unsupported_container",)"
    R"("detail":"not a recognized STL: neither 84 + 50·N bytes nor ASCII",)"
    R"("timings":{"peakBytes":N,"phases":[{"phase":"read","ms":N,"peakBytes":N},{"phase":"decode","ms":N,"peakBytes":N}]}})"
    "\n";
// Decode reports 1.00 even though it declines the file, so these four lines also go with exit
// status 2.
const std::string kReadAndDecode =
    "progress read 0.00\nprogress read 1.00\nprogress decode 0.00\nprogress decode 1.00\n";

TEST(Program, CommandLine) {
  // `--version` is accepted only alone and in this exact case. Refusals echo the arguments as a
  // quoted list, with quotes, backslashes and tabs escaped. The expected standard error has no
  // confinement line, so arguments are refused before the process confines itself.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, kVersion, ""},
      {{"--version", "--version"}, 4, "", "usage: unknown arguments [\"--version\", \"--version\"]\n"},
      {{"--VERSION"}, 4, "", "usage: unknown arguments [\"--VERSION\"]\n"},
      {{"--help", "--version"}, 4, "", "usage: unknown arguments [\"--help\", \"--version\"]\n"},
      {{"a\"b\\c\td"}, 4, "", "usage: unknown arguments [\"a\\\"b\\\\c\\td\"]\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run(c.args, "");
    // The first argument labels a failure, so each case needs at least one.
    EXPECT_EQ(r.exit_code, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
}

// Help is for a person: it says how the program is started by hand, and
// neither confines the process nor waits for a job.
TEST(Program, HelpSaysHowToStartIt) {
  ProcessResult r = run({"--help"}, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  // Only these fragments are pinned; the rest of the help text can change without failing the
  // test.
  for (std::string_view part :
       {"rovuvirod-scene: converts one scene", "rovuvirod-scene 3<chair.gltf 4>chair.glb",
        "\"memoryLimitBytes\"", "Exit status:", "  4 "})
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
}

TEST(Program, JobRefusals) {
  TempDir home;
  // Takes the valid slot job, lets `edit` change it in place and returns the text, so a case
  // differs from a working job only by its edit.
  auto job = [](auto edit) {
    auto j = slot_job();
    edit(j);
    return j.dump();
  };
  // The "too long" input is 1048577 spaces, one byte over the limit; it gets the length message
  // rather than a parse error, so length is checked first. Cases ending in '*' come from the
  // parser, whose exact wording is not pinned.
  struct Case {
    const char* name;
    std::string stdin_bytes;
    std::string err;  // after the confinement line; a trailing '*' matches any rest of the line
  } cases[] = {
      {"recipe", job([](auto& j) { j["recipe"] = 2; }), "usage: recipe 2 is not 1\n"},
      {"rule", job([](auto& j) { j["root"] = ""; }), "usage: root is for path mode only\n"},
      {"too long", std::string(1048577, ' '), "usage: job exceeds 1048576 bytes\n"},
      {"confined", R"({"confined":true})",
       "usage: confinement claimed, but a path open succeeded: " + home.path().string() + "\n"},
      {"empty", "", "usage: job: *"},
      {"trailing", job([](auto&) {}) + " x", "usage: job: *"},
      {"unknown key", job([](auto& j) { j["Emit"] = "render"; }), "usage: job: *"},
  };
  ProcessOptions options;
  // The "confined" case expects the message to name this folder, so HOME must point to one that
  // exists and can be opened.
  options.env = {"HOME=" + home.path().string()};
  for (const auto& c : cases) {
    ProcessResult r = run({}, c.stdin_bytes, options);
    EXPECT_EQ(r.exit_code, 4) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    std::string want = kConfined + c.err;
    // For a wildcard case the '*' is dropped and the remainder compared as a prefix; the position
    // text must then appear somewhere after it. An output shorter than the prefix simply compares
    // unequal.
    if (want.back() == '*') {
      want.pop_back();
      EXPECT_EQ(r.err.substr(0, want.size()), want) << c.name;
      EXPECT_NE(r.err.find(" at line 1 column "), std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, want) << c.name;
    }
  }
}

TEST(Program, JobOfExactlyTheLimitIsRead) {
  std::string text = slot_job().dump();
  // Trailing spaces are valid after a JSON value, so the padding changes only the length. With the
  // 1048577-byte case in JobRefusals this pins both sides of the limit.
  text.resize(1048576, ' ');
  ProcessResult r = run({}, text);
  // Read and parsed: the run starts and finds the output slot closed.
  EXPECT_EQ(r.exit_code, 4);
  // run opens neither slot, and the refusal names the output.
  EXPECT_EQ(r.err, kRunStart + "usage: output: handle 0x4 is not open (error 9)\n");
}

TEST(Program, SlotMode) {
  TempDir dir;
  write_file(dir / "a.stl", "not a mesh\n");
  write_file(dir / "out.glb", "stale output");
  fs::create_directory(dir / "folder");
  const std::string wrong_access = "(Bad file descriptor (os error 9))";
  // The cases share a.stl, so none may open it with a plain `>`, which would empty it. `3>>` gives
  // a write-only handle and `4<>` a read-write one, and both leave the contents in place for later
  // cases and for the check after the loop.
  struct Case {
    const char* name;
    std::string redirections;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"converted as far as it goes", "3<a.stl 4>out.glb", 2, kDeclinedStl, kRunStart + kReadAndDecode},
      {"standard output closed", "3<a.stl 4>out.glb >&-", 2, "", kRunStart + kReadAndDecode},
      {"standard error closed", "3<a.stl 4>out.glb 2>&-", 101, "", ""},
      {"output read-only", "3<a.stl 4<a.stl", 4, "",
       kRunStart + "usage: output: handle 0x4 has the wrong access " + wrong_access + "\n"},
      {"source write-only", "3>>a.stl 4>out.glb", 4, "",
       kRunStart + "usage: source: handle 0x3 has the wrong access " + wrong_access + "\n"},
      {"source a directory", "3<folder 4>out.glb", 4, "",
       kRunStart + "usage: source: handle 0x3 is a directory\n"},
      {"source closed", "3<&- 4>out.glb", 4, "",
       kRunStart + "usage: source: handle 0x3 is not open (error 9)\n"},
      {"source a pipe", "3</dev/stdin 4>out.glb", 4, "",
       kRunStart + "usage: source: handle 0x3 is not a disk file\n"},
      {"output a pipe", "3<a.stl 4>&1", 4, "", kRunStart + "usage: output: handle 0x4 is not a disk file\n"},
      {"output the source", "3<a.stl 4<>a.stl", 4, "",
       kRunStart + "usage: output: handle 0x4 is the same file as the source (handle 0x3)\n"},
  };
  for (const auto& c : cases) {
    ProcessResult r = run_shell(dir, c.redirections, slot_job());
    EXPECT_EQ(r.exit_code, c.status) << c.name;
    // Only the report carries measured numbers; standard error is compared as it stands.
    EXPECT_EQ(without_measures(r.out), c.out) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  EXPECT_EQ(fs::file_size(dir / "out.glb"), 0u);  // accepted, truncated, never written
  // An output that is one of the inputs is refused before it is emptied.
  EXPECT_EQ(read_file(dir / "a.stl"), "not a mesh\n");
  auto with_texture = slot_job();
  // The outer braces make an array that holds one dependency object.
  with_texture["dependencies"] = {{{"slot", 5}, {"role", "texture"}, {"reference", "maps/t.png"}}};
  write_file(dir / "t.png", "texture bytes");
  // `4<>t.png` opens the file for writing without emptying it, so its bytes are intact when the
  // program starts and any loss would be the program's doing.
  ProcessResult texture = run_shell(dir, "3<a.stl 4<>t.png 5<t.png", with_texture);
  EXPECT_EQ(texture.exit_code, 4);
  EXPECT_EQ(texture.err,
            kRunStart + "usage: output: handle 0x4 is the same file as dependency maps/t.png (handle 0x5)\n");
  EXPECT_EQ(read_file(dir / "t.png"), "texture bytes");

  // The job's family decides here, not the bytes of a.stl. Although kVersion does not list
  // "alembic", the job gets a declined report and status 2 rather than a usage refusal with status
  // 4.
  ProcessResult alembic = run_shell(dir, "3<a.stl 4>out.glb", slot_job("alembic"));
  EXPECT_EQ(alembic.exit_code, 2);
  EXPECT_NE(
      alembic.out.find(
          R"("family":"alembic","reason":"unsupported_container","detail":"Alembic and OpenVDB are not converted")"),
      std::string::npos)
      << alembic.out;
}

TEST(Program, PathMode) {
  TempDir dir;
  fs::path root = dir / "root";
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "alias");
  write_file(root / "a.stl", "not a mesh\n");
  write_file(dir / "outside.stl", "solid b\nendsolid b\n");
  // Raises the link count of a.stl to 2, which the "hard link" case needs. The name is removed
  // again further down, before a.stl is used as an acceptable source.
  fs::create_hard_link(root / "a.stl", root / "second-name.stl");

  // Turns the slot job into a path job. `planned` reads the source's identity at this moment, so
  // the file must already exist and must not change before the run. The name stays "a.stl"
  // whichever file is passed.
  auto job = [&](const fs::path& source, const fs::path& output) {
    auto j = slot_job();
    j["source"] = {{"path", source.string()}, {"expect", planned(source)}, {"name", "a.stl"}};
    j["output"] = {{"path", output.string()}};
    j["root"] = root.string();
    return j;
  };
  // `real/..` leads back to the root and the second `..` to its parent, where outside.stl exists.
  // The refusal is thus about where the file lies, not about a missing file.
  fs::path outside = root / "real/../../outside.stl";
  // The last case also has the outside source, yet the error names the output, which shows that
  // the output is opened first.
  struct Case {
    const char* name;
    nlohmann::ordered_json job;
    int status;
    std::string err_tail;
  } cases[] = {
      {"hard link", job(root / "a.stl", root / "o1.glb"), 4,
       "usage: source: " + (root / "a.stl").string() + " has 2 links\n"},
      {"dot dot", job(outside, root / "o2.glb"), 4,
       "usage: source: " + outside.string() + " resolves outside the root\n"},
      {"output through a link", job(outside, root / "alias/o3.glb"), 4,
       "usage: output: Too many levels of symbolic links (os error 40)\n"},
  };
  for (const auto& c : cases) {
    write_file(dir / "job.json", c.job.dump());
    ProcessOptions options;
    auto r = test_support::run_process(
        {"/bin/sh", "-c", "exec " + kProgram + " <" + (dir / "job.json").string()}, options);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, c.status) << c.name;
    EXPECT_EQ(r->out, "") << c.name;
    EXPECT_EQ(r->err, kRunStart + c.err_tail) << c.name;
  }
  EXPECT_EQ(fs::file_size(root / "o1.glb"), 0u);  // the output is created before the source is checked
  // The refused output was not created behind the link either.
  EXPECT_FALSE(fs::exists(root / "real/o3.glb"));

  // A relative output path is named against the working folder, which the
  // program takes before it confines itself.
  fs::copy_file(kRoot / "scene/samples/cube.stl", root / "cube.stl");
  // The second name contains `..` but stays inside the root, so it is accepted, unlike the outside
  // source above.
  for (const std::string output : {"rel.glb", "real/../rel2.glb"}) {
    auto relative = job(root / "cube.stl", output);
    write_file(dir / "job.json", relative.dump());
    ProcessOptions in_root;
    // Relative outputs land in the root because the program starts there; job.json lies one level
    // up and is therefore passed by its full path.
    in_root.cwd = root.string();
    auto converted = test_support::run_process(
        {"/bin/sh", "-c", "exec " + kProgram + " <" + (dir / "job.json").string()}, in_root);
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->exit_code, 0) << output << ": " << converted->err;
    // "glTF" is the magic that opens a binary glTF file.
    EXPECT_EQ(read_file(root / output).substr(0, 4), "glTF") << output;
  }

  // Brings a.stl back to one link, without which the next run would end with the "has 2 links"
  // refusal.
  fs::remove(root / "second-name.stl");
  write_file(dir / "job.json", job(root / "a.stl", root / "o4.glb").dump());
  auto r =
      test_support::run_process({"/bin/sh", "-c", "exec " + kProgram + " <" + (dir / "job.json").string()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 2);
  EXPECT_EQ(without_measures(r->out), kDeclinedStl);
  EXPECT_EQ(r->err, kRunStart + kReadAndDecode);
}

// A limit that refuses the run's first allocation declines the job as
// oversized, with its report, instead of ending the process.
TEST(Program, MemoryCeilingDeclinesTheJob) {
#if defined(ROVUVIROD_SANITIZED)
  GTEST_SKIP() << "malloc is not interposed in sanitizer builds";
#endif
  TempDir dir;
  write_file(dir / "a.stl", "not a mesh\n");
  auto j = slot_job();
  j["memoryLimitBytes"] = 1;
  ProcessResult r = run_shell(dir, "3<a.stl 4>out.glb", j);
  // No signal together with status 2 tells a reported decline from a process that died on the
  // failed allocation.
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 2);
  // With exceptions off, unparsable output gives a discarded value, which fails the object check
  // and prints the raw text. The defaults in `value` likewise turn a missing key into a failed
  // comparison.
  const auto report = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(report.is_object()) << r.out;
  EXPECT_EQ(report.value("outcome", ""), "declined");
  EXPECT_EQ(report.value("reason", ""), "oversized");
  EXPECT_EQ(r.err.substr(0, kConfined.size()), kConfined);
  EXPECT_NE(r.err.find("rovuvirod-scene: memory soft ceiling refused an allocation\n"), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace rovuvirod::scene
