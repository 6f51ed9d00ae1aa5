#include "updater/crypto/RSAPublicKey.h"

#include "updater/crypto/Checksum.h"
#include "updater/CustomError.h"
#include "updater/records/Text.h"

#include <platform/Base64.h>
#include <platform/Hex.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <algorithm>
#include <tuple>
#include <new>

namespace updater::CryptoCipher {
namespace {

constexpr std::string_view kPkcs1Begin = "-----BEGIN RSA PUBLIC KEY-----";
constexpr std::string_view kPkcs1End = "-----END RSA PUBLIC KEY-----";
constexpr std::string_view kSpkiBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kSpkiEnd = "-----END PUBLIC KEY-----";
constexpr std::size_t kRsaBlockSize = 256;
constexpr std::size_t kMinimumFiller = 8;

void removeAll(std::string& text, std::string_view what) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::optional<std::size_t> readDerLength(const std::vector<std::uint8_t>& der, std::size_t& pos) {
  const std::size_t n = der.size();
  if (pos >= n) return std::nullopt;
  const std::uint8_t first = der[pos++];
  if (first < 0x80) return first;
  const std::size_t lengthBytes = first & 0x7F;
  if (lengthBytes > sizeof(std::size_t) || lengthBytes > n - pos) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | der[pos++];
  if (pos >= n) return std::nullopt;
  return length;
}

enum class PemForm { pkcs1, subjectPublicKeyInfo };

struct PemBlock {
  PemForm form;
  std::string body;  // the Base64 text, white space removed
};

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The one PEM block the text is (white space around it and inside its body allowed), in either
// public-key form; nothing for any other text.
std::optional<PemBlock> pemBlockOf(const std::string& text) {
  const std::string trimmed = text::trimmed(text);
  for (const auto& [form, begin, end] : {std::tuple{PemForm::pkcs1, kPkcs1Begin, kPkcs1End},
                                         std::tuple{PemForm::subjectPublicKeyInfo, kSpkiBegin, kSpkiEnd}}) {
    if (!trimmed.starts_with(begin) || !trimmed.ends_with(end) || trimmed.size() < begin.size() + end.size()) continue;
    std::string body = trimmed.substr(begin.size(), trimmed.size() - begin.size() - end.size());
    std::erase_if(body, isWhiteSpace);
    if (body.find('-') != std::string::npos) return std::nullopt;  // another boundary inside
    return PemBlock{form, std::move(body)};
  }
  return std::nullopt;
}

// `cause` completes "<named> ..." with what is wrong with it, for the one line that says why.
[[noreturn]] void failChecksum(Logger& log, std::string_view named, const std::string& cause) {
  const CustomError error = CustomError::withCause(CustomError::Kind::cannotDecode, std::string(named) + " " + cause);
  log.log(LogLevel::error, "Checksum decryption failed");
  log.log(LogLevel::debug, std::string("Error: ") + error.what());
  throw error;
}

bool isHexText(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return platform::hexDigitValue(c) >= 0; });
}

std::optional<std::vector<std::uint8_t>> decodedChecksum(const std::string& checksum) {
  return isHexText(checksum) ? hexToData(checksum) : platform::base64::decode(checksum, platform::base64::kStrict);
}

}  // namespace

bool isSignedChecksum(const std::string& checksum) {
  const auto decoded = decodedChecksum(checksum);
  return decoded && decoded->size() == kRsaBlockSize;
}

std::string decryptChecksum(const std::string& checksum, const std::string& publicKey, Logger& log,
                            std::string_view named) {
  if (publicKey.empty()) {
    if (isSignedChecksum(checksum))
      log.log(LogLevel::error,
              "The update's checksum is signed, but no public key is configured (\"publicKey\" in "
              "halvio.config.json), so the bundle cannot be verified and is refused");
    else
      log.log(LogLevel::info, "No encryption set (public key) ignored");
    return checksum;
  }
  const bool isHex = isHexText(checksum);
  std::optional<std::vector<std::uint8_t>> decoded = decodedChecksum(checksum);
  if (!decoded) {
    log.log(LogLevel::error, "Cannot decode checksum as base64");
    log.log(LogLevel::debug, "Checksum value: " + text::escapedForLog(checksum));
    failChecksum(log, named, "is neither hexadecimal nor Base64");
  }
  log.log(LogLevel::debug, std::string("Received checksum format: ") + (isHex ? "hex" : "base64") +
                           " (length: " + std::to_string(text::codePointCount(checksum)) + " chars, " +
                           std::to_string(decoded->size()) + " bytes)");
  if (decoded->empty()) {
    log.log(LogLevel::error, "Decoded checksum is empty");
    failChecksum(log, named, "is empty");
  }
  if (decoded->size() != kRsaBlockSize) {
    log.log(LogLevel::error, "Checksum is not RSA encrypted (size: " + std::to_string(decoded->size()) +
                             " bytes, expected 256 for RSA-2048). Bundle must be uploaded with encryption when "
                             "public key is configured.");
    failChecksum(log, named,
                 decoded->size() == 32
                     ? "is a plain SHA-256; with \"publicKey\" set, the service must sign it with its private key"
                     : "is " + std::to_string(decoded->size()) + " bytes, not a 256-byte RSA-2048 signature");
  }
  const auto key = loadRsaPublicKey(publicKey);
  if (!key) {
    log.log(LogLevel::error, "The public key is not a valid RSA Public key");
    failChecksum(log, named, "cannot be checked: \"publicKey\" in halvio.config.json is not an RSA public key");
  }
  const auto plain = rsaPublicDecrypt(*decoded, *key);
  if (!plain) {
    log.log(LogLevel::error, "Decrypted checksum has invalid padding");
    failChecksum(log, named, "is not signed by the private half of \"publicKey\" (SHA-256 fingerprint " +
                                 keyFingerprint(publicKey) +
                                 "): the service signs with another key, or \"publicKey\" is not its public half");
  }
  const std::string hex = toHex(plain->data(), plain->size());
  const std::size_t count = plain->size();
  std::string label;
  if (count == 32) {
    label = "SHA-256";
  } else if (count == 4) {
    label = "CRC32 (deprecated)";
    log.log(LogLevel::error, "CRC32 checksum detected - deprecated algorithm");
  } else {
    label = "unknown (" + std::to_string(count) + " bytes)";
    log.log(LogLevel::error, "Unknown checksum algorithm detected");
    log.log(LogLevel::debug, "Byte count: " + std::to_string(count) + ", Expected: 32 (SHA-256)");
  }
  log.log(LogLevel::debug, "Decrypted checksum: " + label + " hex format (length: " + std::to_string(hex.size()) +
                           " chars, " + std::to_string(count) + " bytes)");
  return hex;
}

std::optional<std::vector<std::uint8_t>> pkcs1PublicKeyDer(const std::string& text) {
  const auto block = pemBlockOf(text);
  if (!block) return std::nullopt;
  auto der = platform::base64::decode(block->body, platform::base64::kStrict);
  if (!der || der->empty()) return std::nullopt;
  if (block->form == PemForm::pkcs1) return der;
  // SubjectPublicKeyInfo: the algorithm must be RSA; its key bytes are the PKCS#1 structure.
  const unsigned char* at = der->data();
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> info(
      d2i_X509_PUBKEY(nullptr, &at, static_cast<long>(der->size())), X509_PUBKEY_free);
  if (!info || at != der->data() + der->size()) return std::nullopt;
  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int keyLength = 0;
  if (X509_PUBKEY_get0_param(&algorithm, &key, &keyLength, nullptr, info.get()) != 1 || !key || keyLength <= 0 ||
      OBJ_obj2nid(algorithm) != NID_rsaEncryption)
    return std::nullopt;
  return std::vector<std::uint8_t>(key, key + keyLength);
}

std::string calcKeyId(const std::string& publicKey) {
  if (publicKey.empty()) return "";
  // A SubjectPublicKeyInfo key is known by the same id as the same key written in PKCS#1.
  if (auto block = pemBlockOf(publicKey); block && block->form == PemForm::subjectPublicKeyInfo)
    if (auto der = pkcs1PublicKeyDer(publicKey)) return firstCharacters(platform::base64::encode(*der), 20);
  std::string body = publicKey;
  removeAll(body, kPkcs1Begin);
  removeAll(body, kPkcs1End);
  std::erase_if(body, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return firstCharacters(body, 20);
}

std::string keyFingerprint(const std::string& publicKey) {
  const auto pkcs1 = pkcs1PublicKeyDer(publicKey);
  if (!pkcs1) return "";
  // Through OpenSSL's own reading and writing, so that the DER is the one openssl writes.
  const unsigned char* at = pkcs1->data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      d2i_PublicKey(EVP_PKEY_RSA, nullptr, &at, static_cast<long>(pkcs1->size())), EVP_PKEY_free);
  if (!key) return "";
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key.get(), &der);
  if (length <= 0) return "";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(der, static_cast<std::size_t>(length), digest);
  OPENSSL_free(der);
  return toHex(digest, sizeof digest);
}

std::optional<RSAPublicKey> loadRsaPublicKey(const std::string& text) {
  const auto der = pkcs1PublicKeyDer(text);
  if (!der || der->front() != 0x30) return std::nullopt;  // a key is a sequence of its two numbers
  auto parsed = parseDerRsaPublicKey(*der);
  if (!parsed) return std::nullopt;
  return RSAPublicKey{std::make_shared<const ManualRSAPublicKey>(std::move(*parsed))};
}

std::optional<ManualRSAPublicKey> parseDerRsaPublicKey(const std::vector<std::uint8_t>& der) {
  const std::size_t n = der.size();
  if (n == 0) return std::nullopt;
  if (der[0] != 0x30) {
    if (n < 4) return std::nullopt;
    return ManualRSAPublicKey(std::vector<std::uint8_t>(der.begin(), der.end() - 3),
                              std::vector<std::uint8_t>(der.end() - 3, der.end()));
  }
  if (n < 2) return std::nullopt;
  std::size_t pos;
  if (der[1] & 0x80) {
    pos = 2 + (der[1] & 0x7F);
    if (pos >= n) return std::nullopt;
  } else {
    if (n < 3) return std::nullopt;
    pos = 2;
  }
  // INTEGER value bytes at `pos`, optionally without one leading zero.
  auto readInteger = [&](bool skipLeadingZero) -> std::optional<std::vector<std::uint8_t>> {
    if (pos >= n || der[pos] != 0x02) return std::nullopt;
    ++pos;
    auto length = readDerLength(der, pos);
    if (!length) return std::nullopt;
    if (skipLeadingZero && *length > 0 && pos < n && der[pos] == 0x00) {
      ++pos;
      --*length;
    }
    if (*length > n - std::min(pos, n)) return std::nullopt;
    std::vector<std::uint8_t> value(der.begin() + static_cast<std::ptrdiff_t>(pos),
                                    der.begin() + static_cast<std::ptrdiff_t>(pos + *length));
    pos += *length;
    return value;
  };
  auto modulus = readInteger(true);
  if (!modulus) return std::nullopt;
  auto exponent = readInteger(false);
  if (!exponent) return std::nullopt;
  return ManualRSAPublicKey(*modulus, *exponent);
}

Bignum modPow(const BIGNUM& base, const BIGNUM& exponent, const BIGNUM& modulus) {
  Bignum result(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  if (!result || !context) throw std::bad_alloc();
  if (BN_is_zero(&modulus)) {
    BN_zero(result.get());
  } else if (BN_is_zero(&exponent)) {
    BN_one(result.get());
  } else if (BN_mod_exp(result.get(), &base, &exponent, &modulus, context.get()) != 1) {
    throw std::bad_alloc();
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> rsaPublicDecrypt(const std::vector<std::uint8_t>& block,
                                                                        const RSAPublicKey& key) {
  if (!key.manualKey) return std::nullopt;
  const ManualRSAPublicKey& numbers = *key.manualKey;
  const Bignum c = bignumFromBytes(block);
  // A representative at or above the modulus is not a transform of anything (RFC 8017, 5.2.2).
  if (BN_cmp(c.get(), &numbers.modulus()) >= 0) return std::nullopt;
  const Bignum m = modPow(*c, numbers.exponent(), numbers.modulus());
  std::vector<std::uint8_t> encoded = bignumToBytes(*m);
  const std::size_t blockSize = std::max<std::size_t>(kRsaBlockSize, BN_num_bytes(&numbers.modulus()));
  if (encoded.size() < blockSize) encoded.insert(encoded.begin(), blockSize - encoded.size(), 0x00);
  // Block type 1 (RFC 8017, 9.2): 00 01, at least eight FF, 00, then the data.
  if (encoded.size() < 3 + kMinimumFiller || encoded[0] != 0x00 || encoded[1] != 0x01) return std::nullopt;
  std::size_t i = 2;
  while (i < encoded.size() && encoded[i] == 0xFF) ++i;
  if (i - 2 < kMinimumFiller || i >= encoded.size() || encoded[i] != 0x00) return std::nullopt;
  if (i + 1 == encoded.size()) return std::nullopt;  // no data: an empty checksum must never verify
  return std::vector<std::uint8_t>(encoded.begin() + static_cast<std::ptrdiff_t>(i + 1), encoded.end());
}

ConfiguredPublicKey configurePublicKey(const std::string& text, Logger& log) {
  if (text.empty()) return {};
  if (!loadRsaPublicKey(text))
    log.error(
        "Invalid public key in halvio.config.json (\"publicKey\"): failed to parse RSA key. Remove the key or "
        "provide a valid PEM-formatted RSA public key (\"BEGIN RSA PUBLIC KEY\" or \"BEGIN PUBLIC KEY\"); until "
        "then every bundle is refused.");
  return {text, calcKeyId(text), keyFingerprint(text)};
}

}  // namespace updater::CryptoCipher
