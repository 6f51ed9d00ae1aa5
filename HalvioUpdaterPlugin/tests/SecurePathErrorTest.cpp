/*
 * Runs resolveSecurePath over a table of paths below /data/B, each paired with the path it must
 * resolve to or the kind of SecurePathError it must throw. Resolution is purely textual here: the
 * expected results follow from the strings.
 */
#include "DrovikUpdater/SecurePathError.h"

#include <gtest/gtest.h>

#include <optional>

using namespace updater;
using Kind = SecurePathError::Kind;

TEST(ResolveSecurePath, Table) {
  const std::filesystem::path base = "/data/B";
  struct Case {
    std::string path;
    std::optional<std::string> resolved;  // nullopt: refused with `error`
    Kind error = Kind::pathTraversal;
  };
  // Containment is judged on the normalised result, not on the presence of "..": "a/.." ends at
  // the base and passes, while "a/../../x" climbs to /data/x and is refused.
  const std::vector<Case> cases = {
      {"index.html", "/data/B/index.html"},
      {"a/./b/../c.js", "/data/B/a/c.js"},
      {"a//b", "/data/B/a/b"},
      {"dir/", "/data/B/dir"},
      {".", "/data/B"},
      {"a/..", "/data/B"},
      {"", std::nullopt, Kind::emptyPath},
      {"a\\b.js", std::nullopt, Kind::windowsPath},
      {"/abs\\x", std::nullopt, Kind::windowsPath},  // the backslash is found first
      {std::string("a\0b", 3), std::nullopt, Kind::windowsPath},
      {"/data/other/x", std::nullopt, Kind::absolutePath},
      {"~/x", std::nullopt, Kind::absolutePath},
      {"~", std::nullopt, Kind::absolutePath},
      {"../x", std::nullopt, Kind::pathTraversal},
      {"..", std::nullopt, Kind::pathTraversal},
      {"a/../../x", std::nullopt, Kind::pathTraversal},
      {"../B-other/x", std::nullopt, Kind::pathTraversal},  // a sibling sharing the prefix
      {"../B", "/data/B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    if (c.resolved) {
      EXPECT_EQ(resolveSecurePath(base, c.path), *c.resolved);
      continue;
    }
    // Reaching the line after the call means nothing was thrown, which is recorded as a failure
    // without ending the loop.
    try {
      resolveSecurePath(base, c.path);
      ADD_FAILURE() << "accepted";
    } catch (const SecurePathError& error) {
      EXPECT_EQ(error.kind(), c.error);
    }
  }
  // The base itself is standardised first; a trailing separator changes nothing.
  EXPECT_EQ(resolveSecurePath("/data/./B/", "x"), "/data/B/x");
  // The result, /data/B-other, begins with the text "/data/B" yet lies outside it, so comparing
  // bare string prefixes would let it through.
  EXPECT_THROW(resolveSecurePath("/data/B/", "../B-other"), SecurePathError);
}
