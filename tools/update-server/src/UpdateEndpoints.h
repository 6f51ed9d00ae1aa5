// POST /updates (the latest bundle of the device's channel) and POST /updates/manifest_size or
// /manifest_size (the download size of a manifest).
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <httplib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ChannelEndpoints.h"
#include "ChecksumCache.h"
#include "ChecksumSigner.h"
#include "ServedFolder.h"

namespace updateserver {

class UpdateEndpoints {
 public:
  UpdateEndpoints(const ServedFolder& folder, const ChannelEndpoints& channels)
      : folder_(folder), channels_(channels) {}

  // `wrongChecksums`: offer checksums that do not match (a "wrongChecksum" switch).
  void latest(const httplib::Request& req, httplib::Response& res, bool wrongChecksums);
  void manifestSize(const httplib::Request& req, httplib::Response& res) const;
  // Checksums and file hashes the server fills in are signed with this key from now on (none:
  // plain SHA-256).
  void signWith(std::shared_ptr<ChecksumSigner> signer);

 private:
  // Fills in the URL and checksum of a file in `folder` ("bundles" or "files") that `record` offers.
  void completeOffer(nlohmann::json& record, const std::string& folder, const std::string& file, const char* urlKey,
                     const char* checksumKey, bool wrongChecksums);
  // The local file behind a download URL of this server ("…/files/<path>"), if it names one.
  std::optional<std::filesystem::path> fileForUrl(const std::string& url) const;

  const ServedFolder& folder_;
  const ChannelEndpoints& channels_;
  ChecksumCache checksums_;
  std::mutex signerMutex_;  // guards signer_
  std::shared_ptr<ChecksumSigner> signer_;
};

}  // namespace updateserver
