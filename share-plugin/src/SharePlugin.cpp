/*
 * Turns a page's share call into items for the share sheet and settles the call from the sheet's
 * outcome. share() reads the options, and parsesAsURL and mayOpen sort each URI into openable URL,
 * plain text or dropped. What remains is queued to main, where presentShareSheet looks for a
 * window that is still there and idle, and finishShare later maps the outcome to one answer. The
 * queued work holds the call itself but the plugin only weakly, so a call can still be answered
 * once its plugin has gone.
 */
#include "share/SharePlugin.h"

#include <runtime/Bridge.h>
#include <runtime/BridgeViewController.h>
#include <runtime/PluginRegistry.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/Paths.h>
#include <platform/ui/Presenter.h>

#include <glib.h>

#include <algorithm>
#include <string_view>

namespace share {
using nlohmann::json;
using platform::ui::ShareItem;

namespace {

const runtime::PluginRegistration registration("Share", [] { return std::make_shared<SharePlugin>(); });

}  // namespace

bool parsesAsURL(const std::string& text) {
  // GLib's check wants a scheme and well-formed escapes but lets through what a URI never holds
  // raw: spaces, controls, non-ASCII bytes and the excluded characters.
  static constexpr std::string_view kExcluded = "\"<>\\^`{|}";
  bool plain = std::none_of(text.begin(), text.end(), [](unsigned char c) {
    return c <= 0x20 || c >= 0x7f || kExcluded.find(static_cast<char>(c)) != std::string_view::npos;
  });
  return plain && g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::optional<OpenableFiles> OpenableFiles::ofSharedContainer() {
  if (!platform::Container::isConfigured()) return std::nullopt;
  const auto& container = platform::Container::shared();
  return OpenableFiles{container.root(), container.enginePlaces()};
}

bool mayOpen(const std::string& uri, const std::optional<OpenableFiles>& files) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  // A URI with no scheme gives null, which becomes an empty name that matches none of the schemes
  // below and so ends in false.
  const std::string name = scheme ? scheme : "";
  g_free(scheme);
  if (g_ascii_strcasecmp(name.c_str(), "http") == 0 || g_ascii_strcasecmp(name.c_str(), "https") == 0) {
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
    const bool hasHost = parsed && g_uri_get_host(parsed) && *g_uri_get_host(parsed);
    if (parsed) g_uri_unref(parsed);
    return hasHost;
  }
  // Web URLs have returned by now, so a missing container bars file URLs but not http ones.
  if (g_ascii_strcasecmp(name.c_str(), "file") != 0 || !files) return false;
  char* host = nullptr;
  // This decodes percent escapes, so "%2e%2e" is already ".." when the path is normalised below. A
  // URI it can't convert gives null, hence an empty path and a refusal.
  char* local = g_filename_from_uri(uri.c_str(), &host, nullptr);
  const bool remote = host && g_ascii_strcasecmp(host, "localhost") != 0;
  const std::string path = local ? local : "";
  g_free(local);
  g_free(host);
  if (remote || path.empty() || path.front() != '/') return false;
  const std::filesystem::path normal = std::filesystem::path(path).lexically_normal();
  const auto real = platform::paths::realLocation(normal);
  // The root is resolved too, so that a root reached through a link is compared in the same form
  // as the resolved file. If it can't be resolved, it is used as given.
  const auto realRoot = platform::paths::realLocation(files->root).value_or(files->root);
  return real && platform::paths::isWithin(files->root, normal) && platform::paths::isWithin(realRoot, *real) &&
         !files->engine.holds(normal);
}

runtime::Plugin::MethodTable SharePlugin::methodTable() const {
  return {method("canShare", &SharePlugin::canShare), method("share", &SharePlugin::share)};
}

void SharePlugin::canShare(const CallPtr& call) { call->resolve({{"value", true}}); }

void SharePlugin::share(const CallPtr& call) {
  platform::ui::ShareRequest request;
  // Asked once per call, so every URI of one share is judged against the same container. An empty
  // provider is tested for because calling one would throw.
  const auto files = files_ ? files_() : std::nullopt;
  auto addURI = [&](const std::string& uri) {
    if (!parsesAsURL(uri)) return;
    request.items.push_back({mayOpen(uri, files) ? ShareItem::Kind::Url : ShareItem::Kind::Text, uri});
  };
  if (auto text = call->getString("text")) request.items.push_back({ShareItem::Kind::Text, *text});
  if (auto url = call->getString("url")) addURI(*url);
  request.subject = call->getString("title");
  if (auto list = call->getArray("files"))
    for (const auto& file : *list)
      if (file.is_string()) addURI(file.get<std::string>());
  // The title is not an item, so a call with a title alone ends here, before main is involved.
  if (request.items.empty()) {
    call->reject(kNoItemsMessage);
    return;
  }
  std::weak_ptr<Plugin> weak = weak_from_this();
  // `mutable` lets the request be moved out of the capture rather than copied.
  platform::dispatch::mainQueue().async([weak, request = std::move(request), call]() mutable {
    runtime::answerAtBoundary(call, [&] { presentShareSheet(weak, std::move(request), call); });
  });
}

void SharePlugin::presentShareSheet(std::weak_ptr<Plugin> plugin, platform::ui::ShareRequest request, CallPtr call) {
  // The lock keeps the plugin alive until this method returns. Each later step yields null when
  // the one before it did, so one test of the presenter covers a lost plugin, bridge, controller
  // or presenter.
  auto self = plugin.lock();
  auto bridge = self ? self->bridge() : nullptr;
  auto controller = bridge ? bridge->viewController() : nullptr;
  auto presenter = controller ? controller->presenter() : nullptr;
  if (!presenter) {
    call->reject(kNoWindowMessage);
    return;
  }
  // Tested in the same main-queue task that shows the sheet, so no other task on main can put up a
  // sheet in between.
  if (presenter->isPresenting()) {
    call->reject(kBusyMessage);
    return;
  }
  self->setCenteredPopover();
  presenter->presentShareSheet(std::move(request),
                               [call](const platform::ui::ShareOutcome& outcome) { finishShare(call, outcome); });
}

void SharePlugin::finishShare(const CallPtr& call, const platform::ui::ShareOutcome& outcome) {
  // The error is looked at first, so an outcome that carries one rejects even if it is also marked
  // completed. A dismissal is what has neither.
  if (outcome.error) call->reject(kErrorMessage, std::nullopt, outcome.error);
  else if (outcome.completed) call->resolve({{"activityType", outcome.activityType.value_or("")}});
  else call->reject(kCanceledMessage);
}

}  // namespace share
