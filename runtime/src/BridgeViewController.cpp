/*
 * Builds the instance descriptor from the bridge's configuration, or a default one without a
 * bridge.
 */
#include "runtime/BridgeViewController.h"

#include "runtime/Bridge.h"

namespace runtime {

InstanceDescriptor BridgeViewController::instanceDescriptor() const {
  auto owner = bridge();
  if (!owner) return {};
  return {owner->config().legacyConfig(), owner->config().serverURL()};
}

}  // namespace runtime
