/*
 * Picks the backend at run time and builds the App on it. The three-argument make_shell asks
 * preferred_backend() and forwards to the four-argument one, which fills the plugins the caller
 * left unset, then moves context and options into the chosen App's build. A failed build comes
 * back as the Result's error.
 */
#include "platform/make_shell.hpp"

#include <cstdlib>

#include "memory/memory_shell.hpp"
#if OSTREL_HAVE_GTK_SHELL
#include "linux/gtk_shell.hpp"
#endif

namespace ostrel::shell {

bool gtk_shell_available() { return OSTREL_HAVE_GTK_SHELL != 0; }

Backend preferred_backend() {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    return v && *v;
  };
  return gtk_shell_available() && (set("DISPLAY") || set("WAYLAND_DISPLAY")) ? Backend::Gtk : Backend::Memory;
}

Result<std::unique_ptr<App>> make_shell(manifest::Context context, AppOptions options,
                                        std::vector<std::string> autostart_args) {
  return make_shell(preferred_backend(), std::move(context), std::move(options), std::move(autostart_args));
}

Result<std::unique_ptr<App>> make_shell(Backend backend, manifest::Context context, AppOptions options,
                                        std::vector<std::string> autostart_args) {
  // The defaults read context here, before either build below moves it away. A plugin the caller
  // supplied is kept.
  Plugins defaults = default_linux_plugins(context, std::move(autostart_args));
  Plugins& p = options.plugins;
  if (!p.autostart) p.autostart = defaults.autostart;
  if (!p.schemes) p.schemes = defaults.schemes;
  if (!p.opener) p.opener = defaults.opener;
  if (!p.updater) p.updater = defaults.updater;
  if (backend == Backend::Gtk) {
#if OSTREL_HAVE_GTK_SHELL
    auto app = GtkApp::build(std::move(context), std::move(options));
    if (!app) return std::move(app).error();
    return std::unique_ptr<App>(std::move(app).value());
#else
    return Error("le shell GTK n'est pas disponible dans ce programme");
#endif
  }
  auto app = MemoryApp::build(std::move(context), std::move(options));
  if (!app) return std::move(app).error();
  return std::unique_ptr<App>(std::move(app).value());
}

}  // namespace ostrel::shell
