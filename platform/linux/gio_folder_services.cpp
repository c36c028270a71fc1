/*
 * Moves paths to the trash and gives folders the program's icon and a bookmark, through GIO and
 * the GTK 3 bookmarks file. for_user sets where the icon and bookmarks files lie; set_program_icon
 * and add_bookmark then work independently of each other, both writing through write_file. Failed
 * GIO calls come back as an Error built by gio_error.
 */
#include <gio/gio.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/folder_services.hpp"
#include "platform/plugins.hpp"

namespace ostrel::shell {

namespace fs = std::filesystem;

namespace {

struct FileRef {
  GFile* file;
  explicit FileRef(const fs::path& p) : file(g_file_new_for_path(p.c_str())) {}
  ~FileRef() { g_object_unref(file); }
  // A copy would release the same reference twice.
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
};

// Takes over `err` and frees it, so the message is copied first; null gives a generic text.
Error gio_error(GError* err) {
  std::string text = err && err->message ? err->message : "erreur inconnue";
  if (err) g_error_free(err);
  return Error(text);
}

Status write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Error(ec.message());
  // Written beside the target, so the rename stays on one file system and replaces the old content
  // in one step.
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushed before the test, so that a failure on still buffered bytes shows in the stream's
    // state.
    out.flush();
    if (!out) return Error("écriture de " + tmp.string() + " impossible");
  }
  fs::rename(tmp, path, ec);
  if (ec) return Error(ec.message());
  return {};
}

}  // namespace

Status GioRecycleBin::move_to_trash(const fs::path& path) {
  FileRef f(path);
  GError* err = nullptr;
  if (!g_file_trash(f.file, nullptr, &err)) return gio_error(err);
  return {};
}

GioFolderLook::GioFolderLook(fs::path icon_file, std::vector<std::uint8_t> icon_png, fs::path bookmarks_file)
    : icon_file_(std::move(icon_file)), icon_png_(std::move(icon_png)), bookmarks_file_(std::move(bookmarks_file)) {}

GioFolderLook GioFolderLook::for_user(std::vector<std::uint8_t> icon_png) {
  return GioFolderLook(xdg_data_home() / "ostrel" / "folder-icon.png", std::move(icon_png),
                       xdg_config_home() / "gtk-3.0" / "bookmarks");
}

Status GioFolderLook::set_program_icon(const fs::path& folder) {
  std::error_code ec;
  // An icon file already there is kept as it is, even if icon_png_ differs; the bytes matter only
  // when it is missing.
  if (!fs::exists(icon_file_, ec)) {
    if (icon_png_.empty()) return Error("icône du programme indisponible");
    auto st = write_file(icon_file_, std::string(icon_png_.begin(), icon_png_.end()));
    if (!st) return st;
  }
  FileRef f(folder);
  GError* err = nullptr;
  const std::string uri = file_uri(icon_file_.string());
  if (!g_file_set_attribute_string(f.file, "metadata::custom-icon", uri.c_str(), G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS,
                                   nullptr, &err))
    return gio_error(err);
  return {};
}

std::string bookmarks_with(const std::string& text, const std::string& folder_uri) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // A line is the URI, optionally followed by a space and a label.
    if (line == folder_uri || line.rfind(folder_uri + " ", 0) == 0) return text;
  }
  std::string out = text;
  // Without this, a last line lacking its newline would fuse with the new URI.
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += folder_uri;
  out += '\n';
  return out;
}

Status GioFolderLook::add_bookmark(const fs::path& folder) {
  std::string text;
  {
    std::ifstream in(bookmarks_file_, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  std::string updated = bookmarks_with(text, file_uri(folder.string()));
  // Unchanged text means the folder is already listed, since an addition makes it longer.
  if (updated == text) return {};
  return write_file(bookmarks_file_, updated);
}

}  // namespace ostrel::shell
