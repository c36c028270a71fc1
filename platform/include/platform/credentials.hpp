// The credential store: secrets kept by the desktop for one account of one
// service (the remembered sign-in password).
//
// A credential is named by its service identifier, the login and the server,
// kept as three separate texts; `account()` is their joined form
// "login@server", which the store also records for people who browse it. Two
// logins or two servers are two credentials.
//
// Promises: no operation ever asks the user anything (no unlock prompt); a
// store or item that is locked is reported as `Locked` by read() and as an
// error by write() and remove(). Calls block the calling thread (call them
// from a task or a blocking worker, never from the UI loop while it must
// answer). Every method may be called from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "support/error.hpp"

namespace ostrel::shell {

struct CredentialKey {
  std::string service;
  std::string login;
  std::string server;

  std::string account() const { return login + "@" + server; }
  friend auto operator<=>(const CredentialKey&, const CredentialKey&) = default;
};

// What reading a credential found.
struct CredentialRead {
  enum class Kind { Found, Absent, Locked, Failed };
  Kind kind = Kind::Absent;
  std::string secret;   // Found only
  std::string error;    // Failed only
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Whether a credential of this name can exist in the store at all (the
  // texts' lengths and encoding); nothing is asked of the store.
  virtual bool accepts(const CredentialKey& key) const = 0;
  virtual CredentialRead read(const CredentialKey& key) = 0;
  // Creates or replaces the credential.
  virtual Status write(const CredentialKey& key, const std::string& secret) = 0;
  // Removes it; an absent credential is success.
  virtual Status remove(const CredentialKey& key) = 0;
};

// The longest account text ("login@server", bytes) a store of ours accepts.
inline constexpr std::size_t kMaxCredentialAccount = 4096;

// ---- Linux: the Secret Service (libsecret), on the session bus ----

// Credentials are items of the schema "io.kestrun.ostrel.Password" with the
// attributes `service`, `login`, `server` (looked up together, exactly) and
// `account` (the joined text, informative). New items go to the default
// collection; a locked collection is never unlocked.
std::shared_ptr<CredentialStore> make_secret_service_store();

// ---- In memory, for tests ----

class MemoryCredentialStore : public CredentialStore {
 public:
  bool accepts(const CredentialKey& key) const override;
  CredentialRead read(const CredentialKey& key) override;
  Status write(const CredentialKey& key, const std::string& secret) override;
  Status remove(const CredentialKey& key) override;

  // Behaves as a locked store (reads Locked, writes and removals fail).
  void set_locked(bool locked);
  // The next operations fail with this text (none: work again).
  void fail_with(std::optional<std::string> message);
  std::map<CredentialKey, std::string> items() const;
  int reads() const;

 private:
  mutable std::mutex mu_;
  std::map<CredentialKey, std::string> items_;
  bool locked_ = false;
  std::optional<std::string> fail_;
  int reads_ = 0;
};

}  // namespace ostrel::shell
