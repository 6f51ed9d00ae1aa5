/*
 * Shows the menu for a running preview session and carries out the choice: reload, switch to
 * another saved preview, change channel or leave. Session calls go to a background queue, so the
 * main thread stays free, and report only failure to the user. Switching runs through a sheet of
 * previews, with a search behind its extra button and a second sheet for several matches. Both
 * sheets share pickerRequest for the buttons and answerPicker for decoding the index, so these two
 * must agree on the order. Entries travel by value in the closures, which keeps an index tied to
 * the list that was shown.
 */
#include "updater/plugin/devtools/DeveloperMenu.h"

#include "updater/records/Text.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
namespace ui = platform::ui;
using json = nlohmann::json;

namespace {

// Treats an empty string and a value of another type alike as no text, so that previewEntryLabel
// moves on to its next source.
std::optional<std::string> nonEmptyText(const json& value) {
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return std::nullopt;
}

// A missing id, or one that is not a string, gives an empty string instead of an exception.
std::string entryId(const json& entry) {
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string DeveloperMenu::previewEntryLabel(const json& entry) {
  std::optional<std::string> label;
  if (auto it = entry.find("name"); it != entry.end()) label = nonEmptyText(*it);
  if (!label) {
    auto bundle = entry.find("bundle");
    if (bundle != entry.end() && bundle->is_object())
      if (auto version = bundle->find("version"); version != bundle->end()) label = nonEmptyText(*version);
  }
  if (!label)
    if (auto it = entry.find("id"); it != entry.end()) label = nonEmptyText(*it);
  std::string text = label.value_or("Preview");
  if (auto active = entry.find("isActive"); active != entry.end() && active->is_boolean() && active->get<bool>())
    text += " (current)";
  return text;
}

// Returns true once the menu is handed over for presenting. Each false return leaves `refused`
// uncalled, so the caller must treat false itself as not opened.
bool DeveloperMenu::showPreviewMenu(const Window& window, std::function<void()> refused) {
  dispatch::requireMainThread("DeveloperMenu::showPreviewMenu");
  auto presenter = window.lock();
  if (!presenter) return false;
  auto& logger = p_.context.logger();
  if (MenuAlerts::hasDialogOnTop(presenter)) {
    logger.info("UIAlertController is already presented");
    return false;
  }
  const auto fields = p_.context.fields();
  if (!fields.previewSessionEnabled) {
    logger.info("Shake preview menu ignored because no preview session is active");
    return false;
  }
  const std::string name = p_.context.environment().appDisplayName.value_or("App");
  ui::AlertRequest request{ui::AlertStyle::Alert, "Preview " + name + " Menu", "Reload, switch, or leave the current preview.",
                           {}, std::nullopt, false};
  // Two items are optional, so an index has no fixed meaning: "Leave test app" is 1 without them
  // and 3 with both. The handler therefore keeps this list and compares the text; a renamed item
  // must be changed in both places.
  std::vector<std::string> items = {"Reload preview"};
  if (!p_.registry.listPreviewEntries().empty()) items.push_back("Switch preview");
  if (fields.shakeChannelSelectorEnabled) items.push_back("Switch channel");
  items.push_back("Leave test app");
  items.push_back("Close menu");
  for (const auto& item : items) request.actions.push_back({item});
  p_.alerts.presentLater(
      window, std::move(request),
      p_.context.whileAlive([this, window, items](const ui::AlertOutcome& outcome) {
        // The range test guards the lookup in `items`. "Close menu" matches no branch below, as
        // closing has already happened.
        if (!outcome.action || *outcome.action >= items.size()) return;
        const std::string& item = items[*outcome.action];
        // The menu has closed by now: the next step presents over the window itself.
        if (item == "Reload preview") reloadPreviewFromMenu(window);
        else if (item == "Switch preview") showPreviewPicker(window);
        else if (item == "Switch channel") p_.channels.showChannelSelector(window);
        else if (item == "Leave test app") leavePreviewFromMenu(window);
      }),
      std::move(refused));
  return true;
}

void DeveloperMenu::reloadPreviewFromMenu(const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::reloadPreviewFromMenu");
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async(p_.context.whileAlive([this, window] {
    if (!p_.sessions.reloadPreviewSession()) p_.alerts.showMenuErrorAlert("Could not reload the test app.", window);
  }));
}

void DeveloperMenu::leavePreviewFromMenu(const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::leavePreviewFromMenu");
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async(p_.context.whileAlive([this, window] {
    // The loader goes up before the session is left, to cover the change. On success it is not
    // hidden here; on failure it is taken down first, so that the error alert does not appear
    // beneath it.
    p_.loader.showPreviewTransitionLoader("leave-preview-session");
    if (p_.sessions.leavePreviewSession()) return;
    p_.loader.hidePreviewTransitionLoader("leave-preview-session-failed");
    p_.alerts.showMenuErrorAlert("Could not leave the test app.", window);
  }));
}

// Returns at once. The id is copied into the closure because the caller's string may be gone when
// the queue runs it.
void DeveloperMenu::switchPreviewFromMenu(const std::string& id, const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::switchPreviewFromMenu");
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async(p_.context.whileAlive([this, id, window] {
    if (!p_.sessions.setPreviewFromMenu(id)) p_.alerts.showMenuErrorAlert("Could not switch preview.", window);
  }));
}

// Button order is entries, then "More previews..." when asked for and needed, then "Cancel". With
// `withMore` false, entries beyond the limit are left out without a button leading to them.
ui::AlertRequest DeveloperMenu::pickerRequest(const Entries& entries, bool withMore) const {
  ui::AlertRequest request{ui::AlertStyle::ActionSheet, "Select Preview", "Choose a local preview to open", {}, std::nullopt, false};
  const std::size_t shown = std::min(entries.size(), kEntriesPerSheet);
  for (std::size_t i = 0; i < shown; ++i) request.actions.push_back({previewEntryLabel(entries[i])});
  if (withMore && entries.size() > kEntriesPerSheet) request.actions.push_back({"More previews..."});
  request.actions.push_back({"Cancel", ui::ActionStyle::Cancel});
  return request;
}

// Must get the same entries and `withMore` that built the sheet, or the index is read wrongly. If
// the limit were 10, index 10 of 12 entries would open the search with `withMore` true, but would
// be "Cancel" with it false.
void DeveloperMenu::answerPicker(const ui::AlertOutcome& outcome, const Entries& entries, bool withMore,
                                 const Window& window) {
  if (!outcome.action || window.expired()) return;
  const std::size_t index = *outcome.action;
  const std::size_t shown = std::min(entries.size(), kEntriesPerSheet);
  if (index < shown) switchPreviewFromMenu(entryId(entries[index]), window);
  else if (withMore && entries.size() > kEntriesPerSheet && index == shown) showPreviewSearch(entries, window);
}

void DeveloperMenu::showPreviewPicker(const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::showPreviewPicker");
  auto presenter = window.lock();
  if (!presenter) return;
  if (MenuAlerts::hasDialogOnTop(presenter)) {
    p_.context.logger().info("UIAlertController is already presented");
    return;
  }
  // Read afresh each time the picker opens. The handler keeps this copy, so a registry that
  // changes while the sheet is up cannot shift the chosen entry.
  const Entries entries = p_.registry.listPreviewEntries();
  if (entries.empty()) {
    p_.alerts.showMenuErrorAlert("No saved previews available on this device.", window);
    return;
  }
  p_.alerts.presentOnTopViewController(window, pickerRequest(entries, true),
                                       p_.context.whileAlive([this, entries, window](const ui::AlertOutcome& outcome) {
                                         answerPicker(outcome, entries, true, window);
                                       }));
}

void DeveloperMenu::showPreviewSearch(const Entries& entries, const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::showPreviewSearch");
  ui::AlertRequest request{ui::AlertStyle::Alert, "Search Previews", "Enter preview name or version",
                           {{"Search"}, {"Cancel", ui::ActionStyle::Cancel}}, "Preview name...", false};
  p_.alerts.presentLater(window, std::move(request), p_.context.whileAlive([this, window, entries](const ui::AlertOutcome& outcome) {
    // Only "Search", index 0, goes on; cancelling leaves the current preview as it is.
    if (outcome.action == std::optional<std::size_t>(0)) applyPreviewSearch(outcome.text, entries, window);
  }));
}

void DeveloperMenu::applyPreviewSearch(const std::optional<std::string>& typed, const Entries& entries, const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::applyPreviewSearch");
  if (window.expired()) return;
  const std::string query = typed ? text::lowercased(*typed) : "";
  // Goes back to the full picker, which reads the registry again instead of using `entries`.
  if (query.empty()) {
    showPreviewPicker(window);
    return;
  }
  Entries matches;
  // The label includes its suffix, so typing "current" finds the active preview, and a preview
  // without a name can be found by its version or id.
  for (const auto& entry : entries)
    if (text::lowercased(previewEntryLabel(entry)).find(query) != std::string::npos) matches.push_back(entry);
  if (matches.empty()) {
    p_.alerts.showMenuErrorAlert("No previews found matching '" + query + "'", window);
    return;
  }
  // A single match opens without another question, provided it has a string id. Otherwise it falls
  // through to the results sheet, like several matches.
  if (matches.size() == 1) {
    const json& only = matches.front();
    if (auto id = only.find("id"); id != only.end() && id->is_string()) {
      switchPreviewFromMenu(id->get<std::string>(), window);
      return;
    }
  }
  showPreviewSearchResults(matches, window);
}

// Passes false for `withMore` both when building the sheet and when answering it, so results offer
// no further search.
void DeveloperMenu::showPreviewSearchResults(const Entries& matches, const Window& window) {
  dispatch::requireMainThread("DeveloperMenu::showPreviewSearchResults");
  ui::AlertRequest request = pickerRequest(matches, false);
  p_.alerts.presentLater(window, std::move(request), p_.context.whileAlive([this, window, matches](const ui::AlertOutcome& outcome) {
    answerPicker(outcome, matches, false, window);
  }));
}

}  // namespace updater::plugin
