// Opens the files the media scheme serves so that an open that never returns
// (a FIFO without a writer, a hung network mount) holds nothing but a thread
// of its own.
//
// Each open runs on a thread that does nothing else meanwhile (a few whose
// open returned wait for the next), for reading and without waiting for a
// FIFO's writer. Its caller hears of it once: the open file, the system's
// failure, or, when the deadline on the opener's clock passes first, a
// time-out. An open past its deadline is left to return whenever it does (its
// file is then closed), and until it has, a later open of the same path fails
// at once instead of starting another thread. At most `max_running` opens run
// at a time; past that, an open fails at once.
//
// Thread-safety: any thread. The opener may go with opens still running:
// their threads then end alone, calling nobody; callbacks never run after the
// destructor has returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "rovuvirod/common/clock.h"
#include "rovuvirod/common/error.h"
#include "rovuvirod/platform/file.h"

namespace rovuvirod::desktop::protocol {

class FileOpener {
 public:
  struct Options {
    common::Clock* clock = nullptr;  // none: the system's
    std::chrono::milliseconds timeout{20000};
    std::size_t max_running = 64;
  };
  // Called on one of the opener's threads, or at once on the caller's when
  // the open is refused; never under the opener's lock, so it may open again.
  using Done = std::function<void(common::Result<platform::file::File>)>;

  explicit FileOpener(Options options);
  // Waits for the callbacks that run; not to be called from one.
  ~FileOpener();
  FileOpener(const FileOpener&) = delete;
  FileOpener& operator=(const FileOpener&) = delete;

  // Calls `done` exactly once (unless the opener goes first). The error's
  // message says what the system said, or why the open was not made.
  void open(std::filesystem::path path, Done done);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread watchdog_;  // fails the opens whose deadline has passed
};

}  // namespace rovuvirod::desktop::protocol
