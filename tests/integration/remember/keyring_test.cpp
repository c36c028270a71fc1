// The saved password in a real Secret Service: what is stored where, empty
// secrets, two servers, and a locked keyring that reads as "no password"
// without any prompt. Run through in_keyring_session.sh.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "src/remember/saved_password.hpp"

namespace {

using namespace ostrel::desktop;

class Keyring : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the suite's first test. The tests then share one keyring,
  // so the earlier ones delete what they saved to keep later counts right.
  static void SetUpTestSuite() { use_credential_store(ostrel::shell::make_secret_service_store()); }
};

// The items of our schema whose attribute `name` is `value`, with their attributes.
std::vector<std::map<std::string, std::string>> items_where(const char* name, const std::string& value) {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  EXPECT_TRUE(service) << (err ? err->message : "");
  // The table has no destroy functions, so it borrows its keys and values: the literals and
  // value's own buffer have to outlive the unref below.
  GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attrs, const_cast<char*>("xdg:schema"), const_cast<char*>("io.kestrun.ostrel.Password"));
  g_hash_table_insert(attrs, const_cast<char*>(name), const_cast<char*>(value.c_str()));
  // Asking libsecret directly, not the functions under test, shows what was really stored. Without
  // SECRET_SEARCH_ALL the search would stop at the first match, and a duplicate entry would still
  // count as 1.
  GList* found = secret_service_search_sync(service, nullptr, attrs, SECRET_SEARCH_ALL, nullptr, &err);
  std::vector<std::map<std::string, std::string>> out;
  for (GList* i = found; i; i = i->next) {
    // The attribute table is a new reference, so its strings are copied into the map before the
    // unref can free them.
    GHashTable* a = secret_item_get_attributes(static_cast<SecretItem*>(i->data));
    std::map<std::string, std::string> m;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, a);
    while (g_hash_table_iter_next(&it, &k, &v)) m[static_cast<char*>(k)] = static_cast<char*>(v);
    g_hash_table_unref(a);
    out.push_back(std::move(m));
  }
  // The caller owns both the list and the items in it, hence the unref of each element.
  g_list_free_full(found, g_object_unref);
  g_hash_table_unref(attrs);
  g_object_unref(service);
  return out;
}

// Saves twice under the same login and server: the second value has to replace the first, which
// the item count of 1 confirms. The é in the first secret checks that non-ASCII text comes back
// unchanged.
TEST_F(Keyring, RoundTripWithAttributesKeptApart) {
  ASSERT_TRUE(store_saved_password("https://a.example", "alice", "s3cret é").ok());
  EXPECT_EQ(load_saved_password("https://a.example", "alice"), "s3cret é");
  ASSERT_TRUE(store_saved_password("https://a.example", "alice", "changed").ok());
  EXPECT_EQ(load_saved_password("https://a.example", "alice"), "changed");
  auto items = items_where("account", "alice@https://a.example");
  ASSERT_EQ(items.size(), 1u);  // replaced, not added
  EXPECT_EQ(items[0]["service"], "io.kestrun.ostrel");
  EXPECT_EQ(items[0]["login"], "alice");
  EXPECT_EQ(items[0]["server"], "https://a.example");
  // The same joined text split elsewhere is another account.
  EXPECT_FALSE(load_saved_password("a.example", "alice@https:"));
  EXPECT_TRUE(has_saved_password("https://a.example", "alice"));
  delete_saved_password("https://a.example", "alice");
  EXPECT_FALSE(load_saved_password("https://a.example", "alice"));
  EXPECT_FALSE(has_saved_password("https://a.example", "alice"));
  EXPECT_TRUE(items_where("account", "alice@https://a.example").empty());
}

// Storing an empty secret succeeds, yet loading it gives nothing, so a caller can't tell it from a
// password that was not saved.
TEST_F(Keyring, EmptySecretReadsAsNone) {
  ASSERT_TRUE(store_saved_password("https://e.example", "bob", "").ok());
  EXPECT_FALSE(load_saved_password("https://e.example", "bob"));
  delete_saved_password("https://e.example", "bob");
}

TEST_F(Keyring, TwoServersAreTwoEntries) {
  ASSERT_TRUE(store_saved_password("https://one.example", "carol", "1").ok());
  ASSERT_TRUE(store_saved_password("https://two.example", "carol", "2").ok());
  // Searching by login alone spans servers, so both entries show up; the deletion that follows
  // must then take one and leave the other.
  EXPECT_EQ(items_where("login", "carol").size(), 2u);
  delete_saved_password("https://one.example", "carol");
  EXPECT_FALSE(load_saved_password("https://one.example", "carol"));
  EXPECT_EQ(load_saved_password("https://two.example", "carol"), "2");
  delete_saved_password("https://two.example", "carol");
}

// Last: the keyring stays locked afterwards (unlocking would need a prompt).
TEST_F(Keyring, ZLockedKeyringReadsAsNoPasswordWithoutPrompt) {
  // Saved while the keyring is still open, so the failures below come from the lock and not from a
  // missing entry.
  ASSERT_TRUE(store_saved_password("https://l.example", "dave", "pw").ok());
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &err);
  ASSERT_TRUE(service);
  SecretCollection* login =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(login);
  // The list borrows the collection: g_list_free drops the list alone, and the collection is
  // released at the end of the test.
  GList* objects = g_list_append(nullptr, login);
  ASSERT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &err), 1) << (err ? err->message : "");
  g_list_free(objects);
  EXPECT_FALSE(load_saved_password("https://l.example", "dave"));
  EXPECT_FALSE(has_saved_password("https://l.example", "dave"));
  // Writing fails with an error, where reading just finds nothing.
  EXPECT_FALSE(store_saved_password("https://l.example", "dave", "new").ok());
  g_object_unref(login);
  g_object_unref(service);
}

}  // namespace
