// The runtime's logger: lines go to the system log under the category "Halvio".
// Never pass secrets: these lines are readable by anyone on the machine.
#pragma once

#include <string_view>

namespace runtime {

inline constexpr const char* kLogCategory = "Halvio";

void logDebug(std::string_view message);
void logInfo(std::string_view message);
void logWarning(std::string_view message);
void logError(std::string_view message);

}  // namespace runtime
