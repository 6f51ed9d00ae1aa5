// The two numbers of an RSA public key, read from big-endian bytes (no bytes read as zero).
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace updater {

struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;

// Throws std::bad_alloc when OpenSSL cannot allocate.
Bignum bignumFromBytes(const std::vector<std::uint8_t>& bigEndian);
// Minimal big-endian bytes; zero gives none.
std::vector<std::uint8_t> bignumToBytes(const BIGNUM& n);

class ManualRSAPublicKey {
 public:
  ManualRSAPublicKey(const std::vector<std::uint8_t>& modulus, const std::vector<std::uint8_t>& exponent)
      : modulus_(bignumFromBytes(modulus)), exponent_(bignumFromBytes(exponent)) {}

  const BIGNUM& modulus() const { return *modulus_; }
  const BIGNUM& exponent() const { return *exponent_; }

 private:
  Bignum modulus_;
  Bignum exponent_;
};

}  // namespace updater
