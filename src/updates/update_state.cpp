/*
 * Holds the process-wide update state behind one lock and passes changes on to the web views and
 * the host. A change is applied and the result copied inside a short lock section; the copy is
 * sent after the lock is released, so a receiver can read the store without waiting for the
 * sender. Starting a step works the same way, except that it gives up when a busy phase is stored.
 */
#include "src/updates/update_state.hpp"

#include <nlohmann/json.hpp>

#include "src/lib/view.hpp"

namespace ostrel::desktop {

namespace {

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// A function-local static is built on the first call, so code running during another file's static
// initialisation also gets a complete store.
Guarded<UpdateStore>& store_instance() {
  static Guarded<UpdateStore> store;
  return store;
}

// Created before anything else runs, so no step ever meets it half made.
[[maybe_unused]] Guarded<UpdateStore>& early_store = store_instance();

}  // namespace

UpdateState whole_state(std::string phase, std::optional<std::string> version, std::optional<std::string> notes) {
  UpdateState s;
  s.phase = std::move(phase);
  s.version = std::move(version);
  s.notes = std::move(notes);
  return s;
}

std::string update_state_json(const UpdateState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = s.phase;
  j["version"] = or_null(s.version);
  j["notes"] = or_null(s.notes);
  j["downloaded"] = s.downloaded;
  j["total"] = or_null(s.total);
  j["countdown"] = or_null(s.countdown);
  j["message"] = or_null(s.message);
  return j.dump();
}

Guarded<UpdateStore>& update_store() { return store_instance(); }

void reset_update_store_for_tests() { update_store().set(UpdateStore{}); }

bool is_busy_phase(const std::string& phase) {
  return phase == "waiting" || phase == "checking" || phase == "installing" || phase == "downloading";
}

UpdateState update_state_snapshot() {
  UpdateState s = update_store().lock()->state;
  // Only the returned copy says `idle`; the store keeps its empty phase.
  if (s.phase.empty()) return whole_state("idle");
  return s;
}

// The lock ends with this expression, so the answer may soon be stale. A step that must not
// overlap another relies on start_update_step instead.
bool update_busy() { return is_busy_phase(update_store().lock()->state.phase); }

void emit_update_state(const AppHandle& app, const UpdateState& state) {
  (void)app->app().emit("update-state", update_state_json(state));
}

void announce_update_state(const AppHandle& app, const UpdateState& state) {
  emit_update_state(app, state);
  const bool offered = state.phase == "available" || state.phase == "downloading" || state.phase == "ready";
  set_update_available(app, offered ? state.version : std::nullopt);
}

void publish_update_state(const AppHandle& app, const UpdateChange& change) {
  UpdateState copy;
  {
    auto store = update_store().lock();
    // Runs with the lock held, so a change should do no more than assign fields.
    change(store->state);
    copy = store->state;
  }
  announce_update_state(app, copy);
}

bool start_update_step(const AppHandle& app, const UpdateChange& change) {
  UpdateState copy;
  {
    auto store = update_store().lock();
    // A refused change is not run and nothing is emitted.
    if (is_busy_phase(store->state.phase)) return false;
    change(store->state);
    copy = store->state;
  }
  announce_update_state(app, copy);
  return true;
}

}  // namespace ostrel::desktop
