// The "downloadFile" transfer: reads the call's options, sends the request, receives the body into
// a temporary file of the container and, once it is complete and answered 2xx, renames it over the
// destination in the chosen folder ("CACHE", "LIBRARY", anything else: Documents). A failed
// download leaves nothing under the destination's name and keeps what was there.
//
// The destination stays inside its folder like every path of the plugin; the address must be http
// or https. Log lines name the address without its query and never carry response headers.
//
// Thread-safety: downloadFile returns at once; the transfer runs on a global queue, where progress
// and the answer are made.
#pragma once

#include "fsplugin/DownloadSession.h"

#include <runtime/PluginCall.h>
#include <zphfile/ZPHFILEFolders.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace fsplugin {

// A failure before the transfer starts that the plugin answers with its description.
class DownloadStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reports progress at most every 0.1 s while the length is known, and every time while it is not
// (with 0 as the length). The first report always goes out.
class ProgressDelegate {
 public:
  using Emitter = std::function<void(std::int64_t bytes, std::int64_t contentLength)>;
  using Clock = std::function<double()>;  // seconds

  explicit ProgressDelegate(Emitter emitter, Clock clock = nullptr);
  void didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);

 private:
  Emitter emitter_;
  Clock clock_;
  double lastEmitTimestamp_ = 0;
};

class LegacyFilesystemImplementation {
 public:
  using Emitter = ProgressDelegate::Emitter;

  LegacyFilesystemImplementation();
  ~LegacyFilesystemImplementation();

  // Starts the download of the call. Rejects the call itself for a missing or escaping "path";
  // throws DownloadStartError for a missing or unusable "url" (the plugin rejects with it).
  void downloadFile(const std::shared_ptr<runtime::PluginCall>& call, Emitter emitter,
                    const zphfile::ZPHFILEFolders& folders);

 private:
  std::shared_ptr<DownloadSession> session_;
};

// The address as it is sent: a text without percent escapes is encoded with the characters a
// query allows; a text with escapes (or a lone "%") goes unchanged.
std::string requestURLText(const std::string& url);
// The request time-out from "connectTimeout", else "readTimeout", in milliseconds: absent, zero,
// negative or not a number gives 600 s; a huge value is capped instead of overflowing.
std::chrono::milliseconds requestTimeout(std::optional<double> connectTimeout, std::optional<double> readTimeout);

}  // namespace fsplugin
