// The components of the update plugin, built in dependency order over one context.
#pragma once

#include "updater/plugin/AppHealthTracker.h"
#include "updater/plugin/AppStoreQueries.h"
#include "updater/plugin/BundleMethods.h"
#include "updater/plugin/ChannelMethods.h"
#include "updater/plugin/DefaultChannelState.h"
#include "updater/plugin/DownloadMethod.h"
#include "updater/plugin/LaunchHousekeeping.h"
#include "updater/plugin/PreviewSessions.h"
#include "updater/plugin/SettingsMethods.h"
#include "updater/plugin/UpdateQueries.h"
#include "updater/plugin/UpdateScheduler.h"
#include "updater/plugin/UpdaterContext.h"
#include "updater/plugin/UpdaterEvents.h"
#include "updater/plugin/UpdaterStartup.h"

namespace updater::plugin {

struct UpdaterComponents {
  explicit UpdaterComponents(UpdaterContext& context)
      : events(context),
        health(context.core()),
        housekeeping(context, health),
        channelState(context),
        previews(context, channelState),
        scheduler(context, events, housekeeping, health),
        bundles(context, events, housekeeping, scheduler, previews),
        download(context, events, housekeeping),
        queries(context, events, scheduler),
        channels(context, events, channelState, scheduler),
        settings(context, housekeeping, previews),
        appStore(context, events),
        startup(context, {events, housekeeping, scheduler, previews, channelState, health}) {
    scheduler.setBundleMethods(&bundles);
  }

  UpdaterEvents events;
  AppHealthTracker health;
  LaunchHousekeeping housekeeping;
  DefaultChannelState channelState;
  PreviewSessions previews;
  UpdateScheduler scheduler;
  BundleMethods bundles;
  DownloadMethod download;
  UpdateQueries queries;
  ChannelMethods channels;
  SettingsMethods settings;
  AppStoreQueries appStore;
  UpdaterStartup startup;
};

}  // namespace updater::plugin
