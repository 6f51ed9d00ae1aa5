#include "runtime/webkit/WebKitBridgeViewController.h"

#include "runtime/Bridge.h"
#include "runtime/PluginRegistry.h"
#include "runtime/RuntimeLog.h"
#include "runtime/webkit/AppScheme.h"
#include "runtime/webkit/ExternalURLOpener.h"
#include "runtime/webkit/SplashScreenPlugin.h"

#include "AppSchemeHandler.h"
#include "MediaServer.h"

#include <platform/Boundary.h>
#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/ui/gtk/GtkPresenter.h>
#include <platform/StartupError.h>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

namespace runtime::webkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMessageHandler = "halvio";
// The script world of the message handler and of the relay that posts to it (js/bridge-relay.js):
// no frame's own scripts run in it, so a frame of another origin never reaches the handler,
// whatever it was handed; only the top document of the app (and frames of its origin, which reach
// that document) reach the relay.
constexpr const char* kBridgeWorld = "halvio-bridge";
// One evaluation of answers carries about this much at most; more answers take more evaluations.
constexpr std::size_t kScriptBytes = 8 * 1024 * 1024;

// One web context, and so one website data manager, per pair of data folders: two applications
// never share storage, and two windows of one application share theirs. A context lives while a
// controller holds it.
std::map<std::pair<fs::path, fs::path>, WebKitWebContext*>& contextsByFolders() {
  static std::map<std::pair<fs::path, fs::path>, WebKitWebContext*> map;
  return map;
}

WebKitWebContext* webContextFor(const fs::path& data, const fs::path& cache) {
  auto key = std::make_pair(data, cache);
  auto& contexts = contextsByFolders();
  if (auto it = contexts.find(key); it != contexts.end()) return WEBKIT_WEB_CONTEXT(g_object_ref(it->second));
  WebKitWebsiteDataManager* manager =
      data.empty() ? webkit_website_data_manager_new_ephemeral()
                   : webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                     cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  AppSchemeHandler::registerOn(context);
  contexts[key] = context;
  auto* heldKey = new std::pair<fs::path, fs::path>(key);
  g_object_weak_ref(G_OBJECT(context), [](gpointer data, GObject*) {
    std::unique_ptr<std::pair<fs::path, fs::path>> key(static_cast<std::pair<fs::path, fs::path>*>(data));
    contextsByFolders().erase(*key);
  }, heldKey);
  return context;
}

// The media URL script for the folder `folder` of a media server of base URL `base`.
std::string mediaScriptFor(const std::string& base, const fs::path& folder, const std::vector<std::string>& ownOrigins) {
  return mediaURLsScript() + "(" + nlohmann::json(MediaServer::folderBase(base, folder)).dump() + ", " +
         nlohmann::json(ownOrigins).dump() + ");";
}

std::string randomToken() {
  std::random_device device;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (int i = 0; i < 32; ++i) token.push_back(kHex[device() % 16]);
  return token;
}

nlohmann::json toJson(JSCValue* value) {
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  g_free(text);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

// The web view as plugins see it. Every user script it adds is limited to the application's
// origins, so no other document ever runs one; the bridge's own script comes first.
class WebKitWebViewAdapter : public WebView {
 public:
  WebKitWebViewAdapter(WebKitWebView* view, std::vector<std::string> allowList)
      : view_(WEBKIT_WEB_VIEW(g_object_ref(view))), allowList_(std::move(allowList)), cancellable_(g_cancellable_new()) {}
  ~WebKitWebViewAdapter() override {
    detach();
    g_object_unref(cancellable_);
  }

  // The web view is gone: what plugins still ask of it does nothing, and evaluations under way
  // end as cancelled.
  void detach() {
    g_cancellable_cancel(cancellable_);
    if (view_) g_object_unref(view_);
    view_ = nullptr;
  }

  void loadURL(const std::string& url) override {
    if (view_) webkit_web_view_load_uri(view_, url.c_str());
  }
  std::string url() const override {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri ? uri : "";
  }
  void reload() override {
    if (view_) webkit_web_view_reload(view_);
  }
  void addUserScript(const std::string& source) override {
    scripts_.push_back(source);
    if (view_) add(source);
  }
  // Replaces the bridge's script; the next document of the app gets it, before every other script.
  void setBridgeScript(std::string source) {
    bridgeScript_ = std::move(source);
    reinstall();
  }
  // Replaces the script that turns the page's media URLs: in every frame of the app's origins
  // (srcdoc and about:blank ones too, which it tells by their origin itself), before the page's own
  // scripts and those of plugins.
  void setMediaScript(std::string source) {
    mediaScript_ = std::move(source);
    reinstall();
  }
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) override {
    if (!view_) {
      if (completion) completion(JavaScriptResult{nullptr, "the web view is gone"});
      return;
    }
    if (!completion) {
      // Nobody waits for the value, so none is made.
      webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                          cancellable_, nullptr, nullptr);
      return;
    }
    auto* heldCompletion = new JavaScriptCompletion(std::move(completion));
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<JavaScriptCompletion> done(static_cast<JavaScriptCompletion*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          JavaScriptResult out;
          if (error) {
            out.error = error->message;
            g_error_free(error);
          } else {
            out.value = toJson(value);
          }
          if (value) g_object_unref(value);
          if (done && *done) platform::atBoundary("a script's completion", [&] { (*done)(out); });
        },
        heldCompletion);
  }

 private:
  WebKitUserContentManager* manager() const { return webkit_web_view_get_user_content_manager(view_); }
  // Every script again, in their order: the next document gets them.
  void reinstall() {
    if (!view_) return;
    webkit_user_content_manager_remove_all_scripts(manager());
    if (!bridgeScript_.empty()) {
      add(bridgeRelayScript(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, kBridgeWorld);
      add(bridgeScript_);
    }
    if (!mediaScript_.empty()) addToEveryFrame(mediaScript_);
    for (const auto& script : scripts_) add(script);
  }
  // Into every frame's own world, whatever its URL.
  void addToEveryFrame(const std::string& source) {
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager(), script);
    webkit_user_script_unref(script);
  }
  // Into the page's own world, or into `world`.
  void add(const std::string& source, WebKitUserContentInjectedFrames frames = WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
           const char* world = nullptr) {
    std::vector<const char*> patterns;
    for (const auto& pattern : allowList_) patterns.push_back(pattern.c_str());
    patterns.push_back(nullptr);
    WebKitUserScript* script =
        world ? webkit_user_script_new_for_world(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, patterns.data(), nullptr)
              : webkit_user_script_new(source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                       patterns.data(), nullptr);
    webkit_user_content_manager_add_script(manager(), script);
    webkit_user_script_unref(script);
  }

  WebKitWebView* view_;
  const std::vector<std::string> allowList_;
  GCancellable* const cancellable_;
  std::string bridgeScript_;
  std::string mediaScript_;
  std::vector<std::string> scripts_;
};

// The steps of finishWebContent still to come, and what ends them.
struct Finish {
  std::function<void()> done;
  guint deadline = 0;
  std::vector<guint> helperWatches;  // one per helper process still running

  // Runs `done` once: at the end of the steps, or at the deadline, whichever comes first.
  void operator()() {
    stop();
    if (auto run = std::exchange(done, nullptr)) run();
  }
  // The controller is going: nothing waits any more, and `done` never runs.
  void cancel() {
    stop();
    done = nullptr;
  }

 private:
  void stop() {
    if (deadline) g_source_remove(deadline);
    deadline = 0;
    for (guint watch : std::exchange(helperWatches, {})) g_source_remove(watch);
  }
};

}  // namespace

struct WebKitBridgeViewController::State {
  // Lets go of the web view and of this controller's share of its context; the adapter plugins
  // hold does nothing from now on.
  void releaseWebContent() {
    if (webView) {
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(webView), this);
      g_signal_handlers_disconnect_by_data(webView, this);
      AppSchemeHandler::forget(webView);
      if (adapter) adapter->detach();
      gtk_widget_destroy(GTK_WIDGET(webView));
      g_object_unref(webView);
      webView = nullptr;
    }
    if (context) g_object_unref(context);
    context = nullptr;
  }
  Settings settings;
  std::vector<std::string> ownOrigins;  // the app scheme's, and the server URL's while one is set
  std::string token;                    // of the app document the main frame shows or is about to
  std::string committedOrigin;          // of the document the main frame shows
  WebKitWebContext* context = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* webView = nullptr;
  std::shared_ptr<WebKitWebViewAdapter> adapter;
  std::shared_ptr<Bridge> bridge;
  std::unique_ptr<MediaServer> mediaServer;  // the page's audio and video; none when it could not start
  std::shared_ptr<platform::ui::gtk::GtkPresenter> presenter;
  bool finishing = false;                 // the process is ending: no more calls are taken
  std::function<void()> onBlankLoaded;  // the next step of finishWebContent
  std::shared_ptr<Finish> finish;       // of finishWebContent, once it began
  // Cancelled when the controller goes: WebKit's answers that come later reach nothing of it.
  GCancellable* cancellable = g_cancellable_new();

  bool isOwnOrigin(const std::string& origin) const {
    return !origin.empty() && std::find(ownOrigins.begin(), ownOrigins.end(), origin) != ownOrigins.end();
  }

  // A new document of the app is about to replace the page: it alone gets the new token.
  void renewToken() {
    token = randomToken();
    adapter->setBridgeScript("window.HalvioBridgeToken = \"" + token + "\";\n" + bridge->pluginHeadersScript() +
                             "\n" + bridgeScript());
  }

  // The answer to one posted message: null when the bridge took the call (its answer comes
  // through `reply`, or its answers through the page channel), else the refusal, which goes back
  // to the sender's own frame only.
  nlohmann::json receive(JSCValue* value, Bridge::Reply reply) {
    auto refused = [this](const char* code, std::string reason) {
      PageMessageRefusal refusal{std::nullopt, code, std::move(reason)};
      bridge->logRefusal(refusal);
      return Bridge::refusalAnswer(refusal);
    };
    // A page still calling while the application ends is no fault of the page's: refused, not logged.
    if (finishing) return Bridge::refusalAnswer({std::nullopt, kForbiddenCode, "the application is ending"});
    if (!isOwnOrigin(committedOrigin))
      return refused(kForbiddenCode, "the main frame does not show a document of the application");
    // The relay posts the message as JSON text; an object is written as JSON here.
    const bool isText = jsc_value_is_string(value);
    if (!isText && !jsc_value_is_object(value)) return refused(kInvalidMessageCode, "the message is not an object");
    std::unique_ptr<char, decltype(&g_free)> text(isText ? jsc_value_to_string(value) : jsc_value_to_json(value, 0), &g_free);
    if (!text) {
      jsc_context_clear_exception(jsc_value_get_context(value));
      return refused(kInvalidMessageCode, "the message cannot be written as JSON (it refers to itself)");
    }
    std::string_view view(text.get());
    if (auto refusal = PageMessage::checkBeforeParsing(view)) {
      bridge->logRefusal(*refusal);
      return Bridge::refusalAnswer(*refusal);
    }
    const std::size_t bytes = view.size();
    nlohmann::json message = nlohmann::json::parse(view.begin(), view.end(), nullptr, false);
    text.reset();
    // An object's JSON is well formed, so what the parser refuses there is text that is not
    // Unicode; a text may be no JSON at all.
    if (message.is_discarded())
      return refused(kInvalidMessageCode, isText ? "the message is no JSON text of an object, or holds a lone surrogate"
                                                 : "the message holds a lone surrogate");
    if (!message.is_object()) return refused(kInvalidMessageCode, "the message is " + PageMessage::describe(message) + ", not an object");
    auto tokenField = message.find("token");
    if (tokenField == message.end()) return refused(kForbiddenCode, "\"token\" is missing");
    if (!tokenField->is_string())
      return refused(kForbiddenCode, "\"token\" is " + PageMessage::describe(*tokenField) + ", not a text");
    if (token.empty() || *tokenField != token) return refused(kForbiddenCode, "\"token\" is not the token of this document");
    message.erase(tokenField);
    auto refusal = bridge->receiveMessage(std::move(message), std::move(reply), bytes);
    return refusal ? Bridge::refusalAnswer(*refusal) : nlohmann::json(nullptr);
  }

  // Answers go into the page in as few evaluations as their size allows.
  void evaluateAnswers(const std::vector<PageAnswer>& answers) {
    std::span<const PageAnswer> all(answers);
    std::size_t start = 0, bytes = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
      bytes += all[i].json.size();
      if (bytes < kScriptBytes && i + 1 < all.size()) continue;
      adapter->evaluateJavaScript(Bridge::scriptForAnswers(all.subspan(start, i + 1 - start)), nullptr);
      start = i + 1;
      bytes = 0;
    }
  }
};

WebKitBridgeViewController::Settings WebKitBridgeViewController::Settings::forContainer(const platform::Container& container) {
  return Settings{container.resources(), container.webViewData(), container.webViewCaches(), nullptr};
}

WebKitBridgeViewController::WebKitBridgeViewController(const Settings& settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
}

std::shared_ptr<WebKitBridgeViewController> WebKitBridgeViewController::create() {
  return create(Settings::forContainer(platform::Container::shared()));
}

std::shared_ptr<WebKitBridgeViewController> WebKitBridgeViewController::create(const fs::path& resources) {
  return create(Settings{resources, {}, {}, nullptr});
}

std::shared_ptr<WebKitBridgeViewController> WebKitBridgeViewController::create(const Settings& settings) {
  std::shared_ptr<WebKitBridgeViewController> controller(new WebKitBridgeViewController(settings));
  controller->start();
  return controller;
}

void WebKitBridgeViewController::checkResources(const fs::path& resources) {
  fs::path index = resources / "public" / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec))
    throw platform::StartupError(index.string() + ": missing: the builtin bundle has no index.html");
}

namespace {

// The reply to one posted message, kept until the call it made answers: then it carries that
// answer as JSON text, or null. Let go of on main (the web view is main-only), also when the last
// holder goes elsewhere, and never returned twice.
class HeldReply {
 public:
  HeldReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~HeldReply() {
    auto release = [reply = reply_, context = context_] {
      // Unreturned, WebKit answers the page with undefined itself.
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (platform::dispatch::isMainThread()) release();
    else platform::dispatch::mainQueue().async(release);
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // Main thread only.
  void send(const std::string* answerJson) {
    if (std::exchange(sent_, true)) return;
    JSCValue* value = answerJson ? jsc_value_new_string(context_, answerJson->c_str()) : jsc_value_new_null(context_);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  bool sent_ = false;
};

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<WebKitBridgeViewController::State*>(data);
  JSCContext* context = jsc_value_get_context(value);
  auto held = std::make_shared<HeldReply>(reply, context);
  // Every message is answered once; one that could not be taken is refused with what was thrown.
  nlohmann::json answer;
  platform::atBoundary("the page message handler",
                       [&] { answer = state->receive(value, [held](const std::string* json) { held->send(json); }); },
                       [&](const std::string& text) {
                         answer = Bridge::refusalAnswer(PageMessageRefusal{std::nullopt, kExceptionCode, text});
                       });
  if (answer.is_null()) return TRUE;  // taken: the call's reply comes with its answer
  JSCValue* replyValue =
      jsc_value_new_from_json(context, answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  webkit_script_message_reply_return_value(reply, replyValue);
  g_object_unref(replyValue);
  return TRUE;
}

void handleLoadChange(WebKitWebView* view, WebKitLoadEvent event, WebKitBridgeViewController::State* state) {
  if (event == WEBKIT_LOAD_FINISHED && state->finishing && state->onBlankLoaded) {
    const char* uri = webkit_web_view_get_uri(view);
    if (uri && std::string_view(uri) == "about:blank") std::exchange(state->onBlankLoaded, nullptr)();
  }
  // Before the load's first request: the page's failures from here on are this load's.
  if (event == WEBKIT_LOAD_STARTED) state->bridge->pageFailures()->beginLoad();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  state->committedOrigin = uri ? originOf(uri) : "";
  // The old document's listeners and answers are gone with it.
  state->bridge->beginDocument();
  // Documents without a response of their own (about:blank, data:) reach the main frame without
  // the response decision; the window shows the app again instead.
  if (!state->finishing && !state->isOwnOrigin(state->committedOrigin)) {
    runtime::logError("A document outside the application replaced the page; the application's page is shown again");
    webkit_web_view_load_uri(view, (std::string(kAppOrigin) + "/").c_str());
  }
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* state = static_cast<WebKitBridgeViewController::State*>(data);
  platform::atBoundary("the web view's load handler", [&] { handleLoadChange(view, event, state); });
}

gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      WebKitBridgeViewController::State* state) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // A frame's document of the app is about to be asked for (a reload too): its request is a
    // navigation, which the scheme answers as one.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && originOf(uri) == kAppOrigin) AppSchemeHandler::expectNavigation(view, uri);
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The window shows one page; a page asking for another window gets the browser instead.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    webkit_policy_decision_ignore(decision);
    if (uri && !state->isOwnOrigin(originOf(uri))) ExternalURLOpener::open(uri);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  // Navigation decisions do not tell the main frame from an iframe; the response of the main
  // frame's document does, before anything of it is shown.
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  std::string target = uri ? uri : "";
  if (state->isOwnOrigin(originOf(target))) {
    state->renewToken();
    return FALSE;
  }
  webkit_policy_decision_ignore(decision);
  runtime::logInfo("A page outside the application opens in the default browser instead of the window");
  ExternalURLOpener::open(target);
  return TRUE;
}

// A decision that could not be made is no navigation: nothing is shown that was not judged.
gboolean onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* state = static_cast<WebKitBridgeViewController::State*>(data);
  gboolean handled = FALSE;
  platform::atBoundary("the web view's policy handler", [&] { handled = decidePolicy(view, decision, type, state); },
                       [&](const std::string&) {
                         webkit_policy_decision_ignore(decision);
                         handled = TRUE;
                       });
  return handled;
}

}  // namespace

void WebKitBridgeViewController::start() {
  State& s = *state_;
  auto config = InstanceConfiguration::fromResourceFolder(s.settings.resources);
  checkResources(s.settings.resources);
  fs::path publicFolder = s.settings.resources / "public";

  s.ownOrigins = {kAppOrigin};
  if (auto server = config.serverURL()) {
    if (auto origin = originOf(*server); !origin.empty()) s.ownOrigins.push_back(origin);
  }
  std::vector<std::string> allowList;
  for (const auto& origin : s.ownOrigins) allowList.push_back(userScriptPattern(origin));

  s.context = webContextFor(s.settings.websiteData, s.settings.websiteCache);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  s.webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", s.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_ref_sink(s.webView);
  WebKitSettings* settings = webkit_web_view_get_settings(s.webView);
  // The page's console stays the page's (the web inspector shows it): what the plugins mirror into
  // it is in the system log already, and errors on standard error, once.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // A page restored from the back-forward cache would come back with a token that is no longer
  // the current one.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  s.overlay = gtk_overlay_new();
  g_object_ref_sink(s.overlay);
  gtk_container_add(GTK_CONTAINER(s.overlay), GTK_WIDGET(s.webView));
  gtk_widget_show_all(s.overlay);

  s.adapter = std::make_shared<WebKitWebViewAdapter>(s.webView, std::move(allowList));
  s.bridge = Bridge::create(std::move(config), s.settings.launchOptions);
  s.bridge->setWebView(s.adapter);
  s.bridge->setViewController(shared_from_this());
  s.bridge->setPageChannel([state = state_.get()](const std::vector<PageAnswer>& answers) { state->evaluateAnswers(answers); });
  s.bridge->setServerBasePath(publicFolder.string());
  std::string mediaBase;  // the media server's base URL; empty without one
  try {
    const std::string mediaToken = randomToken();
    s.bridge->pageFailures()->keepOut(mediaToken);
    s.mediaServer = std::make_unique<MediaServer>(
        [weakBridge = std::weak_ptr<Bridge>(s.bridge)] {
          auto bridge = weakBridge.lock();
          return bridge ? std::optional<fs::path>(bridge->serverBasePath()) : std::nullopt;
        },
        mediaToken, MediaServer::Limits{},
        [failures = std::weak_ptr<PageFailures>(s.bridge->pageFailures())](const std::string& appURL, bool neither) {
          if (auto held = failures.lock()) held->missingMedia(appURL, neither);
        });
    mediaBase = s.mediaServer->baseURL();
    s.adapter->setMediaScript(mediaScriptFor(mediaBase, publicFolder, s.ownOrigins));
  } catch (const std::system_error& e) {
    // The page still works; only its own audio and video do not play.
    runtime::logError(std::string("The page's audio and video cannot be served: ") + e.what());
  }
  // Another bundle serves other files under the same URLs: what the web view holds of the last one
  // (a stylesheet, a script) must not stand in for them, and its media have URLs of their own. The
  // switch and the reload after it run on main, so the cache is empty and the media script the
  // new folder's before the new page asks for anything.
  // Held weakly: the context must end with the web view at the exit, whatever holds the bridge.
  std::shared_ptr<GWeakRef> weakContext(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weakContext.get(), s.context);
  s.bridge->setServerBasePathListener([weakContext, weakAdapter = std::weak_ptr<WebKitWebViewAdapter>(s.adapter),
                                       mediaBase, ownOrigins = s.ownOrigins](const std::string& path) {
    auto renew = [weakContext, weakAdapter, mediaBase, ownOrigins, path] {
      if (auto* context = static_cast<WebKitWebContext*>(g_weak_ref_get(weakContext.get()))) {
        webkit_web_context_clear_cache(context);
        g_object_unref(context);
      }
      if (auto adapter = weakAdapter.lock(); adapter && !mediaBase.empty())
        adapter->setMediaScript(mediaScriptFor(mediaBase, path, ownOrigins));
    };
    if (platform::dispatch::isMainThread()) renew();
    else platform::dispatch::mainQueue().async(renew);
  });
  AppSchemeHandler::serve(s.webView, s.bridge);

  g_signal_connect(content, "script-message-with-reply-received::halvio", G_CALLBACK(onScriptMessage), state_.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, kBridgeWorld);
  g_signal_connect(s.webView, "load-changed", G_CALLBACK(onLoadChanged), state_.get());
  g_signal_connect(s.webView, "decide-policy", G_CALLBACK(onDecidePolicy), state_.get());

  s.bridge->registerPlugin(std::make_shared<SplashScreenPlugin>());
  for (auto& plugin : PluginRegistry::shared().makePlugins())
    if (!s.bridge->plugin(plugin->jsName())) s.bridge->registerPlugin(plugin);

  s.renewToken();
  s.bridge->warnAboutUnknownConfigurationKeys();
  s.bridge->loadPlugins();
  s.adapter->loadURL(std::string(kAppOrigin) + "/");
}

WebKitBridgeViewController::~WebKitBridgeViewController() {
  State& s = *state_;
  g_cancellable_cancel(s.cancellable);
  // Its connection threads reach the bridge: they end before the bridge goes, so that the bridge's
  // last hold is never one of theirs.
  s.mediaServer.reset();
  if (s.finish) s.finish->cancel();
  s.onBlankLoaded = nullptr;
  s.presenter.reset();
  s.releaseWebContent();
  if (s.bridge) s.bridge->setPageChannel(nullptr);  // the channel reaches into this state
  s.bridge.reset();
  s.adapter.reset();
  if (s.overlay) g_object_unref(s.overlay);
  g_object_unref(s.cancellable);
}

std::shared_ptr<Bridge> WebKitBridgeViewController::bridge() const { return state_->bridge; }
std::shared_ptr<WebView> WebKitBridgeViewController::webView() const { return state_->adapter; }

void WebKitBridgeViewController::setServerBasePathWithPath(const std::string& path) {
  state_->bridge->setServerBasePath(path);
  state_->adapter->loadURL(std::string(kAppOrigin) + "/");
}

std::shared_ptr<platform::ui::Presenter> WebKitBridgeViewController::presenter() const {
  if (!state_->presenter) state_->presenter = std::make_shared<platform::ui::gtk::GtkPresenter>(state_->overlay);
  return state_->presenter;
}

GtkWidget* WebKitBridgeViewController::view() const { return state_->overlay; }
WebKitWebView* WebKitBridgeViewController::webKitView() const { return state_->webView; }

void WebKitBridgeViewController::addOverlay(GtkWidget* widget) {
  gtk_overlay_add_overlay(GTK_OVERLAY(state_->overlay), widget);
  gtk_widget_show_all(widget);
}

void WebKitBridgeViewController::removeOverlay(GtkWidget* widget) {
  gtk_container_remove(GTK_CONTAINER(state_->overlay), widget);
}

fs::path WebKitBridgeViewController::serverBasePath() const { return state_->bridge->serverBasePath(); }

}  // namespace runtime::webkit

namespace runtime::webkit {

namespace {

// The web view's helper processes still running, as pid descriptors. WebKitGTK does not name them:
// they are this process's children whose command name starts with "WebKit".
std::vector<int> openHelperProcesses() {
  std::vector<int> descriptors;
  const std::string self = std::to_string(getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // "pid (comm) state ppid ...", where comm may hold spaces and parentheses.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    rest >> state >> parent;
    if (parent != self || state == "Z" || stat.compare(open + 1, 6, "WebKit") != 0) continue;
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(name), 0));
    if (descriptor >= 0) descriptors.push_back(descriptor);
  }
  return descriptors;
}

// The page's storage writes go from its web process to the network process; a request for the
// names of the page's IndexedDB databases goes the same way, to the same queue, and is answered
// only after every write the page made before it. It runs in a script world of the shell's own, so
// nothing the page's scripts changed can take its place. A page that has no IndexedDB, or may not
// use it, has nothing to wait for.
constexpr const char* kStorageBarrier =
    "if (typeof indexedDB !== 'undefined' && indexedDB.databases) await indexedDB.databases();";
constexpr const char* kExitWorld = "halvio-exit";

// Ends the finish once every helper process has ended.
void awaitHelpers(const std::shared_ptr<Finish>& finish, std::vector<int> helpers) {
  if (helpers.empty()) return (*finish)();
  struct Watch {
    std::shared_ptr<Finish> finish;
    int descriptor;
    guint source = 0;
  };
  for (int descriptor : helpers) {
    auto* watch = new Watch{finish, descriptor};
    watch->source = g_unix_fd_add_full(
        G_PRIORITY_DEFAULT, descriptor, G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
          auto& watch = *static_cast<Watch*>(data);
          Finish& finish = *watch.finish;
          std::erase(finish.helperWatches, watch.source);
          if (finish.helperWatches.empty()) platform::atBoundary("the end of the web content", [&] { finish(); });
          return G_SOURCE_REMOVE;
        },
        watch,
        [](gpointer data) {
          std::unique_ptr<Watch> watch(static_cast<Watch*>(data));
          close(watch->descriptor);
        });
    finish->helperWatches.push_back(watch->source);
  }
}

}  // namespace

void WebKitBridgeViewController::finishWebContent(std::chrono::milliseconds timeout, std::function<void()> done) {
  State& s = *state_;
  auto finish = std::make_shared<Finish>();
  s.finish = finish;
  finish->done = std::move(done);
  finish->deadline = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto& finish = **static_cast<std::shared_ptr<Finish>*>(data);
        finish.deadline = 0;
        runtime::logError("The web view did not finish writing the page's storage in time");
        platform::atBoundary("the end of the web content", [&] { finish(); });
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Finish>(finish), [](gpointer data) { delete static_cast<std::shared_ptr<Finish>*>(data); });

  // The network process takes the page's storage writes from the web process, over a connection
  // of their own that nothing this process sends is ordered with. So the page's web process itself
  // is asked first for a round trip that comes after them (kStorageBarrier): once it is answered,
  // every write the page made before the exit began is in the network process. The page then goes,
  // so its last handlers run, and the website data manager is asked, over this process's own
  // connection, for what it holds. The storage is written to disk only when the network process
  // closes it, as it does on its own when the web view, its context and so its data manager are
  // gone; then it ends, and so does the web process. Once both have, what the network process took
  // is on disk. A helper that a signal to the whole process group could have ended early has it
  // blocked (platform::dispatch::holdTerminationSignals).
  s.finishing = true;
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(s.context);
  // A step reaches the state only while the finish still waits: the deadline ends the wait, and
  // so does the controller when it goes (it cancels the finish and WebKit's calls), so a late
  // answer never touches a state that is gone.
  struct Step {
    std::shared_ptr<Finish> finish;
    State* state;
  };
  State* state = &s;
  s.onBlankLoaded = [finish, manager, state] {
    webkit_website_data_manager_fetch(
        manager, static_cast<WebKitWebsiteDataTypes>(WEBKIT_WEBSITE_DATA_LOCAL_STORAGE | WEBKIT_WEBSITE_DATA_INDEXEDDB_DATABASES),
        state->cancellable,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Step> step(static_cast<Step*>(data));
          GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, nullptr);
          g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
          if (!step->finish->done) return;  // the deadline came first, or the controller went
          // Steps that cannot be taken end the web content at once: the exit goes on.
          platform::atBoundary("the end of the web content",
                               [&] {
                                 auto helpers = openHelperProcesses();
                                 step->state->releaseWebContent();
                                 awaitHelpers(step->finish, std::move(helpers));
                               },
                               [&](const std::string&) { (*step->finish)(); });
        },
        new Step{finish, state});
  };
  webkit_web_view_call_async_javascript_function(
      s.webView, kStorageBarrier, -1, nullptr, kExitWorld, nullptr, s.cancellable,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Step> step(static_cast<Step*>(data));
        // A round trip that failed (the page's IndexedDB refused it) still goes on to the next step.
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        if (!step->finish->done) return;  // the deadline came first, or the controller went
        webkit_web_view_load_uri(WEBKIT_WEB_VIEW(source), "about:blank");
      },
      new Step{finish, state});
}

}  // namespace runtime::webkit
