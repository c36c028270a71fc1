#include "src/desktop/downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "src/lib/status_pipeline.hpp"
#include "support/os_error.hpp"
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

// The longest file name the folder takes, in bytes.
constexpr std::size_t kMaxNameBytes = 255;

// `text` cut to at most `bytes`, never inside a UTF-8 sequence.
std::string cut_on_character(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// How many entries `folder` holds now (none when it cannot be read).
std::size_t entries_in(const fs::path& folder) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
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

std::string numbered_name(const std::string& name, unsigned long n) {
  // 5. Stem and extension: the last "." that is not the first character.
  std::string stem = name, ext;
  if (auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string tail = (n < 2 ? std::string() : " (" + std::to_string(n) + ")") + ext;
  // An extension that leaves no room for the stem counts as part of it.
  if (tail.size() >= kMaxNameBytes) {
    stem = name;
    tail = n < 2 ? std::string() : " (" + std::to_string(n) + ")";
  }
  return cut_on_character(stem, kMaxNameBytes - tail.size()) + tail;
}

Result<ReservedDownload> reserve_download_path(const fs::path& folder, const std::string& name) {
  // 6. The first name that nothing in the folder holds, made here at once:
  // O_EXCL fails on any entry of that name, a link too, and never follows one.
  // Each refusal is a distinct name taken, so more refusals than the folder
  // has entries mean the folder refuses names it does not hold (it cuts or
  // folds them): the search ends there instead of going on for ever.
  std::size_t bound = 0;
  for (unsigned long n = 1;; ++n) {
    const fs::path candidate = folder / numbered_name(name, n);
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      struct stat st {};
      const int rc = ::fstat(fd, &st);
      ::close(fd);
      if (rc != 0) return os_error_from_errno();  // the file stays: it is empty, and the name is taken
      return ReservedDownload{candidate, st.st_dev, st.st_ino, st.st_ctim};
    }
    if (errno == EINTR) {
      --n;
      continue;
    }
    if (errno != EEXIST) {
      const Error cause = os_error_from_errno();
      return Error("impossible de créer " + candidate.filename().string() + " dans le dossier des téléchargements : " +
                   cause.message());
    }
    if (n > bound) {
      bound = entries_in(folder) + 1;
      if (n > bound) return Error(std::string(kNoFreeDownloadName));
    }
  }
}

void release_download_path(const ReservedDownload& reserved) {
  struct stat st {};
  if (::lstat(reserved.path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode) || st.st_dev != reserved.device || st.st_ino != reserved.inode ||
      st.st_ctim.tv_sec != reserved.changed.tv_sec || st.st_ctim.tv_nsec != reserved.changed.tv_nsec)
    return;
  ::unlink(reserved.path.c_str());
}

namespace {

constexpr const char* kDownloadFailedTitle = "Téléchargement impossible";

}  // namespace

bool download_handler(const AppHandle& app, const fs::path& folder, DownloadReservations& reservations,
                      shell::DownloadEvent& event) {
  if (event.kind == shell::DownloadEvent::Kind::Requested) {
    auto reserved = reserve_download_path(folder, download_name(event.destination, event.url));
    if (!reserved) {
      notify_user(app, kDownloadFailedTitle, reserved.error().message());
      return false;
    }
    event.destination = reserved->path.string();
    event.reserved = true;
    std::lock_guard lock(reservations.mu);
    reservations.made.insert_or_assign(event.destination, *reserved);
    return true;
  }
  std::optional<ReservedDownload> reserved;
  {
    std::lock_guard lock(reservations.mu);
    if (auto it = reservations.made.find(event.destination); it != reservations.made.end()) {
      reserved = it->second;
      reservations.made.erase(it);
    }
  }
  if (!event.success) {
    // The file this download made, if it is still there unchanged; nothing else.
    if (reserved) release_download_path(*reserved);
    return true;
  }
  notify_user(app, "Téléchargement terminé", "Le fichier est dans votre dossier Téléchargements.");
  return true;
}

shell::DownloadHandler make_download_handler(const AppHandle& app, fs::path folder) {
  std::weak_ptr<Desktop> weak = app;
  auto reservations = std::make_shared<DownloadReservations>();
  return [weak, folder = std::move(folder), reservations](shell::DownloadEvent& event) {
    auto a = weak.lock();
    if (!a) return true;
    return download_handler(a, folder, *reservations, event);
  };
}

}  // namespace ostrel::desktop
