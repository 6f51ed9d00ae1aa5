#include "updater/records/LocalizedString.h"

#include <mutex>

namespace updater {
namespace {

struct StringTable {
  std::mutex mutex;
  std::map<std::string, std::string> entries;
};

StringTable& table() {
  // Never destroyed: errors are made on pool threads that may still run while the process exits.
  static auto* instance = new StringTable;
  return *instance;
}

}  // namespace

LocalizedString::LocalizedString(const std::string& literal) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto found = t.entries.find(literal);
  value = found == t.entries.end() ? literal : found->second;
}

void LocalizedString::setStringTable(std::map<std::string, std::string> entries) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.entries = std::move(entries);
}

}  // namespace updater
