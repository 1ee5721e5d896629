#include "protocol/file_opener.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop::protocol {

namespace {

namespace file = platform::file;
using common::ErrorKind;
using Steady = common::Clock::SteadyTime;

// For reading, never waiting for a FIFO's writer; reads wait again after.
common::Result<file::File> open_for_serving(const std::string& path) {
  auto opened = file::File::open(path, file::Open::read | file::Open::nonblocking);
  if (!opened) return std::unexpected(opened.error().error());
  if (auto waits = opened->set_blocking(); !waits) return std::unexpected(waits.error().error());
  return std::move(*opened);
}

std::string said(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

}  // namespace

struct FileOpener::Shared {
  explicit Shared(Options o) : options(o), clock(o.clock ? *o.clock : common::real_clock()) {}

  const Options options;
  common::Clock& clock;

  struct Waiting {
    std::string path;
    Steady deadline;
    Done done;
  };

  std::mutex mutex;
  std::condition_variable calls_done;  // no callback runs
  bool alive = true;
  std::size_t calling = 0;
  std::size_t running = 0;                                  // opens that have not returned
  std::map<std::string, std::size_t, std::less<>> overdue;  // their paths, once past the deadline
  std::map<uint64_t, Waiting> waiting;                      // opens whose caller has not heard
  uint64_t last_id = 0;
  std::stop_source wake;  // the watchdog looks again
  Steady watch_until{};   // when it looks again by itself
  // Threads whose open returned wait for another (a few of them), so that an
  // open seldom has to start a thread: the opens handed to them, and how
  // many wait.
  static constexpr std::size_t kIdleThreads = 8;
  std::condition_variable work;
  std::deque<std::pair<uint64_t, std::string>> handed;
  std::size_t idle = 0;

  // Hands `done` its answer without the lock held, unless the opener has
  // gone; `lock` is held again on return. A result not handed over is left
  // to the caller (so that a file is closed outside the lock).
  void call(std::unique_lock<std::mutex>& lock, Done& done, common::Result<file::File>& result) {
    if (!alive) return;
    ++calling;
    lock.unlock();
    done(std::move(result));
    done = nullptr;
    lock.lock();
    if (--calling == 0) calls_done.notify_all();
  }

  void run_open(uint64_t id, const std::string& path) {
    common::Result<file::File> opened = open_for_serving(path);
    Done done;
    std::unique_lock lock(mutex);
    --running;
    auto it = waiting.find(id);
    if (it == waiting.end()) {  // the caller heard of the deadline
      if (auto late = overdue.find(path); late != overdue.end() && --late->second == 0) overdue.erase(late);
    } else {
      done = std::move(it->second.done);
      waiting.erase(it);
      call(lock, done, opened);
    }
    lock.unlock();
  }

  // A thread of the opener: its first open, then those handed to it while it waits.
  void serve(uint64_t id, std::string path) {
    common::set_thread_name("media-open");
    for (;;) {
      run_open(id, path);
      std::unique_lock lock(mutex);
      if (!alive || idle >= kIdleThreads) return;
      ++idle;
      work.wait(lock, [&] { return !alive || !handed.empty(); });
      --idle;
      if (handed.empty()) return;
      std::tie(id, path) = std::move(handed.front());
      handed.pop_front();
    }
  }

  void watch() {
    common::set_thread_name("media-open-watch");
    std::unique_lock lock(mutex);
    while (alive) {
      const Steady now = clock.steady_now();
      std::vector<Done> expired;
      watch_until = now + std::chrono::hours(1);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->second.deadline > now) {
          watch_until = std::min(watch_until, it->second.deadline);
          ++it;
          continue;
        }
        ++overdue[it->second.path];
        expired.push_back(std::move(it->second.done));
        it = waiting.erase(it);
      }
      for (Done& done : expired) {
        common::Result<file::File> late =
            common::fail(ErrorKind::timeout,
                         fmt::format("the file system did not answer within {}", said(options.timeout)));
        call(lock, done, late);
      }
      if (!expired.empty()) continue;  // opens may have come meanwhile
      std::stop_source looked;
      wake = looked;
      const Steady until = watch_until;
      lock.unlock();
      clock.sleep_until(until, looked.get_token());
      lock.lock();
    }
  }
};

FileOpener::FileOpener(Options options) : shared_(std::make_shared<Shared>(options)) {
  watchdog_ = std::thread([s = shared_] { s->watch(); });
}

FileOpener::~FileOpener() {
  std::map<uint64_t, Shared::Waiting> unheard;
  {
    std::unique_lock lock(shared_->mutex);
    shared_->alive = false;
    shared_->wake.request_stop();
    shared_->work.notify_all();
    shared_->calls_done.wait(lock, [&] { return shared_->calling == 0; });
    // Their callbacks go now, not on a thread that returns some day.
    unheard.swap(shared_->waiting);
  }
  watchdog_.join();
}

void FileOpener::open(std::filesystem::path path, Done done) {
  Shared& s = *shared_;
  std::string key = path.string();
  std::unique_lock lock(s.mutex);
  std::optional<std::string> refused;
  if (s.overdue.contains(key))
    refused = "an earlier open of it has not returned";
  else if (s.running >= s.options.max_running)
    refused = fmt::format("{} opens are waiting for their file systems", s.running);
  if (refused) {
    lock.unlock();
    done(common::fail(ErrorKind::unavailable, *refused));
    return;
  }
  const uint64_t id = ++s.last_id;
  const Steady deadline = s.clock.steady_now() + s.options.timeout;
  s.waiting.emplace(id, Shared::Waiting{key, deadline, std::move(done)});
  ++s.running;
  if (deadline < s.watch_until) s.wake.request_stop();
  if (s.idle > s.handed.size()) {
    s.handed.emplace_back(id, std::move(key));
    s.work.notify_one();
    return;
  }
  lock.unlock();
  try {
    std::thread([shared = shared_, id, key] { shared->serve(id, key); }).detach();
  } catch (const std::system_error& e) {
    lock.lock();
    --s.running;
    auto it = s.waiting.find(id);
    if (it == s.waiting.end()) {  // already told of its deadline
      if (auto late = s.overdue.find(key); late != s.overdue.end() && --late->second == 0)
        s.overdue.erase(late);
      return;
    }
    Done mine = std::move(it->second.done);
    s.waiting.erase(it);
    common::Result<file::File> failed =
        common::fail(ErrorKind::resource_exhausted, fmt::format("no thread for the open: {}", e.what()));
    s.call(lock, mine, failed);
  }
}

}  // namespace rovuvirod::desktop::protocol
