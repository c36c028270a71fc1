// The saved password of the remembered account, in the desktop's credential
// store under the service `io.kestrun.ostrel` and the account
// "login@server" (the trimmed login as typed, the completed server address).
//
// Store errors never reach the user: reading gives none, deleting is ignored,
// storing returns the error for sign-in to log. Calls block (the store is
// asked directly by the caller).
//
// `has_saved_password` answers the view snapshot through a cache of the
// store's definite answers (found / absent) per account, emptied by every
// store and delete through this module (sign-in, sign-out and the remote wipe
// all go through them) and by forget_saved_password_answers(); a locked or
// failing store is asked again next time. A password deleted by hand in the
// keyring's own tool shows until the next change made here.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/credentials.hpp"
#include "support/error.hpp"

namespace ostrel::desktop {

inline constexpr std::string_view kKeyringService = "io.kestrun.ostrel";

// The store the functions below use (the Secret Service unless replaced).
void use_credential_store(std::shared_ptr<shell::CredentialStore> store);
std::shared_ptr<shell::CredentialStore> credential_store();

// The opened entry of one account; opening does not touch the credential.
struct KeyringEntry {
  std::shared_ptr<shell::CredentialStore> store;
  shell::CredentialKey key;
};

// None when the store cannot hold such an account name.
std::optional<KeyringEntry> keyring_entry(const std::string& server, const std::string& login);

// None without entry, without credential, on any store error, or when the
// stored password is empty.
std::optional<std::string> load_saved_password(const std::string& server, const std::string& login);
// The store's error, if any; with no entry nothing is stored and nothing reported.
Status store_saved_password(const std::string& server, const std::string& login, const std::string& password);
// Every outcome ignored.
void delete_saved_password(const std::string& server, const std::string& login);

// Whether load_saved_password would give a password, through the cache above.
bool has_saved_password(const std::string& server, const std::string& login);
void forget_saved_password_answers();

}  // namespace ostrel::desktop
