// How far a configuration key is from the keys a reader knows, to name the one a writer meant.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

// The number of single-character edits (insertion, deletion, substitution, swap of two neighbours)
// between the two texts, letters compared without their case: "updateURL" is 0 from "updateUrl".
std::size_t keyDistance(std::string_view a, std::string_view b);

// The known key closest to `key` when it is close enough to be a slip (at most one edit for a
// short key, up to three for a long one); the first of equally close ones; none otherwise.
std::optional<std::string> closestKey(std::string_view key, const std::vector<std::string>& known);

}  // namespace runtime
