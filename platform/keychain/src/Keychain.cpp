#include "platform/Keychain.h"

#include "platform/Container.h"
#include "platform/Log.h"

// The D-Bus path calls: one search, then work by item path, without an object per item.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace platform {
namespace {

constexpr const char* kCategory = "Keychain";

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema out;
    std::memset(&out, 0, sizeof out);
    out.name = "org.halvio.generic-password";
    out.flags = SECRET_SCHEMA_NONE;  // queries also match on the schema name
    const char* names[] = {"app_id", "service", "account", "accessible", "synchronizable"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
      out.attributes[i].name = names[i];
      out.attributes[i].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    }
    return out;
  }();
  return &s;
}

using Clock = std::chrono::steady_clock;

// One operation at a time in the process: libsecret is thread-safe, but add is a check then a
// store, and update a search then a write. Taken with a deadline; a mutex and a condition rather
// than std::timed_mutex, whose steady-clock wait (pthread_mutex_clocklock) ThreadSanitizer does
// not see, so that the ordering it gives stays visible to it.
class OperationLock {
 public:
  bool try_lock_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!released_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool held_ = false;
};

OperationLock& operationLock() {
  static auto* lock = new OperationLock;  // never destroyed: an operation may end while main returns
  return *lock;
}

// Cancels each registered GCancellable at its time, from a thread of its own: a blocking libsecret
// call returns once its cancellable is cancelled, and dismisses the prompt it was waiting on.
class Deadlines {
 public:
  static Deadlines& shared() {
    static auto* deadlines = new Deadlines();  // never destroyed: its thread may outlive main
    return *deadlines;
  }

  std::uint64_t add(Clock::time_point at, GCancellable* cancellable) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = ++lastId_;
    entries_.emplace(id, Entry{at, G_CANCELLABLE(g_object_ref(cancellable))});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_all();
    return id;
  }

  void remove(std::uint64_t id) {
    GCancellable* cancellable = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(id);
      if (it == entries_.end()) return;
      cancellable = it->second.cancellable;
      entries_.erase(it);
    }
    g_object_unref(cancellable);
  }

 private:
  struct Entry {
    Clock::time_point at;
    GCancellable* cancellable;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        wake_.wait(lock);
        continue;
      }
      auto first = std::min_element(entries_.begin(), entries_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      if (Clock::now() < first->second.at) {
        // A copy: the wait reads its deadline again after waking, when remove() may have erased
        // the entry meanwhile.
        const Clock::time_point at = first->second.at;
        wake_.wait_until(lock, at);
        continue;
      }
      GCancellable* due = first->second.cancellable;
      entries_.erase(first);
      lock.unlock();
      g_cancellable_cancel(due);  // its handlers run here, outside the lock
      g_object_unref(due);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t lastId_ = 0;
  bool started_ = false;
};

// Owners of the GLib objects a call hands back; not copyable, so nothing is freed twice.
struct GErrorPtr {
  GError* error = nullptr;
  GErrorPtr() = default;
  GErrorPtr(const GErrorPtr&) = delete;
  GErrorPtr& operator=(const GErrorPtr&) = delete;
  ~GErrorPtr() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
};

struct HashTablePtr {
  GHashTable* table;
  explicit HashTablePtr(GHashTable* t) : table(t) {}
  HashTablePtr(HashTablePtr&& other) noexcept : table(std::exchange(other.table, nullptr)) {}
  HashTablePtr(const HashTablePtr&) = delete;
  HashTablePtr& operator=(const HashTablePtr&) = delete;
  ~HashTablePtr() {
    if (table) g_hash_table_unref(table);
  }
};

struct ListPtr {
  GList* list;
  explicit ListPtr(GList* l) : list(l) {}
  ListPtr(const ListPtr&) = delete;
  ListPtr& operator=(const ListPtr&) = delete;
  ~ListPtr() { g_list_free_full(list, g_object_unref); }
};

struct ValuePtr {
  SecretValue* value;
  explicit ValuePtr(SecretValue* v) : value(v) {}
  ValuePtr(const ValuePtr&) = delete;
  ValuePtr& operator=(const ValuePtr&) = delete;
  ~ValuePtr() {
    if (value) secret_value_unref(value);
  }
};

struct StrvPtr {
  gchar** strv = nullptr;
  StrvPtr() = default;
  StrvPtr(const StrvPtr&) = delete;
  StrvPtr& operator=(const StrvPtr&) = delete;
  ~StrvPtr() { g_strfreev(strv); }
  gchar*** out() { return &strv; }
  bool empty() const { return !strv || !strv[0]; }
};

// The item paths of one search, split as the service splits them.
struct Paths {
  StrvPtr unlocked;
  StrvPtr locked;
};

bool validText(const std::string& text) { return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr); }

// A table of borrowed strings; they must outlive it.
HashTablePtr attributes(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  for (const auto& [name, value] : pairs)
    g_hash_table_insert(table, const_cast<char*>(name), const_cast<char*>(value->c_str()));
  return HashTablePtr(table);
}

const std::string kTrue = "true";
const std::string kFalse = "false";

// The attributes a query matches on, borrowed from appId and the query.
HashTablePtr attributes(const std::string& appId, const Keychain::Query& query) {
  auto table = attributes({{"app_id", &appId}});
  auto put = [&](const char* name, const std::string& value) {
    g_hash_table_insert(table.table, const_cast<char*>(name), const_cast<char*>(value.c_str()));
  };
  if (query.service) put("service", *query.service);
  if (query.account) put("account", *query.account);
  if (query.synchronizable == Keychain::Synchronizable::Yes) put("synchronizable", kTrue);
  if (query.synchronizable == Keychain::Synchronizable::No) put("synchronizable", kFalse);
  return table;
}

bool validQuery(const std::string& appId, const Keychain::Query& query) {
  return validText(appId) && (!query.service || validText(*query.service)) &&
         (!query.account || validText(*query.account));
}


Keychain::Status statusFor(const GError* error) {
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: return Keychain::kInteractionNotAllowed;
      case SECRET_ERROR_NO_SUCH_OBJECT: return Keychain::kNotAvailable;
      case SECRET_ERROR_ALREADY_EXISTS: return Keychain::kDuplicateItem;
      default: return Keychain::kInternal;
    }
  }
  if (error->domain == G_IO_ERROR) {
    if (error->code == G_IO_ERROR_CANCELLED) return Keychain::kUserCanceled;
    return Keychain::kNotAvailable;  // no bus to talk to
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      // The collection asked for is not there (gnome-keyring answers so for a "default" alias whose
      // "login" collection was never created, as on a machine without a desktop session).
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return Keychain::kNotAvailable;
      default: return Keychain::kInternal;
    }
  }
  return Keychain::kInternal;
}

// "could not <operation> of <app> for service "s" and account "a"", naming what the query names.
std::string describe(const char* operation, const std::string& appId, const Keychain::Query& query) {
  std::string text = std::string("could not ") + operation + " of " + appId;
  text += query.service ? " for service \"" + *query.service + "\"" : std::string(" for any service");
  if (query.account) text += " and account \"" + *query.account + "\"";
  return text;
}

SecretValue* newValue(const std::vector<std::uint8_t>& data) {
  static const char empty = 0;
  const char* bytes = data.empty() ? &empty : reinterpret_cast<const char*>(data.data());
  return secret_value_new(bytes, static_cast<gssize>(data.size()), "application/octet-stream");
}

}  // namespace

// One bounded operation: the process's operation lock, taken within the time-out, and a
// cancellable that is cancelled when the time-out has passed.
class Keychain::Operation {
 public:
  Operation(const Keychain& keychain, const char* verb, Keychain::Query query)
      : keychain_(keychain),
        verb_(verb),
        query_(std::move(query)),
        deadline_(Clock::now() + keychain.timeout()),
        lock_(operationLock(), std::defer_lock),
        cancellable_(g_cancellable_new()) {
    if (lock_.try_lock_until(deadline_)) registration_ = Deadlines::shared().add(deadline_, cancellable_);
  }
  ~Operation() {
    if (service_) g_object_unref(service_);
    if (registration_) Deadlines::shared().remove(registration_);
    g_object_unref(cancellable_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Gives the next step a whole time-out of its own: an operation over many items (a listing, a
  // clear) is bounded per item, not as a whole.
  void renew() {
    if (!registration_) return;
    Deadlines::shared().remove(registration_);
    deadline_ = Clock::now() + keychain_.timeout();
    registration_ = Deadlines::shared().add(deadline_, cancellable_);
  }

  // False when other operations kept the lock past the time-out: the caller answers busy().
  bool started() const { return lock_.owns_lock(); }
  GCancellable* cancellable() const { return cancellable_; }

  Status busy() const { return report(kInteractionNotAllowed, "other keychain operations kept it waiting for " + limit()); }

  Status fail(const GError* error) const {
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) && Clock::now() >= deadline_)
      return report(kInteractionNotAllowed,
                    "the keychain did not answer within " + limit() + " (a locked keyring or a prompt nobody answered)");
    return report(statusFor(error), error->message ? error->message : "unknown error");
  }

  Status locked() const { return report(kInteractionNotAllowed, "its collection is locked"); }

  static Status invalidText(const Keychain& keychain, const char* verb) {
    if (keychain.logsFailures_)
      log::system(log::Priority::Error, kCategory,
                  std::string("could not ") + verb + " an item: a text attribute is not valid UTF-8");
    return kParam;
  }

  // The service, with a session for secrets; nothing (and the status in `status`) when there is none.
  SecretService* service(Status& status) {
    if (service_) return service_;
    GErrorPtr error;
    service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable_, error.out());
    if (!service_) status = error.error ? fail(error.error) : report(kNotAvailable, "no secret service");
    return service_;
  }

  // One search of the service (its SearchItems): the matching items' paths, unlocked and locked.
  // The service's split is used because an item's Locked property is not kept up to date when its
  // collection is locked.
  bool search(GHashTable* attributes, Paths& paths, Status& status) {
    SecretService* s = service(status);
    if (!s) return false;
    GErrorPtr error;
    if (!secret_service_search_for_dbus_paths_sync(s, schema(), attributes, cancellable_, paths.unlocked.out(),
                                                    paths.locked.out(), error.out())) {
      status = fail(error.error);
      return false;
    }
    return true;
  }

  // An item's "account" attribute, read by its path (readable while its collection is locked).
  std::optional<std::string> accountOf(const char* path, Status& status) {
    GErrorPtr error;
    GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(service_));
    GVariant* reply = g_dbus_connection_call_sync(
        connection, g_dbus_proxy_get_name(G_DBUS_PROXY(service_)), path, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.Secret.Item", "Attributes"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, cancellable_, error.out());
    if (!reply) {
      // An item deleted since the search is no longer there; anything else ends the operation.
      if (g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
          g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
          g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))
        return std::nullopt;
      status = fail(error.error);
      return std::nullopt;
    }
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::optional<std::string> account;
    const gchar* value = nullptr;
    if (g_variant_is_of_type(boxed, G_VARIANT_TYPE("a{ss}")) && g_variant_lookup(boxed, "account", "&s", &value))
      account = value;
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return account;
  }

  // Deletes the items by path; kSuccess or the first failure.
  Status remove(gchar** paths) {
    for (gchar** path = paths; path && *path; ++path) {
      GErrorPtr error;
      if (!secret_service_delete_item_dbus_path_sync(service_, *path, cancellable_, error.out()))
        return fail(error.error);
    }
    return kSuccess;
  }

  // Asks the desktop to unlock the items (it may prompt); the paths it unlocked.
  void unlock(Paths& paths) {
    if (paths.locked.empty()) return;
    GErrorPtr error;
    StrvPtr unlocked;
    secret_service_unlock_dbus_paths_sync(service_, const_cast<const gchar**>(paths.locked.strv), cancellable_,
                                          unlocked.out(), error.out());
    if (unlocked.empty()) return;
    std::swap(paths.unlocked.strv, unlocked.strv);
  }

  // A new item in the collection; no search for one to replace (the caller has looked).
  Status create(const char* collection, GHashTable* attributes, const std::string& label, SecretValue* value) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter it;
    gpointer name, text;
    g_hash_table_iter_init(&it, attributes);
    while (g_hash_table_iter_next(&it, &name, &text))
      g_variant_builder_add(&builder, "{ss}", static_cast<const char*>(name), static_cast<const char*>(text));
    g_variant_builder_add(&builder, "{ss}", "xdg:schema", schema()->name);
    GHashTable* properties = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                   reinterpret_cast<GDestroyNotify>(g_variant_unref));
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties, const_cast<char*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));
    HashTablePtr owned(properties);
    const std::string path = std::string("/org/freedesktop/secrets/aliases/") + collection;
    GErrorPtr error;
    gchar* made = secret_service_create_item_dbus_path_sync(service_, path.c_str(), properties, value,
                                                            SECRET_ITEM_CREATE_NONE, cancellable_, error.out());
    if (!made && std::strcmp(collection, "default") == 0 &&
        (g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error.error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD))) {
      // No default collection yet: libsecret's store makes one, which the desktop may ask a
      // password for.
      GErrorPtr second;
      if (secret_password_storev_binary_sync(schema(), attributes, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                             cancellable_, second.out()))
        return kSuccess;
      return fail(second.error);
    }
    if (!made) return error.error ? fail(error.error) : report(kInternal, "the service made no item");
    g_free(made);
    return kSuccess;
  }

 private:
  std::string limit() const { return std::to_string(keychain_.timeout().count()) + " ms"; }

  Status report(Status status, const std::string& why) const {
    if (keychain_.logsFailures_)
      log::system(log::Priority::Error, kCategory,
                  describe(verb_, keychain_.appId(), query_) + ": " + why + " (status " + std::to_string(status) + ")");
    return status;
  }

  const Keychain& keychain_;
  const char* verb_;
  const Keychain::Query query_;
  Clock::time_point deadline_;
  std::unique_lock<OperationLock> lock_;
  GCancellable* cancellable_;
  std::uint64_t registration_ = 0;
  SecretService* service_ = nullptr;
};

Keychain& Keychain::shared() {
  static std::mutex mutex;
  static auto* keychains = new std::map<std::string, std::unique_ptr<Keychain>>();
  const std::string appId = Container::shared().appId();
  std::lock_guard lock(mutex);
  auto& keychain = (*keychains)[appId];
  if (!keychain) keychain = std::make_unique<Keychain>(appId);
  return *keychain;
}

Keychain::Collection Keychain::collectionFromEnvironment() {
  const char* value = std::getenv("HALVIO_KEYCHAIN_COLLECTION");
  return value && std::strcmp(value, "session") == 0 ? Collection::Session : Collection::Default;
}

Keychain::Keychain(std::string appId) : Keychain(std::move(appId), collectionFromEnvironment()) {}

Keychain::Keychain(std::string appId, Collection collection) : appId_(std::move(appId)), collection_(collection) {
  if (appId_.empty()) throw std::invalid_argument("Keychain needs an application id");
}

namespace {

Keychain::Query identityOf(const Keychain::Item& item, Keychain::Identity identity) {
  Keychain::Query same{item.service, item.account, Keychain::Synchronizable::Any};
  if (identity == Keychain::Identity::ServiceAccountAndSynchronizable)
    same.synchronizable = item.synchronizable ? Keychain::Synchronizable::Yes : Keychain::Synchronizable::No;
  return same;
}

bool validItem(const std::string& appId, const Keychain::Item& item) {
  return validText(appId) && validText(item.service) && validText(item.account) && validText(item.accessible);
}

}  // namespace

Keychain::Status Keychain::store(Operation& op, const Item& item) {
  const std::string& synchronizable = item.synchronizable ? kTrue : kFalse;
  auto all = attributes({{"app_id", &appId_},
                         {"service", &item.service},
                         {"account", &item.account},
                         {"accessible", &item.accessible},
                         {"synchronizable", &synchronizable}});
  const std::string label = item.service + " / " + item.account + " (" + appId_ + ")";
  ValuePtr value{newValue(item.data)};
  const char* collection = collection_ == Collection::Session ? "session" : "default";
  return op.create(collection, all.table, label, value.value);
}

Keychain::Status Keychain::add(const Item& item, Identity identity) {
  if (!validItem(appId_, item)) return Operation::invalidText(*this, "add");
  const Query same = identityOf(item, identity);
  Operation op(*this, "add the item", same);
  if (!op.started()) return op.busy();

  auto query = attributes(appId_, same);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return status;
  if (!found.unlocked.empty() || !found.locked.empty()) return kDuplicateItem;
  return store(op, item);
}

Keychain::Status Keychain::replace(const Item& item, Identity identity) {
  if (!validItem(appId_, item)) return Operation::invalidText(*this, "store");
  const Query same = identityOf(item, identity);
  Operation op(*this, "store the item", same);
  if (!op.started()) return op.busy();

  auto query = attributes(appId_, same);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return status;
  if (!found.locked.empty()) return op.locked();
  if (Status removed = op.remove(found.unlocked.strv); removed != kSuccess) return removed;
  return store(op, item);
}

Keychain::CopyResult Keychain::copy(const std::string& service, const std::string& account) {
  return copy(Query{service, account, Synchronizable::Any});
}

Keychain::CopyResult Keychain::copy(const Query& q) {
  if (!validQuery(appId_, q)) return {Operation::invalidText(*this, "copy"), {}};
  Operation op(*this, "read the item", q);
  if (!op.started()) return {op.busy(), {}};

  auto query = attributes(appId_, q);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return {status, {}};
  if (found.unlocked.empty()) op.unlock(found);
  if (found.unlocked.empty()) return {found.locked.empty() ? kItemNotFound : op.locked(), {}};
  GErrorPtr error;
  ValuePtr value{secret_service_get_secret_for_dbus_path_sync(op.service(status), found.unlocked.strv[0],
                                                              op.cancellable(), error.out())};
  if (!value.value) return {error.error ? op.fail(error.error) : kItemNotFound, {}};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.value, &length);
  CopyResult result{kSuccess, {}};
  result.data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
  return result;
}

Keychain::Status Keychain::update(const std::string& service, const std::string& account,
                                  const std::vector<std::uint8_t>& data) {
  if (!validText(appId_) || !validText(service) || !validText(account)) return Operation::invalidText(*this, "update");
  const Query q{service, account, Synchronizable::Any};
  Operation op(*this, "update the item", q);
  if (!op.started()) return op.busy();

  auto query = attributes(appId_, q);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return status;
  op.unlock(found);
  if (found.unlocked.empty()) return found.locked.empty() ? kItemNotFound : op.locked();
  // Writing the secret in place keeps the item's collection, label and attributes.
  ValuePtr value{newValue(data)};
  for (gchar** path = found.unlocked.strv; *path; ++path) {
    GErrorPtr error;
    SecretItem* item = secret_item_new_for_dbus_path_sync(op.service(status), *path, SECRET_ITEM_NONE,
                                                          op.cancellable(), error.out());
    if (!item) return op.fail(error.error);
    const bool written = secret_item_set_secret_sync(item, value.value, op.cancellable(), error.out());
    g_object_unref(item);
    if (!written) return op.fail(error.error);
  }
  return kSuccess;
}

Keychain::Status Keychain::remove(const std::string& service, const std::string& account) {
  return remove(Query{service, account, Synchronizable::Any});
}

Keychain::Status Keychain::remove(const Query& q) {
  if (!validQuery(appId_, q)) return Operation::invalidText(*this, "remove");
  Operation op(*this, "remove the item", q);
  if (!op.started()) return op.busy();

  auto query = attributes(appId_, q);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return status;
  if (found.unlocked.empty()) return found.locked.empty() ? kItemNotFound : op.locked();
  return op.remove(found.unlocked.strv);
}

Keychain::Status Keychain::removeAccounts(const Query& q, const std::function<bool(const std::string&)>& which) {
  if (!validQuery(appId_, q)) return Operation::invalidText(*this, "remove");
  Operation op(*this, "remove the items", q);
  if (!op.started()) return op.busy();

  auto query = attributes(appId_, q);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return status;
  for (gchar** path = found.unlocked.strv; path && *path; ++path) {
    op.renew();
    auto account = op.accountOf(*path, status);
    if (status != kSuccess) return status;
    if (!account || !which(*account)) continue;
    gchar* one[] = {*path, nullptr};
    if (Status removed = op.remove(one); removed != kSuccess) return removed;
  }
  for (gchar** path = found.locked.strv; path && *path; ++path) {
    op.renew();
    auto account = op.accountOf(*path, status);
    if (status != kSuccess) return status;
    if (account && which(*account)) return op.locked();
  }
  return kSuccess;
}

Keychain::AccountsResult Keychain::accounts(const std::string& service) {
  return accounts(Query{service, std::nullopt, Synchronizable::Any});
}

Keychain::AccountsResult Keychain::accounts(const Query& q) {
  if (!validQuery(appId_, q)) return {Operation::invalidText(*this, "list"), {}};
  Operation op(*this, "list the items", q);
  if (!op.started()) return {op.busy(), {}};

  auto query = attributes(appId_, q);
  Paths found;
  Status status = kSuccess;
  if (!op.search(query.table, found, status)) return {status, {}};
  // Attributes only, read by path: no secret and no object per item.
  AccountsResult result{kSuccess, {}};
  for (StrvPtr* paths : {&found.unlocked, &found.locked})
    for (gchar** path = paths->strv; path && *path; ++path) {
      op.renew();
      auto account = op.accountOf(*path, status);
      if (status != kSuccess) return {status, {}};
      if (account) result.accounts.push_back(std::move(*account));
    }
  std::sort(result.accounts.begin(), result.accounts.end());
  result.accounts.erase(std::unique(result.accounts.begin(), result.accounts.end()), result.accounts.end());
  if (result.accounts.empty()) result.status = kItemNotFound;
  return result;
}

}  // namespace platform
