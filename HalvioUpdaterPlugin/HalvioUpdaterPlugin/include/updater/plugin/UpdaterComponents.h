// The components of the update plugin, built in dependency order over one context. Dependencies run
// one way, down this list: a component holds only components made before it. The one exception is
// the watchdog's rollback, which reaches the bundle reloader (made after it, as the reloader arms
// the watchdog) through its narrow Resetter interface, connected once both are made.
#pragma once

#include "updater/plugin/UpdaterStartup.h"
#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/AppReadySignal.h"
#include "updater/plugin/bundles/AppReadyWatchdog.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/bundles/DownloadMethod.h"
#include "updater/plugin/bundles/UpdateSplashscreen.h"
#include "updater/plugin/channels/ChannelMethods.h"
#include "updater/plugin/channels/DefaultChannelState.h"
#include "updater/plugin/devtools/ChannelSelector.h"
#include "updater/plugin/devtools/DeveloperMenu.h"
#include "updater/plugin/devtools/MenuGestures.h"
#include "updater/plugin/diagnostics/WebViewDiagnostics.h"
#include "updater/plugin/launch/AppHealthTracker.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"
#include "updater/plugin/launch/LaunchStatistics.h"
#include "updater/plugin/methods/AppStoreQueries.h"
#include "updater/plugin/methods/BundleMethods.h"
#include "updater/plugin/methods/SettingsMethods.h"
#include "updater/plugin/methods/UpdateQueries.h"
#include "updater/plugin/previews/MenuAlerts.h"
#include "updater/plugin/previews/PreviewDeepLinks.h"
#include "updater/plugin/previews/PreviewLibrary.h"
#include "updater/plugin/previews/PreviewPayloadClient.h"
#include "updater/plugin/previews/PreviewRegistry.h"
#include "updater/plugin/previews/PreviewSessions.h"
#include "updater/plugin/previews/PreviewTransitionLoader.h"
#include "updater/plugin/scheduling/AutomaticUpdateRun.h"
#include "updater/plugin/scheduling/DelayUpdateUtils.h"
#include "updater/plugin/scheduling/LifecycleTriggers.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

namespace updater::plugin {

// Builds and owns the plugin's working parts and hands each one references to the earlier ones it
// needs, so they act as one object graph sharing the context. Construction follows the order in
// which the members are declared, not the order of the initializer list, and destruction runs the
// other way. The constructor's body then adds the links that point from an earlier member to a
// later one. Those links hold references and a captured this, so the struct must stay at one
// address, and the context must outlive it.
struct UpdaterComponents {
  // The braced lists fill parameter structs by position, so adding a field to one of those structs
  // means changing the matching list here in the same place.
  explicit UpdaterComponents(UpdaterContext& context)
      : events(context),
        health(context.core()),
        launch(context.core(), nowMillisecondsSince1970()),
        housekeeping(context, health),
        channelState(context),
        previewRegistry(context),
        previewLoader(context),
        menuAlerts(context),
        diagnostics(context),
        splash(context),
        readySignal(context.logger()),
        watchdog({context, events, readySignal, launch, splash, housekeeping}),
        reloader(context, readySignal, watchdog),
        download(context, events, housekeeping),
        previews({context, channelState, previewRegistry, previewPayloads, previewLoader, menuAlerts, reloader, download}),
        deepLinks(context, previews, previewLoader, reloader),
        previewLibrary({context, previewRegistry, previewPayloads, previews, reloader}),
        activation(context, splash),
        delays(context),
        run({context, events, activation, delays, splash, watchdog, reloader, housekeeping}),
        lifecycle({context, activation, run, delays, splash, health, watchdog, reloader}),
        bundles(context, reloader, activation, previews),
        queries(context, events, run),
        channels(context, events, channelState, activation, run),
        settings(context, housekeeping, previews),
        appStore(context, events),
        startup(context, {events, housekeeping, previews, deepLinks, channelState, health, launch, readySignal,
                          watchdog, activation, delays, lifecycle, diagnostics}),
        channelSelector({context, menuAlerts, channelState, reloader, download}),
        developerMenu({context, menuAlerts, previewRegistry, previews, previewLoader, channelSelector}),
        menuGestures({context, menuAlerts, developerMenu, channelSelector}) {
    // This cannot move into the watchdog's initializer: the reloader is built after it and takes
    // the watchdog as an argument, so neither order of construction could satisfy both.
    watchdog.setResetter(reloader);
    // The hook looks up menuGestures through this when it is called, which lets previews reach the
    // last member without holding a reference to it from the start. It must not run once
    // destruction has begun, as menuGestures goes first.
    previews.setGestureRefresh([this] { menuGestures.schedulePinchMenuGestureRefresh(); });
    // A ready report ends a preview transition: the core's preview flag kept for the live bundle
    // falls and the loader goes.
    watchdog.setTransitionHooks({[this] { previewLoader.clearPreviewTransition(); },
                                 [this](const std::string& reason) { previewLoader.hidePreviewTransitionLoader(reason); }});
  }

  UpdaterEvents events;
  AppHealthTracker health;
  // Receives the wall-clock time at which this member is built, so the value it starts from is
  // earlier than any work done by startup.load().
  LaunchStatistics launch;
  LaunchHousekeeping housekeeping;
  DefaultChannelState channelState;
  PreviewRegistry previewRegistry;
  // Has no entry in the initializer list and is default-constructed at this position, which must
  // stay above previews and previewLibrary because both are given it.
  PreviewPayloadClient previewPayloads;
  PreviewTransitionLoader previewLoader;
  MenuAlerts menuAlerts;
  WebViewDiagnostics diagnostics;
  UpdateSplashscreen splash;
  // One instance is shared by the watchdog, the reloader and startup, so all three deal with the
  // same signal.
  AppReadySignal readySignal;
  AppReadyWatchdog watchdog;  // reaches `reloader` through the Resetter set in the constructor's body
  BundleReloader reloader;
  // Stands above previews, which take it as an argument; the channel selector further down uses
  // the same instance.
  DownloadMethod download;
  PreviewSessions previews;
  PreviewDeepLinks deepLinks;
  PreviewLibrary previewLibrary;
  UpdateActivation activation;
  DelayUpdateUtils delays;
  // Stands above lifecycle, queries and channels, which are all handed this one run rather than
  // making their own.
  AutomaticUpdateRun run;
  LifecycleTriggers lifecycle;
  BundleMethods bundles;
  UpdateQueries queries;
  ChannelMethods channels;
  SettingsMethods settings;
  AppStoreQueries appStore;
  // Its constructor only stores the references; the start-up work waits for load(), which belongs
  // after this whole struct is built and the hooks are set.
  UpdaterStartup startup;
  ChannelSelector channelSelector;
  DeveloperMenu developerMenu;
  MenuGestures menuGestures;
};

}  // namespace updater::plugin
