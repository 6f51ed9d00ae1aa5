// The engine keeps its records and settings (bundle records, the bundle pointers, the plugin's
// "HalvioUpdater." keys...) in a defaults store of its own, which no page-facing plugin opens.
// Earlier versions kept them in the application's store, where the page's "Preferences" reaches:
// moveOnce takes them over at start-up, once, so an installed application keeps its bundles.
//
// Thread-safety: run moveOnce before anything else uses either store (start-up does).
#pragma once

#include <platform/Container.h>
#include <platform/UserDefaults.h>

#include <cstddef>
#include <string>

namespace updater::plugin::EngineDefaults {

// Set in the engine's store once the move has run: from then on a key the page writes in the
// application's store under an engine name stays the page's.
inline constexpr const char* kMovedKey = "HalvioUpdater.engineDefaultsMoved";

// The engine's keys: "<ten letters and digits>_info", "serverBasePath", "pastVersion",
// "nextVersion", "previewFallbackVersion", "pendingDeleteIds", every "HalvioUpdater." key,
// "LatestNativeBuildVersion", "LatestVersionNative", "DELAY_CONDITION_PREFERENCES_DROVIK" and
// "appUUID".
bool isEngineKey(const std::string& key);

// Unless `engine` is marked: copies every engine key of `application` into `engine` (a key
// `engine` already holds keeps its value), moves an interrupted archive download's files from the
// page's Documents into the engine's folder for them, marks `engine` and writes it; only once that
// write succeeded are the keys removed from `application`, which is then written too. Returns the
// number of keys moved (0 when `engine` was marked already or could not be written). An engine store
// that was set aside as unreadable lost its mark, not its move: it is marked and nothing is moved.
std::size_t moveOnce(const platform::Container& container, platform::UserDefaults& application,
                     platform::UserDefaults& engine);

}  // namespace updater::plugin::EngineDefaults
