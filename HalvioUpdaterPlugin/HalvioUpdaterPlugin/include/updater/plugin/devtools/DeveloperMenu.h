// The developer menu of a preview session: reload the preview, switch to another preview stored on
// the device (five at a time, with a search for the rest), open the channel selector, leave the
// preview for the application's own bundle, or close. Native dialogs over the window; the work
// behind each item is the preview sessions'.
//
// Thread-safety: the dialogs are made and answered on the main thread; reloading, switching and
// leaving run on a global queue and queue their failure alerts back to main.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/devtools/ChannelSelector.h"
#include "updater/plugin/previews/MenuAlerts.h"
#include "updater/plugin/previews/PreviewRegistry.h"
#include "updater/plugin/previews/PreviewSessions.h"
#include "updater/plugin/previews/PreviewTransitionLoader.h"

#include <string>
#include <vector>

namespace updater::plugin {

class DeveloperMenu {
 public:
  using Window = MenuAlerts::Window;
  using Entries = std::vector<nlohmann::json>;
  static constexpr std::size_t kEntriesPerSheet = 5;

  struct Parts {
    UpdaterContext& context;
    MenuAlerts& alerts;
    PreviewRegistry& registry;
    PreviewSessions& sessions;
    PreviewTransitionLoader& loader;
    ChannelSelector& channels;
  };

  explicit DeveloperMenu(Parts parts) : p_(parts) {}

  // True when the menu's presentation was scheduled; `refused` runs when a dialog comes up before
  // it is presented. REQUIRES: main thread.
  bool showPreviewMenu(const Window& window, std::function<void()> refused = nullptr);
  void showPreviewPicker(const Window& window);
  void showPreviewSearch(const Entries& entries, const Window& window);
  void applyPreviewSearch(const std::optional<std::string>& typed, const Entries& entries, const Window& window);
  void showPreviewSearchResults(const Entries& matches, const Window& window);

  // The first of "name", the bundle's "version" and "id" that is a non-empty text, else "Preview";
  // " (current)" after the running preview's.
  static std::string previewEntryLabel(const nlohmann::json& entry);

  void reloadPreviewFromMenu(const Window& window);
  void switchPreviewFromMenu(const std::string& id, const Window& window);
  void leavePreviewFromMenu(const Window& window);

 private:
  // The picker's sheet of these entries, with "More previews..." when `withMore` and there are more.
  platform::ui::AlertRequest pickerRequest(const Entries& entries, bool withMore) const;
  void answerPicker(const platform::ui::AlertOutcome& outcome, const Entries& entries, bool withMore, const Window& window);

  Parts p_;
};

}  // namespace updater::plugin
