/*
 * Runs one command: it prints the help or version text, or prepares the process and then exports a
 * job from standard input or dumps an AAF file as JSON. aaf_main fixes the order: arguments,
 * memory limit, signals, locale, standard output, then the chosen mode. That setup changes state
 * of the whole process, so it is done before run_export or run_read touches a file. Both modes
 * report failure by throwing, and aaf_main turns the exception into a message on standard error
 * and exit status 1.
 */
#include "app.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dump.h"
#include "export.h"
#include "identifiers.h"
#include "job.h"
#include "memory_limit.h"
#include "support.h"

namespace rovuvirod::aaf {
namespace {

// A job larger than this is refused before it is parsed: the largest timeline
// the tool writes (kMaxJobComponents clips) takes a fraction of it.
constexpr size_t kMaxJobBytes = 64u << 20;

constexpr char kUsage[] = "usage: rovuvirod-aaf --output <file> | --read <file>\n";

// The numbers in this text are typed in, not built from the constants, so a changed limit has to
// be changed here too. The 64 MiB of job text, for one, is kMaxJobBytes: 64 << 20 = 67108864.
constexpr char kHelp[] = R"(rovuvirod-aaf: writes an AAF file (edit decisions for editing programs) from
a JSON export job, or describes the mobs of an AAF file as JSON.

usage: rovuvirod-aaf --output <file>   the job on standard input; writes <file>
       rovuvirod-aaf --read <file>     prints the mobs of <file>
       rovuvirod-aaf --help | --version

--output reads one JSON job on standard input, writes the AAF file and prints
one line on standard output naming the mobs made for each pool entry:
  {"sources":[{"fileSourceIds":["<mob id>",...],"masterId":"<mob id>","poolId":"<id>"}]}
The file is built beside <file> under another name and put in its place when
it is whole; the line goes out only then. A job that fails, a line that
cannot be written, and a run ended by SIGINT, SIGTERM or SIGHUP leave no file
and an older <file> as it was (the new one keeps its permissions). A symbolic
link or a pipe at <file> is refused. The whole job is checked before anything
is written; a member that is missing, of the wrong type or out of range is
named by its path ("tracks[0].clips[3].rate.den: the denominator must not be
0").

--read prints one line: {"mobs":[...],"version":1}, every mob with its kind,
name, identifier, attributes, comments, descriptor and slots.

The job, member by member (integers unless said otherwise; frame counts and
positions 0 to 2^53; a rate is {"num": n, "den": d}, both 1 to 2147483647; a
text that goes into the file holds at most 32000 bytes):
  pool              array: one entry per media file the timeline uses
    id                text: the entry's name in clips and in the answer
    hasVideo          true or false: the media has picture
    hasAudio          true or false: the media has sound (when hasVideo is false)
    streams           the verified stream facts (when hasVideo or hasAudio is true):
      video             object, or null for sound only:
        trackId           the picture's track in the file (1 or more)
        sampleCount       frames (1 or more)
        codec             "hvc1" or "hev1" (HEVC: profileIdc 1 with lumaBitDepth
                          and chromaBitDepth 8, or profileIdc 2 with 10),
                          "apco" (ProRes 422 Proxy), "ap4h" (ProRes 4444)
        rate              frames per second
      audio             array of sound streams (may be empty beside video):
        trackId, channels, sampleRate, sampleCount     1 or more
        bitsPerSample     a multiple of 8
    name, originalUrl, originalId, activeUrl   text (entries with streams)
    vr                text or null, optional: a "VR" comment on each mob
    timecodeFrames    the media's start timecode in frames (with video)
    dropFrame         true or false (with video)
    fpsInt            timecode frames per second, 1 to 65535 (with video)
    width, height     pixels, 1 to 2147483647 (with video)
    fileModifiedAt    optional: the file's time, 0 to 4294967295
  tracks            array of tracks, in slot order:
    kind              "audio" makes a sound track; any other text a picture track
    name              text: the slot's name
    rate              the rate the clips' frames count in
    audioChannels     mono slots made for a sound track (0 or more)
    clips             array of clips, in record order:
      recordStartFrames, durationFrames   place and length on the track
      sourceId          text: the id of a pool entry with streams
      sourceStartFrames where the clip starts in its media
      gain              optional, sound tracks: array of {"value": rational}
                        (one point, a fixed level) or of {"time": rational,
                        "value": rational} (a level changing over the clip);
                        rationals may be negative, their den 1 or more
  sequenceName      text: the composition's name
  sequenceVr        text or null, optional: a "VR" comment on the composition
  rate              the composition's edit rate
  recordStartFrames the composition's start timecode in frames
  dropFrame         true or false
  fpsInt            timecode frames per second, 1 to 65535
true and false may also be given as 1 and 0. A job holds at most 64 MiB of
text, at most 200000 clips (a clip counted once per channel of its track),
and at most 200000 slots and pool entries together (a track has one slot per
channel; a pool entry counts once and once per sound channel).

Environment:
  ROVUVIROD_AAF_MEMORY_LIMIT_BYTES  the most memory the tool takes, in bytes
                                    (default 2147483648, at least 1048576); a
                                    job or file that needs more is refused

Exit status: 0 done; 1 failed, with "rovuvirod-aaf: " and the reason on
standard error (nothing is written on standard output); 64 wrong arguments or
environment.
)";

std::string read_stdin() {
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      // A signal that arrives before any byte was read is no failure; the read is tried again.
      if (errno == EINTR) continue;
      throw Failure("could not read the job from standard input");
    }
    data.append(buf, static_cast<size_t>(n));
    // Tested after each block, so an endless input is dropped at most one buffer (65536 bytes)
    // past the limit. A job of exactly kMaxJobBytes is still accepted.
    if (data.size() > kMaxJobBytes) throw Failure("job is larger than this tool reads");
  }
  return data;
}

// Everything the program or a library prints on standard output goes to
// standard error from here on; the JSON line has a private duplicate.
void move_standard_output_aside() {
  // Text still held in the two buffers belongs to the real standard output. Flushed after the dup2
  // below, it would come out on standard error instead.
  std::cout.flush();
  std::fflush(stdout);
  // Asks for a descriptor of 3 or above, so the duplicate cannot take the place of a standard
  // stream that happens to be closed. Close-on-exec keeps a child program from holding the
  // reader's pipe open.
  int dup_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (dup_fd < 0) return;
  std::FILE* stream = ::fdopen(dup_fd, "wb");
  if (stream == nullptr) {
    ::close(dup_fd);
    return;
  }
  // Descriptor 1 is redirected last, once the duplicate has its stream. Each earlier return
  // therefore leaves standard output as it was, with no JSON stream set.
  if (::dup2(2, 1) < 0) {
    std::fclose(stream);
    return;
  }
  // The stream stays open on purpose: it is now the way out for the JSON line, so nothing here may
  // close it.
  set_json_output_stream(stream);
}

// Test seam: with a descriptor named, the export writes its process id on it
// once the file is saved, then waits until the other end is closed before
// it puts the file in place, so a test can act on the disk at that moment.
std::function<void()> pause_from_environment() {
  const char* text = std::getenv("ROVUVIROD_AAF_TEST_PAUSE_FD");
  if (text == nullptr || *text == '\0') return {};
  const int fd = std::atoi(text);
  // Descriptors 0 to 2 are refused because the returned function reads, writes and closes the one
  // it is given. Text without a leading number becomes 0 in atoi and so means no pause.
  if (fd < 3) return {};
  return [fd] {
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::write(fd, pid.data(), pid.size()) < 0) return;
    // The bytes read are thrown away; what counts is the end of the stream, where read gives 0. An
    // interrupted read goes on waiting, and another error ends the wait.
    for (char byte;;) {
      const ssize_t n = ::read(fd, &byte, 1);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    ::close(fd);
  };
}

// Test seam: a fixed seed makes mob identifiers repeatable.
void seed_mob_ids_from_environment() {
  const char* seed = std::getenv("ROVUVIROD_AAF_TEST_SEED");
  if (seed == nullptr || *seed == '\0') return;
  // Text without digits gives 0, which is used as a seed like any other number.
  std::uint64_t state = std::strtoull(seed, nullptr, 10);
  // The generator is SplitMix64, giving the upper 32 bits of each 64-bit result. The closure keeps
  // its own state and advances it on each call, so identifiers repeat between runs only if they
  // are asked for in the same order.
  set_mob_id_random_source([state]() mutable {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::uint32_t>((z ^ (z >> 31)) >> 32);
  });
}

void run_export(const std::string& path) {
  JobDocument job;
  {
    // The inner block frees the input text, up to 64 MiB, before the export starts to use memory.
    // The parsed job outlives that text and so must not point into it.
    const std::string input = read_stdin();
    job = JobDocument::parse(input);
  }
  export_aaf(job.root(), path, pause_from_environment());
}

// Dumps the file at path as one JSON line. The conversion to UTF-16 is called for its check of the
// path text, and its result is dropped. The line is written last, after the file was read whole
// and closed, so a failure in either step leaves standard output empty.
void run_read(const std::string& path) {
  (void)utf8_to_utf16(path);
  std::unique_ptr<sdk::File> file = check_hr(sdk::File::open_read(path), "open AAF for reading", path);
  nlohmann::json document = dump_file(*file);
  check_hr(file->close(), "close AAF");
  write_json_line(document, "write AAF dump");
}

// The standard output of --help and --version; 1 when it cannot be written.
int print(std::string_view text) {
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  // The flush stands first in the condition so that it runs even after a short write. A full disk
  // or closed pipe often shows only at the flush.
  return std::fflush(stdout) == 0 && ok ? 0 : 1;
}

}  // namespace

int aaf_main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // Help and version are answered before the environment is looked at, so a bad memory limit does
  // not block them, and before standard output is moved aside.
  if (args.size() == 1 && args[0] == "--help") return print(kHelp);
  if (args.size() == 1 && args[0] == "--version") return print("rovuvirod-aaf " ROVUVIROD_VERSION "\n");
  if (args.size() != 2 || (args[0] != "--output" && args[0] != "--read")) {
    std::fputs(kUsage, stderr);
    std::fflush(stderr);
    return 64;
  }
  std::uint64_t limit = kDefaultMemoryLimit;
  // Only an unset variable means the default. One that is set but empty goes to the parser like
  // any other value.
  if (const char* text = std::getenv(kMemoryLimitVariable); text != nullptr) {
    auto asked = parse_memory_limit(text);
    if (!asked) {
      std::fprintf(stderr, "rovuvirod-aaf: %s must be a whole number of bytes, at least 1048576\n",
                   kMemoryLimitVariable);
      return 64;
    }
    limit = *asked;
  }
  set_memory_limit(limit);
  // A reader gone from the pipe fails the line's write, which puts the older
  // file back, instead of ending the process there.
  std::signal(SIGPIPE, SIG_IGN);
  // Set up before a mode starts, so that the handling is in place by the time an export creates
  // its first file.
  sdk::undo_unfinished_files_on_termination();
  // A C program starts in the "C" locale; from here on the locale-dependent library calls follow
  // the user's environment.
  std::setlocale(LC_ALL, "");
  move_standard_output_aside();
  seed_mob_ids_from_environment();
  const bool exporting = args[0] == "--output";
  try {
    if (exporting) {
      run_export(args[1]);
    } else {
      run_read(args[1]);
    }
  } catch (const std::bad_alloc&) {
    // std::bad_alloc is itself a std::exception, so its handler has to come first to give this
    // message. The shift turns bytes into whole MiB, rounded down: the default 2147483648 prints
    // as 2048.
    std::fprintf(stderr, "rovuvirod-aaf: %s needs more memory than the limit of %llu MiB (%s)\n",
                 exporting ? "the job" : "reading the file", static_cast<unsigned long long>(limit >> 20),
                 kMemoryLimitVariable);
    std::fflush(stderr);
    return 1;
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
