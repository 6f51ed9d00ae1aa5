/*
 * Fills a buffer with random bytes from the Linux kernel. One call may deliver fewer bytes than
 * asked for, so the loop goes on from where the last one stopped.
 */
#include "updater/records/SystemRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace updater {

void fillRandom(void* buffer, std::size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  std::size_t filled = 0;
  while (filled < size) {
    ssize_t n = ::getrandom(bytes + filled, size - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it wrote anything, so it is simply repeated; other
      // errors throw.
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace updater
