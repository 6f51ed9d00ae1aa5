#include "runtime/webkit/WebKitBridgeViewController.h"

#include "runtime/Bridge.h"
#include "runtime/PluginRegistry.h"
#include "runtime/RuntimeLog.h"
#include "runtime/webkit/AppScheme.h"
#include "runtime/webkit/SplashScreenPlugin.h"

#include <platform/Container.h>
#include <platform/ui/gtk/GtkPresenter.h>
#include <platform/StartupError.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <mutex>
#include <random>

namespace runtime::webkit {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMessageHandler = "halvio";

// Which controller serves the requests of a web view; the scheme is registered once per context.
std::mutex& viewsMutex() {
  static std::mutex m;
  return m;
}
std::map<WebKitWebView*, std::weak_ptr<Bridge>>& bridgesByView() {
  static std::map<WebKitWebView*, std::weak_ptr<Bridge>> map;
  return map;
}

std::shared_ptr<Bridge> bridgeFor(WebKitWebView* view) {
  std::lock_guard lock(viewsMutex());
  auto it = bridgesByView().find(view);
  return it == bridgesByView().end() ? nullptr : it->second.lock();
}

void finishNotFound(WebKitURISchemeRequest* request) {
  static const char kBody[] = "Not Found";
  GInputStream* body = g_memory_input_stream_new_from_data(kBody, sizeof kBody - 1, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, sizeof kBody - 1);
  webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

void serveAppScheme(WebKitURISchemeRequest* request, gpointer) {
  auto bridge = bridgeFor(webkit_uri_scheme_request_get_web_view(request));
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<fs::path> file;
  if (bridge && path) file = resolveRequestPath(bridge->serverBasePath(), path);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    finishNotFound(request);
    return;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (!stream) {
    finishNotFound(request);
    return;
  }
  auto size = fs::file_size(*file, ec);
  // The stream is read as the page consumes it, so large files never sit in memory whole.
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), ec ? -1 : static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mimeTypeFor(*file).c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void registerAppScheme(WebKitWebContext* context) {
  static std::once_flag once;
  std::call_once(once, [context] {
    webkit_web_context_register_uri_scheme(context, kAppScheme, serveAppScheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
  });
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

class WebKitWebViewAdapter : public WebView {
 public:
  explicit WebKitWebViewAdapter(WebKitWebView* view) : view_(WEBKIT_WEB_VIEW(g_object_ref(view))) {}
  ~WebKitWebViewAdapter() override { g_object_unref(view_); }

  void loadURL(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }
  std::string url() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }
  void reload() override { webkit_web_view_reload(view_); }
  void addUserScript(const std::string& source) override {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view_), script);
    webkit_user_script_unref(script);
  }
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) override {
    auto* heldCompletion = completion ? new JavaScriptCompletion(std::move(completion)) : nullptr;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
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
          if (done && *done) (*done)(out);
        },
        heldCompletion);
  }

 private:
  WebKitWebView* view_;
};

}  // namespace

struct WebKitBridgeViewController::State {
  fs::path resources;
  std::string token = randomToken();
  GtkWidget* overlay = nullptr;
  WebKitWebView* webView = nullptr;
  std::shared_ptr<WebKitWebViewAdapter> adapter;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<platform::ui::gtk::GtkPresenter> presenter;
};

WebKitBridgeViewController::WebKitBridgeViewController(const fs::path& resources)
    : state_(std::make_unique<State>()) {
  state_->resources = resources;
}

std::shared_ptr<WebKitBridgeViewController> WebKitBridgeViewController::create() {
  return create(platform::Container::shared().resources());
}

std::shared_ptr<WebKitBridgeViewController> WebKitBridgeViewController::create(const fs::path& resources) {
  std::shared_ptr<WebKitBridgeViewController> controller(new WebKitBridgeViewController(resources));
  controller->start();
  return controller;
}

void WebKitBridgeViewController::checkResources(const fs::path& resources) {
  fs::path index = resources / "public" / "index.html";
  std::error_code ec;
  if (!fs::is_regular_file(index, ec))
    throw platform::StartupError(index.string() + ": missing: the builtin bundle has no index.html");
}

void WebKitBridgeViewController::start() {
  State& s = *state_;
  auto config = InstanceConfiguration::fromResourceFolder(s.resources);
  checkResources(s.resources);
  fs::path publicFolder = s.resources / "public";

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  s.webView = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
  g_object_unref(content);
  g_object_ref_sink(s.webView);
  registerAppScheme(webkit_web_view_get_context(s.webView));
  WebKitSettings* settings = webkit_web_view_get_settings(s.webView);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);

  s.overlay = gtk_overlay_new();
  g_object_ref_sink(s.overlay);
  gtk_container_add(GTK_CONTAINER(s.overlay), GTK_WIDGET(s.webView));
  gtk_widget_show_all(s.overlay);

  s.adapter = std::make_shared<WebKitWebViewAdapter>(s.webView);
  s.bridge = Bridge::create(std::move(config));
  s.bridge->setWebView(s.adapter);
  s.bridge->setViewController(shared_from_this());
  std::weak_ptr<WebKitWebViewAdapter> weakView = s.adapter;
  s.bridge->setPageChannel([weakView](const std::string& message) {
    if (auto view = weakView.lock()) view->evaluateJavaScript(Bridge::scriptForAnswer(message), nullptr);
  });
  s.bridge->setServerBasePath(publicFolder.string());
  {
    std::lock_guard lock(viewsMutex());
    bridgesByView()[s.webView] = s.bridge;
  }

  // Only the page of the app scheme, in the main frame, may call plugins: the bridge script of
  // the main frame carries a per-process token that frames of other origins cannot read.
  g_signal_connect(content, "script-message-received::halvio",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     auto* state = static_cast<State*>(data);
                     const char* uri = webkit_web_view_get_uri(state->webView);
                     if (!uri || !g_str_has_prefix(uri, (std::string(kAppOrigin) + "/").c_str())) {
                       runtime::logError("Dropped a bridge message from a page outside the app scheme");
                       return;
                     }
                     nlohmann::json message = toJson(webkit_javascript_result_get_js_value(result));
                     if (!message.is_object() || message.value("token", "") != state->token) {
                       runtime::logError("Dropped a bridge message without the page's token");
                       return;
                     }
                     message.erase("token");
                     state->bridge->handleMessage(message);
                   }),
                   state_.get());
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
  g_signal_connect(s.webView, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<State*>(data)->bridge->resetListeners();
                   }),
                   state_.get());

  s.bridge->registerPlugin(std::make_shared<SplashScreenPlugin>());
  for (auto& plugin : PluginRegistry::shared().makePlugins())
    if (!s.bridge->plugin(plugin->jsName())) s.bridge->registerPlugin(plugin);

  s.adapter->addUserScript("window.HalvioBridgeToken = \"" + s.token + "\";\n" + s.bridge->pluginHeadersScript());
  s.adapter->addUserScript(bridgeScript());
  s.bridge->loadPlugins();
  s.adapter->loadURL(std::string(kAppOrigin) + "/");
}

WebKitBridgeViewController::~WebKitBridgeViewController() {
  State& s = *state_;
  s.presenter.reset();
  if (s.webView) {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(s.webView), state_.get());
    g_signal_handlers_disconnect_by_data(s.webView, state_.get());
    std::lock_guard lock(viewsMutex());
    bridgesByView().erase(s.webView);
  }
  s.bridge.reset();
  s.adapter.reset();
  if (s.overlay) g_object_unref(s.overlay);
  if (s.webView) g_object_unref(s.webView);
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
