// Helpers for tests that drive real GTK windows on the calling thread's main context.
#pragma once

#include <gtk/gtk.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>

namespace platform::ui::gtk::testing {

// Runs the default main context until the condition holds; false on timeout.
inline bool pumpUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

inline void pumpFor(std::chrono::milliseconds duration) {
  auto end = std::chrono::steady_clock::now() + duration;
  pumpUntil([&] { return std::chrono::steady_clock::now() > end; }, duration + std::chrono::seconds(1));
}

// The first widget of that name at or under `root`, or null.
inline GtkWidget* findByName(GtkWidget* root, const std::string& name) {
  if (!root) return nullptr;
  if (name == gtk_widget_get_name(root)) return root;
  GtkWidget* found = nullptr;
  if (GTK_IS_CONTAINER(root)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* l = children; l && !found; l = l->next) found = findByName(GTK_WIDGET(l->data), name);
    g_list_free(children);
  }
  return found;
}

// How many different colours the widget's window shows on screen (a blank window has one or
// two); 0 when it has no window. Saves the screenshot as PNG when `file` is given.
inline std::size_t distinctColours(GtkWidget* widget, const char* file = nullptr) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (!window) return 0;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (!shot) return 0;
  if (file) gdk_pixbuf_save(shot, file, "png", nullptr, nullptr);
  std::set<std::uint32_t> colours;
  int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  g_object_unref(shot);
  return colours.size();
}

}  // namespace platform::ui::gtk::testing
