/*
 * Gives the runtime one function per log level, each passing its message to the platform's system
 * log under the shared category, so callers need not name it.
 */
#include "runtime/RuntimeLog.h"

#include <platform/Log.h>

namespace runtime {

using platform::log::Priority;

void logDebug(std::string_view message) { platform::log::system(Priority::Debug, kLogCategory, message); }
void logInfo(std::string_view message) { platform::log::system(Priority::Info, kLogCategory, message); }
void logWarning(std::string_view message) { platform::log::system(Priority::Warning, kLogCategory, message); }
void logError(std::string_view message) { platform::log::system(Priority::Error, kLogCategory, message); }

}  // namespace runtime
