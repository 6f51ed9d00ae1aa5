#include "platform/ui/ShareSheet.h"

#include <glib.h>

namespace platform::ui {
namespace {

std::string escaped(const std::string& text) {
  // Nothing but the unreserved characters stays: no "&", "=", "#" or "%" of an item survives raw.
  char* out = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result = out ? out : "";
  g_free(out);
  return result;
}

std::string withCrlf(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;  // CRLF stays one break
    if (text[i] == '\n' || text[i] == '\r') out += "\r\n";
    else out += text[i];
  }
  return out;
}

// A subject is one header line: a line break in it would start another header.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

}  // namespace

std::string shareText(const ShareRequest& request) {
  std::string text;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    if (i) text += '\n';
    text += request.items[i].value;
  }
  return text;
}

std::vector<std::string> shareURIs(const ShareRequest& request) {
  std::vector<std::string> uris;
  for (const auto& item : request.items)
    if (item.kind == ShareItem::Kind::Url) uris.push_back(item.value);
  return uris;
}

std::string mailtoURI(const ShareRequest& request) {
  std::string uri = "mailto:?";
  if (request.subject) uri += "subject=" + escaped(oneLine(*request.subject)) + "&";
  uri += "body=" + escaped(withCrlf(shareText(request)));
  return uri;
}

}  // namespace platform::ui
