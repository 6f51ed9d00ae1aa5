/*
 * Pins down how a relative path resolves under a base folder, in two ways. A table gives the exact
 * result or the kind of refusal for chosen inputs and puts each through both resolveSecurePath and
 * resolveSecureText. A generated run then compares resolveSecurePath with a reference built on the
 * library's lexical normalisation; there only acceptance and the resulting path count, not the
 * kind of refusal.
 */
#include "updater/install/SecurePathError.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace updater;
using Kind = SecurePathError::Kind;

TEST(ResolveSecurePath, Table) {
  const std::filesystem::path base = "/data/B";
  struct Case {
    std::string path;
    std::optional<std::string> resolved;  // nullopt: refused with `error`
    // Read only when `resolved` is empty, so accepted rows leave it out.
    Kind error = Kind::pathTraversal;
  };
  // The row with a NUL passes its length of 3, because a string built from the bare literal would
  // end after "a" and be an ordinary valid path.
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
  // The text form, given the folder's own result, answers alike.
  const std::string baseText = resolveSecurePath(base, ".").native();
  for (const auto& c : cases) {
    SCOPED_TRACE("path \"" + c.path + "\"");
    if (c.resolved) {
      EXPECT_EQ(resolveSecurePath(base, c.path), *c.resolved);
      EXPECT_EQ(resolveSecureText(baseText, c.path), *c.resolved);
      continue;
    }
    // Each form runs in its own try block, so a throw from the first cannot hide that the second
    // accepted the path.
    for (const auto& resolve : {std::function<void()>([&] { resolveSecurePath(base, c.path); }),
                                std::function<void()>([&] { resolveSecureText(baseText, c.path); })}) {
      try {
        resolve();
        ADD_FAILURE() << "accepted";
      } catch (const SecurePathError& error) {
        EXPECT_EQ(error.kind(), c.error);
      }
    }
  }
  // The base itself is standardised first; a trailing separator changes nothing.
  EXPECT_EQ(resolveSecurePath("/data/./B/", "x"), "/data/B/x");
  // The result would be "/data/B-other", which begins with the text "/data/B"; a prefix test
  // without the separator would let it through.
  EXPECT_THROW(resolveSecurePath("/data/B/", "../B-other"), SecurePathError);
}

// The standardisation is hand-written for speed; on every mix of components it must agree with
// the library's lexical normalisation, which it replaces.
TEST(ResolveSecurePath, AgreesWithLexicalNormalisation) {
  const std::vector<std::string> bases = {"/data/B", "/data//B/", "/", "/data/./x/../B", "rel/B", "../up/B", "."};
  // The empty part yields a leading slash when first, a doubled one in the middle and a trailing
  // one when last. Seven bases with 7 * 7 * 7 paths make 2401 cases.
  const std::vector<std::string> parts = {"a", "..", ".", "", "b.js", "B", "B-other"};
  const auto reference = [](const std::filesystem::path& base, const std::string& relative) -> std::optional<std::string> {
    if (relative.starts_with('/')) return std::nullopt;  // refused before any normalisation
    auto text = [](const std::filesystem::path& p) {
      // Normalising "a/b/" keeps the final slash, so it is stripped here, except when the whole
      // path is "/".
      std::string s = p.lexically_normal().string();
      while (s.size() > 1 && s.back() == '/') s.pop_back();
      return s;
    };
    const std::string basePath = text(base);
    // The root already ends in a slash; adding another would give "//", which no normalised
    // candidate starts with.
    const std::string prefix = basePath.ends_with('/') ? basePath : basePath + "/";
    const std::string candidate = text(std::filesystem::path(basePath) / relative);
    // With base "." the candidate loses its "./", so "a/b.js/B" counts as refused and only paths
    // that collapse to "." resolve.
    if (candidate == basePath || candidate.starts_with(prefix)) return candidate;
    return std::nullopt;
  };
  for (const auto& base : bases)
    for (const auto& first : parts)
      for (const auto& second : parts)
        for (const auto& third : parts) {
          const std::string relative = first + "/" + second + "/" + third;
          SCOPED_TRACE("base \"" + base + "\", path \"" + relative + "\"");
          const auto expected = reference(base, relative);
          try {
            EXPECT_EQ(std::optional<std::string>(resolveSecurePath(base, relative).string()), expected);
          } catch (const SecurePathError&) {
            // A refusal is right only where the reference refuses too; a wrong acceptance fails in
            // the comparison above.
            EXPECT_EQ(expected, std::nullopt);
          }
        }
}
