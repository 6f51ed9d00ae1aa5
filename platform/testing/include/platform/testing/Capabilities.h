// The machine runs the tests as root, which passes every permission check. A test of what a
// process may not open gives up, in a child process of its own, the capabilities that let it.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::testing {

// Drops CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH from this process's effective set: the owner of a
// file then has only the permissions its mode gives. False when they could not be dropped.
inline bool dropPermissionOverrides() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
    data[capability / 32].effective &= ~(1u << (capability % 32));
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace platform::testing
