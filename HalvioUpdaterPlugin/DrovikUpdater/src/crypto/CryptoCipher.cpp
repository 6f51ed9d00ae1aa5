/*
 * Verifies and decrypts update files: SHA-256 checksums, RSA public-key recovery of signed
 * checksums and session keys, and the entry point for AES file decryption. Key text goes through
 * loadRsaPublicKey into a modulus and exponent, which rsaPublicDecrypt applies before checking the
 * padding; decryptChecksum and decryptFile both rest on that result. The functions share one
 * module logger, guarded by a mutex and possibly null. Failures in decryption are logged in detail
 * and then thrown as one kind of CustomError, whereas calcChecksum reports a failure by returning
 * an empty string.
 */
#include "updater/crypto/CryptoCipher.h"

#include "updater/crypto/AES128Key.h"
#include "updater/crypto/Base64.h"
#include "crypto/ChunkBuffer.h"
#include "updater/install/CustomError.h"
#include "install/FileDescriptor.h"
#include "updater/records/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bn.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPkcs1Begin = "-----BEGIN RSA PUBLIC KEY-----";
constexpr std::string_view kPkcs1End = "-----END RSA PUBLIC KEY-----";
constexpr std::string_view kSpkiBegin = "-----BEGIN PUBLIC KEY-----";
constexpr std::string_view kSpkiEnd = "-----END PUBLIC KEY-----";
// In bytes, so 2048 bits. A decoded checksum must have exactly this size, and it is the least
// width to which a decrypted block is padded.
constexpr std::size_t kRsaBlockSize = 256;
constexpr std::size_t kMinimumFiller = 8;

// Guards the pointer below, which may be replaced while other threads are logging.
std::mutex loggerMutex;
std::shared_ptr<Logger> moduleLogger;

void log(LogLevel level, const std::string& message) {
  // Works on its own shared_ptr copy, so the logger stays alive through the call even if setLogger
  // swaps it, and the mutex is not held while writing. Without a logger the message is dropped.
  if (auto logger = CryptoCipher::logger()) logger->log(level, message);
}

std::string toHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += digits[bytes[i] >> 4];
    hex += digits[bytes[i] & 0x0F];
  }
  return hex;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void removeAll(std::string& text, std::string_view what) {
  // The search resumes at the place of the erasure, so pieces that join up into a new match are
  // removed too.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// The first `count` code points of UTF-8 text (bytes that are not UTF-8 count one each).
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < count && end < text.size(); ++n) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::size_t codePointCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// One DER length at `pos` (just after the tag). On success `pos` is the first value byte.
std::optional<std::size_t> readDerLength(const std::vector<std::uint8_t>& der, std::size_t& pos) {
  const std::size_t n = der.size();
  if (pos >= n) return std::nullopt;
  const std::uint8_t first = der[pos++];
  // Short form: a byte below 0x80 is the length itself. It is returned without a look at what
  // follows, so `pos` may equal the size and the caller has to check the bounds.
  if (first < 0x80) return first;
  const std::size_t lengthBytes = first & 0x7F;
  // The first test keeps the shifts below from overflowing size_t, the second keeps the reads
  // inside the array.
  if (lengthBytes > sizeof(std::size_t) || lengthBytes > n - pos) return std::nullopt;
  std::size_t length = 0;
  // Big-endian: 82 01 01 announces two length bytes and gives 0x0101 = 257, the length of a
  // 256-byte modulus with a leading zero.
  for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | der[pos++];
  if (pos >= n) return std::nullopt;
  return length;
}

[[noreturn]] void failChecksum() {
  // Built before logging so that its own text can appear in the debug line.
  const CustomError error(CustomError::Kind::cannotDecode);
  log(LogLevel::error, "Checksum decryption failed");
  log(LogLevel::debug, std::string("Error: ") + error.what());
  throw error;
}

[[noreturn]] void failFile() {
  log(LogLevel::error, "File decryption failed");
  throw CustomError(CustomError::Kind::cannotDecode);
}

}  // namespace

// ---- RunningChecksum

namespace {

// Fetched once: looking the implementation up for every checksum takes a lock that every thread
// of a manifest download would queue on, several times per file.
const EVP_MD* sha256Implementation() {
  // A function-local static is initialised once even when threads race to it. The fetched object
  // is kept for the life of the process, and a failed fetch falls back to the built-in SHA-256.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

}  // namespace

CryptoCipher::RunningChecksum::RunningChecksum() : sha256_(EVP_MD_CTX_new()) {
  if (!sha256_ || EVP_DigestInit_ex(sha256_.get(), sha256Implementation(), nullptr) != 1) throw std::bad_alloc();
}

void CryptoCipher::RunningChecksum::update(const void* data, std::size_t size) {
  if (size > 0) EVP_DigestUpdate(sha256_.get(), data, size);
}

// Ends the calculation: the context takes no more data after the final call, so one object serves
// one checksum. The 32 digest bytes become 64 hex characters.
std::string CryptoCipher::RunningChecksum::finish() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(sha256_.get(), digest, &length);
  return toHex(digest, length);
}

// ---- logger

void CryptoCipher::setLogger(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(loggerMutex);
  moduleLogger = std::move(logger);
}

std::shared_ptr<Logger> CryptoCipher::logger() {
  std::lock_guard lock(loggerMutex);
  return moduleLogger;
}

// ---- checksums

std::string CryptoCipher::calcChecksum(const fs::path& file) {
  // The file passes through in chunks, so its size does not matter for memory. An empty result
  // means that opening or reading failed; an empty file still has a regular 64-character checksum.
  RunningChecksum checksum;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log(LogLevel::error, "Cannot open file for checksum calculation");
    log(LogLevel::debug, "Path: " + file.string() + ", Error: " + std::strerror(errno));
    return "";
  }
  auto chunk = ChunkBuffer::forFile(fd.get(), kChunkSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log(LogLevel::error, "Error reading file during checksum");
      log(LogLevel::debug, std::string("Error: ") + std::strerror(errno));
      return "";
    }
    if (n == 0) break;
    checksum.update(chunk.data(), static_cast<std::size_t>(n));
  }
  // Only logged, since all bytes have been read and hashed by now and the result stands.
  if (!fd.close()) {
    log(LogLevel::error, "Error closing file during checksum");
    log(LogLevel::debug, std::string("Error: ") + std::strerror(errno));
  }
  return checksum.finish();
}

// Judges by length alone; whether the characters are hex digits is not looked at.
std::string CryptoCipher::detectChecksumAlgorithm(std::string_view checksum) {
  const std::size_t length = codePointCount(checksum);
  if (length == 0) return "empty";
  if (length == 64) return "SHA-256";
  if (length == 8) return "CRC32 (deprecated)";
  return "unknown (" + std::to_string(length) + " hex chars)";
}

void CryptoCipher::logChecksumInfo(const std::string& caption, const std::string& checksum) {
  const std::string label = detectChecksumAlgorithm(checksum);
  const std::size_t length = codePointCount(checksum);
  log(LogLevel::debug, caption + ": " + label + " hex format (length: " + std::to_string(length) + " chars)");
  // The branches search the label text made by detectChecksumAlgorithm, so rewording a label there
  // changes what is reported here. An empty checksum matches neither and gets just the debug line.
  if (label.find("CRC32") != std::string::npos) {
    log(LogLevel::error, "CRC32 checksum detected - deprecated algorithm");
  } else if (label.find("unknown") != std::string::npos) {
    log(LogLevel::error, "Unknown checksum algorithm detected");
    log(LogLevel::debug, "Char count: " + std::to_string(length) + ", Expected: 64 (SHA-256)");
  }
}

std::optional<std::vector<std::uint8_t>> CryptoCipher::hexToData(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = hexValue(text[i]);
    const int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit is the high half: "4f" gives 4 << 4 | 15 = 0x4F.
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string CryptoCipher::decryptChecksum(const std::string& checksum, const std::string& publicKey) {
  if (publicKey.empty()) {
    log(LogLevel::info, "No encryption set (public key) ignored");
    return checksum;
  }
  // Hex has to be tried first because every hex digit is also a Base64 character. A 256-byte block
  // is 512 characters in hex and 344 in Base64. Empty text counts as hex and is refused by the
  // emptiness check below.
  const bool isHex = std::all_of(checksum.begin(), checksum.end(), [](char c) { return hexValue(c) >= 0; });
  std::optional<std::vector<std::uint8_t>> decoded = isHex ? hexToData(checksum) : base64::decodeStrict(checksum);
  if (!decoded) {
    log(LogLevel::error, "Cannot decode checksum as base64");
    log(LogLevel::debug, "Checksum value: " + text::escapedForLog(checksum));
    failChecksum();
  }
  log(LogLevel::debug, std::string("Received checksum format: ") + (isHex ? "hex" : "base64") +
                           " (length: " + std::to_string(codePointCount(checksum)) + " chars, " +
                           std::to_string(decoded->size()) + " bytes)");
  if (decoded->empty()) {
    log(LogLevel::error, "Decoded checksum is empty");
    failChecksum();
  }
  // A plain SHA-256 checksum decodes to 32 bytes and ends here, so with a key configured an
  // unencrypted checksum is refused and not passed on.
  if (decoded->size() != kRsaBlockSize) {
    log(LogLevel::error, "Checksum is not RSA encrypted (size: " + std::to_string(decoded->size()) +
                             " bytes, expected 256 for RSA-2048). Bundle must be uploaded with encryption when "
                             "public key is configured.");
    failChecksum();
  }
  const auto key = loadRsaPublicKey(publicKey);
  if (!key) {
    log(LogLevel::error, "The public key is not a valid RSA Public key");
    failChecksum();
  }
  const auto plain = rsaPublicDecrypt(*decoded, *key);
  // A block made with another private key ends up here, as its decrypted bytes lack the expected
  // padding.
  if (!plain) {
    log(LogLevel::error, "Decrypted checksum has invalid padding");
    failChecksum();
  }
  const std::string hex = toHex(plain->data(), plain->size());
  const std::size_t count = plain->size();
  std::string label;
  // The size only selects the label and the log lines. The hex text is returned in every case, and
  // comparing it with the file's checksum is left to the caller.
  if (count == 32) {
    label = "SHA-256";
  } else if (count == 4) {
    label = "CRC32 (deprecated)";
    log(LogLevel::error, "CRC32 checksum detected - deprecated algorithm");
  } else {
    label = "unknown (" + std::to_string(count) + " bytes)";
    log(LogLevel::error, "Unknown checksum algorithm detected");
    log(LogLevel::debug, "Byte count: " + std::to_string(count) + ", Expected: 32 (SHA-256)");
  }
  log(LogLevel::debug, "Decrypted checksum: " + label + " hex format (length: " + std::to_string(hex.size()) +
                           " chars, " + std::to_string(count) + " bytes)");
  return hex;
}

// ---- keys

std::string CryptoCipher::calcKeyId(const std::string& publicKey) {
  // The id is the start of the key text itself, not a hash. Line breaks and spaces go first, so
  // wrapping the same key differently does not change its id.
  if (publicKey.empty()) return "";
  std::string body = publicKey;
  removeAll(body, kPkcs1Begin);
  removeAll(body, kPkcs1End);
  std::erase_if(body, [](char c) { return c == '\n' || c == '\r' || c == ' '; });
  return firstCharacters(body, 20);
}

std::optional<RSAPublicKey> CryptoCipher::loadRsaPublicKey(const std::string& text) {
  std::string body = text;
  for (auto boundary : {kPkcs1Begin, kPkcs1End, kSpkiBegin, kSpkiEnd}) removeAll(body, boundary);
  // The strict decoder knows no line breaks, so the wrapped body of a PEM key would be refused
  // without this.
  std::erase(body, '\n');
  body = text::trimmed(body);
  const auto der = base64::decodeStrict(body);
  if (!der) return std::nullopt;
  if (auto parsed = parseDerRsaPublicKey(*der))
    return RSAPublicKey{std::make_shared<const ManualRSAPublicKey>(std::move(*parsed))};
  return RSAPublicKey{std::make_shared<const ManualRSAPublicKey>(*der, std::vector<std::uint8_t>{0x01, 0x00, 0x01})};
}

std::optional<ManualRSAPublicKey> CryptoCipher::parseDerRsaPublicKey(const std::vector<std::uint8_t>& der) {
  const std::size_t n = der.size();
  if (n == 0) return std::nullopt;
  // Without the SEQUENCE tag the bytes are taken as a bare modulus followed by a three-byte
  // exponent: 259 bytes split into 256 and 3. At least four are needed to leave any modulus.
  if (der[0] != 0x30) {
    if (n < 4) return std::nullopt;
    return ManualRSAPublicKey(std::vector<std::uint8_t>(der.begin(), der.end() - 3),
                              std::vector<std::uint8_t>(der.end() - 3, der.end()));
  }
  if (n < 2) return std::nullopt;
  std::size_t pos;
  // Steps over the SEQUENCE header without using its length. For 30 82 01 0A, the low bits of 82
  // say two length bytes, so the content starts at 2 + 2 = 4.
  if (der[1] & 0x80) {
    pos = 2 + (der[1] & 0x7F);
    if (pos >= n) return std::nullopt;
  } else {
    if (n < 3) return std::nullopt;
    pos = 2;
  }
  // INTEGER value bytes at `pos`, optionally without one leading zero.
  auto readInteger = [&](bool skipLeadingZero) -> std::optional<std::vector<std::uint8_t>> {
    // 0x02 is the DER tag for INTEGER; anything else ends the parse.
    if (pos >= n || der[pos] != 0x02) return std::nullopt;
    ++pos;
    auto length = readDerLength(der, pos);
    if (!length) return std::nullopt;
    // DER puts a zero before a number whose top bit is set, to keep it positive. Dropping it turns
    // a stored length of 257 into the 256 bytes of the modulus.
    if (skipLeadingZero && *length > 0 && pos < n && der[pos] == 0x00) {
      ++pos;
      --*length;
    }
    // Compares with the bytes that remain instead of adding to `pos`, so a huge length cannot wrap
    // around and pass.
    if (*length > n - std::min(pos, n)) return std::nullopt;
    std::vector<std::uint8_t> value(der.begin() + static_cast<std::ptrdiff_t>(pos),
                                    der.begin() + static_cast<std::ptrdiff_t>(pos + *length));
    pos += *length;
    return value;
  };
  // The order matters: each call moves `pos` past the number it read, and the modulus comes first
  // in the encoding.
  auto modulus = readInteger(true);
  if (!modulus) return std::nullopt;
  auto exponent = readInteger(false);
  if (!exponent) return std::nullopt;
  return ManualRSAPublicKey(*modulus, *exponent);
}

Bignum CryptoCipher::modPow(const BIGNUM& base, const BIGNUM& exponent, const BIGNUM& modulus) {
  Bignum result(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> context(BN_CTX_new(), BN_CTX_free);
  if (!result || !context) throw std::bad_alloc();
  // Zero modulus and zero exponent get fixed answers, 0 and 1, and do not reach BN_mod_exp.
  if (BN_is_zero(&modulus)) {
    BN_zero(result.get());
  } else if (BN_is_zero(&exponent)) {
    BN_one(result.get());
  } else if (BN_mod_exp(result.get(), &base, &exponent, &modulus, context.get()) != 1) {
    throw std::bad_alloc();
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> CryptoCipher::rsaPublicDecrypt(const std::vector<std::uint8_t>& block,
                                                                        const RSAPublicKey& key) {
  // Returns nullopt for a missing key, a block out of range or bad padding, so callers cannot tell
  // these apart.
  if (!key.manualKey) return std::nullopt;
  const ManualRSAPublicKey& numbers = *key.manualKey;
  const Bignum c = bignumFromBytes(block);
  // A representative at or above the modulus is not a transform of anything (RFC 8017, 5.2.2).
  if (BN_cmp(c.get(), &numbers.modulus()) >= 0) return std::nullopt;
  // Raising to the public exponent undoes the private-key operation and brings back the padded
  // block.
  const Bignum m = modPow(*c, numbers.exponent(), numbers.modulus());
  std::vector<std::uint8_t> encoded = bignumToBytes(*m);
  const std::size_t blockSize = std::max<std::size_t>(kRsaBlockSize, BN_num_bytes(&numbers.modulus()));
  // A big number drops its leading zeros, so a 256-byte block that starts 00 01 comes back as 255
  // bytes. The zeros are restored before the layout is checked.
  if (encoded.size() < blockSize) encoded.insert(encoded.begin(), blockSize - encoded.size(), 0x00);
  // Block type 1 (RFC 8017, 9.2): 00 01, at least eight FF, 00, then the data.
  if (encoded.size() < 3 + kMinimumFiller || encoded[0] != 0x00 || encoded[1] != 0x01) return std::nullopt;
  // For a 32-byte checksum in 256 bytes there are 256 - 3 - 32 = 221 filler bytes, so `i` stops at
  // 223 on the zero and the data starts at 224.
  std::size_t i = 2;
  while (i < encoded.size() && encoded[i] == 0xFF) ++i;
  if (i - 2 < kMinimumFiller || i >= encoded.size() || encoded[i] != 0x00) return std::nullopt;
  if (i + 1 == encoded.size()) return std::nullopt;  // no data: an empty checksum must never verify
  return std::vector<std::uint8_t>(encoded.begin() + static_cast<std::ptrdiff_t>(i + 1), encoded.end());
}

void CryptoCipher::decryptFile(const fs::path& file, const std::string& publicKey, const std::string& sessionKey) {
  const auto colon = sessionKey.find(':');
  // Exactly one colon must separate IV and key. Otherwise the file is left as it is and the call
  // returns normally.
  if (publicKey.empty() || sessionKey.empty() || colon == std::string::npos ||
      sessionKey.find(':', colon + 1) != std::string::npos) {
    log(LogLevel::info, "Encryption not set, no public key or session, ignored");
    return;
  }
  if (!publicKey.starts_with(kPkcs1Begin)) {
    log(LogLevel::error, "The public key is not a valid RSA Public key");
    return;
  }
  const auto key = loadRsaPublicKey(publicKey);
  if (!key) {
    log(LogLevel::error, "The public key is not a valid RSA Public key");
    failFile();
  }
  const std::string ivText = sessionKey.substr(0, colon);
  const std::string keyText = sessionKey.substr(colon + 1);
  const auto iv = base64::decodeStrict(ivText);
  if (!iv) {
    log(LogLevel::error, "Cannot decode sessionKey IV");
    log(LogLevel::debug, "IV value: " + text::escapedForLog(ivText));
    failFile();
  }
  // CBC needs an IV of exactly one block, 16 bytes.
  if (iv->size() != AES128Key::kBlockSize) {
    log(LogLevel::error, "IV data has invalid length");
    log(LogLevel::debug, "Length: " + std::to_string(iv->size()) + ", Expected: 16");
    failFile();
  }
  const auto encryptedKey = base64::decodeStrict(keyText);
  if (!encryptedKey) {
    // The text is the AES key to anyone holding the public key, so only its size is logged.
    log(LogLevel::error, "Cannot decode sessionKey data");
    log(LogLevel::debug, "Key value: <" + std::to_string(keyText.size()) + " characters>");
    failFile();
  }
  const auto aesKey = rsaPublicDecrypt(*encryptedKey, *key);
  // The missing result is tested first, so the size is read only when there is a key. In the log
  // line a missing key counts as length 0.
  if (!aesKey || aesKey->size() != AES128Key::kKeySize) {
    log(LogLevel::error, "Decrypted session key has invalid length");
    log(LogLevel::debug, "Length: " + std::to_string(aesKey ? aesKey->size() : 0) + ", Expected: 16");
    failFile();
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) failFile();
  if (info.st_size == 0) {
    log(LogLevel::error, "Encrypted file data is empty");
    failFile();
  }
  try {
    // The same path is source and destination, so success replaces the encrypted file with its
    // plain content.
    AES128Key{*iv, logger(), *aesKey}.decryptFileStream(file, file);
  } catch (const std::exception&) {
    failFile();
  }
}

CryptoCipher::ConfiguredPublicKey CryptoCipher::configurePublicKey(const std::string& text, Logger* logger) {
  // Empty text means no key is configured, which decryptChecksum and decryptFile take as no
  // encryption.
  if (text.empty()) return {};
  // Parsing here serves only to report a bad key early, and `logger` may be null. The text is kept
  // even so, and because it is not empty, decryptChecksum will fail with it instead of skipping
  // decryption.
  if (!loadRsaPublicKey(text) && logger)
    logger->error(
        "Invalid public key in halvio.config.json: failed to parse RSA key. Remove the key or provide a valid "
        "PEM-formatted RSA public key.");
  return {text, calcKeyId(text)};
}

}  // namespace updater
