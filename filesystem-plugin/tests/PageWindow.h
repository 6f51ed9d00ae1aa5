// A real window with the application's web view (under Xvfb in tests), showing a page from a
// resource folder, with the registered plugins; scripts run in the page and their values come back.
//
// Main thread only: the test's thread is the main thread and runs the main context while it waits.
#pragma once

#include <runtime/Bridge.h>
#include <runtime/webkit/WebKitBridgeViewController.h>
#include <runtime/webkit/testing/PageTesting.h>

#include <platform/Dispatch.h>
#include <platform/ui/gtk/testing/WindowTesting.h>

#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pagewindow {

using nlohmann::json;

using platform::ui::gtk::testing::pumpUntil;

class PageWindow {
 public:
  // Once per process, before the first window.
  static void initialiseMainThread() {
    gtk_init(nullptr, nullptr);
    platform::dispatch::adoptMainThread();
  }

  explicit PageWindow(const std::filesystem::path& resources) {
    controller_ = runtime::webkit::WebKitBridgeViewController::create(resources);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), controller_->view());
    gtk_widget_show_all(window_);
    if (!pumpUntil([&] { return eval("document.readyState === 'complete' && !!window.Halvio") == true; },
                   std::chrono::seconds(30)))
      throw std::runtime_error("the page did not load");
  }

  ~PageWindow() {
    gtk_widget_destroy(window_);
    controller_.reset();
    pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  }

  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  const std::shared_ptr<runtime::webkit::WebKitBridgeViewController>& controller() const { return controller_; }

  json eval(const std::string& script, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return runtime::webkit::testing::evaluate(*controller_->webView(), script, timeout);
  }

  // Evaluates the expression until it gives something other than null (or the timeout passes).
  json waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return runtime::webkit::testing::waitFor(*controller_->webView(), expression, timeout);
  }

 private:
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller_;
  GtkWidget* window_ = nullptr;
};

}  // namespace pagewindow
