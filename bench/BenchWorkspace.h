// A temporary folder for a benchmark: an application container (resources with Info.json and an
// empty builtin bundle, and the container root) with its user defaults, and the update service's
// files under service/. Removed with all it holds when the workspace goes, unless kept (a timed
// install in its own process leaves the removal to whoever times it).
#pragma once

#include "updater/DrovikUpdater.h"

#include <platform/Container.h>
#include <platform/UserDefaults.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace benchsupport {

inline void writeFile(const std::filesystem::path& file, const std::string& bytes) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class Workspace {
 public:
  // Made as "<prefix>-XXXXXX" in `parent` (the system's temporary folder unless given).
  explicit Workspace(std::string prefix, const std::filesystem::path& parent = std::filesystem::temp_directory_path())
      : prefix_(std::move(prefix) + "-") {
    std::string pattern = (parent / (prefix_ + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    writeFile(base_ / "resources" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.bench", "CFBundleVersion": "1"})");
    std::filesystem::create_directories(base_ / "resources" / "public");
    container_ = std::make_unique<platform::Container>(
        platform::Container::Options{base_ / "resources", base_ / "root"});
    defaults_ = std::make_unique<platform::UserDefaults>(container_->preferences() / "bench.json");
  }
  ~Workspace() {
    defaults_.reset();
    std::error_code ec;
    if (!kept_ && base_.filename().string().starts_with(prefix_)) std::filesystem::remove_all(base_, ec);
  }
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::filesystem::path& base() const { return base_; }
  void keep() { kept_ = true; }
  std::filesystem::path serviceRoot() const { return base_ / "service"; }
  const platform::Container& container() const { return *container_; }

  // A core on this container.
  std::shared_ptr<updater::DrovikUpdater> makeCore() {
    auto core = updater::DrovikUpdater::make(updater::Environment::of(*container_, *defaults_));
    // Silent: a failed install throws, and the background delta-cache fill of a bundle that the
    // bench removes between rounds would otherwise print a line per vanished file while it times.
    core->logger().setTag("bench");
    core->logger().setLevel(updater::LogLevel::silent);
    core->setAppId("org.halvio.bench");
    return core;
  }

 private:
  std::string prefix_;
  std::filesystem::path base_;
  std::unique_ptr<platform::Container> container_;
  std::unique_ptr<platform::UserDefaults> defaults_;
  bool kept_ = false;
};

}  // namespace benchsupport
