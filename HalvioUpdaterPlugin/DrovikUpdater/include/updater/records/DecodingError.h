// A record that could not be read from JSON: a missing or mistyped key, or a value out of range.
// The engine's records and the typed JSON reader throw the same error.
#pragma once

#include <platform/DecodingError.h>

namespace updater {

using DecodingError = platform::DecodingError;

}  // namespace updater
