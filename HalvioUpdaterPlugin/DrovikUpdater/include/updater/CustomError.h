// The errors the download and installation code throws. what() is the English message, looked up
// in the application's string table first so that it can be translated.
#pragma once

#include <stdexcept>
#include <string>

namespace updater {

class CustomError : public std::runtime_error {
 public:
  enum class Kind {
    unexpected,
    cannotUnzip,
    cannotWrite,
    cannotDecode,
    cannotUnflat,
    cannotCreateDirectory,
    cannotDeleteDirectory,
    cannotDecryptSessionKey,
    invalidBase64,
    insufficientDiskSpace,
  };

  explicit CustomError(Kind kind, int code = 0);
  // A kind with a message of its own, where the kind's says too little.
  CustomError(Kind kind, const std::string& message);
  // The kind's message, a colon and `cause`: a page that matches the kind's text still finds it,
  // and the reader learns what went wrong.
  static CustomError withCause(Kind kind, const std::string& cause);
  static CustomError unexpected(int code) { return CustomError(Kind::unexpected, code); }

  Kind kind() const { return kind_; }
  // Only `unexpected` carries a code; it never shows in the message.
  int code() const { return code_; }

  // The untranslated message and the translator's comment of a kind.
  static std::string message(Kind kind);
  static std::string comment(Kind kind);

 private:
  Kind kind_;
  int code_;
};

}  // namespace updater
