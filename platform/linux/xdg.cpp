// Linux desktop services that need no display: XDG entries, the opener, process start.
#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "platform/plugins.hpp"
#include "text/ascii.hpp"

// Writes desktop entries for autostart and URL schemes, and starts other programs to open links
// and files. Entry text is built with desktop_exec_line() and desktop_entry_string(), then reaches
// the disk through write_file_replacing(), which swaps in a complete file. Child processes start
// in spawn(): spawn_detached() leaves the child to a reaping thread, while spawn_and_wait() turns
// its end into a code. The opener checks its target first, then runs that waiting call on a helper
// thread so that the caller is held for a bounded time.
extern char** environ;

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

// An empty HOME counts as unset; the password database comes next, and "/" keeps the result
// absolute when both fail.
fs::path home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

fs::path xdg_dir(const char* var, const char* fallback) {
  // A relative value is ignored in favour of the fallback, as the XDG base directory rules ask.
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  return home_dir() / fallback;
}

// Returns the child's pid, or -1 for an empty argv or a failed start. The child must be reaped
// through wait_for(), or it stays a zombie after it ends.
pid_t spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  // The pointers borrow the strings of argv, which outlives the spawn call; posix_spawnp wants
  // char* but does not modify them.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Input and output go to /dev/null, so the child neither reads the terminal nor writes there;
  // stderr stays inherited.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// Gives the exit code 0 to 255, or -1 when waiting fails or a signal killed the child. A wait
// interrupted by a signal is resumed.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Status write_file_replacing(const fs::path& path, const std::string& text, std::optional<fs::perms> mode) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error("impossible de créer " + path.parent_path().string() + " : " + ec.message());
  // The temporary file sits beside the target, so the rename stays within one directory and
  // readers see either the old content or the new.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the test below and not after the
    // rename.
    out.close();
    if (!out) return Error("impossible d'écrire " + tmp.string());
  }
  // Permissions are set before the rename, so the file doesn't appear under its final name with
  // the default mode. If this fails, the rename is skipped.
  if (mode) fs::permissions(tmp, *mode, ec);
  if (!ec) fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error("impossible d'écrire " + path.string() + " : " + ec.message());
  }
  return {};
}

std::string desktop_entry_string(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

fs::path xdg_config_home() { return xdg_dir("XDG_CONFIG_HOME", ".config"); }
fs::path xdg_data_home() { return xdg_dir("XDG_DATA_HOME", ".local/share"); }

std::string current_exe() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string desktop_exec_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& arg : argv) {
    if (!line.empty()) line += ' ';
    // An empty argument has to be written as "" or it would vanish from the command line.
    bool quote = arg.empty();
    for (char c : arg) {
      if (std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos) quote = true;
    }
    std::string a;
    if (quote) a += '"';
    for (char c : arg) {
      // Inside quotes these four characters need a backslash, which the string escaping below then
      // doubles: a$b becomes "a\$b" here and "a\\$b" in the file.
      if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) a += '\\';
      a += c;
    }
    if (quote) a += '"';
    line += a;
  }
  // The quoting rule applies after the string escapes; "%" introduces field codes.
  std::string escaped = desktop_entry_string(line);
  std::string out;
  for (char c : escaped) {
    out += c;
    // A literal percent sign is doubled, so 50% is written 50%% and isn't read as a field code.
    if (c == '%') out += '%';
  }
  return out;
}

Status spawn_detached(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  if (pid < 0) return Error("impossible de lancer " + (argv.empty() ? std::string() : argv[0]));
  // The thread exists to reap the child. It captures the pid by value because it outlives this
  // call; the exit code is dropped.
  std::thread([pid] { wait_for(pid); }).detach();
  return {};
}

int spawn_and_wait(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  return pid < 0 ? -1 : wait_for(pid);
}

std::string file_uri(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- autostart ----

XdgAutostart::XdgAutostart(fs::path config_home, std::string name, std::string app_name, std::string exe,
                           std::vector<std::string> args)
    : config_home_(std::move(config_home)), name_(std::move(name)), app_name_(std::move(app_name)),
      exe_(std::move(exe)), args_(std::move(args)) {}

fs::path XdgAutostart::entry_path() const { return config_home_ / "autostart" / (name_ + ".desktop"); }

Status XdgAutostart::enable() {
  if (exe_.empty()) return Error("chemin du programme introuvable");
  std::vector<std::string> argv{exe_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + desktop_entry_string(app_name_) +
                     "\nExec=" + desktop_exec_line(argv) +
                     "\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  return write_file_replacing(entry_path(), text);
}

Status XdgAutostart::disable() {
  std::error_code ec;
  // Removing a missing file sets no error, so disabling twice succeeds.
  fs::remove(entry_path(), ec);
  if (ec) return Error("impossible de supprimer " + entry_path().string() + " : " + ec.message());
  return {};
}

Result<bool> XdgAutostart::is_enabled() {
  std::error_code ec;
  // A missing entry means disabled, while a failed lookup is reported as an error; ec tells the
  // two apart.
  if (!fs::exists(entry_path(), ec)) {
    if (ec) return Error("impossible de lire " + entry_path().string() + " : " + ec.message());
    return false;
  }
  std::ifstream in(entry_path());
  if (!in) return Error("impossible de lire " + entry_path().string());
  std::string line;
  while (std::getline(in, line)) {
    // An entry can be present and still switched off: either line, matched whole, turns autostart
    // off.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

// ---- URL scheme ----

XdgSchemeRegistrar::XdgSchemeRegistrar(fs::path data_home, fs::path config_home, std::string name,
                                       std::string app_name, std::string exe)
    : data_home_(std::move(data_home)), config_home_(std::move(config_home)), name_(std::move(name)),
      app_name_(std::move(app_name)), exe_(std::move(exe)) {}

fs::path XdgSchemeRegistrar::entry_path(const std::string& scheme) const {
  return data_home_ / "applications" / (name_ + "-handler-" + scheme + ".desktop");
}

Status XdgSchemeRegistrar::register_scheme(const std::string& scheme) {
  if (exe_.empty()) return Error("chemin du programme introuvable");
  // The scheme becomes part of a file name, a MIME type and a key in mimeapps.list, so a slash, a
  // line break or a semicolon must not get through.
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') {
      return Error("schéma d'URL invalide : " + scheme);
    }
  }
  const fs::path entry = entry_path(scheme);
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + desktop_entry_string(app_name_) +
                     "\nExec=" + desktop_exec_line({exe_}) + " %u\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/" +
                     scheme + ";\n";
  // The entry is written before the list that refers to it; if this fails, the list is left
  // untouched.
  if (Status s = write_file_replacing(entry, text); !s) return s;

  // Make it the default handler in mimeapps.list, keeping every other line.
  const fs::path list = config_home_ / "mimeapps.list";
  // The trailing "=" belongs to the key, so that registering "foo" doesn't match a line for
  // "foobar".
  const std::string key = "x-scheme-handler/" + scheme + "=";
  const std::string value = key + entry.filename().string();
  std::vector<std::string> lines;
  {
    std::ifstream in(list);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  std::string out;
  bool in_defaults = false, section_seen = false, written = false;
  for (const auto& line : lines) {
    if (!line.empty() && line.front() == '[') {
      // A new section starts while the defaults section still lacks the key, so the value goes in
      // just before this header.
      if (in_defaults && !written) {
        out += value + "\n";
        written = true;
      }
      in_defaults = line == "[Default Applications]";
      section_seen = section_seen || in_defaults;
    } else if (in_defaults && line.rfind(key, 0) == 0) {
      // The first line for this scheme is replaced in place and later duplicates are dropped. The
      // same key in other sections is kept.
      if (!written) out += value + "\n";
      written = true;
      continue;
    }
    out += line + "\n";
  }
  // Still unwritten at the end of the list: either the defaults section is the last one and the
  // value joins it, or there is none and its header is added first. A missing or empty list takes
  // the second path.
  if (!written) {
    if (!section_seen) out += "[Default Applications]\n";
    else if (!in_defaults) out += "[Default Applications]\n";
    out += value + "\n";
  }
  return write_file_replacing(list, out);
}

// ---- opener ----

namespace {
// Makes the path absolute and folds its dots, so /a/b/../c becomes /a/c, without resolving
// symlinks. The leading slash also keeps a name such as "-x" from being read as an option by the
// program started.
Result<std::string> existing_absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  if (ec || path.empty() || !fs::exists(p, ec)) return Error("chemin introuvable : " + path);
  return p.lexically_normal().string();
}
}  // namespace

namespace {

// How long a caller waits for the opener's answer. xdg-open ends at once, with
// a failure, when nothing can open the target; on some desktops it stays until
// the program it started ends, so one still running by then has succeeded.
constexpr auto kOpenerAnswer = std::chrono::seconds(2);

// Runs `job` on a thread of its own and waits for its status at most
// kOpenerAnswer; a job still running by then counts as a success.
Status answer_within_bound(std::function<Status()> job) {
  // The promise is shared because the thread may finish after this function has returned. A future
  // taken from a promise doesn't block when destroyed, unlike one from std::async, so giving up at
  // the bound is immediate. For the same reason a job must own what it captures.
  auto done = std::make_shared<std::promise<Status>>();
  std::future<Status> answer = done->get_future();
  std::thread([job = std::move(job), done] { done->set_value(job()); }).detach();
  if (answer.wait_for(kOpenerAnswer) != std::future_status::ready) return {};
  return answer.get();
}

// xdg-open on one target, waited for: its failures in words the user reads.
Status xdg_open(const std::string& target) {
  const int rc = spawn_and_wait({"xdg-open", target});
  if (rc == 0) return {};
  if (rc < 0) return Error("impossible de lancer xdg-open pour ouvrir " + target);
  return Error("aucune application n'a pu ouvrir " + target + " (xdg-open : code " + std::to_string(rc) + ")");
}

}  // namespace

Status XdgOpener::open_url(const std::string& url) {
  const std::size_t colon = url.find(':');
  const std::string scheme = ascii_lowercase(colon == std::string::npos ? "" : url.substr(0, colon));
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return Error("adresse refusée : " + url);
  return answer_within_bound([url] { return xdg_open(url); });
}

Status XdgOpener::open_path(const std::string& path) {
  auto abs = existing_absolute(path);
  if (!abs) return std::move(abs).error();
  return answer_within_bound([target = abs.value()] { return xdg_open(target); });
}

Status XdgOpener::reveal(const std::string& path) {
  auto abs = existing_absolute(path);
  if (!abs) return std::move(abs).error();
  return answer_within_bound([target = abs.value()] {
    // With --print-reply, dbus-send waits for the answer, so a missing file manager gives a
    // non-zero code. file_uri() encodes commas as %2C, which matters because dbus-send splits
    // arrays on them.
    const int rc = spawn_and_wait({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.FileManager1",
                                   "--type=method_call", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(target),
                                   "string:"});
    if (rc == 0) return Status{};
    // The fallback opens the containing folder, /home/a for /home/a/x.txt. Both attempts share the
    // one time bound.
    return xdg_open(fs::path(target).parent_path().string());
  });
}

}  // namespace ostrel::shell
