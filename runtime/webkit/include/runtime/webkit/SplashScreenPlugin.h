// "SplashScreen": a plain full-window cover over the page while the application prepares it.
//
// Methods: "show" {autoHide: bool = true, showDuration: ms = 3000} draws the cover (and, with
// autoHide, removes it after showDuration); "hide" {} removes it. Both answer once the window
// shows the change.
#pragma once

#include "runtime/Plugin.h"

#include <cstdint>

typedef struct _GtkWidget GtkWidget;

namespace runtime::webkit {

class SplashScreenPlugin : public Plugin {
 public:
  SplashScreenPlugin() : Plugin("SplashScreenPlugin", "SplashScreen") {}
  ~SplashScreenPlugin() override;

  // Whether the cover is up now. Main thread only.
  bool isShowing() const { return cover_ != nullptr; }

 protected:
  MethodTable methodTable() const override;

 private:
  void show(const CallPtr& call);
  void hide(const CallPtr& call);
  void showOnMain(bool autoHide, int showDurationMs);
  void hideOnMain();

  // Main thread only.
  GtkWidget* cover_ = nullptr;
  std::uint64_t generation_ = 0;
};

}  // namespace runtime::webkit
