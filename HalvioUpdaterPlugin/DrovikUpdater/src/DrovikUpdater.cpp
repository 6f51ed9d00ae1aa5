#include "updater/DrovikUpdater.h"

#include <platform/Dispatch.h>

namespace updater {

namespace {

// An application makes its core long before the first update: what every download needs first (the
// transfer and TLS libraries' start) is made then, off the caller's thread, instead of on the first
// download's. The session waits for its first use, which knows the
// User-Agent. The future is ready once the work ran, threw or was dropped.
std::shared_future<void> prepareLibraries() {
  auto prepared = std::make_shared<std::promise<void>>();
  auto ready = prepared->get_future().share();
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility).async([prepared] {
    HttpSession::prepareLibrary();
    prepared->set_value();
  });
  return ready;
}

}  // namespace

std::shared_ptr<DrovikUpdater> DrovikUpdater::make(Environment environment) {
  return std::make_shared<DrovikUpdater>(Passkey{}, std::move(environment));
}

DrovikUpdater::DrovikUpdater(Passkey, Environment environment)
    : settings_(std::make_shared<Settings>(std::move(environment))),
      callbacks_(std::make_shared<Callbacks>()),
      store_(std::make_shared<BundleStore>(settings_, callbacks_)),
      client_(std::make_shared<ServiceClient>(settings_, store_)),
      statistics_(std::make_shared<StatisticsQueue>(settings_, store_, client_)),
      downloader_(std::make_shared<BundleDownloader>(settings_, callbacks_, store_, client_, statistics_)),
      librariesReady_(prepareLibraries()) {
  store_->setStatsSink([weak = std::weak_ptr<StatisticsQueue>(statistics_)](
                           const std::string& action, const std::string& versionName, const std::string& oldVersionName) {
    if (auto statistics = weak.lock()) statistics->sendStats(action, versionName, oldVersionName);
  });
}

DrovikUpdater::~DrovikUpdater() { shutdown(); }

}  // namespace updater
