// Helpers for tests that run scripts in a real page on the calling thread's main context.
#pragma once

#include "runtime/WebView.h"

#include <platform/ui/gtk/testing/WindowTesting.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace runtime::webkit::testing {

// The script's value, pumping the main context until the page answers; "timeout" when it does not
// answer in time, null for a script that failed.
inline nlohmann::json evaluate(WebView& view, const std::string& script,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // Shared with the completion, which may still come after a time-out has ended this call.
  auto result = std::make_shared<std::optional<JavaScriptResult>>();
  view.evaluateJavaScript(script, [result](const JavaScriptResult& r) { *result = r; });
  if (!platform::ui::gtk::testing::pumpUntil([&] { return result->has_value(); }, timeout)) return "timeout";
  return (*result)->value;
}

// Evaluates the expression until it gives something other than null (an exception counts as
// null), or the timeout passes.
inline nlohmann::json waitFor(WebView& view, const std::string& expression,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  nlohmann::json value;
  platform::ui::gtk::testing::pumpUntil(
      [&] {
        value = evaluate(view, "(function(){ try { var v = " + expression +
                                   "; return v === undefined ? null : v; } catch (e) { return null; } })()",
                         timeout);
        return !value.is_null();
      },
      timeout);
  return value;
}

}  // namespace runtime::webkit::testing
