// The driver's order, phase records and file-budget loop, with a scripted
// stand-in for the scene phases.
#include "lib/driver.h"

// Scripts name only the fields they change.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/scene_phases.h"
#include "report/report_build.h"
#include "rovuvirod/testing/temp_dir.h"

namespace rovuvirod::scene::lib {
namespace {

namespace fs = std::filesystem;
using job::JobFailure;
using job::JobStatus;

// The defaults describe a plain mesh job: no splats, no images, ten triangles and a 100-byte GLB.
// The tests fill it with designated initializers, which C++ accepts only in declaration order, so
// moving a field can stop a test from compiling.
struct Script {
  bool splats = false;
  std::size_t sh_sets = 1;  // coefficient sets of every cloud
  bool images = false;
  // With no splats, zero here makes the driver classify the scene as points instead of a mesh.
  uint64_t triangles = 10;
  // Called by each encode with the halvings of the latest texture pass and the coefficient sets
  // still left, so a script can let the file shrink as the driver gives up quality.
  std::function<std::size_t(unsigned halvings, std::size_t sh_sets)> glb_size = [](unsigned, std::size_t) {
    return 100;
  };
  // Takes effect only for a name that the scene passes to step(). Phases such as "read" and
  // "write" run outside the scene and cannot be failed this way.
  std::string fail_in;    // the phase that fails, if any
  std::string refuse_in;  // the phase whose memory the ceiling refuses, if any
  std::function<void(job::ConversionContext&)> on_textures = [](job::ConversionContext&) {};
};

// What the scene saw; outlives the scene, which the driver owns.
struct Record {
  // One entry per texture pass. encode() reads the last one, so a texture pass has to come before
  // every encode.
  std::vector<unsigned> halvings_seen;
  std::vector<nlohmann::json> carried;
  // Stays empty unless the driver runs the projection phase.
  std::optional<uint64_t> projection_budget;
  int copies_kept = 0;
  int copies_restored = 0;
  // Bytes allocated just before the scripted refusal, which the test needs to rebuild the exact
  // error text.
  uint64_t in_use_when_refused = 0;
};

// Does no scene work: each phase notes its arguments in the Record and returns what the Script
// asks for. The only scripted value that changes during a run is sh_sets, which truncate_sh()
// lowers and encode() and first_sh_degree() read back.
class ScriptedScene : public SceneWork {
 public:
  ScriptedScene(Script script, Record& record) : s_(std::move(script)), r_(record) {}

  // Common ending of the scripted phases. A refusal is tested before a failure, and the bytes in
  // use are read before allocation_refused() is called, because the expected message quotes that
  // figure. The 4096 comes back there as "4096 more refused".
  JobStatus step(const char* phase) {
    if (s_.refuse_in == phase) {
      r_.in_use_when_refused = CeilingAllocator::allocated();
      allocation_refused(4096);
    }
    if (s_.fail_in == phase) return job::fail(JobFailure::corrupt(std::string(phase) + " failed"));
    return {};
  }
  JobStatus normalize(job::ConversionContext&, const job::Job&) override { return step("normalize"); }
  void record_normalized(job::ConversionContext& ctx) override { ctx.stats_before = job::SceneStats{}; }
  JobStatus present(job::ConversionContext&, const job::Job&) override { return step("present"); }
  JobStatus reduce(job::ConversionContext&, const job::Job&) override { return step("reduce"); }
  bool has_splat_clouds() const override { return s_.splats; }
  uint64_t drawn_triangles() const override { return s_.triangles; }
  std::optional<bool> splat_anti_aliased() const override {
    return s_.splats ? std::optional(true) : std::nullopt;
  }
  // The budget is stored before step(), so it is on record even when this phase is scripted to
  // fail.
  JobStatus sh_projection(job::ConversionContext&, const job::Job&, uint64_t budget) override {
    r_.projection_budget = budget;
    return step("sh_projection");
  }
  void keep_texture_copies() override { ++r_.copies_kept; }
  void restore_texture_copies() override { ++r_.copies_restored; }
  bool has_images() const override { return s_.images; }
  // The halvings are stored first because the following encode() sizes its output by them. The
  // script's hook runs before step(), so it can fill the context even in a pass that then fails.
  JobStatus textures(job::ConversionContext& ctx, const job::Job&, unsigned halvings) override {
    r_.halvings_seen.push_back(halvings);
    // Adds one outcome per pass without clearing the list. After several passes a single entry
    // remains only if the driver drops those of the earlier attempts.
    ctx.texture_outcomes.push_back({"t.png", std::nullopt, {}, {}, {}, false});
    s_.on_textures(ctx);
    return step("textures");
  }
  // The value 7 is a marker that the tests look for in stats_after and in the carried report.
  job::SceneStats statistics() const override {
    job::SceneStats stats;
    stats.draw_calls = 7;
    return stats;
  }
  // The carried value is stored before step(), so a failing encode is counted too. The result is
  // filler of the scripted size, enough for the driver to compare with its budget and write out.
  job::JobResult<std::vector<uint8_t>> encode(job::Recipe, const nlohmann::json& carried_value) override {
    r_.carried.push_back(carried_value);
    ROVU_TRY(step("encode"));
    return std::vector<uint8_t>(s_.glb_size(r_.halvings_seen.back(), s_.sh_sets), 'g');
  }
  // A cloud of degree d has (d + 1) squared coefficient sets, hence the thresholds 16, 9 and 4.
  // Starting from 16 sets the degree is 3, and truncating to 9 makes it 2. Degree 0 gives no
  // value, which tells the driver that nothing is left to lower.
  std::optional<uint32_t> first_sh_degree() const override {
    uint32_t degree = s_.sh_sets >= 16 ? 3 : s_.sh_sets >= 9 ? 2 : s_.sh_sets >= 4 ? 1 : 0;
    if (!s_.splats || degree == 0) return std::nullopt;
    return degree;
  }
  // The minimum means that sets can only be dropped, never added back.
  void truncate_sh(std::size_t sets) override { s_.sh_sets = std::min(s_.sh_sets, sets); }

 private:
  Script s_;
  Record& r_;
};

// Gives each test its own directory, a small STL source and a job that points to it. Tests adjust
// job_ and then call run(). ctx_ and record_ keep growing over several runs in one test, so a test
// that runs twice resets what it checks.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path().string();
    // The temporary stream closes at the end of this statement, so the stat below sees the final
    // size and time. The text is 8 + 11 = 19 bytes, the figure the tests expect.
    std::ofstream(dir_ / "a.stl") << "solid a\nendsolid a\n";
    struct stat st {};
    ::stat((dir_ / "a.stl").c_str(), &st);
    job_.family = job::Family::stl;
    // The planned identity is device, inode, size and modification time in nanoseconds, taken from
    // the file just written. A test that changes the file afterwards must refresh size and time,
    // as SourceSizeLimits does.
    job_.source = {
        std::nullopt, (dir_ / "a.stl").string(),
        job::PlannedIdentity{std::to_string(st.st_dev), std::to_string(st.st_ino),
                             static_cast<uint64_t>(st.st_size),
                             std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec)},
        "a.stl"};
    job_.output = {std::nullopt, (dir_ / "out.glb").string()};
    job_.root = root_;
    // Effectively no memory limit; tests about the limit set their own.
    job_.memory_limit_bytes = UINT64_MAX;
  }
  // The ceiling is set through a static call and is not part of the fixture, so one left in place
  // would carry over into the next test of the process.
  void TearDown() override { CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling); }

  // Runs the driver with a decode phase that checks how the source is handed over and then returns
  // the scripted scene. Standard error is captured around the call, which is how progress_ gets
  // the progress lines.
  JobStatus run(Script script) {
    const DecodePhase decode = [&, script](
                                   job::ConversionContext&, const job::Job&, SharedBytes source,
                                   fdio::DependencyIndex& files) -> job::JobResult<std::unique_ptr<SceneWork>> {
      source_size = source->size();
      // Counted while the parameter is the only reference held here, so 1 means that the driver
      // kept none.
      source_owners = source.use_count();
      const std::span<const uint8_t> first = source->bytes();
      // Copied before the reset below, which may free the bytes and leave `first` dangling. The
      // copy is what the second read is compared with.
      const std::vector<uint8_t> kept(first.begin(), first.end());
      source.reset();
      auto again = files.reread_source();
      source_read_again = again && std::ranges::equal((*again)->bytes(), kept);
      return std::make_unique<ScriptedScene>(script, record_);
    };
    testing::internal::CaptureStderr();
    JobStatus status =
        run_job(job_, ctx_, decode, [](std::vector<int>) { return std::optional<std::string>(); });
    progress_ = testing::internal::GetCapturedStderr();
    return status;
  }

  // Names in the order they ran, with repeats: each further budget attempt adds its own entries.
  std::vector<std::string> phase_names() const {
    std::vector<std::string> names;
    for (const auto& p : ctx_.phases) names.push_back(p.phase);
    return names;
  }
  // Dereferences every detail, so it suits only runs whose notes all have one.
  std::vector<std::string> note_details() const {
    std::vector<std::string> details;
    for (const auto& n : ctx_.notes) details.push_back(*n.detail);
    return details;
  }

  test_support::TempDir dir_;
  std::string root_;
  job::Job job_;
  job::ConversionContext ctx_;
  Record record_;
  // This and the two fields below are set in the decode phase and keep these values if a run stops
  // before it.
  std::size_t source_size = 0;
  long source_owners = 0;
  bool source_read_again = false;
  std::string progress_;
};

using Names = std::vector<std::string>;

// The reader alone owns the source's bytes, and may free them and read the
// source again.
TEST_F(DriverTest, TheDecodePhaseOwnsTheSourceBytes) {
  ASSERT_TRUE(run({.glb_size = [](unsigned, std::size_t) { return 1u << 20; }}));
  EXPECT_EQ(source_owners, 1);
  EXPECT_TRUE(source_read_again);
}

TEST_F(DriverTest, OneAttemptWithoutFileBudget) {
  ASSERT_TRUE(run({.glb_size = [](unsigned, std::size_t) { return 1u << 20; }}));
  EXPECT_EQ(phase_names(),
            (Names{"read", "decode", "normalize", "present", "reduce", "textures", "encode", "write"}));
  // The 19 bytes that SetUp() wrote.
  EXPECT_EQ(source_size, 19u);
  EXPECT_EQ(fs::file_size(dir_ / "out.glb"), 1u << 20);
  // No splats but ten triangles.
  EXPECT_EQ(ctx_.kind, job::SceneKind::mesh);
  EXPECT_EQ(ctx_.stats_after->draw_calls, 7u);
  ASSERT_EQ(record_.carried.size(), 1u);
  EXPECT_EQ(record_.carried[0]["outcome"], "ok");
  EXPECT_EQ(record_.carried[0]["counts"]["after"]["drawCalls"], 7u);
  // The peak is a running maximum, so it may stay level from one phase to the next but never fall.
  for (std::size_t i = 1; i < ctx_.phases.size(); ++i)
    EXPECT_GE(ctx_.phases[i].peak_bytes, ctx_.phases[i - 1].peak_bytes);
  std::string lines;
  for (const auto& name : phase_names()) lines += "progress " + name + " 0.00\nprogress " + name + " 1.00\n";
  // Compares the whole captured text, so any other output on standard error would fail the test as
  // well.
  EXPECT_EQ(progress_, lines);
}

TEST_F(DriverTest, HalvesTexturesThenDeclines) {
  // The two figures are separate budgets. This mesh job is held to the first, since 2000 bytes fit
  // 5000 but not 1000; the splat job in the next test is held to the second.
  job_.budgets.file_bytes = job::FileBytes{1000, 5000};
  JobStatus status = run({.images = true, .glb_size = [](unsigned, std::size_t) { return 2000; }});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            JobFailure::declined(job::RefusalReason::oversized,
                                 "output of 2000 bytes exceeds the 1000-byte budget after every reduction"));
  // The phases up to reduce run once and only textures and encode repeat. No "write" follows,
  // because none of the four attempts fits.
  EXPECT_EQ(phase_names(), (Names{"read", "decode", "normalize", "present", "reduce", "textures", "encode",
                                  "textures", "encode", "textures", "encode", "textures", "encode"}));
  EXPECT_EQ(record_.halvings_seen, (std::vector<unsigned>{0, 1, 2, 3}));
  // The copies are kept once and restored before each of the three retries, so every halving
  // starts from the original textures and not from the last reduced ones.
  EXPECT_EQ(record_.copies_kept, 1);
  EXPECT_EQ(record_.copies_restored, 3);
  EXPECT_EQ(note_details(), (Names{"texture edges halved 1\u00d7 to meet the file budget",
                                   "texture edges halved 2\u00d7 to meet the file budget",
                                   "texture edges halved 3\u00d7 to meet the file budget"}));
  EXPECT_EQ(ctx_.texture_outcomes.size(), 1u);  // the last attempt's only
  // file_size throws for a missing file, so this also shows that the output exists and was left
  // empty.
  EXPECT_EQ(fs::file_size(dir_ / "out.glb"), 0u);
}

TEST_F(DriverTest, LowersShDegreeBeforeHalving) {
  job_.budgets.file_bytes = job::FileBytes{1, 1000};
  // Fits once the clouds are at degree 0 and the textures were halved once.
  Script script{
      .splats = true, .sh_sets = 16, .images = true, .glb_size = [](unsigned halvings, std::size_t sets) {
        // Sets go 16, 9, 4, 1 with no halving, and each attempt gives 2000 bytes. The fifth, at
        // one set and one halving, gives 1000 and fits.
        return sets > 1 || halvings == 0 ? 2000 : 1000;
      }};
  ASSERT_TRUE(run(script));
  EXPECT_EQ(record_.projection_budget, 1000u);
  EXPECT_EQ(ctx_.kind, job::SceneKind::splat);
  EXPECT_EQ(ctx_.anti_aliased, true);
  EXPECT_EQ(note_details(), (Names{"SH degree 3 reduced to 2: the encoded file was over its budget",
                                   "SH degree 2 reduced to 1: the encoded file was over its budget",
                                   "SH degree 1 reduced to 0: the encoded file was over its budget",
                                   "texture edges halved 1\u00d7 to meet the file budget"}));
  // Lowering the degree also repeats the texture pass, with the halvings still at 0.
  EXPECT_EQ(record_.halvings_seen, (std::vector<unsigned>{0, 0, 0, 0, 1}));
  EXPECT_EQ(fs::file_size(dir_ / "out.glb"), 1000u);  // exactly the budget is written
  EXPECT_EQ(phase_names()[5], "sh_projection");
}

TEST_F(DriverTest, FailingPhaseStopsTheRun) {
  JobStatus status = run({.fail_in = "normalize"});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), JobFailure::corrupt("normalize failed"));
  // The failing phase has its own record; nothing after it runs.
  EXPECT_EQ(phase_names(), (Names{"read", "decode", "normalize"}));
  EXPECT_NE(progress_.find("progress normalize 1.00\n"), std::string::npos);
  EXPECT_EQ(fs::file_size(dir_ / "out.glb"), 0u);
}

// A refused allocation in any phase declines the job instead of ending the
// process, and the phase still leaves its record and its last progress line.
// The detail names the phase's working memory and the limit it reached, not
// the list of the block refused, which is seldom what was large.
TEST_F(DriverTest, RefusalInAPhaseDeclinesTheJob) {
  for (const char* phase : {"normalize", "present", "sh_projection", "textures", "encode"}) {
    // Each pass starts from an empty context and without the previous output, or phase_names()
    // would mix the records of several runs.
    ctx_ = job::ConversionContext();
    fs::remove(dir_ / "out.glb");
    // The projection phase needs both a file budget and splats. The default GLB of 100 bytes fits
    // the budget, so the first attempt reaches encode.
    job_.budgets.file_bytes = job::FileBytes{1000, 1000};
    // A limit of 1 GiB gives the message a concrete figure, 1073741824, far above what the
    // scripted scene uses.
    job_.memory_limit_bytes = std::uint64_t{1} << 30;
    JobStatus status = run({.splats = true, .refuse_in = phase});
    ASSERT_FALSE(status) << phase;
    EXPECT_EQ(status.error(),
              JobFailure::declined(job::RefusalReason::oversized,
                                   fmt::format("{} working memory exceeds the {}-byte memory limit ({} bytes "
                                               "in use, 4096 more refused)",
                                               phase, job_.memory_limit_bytes, record_.in_use_when_refused)))
        << phase << ": " << status.error().text;
    EXPECT_EQ(phase_names().back(), phase);
    EXPECT_NE(progress_.find(std::string("progress ") + phase + " 1.00\n"), std::string::npos) << phase;
  }
}

TEST_F(DriverTest, PointsSceneAndReviewCarriedValue) {
  job_.emit = job::Recipe::review;
  // With neither splats nor triangles, points are what remains.
  ASSERT_TRUE(run({.triangles = 0}));
  EXPECT_EQ(ctx_.kind, job::SceneKind::points);
  ASSERT_EQ(record_.carried.size(), 1u);
  EXPECT_TRUE(record_.carried[0]["textures"].contains("missing"));
  EXPECT_FALSE(record_.carried[0]["textures"].contains("missing_omitted"));
}

// A report past its cap is cut before the GLB carries it, with room for the
// phases still to come; one that no cut can bring within it (a proxy's
// relocated textures, which no count covers) declines the job before the
// write.
TEST_F(DriverTest, ReportsPastTheirCapAreCutOrDeclinedBeforeTheWrite) {
  const std::string control(240, '\x01');  // written as 1,440 bytes
  // Each relocated entry holds three control strings, 4,320 bytes as written, and each clip one.
  // With 200 entries and 256 clips that is 864,000 + 368,640 bytes, over the 1,048,576 cap until
  // clips are cut. With 256 entries the relocated list alone takes 1,105,920, and cutting clips
  // cannot help.
  const auto carrying = [control](std::size_t relocated, std::size_t clips) {
    // Captures by value, because the hook runs long after carrying() has returned.
    return [=](job::ConversionContext& ctx) {
      auto carried = std::make_unique<job::ConvertedReport>();
      for (std::size_t i = 0; i < relocated; ++i)
        carried->textures.relocated.push_back({control, control, control});
      ctx.carried_report = std::move(carried);
      ctx.clips.assign(clips, {control, 1.0});
    };
  };
  ASSERT_TRUE(run({.on_textures = carrying(200, 256)}));
  ASSERT_EQ(record_.carried.size(), 1u);
  // The carried report must stay below the cap by the growth allowance, not merely within the cap.
  EXPECT_LE(record_.carried[0].dump().size(), job::kReportLimit - job::kReportGrowth);
  EXPECT_GT(record_.carried[0]["animation"]["clipsOmitted"], 0u);

  ctx_ = job::ConversionContext();
  fs::remove(dir_ / "out.glb");
  JobStatus status = run({.on_textures = carrying(256, 0)});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), JobFailure::declined(job::RefusalReason::oversized,
                                                 "the report exceeds 1048576 bytes with its lists cut"));
  EXPECT_EQ(fs::file_size(dir_ / "out.glb"), 0u);
}

TEST_F(DriverTest, WithoutReadersTheJobIsDeclined) {
  // The decode phase built in: the families that have no reader here.
  struct Case {
    job::Family family;
    std::string detail;
  } cases[] = {{job::Family::alembic, "Alembic and OpenVDB are not converted"},
               {job::Family::vdb, "Alembic and OpenVDB are not converted"}};
  for (const auto& c : cases) {
    // The source stays the same small STL; only the family decides which reader is asked.
    job_.family = c.family;
    job::ConversionContext ctx;
    testing::internal::CaptureStderr();
    // `decode` here is the library's own phase, not the scripted one that run() builds.
    JobStatus status =
        run_job(job_, ctx, decode, [](std::vector<int>) { return std::optional<std::string>(); });
    testing::internal::GetCapturedStderr();
    fs::remove(dir_ / "out.glb");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), JobFailure::declined(job::RefusalReason::unsupported_container, c.detail))
        << status.error().text;
    EXPECT_EQ(ctx.phases.size(), 2u);  // read, decode
  }
  // The USD reader is built in: an STL under the usd family is a damaged stage.
  job_.family = job::Family::usd;
  job::ConversionContext ctx;
  testing::internal::CaptureStderr();
  JobStatus status =
      run_job(job_, ctx, decode, [](std::vector<int>) { return std::optional<std::string>(); });
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(status);
  // Only the kind and the prefix are checked; the rest of the text is the reader's own.
  EXPECT_EQ(status.error().kind, JobFailure::Kind::corrupt);
  EXPECT_TRUE(status.error().text.starts_with("usd: ")) << status.error().text;
}

TEST_F(DriverTest, SourceSizeLimits) {
  // A sparse file one byte over 8 GiB: refused before anything is read.
  int fd = ::open((dir_ / "a.stl").c_str(), O_WRONLY);
  // Growing the file with ftruncate sets its length without writing data, so the test needs next
  // to no disk space. One byte over 8 GiB is the 8589934593 in the message.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSourceLimit + 1)), 0);
  ::close(fd);
  struct stat st {};
  ::stat((dir_ / "a.stl").c_str(), &st);
  // Size and time changed with the truncation, so the planned identity is renewed; otherwise the
  // file would no longer match its plan and the size limit would not be what is tested.
  job_.source.expect->size = static_cast<uint64_t>(st.st_size);
  job_.source.expect->mtime_ns = std::to_string(int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec);
  JobStatus status = run({});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            JobFailure::declined(job::RefusalReason::oversized, "source of 8589934593 bytes"));
  // The refusal comes before even the read phase is recorded.
  EXPECT_TRUE(ctx_.phases.empty());
}

TEST_F(DriverTest, SourceBeyondTheCeilingIsDeclined) {
  // Ten bytes above current use, so the 19-byte source cannot fit.
  job_.memory_limit_bytes = CeilingAllocator::allocated() + 10;
  JobStatus status = run({});
  // Lifted before the checks below, which allocate memory for their own strings and messages.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), JobFailure::declined(job::RefusalReason::oversized,
                                                 "source: 19 elements exceed the memory limit"));
  // Unlike an oversized file, this one gets as far as the read phase, which leaves its record.
  EXPECT_EQ(phase_names(), (Names{"read"}));
}

}  // namespace
}  // namespace rovuvirod::scene::lib
