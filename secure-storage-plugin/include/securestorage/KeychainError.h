// A failure of the secure storage plugin as the page sees it: an English message and a code.
#pragma once

#include <runtime/PluginCall.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace securestorage {

class KeychainError : public std::runtime_error {
 public:
  // The codes are the kinds' names.
  enum class ErrorKind { missingKey, invalidData, osError, unknownError };

  // For osError, `status` (the keychain's status code) is put into the message.
  explicit KeychainError(ErrorKind kind, std::int32_t status = 0);

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }

  // Rejects the call with the message and the code.
  void rejectCall(const std::shared_ptr<runtime::PluginCall>& call) const;

  static const char* codeOf(ErrorKind kind);

 private:
  std::string message_;
  std::string code_;
};

}  // namespace securestorage
