// Shared helpers of the download tests: the client fixture (main loop, log capture, the local update
// service, a core) with statistics sent to that service, a recorder of progress reports, and small
// makers of bundle files (SHA-256 texts, Brotli streams).
#pragma once

#include "updater/testing/ClientTestSupport.h"
#include "updater/CustomError.h"
#include "updater/DomainError.h"
#include "updater/download/ChecksumRefusal.h"
#include "updater/download/ContentCache.h"
#include "updater/install/SecurePathError.h"
#include "updater/testing/InstallTestSupport.h"

#include <brotli/encode.h>

#include <algorithm>
#include <exception>
#include <functional>

namespace updater::test {

inline std::string sha(const std::string& text) { return hexOf(sha256Of(bytesOf(text))); }
// The service key's signature of that SHA-256, as the service sends a checksum or a file hash.
inline std::string signedSha(const std::string& text) { return hexOf(serviceKey().sign(sha256Of(bytesOf(text)))); }

inline std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli encoding failed");
  out.resize(size);
  return out;
}

// Text that does not compress to nothing, so that a cut stream is really cut.
inline std::string varied(std::size_t size, unsigned seed = 1) {
  std::string text(size, '\0');
  unsigned state = seed;
  for (auto& c : text) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>('a' + (state >> 16) % 26);
  }
  return text;
}

struct Progress {
  std::string id;
  int percent;
  bool ignoreMultipleOfTen;
  std::optional<BundleInfo> bundle;
};

class ProgressRecorder {
 public:
  void add(Progress p) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(p));
  }
  std::vector<Progress> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    reports_.clear();
  }
  std::vector<int> percents() const {
    std::vector<int> out;
    for (const auto& r : reports()) out.push_back(r.percent);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Progress> reports_;
};

// What a failed download threw, for the checks below.
inline std::exception_ptr failureOf(const std::function<void()>& run) {
  try {
    run();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// "<domain> <code>: <message>" of a DomainError, else the type's kind.
inline std::string describeFailure(const std::exception_ptr& failure) {
  if (!failure) return "no failure";
  try {
    std::rethrow_exception(failure);
  } catch (const DomainError& e) {
    return e.domain() + " " + std::to_string(e.code()) + ": " + e.what();
  } catch (const CustomError& e) {
    return "CustomError " + CustomError::message(e.kind());
  } catch (const SecurePathError& e) {
    return std::string("SecurePathError ") + e.what();
  } catch (const ChecksumRefusal& e) {
    static const char* reasons[] = {"missing", "undecodable", "mismatch"};
    return std::string("ChecksumRefusal ") + reasons[static_cast<int>(e.reason())] + ": " + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

inline std::string domainOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const DomainError& e) {
    return e.domain();
  } catch (...) {
    return "";
  }
}

inline bool isDomainError(const std::exception_ptr& failure, const std::string& domain, long code) {
  try {
    std::rethrow_exception(failure);
  } catch (const DomainError& e) {
    return e.domain() == domain && e.code() == code;
  } catch (...) {
    return false;
  }
}

inline bool isCustomError(const std::exception_ptr& failure, CustomError::Kind kind) {
  try {
    std::rethrow_exception(failure);
  } catch (const CustomError& e) {
    return e.kind() == kind;
  } catch (...) {
    return false;
  }
}

class DownloadTest : public ClientTest {
 protected:
  std::shared_ptr<ProgressRecorder> progress = std::make_shared<ProgressRecorder>();

  void SetUp() override {
    ClientTest::SetUp();
    core->setStatsUrl(service.url("/stats"));
    core->setNotifyDownloadRaw([recorder = progress](const std::string& id, int percent, bool ignore,
                                                     const std::optional<BundleInfo>& bundle) {
      recorder->add({id, percent, ignore, bundle});
    });
  }

  // The engine's folder for an archive download's files (what it calls its Documents).
  fs::path documents() const { return box.container().archiveDownloads(); }
  fs::path builtin() const { return box.container().builtinBundle(); }
  fs::path cacheFolder() const { return core->cacheFolder(); }

  // Progress reports, once every report queued on main so far has arrived.
  std::vector<int> percents() {
    mainLoop.drain();
    return progress->percents();
  }

  // The actions the service received, in order, once `last` is among them.
  std::vector<std::string> actionsUntil(const std::string& last) {
    std::vector<std::string> actions;
    eventually([&] {
      actions.clear();
      for (const auto& event : service.events()) actions.push_back(event.value("action", ""));
      return std::find(actions.begin(), actions.end(), last) != actions.end();
    });
    return actions;
  }

  // Names in a folder (none when it is missing).
  static std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace updater::test
