// What goes wrong in the page, said on the terminal: a file the page asked for and the bundle
// lacks, an uncaught error, an unhandled promise rejection. Each is one line of the runtime's log
// (so on standard error too), the same line once per page load, and at most kLinesPerLoad lines
// a load, then one line saying that the rest are not shown. The load's last failure is kept, shown
// or not, for whoever reports what became of the page (the update plugin's rollback names it).
//
// Lines name app URLs and the page's own texts, without the queries, fragments and credentials of
// the URLs in them, and never a text the host keeps out (the media server's token).
//
// Thread-safety: every method may be called from any thread. Lines are written outside the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class PageFailures {
 public:
  static constexpr std::size_t kLinesPerLoad = 5;

  // Where a script failed: its file's URL and the line in it; either may be empty.
  struct Place {
    std::string_view file;
    std::string_view line;
  };

  // A new page load of the main frame begins: what the last one did counts no more.
  void beginLoad();

  // The page asked for `appURL` (the file's app URL, "app://localhost/js/util.js"), which is not a
  // file of the bundle.
  void missingFile(std::string_view appURL);
  // The page asked the media server for `appURL` as audio or video: not in the bundle, or there
  // but `neither` audio nor video, which the media server alone does not serve.
  void missingMedia(std::string_view appURL, bool neither);
  // `message` as the page's error event or rejection reason gives it.
  void uncaughtError(std::string_view message, Place place);
  void unhandledRejection(std::string_view message, Place place);

  // What the page did last that failed since its load began, as words that follow a subject
  // ("asked for app://localhost/js/util.js, which is not in the bundle"); nothing when nothing did.
  std::optional<std::string> last() const;

  // `secret` never appears in a line: where a text holds it, it is cut out.
  void keepOut(std::string secret);

 private:
  void record(std::string what);
  std::string clean(std::string_view text, std::size_t limit) const;

  mutable std::mutex mutex_;
  std::vector<std::string> secrets_;
  std::set<std::string> said_;  // of this load
  std::size_t lines_ = 0;        // of this load, the one saying the rest are not shown left out
  std::optional<std::string> last_;
};

}  // namespace runtime
