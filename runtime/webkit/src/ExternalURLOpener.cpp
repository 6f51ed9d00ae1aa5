#include "runtime/webkit/ExternalURLOpener.h"

#include "runtime/RuntimeLog.h"

#include <gio/gio.h>

namespace runtime::webkit {

namespace {

ExternalURLOpener::Opener& replacement() {
  static ExternalURLOpener::Opener opener;
  return opener;
}

void openWithDesktop(const std::string& url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    runtime::logError(std::string("Could not open a page in the default browser: ") + (error ? error->message : "unknown error"));
    if (error) g_error_free(error);
  }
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
  if (replacement()) replacement()(url);
  else openWithDesktop(url);
}

void ExternalURLOpener::replace(Opener opener) { replacement() = std::move(opener); }

}  // namespace runtime::webkit
