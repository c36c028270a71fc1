/*
 * Turns what went wrong into the texts and lists the engine's status holds. Failures gather in
 * pass_errors as they happen, and build_issues later joins them with the held-back deletions and
 * the state's conflicts into a new list that replaces status.issues. A failure booked here is
 * therefore not among the issues until build_issues runs again.
 */
#include "engine/issues.hpp"

#include "engine/engine.hpp"
#include "engine/path_text.hpp"
#include "engine/engine_log.hpp"
#include "support/log.hpp"

namespace ostrel {

void record_error(Engine& engine, PassStats& stats, std::string_view path, std::string_view error) {
  log::warn(kEngineTarget, "{} : {}", path, error);
  stats.failures += 1;
  std::string text(path);
  text += " : ";
  text += error;
  stats.last_error = std::move(text);
  push_recent_at(engine.status, engine.now_secs(), "error", std::string(path));
  engine.pass_errors.push_back(Issue{"error", std::string(path), std::nullopt, std::string(error), engine.folder_id});
}

std::string mass_delete_message(std::size_t count) {
  return std::to_string(count) +
         " fichier(s) ont disparu de ce dossier sur cet ordinateur. Ils sont toujours sur le serveur : rien "
         "n'est supprimé tant que vous n'avez pas choisi.";
}

// Copies pass_errors instead of draining it, so a second call between passes, as after a resolved
// conflict, still lists the same failures.
void build_issues(Engine& engine) {
  std::vector<Issue> issues;
  if (!engine.held_back.empty()) {
    issues.push_back(Issue{"mass_delete", path_text(engine.local_root), std::nullopt,
                           mass_delete_message(engine.held_back.size()), engine.folder_id});
  }
  issues.insert(issues.end(), engine.pass_errors.begin(), engine.pass_errors.end());
  for (const auto& [copy, original] : engine.state.conflicts) {
    issues.push_back(Issue{"conflict", copy, original, "modifié sur ce poste et sur le serveur", engine.folder_id});
  }
  engine.status.issues = std::move(issues);
}

}  // namespace ostrel
