// The shell's plugins: desktop notifications, the folder dialog, the opener,
// autostart at session start and the registration of the URL scheme.
//
// Each is a small interface with a real Linux implementation and an in-memory
// one for tests and runs without a display. Processes are always started with
// an argument vector, never through a shell.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace ostrel::shell {

// Shows a desktop notification. Title and body appear as given: a
// notification server that reads markup in bodies gets the body escaped
// (the summary is plain text on every server).
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status notify(const std::string& title, const std::string& body) = 0;
};

// The body as a markup-reading notification server must receive it to show
// the text as it is: "&", "<", ">", "'" and '"' written as entities.
std::string escape_notification_markup(std::string_view body);

// The body as sent to a notification server with the capabilities
// `server_caps` (none: not known, as when no server answered): escaped unless
// the server is known not to read markup ("body-markup" absent), so that a
// text never reaches a markup-reading server raw.
std::string notification_body(std::string_view body, const std::optional<std::vector<std::string>>& server_caps);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The system's folder chooser, single selection; none when cancelled. It
  // serves the window labelled `window` (empty: none): it opens over that
  // window, centred on it, and keeps it waiting. Blocks the calling thread
  // until the chooser closes (call it from a task).
  virtual std::optional<std::string> pick_folder(const std::string& window, const std::string& title,
                                                 const std::optional<std::string>& start_dir) = 0;
};

class Opener : public std::enable_shared_from_this<Opener> {
 public:
  virtual ~Opener() = default;
  // An http, https or mailto address in the user's default program.
  virtual Status open_url(const std::string& url) = 0;
  // An existing file or folder in its default program (a folder in the file manager).
  virtual Status open_path(const std::string& path) = 0;
  // The file manager on the item's folder with the item selected.
  virtual Status reveal(const std::string& path) = 0;

  // The same three without waiting for the answer, for callers that must not
  // wait (the UI thread): the call runs on a thread of its own and `done`, when
  // set, gets its status there once it is known.
  using Done = std::function<void(Status)>;
  virtual void open_url_then(const std::string& url, Done done);
  virtual void open_path_then(const std::string& path, Done done);
  virtual void reveal_then(const std::string& path, Done done);
};

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// Registers the program as the desktop's handler of a URL scheme.
class SchemeRegistrar {
 public:
  virtual ~SchemeRegistrar() = default;
  virtual Status register_scheme(const std::string& scheme) = 0;
};

// ---- Linux implementations (no display needed) ----

// XDG base directories with the usual fallbacks under $HOME.
std::filesystem::path xdg_config_home();
std::filesystem::path xdg_data_home();
// The running program's absolute path (/proc/self/exe).
std::string current_exe();

// Writes `text` to `path` through "{path}.tmp" in the same folder (created
// when missing), given `mode` when set, then renamed over `path`.
Status write_file_replacing(const std::filesystem::path& path, const std::string& text,
                            std::optional<std::filesystem::perms> mode = std::nullopt);

// A desktop-entry value of type string: backslash, newline, tab and CR escaped.
std::string desktop_entry_string(std::string_view s);

// Writes a desktop-entry Exec value for the argument vector (quoting and
// escaping as desktop entries require).
std::string desktop_exec_line(const std::vector<std::string>& argv);

// An XDG autostart entry "{config}/autostart/{name}.desktop" starting `exe` with `args`.
class XdgAutostart : public Autostart {
 public:
  XdgAutostart(std::filesystem::path config_home, std::string name, std::string app_name, std::string exe,
               std::vector<std::string> args);
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  std::filesystem::path entry_path() const;

 private:
  std::filesystem::path config_home_;
  std::string name_, app_name_, exe_;
  std::vector<std::string> args_;
};

// A ".desktop" entry in "{data}/applications" with MimeType x-scheme-handler/{scheme},
// made the default handler in "{config}/mimeapps.list".
class XdgSchemeRegistrar : public SchemeRegistrar {
 public:
  XdgSchemeRegistrar(std::filesystem::path data_home, std::filesystem::path config_home, std::string name,
                     std::string app_name, std::string exe);
  Status register_scheme(const std::string& scheme) override;
  std::filesystem::path entry_path(const std::string& scheme) const;

 private:
  std::filesystem::path data_home_, config_home_;
  std::string name_, app_name_, exe_;
};

// Opens with xdg-open; reveals through the file manager's D-Bus interface
// (org.freedesktop.FileManager1.ShowItems), falling back to opening the folder.
// Each call waits up to two seconds, on a thread of its own, for the exit
// status: a failure within that time (nothing can open the target) is its
// error; a program still running by then has opened it.
class XdgOpener : public Opener {
 public:
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status reveal(const std::string& path) override;
};

// Starts a program with an argument vector (argv[0] looked up in PATH) and
// does not wait for it; its exit status is collected in the background.
Status spawn_detached(const std::vector<std::string>& argv);
// Same, waiting for the exit status (-1 when it could not start).
int spawn_and_wait(const std::vector<std::string>& argv);

// "file://" URI of an absolute path, every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const std::string& absolute_path);

// ---- In-memory implementations ----

class MemoryNotifier : public Notifier {
 public:
  struct Shown { std::string title, body; };
  Status notify(const std::string& title, const std::string& body) override;
  std::vector<Shown> shown() const;
  void fail_with(std::optional<std::string> message);

 private:
  mutable std::mutex mu_;
  std::vector<Shown> shown_;
  std::optional<std::string> fail_;
};

class MemoryDialogs : public Dialogs {
 public:
  std::optional<std::string> pick_folder(const std::string& window, const std::string& title,
                                         const std::optional<std::string>& start_dir) override;
  // The answer of the next choosers (none: cancelled).
  void set_answer(std::optional<std::string> answer);
  std::vector<std::string> titles() const;
  // The window each chooser served.
  std::vector<std::string> windows() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> answer_;
  std::vector<std::string> titles_;
  std::vector<std::string> windows_;
};

// Every call is recorded at once. Its answer is a success, or the failure set
// by fail_with(); while the opener is held (hold()), the answers wait for
// release(): the calls that wait return then, and the `_then` forms run their
// `done` then (otherwise before they return).
class MemoryOpener : public Opener {
 public:
  struct Action { std::string kind, target; };  // kind: "url", "path", "reveal"
  Status open_url(const std::string& url) override;
  Status open_path(const std::string& path) override;
  Status reveal(const std::string& path) override;
  void open_url_then(const std::string& url, Done done) override;
  void open_path_then(const std::string& path, Done done) override;
  void reveal_then(const std::string& path, Done done) override;
  std::vector<Action> actions() const;

  void fail_with(std::optional<std::string> message);
  void hold();
  // Answers the calls held until now; later calls are answered at once.
  void release();

 private:
  Status answer(std::string kind, const std::string& target);
  void answer_then(std::string kind, const std::string& target, Done done);
  Status answer_locked() const;

  mutable std::mutex mu_;
  std::condition_variable released_;
  std::vector<Action> actions_;
  std::optional<std::string> fail_;
  bool held_ = false;
  std::vector<Done> waiting_;
};

class MemoryAutostart : public Autostart {
 public:
  Status enable() override;
  Status disable() override;
  Result<bool> is_enabled() override;
  int writes() const;

 private:
  mutable std::mutex mu_;
  bool enabled_ = false;
  int writes_ = 0;
};

class MemorySchemeRegistrar : public SchemeRegistrar {
 public:
  Status register_scheme(const std::string& scheme) override;
  std::vector<std::string> schemes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> schemes_;
};

}  // namespace ostrel::shell
