/*
 * Runs a builder on a thread of its own and hands the finished context back through a Job on the
 * caller's stack. The thread fills the Job's result, or leaves it empty after reporting an
 * exception, and the caller joins before reading it. The outer functions turn a thread that did
 * not start or an empty result into the end of the process.
 */
#include "manifest/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>

#include "manifest/generated_context.hpp"

namespace ostrel::manifest {

namespace {

struct Job {
  const std::function<void(Context&)>* build;
  std::optional<Context> result;
};

void* startup_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    Context ctx;
    (*job->build)(ctx);
    job->result.emplace(std::move(ctx));
  } catch (const std::bad_alloc&) {
    // Out of memory while building: no orderly way back, end at once.
    std::fputs("memory allocation failed\n", stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, so this comes first.
    std::fflush(stderr);
    std::_Exit(7);
  } catch (const std::exception& e) {
    // Everything built so far has been released while unwinding.
    std::fprintf(stderr, "failed to build the application context: %s\n", e.what());
  }
  return nullptr;
}

}  // namespace

std::optional<Context> run_on_startup_thread(const std::function<void(Context&)>& build, bool& thread_started) {
  Job job{&build, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStartupStackSize);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &startup_main, &job);
  pthread_attr_destroy(&attr);
  thread_started = rc == 0;
  if (!thread_started) return std::nullopt;
  // The thread writes into job, which lives in this frame, so the join must come before the result
  // is read or the function returns.
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

Context build_context_at_startup_with(const std::function<void(Context&)>& build) {
  bool started = false;
  std::optional<Context> ctx = run_on_startup_thread(build, started);
  if (!started) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  if (!ctx) {
    std::fputs("creating the application context failed\n", stderr);
    std::exit(101);
  }
  return std::move(*ctx);
}

Context build_context_at_startup(const Assets& assets) {
  // Capturing assets by reference is enough because the builder has finished before this call
  // returns.
  return build_context_at_startup_with([&assets](Context& out) { generated_context(out, assets); });
}

}  // namespace ostrel::manifest
