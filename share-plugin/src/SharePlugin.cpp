#include "share/SharePlugin.h"

#include <runtime/Bridge.h>
#include <runtime/BridgeViewController.h>
#include <runtime/PluginRegistry.h>

#include <platform/Dispatch.h>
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

runtime::Plugin::MethodTable SharePlugin::methodTable() const {
  return {method("canShare", &SharePlugin::canShare), method("share", &SharePlugin::share)};
}

void SharePlugin::canShare(const CallPtr& call) { call->resolve({{"value", true}}); }

void SharePlugin::share(const CallPtr& call) {
  platform::ui::ShareRequest request;
  if (auto text = call->getString("text")) request.items.push_back({ShareItem::Kind::Text, *text});
  if (auto url = call->getString("url"); url && parsesAsURL(*url)) request.items.push_back({ShareItem::Kind::Url, *url});
  request.subject = call->getString("title");
  if (auto files = call->getArray("files"))
    for (const auto& file : *files)
      if (file.is_string() && parsesAsURL(file.get<std::string>()))
        request.items.push_back({ShareItem::Kind::Url, file.get<std::string>()});
  if (request.items.empty()) {
    call->reject(kNoItemsMessage);
    return;
  }
  std::weak_ptr<Plugin> weak = weak_from_this();
  platform::dispatch::mainQueue().async([weak, request = std::move(request), call]() mutable {
    runtime::answerAtBoundary(call, [&] { presentShareSheet(weak, std::move(request), call); });
  });
}

void SharePlugin::presentShareSheet(std::weak_ptr<Plugin> plugin, platform::ui::ShareRequest request, CallPtr call) {
  auto self = plugin.lock();
  auto bridge = self ? self->bridge() : nullptr;
  auto controller = bridge ? bridge->viewController() : nullptr;
  auto presenter = controller ? controller->presenter() : nullptr;
  if (!presenter) {
    call->reject(kNoWindowMessage);
    return;
  }
  if (presenter->isPresenting()) {
    call->reject(kBusyMessage);
    return;
  }
  self->setCenteredPopover();
  presenter->presentShareSheet(std::move(request),
                               [call](const platform::ui::ShareOutcome& outcome) { finishShare(call, outcome); });
}

void SharePlugin::finishShare(const CallPtr& call, const platform::ui::ShareOutcome& outcome) {
  if (outcome.error) call->reject(kErrorMessage, std::nullopt, outcome.error);
  else if (outcome.completed) call->resolve({{"activityType", outcome.activityType.value_or("")}});
  else call->reject(kCanceledMessage);
}

}  // namespace share
