/*
 * Answers channel requests from two sources: the channel list, read from the served folder on each
 * call, and joined_, the in-memory map of devices to the channels they chose. join() checks a
 * request against the list and then changes the map; current() and channelFor() look in the map
 * first and fall back to the first public channel. The mutex covers the map alone, and files are
 * read without holding it.
 */
#include "ChannelEndpoints.h"

#include <algorithm>
#include <fstream>
#include <vector>

#include "JsonBodies.h"
#include "RequestPaths.h"

namespace updateserver {
namespace {

namespace fs = std::filesystem;

// Returns the first match as a pointer into `list`, so callers keep the list in a local variable
// for as long as they use the result. Entries that aren't objects are skipped.
template <typename Test>
const json* findChannel(const json& list, Test test) {
  for (const json& entry : list) {
    if (entry.is_object() && test(entry)) return &entry;
  }
  return nullptr;
}

const json* namedChannel(const json& list, const std::string& name) {
  return findChannel(list, [&](const json& entry) { return text(entry, "name") == name; });
}

const json* publicChannel(const json& list) {
  return findChannel(list, [](const json& entry) { return flag(entry, "public", false); });
}

}  // namespace

void ChannelEndpoints::list(httplib::Response& res) const { reply(res, 200, channels()); }

// The checks run from the request to the channel: no name gives 400, an unknown name 400, and a
// channel closed to self-joining 403. The map is untouched until all have passed.
void ChannelEndpoints::join(const httplib::Request& req, httplib::Response& res) {
  auto body = parseObject(req, res);
  if (!body) return;
  const json& info = *body;
  std::string name = text(info, "channel");
  if (name.empty()) return reply(res, 400, errorBody("missing_channel", "No channel given"));
  json list = channels();
  const json* channel = namedChannel(list, name);
  if (!channel) return reply(res, 400, errorBody("channel_not_found", "Channel not found"));
  if (!flag(*channel, "allow_self_set", false)) {
    return reply(res, 403, errorBody("channel_self_set_not_allowed", "This channel does not allow devices to join it"));
  }
  std::lock_guard lock(mutex_);
  // Choosing a public channel is stored as no choice at all: the device's entry is removed, and
  // later lookups give it whichever channel is the public default by then.
  if (flag(*channel, "public", false)) {
    joined_.erase(text(info, "device_id"));
    return reply(res, 200, {{"status", "ok"}, {"unset", true}});
  }
  joined_[text(info, "device_id")] = name;
  reply(res, 200, {{"status", "ok"}});
}

void ChannelEndpoints::current(const httplib::Request& req, httplib::Response& res) const {
  auto info = parseObject(req, res);
  if (!info) return;
  std::string joined = joinedBy(text(*info, "device_id"));
  json list = channels();
  if (!joined.empty()) {
    // The joined channel may have left the list since; it is still reported as the override, with
    // allowSet true.
    const json* channel = namedChannel(list, joined);
    return reply(res, 200,
                 {{"channel", joined},
                  {"status", "override"},
                  {"allowSet", channel ? flag(*channel, "allow_self_set", true) : true}});
  }
  if (const json* open = publicChannel(list)) {
    return reply(
        res, 200,
        {{"channel", text(*open, "name")}, {"status", "default"}, {"allowSet", flag(*open, "allow_self_set", true)}});
  }
  reply(res, 400, errorBody("channel_not_found", "No channel found for this device"));
}

// Uses the same order as current(), but ends in a fixed name where current() answers 400, so the
// caller has a channel name even with an empty list.
std::string ChannelEndpoints::channelFor(const std::string& deviceId) const {
  std::string joined = joinedBy(deviceId);
  if (!joined.empty()) return joined;
  json list = channels();
  const json* open = publicChannel(list);
  return open ? text(*open, "name") : "production";
}

void ChannelEndpoints::clearJoins() {
  std::lock_guard lock(mutex_);
  joined_.clear();
}

json ChannelEndpoints::channels() const {
  std::ifstream in(folder_.root / "channels.json");
  if (in) {
    // Parsing without exceptions yields a discarded value for broken JSON, which is no array. A
    // malformed channels.json thus means no channels, not a fall back to the folders.
    json list = json::parse(in, nullptr, false);
    return list.is_array() ? list : json::array();
  }
  // Without channels.json every channel folder is a channel anyone may join; "production" is public.
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a missing channels folder gives an empty range instead of an exception.
  for (const auto& item : fs::directory_iterator(folder_.root / "channels", ec)) {
    std::string name = item.path().filename().string();
    if (item.is_directory(ec) && isPlainName(name)) names.push_back(name);
  }
  // Directory order is unspecified; sorting makes the ids repeatable, for example beta 1 and
  // production 2.
  std::sort(names.begin(), names.end());
  json list = json::array();
  int id = 1;
  for (const auto& name : names) {
    list.push_back({{"id", id++}, {"name", name}, {"public", name == "production"}, {"allow_self_set", true}});
  }
  return list;
}

// Returns a copy, since a reference into the map could be invalidated once the lock is released.
// Empty means no choice, which is unambiguous because join() rejects empty names.
std::string ChannelEndpoints::joinedBy(const std::string& deviceId) const {
  std::lock_guard lock(mutex_);
  auto it = joined_.find(deviceId);
  return it != joined_.end() ? it->second : std::string();
}

}  // namespace updateserver
