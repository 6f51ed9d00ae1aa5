// The user-defaults store: a key-value store of property-list-like values for one application,
// kept in memory and written to one JSON file: by synchronize(), and on its own within kWriteDelay
// of a change.
//
// Values are nlohmann::json and keep their kind: text, bool, integer (signed or unsigned), double,
// data bytes (json::binary), array, dictionary (object). A null never is a value: setting null
// removes the key.
//
// File format: a JSON object of key -> encoded value, where encoding is JSON itself except for
//   - data bytes:  {"$data": "<base64>"}            (the binary subtype is not kept)
//   - NaN / +-inf: {"$double": "nan" | "inf" | "-inf"}   (JSON has no such numbers)
//   - a real dictionary with exactly one member whose name starts with '$' (which would read as a
//     tag): {"$dict": {<its members>}}
// An object with one member named "$..." is always a tag when read; an unknown tag makes the file
// unreadable. Texts that are not valid UTF-8 are written with U+FFFD in place of the bad bytes.
//
// A store file that exists but cannot be opened (no permission, say) is left in place and never
// written over: unreadable() says why, and the store starts empty. A store file that cannot be
// read to its end, does not parse, is not an object or holds a bad tag is renamed
// to "<name>.corrupt-<UTC time>[-n]" in the same folder, an error naming both paths is logged, and
// the store starts empty. It is never overwritten: if the rename fails, synchronize() retries it and
// fails while it cannot.
//
// Writes: a change is written by the store's writer thread at most kWriteDelay after it was made,
// together with every change made meanwhile, so a crash loses at most that window. synchronize()
// writes at once, and destruction writes what is pending. Each write is a new file beside the store
// file (".<file name>.tmp-XXXXXX", mode 0600), renamed over it, so a reader or a crash sees the old
// file or the new one, never a mix. A write is done once the folder holding the rename is synced; a
// folder made for the store is made 0700, and the folder above it is synced too. A write that fails
// (at any of these steps) is retried at the next change or synchronize(), not on its own.
//
// Stale temporaries: a process killed while it writes leaves its temporary file. A store that is
// its file's only writer (Writer::sole: the shared stores, whose container this process holds)
// removes the regular files of its own temporary name in its own folder when it opens. Any other
// store leaves them: they may be a live writer's.
//
// Acknowledged changes: whenWritten() and apply() tell their caller when the write that holds its
// changes has reached the disk, or why it failed, in the order of the calls. While a caller waits,
// the writer starts at once instead of after kWriteDelay; the changes made while one write runs all
// go into the next, so many waiting callers share each write. The changes of apply() are undone in
// memory when their write fails (a key changed again after that write began keeps its newer
// value), so a rejected change is neither read back nor written later. set() and removeObject()
// keep a change whose write failed, for the next write.
//
// Thread-safety: safe for concurrent use from any thread. Locks: writeMutex_ (one write at a time)
// is taken before mutex_ (the values); mutex_ is never held while the file is written. The file is
// read only at construction.
#pragma once

#include <platform/InOrder.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

class UserDefaults {
 public:
  using Value = nlohmann::json;

  // How long a change may wait before the writer thread writes it.
  static constexpr std::chrono::milliseconds kWriteDelay{100};

  // Told once a write is done: nothing when it reached the disk, else the system's reason ("No space
  // left on device"). The callers are told in the order they called apply() or whenWritten(), one at
  // a time: on a thread that wrote (the writer's, or that of synchronize() or of the destructor), or
  // on the caller's when there is nothing left to write and no earlier caller is still being told;
  // never under a lock.
  using WriteDone = std::function<void(const std::optional<std::string>& failure)>;
  // One key's new value; null removes it.
  struct Change {
    std::string key;
    Value value;
  };

  // The store of the shared container's application: <preferences>/<app id>.json, made on first use.
  // It holds the application's and the page's keys ("Preferences" reads and writes here).
  // REQUIRES: Container::configure() has succeeded (throws std::logic_error otherwise). Follows a
  // later configure(); references returned earlier stay valid.
  static UserDefaults& standard();
  // The update engine's own store beside it (<preferences>/<app id>.engine.json): its bundle records
  // and settings, which no page-facing plugin opens. Same rules as standard().
  static UserDefaults& engine();
  // Writes every store standard() and engine() have made; false when one could not be written.
  static bool synchronizeShared();

  // Whether anything but this store may write its file (another process, another store object).
  enum class Writer { maybeShared, sole };

  // A store over `file` (its folder is created by synchronize() when missing). A sole writer first
  // removes the stale temporaries of its file.
  explicit UserDefaults(std::filesystem::path file, Writer writer = Writer::maybeShared);
  // Stops the writer and writes pending changes.
  ~UserDefaults();
  UserDefaults(const UserDefaults&) = delete;
  UserDefaults& operator=(const UserDefaults&) = delete;

  // Stores a copy of `value`; null (or a discarded value) removes the key.
  void set(const std::string& key, Value value);
  void removeObject(const std::string& key);
  // Makes `changes` together, then as whenWritten(); when their write fails they are undone.
  void apply(std::vector<Change> changes, WriteDone done);
  // Calls `done` once every change made before this call is on the disk (file written beside,
  // fsync'd, renamed over the store, folder fsync'd), or with the reason the write holding them
  // failed.
  void whenWritten(WriteDone done);

  // The value as stored.
  std::optional<Value> object(const std::string& key) const;
  // A text; a number reads as its decimal text ("42", "2.5", "1" for 1.0); any other kind (bool
  // included) gives nullopt.
  std::optional<std::string> string(const std::string& key) const;
  // bool as is; a number is true when not 0; a text is true when it is "true", "yes" or "1" in any
  // case; anything else false.
  bool boolean(const std::string& key) const;
  // An integer as is (unsigned clamped to the int64 range); a double truncated toward 0 (clamped,
  // NaN 0); bool 0 or 1; a text gives its leading integer ("  -12abc" -> -12, clamped); else 0.
  std::int64_t integer(const std::string& key) const;
  // A number as a double; bool 0 or 1; a text gives its leading decimal number ("2.5kg" -> 2.5);
  // else 0.
  double doubleValue(const std::string& key) const;
  // Data bytes only.
  std::optional<std::vector<std::uint8_t>> data(const std::string& key) const;
  // An array only.
  std::optional<Value> array(const std::string& key) const;
  // A dictionary (JSON object) only.
  std::optional<Value> dictionary(const std::string& key) const;
  // A copy of everything, as a JSON object.
  Value dictionaryRepresentation() const;

  // Writes the store when it changed since the last write: a uniquely named temporary file in the
  // same folder, fsync, rename over the store file, fsync of the folder. Returns false (and logs
  // why) when it could not; no temporary file remains then, and the old file is untouched unless
  // only the folder's fsync failed (the rename may then not survive a crash).
  bool synchronize();

  const std::filesystem::path& file() const { return file_; }
  // Why the store file exists but could not be opened ("cannot be read: Permission denied"), or
  // nothing. While set, synchronize() writes nothing and fails.
  std::optional<std::string> unreadable() const;

  // The file format, exposed for tests and tools. decode throws std::invalid_argument on a bad tag.
  static Value encode(const Value& value);
  static Value decode(const Value& value);

 private:
  void removeStaleTemporaries();
  void load();
  bool setCorruptFileAside(const std::string& reason);
  // Stores or removes one value and notes its key for the write. REQUIRES: mutex_.
  void changeLocked(const std::string& key, Value value, bool undoneOnFailure);
  // Marks the values changed and wakes the writer (started on the first change). REQUIRES: mutex_.
  void changedLocked();
  // Wakes the writer for a write now. REQUIRES: mutex_.
  void scheduleLocked();
  void writerLoop();
  // Writes the values when they changed since the last write and tells the waiters it settles;
  // takes writeMutex_, then mutex_ only to take a copy of the text and to settle the outcome.
  bool write();
  // The reason of a failure (the system's), or nothing. REQUIRES: writeMutex_.
  std::optional<std::string> writeFile(const std::string& text);
  // Makes the missing folders down to `folder` (0700) and syncs the folders above the ones made,
  // this time or by an earlier write that failed before it could. REQUIRES: writeMutex_.
  std::optional<std::string> makeFolder(const std::filesystem::path& folder);
  // Logs a failed step of a write (naming `what` and the reason) unless it repeats; the reason.
  // REQUIRES: writeMutex_.
  std::string writeFailed(const std::string& what, int error);
  // Tells the callers whose answers are queued, in order, unless another thread is doing so: it
  // then tells these too. Takes mutex_ between the calls, never during one.
  void answer();

  struct Waiter {
    std::uint64_t change;  // the last change it waits for
    WriteDone done;
  };
  struct Answer {
    WriteDone done;
    std::optional<std::string> failure;
  };
  // A key changed since the last successful write.
  struct Touched {
    std::uint64_t change;          // its latest change
    bool undoneOnFailure;          // that change came from apply()
    std::optional<Value> written;  // its value in the file on disk
  };

  const std::filesystem::path file_;
  std::mutex writeMutex_;
  // The write failure last logged, under writeMutex_: one that repeats is logged once, until a
  // write succeeds.
  std::optional<std::string> loggedWriteFailure_;
  // Folders holding a folder made for the store whose sync has not yet succeeded, under writeMutex_.
  std::vector<std::filesystem::path> unsyncedFolders_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Value values_ = Value::object();
  bool dirty_ = false;      // changed since the last write began
  std::uint64_t changes_ = 0;  // changes made so far
  std::uint64_t written_ = 0;  // changes the file on disk holds
  std::vector<Waiter> waiters_;  // in the order of the calls
  dispatch::InOrder<Answer> answers_;  // settled, in the order of the calls, not yet told
  std::map<std::string, Touched> touched_;
  bool scheduled_ = false;  // the writer has a change to write
  bool stopping_ = false;
  std::thread writer_;
  bool corruptFilePending_ = false;  // a corrupt file still sits where we would write
  std::string corruptReason_;
  std::optional<std::string> unreadable_;
};

}  // namespace platform
