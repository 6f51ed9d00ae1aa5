// The channel requests: join a channel, ask which one the device is in, list them, and drop the
// device's own choice. The chosen channel lives in the core's defaultChannel and in one user
// defaults entry; both change together, under defaultChannelStateMutex_.
#include "updater/client/ServiceClient.h"
#include "updater/client/ServiceAddress.h"

#include "updater/records/DecodingError.h"
#include "updater/records/GetChannelDec.h"
#include "updater/records/ListChannelsDec.h"
#include "updater/records/SetChannelDec.h"
#include "updater/records/Text.h"

#include <platform/JsonReader.h>
#include <platform/PercentEncoding.h>

#include <curl/curl.h>

#include <memory>

namespace updater {
namespace {

// The channel URL with the device record appended to its own query. Names and values are
// percent-encoded, so a custom id or channel cannot add parameters of its own.
std::optional<std::string> withQueryItems(const std::string& url, const nlohmann::ordered_json& items) {
  // The unique_ptr frees the URL handle on each return path. The strings curl_url_get hands out
  // are separate allocations, so they are copied into std::string and released with curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parts(curl_url(), curl_url_cleanup);
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  char* rawQuery = nullptr;
  std::string query;
  // A URL without a query makes this call fail and leaves rawQuery null. That is no error here:
  // query stays empty and curl_free accepts null.
  if (curl_url_get(parts.get(), CURLUPART_QUERY, &rawQuery, 0) == CURLUE_OK && rawQuery) query = rawQuery;
  curl_free(rawQuery);
  for (const auto& [name, value] : items.items()) {
    // Strings are taken bare, because dump() would wrap them in quotes. Other JSON values use
    // their JSON text, so the number 3 becomes 3 and a boolean becomes true.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    // The separator is added only when something precedes it: an existing query a=1 and an item b
    // with value x&y give a=1&b=x%26y, while an empty query starts directly with b=.
    if (!query.empty()) query += '&';
    query += platform::percentEncode(name) + "=" + platform::percentEncode(text);
  }
  char* rawUrl = nullptr;
  // The query is already encoded, so it is set with flags 0; CURLU_URLENCODE would encode the
  // percent signs again. A null pointer removes the query part when there is nothing to send.
  if (curl_url_set(parts.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parts.get(), CURLUPART_URL, &rawUrl, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK || !rawUrl)
    return std::nullopt;
  std::string result = rawUrl;
  curl_free(rawUrl);
  return result;
}

std::optional<nlohmann::json> parsedBody(const std::string& body) { return platform::jsonread::parseBounded(body); }

// A channel answer decoded into its record; nothing when the body is not JSON or does not fit.
template <typename Dec>
std::optional<Dec> decodeAnswer(const std::string& body) {
  const auto parsed = parsedBody(body);
  if (!parsed) return std::nullopt;
  try {
    return Dec::decode(*parsed);
  } catch (const DecodingError&) {
    // Only DecodingError turns into an empty result; another exception type thrown by decode would
    // reach the caller.
    return std::nullopt;
  }
}

bool isSuccess(const ServiceClient::RequestResult& r) { return r.response && r.response->isSuccess(); }

// 0 stands for no response at all, so a comparison with a real status such as 400 fails without a
// separate check.
int statusOf(const ServiceClient::RequestResult& r) { return r.response ? r.response->statusCode : 0; }

std::optional<int> optionalStatus(const ServiceClient::RequestResult& r) {
  return r.response ? std::optional<int>(r.response->statusCode) : std::nullopt;
}

}  // namespace

// Checks made before a request is built. A returned failure means the caller must stop and copy it
// into its result; nullopt means the URL is set and accepted. The remote block is tested first, so
// a blocked device reports the block even when its URL is missing.
std::optional<ServiceClient::ChannelFailure> ServiceClient::channelRequestRefusal(const std::string& operation,
                                                                                 const std::string& url) {
  if (isRemotelyBlocked(*settings_->clock())) {
    const auto block = remoteBlockState();
    log().debug("Skipping " + operation + " due to remote block (" + block.error + ").");
    return ChannelFailure{block.error, block.message};
  }
  if (url.empty()) {
    log().error("Channel URL is not set");
    return ChannelFailure{"missing_config", "Channel URL is not set"};
  }
  if (!isServiceAddress(url)) {
    log().error("Invalid channel URL");
    return ChannelFailure{"invalid_config", "Channel URL is invalid"};
  }
  return std::nullopt;
}

// Sorts out the outcomes that leave no answer to decode. The rate limit comes first, so it wins
// over a timeout or transport error reported with it. When this returns nullopt, r.data is
// present, which is what lets the callers dereference it unchecked. An HTTP error status with a
// body is not a failure here: each caller judges the status itself after decoding.
std::optional<ServiceClient::ChannelFailure> ServiceClient::channelRequestFailure(
    const RequestResult& r, const std::optional<std::string>& failureLog) {
  if (const auto limit = handleRateLimit(optionalStatus(r), r.data, r.response); limit.rateLimited)
    return ChannelFailure{limit.error, limit.message};
  if (r.timedOut) return ChannelFailure{"Request timed out", ""};
  if (r.error) {
    // Without a failureLog both log lines are skipped, but the failure is still returned. The
    // trailing true marks it as inTransport, which getChannel needs to tell it from a rate limit
    // or a timeout.
    if (failureLog) {
      log().error(*failureLog);
      log().debug("Error: " + r.error->description);
    }
    return ChannelFailure{"Request failed: " + r.error->description, "", true};
  }
  if (!r.data) return ChannelFailure{"Request failed: empty response", ""};
  return std::nullopt;
}

// Asks the service to move the device to a channel and stores the choice only after a successful
// answer. Each earlier return leaves the stored default and the user defaults entry as they were.
SetChannel ServiceClient::setChannel(const std::string& channel, const std::string& defaultsKey,
                                     bool allowSetDefaultChannel, const std::string& configDefaultChannel) {
  SetChannel result;
  if (!allowSetDefaultChannel) {
    log().error("setChannel is disabled by allowSetDefaultChannel config");
    result.message = "setChannel is disabled by configuration";
    result.error = "disabled_by_config";
    return result;
  }
  const std::string url = settings_->channelUrl();
  if (const auto failure = channelRequestRefusal("setChannel", url)) {
    result.error = failure->error;
    result.message = failure->message;
    return result;
  }
  InfoObject record = buildInfoObject();
  // The requested channel is put into this request's local record only; the settings still hold
  // the old one while the request runs.
  record.channel = channel;
  const auto request = buildRequest(url, "POST", infoObjectToDictionary(record));
  if (!request) {
    result.error = "Request failed: invalid request";
    return result;
  }
  const RequestResult r = performRequestBlocking(*request, "setChannel");
  if (const auto failure = channelRequestFailure(r, "Error setting channel")) {
    result.error = failure->error;
    result.message = failure->message;
    return result;
  }
  const auto decoded = decodeAnswer<SetChannelDec>(*r.data);
  if (!decoded) {
    result.error = "decode_error";
    return result;
  }
  const SetChannelDec& answer = *decoded;
  // The body is decoded before the status is looked at, so a 500 with a JSON error keeps the
  // server's own error and message. A 500 whose body does not decode has already ended as
  // decode_error.
  if (!isSuccess(r)) {
    result.message = answer.message ? *answer.message : "Server error: " + std::to_string(statusOf(r));
    result.error = answer.error ? *answer.error : "response_error";
    return result;
  }
  // A success status can still carry an error in its body; nothing is stored then.
  if (answer.error) {
    result.error = *answer.error;
    return result;
  }
  // The service may answer a join by telling the device to drop its override. The entry is then
  // removed and the configured default takes over, instead of the requested channel being saved.
  if (answer.unset.value_or(false)) {
    {
      std::lock_guard lock(defaultChannelStateMutex_);
      settings_->defaults().removeObject(defaultsKey);
      settings_->defaults().synchronize();
      settings_->setDefaultChannel(configDefaultChannel);
    }
    log().info("Public channel requested, channel override removed");
    result.status = answer.status.value_or("ok");
    result.message =
        answer.message.value_or("Public channel requested, channel override removed. Device will use public channel automatically.");
    return result;
  }
  {
    std::lock_guard lock(defaultChannelStateMutex_);
    settings_->setDefaultChannel(channel);
    settings_->defaults().set(defaultsKey, channel);
    settings_->defaults().synchronize();
  }
  log().info("defaultChannel persisted locally: " + text::escapedForLog(channel));
  result.status = answer.status.value_or("");
  result.message = answer.message.value_or("");
  return result;
}

// Asks the service for the device's channel and, on success, brings the local default in line with
// the answer. A 400 that names an unknown channel can be answered from the local default instead,
// whether it arrives as a transport error or as a decoded body.
GetChannel ServiceClient::getChannel(const std::string& defaultsKey) {
  GetChannel result;
  const std::string url = settings_->channelUrl();
  if (const auto failure = channelRequestRefusal("getChannel", url)) {
    result.error = failure->error;
    result.message = failure->message;
    return result;
  }
  const auto request = buildRequest(url, "PUT", infoObjectToDictionary(buildInfoObject()));
  if (!request) {
    result.error = "Request failed: invalid request";
    return result;
  }
  const RequestResult r = performRequestBlocking(*request, "getChannel");
  // A device that never joined a channel is in its default one.
  auto defaultResult = [&]() -> std::optional<GetChannel> {
    const std::string current = settings_->defaultChannel();
    // Both conditions are needed: with status 400 and a current default of beta the result is
    // channel beta with status default, while a 404 or an empty default gives no fallback.
    if (statusOf(r) != 400 || current.empty()) return std::nullopt;
    GetChannel fallback;
    fallback.channel = current;
    fallback.status = "default";
    return fallback;
  };
  // A transport failure whose body names an unknown channel is no failure: nothing is logged.
  const auto fallback =
      r.error && r.data && r.data->find("channel_not_found") != std::string::npos ? defaultResult() : std::nullopt;
  if (const auto failure =
          channelRequestFailure(r, fallback ? std::nullopt : std::optional<std::string>("Error getting channel"))) {
    // The fallback replaces transport failures only. A rate limit or a timeout is reported as it
    // is, even if the body names an unknown channel.
    if (failure->inTransport && fallback) return *fallback;
    result.error = failure->error;
    result.message = failure->message;
    return result;
  }
  const auto decoded = decodeAnswer<GetChannelDec>(*r.data);
  if (!decoded) {
    result.error = "decode_error";
    return result;
  }
  const GetChannelDec& answer = *decoded;
  // The error is checked before the status, because the channel_not_found answer comes with a 400
  // and would otherwise end as a plain response_error.
  if (answer.error) {
    if (*answer.error == "channel_not_found")
      if (auto fallback = defaultResult()) return *fallback;
    result.error = *answer.error;
    result.message = answer.message.value_or("");
    return result;
  }
  if (!isSuccess(r)) {
    result.message = answer.message ? *answer.message : "Server error: " + std::to_string(statusOf(r));
    result.error = "response_error";
    return result;
  }
  result.status = answer.status.value_or("");
  result.message = answer.message.value_or("");
  result.channel = answer.channel.value_or("");
  result.allowSet = answer.allowSet.value_or(true);
  // The optional itself is passed, not the result's empty-string substitute, so an answer without
  // a channel leaves the local default alone.
  syncDefaultChannel(answer.channel, defaultsKey);
  return result;
}

// Adopts a channel reported by the service. A missing or blank name and the name builtin are
// ignored, so they never overwrite the stored default.
void ServiceClient::syncDefaultChannel(const std::optional<std::string>& channel,
                                       const std::optional<std::string>& defaultsKey) {
  if (!channel) return;
  const std::string trimmed = text::trimmed(*channel);
  if (trimmed.empty() || trimmed == "builtin") return;
  {
    std::lock_guard lock(defaultChannelStateMutex_);
    settings_->setDefaultChannel(trimmed);
    // Without a key only the default held in the settings changes, and nothing is written to user
    // defaults.
    if (defaultsKey && !defaultsKey->empty()) {
      settings_->defaults().set(*defaultsKey, trimmed);
      settings_->defaults().synchronize();
    }
  }
  log().info("defaultChannel synchronized from getChannel(): " + text::escapedForLog(trimmed));
}

// Sends the device record in the query string instead of a body. It makes its own checks before
// the request because its error texts differ from those of channelRequestRefusal: a missing URL
// gives a sentence here, not missing_config.
ListChannels ServiceClient::listChannels() {
  ListChannels result;
  if (isRemotelyBlocked(*settings_->clock())) {
    const auto block = remoteBlockState();
    log().debug("Skipping listChannels due to remote block (" + block.error + ").");
    result.error = block.error;
    return result;
  }
  const std::string url = settings_->channelUrl();
  if (url.empty()) {
    log().error("Channel URL is not set");
    result.error = "Channel URL is not set";
    return result;
  }
  const auto fullUrl =
      isServiceAddress(url) ? withQueryItems(url, infoObjectToDictionary(buildInfoObject())) : std::nullopt;
  if (!fullUrl) {
    log().error("Invalid channel URL");
    result.error = "Invalid channel URL";
    return result;
  }
  HttpRequest request;
  request.url = *fullUrl;
  // This request is not made by buildRequest, so the timeout and headers have to be set here.
  applyRequestTimeout(request);
  request.setHeader("User-Agent", userAgent());
  request.setHeader("Accept", "application/json");
  const RequestResult r = performRequestBlocking(request, "listChannels");
  if (const auto failure = channelRequestFailure(r, "Error listing channels")) {
    result.error = failure->error;
    return result;
  }
  const auto decoded = decodeAnswer<ListChannelsDec>(*r.data);
  if (!decoded) {
    result.error = "decode_error";
    return result;
  }
  const ListChannelsDec& answer = *decoded;
  // Checked before the status, so the server's own error wins over the general response_error.
  if (answer.error) {
    result.error = *answer.error;
    return result;
  }
  if (!isSuccess(r)) {
    result.error = "response_error";
    return result;
  }
  // An answer without a list is a success with no channels.
  if (answer.channels)
    for (const auto& channel : *answer.channels) result.channels.push_back(channel.toDict());
  return result;
}

// Works locally without a request, so neither a remote block nor a missing channel URL stops it.
// The lock covers both the entry and the default, so another method here that takes it cannot
// change one between the two steps.
SetChannel ServiceClient::unsetChannel(const std::string& defaultsKey, const std::string& configDefaultChannel) {
  {
    std::lock_guard lock(defaultChannelStateMutex_);
    settings_->defaults().removeObject(defaultsKey);
    settings_->defaults().synchronize();
    settings_->setDefaultChannel(configDefaultChannel);
  }
  log().info("Persisted defaultChannel cleared, reverted to config value: " + text::escapedForLog(configDefaultChannel));
  return SetChannel{"ok", "", "Channel override removed"};
}

}  // namespace updater
