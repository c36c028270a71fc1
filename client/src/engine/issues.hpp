// The result and running counters of one sync pass, and how what went wrong
// becomes the folder's issues.
//
// record_error books one failed item of the running pass: a warning, the pass's
// failure count and last error, an "error" line of recent activity and an issue.
// build_issues rebuilds the problems the settings page shows, in this order: the
// held-back deletions (at most one issue), the failed items of the latest pass,
// the conflict copies waiting for a decision (by copy path). Neither publishes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

struct Engine;

struct PassStats {
  std::optional<std::string> last_error;  // "{path} : {error}" of the last failed item
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  std::uint64_t del_remote = 0;
  std::uint64_t del_local = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t failures = 0;
  std::uint64_t bytes_up = 0;
  std::uint64_t bytes_down = 0;
  bool again = false;  // another pass should follow soon
  bool stopped = false;  // ended early on a stop request, the state saved
};

// path: the item's folder-relative path; error: its error text, already formatted.
void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view error);

void build_issues(Engine& engine);

// "{} fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours
// sur le serveur : rien n'est supprimé tant que vous n'avez pas choisi."
std::string mass_delete_message(std::size_t count);

}  // namespace ostrel
