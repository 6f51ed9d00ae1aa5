/*
 * Passes URIs to the desktop through GIO and reports failure as text, so an empty optional means
 * success. Both launches take one path: get a launch context, which is null without a display,
 * launch with the termination signals unblocked, release the context, then turn any GError into a
 * string.
 */
#include "platform/ui/gtk/GioLauncher.h"

#include <platform/TerminationSignals.h>

#include <gdk/gdk.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace platform::ui::gtk {
namespace {

// Launched applications start with the termination signals the application holds for its web
// view's helpers unblocked, and get the display's start-up notification and focus hand-over.
GAppLaunchContext* launchContext() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display)) : nullptr;
}

// Frees `error`, so its text is copied first. The fallback covers a failure that came with no
// GError or no message.
std::optional<std::string> takeError(GError* error, const std::string& fallback) {
  std::string message = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return message;
}

}  // namespace

std::optional<std::string> GioLauncher::openWithDefaultApplication(const std::string& uri) {
  GAppLaunchContext* context = launchContext();
  GError* error = nullptr;
  gboolean ok = FALSE;
  dispatch::withTerminationSignalsUnblocked([&] { ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error); });
  if (context) g_object_unref(context);
  if (ok) return std::nullopt;
  return takeError(error, "no application opens " + uri);
}

std::optional<std::string> GioLauncher::openWithApplication(const std::string& applicationId,
                                                            const std::vector<std::string>& uris) {
  GDesktopAppInfo* app = g_desktop_app_info_new(applicationId.c_str());
  if (!app) return "no application " + applicationId + " is installed";
  GList* list = nullptr;
  // Prepending from the back keeps the caller's order: {a, b} goes in as b, then a, and the list
  // reads a, b. The nodes borrow the strings of `uris`, so g_list_free() below frees just the
  // nodes.
  for (auto it = uris.rbegin(); it != uris.rend(); ++it) list = g_list_prepend(list, const_cast<char*>(it->c_str()));
  GAppLaunchContext* context = launchContext();
  GError* error = nullptr;
  gboolean ok = FALSE;
  dispatch::withTerminationSignalsUnblocked([&] { ok = g_app_info_launch_uris(G_APP_INFO(app), list, context, &error); });
  if (context) g_object_unref(context);
  g_list_free(list);
  g_object_unref(app);
  if (ok) return std::nullopt;
  return takeError(error, applicationId + " could not be started");
}

}  // namespace platform::ui::gtk
