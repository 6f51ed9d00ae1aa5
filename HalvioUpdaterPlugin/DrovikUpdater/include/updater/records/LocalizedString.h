// A text looked up in the application's string table, so that status words can be translated.
//
// The table is process-wide and empty unless the application installs one; without a translation a
// literal reads as itself. Safe to use from any thread.
#pragma once

#include <map>
#include <string>

namespace updater {

struct LocalizedString {
  std::string value;

  // The translation of `literal`, or `literal` itself when the table has none.
  explicit LocalizedString(const std::string& literal);

  bool operator==(const LocalizedString& other) const { return value == other.value; }

  // Replaces the string table (key: the literal, value: its translation).
  static void setStringTable(std::map<std::string, std::string> table);
};

}  // namespace updater
