// The in-memory credential store: a map, with a lock and a failure switch.
#include "platform/credentials.hpp"

#include "json/json.hpp"

namespace ostrel::shell {

// Keeps secrets in a map and can be told to act as a locked or failing store. The mutex guards the
// map, both switches and the read counter, while the acceptance check here works on the key alone
// and takes no lock. A set failure message wins over the locked state, and both are tested before
// the map is touched.
bool MemoryCredentialStore::accepts(const CredentialKey& key) const {
  const std::string account = key.account();
  return account.size() <= kMaxCredentialAccount && json::is_valid_utf8(account) && json::is_valid_utf8(key.service);
}

CredentialRead MemoryCredentialStore::read(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  // Counted before the switches are tested, so failed and locked reads count too.
  ++reads_;
  if (fail_) return {CredentialRead::Kind::Failed, {}, *fail_};
  if (locked_) return {CredentialRead::Kind::Locked, {}, {}};
  auto it = items_.find(key);
  if (it == items_.end()) return {};
  return {CredentialRead::Kind::Found, it->second, {}};
}

Status MemoryCredentialStore::write(const CredentialKey& key, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (fail_) return Error(*fail_);
  if (locked_) return Error("trousseau verrouillé");
  items_[key] = secret;
  return {};
}

Status MemoryCredentialStore::remove(const CredentialKey& key) {
  std::lock_guard lock(mu_);
  if (fail_) return Error(*fail_);
  if (locked_) return Error("trousseau verrouillé");
  // Erasing an absent key is still a success.
  items_.erase(key);
  return {};
}

void MemoryCredentialStore::set_locked(bool locked) {
  std::lock_guard lock(mu_);
  locked_ = locked;
}
void MemoryCredentialStore::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  fail_ = std::move(message);
}
std::map<CredentialKey, std::string> MemoryCredentialStore::items() const {
  std::lock_guard lock(mu_);
  // Returned as a copy, so the caller can use it after the lock is released.
  return items_;
}
int MemoryCredentialStore::reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

}  // namespace ostrel::shell
