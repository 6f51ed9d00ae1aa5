// The process entry: command line, container, and the GtkApplication that turns activation,
// opened URIs and window state into the delegates' calls and the application notifications.
//
//   halvio-demo [--resources DIR] [--container DIR] [--screenshot FILE] [--update-now] [--help] [URI...]
//
// --screenshot saves the window's page to FILE as PNG once it has loaded, then quits; with
// --update-now, an update the service offers at launch is applied at once, and the screenshot
// waits until the update plugin has reported that run's end, which the exit status then tells
// (ExitStatus). --help prints one line per option and the exit statuses.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// How the process ends. A run that saved its screenshot after --update-now tells by its status what
// the launch's update run did; every other run that ends cleanly ends with kExitOk (0).
enum ExitStatus : int {
  kExitOk = 0,              // a clean end; after --update-now: a new bundle is shown and its page reported ready
  kExitFailedToRun = 1,     // the application could not start, or could not save the screenshot
  kExitNothingToApply = 2,  // the service offered nothing newer (or updates are off)
  kExitWaiting = 3,         // fetched, but left for later (delay conditions, onlyDownload, the background)
  kExitRefused = 4,         // offered, but refused: its checksum or signature is not the key's
  kExitUpdateFailed = 5,    // the check or the download failed, or the new page never reported ready
};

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
