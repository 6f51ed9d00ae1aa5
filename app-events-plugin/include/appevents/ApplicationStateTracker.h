// The application's state as the window reports it through the application notifications:
// becoming active makes it active, resigning active makes it inactive, entering the background
// makes it background, and coming back to the foreground makes it inactive until it is active
// again. It starts inactive, as an application does before its window first has focus.
//
// The shared tracker listens from the start of the process (the library creates it when it is
// loaded), so it knows the state before any plugin does.
//
// Thread-safe.
#pragma once

#include <platform/NotificationCenter.h>

#include <atomic>
#include <vector>

namespace appevents {

enum class ApplicationState { Active, Inactive, Background };

class ApplicationStateTracker {
 public:
  static ApplicationStateTracker& shared();

  // Listens on `center` until destroyed.
  explicit ApplicationStateTracker(platform::NotificationCenter& center);
  ~ApplicationStateTracker();
  ApplicationStateTracker(const ApplicationStateTracker&) = delete;
  ApplicationStateTracker& operator=(const ApplicationStateTracker&) = delete;

  ApplicationState state() const { return state_.load(); }

 private:
  platform::NotificationCenter& center_;
  std::vector<platform::NotificationCenter::Token> tokens_;
  std::atomic<ApplicationState> state_{ApplicationState::Inactive};
};

}  // namespace appevents
