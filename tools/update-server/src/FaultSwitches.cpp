/*
 * Stores the switches and applies them to requests. set() checks a switch fully before storing it,
 * so the later typed reads of its options need no checks of their own. apply() copies the first
 * match out of the list and then waits, writes a fixed answer, or hands the copy back for the
 * caller to shape the normal answer with. One mutex guards the list and the flags, and waiting
 * requests sleep on a condition variable that reset() and setStopping() signal.
 */
#include "FaultSwitches.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "JsonBodies.h"
#include "RequestPaths.h"

namespace updateserver {
namespace {

const std::vector<std::string> kModes = {"429",   "status",        "slow",  "stall",     "truncate",
                                         "pace",  "wrongChecksum", "empty", "noContent", "off"};

// Checks a switch as set over HTTP, so that answering with it later cannot fail on a wrong type.
std::string switchProblem(const json& s) {
  if (!s.is_object()) return "switch must be a JSON object";
  // The leading slash also proves the path is not empty, which matches() relies on when it looks
  // at the last character.
  if (!s.contains("path") || !s["path"].is_string() || !startsWith(s["path"].get<std::string>(), "/")) {
    return "\"path\" must be a text starting with /";
  }
  if (!s.contains("mode") || !s["mode"].is_string() ||
      std::find(kModes.begin(), kModes.end(), s["mode"].get<std::string>()) == kModes.end()) {
    return "\"mode\" must be one of 429, status, slow, stall, truncate, pace, wrongChecksum, empty, noContent, off";
  }
  for (const char* key : {"method", "error", "message", "contentType"}) {
    if (s.contains(key) && !s[key].is_string()) return std::string("\"") + key + "\" must be a text";
  }
  for (const char* key : {"delayMs", "bytes", "bytesPerSecond", "times"}) {
    // The parser stores whole numbers without a sign as unsigned, so -1, 1.5 and "5" are all
    // refused here.
    if (s.contains(key) && !s[key].is_number_unsigned()) {
      return std::string("\"") + key + "\" must be a non-negative integer";
    }
  }
  if (s.contains("status") && (!s["status"].is_number_integer() || s["status"] < 100 || s["status"] > 599)) {
    return "\"status\" must be an HTTP status";
  }
  if (s.contains("retryAfter") && !s["retryAfter"].is_string() && !s["retryAfter"].is_number()) {
    return "\"retryAfter\" must be a number or a text";
  }
  return {};
}

// Writes the whole answer of a switch that fixes it; false for the modes that shape the normal one.
bool answerFixed(const Switch& sw, httplib::Response& res) {
  const json& o = sw.options;
  // A text body goes out raw, as text/plain; any other JSON value is serialized. "contentType"
  // overrides the type in both cases.
  auto send = [&](int status, const json& body) {
    res.status = status;
    if (body.is_string()) {
      res.set_content(body.get<std::string>(), o.value("contentType", std::string("text/plain")));
    } else {
      res.set_content(body.dump(), o.value("contentType", std::string(kJsonType)));
    }
  };
  if (sw.mode == "429") {
    if (o.contains("retryAfter")) {
      // dump() would put quotes around a text, so only a number goes through it.
      res.set_header("Retry-After",
                     o["retryAfter"].is_string() ? o["retryAfter"].get<std::string>() : o["retryAfter"].dump());
    }
    json body = errorBody(o.value("error", std::string("too_many_requests")),
                          o.value("message", std::string("Too many requests")));
    json moreInfo = json::object();
    for (const char* key : {"retryAfterSeconds", "rateLimitResetAt"}) {
      if (o.contains(key)) moreInfo[key] = o[key];
    }
    if (!moreInfo.empty()) body["moreInfo"] = moreInfo;
    // A "body" option replaces the built answer entirely, "moreInfo" included.
    send(429, o.contains("body") ? o["body"] : body);
    return true;
  }
  if (sw.mode == "status") {
    send(o.value("status", 500), o.contains("body") ? o["body"] : errorBody("server_error", "Internal server error"));
    return true;
  }
  if (sw.mode == "empty") {
    res.status = 200;
    return true;
  }
  if (sw.mode == "noContent") {
    res.status = 204;
    return true;
  }
  return false;
}

}  // namespace

bool Switch::matches(const httplib::Request& req) const {
  // "/files/" covers "/files/a/b", while "/files" covers only that exact path.
  bool pathMatches = path.back() == '/' ? startsWith(req.path, path) : req.path == path;
  return pathMatches && (method.empty() || method == req.method);
}

uint64_t Switch::cutOf(uint64_t length) const {
  // Needs a length of at least 1, or `length - 1` wraps. For 10 bytes the default lets 5 through
  // and "bytes": 50 is held to 9; for 1 byte nothing passes.
  return std::min<uint64_t>(options.value("bytes", length / 2), length - 1);
}

uint64_t Switch::bytesPerSecond() const {
  // Never 0: serveFile() divides by the rate and takes 0 to mean no pacing.
  return std::max<uint64_t>(1, options.value("bytesPerSecond", uint64_t{64 * 1024}));
}

std::string FaultSwitches::set(const json& body) {
  std::string problem = switchProblem(body);
  if (!problem.empty()) return problem;
  Switch sw{body["path"].get<std::string>(), body.value("method", std::string()), body["mode"].get<std::string>(), body,
            body.contains("times") ? body["times"].get<int64_t>() : -1};
  std::lock_guard lock(mutex_);
  // Only an equal pair is replaced: a switch for every method and one for GET on the same path
  // stay side by side, and apply() uses whichever was set first.
  std::erase_if(switches_, [&](const Switch& s) { return s.path == sw.path && s.method == sw.method; });
  if (sw.mode != "off" && sw.remaining != 0) switches_.push_back(std::move(sw));
  return {};
}

void FaultSwitches::reset() {
  {
    std::lock_guard lock(mutex_);
    switches_.clear();
    // A counter rather than a flag, so nothing has to be lowered again: requests stalled before
    // this reset see the change, and those that stall later wait for the next one.
    ++generation_;
  }
  wake_.notify_all();
}

void FaultSwitches::setStopping(bool stopping) {
  {
    std::lock_guard lock(mutex_);
    stopping_ = stopping;
  }
  // Wakes both stalled and slow requests; their wait conditions read `stopping_`.
  if (stopping) wake_.notify_all();
}

SwitchOutcome FaultSwitches::apply(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mutex_);
  std::optional<Switch> active;
  for (auto it = switches_.begin(); it != switches_.end(); ++it) {
    if (!it->matches(req)) continue;
    // Copied before the erase below destroys the original, and because the list may change while
    // this request waits.
    active = *it;
    // With "times": 2 the first request leaves 1 and the second removes the switch. An unlimited
    // one stays at -1 and is never counted down.
    if (it->remaining > 0 && --it->remaining == 0) switches_.erase(it);
    break;
  }
  if (!active) return {};
  bool stopped = false;
  if (active->mode == "stall") {
    // Read under the same lock as the lookup, so a reset cannot slip in between and leave this
    // request waiting for another.
    const uint64_t seenGeneration = generation_;
    wake_.wait(lock, [&] { return stopping_ || generation_ != seenGeneration; });
    stopped = stopping_;
    active.reset();  // released by a reset: answer as if never switched
  } else if (active->mode == "slow") {
    auto delay = std::chrono::milliseconds(active->options.value("delayMs", uint64_t{1000}));
    // Gives the condition's value, so it is true only for a stop. A reset does not shorten the
    // delay.
    stopped = wake_.wait_for(lock, delay, [&] { return stopping_; });
  } else {
    // Only the private copy is needed from here on, so other requests need not wait for the answer
    // to be built.
    lock.unlock();
    if (answerFixed(*active, res)) return {true, std::nullopt};
  }
  if (stopped) {
    reply(res, 503, errorBody("stopping", "Server is stopping"));
    return {true, std::nullopt};
  }
  return {false, std::move(active)};
}

void truncateBody(httplib::Response& res, const Switch& truncate) {
  // The provider runs after this function returns, so it shares ownership of the body.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  // set_content_provider() adds its own Content-Type, and the old one could otherwise be sent
  // beside it.
  res.headers.erase("Content-Type");
  // An empty body is declared as one byte, which gives a cut of 0: the client waits for a byte
  // that never comes. A body of 100 bytes is declared as 100 and by default stops after 50.
  uint64_t declared = std::max<uint64_t>(body->size(), 1);
  uint64_t cut = truncate.cutOf(declared);
  res.set_content_provider(declared, type.empty() ? kJsonType : type,
                           [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             return sink.write(body->data() + offset, std::min<uint64_t>(length, cut - offset));
                           });
}

std::string wrongChecksum(std::string checksum) {
  if (checksum.empty()) return std::string(64, '0');
  // Swapping between '0' and '1' guarantees a different character and keeps the length.
  checksum[0] = checksum[0] == '0' ? '1' : '0';
  return checksum;
}

}  // namespace updateserver
