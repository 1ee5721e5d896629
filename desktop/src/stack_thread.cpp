/*
 * Runs a function on a new pthread with a chosen stack size and blocks until it ends, turning a
 * thrown exception into an error. A Job on the caller's stack carries the inputs in and the
 * outcome back.
 */
#include "stack_thread.h"

#include <pthread.h>

#include <exception>

#include "rovuvirod/common/thread.h"

namespace rovuvirod::desktop {
namespace {

struct Job {
  const std::string* name;
  const std::function<void()>* body;
  std::string thrown;
  bool threw = false;
};

void* start(void* data) {
  auto* job = static_cast<Job*>(data);
  common::set_thread_name(*job->name);
  // An exception leaving a thread's start function would end the process, so it is recorded as
  // text instead.
  try {
    (*job->body)();
  } catch (const std::exception& e) {
    job->threw = true;
    job->thrown = e.what();
  } catch (...) {
    job->threw = true;
    job->thrown = "an unknown exception";
  }
  return nullptr;
}

}  // namespace

common::Status run_on_stack(const std::string& name, std::size_t stack_bytes,
                            const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return common::fail(common::ErrorKind::unavailable, "no thread attributes");
  Job job{&name, &body, {}, false};
  pthread_t thread;
  int err = pthread_attr_setstacksize(&attr, stack_bytes);
  if (err == 0) err = pthread_create(&thread, &attr, &start, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) return std::unexpected(common::os_error("create thread " + name, err));
  // The join keeps job alive while the thread uses it and makes the thread's writes visible to the
  // reads below.
  pthread_join(thread, nullptr);
  if (job.threw) return common::fail(common::ErrorKind::internal, job.thrown);
  return {};
}

}  // namespace rovuvirod::desktop
