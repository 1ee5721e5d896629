#include "app.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dump.h"
#include "export.h"
#include "identifiers.h"
#include "job.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

// A job larger than this is refused before it is parsed: the largest timeline
// the tool writes (kMaxJobComponents clips) takes a fraction of it.
constexpr size_t kMaxJobBytes = 64u << 20;

std::string read_stdin() {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("could not read the job from standard input");
    }
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxJobBytes) throw Failure("job is larger than this tool reads");
  }
  return data;
}

// Everything the program or a library prints on standard output goes to
// standard error from here on; the JSON line has a private duplicate.
void move_standard_output_aside() {
  std::cout.flush();
  std::fflush(stdout);
  int dup_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (dup_fd < 0) return;
  std::FILE* stream = ::fdopen(dup_fd, "wb");
  if (stream == nullptr) {
    ::close(dup_fd);
    return;
  }
  if (::dup2(2, 1) < 0) {
    std::fclose(stream);
    return;
  }
  set_json_output_stream(stream);
}

// Test seam: a fixed seed makes mob identifiers repeatable.
void seed_mob_ids_from_environment() {
  const char* seed = std::getenv("ROVUVIROD_AAF_TEST_SEED");
  if (seed == nullptr || *seed == '\0') return;
  std::uint64_t state = std::strtoull(seed, nullptr, 10);
  set_mob_id_random_source([state]() mutable {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  });
}

// An export makes tens of thousands of small heap blocks (the compound-file
// library keeps a 4 KiB buffer per stream until the file is closed). On 4 KiB
// pages the page faults and TLB misses of that heap cost more than the export
// itself; the heap is grown in one step and backed by huge pages instead.
void prepare_heap() {
  constexpr std::size_t kPad = std::size_t{1} << 30;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  ::mallopt(M_TOP_PAD, static_cast<int>(kPad));
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  auto start = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  // A block larger than the free top makes the heap grow by the pad now.
  void* volatile probe = std::malloc(::mallinfo2().keepcost + 65536);
  auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  std::uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  if (end > from + kHuge) ::madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE);
  std::free(probe);
}

void run_export(const std::string& path) {
  prepare_heap();
  std::string input = read_stdin();
  JobValue job;
  {
    nlohmann::json document = nlohmann::json::parse(input, nullptr, true, false);
    job = JobValue::from_json(document);
  }
  export_aaf(job, path);
}

void run_read(const std::string& path) {
  (void)utf8_to_utf16(path);
  std::unique_ptr<sdk::File> file = check_hr(sdk::File::open_read(path), "open AAF for reading");
  nlohmann::json document = dump_file(*file);
  check_hr(file->close(), "close AAF");
  write_json_line(document, "write AAF dump");
}

}  // namespace

int aaf_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  if (args.size() != 2 || (args[0] != "--output" && args[0] != "--read")) {
    std::fputs("usage: rovuvirod-aaf --output <file> | --read <file>\n", stderr);
    std::fflush(stderr);
    return 64;
  }
  std::setlocale(LC_ALL, "");
  move_standard_output_aside();
  seed_mob_ids_from_environment();
  try {
    if (args[0] == "--output") {
      run_export(args[1]);
    } else {
      run_read(args[1]);
    }
  } catch (const std::exception& e) {
    std::fputs("rovuvirod-aaf: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    return 1;
  }
  return 0;
}

}  // namespace rovuvirod::aaf
