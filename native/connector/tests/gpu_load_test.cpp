#include "gpu_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "fixture_tree.h"

namespace rovuvirod::connector {
namespace {

using namespace std::chrono_literals;
using test::FixtureTree;

std::string json(const GpuLoadSample& s) {
  char* text = gpu_load_json(s);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

struct Sample {
  const char* adapter;
  const char* engine;
  bool own;
  double fraction;
};

// The answer once past the first-sample phase.
std::string measure(std::initializer_list<Sample> samples) {
  EngineTable table;
  for (const Sample& s : samples) table.record(s.adapter, s.engine, s.own, s.fraction);
  int counter = 2;
  return json(choose_gpu_sample(aggregate_gpu_adapters(table), &counter, "unsupported"));
}

TEST(GpuLoad, ChoosesTheAdapterAndEngine) {
  // Video engines do not count.
  EXPECT_EQ(measure({{"a", "video", false, 1.0}, {"a", "render", false, 0.1}}),
            R"({"valid":true,"used":0.10000000000000001,"external":0.10000000000000001})");
  // Own load wins over a busier adapter used by others.
  EXPECT_EQ(measure({{"igpu", "render", true, 0.3}, {"dgpu", "gfx", false, 0.9}}),
            R"({"valid":true,"used":0.29999999999999999,"external":0})");
  // Without own load the adapter with the most external load.
  EXPECT_EQ(measure({{"a", "render", false, 0.2}, {"b", "render", false, 0.5}}),
            R"({"valid":true,"used":0.5,"external":0.5})");
  // Own and other sums clamp at 1; several clients add up per engine.
  EXPECT_EQ(
      measure({{"a", "compute", true, 0.4}, {"a", "compute", false, 0.5}, {"a", "compute", false, 0.2}}),
      R"({"valid":true,"used":1,"external":0.69999999999999996})");
  // An adapter with only uncounted engines is still chosen from, at zero.
  EXPECT_EQ(measure({{"a", "copy", true, 0.9}, {"a", "enc_1", false, 0.9}}),
            R"({"valid":true,"used":0,"external":0})");
}

TEST(GpuLoad, EnginesThatCount) {
  for (const char* engine : {"render", "gfx", "compute", "3D", "Compute_1"})
    EXPECT_TRUE(gpu_engine_counts(engine));
  for (const char* engine : {"video", "video-enhance", "VideoDecode", "dec", "enc", "jpeg", "copy", "dma",
                             "bcs0", "vcs1", "vecs0"})
    EXPECT_FALSE(gpu_engine_counts(engine)) << engine;
}

TEST(GpuLoad, SampleCounter) {
  EngineTable table;
  table.record("a", "render", false, 0.25);
  auto adapters = aggregate_gpu_adapters(table);
  int counter = 0;
  EXPECT_EQ(json(choose_gpu_sample(adapters, &counter, "unsupported")),
            R"({"valid":false,"used":0,"reason":"first-sample"})");
  EXPECT_EQ(json(choose_gpu_sample(adapters, &counter, "unsupported")),
            R"({"valid":true,"used":0.25,"external":0.25})");
  // No adapter resets the counter: a GPU that comes back starts over.
  EXPECT_EQ(json(choose_gpu_sample({}, &counter, "error")), R"({"valid":false,"used":0,"reason":"error"})");
  EXPECT_EQ(counter, 0);
}

TEST(GpuLoad, TableLimits) {
  EngineTable table;
  for (size_t i = 0; i < EngineTable::kMaxEntries + 5; ++i)
    table.record("adapter" + std::to_string(i % 40), "engine" + std::to_string(i), false, 0.5);
  EXPECT_EQ(table.entries().size(), EngineTable::kMaxEntries);
  EXPECT_EQ(aggregate_gpu_adapters(table).size(), 16u);
}

// A process of the fixture's /proc holding one DRM file.
void drm_process(const FixtureTree& t, int pid, int ppid, const std::string& fdinfo) {
  std::string dir = "proc/" + std::to_string(pid);
  t.put(dir + "/stat", std::to_string(pid) + " (a (b) c) S " + std::to_string(ppid) + " 1 1 0\n");
  t.link(dir + "/fd/3", "/dev/dri/renderD128");
  t.link(dir + "/fd/4", "/home/u/notes.txt");
  t.put(dir + "/fdinfo/3", "pos:\t0\nflags:\t02100002\nmnt_id:\t24\n" + fdinfo);
  t.put(dir + "/fdinfo/4", "drm-client-id:\t99\ndrm-driver:\tfake\ndrm-engine-render:\t999999999 ns\n");
}

std::string client(const char* pdev, int id, uint64_t render_ns, uint64_t video_ns) {
  return std::string("drm-driver:\ti915\ndrm-pdev:\t") + pdev + "\ndrm-client-id:\t" + std::to_string(id) +
         "\ndrm-engine-render:\t" + std::to_string(render_ns) + " ns\ndrm-engine-video:\t" +
         std::to_string(video_ns) + " ns\ndrm-engine-capacity-video:\t2\n";
}

TEST(GpuLoad, SamplerReadsDrmClientUsage) {
  FixtureTree t;
  t.put("sys/class/drm/card0/dev", "226:0\n");
  const int self = 100;
  auto step = [&](uint64_t own_ns, uint64_t child_ns, uint64_t other_ns) {
    drm_process(t, self, 1, client("0000:00:02.0", 1, own_ns, 0));
    drm_process(t, 101, self, client("0000:00:02.0", 2, child_ns, 0));
    drm_process(t, 200, 1, client("0000:03:00.0", 3, other_ns, 4 * other_ns));
  };
  step(0, 0, 0);
  GpuLoadSampler sampler(t.root(), self);
  const uint64_t s = 1'000'000'000;
  EXPECT_EQ(json(sampler.collect(1 * s)), R"({"valid":false,"used":0,"reason":"first-sample"})");  // baseline
  std::filesystem::remove_all(t.root() / "proc");
  step(s / 10, s / 10, s / 2);
  EXPECT_EQ(json(sampler.collect(2 * s)), R"({"valid":false,"used":0,"reason":"first-sample"})");
  std::filesystem::remove_all(t.root() / "proc");
  // Own (process and child) 0.25 + 0.25 of the render engine of 00:02.0 over one
  // second; another process keeps 03:00.0 busier, with video at 2 x 100 %.
  step(s / 10 + s / 4, s / 10 + s / 4, s / 2 + s * 3 / 4);
  EXPECT_EQ(json(sampler.collect(3 * s)), R"({"valid":true,"used":0.5,"external":0})");
}

TEST(GpuLoad, SamplerWithoutDevicesIsUnsupportedForGood) {
  FixtureTree t;
  t.put("proc/1/stat", "1 (init) S 0\n");
  GpuLoadSampler sampler(t.root(), 1);
  EXPECT_EQ(json(sampler.collect(1)), R"({"valid":false,"used":0,"reason":"unsupported"})");
  t.put("sys/class/drm/card0/dev", "226:0\n");
  EXPECT_EQ(json(sampler.collect(2)), R"({"valid":false,"used":0,"reason":"unsupported"})");

  FixtureTree no_proc;  // devices, but no process table to read
  no_proc.put("sys/class/drm/card0/dev", "226:0\n");
  GpuLoadSampler failing(no_proc.root(), 1);
  EXPECT_EQ(json(failing.collect(1)), R"({"valid":false,"used":0,"reason":"error"})");
}

TEST(GpuLoad, MonitorAnswersThePreviousCollection) {
  FixtureTree t;
  std::atomic<uint64_t> now{1000};
  GpuLoadMonitor monitor(t.root(), 1, [&] { return now.load(); });
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"first-sample"})");
  ASSERT_TRUE(monitor.wait_idle(5s));
  // Polls far apart are no stale case: the watchdog only runs while a request is open.
  now += 60'000;
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"unsupported"})");
  ASSERT_TRUE(monitor.wait_idle(5s));
}

TEST(GpuLoad, MonitorReportsAHungSampler) {
  FixtureTree t;
  t.put("sys/class/drm/card0/dev", "226:0\n");
  std::filesystem::create_directories(t.root() / "proc/7");
  std::string fifo = (t.root() / "proc/7/stat").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // the collection blocks reading it
  std::atomic<uint64_t> now{1000};
  GpuLoadMonitor monitor(t.root(), 1, [&] { return now.load(); });
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"first-sample"})");
  // Only once the sampler hangs in the FIFO do the next polls ask while it is
  // busy; a non-blocking open for writing succeeds only when it has a reader.
  int fd = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       fd < 0 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << "the sampler never opened the FIFO";
  now += 5000;
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"first-sample"})");
  now += 1;
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"error"})");
  t.put("proc/7/stat.new", "7 (x) S 1\n");  // later collections read a plain file
  std::filesystem::rename(t.root() / "proc/7/stat.new", fifo);
  ASSERT_EQ(::write(fd, "7 (x) S 1\n", 10), 10);  // releases the sampler
  ::close(fd);
  // The released collection publishes the baseline; the request the polls left
  // open while it hung runs at once and finds no DRM client.
  ASSERT_TRUE(monitor.wait_idle(5s));
  EXPECT_EQ(json(monitor.poll()), R"({"valid":false,"used":0,"reason":"unsupported"})");
  ASSERT_TRUE(monitor.wait_idle(5s));
}

}  // namespace
}  // namespace rovuvirod::connector
