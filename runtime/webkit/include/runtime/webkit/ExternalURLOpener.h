// Where pages that are not the application's go: the desktop's default browser. Tests put a
// recorder in its place, so no test ever starts a browser.
//
// Thread-safety: call on the main thread.
#pragma once

#include <functional>
#include <string>

namespace runtime::webkit {

class ExternalURLOpener {
 public:
  using Opener = std::function<void(const std::string& url)>;

  // Hands an http or https URL to the desktop's default handler; other schemes are refused with a
  // log line (a page must not make the desktop open local files or other programs' links).
  static void open(const std::string& url);
  // Replaces what open() calls for http and https URLs; an empty opener restores the desktop's.
  static void replace(Opener opener);
};

}  // namespace runtime::webkit
