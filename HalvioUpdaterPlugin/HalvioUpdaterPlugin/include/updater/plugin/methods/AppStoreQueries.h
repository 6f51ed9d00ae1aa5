// Whether a newer native build is published in the store, and the store page of the application.
// The lookup and page hosts are settings of the environment; the page is opened with the
// desktop's default handler. Values from the page are percent-encoded before they enter a URL.
//
// Thread-safety: the page methods return at once; lookups run on a global queue.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"

#include <runtime/PluginCall.h>

#include <optional>
#include <string>

namespace updater::plugin {

class AppStoreQueries {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  struct Fetched {
    std::optional<std::string> body;   // absent when the transfer failed
    std::string error;                 // the transfer's error
  };

  // The most of a lookup answer that is read: the store's answers are a few kilobytes, and a larger
  // one is refused rather than held.
  static constexpr std::size_t kMaxLookupAnswerBytes = 1024 * 1024;

  AppStoreQueries(UpdaterContext& context, UpdaterEvents& events) : context_(context), events_(events) {}

  void getAppUpdateInfo(const CallPtr& call);
  void openAppStore(const CallPtr& call);
  void performImmediateUpdate(const CallPtr& call);
  void startFlexibleUpdate(const CallPtr& call);
  void completeFlexibleUpdate(const CallPtr& call);

  // 2 when the store's version is newer than the current one, else 1.
  static int updateAvailability(const std::string& current, const std::string& store);
  std::string lookupUrl(const std::string& appId, const std::optional<std::string>& country) const;

 private:
  static Fetched fetch(const std::string& url, double timeoutSeconds);
  void parseAppStoreLookup(const Fetched& fetched, const CallPtr& call, const std::string& appId);
  void openAppStoreUrl(const std::string& url, const std::string& invalidMessage, const std::string& failureMessage,
                       const CallPtr& call);
  void openAppStoreFallback(const std::string& appId, const CallPtr& call);

  UpdaterContext& context_;
  UpdaterEvents& events_;
};

}  // namespace updater::plugin
