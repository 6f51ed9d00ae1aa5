// The loader overlay of a GtkOverlay: a layer over all of its content, dimmed black at 18 %, with a
// large white spinner in the middle. The layer has a window of its own and takes every pointer,
// touch and scroll event that lands on it, so none reaches the content below.
//
// Main thread only.
#pragma once

typedef struct _GtkWidget GtkWidget;

namespace platform::ui::gtk {

inline constexpr const char* kLoaderOverlay = "loader-overlay";
inline constexpr const char* kLoaderSpinner = "loader-spinner";

class GtkLoaderOverlay {
 public:
  // REQUIRES: `overlay` is a GtkOverlay (held by reference).
  explicit GtkLoaderOverlay(GtkWidget* overlay);
  ~GtkLoaderOverlay();
  GtkLoaderOverlay(const GtkLoaderOverlay&) = delete;
  GtkLoaderOverlay& operator=(const GtkLoaderOverlay&) = delete;

  // Adds the layer, or brings it to the front when it is there.
  void show();
  void hide();
  GtkWidget* layer() const { return layer_; }

 private:
  GtkWidget* overlay_;
  GtkWidget* layer_ = nullptr;
};

}  // namespace platform::ui::gtk
