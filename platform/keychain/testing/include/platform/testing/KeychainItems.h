// For tests that look behind the keychain at the items it keeps in the Secret Service.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace platform::testing {

// The same schema the keychain uses.
inline const SecretSchema* keychainSchema() {
  static const SecretSchema s = [] {
    SecretSchema out;
    std::memset(&out, 0, sizeof out);
    out.name = "org.halvio.generic-password";
    const char* names[] = {"app_id", "service", "account", "accessible", "synchronizable"};
    for (std::size_t i = 0; i < std::size(names); ++i) out.attributes[i] = {names[i], SECRET_SCHEMA_ATTRIBUTE_STRING};
    return out;
  }();
  return &s;
}

// Unique per call and per process: ctest runs test binaries in parallel against one keyring.
inline std::string uniqueKeychainAppId(const std::string& stem) {
  static std::atomic<int> n{0};
  return "org.halvio.test." + stem + "." + std::to_string(::getpid()) + "." + std::to_string(++n);
}

// Deletes every item of the application.
inline void clearKeychainItems(const std::string& appId) {
  GError* error = nullptr;
  secret_password_clear_sync(keychainSchema(), nullptr, &error, "app_id", appId.c_str(), nullptr);
  if (error) g_error_free(error);
}

// The items of the application, in the service's order.
inline std::vector<SecretItem*> keychainItems(const std::string& appId) {
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("app_id"), const_cast<char*>(appId.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, keychainSchema(), query,
                                            static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                            nullptr, &error);
  g_hash_table_unref(query);
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  std::vector<SecretItem*> out;
  for (GList* l = items; l; l = l->next) out.push_back(SECRET_ITEM(l->data));
  g_list_free(items);
  return out;  // each holds a reference: g_object_unref it
}

// The attributes of every item of the application, one map per item.
inline std::vector<std::map<std::string, std::string>> keychainItemAttributes(const std::string& appId) {
  std::vector<std::map<std::string, std::string>> out;
  for (SecretItem* item : keychainItems(appId)) {
    GHashTable* attrs = secret_item_get_attributes(item);
    std::map<std::string, std::string> attributes;
    GHashTableIter it;
    gpointer name, value;
    g_hash_table_iter_init(&it, attrs);
    while (g_hash_table_iter_next(&it, &name, &value))
      attributes[static_cast<const char*>(name)] = static_cast<const char*>(value);
    g_hash_table_unref(attrs);
    g_object_unref(item);
    out.push_back(std::move(attributes));
  }
  return out;
}

// Locks the service's default collection (no prompt is needed to lock). True when it is locked.
inline bool lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error)
              : nullptr;
  bool locked = false;
  if (collection) {
    GList* collections = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, collections, nullptr, nullptr, &error);
    g_list_free(collections);
    locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
  }
  if (error) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  if (service) g_object_unref(service);
  return locked;
}

// Whether the process runs under with-login-keyring, whose default collection may be locked.
inline bool underLoginKeyring() { return std::getenv("HALVIO_LOGIN_KEYRING") != nullptr; }
// Whether the process runs under testing/with-prompting-keyring.
inline bool underPromptingKeyring() { return std::getenv("HALVIO_PROMPTING_KEYRING") != nullptr; }

}  // namespace platform::testing
