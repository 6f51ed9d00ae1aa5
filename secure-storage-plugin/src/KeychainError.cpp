/*
 * Turns an error kind, and for osError a status, into the message and code that a plugin call is
 * rejected with. The constructor builds both once, and rejectCall only hands them on.
 */
#include "securestorage/KeychainError.h"

#include <map>

namespace securestorage {
namespace {

const std::map<KeychainError::ErrorKind, std::string>& messages() {
  // A new kind needs an entry here, since messageFor looks it up with at(), which throws when
  // there is none.
  static const std::map<KeychainError::ErrorKind, std::string> table = {
      {KeychainError::ErrorKind::missingKey, "Empty key"},
      {KeychainError::ErrorKind::invalidData, "The data is in an invalid format"},
      {KeychainError::ErrorKind::osError, "An OS error occurred (%d)"},
      {KeychainError::ErrorKind::unknownError, "An unknown error occurred"},
  };
  return table;
}

std::string messageFor(KeychainError::ErrorKind kind, std::int32_t status) {
  std::string message = messages().at(kind);
  // Status -5 gives "An OS error occurred (-5)"; the other kinds ignore the status.
  if (kind == KeychainError::ErrorKind::osError)
    if (auto at = message.find("%d"); at != std::string::npos) message.replace(at, 2, std::to_string(status));
  return message;
}

}  // namespace

const char* KeychainError::codeOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::missingKey: return "missingKey";
    case ErrorKind::invalidData: return "invalidData";
    case ErrorKind::osError: return "osError";
    case ErrorKind::unknownError: break;
  }
  return "unknownError";
}

KeychainError::KeychainError(ErrorKind kind, std::int32_t status)
    : std::runtime_error(messageFor(kind, status)), message_(what()), code_(codeOf(kind)) {}

void KeychainError::rejectCall(const std::shared_ptr<runtime::PluginCall>& call) const { call->reject(message_, code_); }

}  // namespace securestorage
