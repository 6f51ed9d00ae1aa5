/*
 * Holds one plugin call: typed reads of its options on the way in, one path for its answers on the
 * way out. Every way to resolve or reject builds a CallAnswer and ends in answer(), which decides
 * whether the call stays open, drops what comes after the last answer and passes the rest to the
 * responder. The keep-alive flag, the finished flag and the pending answers share mutex_.
 */
#include "runtime/PluginCall.h"

#include <platform/JsonReader.h>

namespace runtime {

using nlohmann::json;
namespace jsonread = platform::jsonread;

std::shared_ptr<PluginCall> PluginCall::make(std::string callbackId, std::string methodName, json options,
                                             ReturnType returnType, Responder responder) {
  return std::shared_ptr<PluginCall>(new PluginCall(std::move(callbackId), std::move(methodName),
                                                    std::move(options), returnType, std::move(responder)));
}

std::shared_ptr<PluginCall> PluginCall::make(std::string callbackId, std::string methodName, json options,
                                             SuccessCallback success, ErrorCallback error, ReturnType returnType) {
  // Folds both callbacks into one responder, so the two ways of making a call share the same
  // answer path. With an empty callback that kind of answer goes nowhere, yet it still counts as
  // given.
  Responder responder = [success = std::move(success), error = std::move(error)](const CallAnswer& answer) {
    if (answer.success) {
      if (success) success(answer.data);
    } else if (error) {
      error(answer.error);
    }
  };
  return make(std::move(callbackId), std::move(methodName), std::move(options), returnType, std::move(responder));
}

// Options that are not a JSON object become an empty one, so null or [1] reads as if no key were
// given.
PluginCall::PluginCall(std::string callbackId, std::string methodName, json options, ReturnType returnType,
                       Responder responder)
    : callbackId_(std::move(callbackId)),
      methodName_(std::move(methodName)),
      options_(options.is_object() ? std::move(options) : json::object()),
      returnType_(returnType),
      responder_(std::move(responder)) {}

std::optional<std::string> PluginCall::getString(const std::string& key) const {
  return jsonread::asString(jsonread::member(options_, key));
}
std::string PluginCall::getString(const std::string& key, const std::string& defaultValue) const {
  return getString(key).value_or(defaultValue);
}
std::optional<bool> PluginCall::getBool(const std::string& key) const {
  return jsonread::asBool(jsonread::member(options_, key));
}
bool PluginCall::getBool(const std::string& key, bool defaultValue) const {
  return getBool(key).value_or(defaultValue);
}
std::optional<std::int64_t> PluginCall::getInt(const std::string& key) const {
  return jsonread::asInt(jsonread::member(options_, key));
}
std::int64_t PluginCall::getInt(const std::string& key, std::int64_t defaultValue) const {
  return getInt(key).value_or(defaultValue);
}
std::optional<double> PluginCall::getDouble(const std::string& key) const {
  return jsonread::asDouble(jsonread::member(options_, key));
}
double PluginCall::getDouble(const std::string& key, double defaultValue) const {
  return getDouble(key).value_or(defaultValue);
}
std::optional<json> PluginCall::getObject(const std::string& key) const {
  return jsonread::asObject(jsonread::member(options_, key));
}
json PluginCall::getObject(const std::string& key, const json& defaultValue) const {
  return getObject(key).value_or(defaultValue);
}
std::optional<json> PluginCall::getArray(const std::string& key) const {
  return jsonread::asArray(jsonread::member(options_, key));
}
json PluginCall::getArray(const std::string& key, const json& defaultValue) const {
  return getArray(key).value_or(defaultValue);
}

// The final false has no effect, since answer() overwrites keepAlive under the lock.
void PluginCall::resolve() { answer(CallAnswer{true, json(), {}, false}); }

void PluginCall::resolve(const json& data) { answer(CallAnswer{true, data, {}, false}); }

void PluginCall::resolve(json&& data) { answer(CallAnswer{true, std::move(data), {}, false}); }

void PluginCall::reject(const std::string& message, std::optional<std::string> code, std::optional<std::string> error,
                        const json& data) {
  // On failure the data travels inside the error, and the answer's own data stays null.
  answer(CallAnswer{false, json(), CallError{message, std::move(code), std::move(error), data}, false});
}

void PluginCall::unimplemented(const std::string& message) { reject(message, "UNIMPLEMENTED"); }

void PluginCall::rejectThrown(const std::string& exceptionText) { reject(exceptionText, kExceptionCode); }

// Affects later answers only, because each answer takes its own copy of the flag on entry. To end
// a kept-alive call, clear it before the last answer.
void PluginCall::setKeepAlive(bool keepAlive) {
  std::lock_guard lock(mutex_);
  keepAlive_ = keepAlive;
}

bool PluginCall::keepAlive() const {
  std::lock_guard lock(mutex_);
  return keepAlive_;
}

bool PluginCall::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

// Answers queue up under the lock and one thread at a time hands them to the responder outside it,
// so they keep their order even when made from several threads or from inside the responder.
void PluginCall::answer(CallAnswer answer) {
  std::unique_lock lock(mutex_);
  if (finished_) return;
  // A promise settles once, so its flag is ignored. For a callback call kept alive, two answers go
  // out with keepAlive true; after setKeepAlive(false) the third goes out with false and finishes
  // the call, and a fourth is dropped above.
  answer.keepAlive = returnType_ == ReturnType::Callback && keepAlive_;
  // Set under the same lock as the check above, so when two threads race to give the last answer
  // just one gets through.
  if (!answer.keepAlive) finished_ = true;
  pending_.push(std::move(answer));
  pending_.drain(lock, [&](const CallAnswer& next) {
    if (responder_) responder_(next);
  });
}

}  // namespace runtime
