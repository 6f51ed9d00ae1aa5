// What an alert or action sheet shows and how it ends, independent of the toolkit that draws it.
//
// An alert is a small modal dialog over the window: a title, an optional message, optionally one
// text field (a text prompt) or a spinning activity indicator, and its actions in the order given.
// An action sheet is the same with its actions stacked as a list. Every text is shown as plain
// text: nothing in it is read as markup or as a keyboard mnemonic.
//
// Plain values: safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

enum class AlertStyle { Alert, ActionSheet };
enum class ActionStyle { Default, Cancel, Destructive };

struct AlertAction {
  std::string title;
  ActionStyle style = ActionStyle::Default;

  bool operator==(const AlertAction&) const = default;
};

struct AlertRequest {
  AlertStyle style = AlertStyle::Alert;
  std::string title;
  std::optional<std::string> message;
  std::vector<AlertAction> actions;  // shown in this order
  // A text prompt: one entry field with this placeholder; its text comes back in the outcome.
  std::optional<std::string> textFieldPlaceholder;
  // A spinning activity indicator below the message (progress alerts).
  bool activityIndicator = false;

  // The index of the first action with that title, or none.
  std::optional<std::size_t> actionNamed(const std::string& title) const {
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (actions[i].title == title) return i;
    return std::nullopt;
  }
  // The first cancel-style action: what closing the dialog (Escape, its close button) chooses.
  std::optional<std::size_t> cancelAction() const {
    for (std::size_t i = 0; i < actions.size(); ++i)
      if (actions[i].style == ActionStyle::Cancel) return i;
    return std::nullopt;
  }
};

// How an alert ended: the chosen action, or none when it was dismissed by its owner or went with
// its window; the text field's text at that moment when it has one.
struct AlertOutcome {
  std::optional<std::size_t> action;
  std::optional<std::string> text;
};

// Names an alert while it is up, so its owner can change its message or dismiss it; an id of an
// alert that has ended is ignored.
using AlertId = std::uint64_t;

}  // namespace platform::ui
