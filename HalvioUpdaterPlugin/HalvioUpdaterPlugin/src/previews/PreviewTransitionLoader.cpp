#include "updater/plugin/previews/PreviewTransitionLoader.h"

#include <runtime/BridgeViewController.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

PreviewTransitionLoader::~PreviewTransitionLoader() {
  timeoutTimer_.cancel();
  clearTimer_.cancel();
  // The plugin goes on whichever thread let go of it last; the window it covers may be held by
  // nothing else by then.
  dispatch::releaseOnMain(std::move(presenter_));
}

std::shared_ptr<platform::ui::Presenter> PreviewTransitionLoader::rootPresenter() const {
  auto bridge = context_.bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  return controller ? controller->presenter() : nullptr;
}

bool PreviewTransitionLoader::isRequested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

void PreviewTransitionLoader::setCountedHookForTesting(std::function<void(bool)> hook) {
  countedHook_.set(std::move(hook));
}

void PreviewTransitionLoader::counted(bool show) { countedHook_.call(show); }

void PreviewTransitionLoader::showPreviewTransitionLoader(const std::string& reason) {
  std::uint64_t call = 0;
  {
    // Counted and wished in one hold: a hide on another thread sees both or neither.
    std::lock_guard lock(mutex_);
    call = ++calls_;
    requested_ = true;
  }
  counted(true);
  dispatch::onMain(context_.whileAlive([this, reason, call] { presentPreviewTransitionLoader(reason, call); }));
}

void PreviewTransitionLoader::presentPreviewTransitionLoader(const std::string& reason, std::uint64_t call) {
  dispatch::requireMainThread("PreviewTransitionLoader::presentPreviewTransitionLoader");
  {
    // A later show presents for itself; a later hide has cancelled this one.
    std::lock_guard lock(mutex_);
    if (call != calls_) return;
  }
  if (presenter_) {
    schedulePreviewTransitionLoaderTimeout();
    presenter_->showLoaderOverlay();  // to the front
    return;
  }
  auto presenter = rootPresenter();
  if (!presenter || !presenter->showLoaderOverlay()) {
    context_.logger().warn("Preview transition loader unavailable: root view missing for " + reason);
    std::lock_guard lock(mutex_);
    if (call == calls_) requested_ = false;
    return;
  }
  schedulePreviewTransitionLoaderTimeout();
  presenter_ = std::move(presenter);
  {
    std::lock_guard lock(mutex_);
    onScreen_ = true;
  }
  context_.logger().info("Preview transition loader shown: " + reason);
}

void PreviewTransitionLoader::hidePreviewTransitionLoader(const std::string& reason) {
  std::uint64_t call = 0;
  {
    // Counted here, so that a show counted before and presented after finds itself cancelled.
    std::lock_guard lock(mutex_);
    if (!requested_ && !onScreen_ && !timeoutTimer_.armed()) return;
    call = ++calls_;
    requested_ = false;
  }
  counted(false);
  dispatch::onMain(context_.whileAlive([this, reason, call] { dismissPreviewTransitionLoader(reason, call); }));
}

void PreviewTransitionLoader::dismissPreviewTransitionLoader(const std::string& reason, std::uint64_t call) {
  dispatch::requireMainThread("PreviewTransitionLoader::dismissPreviewTransitionLoader");
  {
    // A show counted after this hide wins: it raises the overlay and re-arms the time-out.
    std::lock_guard lock(mutex_);
    if (call != calls_) return;
    timeoutTimer_.cancel();
    onScreen_ = false;
  }
  if (!presenter_) return;
  std::exchange(presenter_, nullptr)->hideLoaderOverlay();
  context_.logger().info("Preview transition loader hidden: " + reason);
}

void PreviewTransitionLoader::schedulePreviewTransitionLoaderTimeout() {
  timeoutTimer_.arm(timeout_.load(), context_.whileAlive([this] { onPreviewTransitionLoaderTimeout(); }));
}

void PreviewTransitionLoader::onPreviewTransitionLoaderTimeout() { hidePreviewTransitionLoader("preview-transition-timeout"); }

void PreviewTransitionLoader::clearPreviewTransition() {
  clearTimer_.cancel();
  bool sessionOn = false;
  context_.update([&](UpdaterFields& f) {
    f.isLeavingPreviewForIncomingLink = false;
    sessionOn = f.previewSessionEnabled;
  });
  if (!sessionOn) context_.core()->setPreviewSession(false);
}

void PreviewTransitionLoader::schedulePreviewTransitionClear() {
  const auto delay = std::chrono::milliseconds(context_.read([](const UpdaterFields& f) { return f.settings.appReadyTimeout; }));
  clearTimer_.arm(delay, context_.whileAlive([this] { clearPreviewTransition(); }));
}

}  // namespace updater::plugin
