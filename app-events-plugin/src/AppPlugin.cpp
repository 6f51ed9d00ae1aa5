/*
 * Connects the page's "App" plugin to the application: queries are answered from an injectable
 * AppEnvironment, and notifications are passed on as page events. The registration makes the
 * plugin, load() subscribes it to the center, and the destructor takes those subscriptions back.
 * URL opens and universal links share one handler, while the four window-state notices go through
 * a common lambda on the main queue. Missing environment functions or entries lead to empty, null
 * or rejected answers.
 */
#include "appevents/AppPlugin.h"

#include <runtime/PluginRegistry.h>
#include <runtime/SceneDelegateProxy.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>

#include <glib.h>

#include <algorithm>

namespace appevents {
namespace notes = platform::notifications;
using nlohmann::json;

namespace {

// The factory has to return a shared_ptr, because load() calls shared_from_this().
const runtime::PluginRegistration registration("App", [] { return std::make_shared<AppPlugin>(); });

bool isURL(const std::string& text) { return g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr); }

}  // namespace

AppEnvironment AppEnvironment::standard() {
  return {
      []() -> std::optional<json> {
        // Checked on every query, so a container configured after the plugin was made is still
        // picked up.
        if (!platform::Container::isConfigured()) return std::nullopt;
        return platform::Container::shared().info().raw;
      },
      [] {
        std::vector<std::string> names;
        // The array ends with a null pointer and belongs to GLib, so the names are copied and
        // nothing is freed.
        for (const gchar* const* name = g_get_language_names(); *name; ++name) names.emplace_back(*name);
        return languageTags(names);
      },
      [] { return ApplicationStateTracker::shared().state(); },
  };
}

std::vector<std::string> languageTags(const std::vector<std::string>& localeNames) {
  std::vector<std::string> tags;
  for (const auto& name : localeNames) {
    // Without a "." or "@" the search gives npos and substr keeps the whole name. "pt_BR.UTF-8"
    // and "pt_BR" both become "pt-BR", and the second is dropped below, which keeps the order of
    // preference.
    std::string tag = name.substr(0, name.find_first_of(".@"));
    if (tag.empty() || tag == "C" || tag == "POSIX") continue;
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  return tags;
}

// The center is held by reference and used again in the destructor, so it must outlive the plugin.
AppPlugin::AppPlugin(AppEnvironment environment, platform::NotificationCenter& center)
    : Plugin("AppPlugin", "App"), environment_(std::move(environment)), center_(center) {}

AppPlugin::~AppPlugin() {
  for (auto token : urlObservers_) center_.removeObserver(token);
  for (auto token : observers_) center_.removeObserver(token);
}

runtime::Plugin::MethodTable AppPlugin::methodTable() const {
  return {
      method("exitApp", &AppPlugin::exitApp),
      method("getInfo", &AppPlugin::getInfo),
      method("getAppLanguage", &AppPlugin::getAppLanguage),
      method("getLaunchUrl", &AppPlugin::getLaunchUrl),
      method("getState", &AppPlugin::getState),
      method("minimizeApp", &AppPlugin::minimizeApp),
      method("toggleBackButtonHandler", &AppPlugin::toggleBackButtonHandler),
  };
}

void AppPlugin::load() {
  auto self = std::static_pointer_cast<AppPlugin>(shared_from_this());
  urlObservers_.push_back(center_.addObserver(notes::kHalvioOpenURL, self, &AppPlugin::handleUrlOpened));
  urlObservers_.push_back(center_.addObserver(notes::kHalvioOpenUniversalLink, self, &AppPlugin::handleUniversalLink));

  // A strong pointer in these callbacks would let the center keep the plugin alive, and the
  // destructor that removes them would never run.
  std::weak_ptr<AppPlugin> weak = self;
  // An empty isActive means the event carries an empty object. The event name is captured as a
  // bare pointer, so callers must pass string literals or other text that outlives the observer.
  auto observe = [&](const char* name, const char* event, std::optional<bool> isActive) {
    observers_.push_back(center_.addObserver(
        name,
        [weak, event, isActive](const platform::Notification&) {
          auto plugin = weak.lock();
          if (!plugin) return;
          plugin->notifyListeners(event, isActive ? json{{"isActive", *isActive}} : json::object());
        },
        /*onMainQueue=*/true));
  };
  observe(notes::kDidBecomeActive, "appStateChange", true);
  observe(notes::kWillResignActive, "appStateChange", false);
  observe(notes::kDidEnterBackground, "pause", std::nullopt);
  observe(notes::kWillEnterForeground, "resume", std::nullopt);
}

json AppPlugin::appUrlOpenPayload(const json& object) {
  auto url = object.find("url");
  if (url == object.end() || !url->is_string() || !isURL(url->get<std::string>())) return json::object();
  auto found = object.find("options");
  // Options that are absent or not an object count as empty, so both option fields are still
  // present in the payload, as "".
  const json options = found != object.end() && found->is_object() ? *found : json::object();
  auto text = [&](const char* key) {
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {{"url", url->get<std::string>()},
          {"iosSourceApplication", text(kOpenURLOptionsSourceApplicationKey)},
          {"iosOpenInPlace", text(kOpenURLOptionsOpenInPlaceKey)}};
}

void AppPlugin::handleUrlOpened(const platform::Notification& notification) {
  if (!notification.object.is_object()) return;
  notifyListeners("appUrlOpen", appUrlOpenPayload(notification.object), /*retainUntilConsumed=*/true);
}

void AppPlugin::handleUniversalLink(const platform::Notification& notification) { handleUrlOpened(notification); }

void AppPlugin::exitApp(const CallPtr& call) { call->unimplemented(); }
void AppPlugin::minimizeApp(const CallPtr& call) { call->unimplemented(); }
void AppPlugin::toggleBackButtonHandler(const CallPtr& call) { call->unimplemented(); }

void AppPlugin::getInfo(const CallPtr& call) {
  // An unset std::function throws when called, so it is tested first and treated like a missing
  // dictionary.
  auto info = environment_.infoDictionary ? environment_.infoDictionary() : std::nullopt;
  if (!info || !info->is_object()) {
    call->reject("Unable to get App Info");
    return;
  }
  auto text = [&](const char* key) {
    auto it = info->find(key);
    return it != info->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  call->resolve({{"name", text("CFBundleDisplayName")},
                 {"id", text("CFBundleIdentifier")},
                 {"build", text("CFBundleVersion")},
                 {"version", text("CFBundleShortVersionString")}});
}

void AppPlugin::getAppLanguage(const CallPtr& call) {
  auto languages = environment_.preferredLocalizations ? environment_.preferredLocalizations()
                                                       : std::vector<std::string>{};
  call->resolve({{"value", languages.empty() ? json(nullptr) : json(languages.front())}});
}

void AppPlugin::getLaunchUrl(const CallPtr& call) {
  if (auto url = runtime::ApplicationDelegateProxy::shared().lastURL()) call->resolve({{"url", *url}});
  else call->resolve();
}

void AppPlugin::getState(const CallPtr& call) {
  // The task copies the call and the state function instead of capturing this, so it can still
  // answer if the plugin is gone by the time it runs. The state is read then, not when the page
  // asked; an unset function gives false.
  platform::dispatch::mainQueue().async([call, state = environment_.applicationState] {
    call->resolve({{"isActive", state && state() == ApplicationState::Active}});
  });
}

}  // namespace appevents
