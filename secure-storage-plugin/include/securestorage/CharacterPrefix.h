// Prefix tests by user-perceived characters (grapheme clusters), each compared up to canonical
// equivalence: "e" is no prefix of "e" + U+0301, and "é" precomposed is a prefix of "é" decomposed.
// Clusters follow the extended grapheme rules for combining and spacing marks, joiners, emoji
// modifiers, Hangul syllables and regional-indicator pairs; prepended concatenation marks are not
// handled. Text that is not valid UTF-8 is compared byte by byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace securestorage {

bool hasCharacterPrefix(std::string_view text, std::string_view prefix);

// The clusters of UTF-8 text, in order.
std::vector<std::string_view> graphemeClusters(std::string_view text);

}  // namespace securestorage
