#include "appevents/ApplicationStateTracker.h"

namespace appevents {
namespace notes = platform::notifications;

ApplicationStateTracker& ApplicationStateTracker::shared() {
  // Never destroyed: notifications may still be posted while the process exits.
  static auto* tracker = new ApplicationStateTracker(platform::NotificationCenter::defaultCenter());
  return *tracker;
}

namespace {
// Made when the library is loaded, before the window can post anything.
[[maybe_unused]] const ApplicationStateTracker& startedAtLoad = ApplicationStateTracker::shared();
}  // namespace

ApplicationStateTracker::ApplicationStateTracker(platform::NotificationCenter& center) : center_(center) {
  auto on = [this](const char* name, auto change) {
    tokens_.push_back(center_.addObserver(name, [this, change](const platform::Notification&) { change(state_); }));
  };
  on(notes::kDidBecomeActive, [](std::atomic<ApplicationState>& s) { s = ApplicationState::Active; });
  // A window that loses focus while hidden stays in the background.
  on(notes::kWillResignActive, [](std::atomic<ApplicationState>& s) {
    auto active = ApplicationState::Active;
    s.compare_exchange_strong(active, ApplicationState::Inactive);
  });
  on(notes::kDidEnterBackground, [](std::atomic<ApplicationState>& s) { s = ApplicationState::Background; });
  on(notes::kWillEnterForeground, [](std::atomic<ApplicationState>& s) {
    auto background = ApplicationState::Background;
    s.compare_exchange_strong(background, ApplicationState::Inactive);
  });
}

ApplicationStateTracker::~ApplicationStateTracker() {
  for (auto token : tokens_) center_.removeObserver(token);
}

}  // namespace appevents
