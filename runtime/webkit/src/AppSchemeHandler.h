// The handler of the app scheme ("app://localhost/..."): each request of a web view is answered with
// the file of the folder its bridge serves now (BundleFileResponder), its body read as the page's
// process takes it (FileRangeStream); a request that cannot be served is still answered, so the
// page's load never hangs on it. The scheme is registered once per web context; which bridge serves
// a view's requests is kept here, by view.
//
// Thread-safety: serve() and forget() from any thread; WebKit calls the handler on the main thread.
#pragma once

#include <memory>
#include <string>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace runtime {
class Bridge;
}

namespace runtime::webkit {

class AppSchemeHandler {
 public:
  // Registers the scheme on `context`, with what the page may do with it (secure, CORS).
  static void registerOn(WebKitWebContext* context);
  // The requests of `view` are served from the folder of `bridge`, while it lives.
  static void serve(WebKitWebView* view, std::weak_ptr<Bridge> bridge);
  // The view is going: its requests are served no more (they get "Not Found").
  static void forget(WebKitWebView* view);
  // A frame of `view` navigates to `uri`: the request of that document is a navigation, which a
  // route of a single-page app answers with its index (BundleFileResponder).
  static void expectNavigation(WebKitWebView* view, const std::string& uri);
};

}  // namespace runtime::webkit
