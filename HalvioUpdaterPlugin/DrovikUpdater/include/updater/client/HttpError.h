// A transfer that did not complete: the URL-loading error domain's code and a description. Codes
// follow that domain, so callers can tell a time-out (-1001) from a cancel (-999) or a refused
// empty body (-1014) the same way on every platform.
#pragma once

#include <string>

namespace updater {

struct HttpError {
  static constexpr const char* domain = "NSURLErrorDomain";

  enum Code : int {
    unknown = -1,
    cancelled = -999,
    badURL = -1000,
    timedOut = -1001,
    unsupportedURL = -1002,
    cannotFindHost = -1003,
    cannotConnectToHost = -1004,
    networkConnectionLost = -1005,
    httpTooManyRedirects = -1007,
    badServerResponse = -1011,
    zeroByteResource = -1014,
    cannotDecodeContentData = -1016,
    dataLengthExceedsMaximum = -1103,
    secureConnectionFailed = -1200,
    cannotCreateFile = -3000,
    cannotWriteToFile = -3003,
  };

  int code = unknown;
  std::string description;

  // The code's standard text, followed by `detail` in parentheses when one is given.
  static HttpError make(int code, const std::string& detail = "");
  static std::string standardDescription(int code);

  bool isTimedOut() const { return code == timedOut; }
  bool isCancelled() const { return code == cancelled; }
};

}  // namespace updater
