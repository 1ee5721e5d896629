// The program entry: the command line, the order in which the process
// confines itself, reading and checking the job, the guarded run, the notes,
// the report and the exit status. The only place that turns a failure into
// an exit status.
#include <meshoptimizer.h>
#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "alloc/ceiling_allocator.h"
#include "fdio/fdio.h"
#include "lib/driver.h"
#include "report/report_build.h"
#include "rovuvirod/common/encoding.h"
#include "rovuvirod/common/json_reader.h"
#include "rovuvirod/platform/job/confinement.h"
#include "rovuvirod/scene/context.h"
#include "rovuvirod/scene/job.h"

#if defined(ROVUVIROD_SANITIZED)
// The process filter refuses the non-thread clone that the leak checker's
// tracer needs at exit; sanitizer builds check leaks in the unit tests. The
// freed blocks the sanitizer holds back to catch late uses stay resident:
// a small quarantine keeps a job near its memory limit.
extern "C" const char* __asan_default_options() {
  return "detect_leaks=0:quarantine_size_mb=16";
}
#endif

namespace rovuvirod::scene {
namespace {

constexpr std::size_t kJobLimit = std::size_t{1} << 20;

// The largest output the job allows: its file budget, or what the GLB
// container's 32-bit length can say.
uint64_t output_cap(const job::Job& job) {
  constexpr uint64_t kGlbMax = UINT32_MAX;
  const auto& budget = job.budgets.file_bytes;
  return budget ? std::min(kGlbMax, std::max(budget->mesh, budget->splat)) : kGlbMax;
}

enum Status : int {
  kConverted = 0,
  kDeclined = 2,
  kCorrupt = 3,
  kUsage = 4,
  kPanic = 5,
  kFaultOutsideRun = 101,
};

[[noreturn]] void fault_outside_run(std::string_view what) {
  // Standard error may be the thing that failed; try once, without formatting.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, what.data(), what.size());
  std::_Exit(kFaultOutsideRun);
}

void write_err(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0)
    fault_outside_run("rovuvirod-scene: standard error could not be written\n");
}

[[noreturn]] void usage_exit(std::string_view message) {
  write_err("usage: " + std::string(message) + "\n");
  std::exit(kUsage);
}

constexpr std::string_view kHelp = R"(rovuvirod-scene: converts one scene into one GLB preview.

Reads glTF/GLB, FBX, OBJ, STL, PLY, Gaussian splats (.splat, .ksplat, .spz)
and USD (.usd, .usda, .usdc, .usdz) and writes one GLB that carries the
conversion's report. One job per process; the process confines itself
before it reads the job (no new programs, sockets or paths once its files
are open).

Usage:
  rovuvirod-scene              convert the job read from standard input
  rovuvirod-scene --version    print the capabilities (one JSON line)
  rovuvirod-scene --help       print this text

How it is started: the controller starts it without arguments, hands the
job's files over as inherited descriptors (the source at 3, the output at
4, opened for writing, dependency i at 5 + i), writes one JSON job to its
standard input and closes it. Files may instead be named by path under the
job's "root", each input with its planned identity ("expect": dev, ino,
size, mtimeNs); the output must not exist yet. By hand, from a shell:

  rovuvirod-scene 3<chair.gltf 4>chair.glb 5<chair.bin 6<maps/wood.png <job.json

with job.json:

  {"recipe": 1, "emit": "render", "family": "gltf",
   "source": {"slot": 3, "name": "chair.gltf"},
   "dependencies": [{"slot": 5, "role": "buffer", "reference": "chair.bin"},
                    {"slot": 6, "role": "texture", "reference": "maps/wood.png"}],
   "output": {"slot": 4}, "selection": {},
   "budgets": {"triangles": 500000, "vertices": 500000,
               "textures": {"count": 16, "maxEdgePx": 2048, "gpuBytes": 268435456},
               "splats": 1000000, "points": 1000000, "animation": "bake_t0"},
   "memoryLimitBytes": 2147483648}

"family" is gltf, fbx, obj, usd, stl, ply, splat, ksplat or spz; "emit" is
render, device or review (the last two take {"clipBytes": N, "morphBytes":
N} as "animation"). A dependency's "reference" is the text by which the
scene names the file, its "role" texture, buffer, material_library or
layer. The triangle and vertex budgets count each mesh once, however many
times it is placed. For scene files and folders, scripts/convert in the
source tree writes the job and finds the scene's own files.

Output: one report line (JSON) on standard output. Standard error: the
confinement line, "progress <phase> 0.00" and "1.00" lines, "simplified"
and "note" lines, and "usage: <message>".

Options: none besides --version and --help; the job says everything else.
Environment: none is read (HOME only to prove a "confined": true claim).

Exit status:
  0    converted (report outcome "ok" or "partial"), or --version, --help
  2    declined: the report's "reason" and "detail" say why
  3    the source is corrupt
  4    the job or its files were handed over wrongly ("usage: ..." on
       standard error, nothing on standard output)
  5    an internal fault (report outcome "panic")
  101  an internal fault outside the run (nothing on standard output)
  SIGABRT  the job's memory limit refused an allocation (no report)
)";

// The argument list in debug form: ["a", "b\"c"].
std::string debug_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) out += ", ";
    common::append_debug_quoted(out, args[i]);
  }
  return out + "]";
}

// Standard input to its end, at most one byte past the limit. A job is
// mostly a few hundred bytes: the room grows with what comes instead of
// being the limit's megabyte, each page of it touched for the first time.
std::string read_stdin() {
  std::string text;
  char block[16384];
  for (;;) {
    const std::size_t want = std::min(sizeof block, kJobLimit + 1 - text.size());
    ssize_t n = ::read(STDIN_FILENO, block, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) usage_exit("stdin: " + fdio::system_error(errno));
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
    if (text.size() > kJobLimit) usage_exit("job exceeds " + std::to_string(kJobLimit) + " bytes");
  }
  return text;
}

// One JSON value, nested at most 127 deep, then only whitespace.
void check_syntax(std::string_view text) {
  common::JsonReader reader(text, {.max_bytes = kJobLimit, .max_depth = 127});
  auto checked = reader.skip_value();
  if (checked) checked = reader.finish();
  if (!checked) usage_exit("job: " + checked.error().message);
}

// Whether the document's top-level object says "confined": true.
bool claims_confinement(std::string_view text) {
  common::JsonReader reader(text, {.max_bytes = kJobLimit, .max_depth = 127});
  if (reader.peek() != common::JsonKind::object || !reader.begin_object()) return false;
  while (auto key = reader.next_key()) {
    if (!*key) return false;
    if (**key == "confined" && reader.peek() == common::JsonKind::boolean) {
      if (reader.read_bool() == true) return true;
    } else if (!reader.skip_value()) {
      return false;
    }
  }
  return false;
}

struct RunOutcome {
  enum Kind { converted, failed, faulted } kind = converted;
  job::JobFailure failure;
  std::string fault;
};

// The run's one exception boundary. job::InternalFault is the only exception
// that scene modules throw across each other; anything else that escapes (a
// library's logic error) is caught here as well and reported the same way,
// as the converter's own fault.
RunOutcome guarded_run(const job::Job& job, job::ConversionContext& ctx) {
  try {
    job::JobStatus status = lib::run_job(job, ctx);
    if (status) return {RunOutcome::converted, {}, {}};
    return {RunOutcome::failed, std::move(status).error(), {}};
  } catch (const std::exception& e) {
    write_err(std::string("rovuvirod-scene: internal fault: ") + e.what() + "\n");
    return {RunOutcome::faulted, {}, e.what()};
  } catch (...) {
    write_err("rovuvirod-scene: internal fault\n");
    return {RunOutcome::faulted, {}, {}};
  }
}

}  // namespace

[[noreturn]] void scene_main(int argc, char** argv) {
  // A reader that closed standard output early must not change the status.
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--version") {
    std::string line = lib::version_document() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::exit(std::fflush(stdout) == 0 ? kConverted : kFaultOutsideRun);
  }
  if (args.size() == 1 && args[0] == "--help") {
    std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
    std::exit(std::fflush(stdout) == 0 ? kConverted : kFaultOutsideRun);
  }
  if (!args.empty()) usage_exit("unknown arguments " + debug_list(args));

  // The filter refuses getcwd: a relative output path is named against the
  // working folder taken here.
  (void)fdio::working_folder();
  write_err(platform::job::summary_line(platform::job::confine_process()));
  fdio::install_interrupt_handler();
  meshopt_setAllocator(mesh_alloc_hook, mesh_free_hook);
  CeilingAllocator::retain_freed_memory();

  std::string text = read_stdin();
  check_syntax(text);
  if (claims_confinement(text)) {
    if (auto opened = platform::job::self_test_open_path(true))
      usage_exit("confinement claimed, but a path open succeeded: " + *opened);
  }
  auto parsed = job::scene_job_parse(text);
  if (!parsed) usage_exit(parsed.error().text);
  const job::Job& job = *parsed;
  std::string().swap(text);

  if (auto failed = platform::job::apply_memory_limit(job.memory_limit_bytes))
    write_err("confinement memory limit not applied: " + *failed + "\n");
  if (auto failed = platform::job::apply_output_limit(output_cap(job)))
    write_err("confinement output limit not applied: " + *failed + "\n");

  job::ConversionContext ctx;
  RunOutcome outcome = guarded_run(job, ctx);
  // The notes and the report are written whatever memory the run left them:
  // they are bounded (the report by job::kReportLimit), and a refusal here would
  // end the process without either.
  CeilingAllocator::set_soft_ceiling(CeilingAllocator::kNoCeiling);
  if (!ctx.print_notes(stderr)) fault_outside_run("rovuvirod-scene: notes could not be written\n");

  job::WireReport report;
  int status = kConverted;
  switch (outcome.kind) {
    case RunOutcome::faulted:
      report = job::refusal_from_fault(ctx, outcome.fault);
      status = kPanic;
      break;
    case RunOutcome::failed:
      if (outcome.failure.kind == job::JobFailure::Kind::usage) usage_exit(outcome.failure.text);
      report = *job::refusal_from_failure(ctx, outcome.failure);
      status = outcome.failure.kind == job::JobFailure::Kind::declined ? kDeclined : kCorrupt;
      break;
    case RunOutcome::converted:
      report = std::make_unique<job::ConvertedReport>(job::build_converted_report(ctx));
      break;
  }
  std::string line = job::scene_report_write(report);
  if (line.size() > job::kReportLimit) {
    // Not reached: the run declines a report that its cuts cannot fit.
    line = job::scene_report_write(job::refusal_from_fault(ctx, "the report exceeds 1048576 bytes"));
    status = kPanic;
  }
  line += '\n';
  // A closed standard output does not change the status.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace rovuvirod::scene

int main(int argc, char** argv) {
  rovuvirod::scene::scene_main(argc, argv);
}
