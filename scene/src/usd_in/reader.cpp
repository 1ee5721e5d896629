// The import's entry: the reader thread with its large stack, and the
// calling thread's serve loop for dependency bytes.
#include "usd_in/reader.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "rovuvirod/common/thread.h"
#include "rovuvirod/scene/allocation.h"
#include "usd_in/driver.h"

namespace rovuvirod::scene::usd_in {
namespace {

// Imports a USD stage on a thread of its own while the calling thread supplies the dependency
// bytes. The caller fills the job, starts the thread, answers requests until the channel ends,
// then joins and reads the outcome, so the output fields need no lock. On the thread the import
// runs within the memory limit, and a refused allocation overrides whatever it returned. The
// request sender has to be given up when the work ends, because the caller's loop waits on that
// channel.
struct ReaderJob {
  ByteRequestSender requests;
  std::string source_name;
  SharedBytes source_bytes;
  std::vector<std::string> dependency_names;
  std::optional<std::string> scene_selection;
  ImportLimits limits;
  job::ConversionContext* context = nullptr;
  bool keep_failed_stage = false;

  // Filled by the thread.
  std::optional<DecodeResult<Scene>> result;
  // Set when an exception escaped the import, in which case result stays empty.
  std::exception_ptr error;
};

// The import within the memory limit. The library catches what composition
// throws and poisons its stage, so a refusal can come back as any failure
// of a read, or as a read that found nothing: an import that met a refusal
// is the memory limit's refusal, whatever it returned.
DecodeResult<Scene> import_within_memory_limit(ReaderJob& job) {
  // Read before the region opens, so earlier refusals do not count against this import: 3 before
  // and 3 after keeps the result, 3 before and 4 after discards even a complete scene.
  const std::uint64_t refusals = FallibleRegion::refusals();
  std::optional<DecodeResult<Scene>> result;
  try {
    FallibleRegion region;
    result.emplace(import_with_slots(std::move(job.requests), job.source_name, std::move(job.source_bytes),
                                     job.dependency_names, job.scene_selection, job.limits, *job.context,
                                     job.keep_failed_stage));
  } catch (const std::bad_alloc&) {
  }
  if (result && FallibleRegion::refusals() == refusals) return std::move(*result);
  CeilingWaiver waiver;
  return std::unexpected(working_memory_failure("USD import working memory"));
}

// An exception must not leave a thread's start routine, so it is stored for import_usd to rethrow.
// The job is only borrowed: import_usd owns it and joins before releasing it.
void* reader_thread_main(void* arg) {
  auto* job = static_cast<ReaderJob*>(arg);
  common::set_thread_name("usd");
  try {
    job->result.emplace(import_within_memory_limit(*job));
  } catch (...) {
    job->error = std::current_exception();
  }
  // Whatever happened, the companion channel ends with the thread's work.
  job->requests.reset();
  return nullptr;
}

// Takes the code that the pthread calls return, as they do not report through errno.
std::string system_text(int error) {
  return std::strerror(error);
}

}  // namespace

// The memory limit can only lower the starting limits. Division rounds down, so a limit smaller
// than kPrimBytes allows no prims.
ImportLimits import_limits_for(std::uint64_t memory_limit_bytes) {
  ImportLimits limits{kImportPrimCap};
  limits.prims = std::min(limits.prims, memory_limit_bytes / kPrimBytes);
  limits.instances = std::min(limits.instances, memory_limit_bytes / kInstanceBytes);
  return limits;
}

// In USD asset paths, brackets enclose a path inside a package, so a name containing them is
// replaced and only its extension kept: "set[1].usdc" becomes "./source.usdc", while "a.usdz"
// becomes "./a.usdz".
std::string root_identifier_for(std::string_view source_name) {
  if (source_name.find_first_of("[]") == std::string_view::npos) return "./" + std::string(source_name);
  const std::size_t dot = source_name.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "usd" : source_name.substr(dot + 1);
  return "./source." + std::string(extension);
}

DecodeResult<Scene> import_with_slots(ByteRequestSender requests, std::string_view source_name,
                                      SharedBytes source_bytes,
                                      const std::vector<std::string>& dependency_names,
                                      const std::optional<std::string>& scene_selection,
                                      const ImportLimits& limits, job::ConversionContext& context,
                                      bool keep_failed_stage) {
  std::unordered_set<std::string> provided(dependency_names.begin(), dependency_names.end());
  // The state is shared, so a holder may outlive this call; that is why the sender is reset by
  // hand below and not left to the last owner.
  auto slots = std::make_shared<SlotsState>(std::move(requests), root_identifier_for(source_name),
                                            std::move(source_bytes), std::move(provided));
  DecodeResult<Scene> result = import_stage(slots, scene_selection, limits, context, keep_failed_stage);
  // The library is done with the stage; nothing may ask for files any more.
  slots->requests.reset();
  return result;
}

void serve_byte_request(ByteRequest request, const FetchDependency& fetch) {
  // The preset None is the answer when the fetch succeeds but yields no bytes.
  ByteReply reply{ByteReply::None{}};
  auto fetched = fetch(request.name);
  if (!fetched) {
    reply.v = std::move(fetched.error());
  } else if (*fetched) {
    const ReservedBytes& source = ***fetched;
    const std::size_t n = source.size();
    ReservedBytes copy = ReservedBytes::reserve(n);
    // A refused reservation becomes a declined reply, so the reader still gets an answer.
    if (!copy.ok()) {
      reply.v = DecodeFailure::declined(
          RefusalReason::oversized, fmt::format("USD dependency: {} elements exceed the memory limit", n));
    } else {
      // memcpy must not be given a null pointer even for zero bytes, which an empty buffer may
      // have.
      if (n > 0) std::memcpy(copy.data(), source.data(), n);
      reply.v = std::move(copy);
    }
  }
  request.reply.send(std::move(reply));
  request.reply.reset();
}

DecodeResult<Scene> import_usd(UsdReaderInput input) {
  auto [sender, receiver] = make_channel<ByteRequest>();
  auto job = std::make_unique<ReaderJob>();
  // Moved, not copied: a sender kept on this side would hold the channel open and the receive loop
  // would not end.
  job->requests = std::move(sender);
  job->source_name = std::move(input.source_name);
  job->source_bytes = std::move(input.source_bytes);
  job->dependency_names = std::move(input.dependency_names);
  job->scene_selection = std::move(input.scene_selection);
  job->limits = input.limits;
  job->context = input.context;
  job->keep_failed_stage = input.keep_failed_stage;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kReaderStackBytes);
  pthread_t thread;
  const int started = pthread_create(&thread, &attr, reader_thread_main, job.get());
  pthread_attr_destroy(&attr);
  // No thread ran, so there is nothing to serve or join.
  if (started != 0) {
    job->requests.reset();
    return std::unexpected(
        DecodeFailure::declined(RefusalReason::oversized, "USD reader thread: " + system_text(started)));
  }

  while (auto request = receiver.receive()) serve_byte_request(std::move(*request), input.fetch);
  receiver.close();

  // Joining comes before either output is read, and before the job the thread works on is freed.
  if (const int joined = pthread_join(thread, nullptr); joined != 0)
    throw job::InternalFault("failed to join on thread: " + system_text(joined));
  if (job->error) std::rethrow_exception(job->error);
  // With no error stored, the thread has filled result.
  return std::move(*job->result);
}

}  // namespace rovuvirod::scene::usd_in
