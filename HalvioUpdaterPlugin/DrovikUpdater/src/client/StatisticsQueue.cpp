/*
 * Collects statistics events in memory and posts them in JSON batches, with a copy on disk so that
 * unsent ones can survive a restart. An event waits in statsQueue_, moves to statsInFlight_ when
 * the repeating timer runs flushStats on main, and is posted from operationQueue_ while main
 * handles the answer. That answer either clears the batch or puts it back at the front of the
 * queue under a growing pause. statsQueueLock_ guards both lists, the timer and the retry state;
 * statsPersistLock_ orders the file writes and is taken first where both are held. Shutdown ends
 * with one forced write of whatever is left.
 */
#include "updater/client/StatisticsQueue.h"

#include "RetryAfter.h"

#include "updater/FileDescriptor.h"
#include "updater/records/DecodingError.h"
#include "updater/records/Text.h"

#include <platform/JsonReader.h>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace updater {
namespace {

constexpr auto kFlushInterval = std::chrono::seconds(1);
// The file never holds more than 200 events; anything far larger is not ours.
constexpr std::uintmax_t kLargestPendingFile = 8 * 1024 * 1024;

std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Serves both the request body and the pending file. The replace handler swaps invalid UTF-8 for
// U+FFFD; the default handler would throw, and one bad string would then block the whole batch.
std::string encodeEvents(const std::vector<StatsEvent>& events) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& event : events) list.push_back(event.encode());
  return list.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<StatsEvent> eventsOf(const std::vector<StatisticsQueue::QueuedStatsEvent>& queued) {
  std::vector<StatsEvent> events;
  events.reserve(queued.size());
  for (const auto& item : queued) events.push_back(item.event);
  return events;
}

// Writes beside the destination and renames over it, so a reader finds the old file or the whole
// new one, never a part. No fsync: this runs on main at every flush, and statistics lost to a
// power cut are not worth a stalled frame. Throws std::system_error.
void writeAtomically(const fs::path& destination, const std::string& content) {
  const fs::path temporary = destination.string() + ".tmp";
  // Mode 0600 keeps the events readable by the owner only, and O_TRUNC discards what an
  // interrupted write may have left under the same temporary name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + temporary.string());
  auto failWith = [&](const char* what) {
    // Saved first, because close and unlink may overwrite errno before the exception is built.
    const int code = errno;
    ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), std::string(what) + " " + temporary.string());
  };
  if (!writeAll(fd, content.data(), content.size())) failWith("write");
  // Does not go through failWith: on Linux the descriptor is released even when close reports an
  // error, and a second close could hit a descriptor another thread has just opened.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), "close " + temporary.string());
  }
  if (::rename(temporary.c_str(), destination.c_str()) != 0) {
    const int code = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(code, std::generic_category(), "rename " + temporary.string());
  }
}

// The freedesktop attribute that asks backup tools to skip a file. File systems without user
// attributes simply cannot carry the mark.
void excludeFromBackup(const fs::path& file) {
  // The attribute value is the five characters without the terminating zero, hence sizeof minus
  // one.
  static constexpr char kValue[] = "false";
  if (::setxattr(file.c_str(), "user.xdg.robots.backup", kValue, sizeof kValue - 1, 0) != 0 && errno != ENOTSUP)
    throw std::system_error(errno, std::generic_category(), "setxattr " + file.string());
}

}  // namespace

StatisticsQueue::StatisticsQueue(std::shared_ptr<const Settings> settings, std::shared_ptr<const BundleStore> store,
                                 std::shared_ptr<ServiceClient> client)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      client_(std::move(client)),
      operationQueue_("org.halvio.updater.stats") {}

StatisticsQueue::~StatisticsQueue() { shutdown(); }

void StatisticsQueue::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                              const std::optional<std::string>& oldVersionName,
                              const std::optional<std::map<std::string, std::string>>& metadata,
                              std::function<void()> onSent) {
  queueStats(action, versionName, oldVersionName, metadata, std::move(onSent), false);
}

void StatisticsQueue::sendStatsDuringPreview(const std::string& action, const std::optional<std::string>& versionName,
                                             const std::optional<std::string>& oldVersionName,
                                             const std::optional<std::map<std::string, std::string>>& metadata) {
  queueStats(action, versionName, oldVersionName, metadata, nullptr, true);
}

void StatisticsQueue::queueStats(const std::string& action, const std::optional<std::string>& versionName,
                                 const std::optional<std::string>& oldVersionName,
                                 const std::optional<std::map<std::string, std::string>>& metadata,
                                 std::function<void()> onSent, bool duringPreview) {
  // A cheap early exit; the check that counts is repeated below under the lock, because building
  // the event takes time in which shutdown can run.
  if (statsStopped_) return;
  if (!duringPreview && settings_->previewSession()) {
    log().debug("Skipping sendStats during preview session.");
    return;
  }
  if (settings_->statsUrl().empty()) return;
  QueuedStatsEvent queued;
  // Assigns only the InfoObject part of the event; the fields particular to this event are filled
  // in below.
  static_cast<InfoObject&>(queued.event) = client_->buildInfoObject();
  queued.event.version_name = versionName ? *versionName : store_->getCurrentBundle().getVersion();
  queued.event.old_version_name = oldVersionName.value_or("");
  queued.event.action = action;
  queued.event.metadata = metadata;
  queued.event.timestamp = nowMs();
  queued.onSent = std::move(onSent);
  {
    std::lock_guard lock(statsQueueLock_);
    // A thread that sees the flag unset here finishes its push before shutdown can pass through
    // this same lock, so the final write includes its event.
    if (statsStopped_) return;
    // Makes room for one more by dropping the oldest. With a cap of 200 and 200 events waiting,
    // 200 - 199 = 1 is erased and the push brings the list back to 200. The callbacks of dropped
    // events are never called.
    if (statsQueue_.size() >= kMaxQueuedStats)
      statsQueue_.erase(statsQueue_.begin(), statsQueue_.begin() + (statsQueue_.size() - (kMaxQueuedStats - 1)));
    statsQueue_.push_back(std::move(queued));
  }
  scheduleStatsFlush();
}

std::vector<StatisticsQueue::QueuedStatsEvent> StatisticsQueue::queuedStats() const {
  std::lock_guard lock(statsQueueLock_);
  return statsQueue_;
}

std::vector<StatisticsQueue::QueuedStatsEvent> StatisticsQueue::inFlightStats() const {
  std::lock_guard lock(statsQueueLock_);
  return statsInFlight_;
}

// An invalidated timer counts as none, so scheduleStatsFlush may replace it.
bool StatisticsQueue::hasStatsFlushTimer() const {
  std::lock_guard lock(statsQueueLock_);
  return statsFlushTimer_ && statsFlushTimer_->isValid();
}

void StatisticsQueue::scheduleStatsFlush() {
  if (statsStopped_ || hasStatsFlushTimer()) return;
  // Several callers can get here before main runs the first block; the check inside lets only one
  // of them create a timer. The weak pointer keeps a waiting block from prolonging the queue's
  // life.
  platform::dispatch::mainQueue().async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->statsStopped_) return;
    std::lock_guard lock(self->statsQueueLock_);
    // Checked again under the lock: shutdown sets the flag before it takes the timer away.
    if (self->statsStopped_ || (self->statsFlushTimer_ && self->statsFlushTimer_->isValid())) return;
    self->statsFlushTimer_ = platform::dispatch::RepeatingTimer::scheduleOnMain<StatisticsQueue>(
        kFlushInterval, weak, [](StatisticsQueue& core) { core.flushStats(); });
  });
}

void StatisticsQueue::flushStats() {
  if (statsStopped_) return;
  if (ServiceClient::isRemotelyBlocked(*settings_->clock())) {
    log().debug("Deferring stats flush until Retry-After expires.");
    return;
  }
  std::vector<QueuedStatsEvent> inFlight;
  {
    std::lock_guard lock(statsQueueLock_);
    // A batch still in flight holds back the next one, so there is one request at a time and
    // events leave in the order they were queued.
    if (!statsInFlight_.empty() || statsQueue_.empty()) return;
    if (std::chrono::steady_clock::now() < retryAt_) return;
    statsInFlight_ = std::move(statsQueue_);
    // A moved-from vector is valid but its content is unspecified, so it is emptied explicitly.
    statsQueue_.clear();
    inFlight = statsInFlight_;
  }
  // Comes before the request, since queueStats itself writes nothing: if the process dies while
  // waiting for the answer, the batch is already on disk.
  persistStatsQueue(false);
  // The shared pointer keeps the queue alive until the operation ends, so the destructor cannot
  // run in the middle of a request. It also means the object must be owned by a shared_ptr.
  operationQueue_.addOperation([self = shared_from_this(), inFlight = std::move(inFlight)] {
    self->sendStatsBatch(eventsOf(inFlight), inFlight);
  });
}

// Must not run on main: it blocks until the completion handler has run, and that handler is
// delivered on main.
void StatisticsQueue::sendStatsBatch(const std::vector<StatsEvent>& batch, const std::vector<QueuedStatsEvent>& inFlight) {
  HttpRequest request;
  request.url = settings_->statsUrl();
  request.method = "POST";
  request.body = encodeEvents(batch);
  request.setHeader("Content-Type", "application/json");
  client_->applyRequestTimeout(request);
  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  client_->httpSession()->data(request, platform::dispatch::mainQueue(),
                      [weak = weak_from_this(), inFlight, done](HttpSession::DataResult answer) {
                        if (const auto self = weak.lock()) self->onStatsBatchResponse(answer, inFlight);
                        done->signal();
                      });
  // The request's own time-out bounds this wait.
  done->wait();
  // The semaphore is signalled after the answer was handled, so a sent or dropped batch has left
  // statsInFlight_ and this write takes it out of the file as well.
  if (!statsStopped_) persistStatsQueue(false);
}

void StatisticsQueue::onStatsBatchResponse(const HttpSession::DataResult& answer,
                                         const std::vector<QueuedStatsEvent>& inFlight) {
  if (statsStopped_) return;  // the batch stays in flight for the final write
  const auto status = answer.response ? std::optional<int>(answer.response->statusCode) : std::nullopt;
  // Tested before the general status check, so that a rate-limit answer also opens the shared
  // block window that flushStats consults.
  if (client_->handleRateLimit(status, answer.body, answer.response).rateLimited) {
    // The window the answer opened holds every request; the pause also holds the statistics for a
    // Retry-After that the window does not read, and grows while the service keeps refusing.
    const auto pause = pauseAfterFailure(answer.response);
    requeueInFlight(inFlight);
    log().debug("Next stats try in " + std::to_string(pause.count()) + " ms");
    return;
  }
  if (answer.response && !answer.response->isSuccess()) {
    const int code = answer.response->statusCode;
    // Time-outs, rate limits and server errors may pass, so the batch is kept. Other failures,
    // such as 400, would repeat with the same body, so that batch is dropped without calling its
    // callbacks.
    if (code == 408 || code == 429 || code >= 500) {
      const auto pause = pauseAfterFailure(answer.response);
      requeueInFlight(inFlight);
      log().error("Error sending stats batch");
      log().debug("Retrying later, response code: " + std::to_string(code));
      log().debug("Next stats try in " + std::to_string(pause.count()) + " ms");
    } else {
      {
        std::lock_guard lock(statsQueueLock_);
        statsInFlight_.clear();
      }
      log().error("Dropping stats batch after permanent error");
      log().debug("Response code: " + std::to_string(code));
    }
    return;
  }
  // Non-success responses were dealt with above. What arrives here is a missing response, or a
  // success status that came with a transport error; both count as not delivered.
  if (answer.error || !answer.response) {
    const auto pause = pauseAfterFailure(std::nullopt);
    requeueInFlight(inFlight);
    log().error("Error sending stats batch");
    log().debug("Response: " + (answer.body ? std::to_string(answer.body->size()) + " bytes" : std::string("nil")) +
          ", Error: " + (answer.error ? answer.error->description : std::string("nil")));
    log().debug("Next stats try in " + std::to_string(pause.count()) + " ms");
    return;
  }
  {
    std::lock_guard lock(statsQueueLock_);
    statsInFlight_.clear();
    // Zero makes the next failure start again from the shortest pause, and the cleared time point
    // lets the next timer tick send at once.
    retryPause_ = std::chrono::milliseconds(0);
    retryAt_ = {};
  }
  log().info("Stats batch sent successfully");
  log().debug("Sent " + std::to_string(inFlight.size()) + " events");
  // Runs after the lock is released, so a callback may itself queue further events.
  for (const auto& item : inFlight)
    if (item.onSent) item.onSent();
}

// Doubles the stored pause on each failure up to the longest. If the first pause is 1000 ms, the
// second failure stores 2000 and waits between 1000 and 2000 ms. A longer Retry-After extends only
// this wait, not the stored value, so it does not inflate later doublings.
std::chrono::milliseconds StatisticsQueue::pauseAfterFailure(const std::optional<HttpResponse>& response) {
  const auto pauses = settings_->statsRetryPauses();
  const auto asked = retryAfterOf(response, settings_->clock()->wallNow());
  std::lock_guard lock(statsQueueLock_);
  // Guards against settings whose longest pause is below the first one; the first then acts as the
  // ceiling.
  const auto longest = std::max(pauses.longest, pauses.first);
  retryPause_ = retryPause_.count() <= 0 ? pauses.first : std::min(longest, retryPause_ * 2);
  // Anywhere from half the pause to all of it: devices that one outage failed together come back
  // spread out, not together.
  std::uniform_int_distribution<std::chrono::milliseconds::rep> spread(retryPause_.count() / 2, retryPause_.count());
  auto pause = std::chrono::milliseconds(spread(jitter_));
  if (asked) pause = std::max(pause, *asked);
  // The steady clock keeps the pause intact when the wall clock is changed.
  retryAt_ = std::chrono::steady_clock::now() + pause;
  return pause;
}

// Puts a failed batch in front of newer events to keep the order. Over the cap, the oldest go
// first: with a cap of 200, 120 retried and 100 newer events lose the first 20 of the retried
// ones. Once stopped, the batch is left in flight for the final write.
void StatisticsQueue::requeueInFlight(const std::vector<QueuedStatsEvent>& inFlight) {
  if (statsStopped_ || inFlight.empty()) return;
  {
    std::lock_guard lock(statsQueueLock_);
    statsInFlight_.clear();
    statsQueue_.insert(statsQueue_.begin(), inFlight.begin(), inFlight.end());
    if (statsQueue_.size() > kMaxQueuedStats)
      statsQueue_.erase(statsQueue_.begin(), statsQueue_.begin() + (statsQueue_.size() - kMaxQueuedStats));
  }
  persistStatsQueue(false);
  scheduleStatsFlush();
}

void StatisticsQueue::persistStatsQueue(bool force) {
  // Held from the snapshot to the rename, so an older snapshot cannot replace a newer file and two
  // writers never share the temporary name.
  std::lock_guard persist(statsPersistLock_);
  if (statsStopped_ && !force) return;
  std::vector<StatsEvent> events;
  {
    std::lock_guard lock(statsQueueLock_);
    events.reserve(statsInFlight_.size() + statsQueue_.size());
    for (const auto& item : statsInFlight_) events.push_back(item.event);
    for (const auto& item : statsQueue_) events.push_back(item.event);
  }
  // Both lists together can exceed the cap. In-flight events stand first, so trimming from the
  // front keeps the newest.
  if (events.size() > kMaxQueuedStats) events.erase(events.begin(), events.end() - kMaxQueuedStats);
  const fs::path file = pendingStatsFile();
  if (events.empty()) {
    std::error_code ignored;
    fs::remove(file, ignored);
    return;
  }
  try {
    writeAtomically(file, encodeEvents(events));
    // Repeated at every write, because the rename puts a new file without the attribute in place.
    excludeFromBackup(file);
  } catch (const std::exception& failure) {
    log().error("Failed to persist stats queue");
    log().debug(std::string("Error: ") + failure.what());
  }
}

// All or nothing: one event that fails to decode leaves the queue untouched. Events already queued
// stay ahead of the restored ones, and reading stops at the cap.
void StatisticsQueue::restorePendingStats() {
  const fs::path file = pendingStatsFile();
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  const auto size = fs::file_size(file, ec);
  if (ec || size > kLargestPendingFile) return;
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in && !in.eof()) return;
  std::vector<StatsEvent> restored;
  try {
    const auto parsed = platform::jsonread::parseBounded(content.str());
    if (!parsed || !parsed->is_array()) return;
    for (const auto& item : *parsed) restored.push_back(StatsEvent::decode(item));
  } catch (const DecodingError&) {
    return;  // left for the next write to replace
  }
  std::size_t queued = 0;
  {
    std::lock_guard lock(statsQueueLock_);
    for (auto& event : restored) {
      if (statsQueue_.size() >= kMaxQueuedStats) break;
      // Callbacks are not stored in the file, so a restored event has none.
      statsQueue_.push_back(QueuedStatsEvent{std::move(event), nullptr});
    }
    queued = statsQueue_.size();
  }
  if (queued == 0) return;
  log().info("Restored " + std::to_string(queued) + " pending stats events");
  scheduleStatsFlush();
}

void StatisticsQueue::shutdown() {
  {
    std::lock_guard lock(statsPersistLock_);
    // Set under the persist lock, so an ordinary write already under way finishes first and any
    // later one sees the flag and returns. The forced write below is then not overwritten by an
    // ordinary one.
    statsStopped_ = true;
  }
  std::unique_ptr<platform::dispatch::RepeatingTimer> timer;
  {
    std::lock_guard lock(statsQueueLock_);
    timer = std::move(statsFlushTimer_);
  }
  // Done outside the lock, because the timer's callback takes the same lock in flushStats.
  if (timer) timer->invalidate();
  persistStatsQueue(true);
}

}  // namespace updater
