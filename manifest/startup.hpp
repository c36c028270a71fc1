// Building the application context on its own start-up thread (8 MiB stack).
//
// build_context_at_startup runs the build on a fresh thread and returns the
// finished context, or ends the process: "unable to create thread with 8MiB
// stack" when the thread cannot start, a report and exit status 101 when the
// build fails, "memory allocation failed" and status 7 when memory runs out.
#pragma once

#include <functional>
#include <optional>

#include "manifest/context.hpp"

namespace ostrel::manifest {

inline constexpr std::size_t kStartupStackSize = 8u << 20;

// Runs `build` on a thread with an 8 MiB stack and returns its context, or none
// when the build failed (its report already written to the standard error stream).
// `thread_started` is false when the thread could not be created.
std::optional<Context> run_on_startup_thread(const std::function<void(Context&)>& build, bool& thread_started);

// The start-up path: generated_context on the start-up thread, fatal on failure.
Context build_context_at_startup(const Assets& assets);
// The same with another builder (tests use it to reach the failure paths).
Context build_context_at_startup_with(const std::function<void(Context&)>& build);

}  // namespace ostrel::manifest
