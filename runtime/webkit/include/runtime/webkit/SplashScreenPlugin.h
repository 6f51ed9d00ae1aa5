// "SplashScreen": a plain full-window cover over the page while the application prepares it.
//
// Methods: "show" {autoHide: bool = true, showDuration: ms = 3000, spinner: bool = false} draws the
// cover (and, with autoHide, removes it after showDuration, held between 0 and 2^31 - 1 ms; with
// spinner, a spinning indicator in its middle, kept until the cover goes); "hide" {} removes it.
// Both answer once the window shows the change.
//
// Its section of halvio.config.json: "backgroundColor" (a CSS colour, default "#f6f7fb") colours
// the cover; "launchAutoHide" (default true) false puts the cover up at launch, before the first
// page load, until the page calls "hide".
#pragma once

#include "runtime/Plugin.h"

#include <cstdint>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace runtime::webkit {

class SplashScreenPlugin : public Plugin {
 public:
  SplashScreenPlugin() : Plugin("SplashScreenPlugin", "SplashScreen") {}
  ~SplashScreenPlugin() override;
  void load() override;
  std::vector<std::string> configurationKeys() const override;

  // Whether the cover is up now, and whether it spins. Main thread only.
  bool isShowing() const { return cover_ != nullptr; }
  bool isSpinning() const { return spinner_ != nullptr; }

 protected:
  MethodTable methodTable() const override;

 private:
  void show(const CallPtr& call);
  void hide(const CallPtr& call);
  void showOnMain(bool autoHide, std::int64_t showDurationMs, bool spinner);
  void hideOnMain();

  // Main thread only.
  GtkWidget* cover_ = nullptr;
  GtkWidget* spinner_ = nullptr;
  std::uint64_t generation_ = 0;
  std::string color_;  // the cover's, once loaded
};

}  // namespace runtime::webkit
