/*
 * Answers update requests out of the served folder. latest() settles on a channel, reads that
 * channel's latest.json and sends the object back with gaps filled in, while manifestSize() adds
 * up the local files a client's manifest points to. completeOffer() does the filling for the
 * bundle and for manifest entries alike, so both follow the same rules on checksums and signing.
 * The signer can be replaced while requests run, so it is read and written under signerMutex_.
 */
#include "UpdateEndpoints.h"

#include <fstream>

#include "FaultSwitches.h"
#include "JsonBodies.h"
#include "RequestPaths.h"

namespace updateserver {

namespace fs = std::filesystem;

void UpdateEndpoints::latest(const httplib::Request& req, httplib::Response& res, bool wrongChecksums) {
  auto info = parseObject(req, res);
  if (!info) return;
  // The engine puts an explicit channel under "defaultChannel"; "channel" is honoured as well.
  std::string channel = text(*info, "channel");
  if (channel.empty()) channel = text(*info, "defaultChannel");
  if (channel.empty()) channel = channels_.channelFor(text(*info, "device_id"));
  // The name may come straight from the request and becomes a folder name below, so it is checked
  // before the path is built.
  if (!isPlainName(channel)) return reply(res, 400, errorBody("invalid_channel", "Channel name is not valid"));

  std::ifstream in(folder_.root / "channels" / channel / "latest.json");
  if (!in) return reply(res, 404, errorBody("no_channel", "No bundle for channel " + channel));
  // With exceptions off, broken JSON yields a discarded value whose is_object() is false, so it
  // ends in the same 500 as a wrong shape.
  json offer = json::parse(in, nullptr, false);
  if (!offer.is_object() || !offer.contains("version") || !offer["version"].is_string() ||
      (offer.contains("manifest") && !offer["manifest"].is_array())) {
    return reply(res, 500, errorBody("bad_channel_file", "latest.json of channel " + channel + " is not valid"));
  }
  std::string version = offer["version"];
  // Versions are compared for equality, not order: a device on 2.0.0 is still offered 1.0.1 when
  // its channel holds that.
  if (text(*info, "version_name") == version) {
    return reply(
        res, 200,
        {{"kind", "up_to_date"}, {"error", "no_new_version_available"}, {"message", "No new version available"}});
  }

  // Without "bundle", version 1.0.1 means bundles/1.0.1.zip. The key is erased because it names a
  // local file and is not part of the answer.
  std::string bundle = offer.contains("bundle") ? text(offer, "bundle") : version + ".zip";
  offer.erase("bundle");
  completeOffer(offer, "bundles", bundle, "url", "checksum", wrongChecksums);
  if (offer.contains("manifest")) {
    json entries = json::array();
    // Entries are copied, so erasing "file" leaves the array being walked untouched.
    for (json entry : offer["manifest"]) {
      if (!entry.is_object()) return reply(res, 500, errorBody("bad_channel_file", "manifest entries must be objects"));
      std::string file = entry.contains("file") ? text(entry, "file") : text(entry, "file_name");
      entry.erase("file");
      completeOffer(entry, "files", file, "download_url", "file_hash", wrongChecksums);
      entries.push_back(std::move(entry));
    }
    offer["manifest"] = std::move(entries);
  }
  reply(res, 200, offer);
}

void UpdateEndpoints::manifestSize(const httplib::Request& req, httplib::Response& res) const {
  auto info = parseObject(req, res);
  if (!info) return;
  auto manifest = info->find("manifest");
  if (manifest == info->end() || !manifest->is_array()) {
    return reply(res, 400, errorBody("invalid_manifest", "\"manifest\" must be an array"));
  }
  json files = json::array();
  uint64_t total = 0, known = 0;
  for (const json& entry : *manifest) {
    std::string hash = text(entry, "file_hash");
    std::error_code ec;
    auto file = fileForUrl(text(entry, "download_url"));
    // The download URL is tried first; if it leads to no regular file here, a file named after the
    // hash may still match.
    if ((!file || !fs::is_regular_file(*file, ec)) && isPlainName(hash)) file = resolveInside(folder_.files(), hash);
    bool found = file && fs::is_regular_file(*file, ec);
    uint64_t size = found ? fs::file_size(*file, ec) : 0;
    // On failure file_size returns the largest possible value, which would ruin the total.
    if (ec) size = 0;
    total += size;
    known += found ? 1 : 0;
    files.push_back({{"file_name", text(entry, "file_name")}, {"file_hash", hash}, {"size", size}, {"known", found}});
  }
  reply(res, 200,
        {{"totalSize", total}, {"knownFiles", known}, {"unknownFiles", manifest->size() - known}, {"files", files}});
}

void UpdateEndpoints::signWith(std::shared_ptr<ChecksumSigner> signer) {
  std::lock_guard lock(signerMutex_);
  signer_ = std::move(signer);
}

void UpdateEndpoints::completeOffer(json& record, const std::string& folder, const std::string& file,
                                    const char* urlKey, const char* checksumKey, bool wrongChecksums) {
  if (!record.contains(urlKey)) record[urlKey] = folder_.base() + "/" + folder + "/" + percentEncodePath(file);
  if (!record.contains(checksumKey)) {
    auto path = resolveInside(folder_.root / folder, file);
    std::string checksum = path ? checksums_.checksumOf(*path) : "";
    // A wrong checksum is still signed: the key recovers it, and it names other bytes.
    if (wrongChecksums) checksum = wrongChecksum(checksum);
    // The pointer is copied under the lock and used outside it: signing holds up nobody, and the
    // copy keeps the key alive if signWith() swaps it meanwhile.
    std::shared_ptr<ChecksumSigner> signer;
    {
      std::lock_guard lock(signerMutex_);
      signer = signer_;
    }
    record[checksumKey] = signer ? signer->sign(checksum) : checksum;
  } else if (wrongChecksums && record[checksumKey].is_string()) {
    record[checksumKey] = wrongChecksum(record[checksumKey]);
  }
}

// The host is not compared. A URL ending in "/files/beta/index%2Ehtml?v=1" gives
// files/beta/index.html.
std::optional<fs::path> UpdateEndpoints::fileForUrl(const std::string& url) const {
  size_t scheme = url.find("://");
  if (scheme == url.npos) return std::nullopt;
  size_t slash = url.find('/', scheme + 3);
  if (slash == url.npos) return std::nullopt;
  // With no query or fragment the search returns npos, and substr then runs to the end.
  std::string path = url.substr(slash, url.find_first_of("?#", slash) - slash);
  if (!startsWith(path, "/files/")) return std::nullopt;
  // Decoding comes before resolveInside(), so an encoded ".." is judged in its real form.
  auto decoded = percentDecode(path.substr(7));
  if (!decoded) return std::nullopt;
  return resolveInside(folder_.files(), *decoded);
}

}  // namespace updateserver
