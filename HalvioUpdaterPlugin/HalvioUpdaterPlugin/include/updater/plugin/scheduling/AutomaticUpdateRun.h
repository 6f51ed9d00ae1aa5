// The automatic update run: asks the update service for this device's bundle, downloads and
// verifies a new one (or reuses a stored one of that version), then by the mode applies it at once
// (a direct update), stages it as the next bundle for the next move to the background, or only
// announces it. Every run ends in one outcome: its events, a failure's statistic, the "appReady"
// report with a status text and one summary line.
//
// One run at a time: the test for a running run and the mark are one step under `downloadLock`. A
// mark older than 600 s counts as stuck and is cleared; each mark carries a generation, and a run
// whose generation no longer holds the mark checks so before each of its side effects and ends
// quietly: it deletes, installs, stages and reports nothing, so a stuck run that wakes up never
// acts over a newer one. A run's download ends once the run is as old as that limit, so a service
// that trickles fails the run (with its report) instead of holding it.
//
// The desktop never suspends the process: the background task a run holds is a record of the run
// (its name and number), released when the run ends.
//
// Thread-safety: every method may be called from any thread; a run works on a global utility queue
// and blocks there. The mark, its start (monotonic clock) and generation sit behind `downloadLock`;
// no other component is called while it is held.
#pragma once

#include "updater/plugin/base/HookSlot.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/AppReadyWatchdog.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/bundles/UpdateSplashscreen.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"
#include "updater/plugin/scheduling/DelayUpdateUtils.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace updater::plugin {

class AutomaticUpdateRun {
 public:
  static constexpr double downloadTimeout = 600.0;
  static constexpr const char* backgroundTaskName = "Finish Download Tasks";

  // Points of a run a test may stop the process at.
  enum class Step {
    installed,  // the new bundle is downloaded, verified and recorded, nothing decided yet
  };

  // Every way a run ends with a report. Each one's status text, the bundle its "appReady" names,
  // its "noNeedUpdate", whether it counts as a failure and what the run did (the outcome the
  // application hears beside "appReady") stand in one table (kExits, in the source); the run only
  // says which exit it took.
  enum class Exit {
    answered,                   // the service said why it offers nothing (up to date, blocked)
    answerFailed,               // the service's answer failed
    updatedToBuiltin,           // direct: the builtin bundle is shown
    builtinAnnounced,           // only announces: builtin is offered while another bundle runs
    builtinAnnouncedOnBuiltin,  // ... while builtin runs
    builtinStaged,              // builtin waits for the next move to the background
    badBundleUrl,               // the answer's bundle URL is no URL
    badServiceUrl,              // "updateUrl" is no URL: the service is not asked
    alreadyLatest,              // the offered version is the one that runs
    downloadError,              // the download failed
    downloadRefused,            // the checksum or a file's hash is not the key's, or the session key decrypts nothing
    errorState,                 // a stored bundle of that version is unusable
    checksumRefused,            // the archive's checksum is missing or does not match
    delayed,                    // direct, but delay conditions hold it
    installed,                  // direct: the new bundle is shown
    directReloadFailed,         // direct, but the reload failed: staged instead
    notStaged,                  // the bundle could not be staged
    announced,                  // only announces the new bundle
    staged,                     // the new bundle waits for the next move to the background
  };

  struct Parts {
    UpdaterContext& context;
    UpdaterEvents& events;
    UpdateActivation& activation;
    DelayUpdateUtils& delays;
    UpdateSplashscreen& splash;
    AppReadyWatchdog& watchdog;
    BundleReloader& reloader;
    LaunchHousekeeping& housekeeping;
  };

  explicit AutomaticUpdateRun(Parts parts) : p_(parts) {}

  // True while a run is marked; a mark older than 600 s is cleared (logged) and gives false.
  bool isDownloadInProgress();
  // Starts a run unless a preview is in force or a run is under way (logged); true when it started.
  // With an update URL that is no URL, the run ends at once as a failure, without asking.
  bool backgroundDownload();
  void clearDownloadInProgress();

  // "breakingAvailable" and "majorAvailable" for a breaking answer.
  void notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version);

  // For tests: called at each Step of a run, on the run's thread.
  void setStepHook(std::function<void(Step)> hook);
  // For tests: the age after which a marked run counts as stuck, and its download ends (600 s).
  void setStuckAfterForTesting(std::chrono::milliseconds age);
  // The background-task records runs hold now (0 once every run has ended).
  int backgroundTasksHeld() const { return backgroundTasksHeld_.load(); }

 private:
  struct Run {
    std::uint64_t generation = 0;
    std::string url;
    bool direct = false;
    std::string note;
    std::uint64_t backgroundTaskID = 0;  // 0: none held
    std::chrono::steady_clock::time_point deadline;  // the run's limit: its download ends there
    bool superseded = false;  // it lost its mark: it deletes, installs, stages and reports nothing
  };
  // How a run ends: the status and bundle of its "appReady", the bundle of its "noNeedUpdate" (if
  // any), and whether it failed (then "download_fail" with the version of `statsBundle` and
  // "downloadFailed" with `failedVersion`).
  struct Outcome {
    std::string status;
    BundleInfo appReady;
    std::optional<BundleInfo> noNeedUpdate;
    bool failure = false;
    std::string failedVersion;
    std::string latest;
    const char* outcome = nullptr;  // a platform::notifications::kUpdate... text
  };

  bool mayRun(const Run& run) const;  // its generation still holds the mark
  double limitSeconds() const;        // how old a run may grow, in seconds
  // Checked before each of a run's side effects: true (the run ended quietly) when it no longer
  // holds the mark.
  bool superseded(Run& run);
  void endSuperseded(Run& run);
  bool isDownloadInProgressLocked();
  void runUpdateCheck(Run run);
  // The run's work up to its outcome; none for an exit that reports nothing (a preview, a newer run).
  std::optional<Outcome> decide(Run& run);
  void beginDownloadBackgroundTask(Run& run);
  void endBackgroundTask(Run& run);
  Outcome serverFailure(const Run& run, const AppVersion& answer, const BundleInfo& current);
  Outcome toBuiltin(const Run& run, const BundleInfo& current);
  std::optional<Outcome> downloaded(Run& run, const AppVersion& answer, const std::string& latest);
  Outcome finish(const Run& run, const BundleInfo& result, const std::string& latest);
  // The exit's outcome; `text` is the status of the exits whose text is the run's own.
  Outcome outcomeOf(Exit exit, const BundleInfo& current, const BundleInfo& result, const std::string& latest,
                    const std::string& text = "") const;
  void close(Run& run, const Outcome& outcome);
  // An exit without a report: the mark (if still the run's) cleared and the splash taken away.
  void leave(Run& run, const char* line);
  void emitMajorAvailable(const std::string& version);
  void step(Step at);

  Parts p_;
  mutable std::mutex downloadLock_;
  bool downloadInProgress_ = false;
  std::optional<std::chrono::steady_clock::time_point> downloadStartTime_;
  std::chrono::duration<double> stuckAfter_{downloadTimeout};
  std::uint64_t generation_ = 0;  // of the run that holds the mark
  std::uint64_t backgroundTasks_ = 0;  // numbers the runs' background-task records
  std::atomic<int> backgroundTasksHeld_{0};
  // Held while a run installs, stages or announces its bundle, after checking that its generation
  // still holds the mark: an older run never finishes over a newer one. Never taken on main.
  std::mutex finishLock_;
  HookSlot<void(Step)> stepHook_;
};

}  // namespace updater::plugin
