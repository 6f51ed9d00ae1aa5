// The plugins an application ships. Each plugin library registers a factory at start-up (a static
// PluginRegistration in its source, linked whole into the executable); the view controller makes one
// plugin of each when it builds its bridge.
//
// Thread-safe.
#pragma once

#include "runtime/Plugin.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runtime {

class PluginRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Plugin>()>;

  static PluginRegistry& shared() {
    static PluginRegistry registry;
    return registry;
  }

  // A later factory of the same name replaces the earlier one.
  void add(const std::string& jsName, Factory factory) {
    std::lock_guard lock(mutex_);
    factories_[jsName] = std::move(factory);
  }

  void remove(const std::string& jsName) {
    std::lock_guard lock(mutex_);
    factories_.erase(jsName);
  }

  // One new plugin per factory, in name order.
  std::vector<std::shared_ptr<Plugin>> makePlugins() const {
    std::map<std::string, Factory> copy;
    {
      std::lock_guard lock(mutex_);
      copy = factories_;
    }
    std::vector<std::shared_ptr<Plugin>> plugins;
    for (const auto& [name, factory] : copy)
      if (auto plugin = factory()) plugins.push_back(std::move(plugin));
    return plugins;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Factory> factories_;
};

// `static runtime::PluginRegistration registration("Name", [] { return std::make_shared<P>(); });`
struct PluginRegistration {
  PluginRegistration(const std::string& jsName, PluginRegistry::Factory factory) {
    PluginRegistry::shared().add(jsName, std::move(factory));
  }
};

}  // namespace runtime
