// The device record and the two questions put to the update service: which bundle to run, and how
// much of a manifest still has to be fetched. Failures are values, never exceptions.
#include "updater/client/ServiceClient.h"

#include "updater/records/AppVersionDec.h"
#include "updater/records/DecodingError.h"
#include "updater/records/Text.h"

#include <platform/JsonReader.h>

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

namespace fs = std::filesystem;

namespace updater {
namespace {

constexpr const char* kLatestFailed = "Error getting Latest";

// Marks a result as failed with the shared message and a short error code. statusCode is left
// alone, so a code already recorded stays with the failure.
void fail(AppVersion& result, const char* error) {
  result.message = kLatestFailed;
  result.error = error;
  result.kind = "failed";
}

bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// Removes slashes from both ends and keeps the inner ones: "//a/b/" gives "a/b", and a path of
// slashes alone gives an empty text.
std::string trimmedSlashes(std::string path) {
  const auto begin = path.find_first_not_of('/');
  if (begin == std::string::npos) return "";
  const auto end = path.find_last_not_of('/');
  return path.substr(begin, end - begin + 1);
}

// For a URL libcurl cannot split: the path component appended, the query kept.
std::string appendingManifestSize(const std::string& url) {
  // Splits at the first "?" or "#", so that the new component lands in the path: "x/updates?c=1"
  // becomes "x/updates/manifest_size?c=1".
  const auto queryAt = url.find_first_of("?#");
  std::string base = url.substr(0, queryAt);
  const std::string rest = queryAt == std::string::npos ? "" : url.substr(queryAt);
  if (base.empty() || base.back() != '/') base += '/';
  return base + "manifest_size" + rest;
}

// The service's address as a line may show it: scheme, host, port and path, without the user,
// password or query a configured address may carry.
std::string addressForLog(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return text::escapedForLog(url);
  auto part = [&](CURLUPart which) {
    char* raw = nullptr;
    std::string value;
    if (curl_url_get(parts.get(), which, &raw, 0) == CURLUE_OK && raw) value = raw;
    curl_free(raw);
    return value;
  };
  // Empty unless the address names a port itself, since libcurl is not asked to fill in the
  // scheme's default.
  const std::string port = part(CURLUPART_PORT);
  return text::escapedForLog(part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + (port.empty() ? "" : ":" + port) +
                             part(CURLUPART_PATH));
}

// "5 s", "0.5 s".
std::string secondsForLog(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The start of an answer's body, on one line.
std::string shortBody(const std::optional<std::string>& body) {
  constexpr std::size_t kShown = 200;
  if (!body || body->empty()) return "an empty body";
  // The cut counts bytes before escaping, so the line shown can be longer than 200 characters.
  std::string shown = text::escapedForLog(body->substr(0, kShown));
  if (body->size() > kShown) shown += "...";
  return shown;
}

}  // namespace

// Collects the device record afresh on each call, so changed settings and a newly current bundle
// are picked up. An app id passed in wins over the configured one, even if it is empty.
InfoObject ServiceClient::buildInfoObject(const std::optional<std::string>& appIdArgument) const {
  InfoObject info;
  info.platform = "ios";
  info.device_id = settings_->deviceID();
  info.app_id = appIdArgument ? *appIdArgument : settings_->appId();
  info.custom_id = settings_->customId();
  info.version_build = settings_->versionBuild();
  info.version_code = settings_->versionCode();
  info.version_os = settings_->versionOs();
  info.version_name = store_->getCurrentBundle().getVersion();
  info.plugin_version = settings_->pluginVersion();
  info.is_emulator = false;
  info.is_prod = isProductionBuild();
  info.installSource = detectInstallSource();
  info.defaultChannel = settings_->defaultChannel();
  info.key_id = settings_->cachedKeyId();
  return info;
}

// Asks the service for the bundle to run and blocks meanwhile, so it must be called off the main
// thread. The checks run in a fixed order: open block window, request building, timeout, transfer
// error, missing body, rate limit, decoding, and last the status code. Failures are described by
// message, error and kind in the returned value; a 2xx answer is returned as decoded.
AppVersion ServiceClient::getLatest(const std::string& url, const std::optional<std::string>& channel,
                                    const std::optional<std::string>& appIdArgument) {
  AppVersion result;
  // While a window is open nothing is sent, and the caller gets the error and message of the 429
  // that set it. The texts come from a second locked read, which works even if the window ends in
  // between, as expiry leaves them in place.
  if (isRemotelyBlocked(*settings_->clock())) {
    const RemoteBlockState block = remoteBlockState();
    log().debug("Skipping getLatest due to remote block (" + block.error + ").");
    result.message = block.message;
    result.error = block.error;
    result.kind = "failed";
    return result;
  }
  InfoObject info = buildInfoObject(appIdArgument);
  // The channel replaces the default one in this request only; the settings are not changed.
  if (channel) info.defaultChannel = *channel;
  const auto request = buildRequest(url, "POST", infoObjectToDictionary(info));
  if (!request) {
    fail(result, "request_error");
    return result;
  }
  const RequestResult r = performRequestBlocking(*request, "getLatest");
  // 0 stands for no response at all, which is why answeredAnError below also asks for a response.
  result.statusCode = r.response ? r.response->statusCode : 0;
  // The request's own time-out ends it with an error; the wait around it ends it without one.
  const std::string unanswered = "The update service at " + addressForLog(url) + " did not answer within " +
                                 secondsForLog(settings_->timeout()) + " (\"responseTimeout\")";
  const bool answeredAnError = r.response && (result.statusCode < 200 || result.statusCode > 299);
  const std::string httpError = "The update service at " + addressForLog(url) + " answered HTTP " +
                                std::to_string(result.statusCode) + ": " + shortBody(r.data);
  // Tested before r.error, because a request cancelled after the wait ran out may carry an error
  // too, and that would be reported as "response_error" instead of "timeout_error".
  if (r.timedOut) {
    log().error(unanswered);
    fail(result, "timeout_error");
    return result;
  }
  if (r.error) {
    log().error("Error getting latest version");
    log().debug("Error: " + r.error->description);
    if (r.error->isTimedOut())
      log().error(unanswered);
    else if (answeredAnError)  // an error answer with no body is a transfer error too
      log().error(httpError);
    else
      log().error("The update service at " + addressForLog(url) + " could not be asked: " +
                  text::escapedForLog(r.error->description));
    fail(result, "response_error");
    return result;
  }
  if (!r.data) {
    log().error("Missing latest version response data");
    fail(result, "response_error");
    return result;
  }
  const auto limit =
      handleRateLimit(r.response ? std::optional<int>(r.response->statusCode) : std::nullopt, r.data, r.response);
  if (limit.rateLimited) {
    result.message = limit.message;
    result.error = limit.error;
    result.kind = "failed";
    return result;
  }
  if (answeredAnError) log().error(httpError);
  AppVersionDec answer;
  try {
    const auto parsed = platform::jsonread::parseBounded(*r.data);
    // Text that is not JSON is turned into the exception that decode uses, so both kinds of
    // unreadable answer end as "decode_error".
    if (!parsed) throw DecodingError("", "The data is not valid JSON");
    answer = AppVersionDec::decode(*parsed);
  } catch (const DecodingError&) {
    log().error("Error decoding latest version");
    fail(result, "decode_error");
    return result;
  }
  fillAppVersion(answer, result);
  if (result.statusCode >= 200 && result.statusCode <= 299) return result;
  // A non-2xx answer must not look like a success, so gaps are filled from the decoded answer and
  // then from defaults. A 500 that carries none of the three fields ends as "Server error: 500",
  // "response_error" and "failed"; texts the service sent are kept.
  if (isEmpty(result.message))
    result.message = answer.message ? *answer.message : "Server error: " + std::to_string(result.statusCode);
  if (isEmpty(result.error)) result.error = answer.error ? *answer.error : "response_error";
  if (isEmpty(result.kind)) result.kind = answer.kind ? *answer.kind : "failed";
  return result;
}

std::string ServiceClient::manifestSizeUrl(const std::string& updateUrl) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, updateUrl.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return appendingManifestSize(updateUrl);
  char* rawPath = nullptr;
  std::string path;
  // Read without decoding and written back below without encoding, so percent escapes in the path
  // pass through unchanged.
  if (curl_url_get(parts.get(), CURLUPART_PATH, &rawPath, 0) == CURLUE_OK && rawPath) path = rawPath;
  curl_free(rawPath);
  const std::string stripped = trimmedSlashes(path);
  // An address without a path needs its own case, as joining an empty part would give
  // "//manifest_size".
  const std::string newPath = stripped.empty() ? "/manifest_size" : "/" + stripped + "/manifest_size";
  char* rawUrl = nullptr;
  if (curl_url_set(parts.get(), CURLUPART_PATH, newPath.c_str(), 0) != CURLUE_OK ||
      curl_url_set(parts.get(), CURLUPART_QUERY, nullptr, 0) != CURLUE_OK ||
      curl_url_get(parts.get(), CURLUPART_URL, &rawUrl, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK || !rawUrl)
    return appendingManifestSize(updateUrl);
  std::string result = rawUrl;
  // libcurl allocated this text, so it is freed with curl_free once it has been copied.
  curl_free(rawUrl);
  return result;
}

// The answer for a failed size query, in the same form as the one for an empty manifest: each
// entry is listed with the error code added, all are counted as unknown, and the total is 0. Three
// entries give unknownFiles 3 and knownFiles 0.
nlohmann::ordered_json ServiceClient::downloadSizeResult(const std::vector<ManifestEntry>& entries,
                                                         const std::string& code) {
  // Made an array explicitly, because a default value would be written as null when there are no
  // entries.
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json file = entry.toDict();
    file["error"] = code;
    files.push_back(std::move(file));
  }
  return {{"totalSize", 0}, {"knownFiles", 0}, {"unknownFiles", entries.size()}, {"files", std::move(files)}};
}

// Asks how much of the manifest still has to be fetched, blocking like getLatest. It neither
// checks the block window nor opens one: a 429 here is an ordinary failed answer. Failures come
// back through downloadSizeResult, so the caller gets an object with a file list for them too.
nlohmann::ordered_json ServiceClient::getBundleDownloadSize(const std::string& updateUrl,
                                                            const std::optional<std::string>& version,
                                                            const std::vector<ManifestEntry>& entries) {
  // Nothing to ask about, so no request is made.
  if (entries.empty())
    return {{"totalSize", 0}, {"knownFiles", 0}, {"unknownFiles", 0}, {"files", nlohmann::ordered_json::array()}};
  nlohmann::ordered_json body = infoObjectToDictionary(buildInfoObject());
  // A missing version is sent as an empty text, so the key is always present.
  body["version"] = version.value_or("");
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  for (const auto& entry : entries) manifest.push_back(entry.toDict());
  body["manifest"] = std::move(manifest);
  const auto request = buildRequest(manifestSizeUrl(updateUrl), "POST", body);
  if (!request) return downloadSizeResult(entries, "request_error");
  const RequestResult r = performRequestBlocking(*request, "getBundleDownloadSize");
  if (r.timedOut) return downloadSizeResult(entries, "timeout_error");
  if (r.error) {
    log().error("Error getting bundle download size");
    log().debug("Error: " + r.error->description);
    return downloadSizeResult(entries, "response_error");
  }
  if (!r.data) return downloadSizeResult(entries, "parse_error");
  const auto parsed = platform::jsonread::parseBounded(*r.data);
  // The body is parsed before the status is looked at: an error page that is not JSON gives
  // "parse_error", while a 500 with a JSON object gives "response_error".
  if (!parsed || !parsed->is_object()) return downloadSizeResult(entries, "parse_error");
  // The service's object is handed on as it came; its fields are not checked here.
  if (r.response && r.response->isSuccess()) return nlohmann::ordered_json(*parsed);
  return downloadSizeResult(entries, "response_error");
}

}  // namespace updater
