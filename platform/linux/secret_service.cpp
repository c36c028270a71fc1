// The credential store on the Secret Service of the session bus (libsecret).
//
// Never prompting is the point of the shapes below: items are searched
// without the unlock flag, so a locked item is seen but never opened; a new
// item is created only in a default collection that is already unlocked.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "json/json.hpp"
#include "platform/credentials.hpp"

namespace ostrel::shell {

namespace {

// The table is static because libsecret gets a pointer to it, and the null name ends the attribute
// list. With SECRET_SCHEMA_NONE the schema's name is matched in searches too, so renaming it would
// hide the items already stored.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.kestrun.ostrel.Password",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"login", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"server", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_message(GError* err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return m;
}

// A table that borrows its strings: it has no free functions and copies nothing, so keys and
// values must stay alive and unchanged for as long as a call reads the table.
struct HashTable {
  GHashTable* t = g_hash_table_new(g_str_hash, g_str_equal);
  ~HashTable() { g_hash_table_unref(t); }
  void put(const char* k, const std::string& v) { g_hash_table_insert(t, const_cast<char*>(k), const_cast<char*>(v.c_str())); }
};

struct ItemList {
  GList* l = nullptr;
  ~ItemList() { g_list_free_full(l, g_object_unref); }
};

template <class T>
struct GObj {
  T* p = nullptr;
  ~GObj() {
    if (p) g_object_unref(p);
  }
};

class SecretServiceStore final : public CredentialStore {
 public:
  bool accepts(const CredentialKey& key) const override {
    const std::string account = key.account();
    // D-Bus strings are UTF-8 without NUL; the length bound is our own.
    return account.size() <= kMaxCredentialAccount && json::is_valid_utf8(account) &&
           json::is_valid_utf8(key.service) && account.find('\0') == std::string::npos &&
           key.service.find('\0') == std::string::npos;
  }

  // The first unlocked item that carries a secret is the answer. Locked is reported only when no
  // such item turned up, so one locked duplicate does not hide a readable one.
  CredentialRead read(const CredentialKey& key) override {
    GError* err = nullptr;
    GObj<SecretService> service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err)};
    if (!service.p) return {CredentialRead::Kind::Failed, {}, take_message(err, "Secret Service injoignable")};
    HashTable attrs;
    lookup_attributes(attrs, key);
    // SECRET_SEARCH_ALL asks for every match instead of one, which the loop needs to get past
    // locked items; LOAD_SECRETS fetches the values that secret_item_get_secret hands out below.
    ItemList items{secret_service_search_sync(
        service.p, schema(), attrs.t,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &err)};
    // The error is tested, not the list, because a search without matches also gives a null list.
    if (err) return {CredentialRead::Kind::Failed, {}, take_message(err, "recherche impossible")};
    bool locked = false;
    for (GList* i = items.l; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      gsize len = 0;
      const gchar* bytes = secret_value_get(value, &len);
      // Copied by length, so a NUL inside the secret survives, and before the unref, because the
      // bytes belong to the value.
      std::string secret(bytes ? bytes : "", bytes ? len : 0);
      secret_value_unref(value);
      return {CredentialRead::Kind::Found, std::move(secret), {}};
    }
    if (locked) return {CredentialRead::Kind::Locked, {}, {}};
    return {};
  }

  Status write(const CredentialKey& key, const std::string& secret) override {
    GError* err = nullptr;
    GObj<SecretService> service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err)};
    if (!service.p) return Error(take_message(err, "Secret Service injoignable"));
    GObj<SecretCollection> collection{secret_collection_for_alias_sync(
        service.p, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err)};
    // A missing default collection comes back as null without an error, hence the separate test
    // that follows.
    if (err) return Error(take_message(err, "trousseau introuvable"));
    if (!collection.p) return Error("aucun trousseau par défaut");
    if (secret_collection_get_locked(collection.p)) return Error("trousseau verrouillé");
    HashTable attrs;
    lookup_attributes(attrs, key);
    const std::string account = key.account();
    // Stored with the item but absent from lookup_attributes, so read and remove find the item
    // whatever its account attribute says. REPLACE compares it too, as part of the attributes
    // given.
    attrs.put("account", account);
    const std::string label = "Ostrel — " + account;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    GObj<SecretItem> item{secret_item_create_sync(collection.p, schema(), attrs.t, label.c_str(), value,
                                                  SECRET_ITEM_CREATE_REPLACE, nullptr, &err)};
    secret_value_unref(value);
    if (!item.p) return Error(take_message(err, "enregistrement impossible"));
    return {};
  }

  // Deletes each unlocked match and then fails if a locked one was left behind. No match at all
  // counts as success, and items deleted before a failing one stay deleted.
  Status remove(const CredentialKey& key) override {
    GError* err = nullptr;
    GObj<SecretService> service{secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err)};
    if (!service.p) return Error(take_message(err, "Secret Service injoignable"));
    HashTable attrs;
    lookup_attributes(attrs, key);
    ItemList items{secret_service_search_sync(service.p, schema(), attrs.t, SECRET_SEARCH_ALL, nullptr, &err)};
    if (err) return Error(take_message(err, "recherche impossible"));
    bool locked = false;
    for (GList* i = items.l; i; i = i->next) {
      auto* item = static_cast<SecretItem*>(i->data);
      if (secret_item_get_locked(item)) {
        locked = true;
        continue;
      }
      if (!secret_item_delete_sync(item, nullptr, &err)) return Error(take_message(err, "suppression impossible"));
    }
    if (locked) return Error("trousseau verrouillé");
    return {};
  }

 private:
  // The identity shared by read, write and remove: changing it here changes it for all three. The
  // strings are borrowed from key, which must outlive the table's use.
  static void lookup_attributes(HashTable& attrs, const CredentialKey& key) {
    attrs.put("service", key.service);
    attrs.put("login", key.login);
    attrs.put("server", key.server);
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace ostrel::shell
