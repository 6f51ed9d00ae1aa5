// What the window tests of the bundle share (run under Xvfb): a resource folder made in a temporary
// folder, the real window over it, scripts run in its page, and media clips made with GStreamer's
// own tools.
#pragma once

#include "runtime/webkit/WebKitBridgeViewController.h"
#include "runtime/webkit/testing/PageTesting.h"

#include <platform/Dispatch.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace runtime::webkit::testing {

inline void writeBytes(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// Runs gst-launch-1.0 with `pipeline` (its words, split at spaces: no file name may hold one); true
// when it made what it was asked.
inline bool gstLaunch(const std::string& pipeline) {
  std::vector<std::string> words{"gst-launch-1.0", "-q"};
  std::istringstream in(pipeline);
  for (std::string word; in >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  int status = -1;
  GError* error = nullptr;
  const bool ran = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                                nullptr, &status, &error);
  if (error) ADD_FAILURE() << "gst-launch-1.0: " << error->message;
  g_clear_error(&error);
  return ran && g_spawn_check_wait_status(status, nullptr);
}

// A window over resources/public, with `index` as its index.html (what each test writes of its own
// beside it), opened by open().
class BundleWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::dispatch::adoptMainThread();
  }

  explicit BundleWindowTest(std::string index) : index_(std::move(index)) {}

  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-bundle-window");
    resources = tmp->path() / "resources";
    publicFolder = resources / "public";
    writeBytes(publicFolder / "index.html", index_);
    writeBytes(resources / "halvio.config.json", "{}");
  }

  void TearDown() override {
    close();
    platform::ui::gtk::testing::pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    tmp.reset();
  }

  // The window with the app's page loaded.
  void open() {
    controller = WebKitBridgeViewController::create(resources);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), controller->view());
    gtk_widget_show_all(window);
    ASSERT_TRUE(platform::ui::gtk::testing::pumpUntil(
        [&] { return eval("location.origin === 'app://localhost' && document.readyState === 'complete'") == true; }));
  }

  // The window gone, as at the end of a launch.
  void close() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    controller.reset();
  }

  nlohmann::json eval(const std::string& script) { return evaluate(*controller->webView(), script); }
  nlohmann::json waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::minutes(1)) {
    return testing::waitFor(*controller->webView(), expression, timeout);
  }

  std::unique_ptr<platform::testing::TempDir> tmp;
  std::filesystem::path resources, publicFolder;
  std::shared_ptr<WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;

 private:
  std::string index_;
};

}  // namespace runtime::webkit::testing
