/*
 * Reads, writes and removes one account's password through a replaceable store, and caches whether
 * one exists. Each of these operations goes through keyring_entry, which takes the current store
 * and builds the key. The store slot and the answer cache have a mutex each; the two are never
 * held together, and neither is held while a credential is read, written or removed, so a slow
 * store does not block users of the cache.
 */
#include "src/remember/saved_password.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace ostrel::desktop {

namespace {

std::mutex store_mu;
std::shared_ptr<shell::CredentialStore>& store_slot() {
  static std::shared_ptr<shell::CredentialStore> s;
  return s;
}

// Guards the map and answers_generation together; has_saved_password relies on reading both in one
// section.
std::mutex answers_mu;
// (server, login) -> a password is saved.
std::map<std::pair<std::string, std::string>, bool>& answers() {
  static std::map<std::pair<std::string, std::string>, bool> a;
  return a;
}
// Moves at every forget, so that an answer read before a change is not kept after it.
std::uint64_t answers_generation = 0;

}  // namespace

void use_credential_store(std::shared_ptr<shell::CredentialStore> store) {
  {
    std::lock_guard lk(store_mu);
    store_slot() = std::move(store);
  }
  forget_saved_password_answers();
}

std::shared_ptr<shell::CredentialStore> credential_store() {
  std::lock_guard lk(store_mu);
  // Made at first use, and again after use_credential_store was given a null pointer.
  if (!store_slot()) store_slot() = shell::make_secret_service_store();
  return store_slot();
}

std::optional<KeyringEntry> keyring_entry(const std::string& server, const std::string& login) {
  KeyringEntry e{credential_store(), {std::string(kKeyringService), login, server}};
  if (!e.store->accepts(e.key)) return std::nullopt;
  return e;
}

std::optional<std::string> load_saved_password(const std::string& server, const std::string& login) {
  auto entry = keyring_entry(server, login);
  if (!entry) return std::nullopt;
  shell::CredentialRead r = entry->store->read(entry->key);
  if (r.kind != shell::CredentialRead::Kind::Found || r.secret.empty()) return std::nullopt;
  return std::move(r.secret);
}

Status store_saved_password(const std::string& server, const std::string& login, const std::string& password) {
  auto entry = keyring_entry(server, login);
  if (!entry) return {};
  Status s = entry->store->write(entry->key, password);
  // Runs after the write, and also when it failed: cleared earlier, a concurrent
  // has_saved_password could read the old credential and keep that answer.
  forget_saved_password_answers();
  return s;
}

void delete_saved_password(const std::string& server, const std::string& login) {
  if (auto entry = keyring_entry(server, login)) (void)entry->store->remove(entry->key);
  forget_saved_password_answers();
}

bool has_saved_password(const std::string& server, const std::string& login) {
  const auto account = std::make_pair(server, login);
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(answers_mu);
    if (auto it = answers().find(account); it != answers().end()) return it->second;
    generation = answers_generation;
  }
  auto entry = keyring_entry(server, login);
  if (!entry) return false;
  shell::CredentialRead r = entry->store->read(entry->key);
  using K = shell::CredentialRead::Kind;
  if (r.kind == K::Locked || r.kind == K::Failed) return false;
  const bool saved = r.kind == K::Found && !r.secret.empty();
  std::lock_guard lk(answers_mu);
  // Example: the generation was 4 at the lookup, and a store or delete moved it to 5 during the
  // read. The answer still goes to this caller but is not kept, as it may describe the state
  // before the change.
  if (generation == answers_generation) answers()[account] = saved;
  return saved;
}

void forget_saved_password_answers() {
  std::lock_guard lk(answers_mu);
  answers().clear();
  ++answers_generation;
}

}  // namespace ostrel::desktop
