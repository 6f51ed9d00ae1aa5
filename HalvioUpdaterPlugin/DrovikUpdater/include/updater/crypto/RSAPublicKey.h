// A public key as the engine uses it: the raw numbers only, for the one public-key operation it
// needs (recovering a checksum or a session key that the update service transformed with the
// matching private key).
#pragma once

#include "updater/crypto/ManualRSAPublicKey.h"

#include <memory>

namespace updater {

struct RSAPublicKey {
  std::shared_ptr<const ManualRSAPublicKey> manualKey;
};

}  // namespace updater
