// Bytes from the system's random generator (getrandom), for ids that must not repeat or be guessed.
#pragma once

#include <cstddef>

namespace updater {

// Fills the buffer; throws std::system_error when the system cannot give random bytes.
void fillRandom(void* buffer, std::size_t size);

}  // namespace updater
