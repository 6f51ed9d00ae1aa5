/*
 * Runs one automatic update from trigger to report. A trigger takes the in-progress mark under
 * downloadLock_, gets a generation number and hands the work to a utility queue; there decide()
 * asks the service, fetches or reuses a bundle and applies, stages or announces it. The Exit it
 * ends on picks a row of kExits, which close() turns into events, statistics and the ready
 * message. A mark that grows too old is cleared, so a slow run tests it again after long steps and
 * ends silently once it is lost. finishLock_ keeps the final change of bundle to one run at a
 * time.
 */
#include "updater/plugin/scheduling/AutomaticUpdateRun.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/client/ServiceAddress.h"
#include "updater/download/ChecksumRefusal.h"
#include "updater/download/ChecksumVerdict.h"

#include <platform/Dispatch.h>
#include <platform/NotificationCenter.h>

#include <sstream>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {

constexpr const char* kPreviewLine = "Preview session is active. Skipping normal auto-update work.";
constexpr const char* kSupersededLine = "A newer update run holds the mark; this one ends without a change";

// An absent or unknown kind counts as "failed", so an answer that carries only an error text is
// reported as a failure.
std::string kindOf(const AppVersion& answer) {
  const std::string kind = answer.kind.value_or("");
  return kind == "up_to_date" || kind == "blocked" || kind == "failed" ? kind : "failed";
}

// "600.5": the default decimal form of a double.
std::string decimal(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

}  // namespace

void AutomaticUpdateRun::setStepHook(std::function<void(Step)> hook) { stepHook_.set(std::move(hook)); }

void AutomaticUpdateRun::step(Step at) { stepHook_.call(at); }

// The caller holds downloadLock_. This is more than a test: a mark older than stuckAfter_ is
// cleared here, and the answer is then false, so the next trigger can start a run.
bool AutomaticUpdateRun::isDownloadInProgressLocked() {
  if (!downloadInProgress_) return false;
  // Without a start time there is no age to judge, so the mark counts as live.
  if (!downloadStartTime_) return true;
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - *downloadStartTime_).count();
  // The limit itself still counts as running: with a limit of 600 s, 600.0 keeps the mark and
  // 600.5 clears it.
  if (elapsed <= stuckAfter_.count()) return true;
  p_.context.logger().warn("Download has been in progress for " + decimal(elapsed) + " seconds, exceeding timeout of " +
                           decimal(downloadTimeout) + ".0 seconds. Clearing stuck state.");
  // generation_ stays as it is. The old run notices anyway: mayRun() fails first on the cleared
  // flag, and after the next start on the generation.
  downloadInProgress_ = false;
  downloadStartTime_.reset();
  return false;
}

double AutomaticUpdateRun::limitSeconds() const {
  std::lock_guard lock(downloadLock_);
  return stuckAfter_.count();
}

// Moves the limit for the mark's age at once, but a run already started keeps the deadline it was
// given.
void AutomaticUpdateRun::setStuckAfterForTesting(std::chrono::milliseconds age) {
  std::lock_guard lock(downloadLock_);
  stuckAfter_ = age;
}

bool AutomaticUpdateRun::isDownloadInProgress() {
  std::lock_guard lock(downloadLock_);
  return isDownloadInProgressLocked();
}

// Clears the mark whichever run holds it. A run still at work is not interrupted; it ends as
// superseded at its next check.
void AutomaticUpdateRun::clearDownloadInProgress() {
  std::lock_guard lock(downloadLock_);
  downloadInProgress_ = false;
  downloadStartTime_.reset();
}

// Both halves are needed. If run 4 is cleared and run 5 starts, the flag is set again but 5
// differs from 4; if no run follows, the generation still matches and only the flag tells.
bool AutomaticUpdateRun::mayRun(const Run& run) const {
  std::lock_guard lock(downloadLock_);
  return downloadInProgress_ && generation_ == run.generation;
}

// Returns true once a run has taken the mark, even if its address turns out to be bad, because
// that run still reports an outcome. False means that nothing was started and no outcome will
// follow from this call.
bool AutomaticUpdateRun::backgroundDownload() {
  auto& logger = p_.context.logger();
  if (p_.context.previewInForce()) {
    logger.info(kPreviewLine);
    return false;
  }
  Run run;
  {
    // The test and the mark in one hold: two triggers never start two runs.
    std::lock_guard lock(downloadLock_);
    // The Locked variant, as downloadLock_ is already held here and isDownloadInProgress() would
    // take it again.
    if (isDownloadInProgressLocked()) {
      logger.info("Download already in progress, skipping duplicate download request");
      return false;
    }
    downloadInProgress_ = true;
    downloadStartTime_ = std::chrono::steady_clock::now();
    // Each start gets a number of its own, by which a run later tells its mark from a newer run's.
    run.generation = ++generation_;
    // Counted from the same instant as the mark, so the download's time runs out when the mark
    // becomes old enough to be cleared.
    run.deadline = *downloadStartTime_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(stuckAfter_);
  }
  // Decided once and carried in the run: the later steps read run.direct, so a change of mode
  // midway does not split one run between two behaviours.
  run.direct = p_.activation.shouldUseDirectUpdate();
  run.note = run.direct                       ? "Update will occur now."
             : p_.activation.onlyAnnounces() ? "Update will be downloaded and made available."
                                              : "Update will occur next time app moves to background.";
  // The run works with this copy; an address set later applies from the next run on.
  run.url = p_.context.read([](const UpdaterFields& f) { return f.updateUrl; });
  if (!isServiceAddress(run.url)) {
    logger.error("Error no url or wrong format");
    // Ended as a failure, as a page waiting for its outcome hears of every other run; off main,
    // where the closing steps run.
    dispatch::globalQueue(dispatch::QoS::Utility).async(p_.context.whileAlive([this, run] {
      // The captured run is const inside the lambda, and close() has to change it.
      Run ending = run;
      const BundleInfo current = p_.context.core()->getCurrentBundle();
      close(ending, outcomeOf(Exit::badServiceUrl, current, current, versionNameOf(current)));
    }));
    return true;
  }
  // The run keeps the plugin for its whole work.
  dispatch::globalQueue(dispatch::QoS::Utility).async(p_.context.whileAlive([this, run] { runUpdateCheck(run); }));
  return true;
}

// decide() returns no outcome when the run has already ended itself, through leave() or as
// superseded. Closing it then would report a run that must stay silent.
void AutomaticUpdateRun::runUpdateCheck(Run run) {
  dispatch::requireOffMain("AutomaticUpdateRun::runUpdateCheck");
  // close() can also find the mark lost and set run.superseded, so the test below has to come
  // after both calls.
  if (auto outcome = decide(run)) close(run, *outcome);
  if (run.superseded) return;  // the clean-up is the newer run's
  // What the run's download left when it failed goes now, not at the next start, and so do the
  // bundles earlier runs fetched that a newer current one has overtaken.
  auto core = p_.context.core();
  core->removeDownloadLeftovers();
  // A preview shows a bundle for a while only: it overtakes nothing.
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.autoDeletePrevious; }) &&
      !p_.context.previewInForce())
    core->retireUnshownAutoDownloads();
}

// Counting up before the assignment keeps the first id from being 0, the value that
// endBackgroundTask() reads as "none held".
void AutomaticUpdateRun::beginDownloadBackgroundTask(Run& run) {
  std::lock_guard lock(downloadLock_);
  run.backgroundTaskID = ++backgroundTasks_;
  ++backgroundTasksHeld_;
}

// Zeroing the id makes a second call harmless, so every way of ending a run may call this without
// knowing whether a task was begun or already ended.
void AutomaticUpdateRun::endBackgroundTask(Run& run) {
  if (!run.backgroundTaskID) return;
  run.backgroundTaskID = 0;
  --backgroundTasksHeld_;
}

// Ends a run without a report: no statistics, no "noNeedUpdate", no ready message. The caller
// returns an empty outcome afterwards, so that close() is not reached.
void AutomaticUpdateRun::leave(Run& run, const char* line) {
  p_.context.logger().info(line);
  {
    std::lock_guard lock(downloadLock_);
    // A newer run may have taken the mark meanwhile; clearing it unseen would let a third run
    // start beside that one.
    if (generation_ == run.generation) {
      downloadInProgress_ = false;
      downloadStartTime_.reset();
    }
  }
  endBackgroundTask(run);
  // A splash shown for this run never outlives it, also when no "appReady" follows.
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.autoSplashscreen; })) p_.splash.hideSplashscreen();
}

// A test with an effect: when it returns true the run is already ended, and the caller must return
// at once without reporting or changing a bundle.
bool AutomaticUpdateRun::superseded(Run& run) {
  if (mayRun(run)) return false;
  endSuperseded(run);
  return true;
}

void AutomaticUpdateRun::endSuperseded(Run& run) {
  // Cleared as stuck, maybe with a newer run under way: this one ends without touching anything
  // the newer one or the page may see, the splash included.
  p_.context.logger().info(kSupersededLine);
  run.superseded = true;
  endBackgroundTask(run);
}

namespace {

using Exit = AutomaticUpdateRun::Exit;
// Which bundle an event carries. With `nothing` in the noNeedUpdate column, that event is not
// sent.
enum class Names { nothing, current, result };

namespace notes = platform::notifications;

// Everything close() reports about an ending is kept in its row. A new Exit needs a row of its
// own, or outcomeOf() falls back to the first one and reports "nothing to do".
struct ExitRow {
  Exit exit;
  const char* status;  // none: the run's own text (the service's message, the latest bundle's id)
  // Must be current or result: outcomeOf() dereferences the choice, and `nothing` would leave it
  // empty.
  Names appReady;
  Names noNeedUpdate;
  // Independent of the outcome column: directReloadFailed has kUpdateFailed but no failure mark,
  // since its bundle was fetched and staged and only the reload failed.
  bool failure;         // "download_fail" and "downloadFailed"
  const char* outcome;  // what the run did
};

// Rows with the same status text still differ. downloadError and downloadRefused part in their
// outcome, and the two announced builtin rows in "noNeedUpdate", which is left out where
// "updateAvailable" has just offered builtin.
constexpr ExitRow kExits[] = {
    {Exit::answered, nullptr, Names::current, Names::current, false, notes::kUpdateNothing},
    {Exit::answerFailed, nullptr, Names::current, Names::current, true, notes::kUpdateFailed},
    {Exit::updatedToBuiltin, "Updated to builtin version", Names::current, Names::current, false,
     notes::kUpdateApplied},
    {Exit::builtinAnnounced, "Latest version is builtin, autoUpdate onlyDownload", Names::current, Names::nothing, false,
     notes::kUpdateWaiting},
    {Exit::builtinAnnouncedOnBuiltin, "Latest version is builtin, autoUpdate onlyDownload", Names::current,
     Names::current, false, notes::kUpdateNothing},
    {Exit::builtinStaged, "Next update will be to builtin version", Names::current, Names::current, false,
     notes::kUpdateWaiting},
    {Exit::badBundleUrl, "Error no url or wrong format", Names::current, Names::current, true, notes::kUpdateFailed},
    {Exit::badServiceUrl, "Error no url or wrong format", Names::current, Names::current, true, notes::kUpdateFailed},
    {Exit::alreadyLatest, nullptr, Names::current, Names::current, false, notes::kUpdateNothing},
    {Exit::downloadError, "Error downloading file", Names::current, Names::current, true, notes::kUpdateFailed},
    {Exit::downloadRefused, "Error downloading file", Names::current, Names::current, true, notes::kUpdateRefused},
    {Exit::errorState, "Latest version is in error state. Aborting update.", Names::current, Names::current, true,
     notes::kUpdateFailed},
    {Exit::checksumRefused, "Error checksum", Names::current, Names::current, true, notes::kUpdateRefused},
    {Exit::delayed, "Update delayed until delay conditions met", Names::result, Names::result, false,
     notes::kUpdateWaiting},
    {Exit::installed, "update installed", Names::result, Names::result, false, notes::kUpdateApplied},
    {Exit::directReloadFailed, "Direct update reload failed, update will install next background", Names::current,
     Names::current, false, notes::kUpdateFailed},
    {Exit::notStaged, "update downloaded, but it could not be set as next bundle", Names::current, Names::current, true,
     notes::kUpdateFailed},
    {Exit::announced, "update downloaded, autoUpdate onlyDownload", Names::current, Names::nothing, false,
     notes::kUpdateWaiting},
    {Exit::staged, "update downloaded, will install next background", Names::current, Names::current, false,
     notes::kUpdateWaiting},
};

}  // namespace

// Builds the report from the row for this exit. `text` is used only where the row has no status.
// The failed version is filled only for failures: with latest "2.1.0", notStaged gives "2.1.0" and
// staged gives an empty string.
AutomaticUpdateRun::Outcome AutomaticUpdateRun::outcomeOf(Exit exit, const BundleInfo& current, const BundleInfo& result,
                                                          const std::string& latest, const std::string& text) const {
  const ExitRow* row = &kExits[0];
  for (const auto& r : kExits)
    if (r.exit == exit) row = &r;
  auto named = [&](Names which) -> std::optional<BundleInfo> {
    if (which == Names::current) return current;
    if (which == Names::result) return result;
    return std::nullopt;
  };
  return Outcome{row->status ? row->status : text, *named(row->appReady), named(row->noNeedUpdate), row->failure,
                 row->failure ? latest : "", latest, row->outcome};
}

// An empty result means that the run has ended itself and nothing is left to report. Otherwise the
// outcome goes to close(), which still checks that the mark is this run's.
std::optional<AutomaticUpdateRun::Outcome> AutomaticUpdateRun::decide(Run& run) {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  // The wait can take a while, so the preview is tested after it and not just at the trigger.
  p_.housekeeping.waitForCleanup();
  if (p_.context.previewInForce()) {
    leave(run, kPreviewLine);
    return std::nullopt;
  }
  beginDownloadBackgroundTask(run);
  logger.info("Check for update via " + run.url);
  const AppVersion answer = core->getLatest(run.url, std::nullopt);
  // Read after the answer has come, so the offer is compared with the bundle in use now, not with
  // the one from before the request.
  const BundleInfo current = core->getCurrentBundle();
  // A run that waited out its mark reports nothing, whatever the service said.
  if (superseded(run)) return std::nullopt;
  // A preview may have begun while the request was under way.
  if (p_.context.previewInForce()) {
    leave(run, kPreviewLine);
    return std::nullopt;
  }
  const std::string latest = answer.version;
  // Any error or kind ends the check here, "up_to_date" included, before the version and address
  // are looked at; such an answer need not carry either.
  if (!answer.error.value_or("").empty() || !answer.kind.value_or("").empty()) return serverFailure(run, answer, current);
  // Builtin needs no download, so it is handled before the address is required.
  if (latest == BundleInfo::ID_BUILTIN) {
    dispatch::requireOffMain("AutomaticUpdateRun's finish lock");
    // The lock may have been waited for while another run finished, hence the second test of the
    // mark under it.
    std::lock_guard finishing(finishLock_);
    if (superseded(run)) return std::nullopt;
    return toBuiltin(run, current);
  }
  // This comes before the comparison of versions, so an offer without a usable address ends as
  // badBundleUrl whatever version it names.
  if (!isServiceAddress(answer.url)) {
    notifyBreakingAvailableIfNeeded(answer, latest);
    logger.error("Error no url or wrong format");
    return outcomeOf(Exit::badBundleUrl, current, current, latest);
  }
  // An empty version offers nothing to fetch and is treated like the version already in use.
  if (latest.empty() || latest == versionNameOf(current)) {
    const std::string text = "No need to update, " + current.getId() + " is the latest bundle.";
    logger.info(text);
    return outcomeOf(Exit::alreadyLatest, current, current, latest, text);
  }
  logger.info("New bundle: " + latest + " found. Current is: " + versionNameOf(current) + ". " + run.note);
  return downloaded(run, answer, latest);
}

// Takes every answer that has an error or a kind, not only failures: "up_to_date" and "blocked"
// end as answered, without "downloadFailed", and only "failed" ends as answerFailed.
AutomaticUpdateRun::Outcome AutomaticUpdateRun::serverFailure(const Run&, const AppVersion& answer,
                                                              const BundleInfo& current) {
  auto& logger = p_.context.logger();
  const std::string error = answer.error.value_or("");
  const std::string kind = kindOf(answer);
  std::string message = answer.message.value_or("");
  // The service's own message wins, then its error code, then the fixed text. This becomes the
  // status of the ready message, as neither exit used below has one in its row.
  if (message.empty()) message = error.empty() ? "server did not provide a message" : error;
  std::string version = answer.version;
  if (version.empty()) version = versionNameOf(current);
  p_.context.owner().notifyListeners("updateCheckResult", {{"kind", kind},
                                                           {"error", error},
                                                           {"message", message},
                                                           {"statusCode", answer.statusCode},
                                                           {"version", version},
                                                           {"bundle", current.toJSON()}});
  // Gets the version as the service sent it, perhaps empty, because the callee has its own
  // fallback.
  notifyBreakingAvailableIfNeeded(answer, answer.version);
  if (kind == "up_to_date") logger.info("No new version available");
  else if (kind == "blocked") logger.info("Update check blocked with error: " + error);
  else logger.error("getLatest failed with error: " + error);
  return outcomeOf(kind == "failed" ? Exit::answerFailed : Exit::answered, current, current, version, message);
}

// The caller holds finishLock_ and has checked the mark. Builtin is applied now, only announced,
// or staged; a direct update that failed or came after the splash timeout falls through to
// staging.
AutomaticUpdateRun::Outcome AutomaticUpdateRun::toBuiltin(const Run& run, const BundleInfo& current) {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  logger.info("Latest version is builtin");
  // Read once, so that a timeout arriving midway cannot make the branches below disagree.
  const bool timedOut = p_.splash.autoSplashscreenTimedOut();
  if (run.direct && !timedOut) {
    logger.info("Direct update to builtin version");
    if (p_.reloader._reset(false, false, false)) {
      // Read again because the reset has changed the current bundle, and the report must name the
      // new one.
      const BundleInfo now = core->getCurrentBundle();
      return outcomeOf(Exit::updatedToBuiltin, now, now, BundleInfo::ID_BUILTIN);
    }
    // The page still shows the old bundle: builtin waits for the next move to the background.
    logger.error("Direct update to builtin version failed; it will install next background");
  } else if (p_.activation.onlyAnnounces()) {
    logger.info("autoUpdate is set to onlyDownload, builtin version will not be set as next bundle");
    // Already on builtin: there is nothing to announce, and this exit's row sends "noNeedUpdate"
    // instead.
    if (current.isBuiltin()) return outcomeOf(Exit::builtinAnnouncedOnBuiltin, current, current, BundleInfo::ID_BUILTIN);
    p_.context.owner().notifyListeners("updateAvailable", {{"bundle", core->getBundleInfo(BundleInfo::ID_BUILTIN).toJSON()}}, true);
    return outcomeOf(Exit::builtinAnnounced, current, current, BundleInfo::ID_BUILTIN);
  } else if (run.direct) {
    logger.info("Direct update skipped because splashscreen timeout occurred. Update will apply later.");
  }
  logger.info("Setting next bundle to builtin");
  core->setNextBundle(BundleInfo::ID_BUILTIN);
  return outcomeOf(Exit::builtinStaged, current, current, BundleInfo::ID_BUILTIN);
}

// Looks for a stored bundle of the offered version, checks it against the offer, downloads if none
// can be used, and passes the result to finish(). The mark is tested again before steps that
// delete, report or install.
std::optional<AutomaticUpdateRun::Outcome> AutomaticUpdateRun::downloaded(Run& run, const AppVersion& answer,
                                                                          const std::string& latest) {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  const BundleInfo current = core->getCurrentBundle();
  std::optional<BundleInfo> result;
  if (superseded(run)) return std::nullopt;
  // The offered checksum judges the bundle: the engine's download refuses what it does not vouch
  // for before it can be activated, and leaves nothing of it. An archive offered without one is
  // not installed unchecked.
  const ChecksumVerdict::Offer offer{answer.checksum, true};
  // `kept`: a bundle from an earlier download, which goes when the checksum offered now refuses it.
  const auto refused = [&](const ChecksumRefusal& refusal,
                           const std::optional<BundleInfo>& kept) -> std::optional<Outcome> {
    // Separates an offer that cannot be judged from a bundle that fails the judgement. A missing
    // checksum with a public key configured ends as downloadRefused; without a key it ends as
    // checksumRefused and is counted as "checksum_fail".
    const bool unsignedOffer = refusal.reason() == ChecksumRefusal::Reason::undecodable ||
                               (refusal.reason() == ChecksumRefusal::Reason::missing && !core->publicKey().empty());
    if (unsignedOffer) logger.error(std::string("Error downloading file ") + refusal.what());
    // The bundle of that version may be the one a newer run has staged by now.
    if (superseded(run)) return std::nullopt;
    if (unsignedOffer) return outcomeOf(Exit::downloadRefused, core->getCurrentBundle(), current, latest);
    core->sendStats("checksum_fail", latest, "");
    if (kept) core->discardRefusedBundle(kept->getId());
    return outcomeOf(Exit::checksumRefused, current, current, latest);
  };
  if (auto existing = core->getBundleInfoByVersion(latest)) {
    const std::string status = existing->getStatus();
    // Only a bundle that was complete and verified is used again; any other is fetched afresh.
    if (status == plainText(BundleStatus::PENDING) || status == plainText(BundleStatus::SUCCESS)) {
      result = existing;
    } else {
      logger.info("Latest bundle already exists and will be deleted, download will overwrite it.");
      // If the old bundle cannot be removed the run stops here, rather than fetch a second one
      // under the same version name.
      if (core->deleteBundle(existing->getId(), true)) {
        logger.info("Failed bundle deleted: " + existing->toString());
      } else {
        logger.error("Failed to delete failed bundle: " + existing->toString());
        return outcomeOf(Exit::errorState, current, current, latest);
      }
    }
  }
  if (result) {
    // A kept bundle stands for the offer only if the offer names it: an archive by the checksum
    // offered now, a manifest by every file it offers, each in the bundle with the offered hash.
    try {
      const ChecksumVerdict verdict(answer.manifest ? ChecksumVerdict::Kind::manifest : ChecksumVerdict::Kind::archive,
                                    offer, core->publicKey(), logger);
      // For a manifest only the construction of the verdict can refuse at this point; its files
      // are compared after the try block.
      if (!answer.manifest) verdict.checkArchive(result->getChecksum());
    } catch (const ChecksumRefusal& refusal) {
      return refused(refusal, result);
    }
    if (answer.manifest && !core->bundleHoldsManifest(result->getId(), *answer.manifest)) {
      // Some other bundle under the offered version's name: it goes, and the offer is fetched.
      if (superseded(run)) return std::nullopt;
      logger.info("Latest bundle already exists but is not the one offered; it will be deleted and the offer downloaded.");
      core->discardRefusedBundle(result->getId());
      // Emptying the result makes `fresh` true below, which sends the run down the download path.
      result.reset();
    } else {
      // It holds what the configured key signed now, whatever key (or none) vouched for it before.
      core->noteVerifiedByConfiguredKey(result->getId());
      // Read again so that the copy used from here on is later than the note just made.
      result = core->getBundleInfo(result->getId());
    }
  }
  const bool fresh = !result;
  if (fresh) {
    // Spent before the download starts, so a launch update that never finishes has still used its
    // turn. This run stays direct, since it goes by run.direct.
    if (run.direct && p_.activation.directUpdateMode() == "onLaunch") p_.activation.spendOnLaunchDirectUpdate();
    const std::string sessionKey = answer.sessionKey.value_or("");
    try {
      result = answer.manifest ? core->downloadManifest(*answer.manifest, latest, sessionKey, offer, answer.link,
                                                        answer.comment, run.deadline)
                               : core->downloadZipBundle(answer.url, latest, sessionKey, offer, answer.link,
                                                         answer.comment, run.deadline);
    } catch (const ChecksumRefusal& refusal) {
      // Handled ahead of the general handler, so that a refused checksum gets its own exit and
      // statistics and is not logged as an ordinary download error. There is no kept bundle to
      // discard here.
      return refused(refusal, std::nullopt);
    } catch (const std::exception& e) {
      logger.error(std::string("Error downloading file ") + e.what());
      // Only adds the reason to the log; the exit is chosen below by the kind of exception, not by
      // the clock.
      if (std::chrono::steady_clock::now() >= run.deadline)
        logger.error("The update run reached its limit of " + decimal(limitSeconds()) + " s; its download was ended");
      if (superseded(run)) return std::nullopt;
      return outcomeOf(refusesTheBundle(std::current_exception()) ? Exit::downloadRefused : Exit::downloadError,
                       core->getCurrentBundle(), current, latest);
    }
    // Kept only while something may still show it: a newer bundle made current retires it.
    core->markUnshownAutoDownload(result->getId());
    // Lets a hook act between the finished download and the next test of the mark.
    step(Step::installed);
  }
  // A download may outlast the mark; what follows deletes, reports or installs.
  if (superseded(run)) return std::nullopt;
  if (result->isErrorStatus()) {
    logger.error("Latest bundle already exists and is in error state. Aborting update.");
    return outcomeOf(Exit::errorState, current, current, latest);
  }
  // A preview begun during the download must not be replaced. The run leaves without a report, and
  // the fetched bundle is neither applied nor staged.
  if (p_.context.previewInForce()) {
    leave(run, kPreviewLine);
    return std::nullopt;
  }
  dispatch::requireOffMain("AutomaticUpdateRun's finish lock");
  // Held through all of finish(), a reload included, so two runs cannot apply or stage bundles at
  // the same time; the main thread is kept from waiting on it.
  std::lock_guard finishing(finishLock_);
  if (superseded(run)) return std::nullopt;
  return finish(run, *result, latest);
}

// The caller holds finishLock_ and has checked the mark. A direct run within the splash time
// applies the bundle now, unless delay conditions exist; any other run announces it or stages it
// for the next move to the background.
AutomaticUpdateRun::Outcome AutomaticUpdateRun::finish(const Run& run, const BundleInfo& result,
                                                       const std::string& latest) {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  auto& plugin = p_.context.owner();
  // Read again under the lock, as the current bundle may have changed during the download.
  const BundleInfo current = core->getCurrentBundle();
  if (run.direct && !p_.splash.autoSplashscreenTimedOut()) {
    if (p_.delays.hasDelayConditions()) {
      logger.info("Update delayed until delay conditions met");
      return outcomeOf(Exit::delayed, current, result, latest);
    }
    if (p_.reloader.applyDirectUpdate(result)) {
      plugin.notifyListeners("set", {{"bundle", result.toJSON()}}, true);
      return outcomeOf(Exit::installed, current, result, latest);
    }
    // After a failed reload the report names whatever bundle is current now, not the one from
    // before the attempt. The new bundle is then staged as the fallback.
    const BundleInfo now = core->getCurrentBundle();
    if (!core->setNextBundle(result.getId())) {
      logger.error("Failed to set the downloaded bundle as next bundle: " + result.toString());
      return outcomeOf(Exit::notStaged, now, result, latest);
    }
    plugin.notifyListeners("updateAvailable", {{"bundle", result.toJSON()}});
    return outcomeOf(Exit::directReloadFailed, now, result, latest);
  }
  // Also reached by a direct run whose splash timed out. The bundle stays stored, but is not set
  // as next.
  if (p_.activation.onlyAnnounces()) {
    logger.info("autoUpdate is set to onlyDownload, downloaded update will not be set as next bundle");
    plugin.notifyListeners("updateAvailable", {{"bundle", result.toJSON()}}, true);
    return outcomeOf(Exit::announced, current, result, latest);
  }
  if (run.direct)
    logger.info("Direct update skipped because splashscreen timeout occurred. Update will install on next app background.");
  plugin.notifyListeners("updateAvailable", {{"bundle", result.toJSON()}});
  if (!core->setNextBundle(result.getId())) {
    logger.error("Failed to set the downloaded bundle as next bundle: " + result.toString());
    return outcomeOf(Exit::notStaged, current, result, latest);
  }
  return outcomeOf(Exit::staged, current, result, latest);
}

// The one place where a finished run reports. The mark is free before the first event goes out, so
// a listener that triggers an update at once is not turned away as a duplicate.
void AutomaticUpdateRun::close(Run& run, const Outcome& outcome) {
  auto core = p_.context.core();
  bool holds = false;
  {
    // The mark is given up in the same hold as the test that it is still this run's; the reports
    // follow outside the lock, which the triggers on main take.
    std::lock_guard lock(downloadLock_);
    holds = downloadInProgress_ && generation_ == run.generation;
    if (holds) {
      downloadInProgress_ = false;
      downloadStartTime_.reset();
    }
  }
  if (!holds) return endSuperseded(run);
  // Covers runs that downloaded nothing, such as one already on the latest version; they use up
  // the launch turn too.
  if (run.direct && p_.activation.directUpdateMode() == "onLaunch") p_.activation.spendOnLaunchDirectUpdate();
  if (outcome.failure) {
    // The two name different versions: on 2.0.0 with a failed 2.1.0, the statistic carries 2.0.0,
    // the bundle in use, and the event carries 2.1.0.
    core->sendStats("download_fail", versionNameOf(outcome.appReady), "");
    p_.context.owner().notifyListeners("downloadFailed", {{"version", outcome.failedVersion}});
  }
  // Failures send this too, since their rows name the current bundle: the app stays on it.
  if (outcome.noNeedUpdate) p_.context.owner().notifyListeners("noNeedUpdate", {{"bundle", outcome.noNeedUpdate->toJSON()}});
  p_.watchdog.sendReadyToJs(outcome.appReady, outcome.status, outcome.outcome);
  p_.context.logger().info("endBackGroundTaskWithNotif " + outcome.status + " current: " + versionNameOf(outcome.appReady) +
                           " latestVersionName: " + outcome.latest);
  endBackgroundTask(run);
}

// The event needs a version: the offered one, else that of the current bundle, else the builtin
// id.
void AutomaticUpdateRun::notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version) {
  if (!isBreakingUpdate(answer)) return;
  std::string v = version;
  if (v.empty()) v = p_.context.core()->getCurrentBundle().getVersion();
  if (v.empty()) v = BundleInfo::ID_BUILTIN;
  emitMajorAvailable(v);
}

// Both events carry the same version, so a listener to either name hears of the update.
void AutomaticUpdateRun::emitMajorAvailable(const std::string& version) {
  if (version.empty()) return;
  p_.context.owner().notifyListeners("breakingAvailable", {{"version", version}});
  p_.context.owner().notifyListeners("majorAvailable", {{"version", version}});
}

}  // namespace updater::plugin
