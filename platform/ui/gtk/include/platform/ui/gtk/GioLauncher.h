// The desktop's own launcher (GIO): default handlers by URI type or scheme, applications by their
// desktop id.
#pragma once

#include "platform/ui/Launcher.h"

namespace platform::ui::gtk {

class GioLauncher : public Launcher {
 public:
  std::optional<std::string> openWithDefaultApplication(const std::string& uri) override;
  std::optional<std::string> openWithApplication(const std::string& applicationId,
                                                 const std::vector<std::string>& uris) override;
};

}  // namespace platform::ui::gtk
