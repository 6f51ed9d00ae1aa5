// One call from the page (or a synthetic one from native code) to a plugin method.
//
// A call is answered through resolve/reject. A promise call is settled by its first answer; later
// answers are ignored. A callback call answers repeatedly while keep-alive is on; once it is off, the
// next answer is the last. Answers are delivered in the order they were made.
//
// Thread-safety: every method is safe to call from any thread. The options are fixed at creation.
#pragma once

#include "runtime/PluginMethod.h"

#include <platform/Boundary.h>
#include <platform/InOrder.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace runtime {

// The code of a call rejected because the work answering it threw; the message is what it threw.
inline constexpr const char* kExceptionCode = "EXCEPTION";

// A rejected call, as the page or a native caller sees it.
struct CallError {
  std::string message;
  std::optional<std::string> code;
  std::optional<std::string> error;  // description of the underlying error, if any
  nlohmann::json data;               // null when none
};

// One answer of a call, as handed to the call's responder.
struct CallAnswer {
  bool success = true;
  nlohmann::json data;  // success: the result (null for a plain resolve())
  CallError error;      // failure only
  bool keepAlive = false;  // true when more answers may follow
};

class PluginCall : public std::enable_shared_from_this<PluginCall> {
 public:
  using Responder = std::function<void(const CallAnswer&)>;
  using SuccessCallback = std::function<void(const nlohmann::json& data)>;
  using ErrorCallback = std::function<void(const CallError& error)>;

  // The general form, used by the bridge: every answer goes to the responder, in order.
  static std::shared_ptr<PluginCall> make(std::string callbackId, std::string methodName, nlohmann::json options,
                                          ReturnType returnType, Responder responder);

  // A synthetic call for calling another plugin from native code. Either callback may be empty.
  static std::shared_ptr<PluginCall> make(std::string callbackId, std::string methodName, nlohmann::json options,
                                          SuccessCallback success, ErrorCallback error,
                                          ReturnType returnType = ReturnType::Promise);

  PluginCall(const PluginCall&) = delete;
  PluginCall& operator=(const PluginCall&) = delete;

  const std::string& callbackId() const { return callbackId_; }
  const std::string& methodName() const { return methodName_; }
  ReturnType returnType() const { return returnType_; }
  // The raw options object (an empty object when the caller sent none).
  const nlohmann::json& options() const { return options_; }

  // Typed getters: a value of another JSON type counts as absent. getInt takes integral numbers and
  // truncates fractional ones toward zero; a value outside the 64-bit range is absent. getDouble
  // takes any number. Booleans are never numbers and numbers never booleans.
  std::optional<std::string> getString(const std::string& key) const;
  std::string getString(const std::string& key, const std::string& defaultValue) const;
  std::optional<bool> getBool(const std::string& key) const;
  bool getBool(const std::string& key, bool defaultValue) const;
  std::optional<std::int64_t> getInt(const std::string& key) const;
  std::int64_t getInt(const std::string& key, std::int64_t defaultValue) const;
  std::optional<double> getDouble(const std::string& key) const;
  double getDouble(const std::string& key, double defaultValue) const;
  std::optional<nlohmann::json> getObject(const std::string& key) const;
  nlohmann::json getObject(const std::string& key, const nlohmann::json& defaultValue) const;
  std::optional<nlohmann::json> getArray(const std::string& key) const;
  nlohmann::json getArray(const std::string& key, const nlohmann::json& defaultValue) const;

  // Answers with no result.
  void resolve();
  // Answers with a result object, sent as given (callers put null for a missing optional value).
  void resolve(const nlohmann::json& data);
  void resolve(nlohmann::json&& data);  // takes large results (file chunks) without a copy
  void reject(const std::string& message, std::optional<std::string> code = std::nullopt,
              std::optional<std::string> error = std::nullopt, const nlohmann::json& data = nlohmann::json());
  // A reject with the code "UNIMPLEMENTED".
  void unimplemented(const std::string& message = "not implemented");
  // A reject with the code "EXCEPTION" and the text of what the work answering the call threw:
  // what that work owes at its exception boundary (platform::atBoundary).
  void rejectThrown(const std::string& exceptionText);

  void setKeepAlive(bool keepAlive);
  bool keepAlive() const;
  // True once the last answer has been made.
  bool isFinished() const;

 private:
  PluginCall(std::string callbackId, std::string methodName, nlohmann::json options, ReturnType returnType,
             Responder responder);
  void answer(CallAnswer answer);

  const std::string callbackId_;
  const std::string methodName_;
  const nlohmann::json options_;
  const ReturnType returnType_;
  const Responder responder_;

  mutable std::mutex mutex_;
  bool keepAlive_ = false;
  bool finished_ = false;
  platform::dispatch::InOrder<CallAnswer> pending_;
};

// Runs `work`, which answers `call`, at an exception boundary (platform::atBoundary): when it
// throws, the call is rejected with rejectThrown. For the work a method hands to another queue,
// whose own boundary would only log the exception and leave the call unanswered.
template <typename Work>
void answerAtBoundary(const std::shared_ptr<PluginCall>& call, Work&& work) noexcept {
  platform::atBoundary([&] { return "the work of a call of " + call->methodName(); }, std::forward<Work>(work),
                       [&](const std::string& text) { call->rejectThrown(text); });
}

}  // namespace runtime
