// The Secret Service store against a real gnome-keyring. CTest runs this program through
// testdata/private_keyring.sh, which gives it a throw-away home and a private D-Bus session: it must never
// reach the keyring of the person running it.
#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing.h"
#include "internal/syncer/secret_store.h"
#include "internal/syncer/vault.h"

namespace corvellan::syncer {
namespace {

// Both texts are compared with starts_with, so whatever follows these prefixes, such as a wrapped
// cause or advice, does not affect the tests.
constexpr const char* kUnavailable = "o cofre de credenciais do sistema não está disponível";
constexpr const char* kLocked = "o cofre de credenciais do sistema está bloqueado";

// Runs alone in a process without any D-Bus session (the wrapper's first run): the bus connection is
// made once per process, so it cannot share one with the tests below.
TEST(SecretStoreUnavailableTest, NoServiceIsAnError) {
  base::TempDir dir;
  // Points the session bus at a socket path inside the empty temporary directory, so connecting
  // fails and every call stops in Usable with the unavailable error before any search.
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.Join("no-bus")).c_str(), 1), 0);
  auto store = SystemSecretStore();
  auto got = store->Get(kVaultService, "account");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with(kUnavailable)) << got.error().Message();
  EXPECT_FALSE(got.error().Has(base::Tag::kNotExist)) << "an absent store is not an absent entry";
  EXPECT_TRUE(store->Set(kVaultService, "account", "x").Message().starts_with(kUnavailable));
  EXPECT_TRUE(store->Delete(kVaultService, "account").Message().starts_with(kUnavailable));

  // A vault built on the system store passes that same error through both Check and Load.
  auto vault = NewVault(dir.path());
  EXPECT_TRUE(vault->Check().Message().starts_with(kUnavailable));
  EXPECT_TRUE(vault->Load().error().Message().starts_with(kUnavailable));
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper script sets this variable; without it every test of the fixture fails in SetUp
    // before touching any keyring.
    const char* flag = std::getenv("CORVELLAN_PRIVATE_KEYRING");
    if (flag == nullptr || std::string(flag) != "1") {
      GTEST_FAIL() << "run through internal/syncer/testdata/private_keyring.sh, never against a real keyring";
    }
  }

  // How many items of any schema carry service "Corvellan".
  static int ItemsOfService() {
    // Opened without a session and without error reporting, since only item attributes are counted
    // and no secret is read; a failed connection gives -1.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
    if (service == nullptr) return -1;
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kVaultService));
    // A null schema matches items of any schema, and SECRET_SEARCH_ALL returns every match rather
    // than the first one.
    GList* items = secret_service_search_sync(service, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
    int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(service);
    return count;
  }

  // Every fixture holds the one process-wide store that SystemSecretStore hands out.
  std::shared_ptr<SecretStore> store_ = SystemSecretStore();
};

TEST_F(SecretStoreTest, SetGetReplaceDelete) {
  // Multi-byte text and a size far beyond any command-line limit travel unchanged.
  const std::string first = "{\"token\":\"S\xC3\xA3o Paulo " + std::string(100000, 'x') + "\"}";
  ASSERT_TRUE(store_->Set(kVaultService, "acct-a", first).ok());
  ASSERT_TRUE(store_->Set(kVaultService, "acct-b", "other").ok());
  // The same account under another service must stay a separate entry, because the attribute table
  // matches on both texts.
  ASSERT_TRUE(store_->Set("Another", "acct-a", "foreign").ok());
  EXPECT_EQ(*store_->Get(kVaultService, "acct-a"), first);

  ASSERT_TRUE(store_->Set(kVaultService, "acct-a", "second").ok());
  EXPECT_EQ(*store_->Get(kVaultService, "acct-a"), "second");
  EXPECT_EQ(*store_->Get(kVaultService, "acct-b"), "other");
  EXPECT_EQ(*store_->Get("Another", "acct-a"), "foreign");
  // Two and not three: acct-a was set twice but stays one item, and the item under "Another" does
  // not carry the vault service.
  EXPECT_EQ(ItemsOfService(), 2) << "a set replaces the entry instead of adding one";

  ASSERT_TRUE(store_->Delete(kVaultService, "acct-a").ok());
  auto gone = store_->Get(kVaultService, "acct-a");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Has(base::Tag::kNotExist));
  // The message equals SecretNotFound's, so callers never see a libsecret text for a missing
  // entry.
  EXPECT_EQ(gone.error().Message(), SecretNotFound().Message());
  // A second delete finds nothing: secret_service_clear_sync returns false without an error, which
  // Delete turns into kNotExist.
  EXPECT_TRUE(store_->Delete(kVaultService, "acct-a").Has(base::Tag::kNotExist));
  EXPECT_EQ(*store_->Get(kVaultService, "acct-b"), "other");

  ASSERT_TRUE(store_->Delete(kVaultService, "acct-b").ok());
  ASSERT_TRUE(store_->Delete("Another", "acct-a").ok());
  EXPECT_EQ(ItemsOfService(), 0);
}

TEST_F(SecretStoreTest, SystemVaultKeepsOneEntryPerDataDirectory) {
  // Two data directories give two vault accounts under the same service, so each keeps its own
  // item.
  auto personal = NewVault("/home/u/.config/Corvellan-Pessoal");
  auto shared = NewVault("/home/u/.config/Corvellan");
  ASSERT_TRUE(personal->Check().ok());
  EXPECT_EQ(ItemsOfService(), 0) << "the probe entry is removed again";

  // Before any save, Load passes the store's kNotExist through.
  EXPECT_TRUE(personal->Load().error().Has(base::Tag::kNotExist));
  Credentials site{"https://biblioteca.example", "", "", "{\"siteToken\":\"abc\",\"expires\":\"2030-01-01T00:00:00Z\"}"};
  Credentials google{"", "id.apps", "secret", "{\"access_token\":\"a\",\"refresh_token\":\"r\"}"};
  ASSERT_TRUE(personal->Save(site).ok());
  ASSERT_TRUE(shared->Save(google).ok());
  ASSERT_TRUE(personal->Check().ok());
  EXPECT_EQ(ItemsOfService(), 2);

  auto back = personal->Load();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->SiteURL, site.SiteURL);
  EXPECT_EQ(back->Token, site.Token);
  EXPECT_EQ(shared->Load()->ClientSecret, "secret");

  // Cleanup goes through the store with each vault's Account, the account text its items are kept
  // under.
  ASSERT_TRUE(store_->Delete(kVaultService, personal->Account).ok());
  ASSERT_TRUE(store_->Delete(kVaultService, shared->Account).ok());
}

// Last: nothing can unlock the keyring again without a prompt.
TEST_F(SecretStoreTest, LockedKeyringIsNotAnEmptyOne) {
  // An entry exists before locking, so the test shows that a locked collection reports locked even
  // when the item is there.
  ASSERT_TRUE(store_->Set(kVaultService, "kept", "value").ok());
  auto vault = NewVault("/data");
  ASSERT_TRUE(vault->Save(Credentials{"https://s", "", "", "{}"}).ok());

  GError* error = nullptr;
  // Locks the default collection directly through libsecret; secret_service_lock_sync returns how
  // many objects it locked, so 1 means the collection is now locked.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr);
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr);
  GList* objects = g_list_append(nullptr, collection);
  gint locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  // error->message is only read when the assertion fails, that is when error is not null.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_EQ(locked, 1);

  // Usable sees the locked collection and returns Locked before any search, so none of the three
  // operations reports kNotExist.
  auto got = store_->Get(kVaultService, "kept");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with(kLocked)) << got.error().Message();
  EXPECT_FALSE(got.error().Has(base::Tag::kNotExist));
  EXPECT_TRUE(store_->Set(kVaultService, "kept", "new").Message().starts_with(kLocked));
  EXPECT_TRUE(store_->Delete(kVaultService, "kept").Message().starts_with(kLocked));
  // The vault operations, Save of empty credentials included, surface the same locked error.
  EXPECT_TRUE(vault->Check().Message().starts_with(kLocked));
  EXPECT_TRUE(vault->Load().error().Message().starts_with(kLocked));
  EXPECT_TRUE(vault->Save(Credentials{}).Message().starts_with(kLocked));
}

}  // namespace
}  // namespace corvellan::syncer
