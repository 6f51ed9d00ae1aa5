// Hands URIs to other applications of the desktop. The share sheet opens and mails through it, so
// tests can put a RecordingLauncher in its place and never start a real application.
//
// Thread-safety: implementations are called on the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Each returns nothing on success, else a description of what failed.
  // With the desktop's default handler of the URI's type or scheme (mailto: included).
  virtual std::optional<std::string> openWithDefaultApplication(const std::string& uri) = 0;
  // With the application of that desktop id ("org.example.Viewer.desktop").
  virtual std::optional<std::string> openWithApplication(const std::string& applicationId,
                                                         const std::vector<std::string>& uris) = 0;
};

}  // namespace platform::ui
