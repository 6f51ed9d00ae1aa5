/*
 * Turns a hexadecimal SHA-256 into the hexadecimal RSA signature of its 32 bytes. The constructor
 * loads the key or throws, so an existing object has a usable RSA key; sign() then decodes the
 * digest, signs it and remembers the result in signed_. One mutex covers both the map and the
 * signing.
 */
#include "ChecksumSigner.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <stdexcept>
#include <vector>

namespace updateserver {
namespace {

// Upper-case digits don't count, so such a text is passed through unsigned.
bool isDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Takes two digits per byte, "0f" giving 15. stoi throws on text that isn't hexadecimal, so sign()
// runs isDigest first.
std::vector<unsigned char> bytesOfHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

struct ChecksumSigner::Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

ChecksumSigner::ChecksumSigner(const std::string& privateKeyPem) : key_(std::make_unique<Key>()) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())),
                                                BIO_free);
  if (bio) key_->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // The parsed key is already owned by key_ at this point, so it is freed when the constructor
  // throws.
  if (!key_->pkey || EVP_PKEY_get_base_id(key_->pkey.get()) != EVP_PKEY_RSA)
    throw std::runtime_error("update-server: the signing key is no RSA private key in PEM form");
}

ChecksumSigner::~ChecksumSigner() = default;

std::string ChecksumSigner::sign(const std::string& hexDigest) {
  // Other values come back unchanged, among them the empty text for an unreadable file.
  if (!isDigest(hexDigest)) return hexDigest;
  std::lock_guard lock(mutex_);
  // This padding has no random part, so a stored signature equals a freshly made one.
  if (auto it = signed_.find(hexDigest); it != signed_.end()) return it->second;
  const std::vector<unsigned char> digest = bytesOfHex(hexDigest);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr),
                                                                 EVP_PKEY_CTX_free);
  size_t length = 0;
  // No digest algorithm is set on the context, so the bare 32 bytes are padded without an
  // algorithm identifier. The call with a null buffer just asks for the length: 256 bytes for a
  // 2048-bit key, hence 512 hexadecimal digits.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("update-server: cannot sign a checksum");
  std::vector<unsigned char> block(length);
  if (EVP_PKEY_sign(ctx.get(), block.data(), &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("update-server: cannot sign a checksum");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += digits[block[i] >> 4];
    hex += digits[block[i] & 15];
  }
  return signed_[hexDigest] = hex;
}

}  // namespace updateserver
