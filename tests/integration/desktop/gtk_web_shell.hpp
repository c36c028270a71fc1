// The GTK shell of a test of the window `web`: the host's handlers over the
// test's command bodies (its stand-ins registered first, then the desktop's
// commands and their guard), no later-launch handling, the plugins the test
// gives, and a setup that opens the window signed in on "/files/".
#pragma once

#include <cstdio>
#include <memory>

#include "linux/gtk_shell.hpp"
#include "manifest/generated_context.hpp"
#include "src/desktop/desktop_registry.hpp"
#include "src/desktop/web_window.hpp"
#include "src/lib/run.hpp"

// g++ 12 misreads the frame allocation of Asio's awaitables (a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace gtk_test {

// The shell, managed by `app`; none (and a line on stderr) when it cannot start.
inline std::unique_ptr<ostrel::shell::GtkApp> web_shell(const ostrel::desktop::AppHandle& app,
                                                         std::shared_ptr<ostrel::desktop::CommandBodies> bodies,
                                                         int argc, char** argv, ostrel::shell::Plugins plugins = {}) {
  using namespace ostrel;
  using namespace ostrel::desktop;
  register_desktop_commands(*bodies);
  manifest::Context ctx;
  manifest::generated_context(ctx, manifest::Assets{});
  shell::AppOptions options;
  options.args.assign(argv, argv + argc);
  options.handlers = host_handlers(app, bodies);
  options.handlers.on_second_instance = nullptr;
  options.plugins = std::move(plugins);
  options.handlers.setup = [app](shell::App&) -> Status {
    spawn_detached(app, [](AppHandle a) -> Task<void> { (void)co_await open_web_window(a, "/files/"); }(app));
    return {};
  };
  auto built = shell::GtkApp::build(std::move(ctx), std::move(options));
  if (!built) {
    std::fprintf(stderr, "cannot start the GTK shell: %s\n", built.error().full().c_str());
    return nullptr;
  }
  std::unique_ptr<shell::GtkApp> shell = std::move(built).value();
  manage(*shell, app);
  return shell;
}

}  // namespace gtk_test
