#include "runtime/ConsoleMirror.h"

#include <platform/Dispatch.h>

#include <nlohmann/json.hpp>

namespace runtime {

ConsoleMirror makeConsoleMirror(std::weak_ptr<WebView> webView) {
  return [webView = std::move(webView)](const std::string& consoleMethod, const std::string& text) {
    if (webView.expired()) return;
    // Built here so the queued task needs nothing of the caller, which may be gone when it runs.
    std::string script = "console." + consoleMethod + "(" + javaScriptStringLiteral(text) + ")";
    platform::dispatch::mainQueue().async([webView, script = std::move(script)] {
      if (auto view = webView.lock()) view->evaluateJavaScript(script);
    });
  };
}

std::string javaScriptStringLiteral(std::string_view text) {
  std::string json;
  try {
    json = nlohmann::json(std::string(text)).dump();
  } catch (const nlohmann::json::exception&) {
    json.clear();
  }
  if (!json.empty()) {
    // JSON leaves "/" and the two Unicode line separators raw; escape them as a JSON encoder that
    // targets script does.
    std::string out;
    out.reserve(json.size() + 8);
    for (std::size_t i = 0; i < json.size(); ++i) {
      if (json[i] == '/') {
        out += "\\/";
      } else if (json.compare(i, 3, "\xE2\x80\xA8") == 0) {
        out += "\\u2028";
        i += 2;
      } else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) {
        out += "\\u2029";
        i += 2;
      } else {
        out += json[i];
      }
    }
    return out;
  }
  // Not valid UTF-8: escape what could end the literal early and keep the rest.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\'') out += "\\'";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
    else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
    else out += c;
  }
  return out + "\"";
}

}  // namespace runtime
