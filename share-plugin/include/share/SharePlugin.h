// "Share": the window's share sheet for a text, a URL and files.
//
// Methods (promises):
//   "canShare" {}  resolves {value: true}
//   "share" {text?, url?, title?, files?: [url, ...]}  collects the items in that order (the text,
//          also when empty; the URL and each file URL when they parse as absolute URIs, others
//          skipped; a URI Open may not hand to the desktop, see mayOpen, is shared as text), shows the sheet with the title as its subject, and resolves {activityType}
//          when the user completes an activity; rejects "Must provide at least url, text or
//          files" with nothing to share, "Can't share while sharing is in progress" while the
//          window presents something, "Share canceled" when dismissed, "Error sharing item" (with
//          the failure as the underlying error) when the activity fails, and kNoWindowMessage
//          when the plugin, its bridge or the window is gone before the sheet can show.
//
// Options are read on the plugin's queue; the sheet is made, checked and answered on main.
#pragma once

#include <runtime/Plugin.h>

#include <platform/EnginePlaces.h>
#include <platform/ui/ShareSheet.h>

#include <filesystem>
#include <functional>

#include <optional>
#include <string>

namespace share {

inline constexpr const char* kNoItemsMessage = "Must provide at least url, text or files";
inline constexpr const char* kBusyMessage = "Can't share while sharing is in progress";
inline constexpr const char* kCanceledMessage = "Share canceled";
inline constexpr const char* kErrorMessage = "Error sharing item";
inline constexpr const char* kNoWindowMessage = "Unable to share: there is no window to show the share sheet in";

// True for an absolute URI (a scheme, then only characters a URI may hold).
bool parsesAsURL(const std::string& text);

// The files the sheet's Open may hand to the desktop: those inside the application's container and
// outside its engine places.
struct OpenableFiles {
  std::filesystem::path root;
  platform::EnginePlaces engine;

  // The shared container's; none before it is configured (then no file may be opened).
  static std::optional<OpenableFiles> ofSharedContainer();
};

// True for what Open may hand to the desktop: an http or https URL with a host, or a file URL (no
// host but "localhost") of a place in `files`, as written and once its links are followed. Any
// other URI (javascript:, data:, ftp:, the application's own drovik: links, files elsewhere) is
// shared as text: Copy offers it, Open does not.
bool mayOpen(const std::string& uri, const std::optional<OpenableFiles>& files);

class SharePlugin : public runtime::Plugin {
 public:
  using FilesProvider = std::function<std::optional<OpenableFiles>()>;

  // Files inside the shared container may be opened.
  SharePlugin() : SharePlugin(OpenableFiles::ofSharedContainer) {}
  explicit SharePlugin(FilesProvider files) : Plugin("SharePlugin", "Share"), files_(std::move(files)) {}

 protected:
  MethodTable methodTable() const override;

 private:
  void canShare(const CallPtr& call);
  void share(const CallPtr& call);
  // On main. Holds the plugin only weakly: a plugin that is gone by then rejects the call.
  static void presentShareSheet(std::weak_ptr<Plugin> plugin, platform::ui::ShareRequest request, CallPtr call);
  static void finishShare(const CallPtr& call, const platform::ui::ShareOutcome& outcome);

  FilesProvider files_;
};

}  // namespace share
