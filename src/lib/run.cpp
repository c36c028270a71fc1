#include "src/lib/run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <optional>
#include <thread>

#include "src/lib/engines.hpp"
#include "src/lib/second_launch.hpp"
#include "src/lib/setup.hpp"
#include "src/lib/subsystems.hpp"
#include "manifest/startup.hpp"
#include "platform/make_shell.hpp"
#include "support/log.hpp"
#include "support/memory.hpp"

extern const ostrel::EmbeddedFile ostrel_desktop_pages[];
extern const std::size_t ostrel_desktop_pages_count;

// g++ 12 misreads the frame allocation of Asio's awaitables inlined here
// (operator new and delete of the frame are a matching pair).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace ostrel::desktop {

void hide_on_close(shell::App& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  event.prevent_close();
  if (auto w = app.window(event.label)) (void)w->hide();
}

void on_app_menu_event(const AppHandle& app, const std::string& id) {
  if (id.rfind("app:", 0) != 0) return;
  app->services.on_menu_event(app, id.substr(4));
}

shell::AppHandlers host_handlers(const AppHandle& app, std::shared_ptr<const CommandBodies> bodies) {
  std::weak_ptr<Desktop> weak = app;
  shell::AppHandlers h;
  h.invoke_handler = [weak, bodies](shell::Invocation inv) {
    auto a = weak.lock();
    return a ? invoke_handler(a, *bodies, std::move(inv)) : false;
  };
  h.setup = [weak](shell::App&) -> Status {
    auto a = weak.lock();
    if (!a) return Error("state() called before manage() for ostrel_desktop_lib::Host");
    return setup_app(a);
  };
  h.on_menu_event = [weak](shell::App&, const std::string& id) {
    if (auto a = weak.lock()) on_app_menu_event(a, id);
  };
  h.on_window_event = [](shell::App& app, shell::WindowEvent& e) { hide_on_close(app, e); };
  h.on_second_instance = [weak](shell::App&, shell::LaunchMessage m) {
    if (auto a = weak.lock()) on_second_instance(a, m);
  };
  return h;
}

namespace {

// SIGTERM and SIGINT end the program as `quit` does. Whatever thread the
// signal lands on, the handler only writes a byte to a pipe; one waiting
// thread reads it and hands the first signal to the UI thread. A further
// signal while that quit runs ends the process at once: whoever sends it has
// chosen not to wait.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(quit_pipe[1], &b, 1);
  (void)n;
}

void install_quit_signals() {
  if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa = {};
  sa.sa_handler = on_quit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The next signal read from the pipe; none when the pipe failed.
std::optional<int> next_quit_signal() {
  unsigned char sig = 0;
  ssize_t n;
  do {
    n = ::read(quit_pipe[0], &sig, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) return std::nullopt;
  return static_cast<int>(sig);
}

void watch_quit_signals(std::weak_ptr<Desktop> weak) {
  if (quit_pipe[0] < 0) return;
  std::thread([weak] {
    auto first = next_quit_signal();
    if (!first) return;
    {
      auto a = weak.lock();
      if (!a) return;
      log::info(kLogTarget, "signal {} reçu : arrêt", *first);
      a->app().post_ui([weak] {
        if (auto d = weak.lock()) d->services.on_menu_event(d, "quit");
      });
    }
    auto again = next_quit_signal();
    if (!again) return;
    log::warn(kLogTarget, "signal {} reçu pendant l'arrêt : sortie immédiate", *again);
    ::_exit(128 + *again);
  }).detach();
}

}  // namespace

int run(int argc, char** argv) {
  // First of all, so that a SIGTERM or SIGINT at any later moment of the
  // start ends the program as quit does; one that comes before (while the
  // system loads the program) ends it at once, before it has written anything.
  install_quit_signals();

  configure_allocator();
  log::init_from_env();

  Runtime runtime;
  RealClock clock(runtime.io());
  AppHandle desktop = make_desktop(runtime, clock);

  auto bodies = std::make_shared<CommandBodies>();
  register_host_commands(*bodies);
  install_subsystems(*desktop, *bodies);

  shell::AppOptions options;
  options.handlers = host_handlers(desktop, bodies);
  // A signal waits in its pipe until the setup is over: a quit handed over
  // before it would end the loop under the setup, which then fails.
  options.handlers.setup = [setup = std::move(options.handlers.setup),
                            weak = std::weak_ptr<Desktop>(desktop)](shell::App& a) -> Status {
    Status s = setup(a);
    if (s) watch_quit_signals(weak);
    return s;
  };
  for (int i = 0; i < argc; ++i) options.args.emplace_back(argv[i]);

  manifest::Assets assets = manifest::Assets::from_embedded(ostrel_desktop_pages, ostrel_desktop_pages_count);
  manifest::Context context = manifest::build_context_at_startup(assets);

  const bool memory = shell::preferred_backend() == shell::Backend::Memory;
  desktop->log_status_line = memory;
  auto built = shell::make_shell(std::move(context), std::move(options), {"--background"});
  if (!built) {
    std::fprintf(stderr, "erreur au lancement d'Ostrel: %s\n", built.error().full().c_str());
    runtime.stop();
    return 101;
  }
  std::unique_ptr<shell::App> app = std::move(built).value();
  manage(*app, desktop);
  if (memory) log::info(kLogTarget, "sans affichage : shell en mémoire");

  int code = app->run();

  // A start of the engines that raced with the end of the loop is finished
  // and its engines stopped before the runtime goes.
  runtime.block_on(stop_engines(desktop));
  runtime.stop();
  unmanage(*app);
  app.reset();
  return code;
}

}  // namespace ostrel::desktop
