// The saved password over the in-memory credential store: account naming,
// empty secrets, two servers kept apart, and the answer cache of the view.
#include <gtest/gtest.h>

#include "src/remember/saved_password.hpp"

namespace {

using namespace ostrel::desktop;
using ostrel::shell::CredentialKey;
using ostrel::shell::MemoryCredentialStore;

// The password functions use one store set for the whole process. Each test installs a new
// in-memory store, keeps a pointer to it for inspection, and puts an empty one in its place
// afterwards, so entries do not leak into the next test.
struct StoreFixture : ::testing::Test {
  std::shared_ptr<MemoryCredentialStore> store = std::make_shared<MemoryCredentialStore>();
  void SetUp() override { use_credential_store(store); }
  void TearDown() override { use_credential_store(std::make_shared<MemoryCredentialStore>()); }
};

TEST_F(StoreFixture, EntryNamedByServiceLoginAndServer) {
  ASSERT_TRUE(store_saved_password("https://a.example", "alice", "pw").ok());
  auto items = store->items();
  // ASSERT, because the next line dereferences the first item.
  ASSERT_EQ(items.size(), 1u);
  const CredentialKey& key = items.begin()->first;
  EXPECT_EQ(key.service, "io.kestrun.ostrel");
  EXPECT_EQ(key.account(), "alice@https://a.example");
  EXPECT_EQ(load_saved_password("https://a.example", "alice"), "pw");
  // Same joined text, other split: another account.
  EXPECT_FALSE(load_saved_password("a.example", "alice@https:"));
}

TEST_F(StoreFixture, EmptySecretReadsAsNone) {
  ASSERT_TRUE(store_saved_password("s", "l", "").ok());
  EXPECT_FALSE(load_saved_password("s", "l"));
  EXPECT_FALSE(has_saved_password("s", "l"));
}

TEST_F(StoreFixture, TwoServersTwoEntries) {
  ASSERT_TRUE(store_saved_password("https://a", "alice", "one").ok());
  ASSERT_TRUE(store_saved_password("https://b", "alice", "two").ok());
  // Same login on both servers, so a delete that matched on the login alone would also take "two".
  delete_saved_password("https://a", "alice");
  EXPECT_FALSE(load_saved_password("https://a", "alice"));
  EXPECT_EQ(load_saved_password("https://b", "alice"), "two");
}

// Reading cannot tell a missing password from an unavailable store, as both give none; storing
// does report the failure.
TEST_F(StoreFixture, LockedOrFailingStoreGivesNoneAndStoringReportsIt) {
  ASSERT_TRUE(store_saved_password("s", "l", "pw").ok());
  store->set_locked(true);
  EXPECT_FALSE(load_saved_password("s", "l"));
  EXPECT_FALSE(store_saved_password("s", "l", "new").ok());
  // Unlocked first, so that the next failure comes from the store's error and not from the lock.
  store->set_locked(false);
  store->fail_with("bus down");
  EXPECT_FALSE(load_saved_password("s", "l"));
  delete_saved_password("s", "l");  // ignored
}

TEST_F(StoreFixture, AccountTooLongHasNoEntry) {
  // The account is login, "@" and server, so with the server "s" it is two characters over the
  // limit although the login alone just fits.
  const std::string login(ostrel::shell::kMaxCredentialAccount, 'a');
  EXPECT_FALSE(keyring_entry("s", login));
  EXPECT_TRUE(store_saved_password("s", login, "pw").ok());  // nothing stored, nothing reported
  EXPECT_TRUE(store->items().empty());
}

TEST_F(StoreFixture, HasPasswordCachedUntilAChangeAndNotWhileLocked) {
  ASSERT_TRUE(store_saved_password("s", "l", "pw").ok());
  EXPECT_TRUE(has_saved_password("s", "l"));
  // Counted after the first question, which may read the store; the second must leave the count
  // unchanged.
  const int reads = store->reads();
  EXPECT_TRUE(has_saved_password("s", "l"));
  EXPECT_EQ(store->reads(), reads);  // answered from the cache
  delete_saved_password("s", "l");
  EXPECT_FALSE(has_saved_password("s", "l"));
  // A locked answer is not kept: once unlocked the store is asked again.
  ASSERT_TRUE(store_saved_password("s", "l", "pw").ok());
  // Locked right after storing, before the question is asked again, so no earlier "yes" can answer
  // it.
  store->set_locked(true);
  EXPECT_FALSE(has_saved_password("s", "l"));
  store->set_locked(false);
  EXPECT_TRUE(has_saved_password("s", "l"));
}

}  // namespace
