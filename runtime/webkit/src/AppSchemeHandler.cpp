#include "AppSchemeHandler.h"

#include "runtime/Bridge.h"
#include "runtime/PageFailures.h"
#include "runtime/webkit/AppScheme.h"

#include "BundleFileResponder.h"
#include "FileRangeStream.h"

#include <platform/Boundary.h>

#include <webkit2/webkit2.h>

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::webkit {

namespace {

// Navigations decided whose document has not been asked for yet, at most so many per view (one
// that never asks, being stopped, goes with the oldest).
constexpr std::size_t kExpectedNavigations = 16;

struct View {
  std::weak_ptr<Bridge> bridge;
  std::deque<std::string> navigations;  // their URLs without a fragment, oldest first
};

std::mutex& viewsMutex() {
  static std::mutex m;
  return m;
}
std::map<WebKitWebView*, View>& views() {
  static std::map<WebKitWebView*, View> map;
  return map;
}

std::shared_ptr<Bridge> bridgeFor(WebKitWebView* view) {
  std::lock_guard lock(viewsMutex());
  auto it = views().find(view);
  return it == views().end() ? nullptr : it->second.bridge.lock();
}

std::string withoutFragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// Whether a frame's document is asked for at `uri`: a navigation to it was decided.
bool takeNavigation(WebKitWebView* view, const std::string& uri) {
  std::lock_guard lock(viewsMutex());
  auto it = views().find(view);
  if (it == views().end()) return false;
  auto& navigations = it->second.navigations;
  auto found = std::find(navigations.begin(), navigations.end(), withoutFragment(uri));
  if (found == navigations.end()) return false;
  navigations.erase(found);
  return true;
}

// Answers with `status`, `headers` and `length` bytes of `body` (a stream the answer takes).
void finish(WebKitURISchemeRequest* request, int status, const std::string& reason,
            const std::vector<std::pair<std::string, std::string>>& headers, GInputStream* body, std::uint64_t length) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(length));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  SoupMessageHeaders* fields = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(fields, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, fields);  // takes them
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void finishNotFound(WebKitURISchemeRequest* request) {
  static const char kBody[] = "Not Found";
  constexpr std::size_t kLength = sizeof kBody - 1;
  finish(request, 404, "Not Found", {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(kLength)}},
         g_memory_input_stream_new_from_data(kBody, kLength, nullptr), kLength);
}

// Out of descriptors: the page may ask again in a second.
void finishUnavailable(WebKitURISchemeRequest* request) {
  static const char kBody[] = "Service Unavailable";
  constexpr std::size_t kLength = sizeof kBody - 1;
  finish(request, 503, "Service Unavailable",
         {{"Content-Type", "text/plain"}, {"Content-Length", std::to_string(kLength)}, {"Retry-After", "1"}},
         g_memory_input_stream_new_from_data(kBody, kLength, nullptr), kLength);
}

// The pace of an answer's body: WebKit sends each piece of it to the web process as soon as it is
// read, and what that process has not taken yet waits here, so a large file read slowly would sit
// in this process nearly whole. A request sent to the view's web process is answered only after
// every message sent to it before, the body's pieces included, so its answer confirms them taken;
// asking whether the page can copy is such a request, and a cheap one.
StreamPace paceFor(WebKitWebView* view) {
  std::shared_ptr<GWeakRef> weak(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), view);
  StreamPace pace;
  pace.confirm = [weak](std::function<void()> taken) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
    if (!view) return taken();
    webkit_web_view_can_execute_editing_command(
        view, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void()>> taken(static_cast<std::function<void()>*>(data));
          webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          (*taken)();
        },
        new std::function<void()>(std::move(taken)));
    g_object_unref(view);
  };
  return pace;
}

// Answers the request; `answered` is set once it has been.
void serveAppFile(WebKitURISchemeRequest* request, bool& answered) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  auto bridge = bridgeFor(view);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // Only the app's own host is served: app://otherhost/ is another origin.
  if (!bridge || !uri || !path || originOf(uri) != kAppOrigin) {
    answered = true;
    finishNotFound(request);
    return;
  }
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* requestHeaders = webkit_uri_scheme_request_get_http_headers(request);
  auto header = [&](const char* name) -> std::string_view {
    const char* value = requestHeaders ? soup_message_headers_get_one(requestHeaders, name) : nullptr;
    return value ? value : "";
  };
  auto answer = BundleFileResponder::answer(
      bridge->serverBasePath(),
      {method ? method : "GET", path, header("Range"), header("If-Range"), takeNavigation(view, uri)});
  if (answer.kind != BundleFileResponder::Answer::Kind::file) {
    answered = true;
    if (answer.kind == BundleFileResponder::Answer::Kind::unavailable) return finishUnavailable(request);
    finishNotFound(request);
    // A module the page imports may fail in the page without an event: this answer is the witness.
    bridge->pageFailures()->missingFile(std::string(kAppOrigin) + path);
    return;
  }
  const AppFileResponse& response = answer.response;
  // Read as the page's process takes it, so a large file never sits in memory whole.
  GInputStream* body = response.length > 0
                           ? newFileRangeStream(answer.body.release(), response.offset, response.length, paceFor(view))
                           : g_memory_input_stream_new();
  answered = true;
  finish(request, response.status, response.reason, response.headers, body, response.length);
}

// A request that could not be served is still answered, so the page's load never hangs on it.
void serveAppScheme(WebKitURISchemeRequest* request, gpointer) {
  bool answered = false;
  platform::atBoundary("the app scheme's handler", [&] { serveAppFile(request, answered); },
                       [&](const std::string&) {
                         if (!answered) finishNotFound(request);
                       });
}

}  // namespace

void AppSchemeHandler::registerOn(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serveAppScheme, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

void AppSchemeHandler::serve(WebKitWebView* view, std::weak_ptr<Bridge> bridge) {
  std::lock_guard lock(viewsMutex());
  views()[view] = View{std::move(bridge), {}};
}

void AppSchemeHandler::forget(WebKitWebView* view) {
  std::lock_guard lock(viewsMutex());
  views().erase(view);
}

void AppSchemeHandler::expectNavigation(WebKitWebView* view, const std::string& uri) {
  std::lock_guard lock(viewsMutex());
  auto it = views().find(view);
  if (it == views().end()) return;
  auto& navigations = it->second.navigations;
  navigations.push_back(withoutFragment(uri));
  if (navigations.size() > kExpectedNavigations) navigations.pop_front();
}

}  // namespace runtime::webkit
