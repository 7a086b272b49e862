/*
 * Runs one job on a POSIX thread of a chosen stack size and blocks until it ends.
 */
#include <pthread.h>

#include "platform/thread.h"

namespace zedevared_uzo::platform {

namespace {
struct Job {
  std::string name;
  std::function<void()> work;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // Linux thread names are limited to 15 bytes.
  pthread_setname_np(pthread_self(), job->name.substr(0, 15).c_str());
  job->work();
  return nullptr;
}
}  // namespace

Status run_on_thread_with_stack(const std::string& name, size_t stack_bytes, std::function<void()> work) {
  // The new thread gets a pointer to this local. It stays valid because the join below keeps this
  // frame alive until run_job returns.
  Job job{name, std::move(work)};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(message_error("unable to create thread"));
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, run_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(AppError::io("pthread_create", rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace zedevared_uzo::platform
