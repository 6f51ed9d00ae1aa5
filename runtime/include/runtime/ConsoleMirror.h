// Native log lines written into the page's JavaScript console.
//
// Thread-safety: the mirror may be called from any thread and never waits: each line is queued on
// the main queue, where the web view lives. It holds the view weakly; a line queued after the view
// is gone is dropped.
#pragma once

#include "runtime/WebView.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace runtime {

// mirror("warn", text) runs console.warn(text) in the page.
using ConsoleMirror = std::function<void(const std::string& consoleMethod, const std::string& text)>;

ConsoleMirror makeConsoleMirror(std::weak_ptr<WebView> webView);

// The text as a JavaScript string literal that cannot end early, whatever it holds.
std::string javaScriptStringLiteral(std::string_view text);

}  // namespace runtime
