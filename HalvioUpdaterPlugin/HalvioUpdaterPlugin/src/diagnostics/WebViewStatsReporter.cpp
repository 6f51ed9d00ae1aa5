#include "updater/plugin/diagnostics/WebViewStatsReporter.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <runtime/UrlInText.h>

#include <platform/Dispatch.h>

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <array>
#include <cctype>
#include <string_view>
#include <utility>

namespace updater::plugin {

namespace {

enum class Clean { none, url, stack };

struct Field {
  const char* metadataKey;
  std::size_t limit;
  Clean clean;
};

// In the order the report's keys are read.
constexpr std::array<std::pair<const char*, Field>, 16> kFields{{
    {"type", {"error_type", 64, Clean::none}},
    {"message", {"message", 1024, Clean::none}},
    {"source", {"source", 512, Clean::url}},
    {"line", {"line", 32, Clean::none}},
    {"column", {"column", 32, Clean::none}},
    {"stack", {"stack", 2048, Clean::stack}},
    {"tag_name", {"tag_name", 64, Clean::none}},
    {"href", {"href", 512, Clean::url}},
    {"user_agent", {"user_agent", 256, Clean::none}},
    {"session_id", {"session_id", 128, Clean::none}},
    {"duration_ms", {"duration_ms", 32, Clean::none}},
    {"page_started_at", {"page_started_at", 64, Clean::none}},
    {"previous_session_id", {"previous_session_id", 128, Clean::none}},
    {"previous_href", {"previous_href", 512, Clean::url}},
    {"previous_started_at", {"previous_started_at", 64, Clean::none}},
    {"previous_updated_at", {"previous_updated_at", 64, Clean::none}},
}};

// A line break or tab becomes a space (a stack keeps its frames apart); every other control
// character goes.
std::string withoutControlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      if (c == '\n' && i > 0 && text[i - 1] == '\r') continue;
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      continue;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      ++i;  // U+0080 to U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool allOf(const std::string& piece, std::size_t minimum, bool hex) {
  if (piece.size() < minimum) return false;
  for (unsigned char c : piece)
    if (!(hex ? std::isxdigit(c) : std::isdigit(c))) return false;
  return true;
}

bool isUuid(const std::string& piece) {
  if (piece.size() != 36) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? piece[i] != '-' : !std::isxdigit(static_cast<unsigned char>(piece[i]))) return false;
  }
  return true;
}

}  // namespace

std::string WebViewStatsReporter::webViewErrorStatsAction(const std::string& type) {
  // A constant table with nothing to destroy: a page call may still read it while the process exits.
  static constexpr std::pair<std::string_view, const char*> kActions[] = {
      {"javascript_error", "webview_javascript_error"},
      {"resource_error", "webview_resource_error"},
      {"unhandled_rejection", "webview_unhandled_rejection"},
      {"security_policy_violation", "webview_security_policy_violation"},
      {"render_process_gone", "webview_render_process_gone"},
      {"web_content_process_terminated", "webview_content_process_terminated"},
      {"webview_unclean_restart", "webview_unclean_restart"},
      {"webview_dom_content_loaded", "webview_dom_content_loaded"},
      {"webview_page_loaded", "webview_page_loaded"},
  };
  for (const auto& [name, action] : kActions)
    if (name == type) return action;
  return "webview_javascript_error";
}

std::string WebViewStatsReporter::prefixCharacters(const std::string& text, std::size_t count) {
  if (text.size() <= count) return text;  // never more characters than bytes
  UErrorCode status = U_ZERO_ERROR;
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  UBreakIterator* breaks = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_SUCCESS(status)) ubrk_setUText(breaks, utext, &status);
  std::size_t end = text.size();
  if (U_SUCCESS(status)) {
    int32_t boundary = ubrk_first(breaks);
    for (std::size_t i = 0; i < count && boundary != UBRK_DONE; ++i) boundary = ubrk_next(breaks);
    // UTF-8 texts are indexed by their bytes.
    if (boundary != UBRK_DONE) end = static_cast<std::size_t>(boundary);
  } else {
    end = count;  // cannot segment: a byte cut, kept on a code point boundary
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  }
  if (breaks) ubrk_close(breaks);
  if (utext) utext_close(utext);
  return text.substr(0, end);
}

std::string WebViewStatsReporter::stripQueryAndFragment(const std::string& text) {
  return text.substr(0, text.find_first_of("?#"));
}

std::string WebViewStatsReporter::redactIdPathSegments(const std::string& path) {
  if (path.empty()) return path;
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    out += allOf(piece, 6, false) || allOf(piece, 16, true) || isUuid(piece) ? "redacted" : piece;
    if (slash == std::string::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::optional<std::string> WebViewStatsReporter::sanitizeUrlForStats(const std::optional<std::string>& url) {
  if (!url || url->empty()) return url;
  GUri* uri = g_uri_parse(url->c_str(), G_URI_FLAGS_ENCODED, nullptr);
  const char* host = uri ? g_uri_get_host(uri) : nullptr;
  if (!uri || !host || !*host) {
    if (uri) g_uri_unref(uri);
    return stripQueryAndFragment(*url);
  }
  const std::string path = redactIdPathSegments(g_uri_get_path(uri));
  char* joined = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), nullptr, host, g_uri_get_port(uri), path.c_str(),
                            nullptr, nullptr);
  g_uri_unref(uri);
  if (!joined) return stripQueryAndFragment(*url);
  std::string result = joined;
  g_free(joined);
  return result;
}

std::string WebViewStatsReporter::sanitizeStackForStats(const std::string& stack) {
  return runtime::UrlInText::replaceAll(stack, [](const runtime::UrlInText& found) {
    return sanitizeUrlForStats(std::string(found.url)).value_or("") + std::string(found.position);
  });
}

WebViewStatsReporter::Report WebViewStatsReporter::buildWebViewErrorMetadata(const Report& fields) {
  Report metadata;
  for (const auto& [key, field] : kFields) {
    auto it = fields.find(key);
    if (it == fields.end()) continue;
    std::optional<std::string> value = it->second;
    if (field.clean == Clean::url) value = sanitizeUrlForStats(value);
    else if (field.clean == Clean::stack) value = sanitizeStackForStats(*value);
    if (!value) continue;
    std::string text = prefixCharacters(withoutControlCharacters(*value), field.limit);
    if (!text.empty()) metadata[field.metadataKey] = std::move(text);
  }
  return metadata;
}

void WebViewStatsReporter::reportWebViewErrorStats(const std::shared_ptr<runtime::PluginCall>& call) {
  Report fields;
  for (const auto& [key, field] : kFields)
    if (auto text = call->getString(key)) fields[key] = *text;
  if (!fields.count("line"))
    if (auto text = call->getString("lineno")) fields["line"] = *text;
  if (!fields.count("column"))
    if (auto text = call->getString("colno")) fields["column"] = *text;
  const std::string type = fields.count("type") ? fields["type"] : "javascript_error";
  fields["type"] = type;
  const std::string versionName = versionNameOf(implementation_->getCurrentBundle());
  implementation_->sendStats(webViewErrorStatsAction(type), versionName, "", buildWebViewErrorMetadata(fields));
  call->resolve();
}

void WebViewStatsReporter::install(const std::shared_ptr<runtime::WebView>& webView) {
  if (!webView || installed_.exchange(true)) return;
  platform::dispatch::onMain([weak = std::weak_ptr<runtime::WebView>(webView)] {
    auto view = weak.lock();
    if (!view) return;
    view->addUserScript(pageScript());
    view->evaluateJavaScript(pageScript());
  });
}

}  // namespace updater::plugin
