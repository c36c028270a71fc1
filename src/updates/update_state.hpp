// The update state shown to the user, the one process-wide store that holds it
// beside what the update steps hand each other, and the rule by which every
// change is published.
//
// Promises:
// - The store's lock is held only for copies and assignments: never across a
//   wait, never while emitting, and never together with a Host lock.
// - Every change goes through publish_update_state (or start_update_step):
//   the lock section applies it and copies the result; then `update-state`
//   is emitted to every web view and the host's set_update_available is
//   called with the version in phases available, downloading and ready, and
//   with none otherwise.
// - start_update_step makes the busy test and the phase change in one lock
//   section, so two steps started together never both run.
// - A holder that failed poisons the lock; every later use throws.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/lib/guarded.hpp"
#include "src/lib/host.hpp"
#include "src/updates/updater.hpp"

namespace ostrel::desktop {

struct UpdateState {
  std::string phase;  // empty only until the first change
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint32_t> countdown;
  std::optional<std::string> message;
  friend bool operator==(const UpdateState&, const UpdateState&) = default;
};

// A whole replacement: the phase and the named fields, every other one empty.
UpdateState whole_state(std::string phase, std::optional<std::string> version = std::nullopt,
                        std::optional<std::string> notes = std::nullopt);

// The compact JSON of the record, keys in declaration order.
std::string update_state_json(const UpdateState& state);

struct UpdateStore {
  UpdateState state;
  std::optional<updates::Release> pending_update;
  // Shared, never changed once stored: a copy of the pointer is a copy of the bytes.
  std::shared_ptr<const std::string> downloaded_bytes;
  std::optional<std::string> announced_version;
};

// The one store of the process.
Guarded<UpdateStore>& update_store();
// Puts the store back to its initial value (tests only: the program never resets it).
void reset_update_store_for_tests();

// True in phases waiting, checking, installing and downloading.
bool is_busy_phase(const std::string& phase);

// A copy of the state; phase `idle` with every field empty before the first change.
UpdateState update_state_snapshot();
bool update_busy();

using UpdateChange = std::function<void(UpdateState&)>;

void publish_update_state(const AppHandle& app, const UpdateChange& change);
// Applies `change` only when no busy phase is stored, in the same lock section
// as the test; publishes and returns true when it did.
bool start_update_step(const AppHandle& app, const UpdateChange& change);

// Sends `update-state` with the record to every web view; failures ignored.
void emit_update_state(const AppHandle& app, const UpdateState& state);

// Emission and the host's tray line and view for a state already stored.
void announce_update_state(const AppHandle& app, const UpdateState& state);

}  // namespace ostrel::desktop
