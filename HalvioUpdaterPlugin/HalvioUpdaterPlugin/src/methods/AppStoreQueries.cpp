/*
 * Answers the page's calls about the app's App Store entry: looks up the store's version over
 * HTTP, compares it with the installed one, and opens the store page. Lookups block, so they run
 * on a background queue; the call is saved first and then answered through events_. Queued blocks
 * take a strong reference to the plugin before they touch this object. Opening a page moves to the
 * main queue, and a failed lookup there falls back to an address built from the app id.
 */
#include "updater/plugin/methods/AppStoreQueries.h"

#include "updater/plugin/base/PluginHelpers.h"
#include "updater/plugin/base/SemanticVersion.h"

#include <platform/Boundary.h>
#include <platform/Dispatch.h>
#include <platform/PercentEncoding.h>

#include <curl/curl.h>

#include <algorithm>
#include <cmath>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {

// A time-out in seconds as curl's milliseconds: at least one, at most a day, so no product of a
// configured number overflows; one that is not a number is the default 20 s.
long timeoutMilliseconds(double seconds) {
  // The lower bound matters because curl takes 0 as no time limit at all: 0 or -5 seconds becomes
  // 1 ms. The upper bound, 86,400,000, also fits a 32-bit long.
  constexpr double kMaxMilliseconds = 24.0 * 3600 * 1000;
  // This must come before the clamp, which would let NaN through, and converting NaN to an integer
  // is undefined.
  if (!std::isfinite(seconds)) return 20000;
  return static_cast<long>(std::clamp(seconds * 1000, 1.0, kMaxMilliseconds));
}

// Filled by the write callback during the transfer. tooLarge keeps the reason for a stop, since
// curl itself would report just a write error.
struct LookupBody {
  std::string text;
  bool tooLarge = false;
};

}  // namespace

// Blocks the calling thread until the transfer ends, so it belongs on a background queue. The
// result holds either a body or an error text. An HTTP status such as 404 still counts as a body,
// because curl is not told to fail on it, so callers have to judge the content themselves.
AppStoreQueries::Fetched AppStoreQueries::fetch(const std::string& url, double timeoutSeconds) {
  Fetched fetched;
  CURL* curl = curl_easy_init();
  if (!curl) {
    fetched.error = "cannot start a transfer";
    return fetched;
  }
  LookupBody body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Other schemes, such as file, end in an error instead of being read.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its time-outs, which would disturb the other threads of the
  // process.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeoutMilliseconds(timeoutSeconds));
  // An announced length over the limit is refused before the body comes.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxLookupAnswerBytes));
  // The unary plus turns the lambda into a plain function pointer, which a variadic C function
  // needs. taken stays 0 unless the data was stored, and returning a count other than the one
  // offered makes curl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) -> size_t {
    auto& body = *static_cast<LookupBody*>(out);
    size_t taken = 0;
    platform::atBoundary("the App Store lookup's body callback", [&] {
      // Counts the bytes that really arrive, which covers an answer that announces no length. A
      // body of exactly the limit is accepted; one byte more stops it.
      if (body.text.size() + size * count > kMaxLookupAnswerBytes) {
        body.tooLarge = true;
        return;
      }
      body.text.append(data, size * count);
      taken = size * count;
    });
    return taken;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  CURLcode code = curl_easy_perform(curl);
  // The size is tested before the code, because a stop by the callback reaches this point as a
  // write error and would hide the real reason.
  if (body.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    fetched.error = "the answer is larger than " + std::to_string(kMaxLookupAnswerBytes) + " bytes";
  else if (code == CURLE_OK) fetched.body = std::move(body.text);
  else fetched.error = curl_easy_strerror(code);
  curl_easy_cleanup(curl);
  return fetched;
}

// Returns 2 when the store's version counts as an update and 1 when it does not. Parsed versions
// are compared by order, so 1.2.0 against 1.10.0 gives 2 and an older store version gives 1. If
// either text does not parse, order is unknown and a mere difference gives 2.
int AppStoreQueries::updateAvailability(const std::string& current, const std::string& store) {
  auto a = SemanticVersion::parse(current);
  auto b = SemanticVersion::parse(store);
  if (a && b) return *a < *b ? 2 : 1;
  return current == store ? 1 : 2;
}

// Both values are percent-encoded, so an ampersand inside one cannot add a parameter of its own.
// Without a country the parameter is left out entirely.
std::string AppStoreQueries::lookupUrl(const std::string& appId, const std::optional<std::string>& country) const {
  std::string url = context_.environment().appStoreLookupBase + "/lookup?bundleId=" + platform::percentEncode(appId);
  if (country) url += "&country=" + platform::percentEncode(*country);
  return url;
}

void AppStoreQueries::getAppUpdateInfo(const CallPtr& call) {
  const std::string country = call->getString("country", "US");
  const std::string appId = context_.core()->appId();
  context_.logger().info("Getting App Store update info for " + appId + " in country " + country);
  // Saved before the work is queued, because the answer comes after this method has returned.
  events_.saveCall(call);
  dispatch::globalQueue(dispatch::QoS::Background).async([alive = context_.alive(), this, call, appId, country] {
    // The captured this does not keep the plugin alive; the locked pointer does, until the block
    // ends. When it is gone, events_ may not be touched, so the call is rejected directly.
    auto plugin = alive.lock();
    if (!plugin) return call->reject("The updater plugin is gone");
    events_.answerSavedAtBoundary(call, [&] {
      const std::string url = lookupUrl(appId, country);
      if (!isValidUrl(url)) return events_.rejectSavedCallOnMain(call, "Invalid URL for App Store lookup");
      parseAppStoreLookup(fetch(url, context_.core()->timeout()), call, appId);
    });
  });
}

// Gives the saved call one answer on every path. Transport failures, an empty body and malformed
// JSON reject; an app that the store does not know resolves with the installed version alone.
void AppStoreQueries::parseAppStoreLookup(const Fetched& fetched, const CallPtr& call, const std::string& appId) {
  if (!fetched.body) {
    context_.logger().error("App Store lookup failed: " + fetched.error);
    return events_.rejectSavedCallOnMain(call, "App Store lookup failed: " + fetched.error);
  }
  if (fetched.body->empty()) return events_.rejectSavedCallOnMain(call, "No data received from App Store");
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(*fetched.body);
  } catch (const std::exception& e) {
    context_.logger().error(std::string("Failed to parse App Store response: ") + e.what());
    return events_.rejectSavedCallOnMain(call, std::string("Failed to parse App Store response: ") + e.what());
  }
  // Checked in this order because indexing needs an object that has the key. A resultCount of "1"
  // as text or 1.0 as a fraction is rejected too.
  if (!json.is_object() || !json.contains("resultCount") || !json["resultCount"].is_number_integer())
    return events_.rejectSavedCallOnMain(call, "Invalid response from App Store");
  const std::string currentName = context_.environment().appVersionName.value_or("0.0.0");
  // Starts as the answer for no update, so it can be returned unchanged when the app is not found.
  nlohmann::json result{{"currentVersionName", currentName},
                        {"currentVersionCode", context_.environment().appBuildNumber.value_or("0")},
                        {"updateAvailability", 1}};
  const auto results = json.value("results", nlohmann::json());
  // The count and the list must agree: a count of 1 with an empty list means not found. A single
  // entry that is not an object also makes the whole list unusable.
  const bool found = json["resultCount"].get<std::int64_t>() >= 1 && results.is_array() && !results.empty() &&
                     std::all_of(results.begin(), results.end(), [](const auto& r) { return r.is_object(); });
  if (!found) {
    context_.logger().info("App not found in App Store for bundleId: " + appId);
    return events_.resolveSavedCallOnMain(call, result);
  }
  const auto& first = results[0];
  // A key that is absent or holds another type gives nothing, so its field is left out of the
  // answer instead of raising an exception.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = first.find(key);
    return it != first.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
  };
  auto storeVersion = text("version");
  if (storeVersion) {
    // The version text serves as both name and code. With 1.4.0 installed and 1.5.0 in the store,
    // both fields become 1.5.0 and updateAvailability becomes 2; without a version text it stays
    // 1.
    result["availableVersionName"] = *storeVersion;
    result["availableVersionCode"] = *storeVersion;
    result["updateAvailability"] = updateAvailability(currentName, *storeVersion);
  }
  if (auto date = text("currentVersionReleaseDate")) result["availableVersionReleaseDate"] = *date;
  if (auto minimum = text("minimumOsVersion")) result["minimumOsVersion"] = *minimum;
  result["immediateUpdateAllowed"] = false;
  result["flexibleUpdateAllowed"] = false;
  events_.resolveSavedCallOnMain(call, result);
}

// Expects a call that is already saved, since each normal path answers it as a saved one. An
// invalid address is refused before anything is queued; otherwise the opening and its answer both
// happen on the main queue.
void AppStoreQueries::openAppStoreUrl(const std::string& url, const std::string& invalidMessage,
                                      const std::string& failureMessage, const CallPtr& call) {
  if (!isValidUrl(url)) return events_.rejectSavedCallOnMain(call, invalidMessage);
  dispatch::mainQueue().async([alive = context_.alive(), this, url, failureMessage, call] {
    auto plugin = alive.lock();
    if (!plugin) return call->reject(failureMessage);
    events_.answerSavedAtBoundary(call, [&] {
      const auto& open = context_.environment().openUrl;
      // An environment without an opener is answered like a failed opening, and the test keeps an
      // empty function from being called.
      if (open && open(url)) events_.resolveSavedCall(call);
      else events_.rejectSavedCall(call, failureMessage);
    });
  });
}

// Used when no numeric store id could be found: the app id takes its place in the path, without
// the id prefix.
void AppStoreQueries::openAppStoreFallback(const std::string& appId, const CallPtr& call) {
  openAppStoreUrl(context_.environment().appStorePageBase + "/app/" + platform::percentEncode(appId),
                  "Invalid App Store URL", "Failed to open App Store", call);
}

// The page may give appId as text or as a number: 123456 in either form leads to /app/id123456.
// With neither, the store id is looked up from the app's own id.
void AppStoreQueries::openAppStore(const CallPtr& call) {
  auto storeId = call->getString("appId");
  if (!storeId) {
    if (auto number = call->getInt("appId")) storeId = std::to_string(*number);
  }
  // Saved ahead of both branches, because openAppStoreUrl answers a saved call.
  events_.saveCall(call);
  if (storeId) {
    // The page's text stays one path segment: "/", "?" and "#" cannot reshape the URL.
    openAppStoreUrl(context_.environment().appStorePageBase + "/app/id" + platform::percentEncode(*storeId),
                    "Invalid App Store URL", "Failed to open App Store", call);
    return;
  }
  const std::string appId = context_.core()->appId();
  dispatch::globalQueue(dispatch::QoS::Background).async([alive = context_.alive(), this, call, appId] {
    auto plugin = alive.lock();
    if (!plugin) return call->reject("The updater plugin is gone");
    events_.answerSavedAtBoundary(call, [&] {
      const std::string url = lookupUrl(appId, std::nullopt);
      if (!isValidUrl(url)) return openAppStoreFallback(appId, call);
      Fetched fetched = fetch(url, context_.core()->timeout());
      if (!fetched.body) {
        context_.logger().error("App Store lookup failed: " + fetched.error);
        return openAppStoreFallback(appId, call);
      }
      // With exceptions switched off, malformed JSON gives a discarded value, which is not an
      // object and so ends in the fallback. The object test is also needed because value() throws
      // on other types.
      auto json = nlohmann::json::parse(*fetched.body, nullptr, false);
      const auto results = json.is_object() ? json.value("results", nlohmann::json()) : nlohmann::json();
      // Each test guards the next one: an element is read only from a filled array, and a key only
      // from an object.
      if (!results.is_array() || results.empty() || !results[0].is_object() || !results[0].contains("trackId") ||
          !results[0]["trackId"].is_number_integer())
        return openAppStoreFallback(appId, call);
      openAppStoreUrl(context_.environment().appStorePageBase + "/app/id" +
                          std::to_string(results[0]["trackId"].get<std::int64_t>()),
                      "Invalid App Store URL", "Failed to open App Store", call);
    });
  });
}

// This method and the two after it answer at once, without saving the call, and pass the code
// NOT_SUPPORTED, so the page can tell them from a failed lookup, which is rejected with a message
// alone.
void AppStoreQueries::performImmediateUpdate(const CallPtr& call) {
  context_.logger().warn("performImmediateUpdate is not supported on iOS. Use openAppStore() instead.");
  call->reject("In-app updates are not supported on iOS. Use openAppStore() to direct users to the App Store.",
               "NOT_SUPPORTED");
}

void AppStoreQueries::startFlexibleUpdate(const CallPtr& call) {
  context_.logger().warn("startFlexibleUpdate is not supported on iOS. Use openAppStore() instead.");
  call->reject("Flexible updates are not supported on iOS. Use openAppStore() to direct users to the App Store.",
               "NOT_SUPPORTED");
}

void AppStoreQueries::completeFlexibleUpdate(const CallPtr& call) {
  context_.logger().warn("completeFlexibleUpdate is not supported on iOS.");
  call->reject("Flexible updates are not supported on iOS.", "NOT_SUPPORTED");
}

}  // namespace updater::plugin
