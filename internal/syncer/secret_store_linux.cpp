// The Secret Service through libsecret. The service's own API is used rather than libsecret's password
// helpers, which may pick another backend (a file) from the environment: credentials go to the desktop's
// keyring or nowhere.
#include <libsecret/secret.h>

#include <memory>
#include <string>

#include "internal/syncer/secret_store.h"

namespace corvellan::syncer {

namespace {

using base::Error;

const SecretSchema kSchema = {
    "com.corvellan.app.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* h) const { g_hash_table_unref(h); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, ObjectUnref>;
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

Error Unavailable(const GError* cause) {
  Error e = Error::New(
      "o cofre de credenciais do sistema não está disponível; é necessário um serviço Secret Service, como "
      "GNOME Keyring, em execução e desbloqueado");
  return cause != nullptr ? Error::Wrap(e.Message(), Error::New(cause->message)) : e;
}

Error Locked() {
  return Error::New("o cofre de credenciais do sistema está bloqueado; desbloqueie-o (por exemplo, o GNOME Keyring) "
                    "e tente novamente");
}

Error Failed(const GError* cause) {
  if (cause->domain == SECRET_ERROR && cause->code == SECRET_ERROR_IS_LOCKED) return Locked();
  return Error::Wrap("falha no cofre de credenciais do sistema", Error::New(cause->message));
}

class LibsecretStore : public SecretStore {
 public:
  base::Result<std::string> Get(const std::string& service, const std::string& account) override {
    auto svc = Usable();
    if (!svc.ok()) return svc.error();
    HashPtr attributes = Attributes(service, account);
    GError* raw = nullptr;
    // A search that never unlocks: a lookup would ask the service to unlock a locked item, which raises a
    // password prompt, and the panel reads the vault every 2 seconds. A locked item is reported as locked.
    GList* found = secret_service_search_sync(svc->get(), &kSchema, attributes.get(),
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL |
                                                                             SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return Failed(err.get());
    if (found == nullptr) return SecretNotFound();
    ValuePtr value;
    for (GList* at = found; at != nullptr && !value; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (!secret_item_get_locked(item)) value.reset(secret_item_get_secret(item));
    }
    g_list_free_full(found, g_object_unref);
    if (!value) return Locked();
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return std::string(data, length);
  }

  Error Set(const std::string& service, const std::string& account, const std::string& secret) override {
    auto svc = Usable();
    if (!svc.ok()) return svc.error();
    HashPtr attributes = Attributes(service, account);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = "Corvellan (" + account + ")";
    GError* raw = nullptr;
    // The service replaces an item with the same attributes instead of adding a second one.
    secret_service_store_sync(svc->get(), &kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              value.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return Failed(err.get());
    return {};
  }

  Error Delete(const std::string& service, const std::string& account) override {
    auto svc = Usable();
    if (!svc.ok()) return svc.error();
    HashPtr attributes = Attributes(service, account);
    GError* raw = nullptr;
    gboolean removed = secret_service_clear_sync(svc->get(), &kSchema, attributes.get(), nullptr, &raw);
    ErrorPtr err(raw);
    if (err) return Failed(err.get());
    if (!removed) return SecretNotFound();
    return {};
  }

 private:
  // The service, once it is known to have an unlocked default collection. Lookups and removals answer
  // "nothing" both for a missing item and for a locked or absent keyring; asking first tells them apart.
  static base::Result<ServicePtr> Usable() {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr err(raw);
    if (err || !service) return Unavailable(err.get());
    CollectionPtr collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, nullptr, &raw));
    err.reset(raw);
    if (err || !collection) return Unavailable(err.get());
    if (secret_collection_get_locked(collection.get())) return Locked();
    return service;
  }

  static HashPtr Attributes(const std::string& service, const std::string& account) {
    // The table borrows the texts; they outlive every call that uses it.
    HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
  }
};

}  // namespace

std::shared_ptr<SecretStore> SystemSecretStore() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace corvellan::syncer
