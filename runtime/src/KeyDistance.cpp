/*
 * Measures the edit distance between two keys, ignoring case, and picks from a list the known key
 * near enough to suggest.
 */
#include "KeyDistance.h"

#include <algorithm>
#include <cctype>

namespace runtime {

namespace {

// The cast matters because std::tolower is undefined for negative char values.
char folded(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

}  // namespace

std::size_t keyDistance(std::string_view a, std::string_view b) {
  // Three rows of the optimal string alignment table are all a swap needs.
  std::vector<std::size_t> before(b.size() + 1), previous(b.size() + 1), current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const bool same = folded(a[i - 1]) == folded(b[j - 1]);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (same ? 0 : 1)});
      // "ab" against "ba" costs before[0] + 1 = 1 here instead of two substitutions.
      if (i > 1 && j > 1 && folded(a[i - 1]) == folded(b[j - 2]) && folded(a[i - 2]) == folded(b[j - 1]))
        current[j] = std::min(current[j], before[j - 2] + 1);
    }
    // The finished row ends up in previous, which is why the result is read there, even when a is
    // empty.
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

std::optional<std::string> closestKey(std::string_view key, const std::vector<std::string>& known) {
  std::optional<std::string> best;
  std::size_t bestDistance = 0;
  for (const auto& candidate : known) {
    // Three letters allow 1 edit, six allow 2, nine or more allow 3.
    const std::size_t allowed = std::clamp<std::size_t>(candidate.size() / 3, 1, 3);
    const std::size_t distance = keyDistance(key, candidate);
    if (distance > allowed || (best && distance >= bestDistance)) continue;
    best = candidate;
    bestDistance = distance;
  }
  return best;
}

}  // namespace runtime
