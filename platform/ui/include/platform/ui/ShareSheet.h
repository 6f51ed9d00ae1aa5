// What a share sheet shares and how it ends, independent of the toolkit that shows it.
//
// A desktop has no share extensions; its sheet offers what the desktop itself can do with the
// items: copy them to the clipboard, open their URIs with the default application or with one the
// user picks in the desktop's chooser, or start an e-mail through a mailto: URI.
//
// Plain values and pure functions: safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

// The activity types a completed share reports.
inline constexpr const char* kActivityCopyToClipboard = "copyToClipboard";
inline constexpr const char* kActivityOpenInDefaultApplication = "openInDefaultApplication";
inline constexpr const char* kActivityOpenWithApplication = "openWithApplication";
inline constexpr const char* kActivitySendByEmail = "sendByEmail";

struct ShareItem {
  enum class Kind { Text, Url };
  Kind kind = Kind::Text;
  std::string value;

  bool operator==(const ShareItem&) const = default;
};

struct ShareRequest {
  std::vector<ShareItem> items;   // in the order they are shown and shared
  std::optional<std::string> subject;  // the title: a subject line, never an item
};

// How a sheet ended. Exactly one of: an error (the chosen activity failed), completed (with the
// activity's type, which may be absent), or neither (the user dismissed the sheet).
struct ShareOutcome {
  bool completed = false;
  std::optional<std::string> activityType;
  std::optional<std::string> error;

  static ShareOutcome done(std::string activityType) { return {true, std::move(activityType), std::nullopt}; }
  static ShareOutcome cancelled() { return {}; }
  static ShareOutcome failed(std::string error) { return {false, std::nullopt, std::move(error)}; }
};

// Every item on a line of its own, in order: what the clipboard and an e-mail body get.
std::string shareText(const ShareRequest& request);
// The URL items, in order: what the open activities hand to an application.
std::vector<std::string> shareURIs(const ShareRequest& request);
// "mailto:?subject=...&body=..." (subject only when there is one), every byte outside the
// unreserved characters percent-encoded, line ends as CRLF, so no item can add a header or a
// recipient.
std::string mailtoURI(const ShareRequest& request);

}  // namespace platform::ui
