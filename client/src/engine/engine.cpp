/*
 * Reads wall and monotonic time from the engine's own clock when one is set, else from the
 * system's, and builds the missing-folder message and the state file name.
 */
#include "engine/engine.hpp"

#include "hash/blake3.hpp"

namespace ostrel {

std::int64_t Engine::now_secs() const {
  return clock ? clock->wall_secs() : unix_secs(std::chrono::system_clock::now());
}

MonoTime Engine::mono_now() const { return clock ? clock->now() : std::chrono::steady_clock::now(); }

std::string missing_folder_message(std::string_view local_text) {
  std::string m = "le dossier ";
  m += local_text;
  m += " est introuvable (supprimé, déplacé ou disque débranché). Rien n'a été supprimé du serveur. "
       "Remettez-le en place, ou retirez-le des dossiers synchronisés";
  return m;
}

std::string state_file_name(std::string_view instance_id, std::string_view local_path_text,
                            std::string_view server_path) {
  // The newlines mark where each text ends, so "a" then "bc" hashes differently from "ab" then
  // "c". Changing the order or separators gives a folder another state file name.
  Blake3 h;
  h.update(instance_id);
  h.update("\n");
  h.update(local_path_text);
  h.update("\n");
  h.update(server_path);
  return "state-" + h.finalize_hex().substr(0, 16) + ".json";
}

}  // namespace ostrel
