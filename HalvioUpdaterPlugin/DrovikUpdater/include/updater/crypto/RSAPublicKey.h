// The public-key side of bundle verification. With a public key configured, the update service
// sends each checksum (and the AES key of an encrypted bundle) transformed with its private key;
// the operations here read the key and recover them with it.
//
// A public key as the engine uses it holds the raw numbers only, for the one public-key operation
// it needs.
//
// Thread-safety: no shared state.
#pragma once

#include "updater/Logger.h"
#include "updater/crypto/ManualRSAPublicKey.h"

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct RSAPublicKey {
  std::shared_ptr<const ManualRSAPublicKey> manualKey;
};

namespace CryptoCipher {

// What configurePublicKey leaves on the settings: the key text as given, the id sent as key_id and
// the fingerprint bundle records name the key by.
struct ConfiguredPublicKey {
  std::string publicKey;
  std::optional<std::string> keyId;
  std::string fingerprint;
};

// With an empty key, the checksum unchanged (a signed one is named in one error line: nothing can
// check it, and no plain checksum will equal it). Otherwise the checksum (hexadecimal, or strict
// Base64) must be one 256-byte block whose public-key transform carries valid block type 1
// padding; returns the recovered bytes in lower-case hexadecimal. Throws CustomError cannotDecode:
// the kind's message, then `named` (what the text is to whoever reads it) and what is wrong.
std::string decryptChecksum(const std::string& checksum, const std::string& publicKey, Logger& log,
                            std::string_view named = "The checksum");
// True for a checksum in the signed form: one 256-byte block, in hexadecimal or strict Base64.
bool isSignedChecksum(const std::string& checksum);

// The key's PKCS#1 DER (a sequence of modulus and exponent): the body of a "BEGIN RSA PUBLIC KEY"
// block, or the RSA key inside a "BEGIN PUBLIC KEY" (SubjectPublicKeyInfo) block. The text must be
// that one block (white space around it and inside it allowed); nothing for any other text.
std::optional<std::vector<std::uint8_t>> pkcs1PublicKeyDer(const std::string& text);
// The first 20 characters of the key body (boundary lines, line breaks and spaces removed); for a
// SubjectPublicKeyInfo key, those of the same key written in PKCS#1, so that either form has one id.
std::string calcKeyId(const std::string& publicKey);
// What a line names the key by: the SHA-256 of its DER SubjectPublicKeyInfo, in lower-case
// hexadecimal, the same for either form and what `openssl pkey -pubin -outform DER | sha256sum`
// prints for it. Empty for a text that is no RSA key. (The id the service receives is calcKeyId's.)
std::string keyFingerprint(const std::string& publicKey);
// The key of either form; nullopt for any other text, and for DER that is not a key sequence.
std::optional<RSAPublicKey> loadRsaPublicKey(const std::string& text);
std::optional<ManualRSAPublicKey> parseDerRsaPublicKey(const std::vector<std::uint8_t>& der);
// The public-key transform of the block with its block type 1 padding removed; nullopt when the
// block is not below the modulus or the padding is not 00 01, at least eight FF, 00, and data.
std::optional<std::vector<std::uint8_t>> rsaPublicDecrypt(const std::vector<std::uint8_t>& block,
                                                          const RSAPublicKey& key);
// base^exponent mod modulus; 0 for a zero modulus, 1 for a zero exponent.
Bignum modPow(const BIGNUM& base, const BIGNUM& exponent, const BIGNUM& modulus);

// The key as the settings should keep it; a text that is no key of either form is refused with one
// error line naming the setting, and kept all the same, so that every later decryption fails
// instead of accepting unprotected bundles.
ConfiguredPublicKey configurePublicKey(const std::string& text, Logger& log);

}  // namespace CryptoCipher
}  // namespace updater
