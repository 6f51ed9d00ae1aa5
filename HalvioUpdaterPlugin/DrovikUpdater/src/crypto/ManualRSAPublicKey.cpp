#include "updater/crypto/ManualRSAPublicKey.h"

#include <new>

namespace updater {

Bignum bignumFromBytes(const std::vector<std::uint8_t>& bigEndian) {
  Bignum n(BN_bin2bn(bigEndian.data(), static_cast<int>(bigEndian.size()), nullptr));
  if (!n) throw std::bad_alloc();
  return n;
}

std::vector<std::uint8_t> bignumToBytes(const BIGNUM& n) {
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(&n)));
  BN_bn2bin(&n, bytes.data());
  return bytes;
}

}  // namespace updater
