/*
 * Splits text into grapheme clusters and compares them one by one, using GLib's Unicode data.
 * hasCharacterPrefix first checks that both inputs are valid UTF-8, because graphemeClusters steps
 * through them with GLib calls that do no checking of their own. continues decides each boundary
 * from two neighbouring code points and a count of regional indicators, and canonical settles the
 * pairs whose bytes differ.
 */
#include "securestorage/CharacterPrefix.h"

#include <glib.h>

#include <memory>

namespace securestorage {
namespace {

bool isHangul(GUnicodeBreakType type, std::initializer_list<GUnicodeBreakType> kinds) {
  for (auto kind : kinds)
    if (type == kind) return true;
  return false;
}

// Whether a cluster continues from `previous` into `next` (no boundary between them).
bool continues(gunichar previous, gunichar next, int regionalIndicatorsBefore) {
  // The two line-break rules come before the mark rule; otherwise an accent after a newline would
  // be joined to it.
  if (previous == '\r' && next == '\n') return true;
  if (previous == '\r' || previous == '\n' || next == '\r' || next == '\n') return false;
  GUnicodeBreakType before = g_unichar_break_type(previous);
  GUnicodeBreakType after = g_unichar_break_type(next);
  if (g_unichar_ismark(next) || after == G_UNICODE_BREAK_ZERO_WIDTH_JOINER || after == G_UNICODE_BREAK_EMOJI_MODIFIER)
    return true;
  if (before == G_UNICODE_BREAK_ZERO_WIDTH_JOINER) return true;
  if (before == G_UNICODE_BREAK_HANGUL_L_JAMO)
    return isHangul(after, {G_UNICODE_BREAK_HANGUL_L_JAMO, G_UNICODE_BREAK_HANGUL_V_JAMO,
                            G_UNICODE_BREAK_HANGUL_LV_SYLLABLE, G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE});
  if (before == G_UNICODE_BREAK_HANGUL_LV_SYLLABLE || before == G_UNICODE_BREAK_HANGUL_V_JAMO)
    return isHangul(after, {G_UNICODE_BREAK_HANGUL_V_JAMO, G_UNICODE_BREAK_HANGUL_T_JAMO});
  if (before == G_UNICODE_BREAK_HANGUL_LVT_SYLLABLE || before == G_UNICODE_BREAK_HANGUL_T_JAMO)
    return after == G_UNICODE_BREAK_HANGUL_T_JAMO;
  // Flags are pairs of regional indicators.
  if (before == G_UNICODE_BREAK_REGIONAL_INDICATOR && after == G_UNICODE_BREAK_REGIONAL_INDICATOR)
    return regionalIndicatorsBefore % 2 == 1;
  return false;
}

std::string canonical(std::string_view cluster) {
  std::unique_ptr<gchar, decltype(&g_free)> decomposed(
      g_utf8_normalize(cluster.data(), static_cast<gssize>(cluster.size()), G_NORMALIZE_NFD), &g_free);
  // GLib returns null for invalid UTF-8; the bytes then stand for themselves.
  return decomposed ? std::string(decomposed.get()) : std::string(cluster);
}

bool validUtf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

}  // namespace

std::vector<std::string_view> graphemeClusters(std::string_view text) {
  std::vector<std::string_view> clusters;
  const char* begin = text.data();
  const char* end = begin + text.size();
  const char* clusterStart = begin;
  gunichar previous = 0;
  // Counts the regional indicators of the current cluster. Four in a row give two clusters: the
  // second joins at count 1, the third starts a new cluster at count 2.
  int regionalIndicators = 0;
  for (const char* at = begin; at < end; at = g_utf8_next_char(at)) {
    gunichar c = g_utf8_get_char(at);
    if (at != begin && !continues(previous, c, regionalIndicators)) {
      clusters.emplace_back(clusterStart, static_cast<std::size_t>(at - clusterStart));
      clusterStart = at;
      regionalIndicators = 0;
    }
    if (g_unichar_break_type(c) == G_UNICODE_BREAK_REGIONAL_INDICATOR) ++regionalIndicators;
    previous = c;
  }
  if (clusterStart != end) clusters.emplace_back(clusterStart, static_cast<std::size_t>(end - clusterStart));
  return clusters;
}

bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
  if (prefix.empty()) return true;
  // substr clamps to the text's length, so a prefix longer than the text compares unequal.
  if (!validUtf8(text) || !validUtf8(prefix)) return text.substr(0, prefix.size()) == prefix;
  auto mine = graphemeClusters(text);
  auto theirs = graphemeClusters(prefix);
  // Besides settling the answer early, this keeps mine[i] in range in the loop.
  if (theirs.size() > mine.size()) return false;
  // Equal bytes skip the normalisation, which allocates for each cluster.
  for (std::size_t i = 0; i < theirs.size(); ++i)
    if (mine[i] != theirs[i] && canonical(mine[i]) != canonical(theirs[i])) return false;
  return true;
}

}  // namespace securestorage
