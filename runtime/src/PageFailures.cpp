/*
 * Turns failures of the loaded page into single log lines. Each reporting method cleans its texts,
 * builds a sentence and passes it to record, which drops repeats and limits the lines per load.
 * The mutex guards the secrets, the sentences already said, the line count and the last failure.
 */
#include "runtime/PageFailures.h"

#include "runtime/RuntimeLog.h"
#include "runtime/UrlInText.h"

#include <utility>

namespace runtime {
namespace {

// A URL, a file name or a message stays readable on one line cut there.
constexpr std::size_t kUrlLimit = 300;
constexpr std::size_t kMessageLimit = 300;

// The URL without its credentials, query and fragment.
std::string withoutPrivateParts(std::string_view url) {
  const std::size_t authority = url.find("://") + 3;
  std::string out(url.substr(0, authority));
  std::string_view rest = url.substr(authority);
  const std::size_t hostEnd = rest.find_first_of("/?#");
  if (const std::size_t at = rest.substr(0, hostEnd).rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return out.append(rest.substr(0, rest.find_first_of("?#")));
}

// Line breaks and other control characters become spaces: the text stays one line.
std::string onOneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Without the cast, bytes of 0x80 and up could be negative and would be blanked, breaking UTF-8
  // text.
  for (char c : text) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
  return out;
}

// At most `limit` bytes, cut where a character starts, "…" telling the cut.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to go. If it continues a character, end moves back to that
  // character's start, so the character is dropped whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  text.resize(end);
  return text + "…";
}

// " at <file>:<line>", as far as they are known (an unknown line is 0).
std::string where(const std::string& file, const std::string& line) {
  if (file.empty()) return "";
  return " at " + file + (line.empty() || line == "0" ? "" : ":" + line);
}

}  // namespace

std::string PageFailures::clean(std::string_view text, std::size_t limit) const {
  std::string out = onOneLine(text);
  {
    std::lock_guard lock(mutex_);
    for (const auto& secret : secrets_)
      for (std::size_t at = 0; (at = out.find(secret, at)) != std::string::npos;) out.replace(at, secret.size(), "…");
  }
  out = UrlInText::replaceAll(out, [](const UrlInText& found) {
    return withoutPrivateParts(found.url) + std::string(found.position);
  });
  // Cutting comes last: a secret or URL cut in half would no longer be recognised by the steps
  // above.
  return cut(std::move(out), limit);
}

void PageFailures::beginLoad() {
  std::lock_guard lock(mutex_);
  // Forgetting what was said lets the same failure be logged again after a reload. The secrets are
  // kept across loads.
  said_.clear();
  lines_ = 0;
  last_.reset();
}

void PageFailures::missingFile(std::string_view appURL) {
  record("asked for " + clean(appURL, kUrlLimit) + ", which is not in the bundle");
}

void PageFailures::missingMedia(std::string_view appURL, bool neither) {
  record("asked for " + clean(appURL, kUrlLimit) + " as audio or video, which " +
         (neither ? "it is not" : "is not in the bundle"));
}

void PageFailures::uncaughtError(std::string_view message, Place place) {
  const std::string text = clean(message, kMessageLimit);
  record("threw an uncaught error" + where(clean(place.file, kUrlLimit), clean(place.line, 16)) +
         (text.empty() ? "" : ": " + text));
}

void PageFailures::unhandledRejection(std::string_view message, Place place) {
  const std::string text = clean(message, kMessageLimit);
  record("left a promise rejection unhandled" + where(clean(place.file, kUrlLimit), clean(place.line, 16)) +
         (text.empty() ? "" : ": " + text));
}

void PageFailures::record(std::string what) {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    // Set before the checks below, so last() also returns failures that are not logged.
    last_ = what;
    // One line beyond kLinesPerLoad is let through, and it becomes the closing notice. After it
    // nothing is logged until beginLoad.
    if (lines_ > kLinesPerLoad || !said_.insert(what).second) return;
    line = ++lines_ <= kLinesPerLoad
               ? "The page " + what
               : "The page failed in more ways; the rest are not shown until it loads again";
  }
  logError(line);
}

std::optional<std::string> PageFailures::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

void PageFailures::keepOut(std::string secret) {
  // An empty text is found at every position, so the replacement loop in clean would never end.
  if (secret.empty()) return;
  std::lock_guard lock(mutex_);
  secrets_.push_back(std::move(secret));
}

}  // namespace runtime
