/*
 * Turns a numeric error code into an error with readable text. HttpError::make looks up the fixed
 * sentence for the code and adds the caller's detail, if there is one, while the code itself is
 * kept unchanged.
 */
#include "updater/client/HttpError.h"

#include <array>
#include <utility>

namespace updater {

std::string HttpError::standardDescription(int code) {
  // The size is written out, so a new entry needs a larger number to compile. A size above the
  // number of entries would leave null texts behind, which must not become a std::string.
  static constexpr std::array<std::pair<int, const char*>, 16> kTexts{{
      {cancelled, "cancelled"},
      {badURL, "unsupported URL"},
      {timedOut, "The request timed out."},
      {unsupportedURL, "unsupported URL"},
      {cannotFindHost, "A server with the specified hostname could not be found."},
      {cannotConnectToHost, "Could not connect to the server."},
      {networkConnectionLost, "The network connection was lost."},
      {httpTooManyRedirects, "too many HTTP redirects"},
      {badServerResponse, "The server returned a bad response."},
      {zeroByteResource, "zero byte resource"},
      {cannotDecodeContentData, "cannot decode content data"},
      {dataLengthExceedsMaximum, "resource exceeds maximum size"},
      {secureConnectionFailed, "An SSL error has occurred and a secure connection to the server cannot be made."},
      {cannotCreateFile, "The file could not be created."},
      {cannotWriteToFile, "The file could not be written."},
      {unknown, "An unknown error occurred."},
  }};
  for (const auto& [known, text] : kTexts)
    if (known == code) return text;
  return "An unknown error occurred.";
}

HttpError HttpError::make(int code, const std::string& detail) {
  std::string description = standardDescription(code);
  // For timedOut, a detail of "stalled" gives "The request timed out. (stalled)".
  if (!detail.empty()) description += " (" + detail + ")";
  return HttpError{code, std::move(description)};
}

}  // namespace updater
