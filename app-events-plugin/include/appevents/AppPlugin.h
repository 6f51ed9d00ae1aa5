// "App": the application's identity, state, launch URL and language, and its lifecycle and
// URL-open events.
//
// Methods (all promises, none reads an option):
//   "getInfo"        {name, id, build, version} from Info.json ("CFBundleDisplayName",
//                    "CFBundleIdentifier", "CFBundleVersion", "CFBundleShortVersionString"; ""
//                    for a missing or non-text entry); rejects "Unable to get App Info" without one
//   "getAppLanguage" {value: the first preferred language, or null}
//   "getLaunchUrl"   {url} when the application was opened with one, else nothing
//   "getState"       {isActive}, answered from the main queue
//   "exitApp", "minimizeApp", "toggleBackButtonHandler": unimplemented on this platform
// Events: "appStateChange" {isActive}, "pause", "resume" (from the window's state, on main) and
// "appUrlOpen" {url, iosSourceApplication, iosOpenInPlace} (every URL open and universal link;
// retained until a listener takes it).
//
// Observers are registered in load and removed when the plugin goes.
#pragma once

#include "appevents/ApplicationStateTracker.h"

#include <runtime/Plugin.h>

#include <platform/NotificationCenter.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace appevents {

// Keys of an open-URL context's options: the application that asked to open the URL, and
// whether the file is to be opened where it is.
inline constexpr const char* kOpenURLOptionsSourceApplicationKey = "sourceApplication";
inline constexpr const char* kOpenURLOptionsOpenInPlaceKey = "openInPlace";

// Where the plugin reads the application's facts; standard() reads the real ones, tests pass
// their own.
struct AppEnvironment {
  // The information dictionary (Info.json), or none.
  std::function<std::optional<nlohmann::json>()> infoDictionary;
  // Language tags, most preferred first ("fr-CA", "fr", ...).
  std::function<std::vector<std::string>()> preferredLocalizations;
  std::function<ApplicationState()> applicationState;

  // Info.json of the shared container (none before it is configured), the user's languages from
  // the environment (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), and the shared state tracker.
  static AppEnvironment standard();
};

// Locale names as the C library spells them ("pt_BR.UTF-8", "sr_RS@latin") turned into language
// tags ("pt-BR", "sr-RS"), in order, without repeats; "C" and "POSIX" are no language.
std::vector<std::string> languageTags(const std::vector<std::string>& localeNames);

class AppPlugin : public runtime::Plugin {
 public:
  explicit AppPlugin(AppEnvironment environment = AppEnvironment::standard(),
                     platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter());
  ~AppPlugin() override;

  void load() override;

  // The "appUrlOpen" data for a URL notification's object; empty without a usable "url".
  static nlohmann::json appUrlOpenPayload(const nlohmann::json& object);

 protected:
  MethodTable methodTable() const override;

 private:
  void handleUrlOpened(const platform::Notification& notification);
  void handleUniversalLink(const platform::Notification& notification);

  void exitApp(const CallPtr& call);
  void getInfo(const CallPtr& call);
  void getAppLanguage(const CallPtr& call);
  void getLaunchUrl(const CallPtr& call);
  void getState(const CallPtr& call);
  void minimizeApp(const CallPtr& call);
  void toggleBackButtonHandler(const CallPtr& call);

  const AppEnvironment environment_;
  platform::NotificationCenter& center_;
  // Written in load only, read at release.
  std::vector<platform::NotificationCenter::Token> urlObservers_;
  std::vector<platform::NotificationCenter::Token> observers_;
};

}  // namespace appevents
