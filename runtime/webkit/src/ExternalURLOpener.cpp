/*
 * Hands http and https addresses to the desktop's default application, or to a replacement opener
 * when one is set, and logs and drops every other address.
 */
#include "runtime/webkit/ExternalURLOpener.h"

#include "runtime/RuntimeLog.h"

#include <platform/ui/gtk/GioLauncher.h>

#include <gio/gio.h>

namespace runtime::webkit {

namespace {

ExternalURLOpener::Opener& replacement() {
  static ExternalURLOpener::Opener opener;
  return opener;
}

void openWithDesktop(const std::string& url) {
  if (auto error = platform::ui::gtk::GioLauncher().openWithDefaultApplication(url))
    runtime::logError("Could not open a page in the default browser: " + *error);
}

}  // namespace

void ExternalURLOpener::open(const std::string& url) {
  char* scheme = g_uri_parse_scheme(url.c_str());
  bool web = scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
  g_free(scheme);
  if (!web) {
    runtime::logError("Refused to open a page of a scheme other than http or https outside the application");
    return;
  }
  // A replacement gets only addresses that passed the check above.
  if (replacement()) replacement()(url);
  else openWithDesktop(url);
}

// An empty opener brings the desktop's back.
void ExternalURLOpener::replace(Opener opener) { replacement() = std::move(opener); }

}  // namespace runtime::webkit
