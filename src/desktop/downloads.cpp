#include "src/desktop/downloads.hpp"

#include "src/lib/status_pipeline.hpp"
#include "text/unicode.hpp"

namespace ostrel::desktop {

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The path of an address: after the authority, up to "?" or "#".
std::string address_path(std::string_view url) {
  auto colon = url.find(':');
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    // Past the authority.
    rest.remove_prefix(2);
    auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  auto end = rest.find_first_of("?#");
  return std::string(rest.substr(0, end));
}

// A control character (C0, DEL or C1) has no place in a file name: a NUL
// would cut the name short at the system's door.
bool holds_control_character(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const char32_t c = next_code_point(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Numbered names tried before giving up: enough for any real folder, and an
// end whatever the system answers.
constexpr unsigned long kMaxNumberedName = 9999;

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  // symlink_status: a link is an entry of that name, even when it points nowhere.
  auto st = fs::symlink_status(p, ec);
  if (ec) return false;
  return st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

}  // namespace

std::string download_name(std::string_view proposed, std::string_view url) {
  std::string name;
  // 1. The proposal's file-name part.
  if (!proposed.empty()) {
    auto cut = proposed.find_last_of('/');
    name = utf8_lossy(std::string(cut == std::string_view::npos ? proposed : proposed.substr(cut + 1)));
  }
  // 2. Else the address's last path segment.
  if (name.empty()) {
    std::string path = address_path(url);
    if (path.empty() || path.front() != '/') {
      name = std::string(kDefaultDownloadName);
    } else {
      name = path.substr(path.find_last_of('/') + 1);
      if (name.empty()) name = std::string(kDefaultDownloadName);
    }
  }
  // 3. Percent-decoded, read as UTF-8.
  name = utf8_lossy(percent_decode(name));
  // 4. A plain file name.
  if (auto cut = name.find_last_of("/\\:"); cut != std::string::npos) name = name.substr(cut + 1);
  if (name.empty() || name == "." || name == ".." || holds_control_character(name))
    name = std::string(kDefaultDownloadName);
  return name;
}

fs::path free_download_path(const fs::path& folder, const std::string& name) {
  // 5. Stem and extension: the last "." that is not the first character.
  std::string stem = name, ext;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // 6. The first name that nothing in the folder holds.
  fs::path candidate = folder / name;
  for (unsigned long n = 2; n <= kMaxNumberedName && entry_exists(candidate); ++n)
    candidate = folder / (stem + " (" + std::to_string(n) + ")" + ext);
  return candidate;
}

bool download_handler(const AppHandle& app, const fs::path& folder, shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    event.destination = free_download_path(folder, download_name(event.destination, event.url)).string();
    return true;
  }
  if (event.success) notify_user(app, "Téléchargement terminé", "Le fichier est dans votre dossier Téléchargements.");
  return true;
}

shell::DownloadHandler make_download_handler(const AppHandle& app, fs::path folder) {
  std::weak_ptr<Desktop> weak = app;
  return [weak, folder = std::move(folder)](shell::DownloadEvent& event) {
    auto a = weak.lock();
    if (!a) return true;
    return download_handler(a, folder, event);
  };
}

}  // namespace ostrel::desktop
