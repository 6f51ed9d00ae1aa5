// The process entry: command line, container, and the GtkApplication that turns activation,
// opened URIs and window state into the delegates' calls and the application notifications.
//
//   halvio-demo [--resources DIR] [--container DIR] [--screenshot FILE] [--update-now] [--help] [URI...]
//
// --screenshot saves the window's page to FILE as PNG once it has loaded, then quits; with
// --update-now, an update the service offers at launch is applied at once, and the screenshot
// waits until the update plugin has reported that run's end. --help prints one line per option.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct CommandLine {
  std::optional<std::filesystem::path> resources;
  std::optional<std::filesystem::path> container;
  std::optional<std::filesystem::path> screenshot;
  std::vector<std::string> uris;
  bool updateNow = false;
  bool help = false;
};

// Throws std::invalid_argument with a usage message for an unknown option or a missing value.
CommandLine parseCommandLine(int argc, char** argv);

// Runs the application; returns the process's exit status.
int applicationMain(int argc, char** argv);

}  // namespace shell
