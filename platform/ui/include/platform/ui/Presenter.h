// What a window presents above its content (sheets, dialogs), one thing at a time.
//
// Implementations: gtk::GtkPresenter over a GTK window, ScriptedPresenter for tests without one.
//
// Thread-safety: main thread only. Completions run on the main thread.
#pragma once

#include "platform/ui/ShareSheet.h"

#include <functional>

namespace platform::ui {

class Presenter {
 public:
  using ShareCompletion = std::function<void(const ShareOutcome&)>;

  virtual ~Presenter() = default;

  // True while something this presenter showed is still up.
  virtual bool isPresenting() const = 0;
  // Shows the share sheet over the window. The completion runs exactly once, when the sheet has
  // closed (isPresenting() is false again by then).
  // REQUIRES: !isPresenting().
  virtual void presentShareSheet(ShareRequest request, ShareCompletion completion) = 0;
};

}  // namespace platform::ui
