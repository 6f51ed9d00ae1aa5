/*
 * Keeps the values in memory and carries changes to a JSON file through the writer thread,
 * synchronize() or the destructor, which all end in write(). Changes pass through changeLocked(),
 * which numbers them and notes in touched_ what the disk holds for the key. write() copies the
 * state under mutex_, writes the file without that lock, then settles touched_ and the waiters by
 * comparing their change numbers with the number its copy reached. Outcomes are queued in answers_
 * and told by answer() after write() has released its locks.
 */
#include "platform/UserDefaults.h"

#include "platform/Base64.h"
#include "platform/Container.h"
#include "platform/Log.h"
#include "platform/StartupError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace platform {
namespace {

constexpr const char* kCategory = "UserDefaults";

void logError(const std::string& message) { log::system(log::Priority::Error, kCategory, message); }

// Takes the error as an argument so that a caller can save errno before close() or unlink()
// changes it.
std::string errnoText(int error) { return std::strerror(error); }

// Our encoder writes canonical text; a hand-edited "$data" is read as it always was: no white
// space, leftover bits ignored.
constexpr base64::Decoding kDataDecoding{.ignoresLeftoverBits = true};

// --- the file format ---

bool looksLikeTag(const Json& object) {
  // The size is tested first because an empty object has no first member to look at. Two members
  // are never a tag: {"$a": 1, "b": 2} is an ordinary dictionary.
  return object.is_object() && object.size() == 1 && !object.begin().key().empty() &&
         object.begin().key()[0] == '$';
}

// Encodes the values and leaves the names alone. write() calls this on the whole store instead of
// encode(), so a store whose only key is "$x" is not wrapped in "$dict"; load() matches that by
// calling decodeMembers() on the top level.
Json encodeMembers(const Json& object) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) out[it.key()] = UserDefaults::encode(it.value());
  return out;
}

// A null member is dropped, which keeps the rule that null is never the value of a key; decode()
// leaves nulls inside arrays, where removing one would shift the elements after it.
Json decodeMembers(const Json& object) {
  Json out = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    Json value = UserDefaults::decode(it.value());
    if (!value.is_null()) out[it.key()] = std::move(value);
  }
  return out;
}

// --- conversions of the typed getters ---

bool equalsIgnoringCase(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  // The casts matter: tolower() is undefined for a negative char, which a non-ASCII byte can be.
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A text with no digits after the optional spaces and sign, such as "abc" or "-", gives 0.
std::int64_t leadingInteger(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Accumulate toward the sign so that INT64_MIN is reachable; clamp on overflow.
  std::int64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < s.size() && isDigit(s[i]); ++i) {
    int d = s[i] - '0';
    if (negative) {
      // Tested before the multiplication, as signed overflow is undefined. After
      // -922337203685477580 a digit 8 gives the limit -922337203685477580, so the value passes and
      // becomes exactly INT64_MIN; a digit 9 gives the limit -922337203685477579, so the value is
      // below it and is clamped.
      if (value < (kMin + d) / 10) return kMin;
      value = value * 10 - d;
    } else {
      if (value > (kMax - d) / 10) return kMax;
      value = value * 10 + d;
    }
  }
  return value;
}

// from_chars takes neither leading spaces nor a '+', so both are stepped over by hand. It stops at
// the first character that does not fit, and a number out of range, such as "1e999", gives 0.
double leadingDouble(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Only decimal forms: from_chars would also take "inf" and "nan".
  if (i >= s.size() || !(isDigit(s[i]) || (s[i] == '.' && i + 1 < s.size() && isDigit(s[i + 1])))) return 0;
  double value = 0;
  auto result = std::from_chars(s.data() + i, s.data() + s.size(), value, std::chars_format::general);
  if (result.ec != std::errc()) return 0;
  return negative ? -value : value;
}

// The limits come before the cast because converting a double outside the int64 range is
// undefined. The literal 9223372036854775807.0 rounds to 2^63, one past the maximum, hence >= and
// not >. NaN would pass both comparisons, so it is caught first.
std::int64_t truncated(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

std::string shortestText(double d) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
  return std::string(buffer, result.ptr);
}

// Exact to the second only: two files set aside within one second get the same stamp, and
// setCorruptFileAside() tells them apart by a number.
std::string utcStamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// A parse error's text may quote the file ("last read: '...'"), and the file may hold anything.
std::string withoutQuotedInput(std::string text) {
  if (auto at = text.find("; last read"); at != std::string::npos) text.erase(at);
  return text;
}

// write() may take only part of the text, so the loop goes on from where it stopped. On false,
// errno still holds the reason, which writeFile() reads.
bool writeAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Syncs a folder, so that what was renamed or made in it stays after a crash; the error, or 0. A
// file system that cannot sync folders at all (EINVAL) leaves nothing more to do.
int syncFolder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The error is kept before close() can change errno.
  int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
}

// The temporary file name mkostemp makes from "<prefix>XXXXXX".
bool isTemporaryName(const std::string& name, const std::string& prefix) {
  // mkostemp replaces the six X characters, so the length must match exactly: ".a.json.tmp-Ab12Cd"
  // is such a name, ".a.json.tmp-Ab12Cd.bak" is not.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A bare file name such as "store.json" has an empty parent path, which cannot be opened as a
// folder, so "." stands in for it.
fs::path folderOf(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// Used both to make temporaries and to find stale ones; if the form changes, files left under the
// earlier form are no longer recognised.
std::string temporaryPrefix(const fs::path& file) { return "." + file.filename().string() + ".tmp-"; }

}  // namespace

// --- encode / decode ---

Json UserDefaults::encode(const Json& value) {
  switch (value.type()) {
    case Json::value_t::binary:
      return Json{{"$data", base64::encode(value.get_binary())}};
    case Json::value_t::number_float: {
      // JSON text has no NaN or infinity, and dump() would write null for them, which
      // decodeMembers() drops: the key would be lost at the next load.
      double d = value.get<double>();
      if (std::isnan(d)) return Json{{"$double", "nan"}};
      if (std::isinf(d)) return Json{{"$double", d > 0 ? "inf" : "-inf"}};
      return value;
    }
    case Json::value_t::object: {
      Json members = encodeMembers(value);
      // The test looks at the original object, not at its encoded members. {"$x": 1} becomes
      // {"$dict": {"$x": 1}}, so that reading it back does not take "$x" for a tag.
      if (looksLikeTag(value)) return Json{{"$dict", std::move(members)}};
      return members;
    }
    case Json::value_t::array: {
      Json out = Json::array();
      for (const auto& element : value) out.push_back(encode(element));
      return out;
    }
    default:
      return value;
  }
}

// The inverse of encode(). An exception from any depth passes up to load(), so one bad tag makes
// the whole file count as corrupt.
Json UserDefaults::decode(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(decode(element));
    return out;
  }
  if (!value.is_object()) return value;
  if (!looksLikeTag(value)) return decodeMembers(value);
  const std::string& tag = value.begin().key();
  const Json& payload = value.begin().value();
  if (tag == "$data" && payload.is_string()) {
    auto bytes = base64::decode(payload.get_ref<const std::string&>(), kDataDecoding);
    if (!bytes) throw std::invalid_argument("\"$data\" is not base64");
    return Json::binary(std::move(*bytes));
  }
  // The payload goes to decodeMembers() and not to decode(), which would take its single "$"
  // member for a tag again.
  if (tag == "$dict" && payload.is_object()) return decodeMembers(payload);
  if (tag == "$double" && payload.is_string()) {
    const auto& text = payload.get_ref<const std::string&>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  // Reached for an unknown tag, and also for a known one with the wrong payload, such as {"$data":
  // 5} or {"$double": "1"}.
  throw std::invalid_argument("bad tagged value \"" + tag + "\"");
}

// --- the store ---

namespace {

std::mutex& sharedStoresMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: references handed out stay valid, and nothing writes during static teardown.
std::map<fs::path, std::unique_ptr<UserDefaults>>& sharedStores() {
  static auto* stores = new std::map<fs::path, std::unique_ptr<UserDefaults>>();
  return *stores;
}

// The store is looked up and built under one lock, so two threads asking for the same path get the
// same object and never two sole writers of one file.
UserDefaults& sharedStore(const fs::path& file) {
  std::lock_guard lock(sharedStoresMutex());
  auto& store = sharedStores()[file];
  // The shared container is held by this process (Container::configure()): no one else writes it.
  if (!store) store = std::make_unique<UserDefaults>(file, UserDefaults::Writer::sole);
  return *store;
}

}  // namespace

UserDefaults& UserDefaults::standard() { return sharedStore(Container::shared().applicationDefaultsFile()); }

UserDefaults& UserDefaults::engine() { return sharedStore(Container::shared().engineDefaultsFile()); }

bool UserDefaults::synchronizeShared() {
  std::vector<UserDefaults*> stores;
  {
    // The lock covers only the collecting of the pointers, which stay valid as stores are not
    // removed from the map. synchronize() waits for the disk and may call callbacks, and one that
    // called standard() would block on this mutex.
    std::lock_guard lock(sharedStoresMutex());
    for (auto& [file, store] : sharedStores()) stores.push_back(store.get());
  }
  bool ok = true;
  // synchronize() stands before && so that a failed store does not keep the later ones from being
  // written.
  for (auto* store : stores) ok = store->synchronize() && ok;
  return ok;
}

// Takes no lock, as no other thread can know the object yet; the writer thread starts only at the
// first change. Stale temporaries go before this store could make one of its own.
UserDefaults::UserDefaults(fs::path file, Writer writer) : file_(std::move(file)) {
  if (writer == Writer::sole) removeStaleTemporaries();
  load();
}

// The flag is set under mutex_, so the writer cannot miss it between testing its condition and
// going to sleep. After the join, which waits for a write in progress, the last write() takes what
// is pending and settles the callers still waiting.
UserDefaults::~UserDefaults() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
  write();
}

void UserDefaults::changedLocked() {
  dirty_ = true;
  // When a write is already scheduled it will pick up this change too. The writer clears
  // scheduled_ before it writes, so a change made during a write schedules another.
  if (scheduled_ || stopping_) return;
  scheduleLocked();
}

void UserDefaults::scheduleLocked() {
  if (stopping_) return;  // the destructor writes what is left
  scheduled_ = true;
  if (!writer_.joinable()) writer_ = std::thread([this] { writerLoop(); });
  // Needed even when a write is already scheduled: apply() adds its waiter first, and this wakes
  // the writer out of its delay so that it sees the waiter and starts at once.
  changed_.notify_all();
}

void UserDefaults::writerLoop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return scheduled_ || stopping_; });
    if (stopping_) return;  // the destructor writes what is left
    // Let the changes of the next moments join this write, unless someone waits for it. Waiting
    // callers still share writes: what they change while one runs goes into the next.
    changed_.wait_for(lock, kWriteDelay, [&] { return stopping_ || !waiters_.empty(); });
    if (stopping_) return;
    scheduled_ = false;
    // write() takes writeMutex_ and then mutex_ itself, so calling it with mutex_ held would
    // deadlock.
    lock.unlock();
    write();
    lock.lock();
  }
}

void UserDefaults::removeStaleTemporaries() {
  const std::string prefix = temporaryPrefix(file_);
  std::error_code ec;
  std::uintmax_t removed = 0, bytes = 0;
  fs::directory_iterator it(folderOf(file_), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!isTemporaryName(it->path().filename().string(), prefix)) continue;
    std::error_code entry;
    // is_regular_file() follows links, so a link to a regular file has to be ruled out separately.
    // The size is read before unlink(), after which it could no longer be asked for by name.
    if (!it->is_regular_file(entry) || it->is_symlink(entry)) continue;
    auto size = it->file_size(entry);
    if (::unlink(it->path().c_str()) != 0) continue;
    ++removed;
    bytes += entry ? 0 : size;
  }
  if (removed)
    log::system(log::Priority::Notice, kCategory,
                "removed " + std::to_string(removed) + " temporary file(s) of the defaults store " + file_.string() +
                    " (" + std::to_string(bytes) + " bytes) that writes cut off by the end of a process left");
}

// Called only by the constructor, and leaves values_ as the empty object on any failure. A missing
// file is a new store, one that cannot be opened sets unreadable_, and one that opens but cannot
// be read or decoded is moved aside.
void UserDefaults::load() {
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;  // a new store
    // A file we may not read is not corrupt: it stays where it is, untouched.
    unreadable_ = "cannot be read: " + errnoText(errno);
    logError("the defaults store " + file_.string() + " " + *unreadable_ + "; it is left as it is and not written");
    return;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      // Opening is no proof that reading works: a folder at this path opens but fails here with
      // EISDIR, and is then set aside like a corrupt file.
      setCorruptFileAside("cannot read it: " + errnoText(error));
      return;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);

  Json parsed;
  try {
    parsed = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // "<file>:<line>:<column>: parse error: <detail>" without the file, which the log line names.
    std::string what = StartupError::fromParseError(file_, text, e).what();
    setCorruptFileAside(withoutQuotedInput("at " + what.substr(std::min(what.size(), file_.string().size() + 1))));
    return;
  }
  if (!parsed.is_object()) {
    setCorruptFileAside(std::string("it holds ") + parsed.type_name() + ", not an object");
    return;
  }
  try {
    // The decoded object is complete before it is assigned, so an exception leaves values_ empty
    // and not half filled.
    values_ = decodeMembers(parsed);
  } catch (const std::exception& e) {
    setCorruptFileAside(e.what());
  }
}

// Returns true once the store's path is free. load() calls it first; while corruptFilePending_ is
// set, write() calls it again with the kept reason before it writes anything.
bool UserDefaults::setCorruptFileAside(const std::string& reason) {
  corruptReason_ = reason;
  std::string stamp = utcStamp();
  int error = 0;
  for (int n = 0; n < 1000; ++n) {
    fs::path aside = file_;
    aside += ".corrupt-" + stamp + (n ? "-" + std::to_string(n) : "");
    // Never over an earlier corrupt file.
    int rc = ::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {  // a file system without RENAME_NOREPLACE
      std::error_code ec;
      // A check that itself fails counts as a taken name, because rename() would replace whatever
      // is there.
      if (fs::exists(aside, ec) || ec) continue;
      rc = ::rename(file_.c_str(), aside.c_str());
    }
    if (rc == 0) {
      corruptFilePending_ = false;
      logError("the defaults store " + file_.string() + " is unreadable (" + reason + "); moved it to " +
               aside.string() + " and started empty");
      return true;
    }
    error = errno;
    if (error != EEXIST) break;
  }
  corruptFilePending_ = true;
  logError("the defaults store " + file_.string() + " is unreadable (" + reason +
           ") and could not be moved aside (" + errnoText(error) + "); it will not be written over");
  return false;
}

void UserDefaults::changeLocked(const std::string& key, Json value, bool undoneOnFailure) {
  auto it = values_.find(key);
  const bool removal = value.is_null() || value.is_discarded();
  // Removing a key that is not there is no change: it takes no number and causes no write. Setting
  // a key to the value it already has does count as one.
  if (removal && it == values_.end()) return;
  ++changes_;
  // try_emplace keeps an existing entry, so "written" stays the disk's value through several
  // changes: with 1 on disk, applying 2 and then 3 still leaves 1 to go back to.
  auto [touched, first] = touched_.try_emplace(key);
  // What the disk holds for the key is copied only at its first change since the last good write.
  if (first && it != values_.end()) touched->second.written = *it;
  if (removal)
    values_.erase(it);
  else
    values_[key] = std::move(value);
  touched->second.change = changes_;
  // The latest change decides: a set() after an apply() of the same key makes the value one that
  // survives a failed write.
  touched->second.undoneOnFailure = undoneOnFailure;
  changedLocked();
}

void UserDefaults::set(const std::string& key, Json value) {
  std::lock_guard lock(mutex_);
  changeLocked(key, std::move(value), false);
}

void UserDefaults::removeObject(const std::string& key) {
  std::lock_guard lock(mutex_);
  changeLocked(key, nullptr, false);
}

// All changes are made under one lock, so a write holds either all of them or none.
void UserDefaults::apply(std::vector<Change> changes, WriteDone done) {
  {
    std::lock_guard lock(mutex_);
    for (auto& change : changes) changeLocked(change.key, std::move(change.value), true);
    // True as long as any change, even an earlier caller's, is not on disk, so an empty list waits
    // as well. scheduleLocked() is called directly because a failed write leaves nothing scheduled
    // and would otherwise not be retried.
    if (changes_ > written_) {
      waiters_.push_back({changes_, std::move(done)});
      scheduleLocked();
      return;
    }
    // Behind the callers told before it.
    answers_.push({std::move(done), std::nullopt});
  }
  answer();
}

// Exceptions stop here so that the callers further back are still told; one leaving the writer
// thread or the destructor would end the process.
void UserDefaults::answer() {
  std::unique_lock lock(mutex_);
  answers_.drain(lock, [&](Answer& next) {
    try {
      next.done(next.failure);
    } catch (const std::exception& e) {
      logError(std::string("a caller waiting for a write of the defaults store threw: ") + e.what());
    } catch (...) {
      logError("a caller waiting for a write of the defaults store threw");
    }
  });
}

void UserDefaults::whenWritten(WriteDone done) { apply({}, std::move(done)); }

std::optional<Json> UserDefaults::object(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  // The copy is made while the lock is held, so a later set() cannot change what the caller got.
  return *it;
}

std::optional<std::string> UserDefaults::string(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  switch (it->type()) {
    case Json::value_t::string: return it->get<std::string>();
    case Json::value_t::number_integer: return std::to_string(it->get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(it->get<std::uint64_t>());
    case Json::value_t::number_float: return shortestText(it->get<double>());
    default: return std::nullopt;
  }
}

bool UserDefaults::boolean(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  switch (it->type()) {
    case Json::value_t::boolean: return it->get<bool>();
    case Json::value_t::number_integer: return it->get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return it->get<std::uint64_t>() != 0;
    // NaN is not equal to 0, so a stored NaN reads as true.
    case Json::value_t::number_float: return it->get<double>() != 0.0;
    case Json::value_t::string: {
      const auto& s = it->get_ref<const std::string&>();
      // Among digits only "1" counts: the text "2" is false, although the number 2 is true.
      return equalsIgnoringCase(s, "true") || equalsIgnoringCase(s, "yes") || s == "1";
    }
    default: return false;
  }
}

std::int64_t UserDefaults::integer(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return 0;
  switch (it->type()) {
    case Json::value_t::boolean: return it->get<bool>() ? 1 : 0;
    case Json::value_t::number_integer: return it->get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      auto u = it->get<std::uint64_t>();
      constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // Compared as unsigned before the cast; 2^64 - 1 would otherwise turn into -1.
      return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
    }
    case Json::value_t::number_float: return truncated(it->get<double>());
    case Json::value_t::string: return leadingInteger(it->get_ref<const std::string&>());
    default: return 0;
  }
}

double UserDefaults::doubleValue(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end()) return 0;
  switch (it->type()) {
    case Json::value_t::boolean: return it->get<bool>() ? 1 : 0;
    // An integer beyond 2^53 may have no exact double and is then rounded.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return it->get<double>();
    case Json::value_t::string: return leadingDouble(it->get_ref<const std::string&>());
    default: return 0;
  }
}

std::optional<std::vector<std::uint8_t>> UserDefaults::data(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_binary()) return std::nullopt;
  const auto& bytes = it->get_binary();
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::optional<Json> UserDefaults::array(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_array()) return std::nullopt;
  return *it;
}

std::optional<Json> UserDefaults::dictionary(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_object()) return std::nullopt;
  return *it;
}

Json UserDefaults::dictionaryRepresentation() const {
  std::lock_guard lock(mutex_);
  return values_;
}

bool UserDefaults::synchronize() { return write(); }

std::optional<std::string> UserDefaults::unreadable() const {
  std::lock_guard lock(mutex_);
  return unreadable_;
}

// Works in three steps: copy the state under mutex_, write the file without it, then take it again
// to settle the outcome. writeMutex_ is held throughout, so an older copy can never be renamed
// over a newer one.
bool UserDefaults::write() {
  std::optional<std::string> failure;
  {
    std::lock_guard writing(writeMutex_);
    std::string text;
    std::uint64_t upTo = 0;
    // The values of the changed keys as this write holds them.
    std::map<std::string, std::optional<Json>> holds;
    {
      std::lock_guard lock(mutex_);
      // Changes numbered up to this one are in the copy taken here; those made while the file is
      // being written get higher numbers and belong to the next write.
      upTo = changes_;
      if (!dirty_) {
        // The last write succeeded and holds every change.
      } else if (unreadable_) {
        logError("did not write the defaults store " + file_.string() + ": it " + *unreadable_);
        failure = "the store file " + *unreadable_;
      } else if (corruptFilePending_ && !setCorruptFileAside(corruptReason_)) {
        failure = "an unreadable store file is in the way and could not be moved aside";
      } else {
        try {
          // The replace handler is needed because dump() would otherwise throw on text that is not
          // valid UTF-8, and one bad value would block the whole store.
          text = encodeMembers(values_).dump(2, ' ', false, Json::error_handler_t::replace);
          text += '\n';
        } catch (const std::exception& e) {
          logError("could not write the defaults store " + file_.string() + ": " + e.what());
          failure = e.what();
        }
      }
      if (dirty_ && !failure) {
        // The copy is needed because values_ may change again before the write ends, and then no
        // longer shows what went to disk.
        for (const auto& [key, touched] : touched_) {
          auto it = values_.find(key);
          holds[key] = it == values_.end() ? std::nullopt : std::optional<Json>(*it);
        }
        // Changes from here on are the next write's.
        dirty_ = false;
      }
    }
    // The text is empty only when there was nothing to write or the write has already failed: an
    // empty store still gives "{}" and a line end.
    if (!text.empty()) {
      failure = writeFile(text);
      if (!failure) loggedWriteFailure_.reset();
    }

    std::lock_guard lock(mutex_);
    if (!failure) {
      written_ = std::max(written_, upTo);
      for (auto it = touched_.begin(); it != touched_.end();) {
        if (it->second.change <= upTo) {
          it = touched_.erase(it);
          continue;
        }
        // This key changed again during the write. If change 5 was written and change 6 came
        // meanwhile, the entry stays for 6, but the value to go back to is now that of 5.
        if (auto held = holds.find(it->first); held != holds.end()) it->second.written = held->second;
        ++it;
      }
    } else {
      // Set again so that the next write() tries once more; nothing is scheduled here.
      dirty_ = true;
      // What the failed write held of apply() is taken back: the disk keeps the older values.
      for (auto it = touched_.begin(); it != touched_.end();) {
        // Kept are changes newer than the failed write, which did not hold them, and those whose
        // latest change came from set() or removeObject().
        if (it->second.change > upTo || !it->second.undoneOnFailure) {
          ++it;
          continue;
        }
        // No written value means the disk has no such key, so undoing the change removes it.
        if (it->second.written) values_[it->first] = std::move(*it->second.written);
        else values_.erase(it->first);
        it = touched_.erase(it);
      }
    }
    // Queued while the write is still held, so that the answers of successive writes keep their order.
    auto settled = std::stable_partition(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.change <= upTo; });
    for (auto it = waiters_.begin(); it != settled; ++it) answers_.push({std::move(it->done), failure});
    waiters_.erase(waiters_.begin(), settled);
  }
  // Called with both locks released, as a callback may use the store again, for example through
  // synchronize().
  answer();
  return !failure;
}

// Only the reason is compared, not the step: a full disk met first while writing and later while
// creating the file is logged once.
std::string UserDefaults::writeFailed(const std::string& what, int error) {
  const std::string reason = errnoText(error);
  // One that repeats is logged once, until a write succeeds.
  if (loggedWriteFailure_ != reason) {
    loggedWriteFailure_ = reason;
    logError("could not write the defaults store " + file_.string() + ": " + what + ": " + reason);
  }
  return reason;
}

std::optional<std::string> UserDefaults::makeFolder(const fs::path& folder) {
  std::vector<fs::path> missing;
  // Walks up to the nearest folder that exists. With /a present and /a/b/c wanted, this collects c
  // and then b, and the loop below makes them in reverse, parents first.
  for (fs::path at = folder; !at.empty(); at = at.parent_path()) {
    struct stat status {};
    if (::stat(at.c_str(), &status) == 0) break;
    if (const int error = errno; error != ENOENT) return writeFailed("cannot create " + folder.string(), error);
    missing.push_back(at);
    // The root is its own parent and would otherwise repeat forever.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST means someone else made the folder since the check; that is as good, and the folder
    // above it is synced all the same.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      return writeFailed("cannot create " + folder.string(), error);
    }
    unsyncedFolders_.push_back(folderOf(*it));
  }
  // The list outlives the call: a folder whose sync failed stays in it, so the next write tries
  // again even though no folder is missing by then.
  while (!unsyncedFolders_.empty()) {
    const fs::path& above = unsyncedFolders_.front();
    if (int error = syncFolder(above))
      return writeFailed("cannot sync " + above.string() + ", which holds a folder made for it", error);
    unsyncedFolders_.erase(unsyncedFolders_.begin());
  }
  return std::nullopt;
}

// The order makes the replacement hold: the content is synced before the rename, or a crash could
// leave the store's name on a file whose data never reached the disk.
std::optional<std::string> UserDefaults::writeFile(const std::string& text) {
  const fs::path folder = folderOf(file_);
  if (auto failure = makeFolder(folder)) return failure;

  // The temporary lies in the store's own folder because rename() cannot cross file systems.
  // mkostemp writes the chosen name into this string, which the later calls use.
  std::string temporary = (folder / (temporaryPrefix(file_) + "XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    return writeFailed("cannot create a temporary file in " + folder.string(), error);
  }
  if (!writeAll(fd, text) || ::fsync(fd) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    return writeFailed("cannot write " + temporary, error);
  }
  // close() can still report a delayed write error, so the file is not renamed before it succeeds.
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return writeFailed("cannot write " + temporary, error);
  }
  // Replaces the old file in one step, so a reader opening the path finds the old content or the
  // new; on failure the old file stays and only the temporary is removed.
  if (::rename(temporary.c_str(), file_.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return writeFailed("cannot rename " + temporary + " over it", error);
  }
  // Until the folder is synced, a crash may bring back the old file.
  if (int error = syncFolder(folder)) return writeFailed("cannot sync " + folder.string() + " after the rename", error);
  return std::nullopt;
}

}  // namespace platform
