// The updater plugin's installation side: the platform takes installer bytes
// that the program has already verified, puts the new release in place and
// starts it again.
//
// Promises: install() writes the bytes nowhere but the private places it
// names and never runs them; it returns once the new program is in place, or
// an error text. restart() replaces this process with the installed
// program and returns only on failure. Processes are started from an
// argument vector, never through a shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace ostrel::shell {

inline constexpr std::string_view kInvalidUpdaterFormat = "invalid updater binary format";

class UpdateInstaller {
 public:
  virtual ~UpdateInstaller() = default;
  virtual Status install(std::span<const std::uint8_t> bytes) = 0;
  // `args`: the arguments after the program path.
  virtual Status restart(const std::vector<std::string>& args) = 0;
};

// Whether the bytes are an AppImage (an ELF file with the AppImage mark, type 1 or 2).
bool is_appimage(std::span<const std::uint8_t> bytes);

// Linux: the program runs as the AppImage at `appimage` (the runtime's
// $APPIMAGE; empty when it does not run from one). install() checks again
// that this path is an AppImage file itself (no link), writes the new AppImage
// into a temporary file of mode 0700 beside it and renames it over it;
// restart() executes it.
class AppImageInstaller : public UpdateInstaller {
 public:
  explicit AppImageInstaller(std::string appimage);
  // From the environment: $APPIMAGE, but only when this program runs from
  // that AppImage (appimage_in_use). The runtime hands both variables to every
  // child, so another program started from an AppImage inherits them.
  static std::string running_appimage();
  Status install(std::span<const std::uint8_t> bytes) override;
  Status restart(const std::vector<std::string>& args) override;

 private:
  std::string appimage_;
};

// The AppImage this program runs from: `appimage` ($APPIMAGE) when `appdir`
// ($APPDIR, the mounted image) is an absolute folder other than "/" that holds
// `self_exe` (the program file) and an AppRun at its top, and `appimage` is an
// absolute path to a regular file itself (not a link) carrying the AppImage
// type-2 mark; otherwise empty.
std::string appimage_in_use(const char* appimage, const char* appdir, const std::filesystem::path& self_exe);

// In memory: records what it was given; fails with a set text.
class MemoryUpdateInstaller : public UpdateInstaller {
 public:
  Status install(std::span<const std::uint8_t> bytes) override;
  Status restart(const std::vector<std::string>& args) override;
  void fail_with(std::optional<std::string> message);
  std::vector<std::string> installed() const;
  int restarts() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> installed_;
  int restarts_ = 0;
  std::optional<std::string> fail_;
};

}  // namespace ostrel::shell
