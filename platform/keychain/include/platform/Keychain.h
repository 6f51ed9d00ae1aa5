// Generic-password items in the desktop's keychain (the Secret Service over D-Bus, via libsecret).
//
// An item is identified by (service, account) within one application: every item carries the
// application id as the "app_id" attribute and every lookup, listing and removal filters on it, so
// one application never sees or deletes another's items in the shared keyring. Items use the
// schema "org.halvio.generic-password" (attributes app_id, service, account, accessible,
// synchronizable, all texts).
//
// Items are stored in the default collection, or in the in-memory session collection when the
// environment variable HALVIO_KEYCHAIN_COLLECTION is "session" at construction (the tests do that).
// Lookups search every collection the service has unlocked or can unlock.
//
// An item in a collection that is locked, and that the desktop could not unlock, makes copy and
// remove answer kInteractionNotAllowed rather than kItemNotFound; listings still see it.
//
// Each operation costs one search of the service (plus, for a listing, one attribute read per item
// found), whatever the number of items the application keeps.
//
// Results are status codes with the platform's values (OSStatus); failures other than "not found"
// and "duplicate" are logged with the Secret Service's message, never with the secret.
//
// Every operation is bounded by the keychain's time-out, its wait for other operations included:
// one that the desktop keeps waiting (an unlock prompt, a "new keyring" prompt nobody can see) is
// cancelled then, its prompt dismissed, and answers kInteractionNotAllowed.
//
// Thread-safety: safe to use from any thread; operations of the process run one at a time, so an
// add's "is it there already?" check and its store cannot interleave with another add. Each call
// blocks on D-Bus (and may wait for the desktop to unlock a locked collection), within the time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class Keychain {
 public:
  using Status = std::int32_t;
  static constexpr Status kSuccess = 0;
  static constexpr Status kItemNotFound = -25300;
  static constexpr Status kDuplicateItem = -25299;
  static constexpr Status kNotAvailable = -25291;            // no secret service, no collection
  static constexpr Status kInteractionNotAllowed = -25308;   // the collection is locked
  static constexpr Status kUserCanceled = -128;
  static constexpr Status kParam = -50;                      // a text that is not valid UTF-8
  static constexpr Status kInternal = -26276;                // any other failure (logged)

  enum class Collection { Default, Session };

  // Long enough for a person to answer an unlock prompt.
  static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

  struct Item {
    std::string service;
    std::string account;
    std::vector<std::uint8_t> data;
    std::string accessible = "WhenUnlocked";  // the accessibility class, kept as a label of intent
    bool synchronizable = false;
  };

  struct CopyResult {
    Status status = kItemNotFound;
    std::vector<std::uint8_t> data;  // empty unless status is kSuccess
  };

  struct AccountsResult {
    Status status = kItemNotFound;
    std::vector<std::string> accounts;  // sorted, without repeats
  };

  // Which items a query matches by their synchronizable attribute.
  enum class Synchronizable { Any, Yes, No };

  // A search wider than one (service, account) pair: an unset service or account matches every one.
  struct Query {
    std::optional<std::string> service;
    std::optional<std::string> account;
    Synchronizable synchronizable = Synchronizable::Any;
  };

  // What add counts as the same item. Generic passwords that are and are not synchronizable are
  // distinct items on the phone's keychain, so callers that mirror it keep the flag in the identity.
  enum class Identity { ServiceAndAccount, ServiceAccountAndSynchronizable };

  // The keychain of the shared container's application. REQUIRES: Container::configure() has
  // succeeded (throws std::logic_error otherwise). References stay valid for the process.
  static Keychain& shared();

  // REQUIRES: appId is not empty (throws std::invalid_argument otherwise).
  explicit Keychain(std::string appId);
  Keychain(std::string appId, Collection collection);

  Keychain(const Keychain&) = delete;
  Keychain& operator=(const Keychain&) = delete;

  // Stores a new item. kDuplicateItem when an item of the same identity is there already (its data
  // is left as it was).
  Status add(const Item& item, Identity identity = Identity::ServiceAndAccount);
  // Stores the item in place of any of the same identity (one search, then delete and store);
  // kInteractionNotAllowed when one of them is in a locked collection.
  Status replace(const Item& item, Identity identity = Identity::ServiceAndAccount);
  // The item's data, or kItemNotFound.
  CopyResult copy(const std::string& service, const std::string& account);
  // Replaces the data of an existing item, keeping its other attributes; kItemNotFound when none.
  Status update(const std::string& service, const std::string& account, const std::vector<std::uint8_t>& data);
  // Deletes the item; kItemNotFound when none.
  Status remove(const std::string& service, const std::string& account);
  // The accounts that have an item for `service`; kItemNotFound (and no accounts) when none, as the
  // platform answers an empty search.
  AccountsResult accounts(const std::string& service);

  // The same over a query. copy gives the first item the service returns; remove deletes every item
  // the query matches (kItemNotFound when none); accounts lists them sorted, without repeats.
  CopyResult copy(const Query& query);
  Status remove(const Query& query);
  AccountsResult accounts(const Query& query);
  // Deletes the items the query matches whose account `which` accepts, in one search; kSuccess also
  // when none did. kInteractionNotAllowed when an accepted one is in a locked collection.
  Status removeAccounts(const Query& query, const std::function<bool(const std::string&)>& which);

  const std::string& appId() const { return appId_; }
  Collection collection() const { return collection_; }

  // How long one operation may take, from the call to its answer.
  std::chrono::milliseconds timeout() const { return timeout_.load(); }
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Whether failures are logged (on by default). A caller that reports them itself turns it off.
  void setLogsFailures(bool on) { logsFailures_ = on; }

  // The collection HALVIO_KEYCHAIN_COLLECTION asks for.
  static Collection collectionFromEnvironment();

 private:
  class Operation;
  Status store(Operation& op, const Item& item);

  std::string appId_;
  Collection collection_;
  std::atomic<std::chrono::milliseconds> timeout_{kDefaultTimeout};
  std::atomic<bool> logsFailures_{true};
};

}  // namespace platform
