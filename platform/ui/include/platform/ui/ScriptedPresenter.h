// A Presenter for tests without a window: it records what it is asked to show and the test ends
// each sheet with the outcome it chooses, as a user would.
//
// Main thread only, like every Presenter.
#pragma once

#include "platform/ui/Presenter.h"

#include <stdexcept>
#include <vector>

namespace platform::ui {

class ScriptedPresenter : public Presenter {
 public:
  bool isPresenting() const override { return static_cast<bool>(completion_); }

  void presentShareSheet(ShareRequest request, ShareCompletion completion) override {
    if (completion_) throw std::logic_error("a share sheet is already up");
    shown_.push_back(std::move(request));
    completion_ = std::move(completion);
  }

  // Every request shown so far, in order.
  const std::vector<ShareRequest>& shown() const { return shown_; }

  // Closes the sheet that is up with the outcome. REQUIRES: isPresenting().
  void finish(const ShareOutcome& outcome) {
    if (!completion_) throw std::logic_error("no share sheet is up");
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(outcome);
  }

 private:
  std::vector<ShareRequest> shown_;
  ShareCompletion completion_;
};

}  // namespace platform::ui
