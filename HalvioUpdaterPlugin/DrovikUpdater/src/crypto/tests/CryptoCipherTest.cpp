#include "updater/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/CustomError.h"

#include "updater/testing/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <platform/Log.h>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

// Captures what the crypto calls write to the test logger during one test.
struct CipherLog {
  Capture capture;
};

// The kind's own message, which a page may match, then what is wrong with the checksum.
void expectCannotDecode(const std::string& checksum, const std::string& key, const std::string& cause) {
  try {
    CryptoCipher::decryptChecksum(checksum, key, testLogger());
    ADD_FAILURE() << "accepted " << checksum.substr(0, 40);
  } catch (const CustomError& error) {
    EXPECT_EQ(error.kind(), CustomError::Kind::cannotDecode);
    EXPECT_EQ(error.what(), "Decoding the zip failed with this key: " + cause);
  }
}

std::string notSignedBy(const std::string& key) {
  return "The checksum is not signed by the private half of \"publicKey\" (SHA-256 fingerprint " +
         CryptoCipher::keyFingerprint(key) +
         "): the service signs with another key, or \"publicKey\" is not its public half";
}

// A 256-byte block: 00 01, `filler` FF bytes, 00, then data up to the end.
Bytes paddedBlock(std::size_t filler, const Bytes& data, std::uint8_t type = 0x01) {
  Bytes block{0x00, type};
  block.insert(block.end(), filler, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), data.begin(), data.end());
  block.resize(256, 0xAB);
  return block;
}

}  // namespace

TEST(CryptoCipher, HexAndChecksumLabels) {
  EXPECT_EQ(CryptoCipher::hexToData("abc"), Bytes{0xAB});
  EXPECT_EQ(CryptoCipher::hexToData("00fFA0"), (Bytes{0x00, 0xFF, 0xA0}));
  EXPECT_EQ(CryptoCipher::hexToData(""), Bytes{});
  EXPECT_FALSE(CryptoCipher::hexToData("zz"));
  EXPECT_EQ(CryptoCipher::detectChecksumAlgorithm(""), "empty");
  EXPECT_EQ(CryptoCipher::detectChecksumAlgorithm(std::string(64, 'z')), "SHA-256");
  EXPECT_EQ(CryptoCipher::detectChecksumAlgorithm("deadbeef"), "CRC32 (deprecated)");
  EXPECT_EQ(CryptoCipher::detectChecksumAlgorithm("abc"), "unknown (3 hex chars)");

  CipherLog log;
  CryptoCipher::logChecksumInfo("Calculated bundle checksum", "deadbeef", testLogger());
  CryptoCipher::logChecksumInfo("Expected checksum", "abc", testLogger());
  EXPECT_TRUE(log.capture.contains("Calculated bundle checksum: CRC32 (deprecated) hex format (length: 8 chars)"));
  EXPECT_TRUE(log.capture.contains("CRC32 checksum detected - deprecated algorithm"));
  EXPECT_TRUE(log.capture.contains("Unknown checksum algorithm detected"));
  EXPECT_TRUE(log.capture.contains("Char count: 3, Expected: 64 (SHA-256)"));
}

TEST(CryptoCipher, ChecksumOfFilesAndOfFailedReads) {
  TempDir dir;
  const Bytes data = randomBytes(3 * ChunkBuffer::kFileChunkSize + 17);  // several chunks and a tail
  writeBytes(dir.path / "big", data);
  writeFile(dir.path / "empty", "");
  EXPECT_EQ(CryptoCipher::calcChecksum(dir.path / "big", testLogger()), hexOf(sha256Of(data)));
  EXPECT_EQ(CryptoCipher::calcChecksum(dir.path / "empty", testLogger()), CryptoCipher::kEmptySha256);

  CipherLog log;
  EXPECT_EQ(CryptoCipher::calcChecksum(dir.path / "missing", testLogger()), "");
  EXPECT_TRUE(log.capture.contains("Cannot open file for checksum calculation"));
  // A folder opens but every read fails: the result must not be the digest of empty input.
  EXPECT_EQ(CryptoCipher::calcChecksum(dir.path, testLogger()), "");
  EXPECT_TRUE(log.capture.contains("Error reading file during checksum"));

  CryptoCipher::RunningChecksum running;
  running.update(data.data(), 5);
  running.update(data.data() + 5, data.size() - 5);
  EXPECT_EQ(CryptoCipher::finishRunningChecksum(running), hexOf(sha256Of(data)));
}

TEST(CryptoCipher, SignedChecksumVerifies) {
  CipherLog log;
  const Bytes digest = sha256Of(bytesOf("bundle bytes"));
  const Bytes signature = serviceKey().sign(digest);
  ASSERT_EQ(signature.size(), 256u);
  const std::string key = serviceKey().publicPem();

  std::string upperHex = hexOf(signature);
  for (char& c : upperHex) c = static_cast<char>(std::toupper(c));
  for (const std::string& form : {hexOf(signature), upperHex, base64Of(signature)})
    EXPECT_EQ(CryptoCipher::decryptChecksum(form, key, testLogger()), hexOf(digest)) << form.substr(0, 20);
  EXPECT_TRUE(log.capture.contains("Received checksum format: base64 (length: 344 chars, 256 bytes)"));
  EXPECT_TRUE(log.capture.contains("Decrypted checksum: SHA-256 hex format (length: 64 chars, 32 bytes)"));

  // Both key forms, also with Windows line breaks, recover the same digest.
  std::string crlf = key;
  for (auto at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  for (const std::string& form : {crlf, serviceKey().publicPem(true)})
    EXPECT_EQ(CryptoCipher::decryptChecksum(hexOf(signature), form, testLogger()), hexOf(digest)) << form.substr(0, 30);
}

TEST(CryptoCipher, EverythingElseIsCannotDecode) {
  const Bytes digest = sha256Of(bytesOf("bundle bytes"));
  const Bytes signature = serviceKey().sign(digest);
  const std::string key = serviceKey().publicPem();

  Bytes flipped = signature;
  flipped[100] ^= 0x01;
  expectCannotDecode(hexOf(flipped), key, notSignedBy(key));
  expectCannotDecode(hexOf(otherKey().sign(digest)), key, notSignedBy(key));  // signed with another key
  expectCannotDecode(hexOf(digest), key,  // a plain checksum while a key is set
                     "The checksum is a plain SHA-256; with \"publicKey\" set, the service must sign it with its "
                     "private key");
  expectCannotDecode(hexOf(Bytes(100, 7)), key, "The checksum is 100 bytes, not a 256-byte RSA-2048 signature");
  expectCannotDecode(base64Of(signature).insert(64, "\n"), key, "The checksum is neither hexadecimal nor Base64");
  expectCannotDecode("", key, "The checksum is empty");
  expectCannotDecode(hexOf(signature), "-----BEGIN RSA PUBLIC KEY-----\nnot base64!\n-----END RSA PUBLIC KEY-----",
                     "The checksum cannot be checked: \"publicKey\" in halvio.config.json is not an RSA public key");

  // Padding a correct signer never writes: only the standard's form passes.
  const struct {
    const char* what;
    Bytes block;
  } badBlocks[] = {
      {"seven filler bytes", paddedBlock(7, digest)},
      {"block type 2", paddedBlock(8, digest, 0x02)},
      {"no data after the separator", paddedBlock(253, {})},
      {"no separator at all", [] {
         Bytes b{0x00, 0x01};
         b.resize(256, 0xFF);
         return b;
       }()},
      {"a filler byte that is not FF", [&] {
         Bytes b = paddedBlock(200, digest);
         b[50] = 0x17;
         return b;
       }()},
  };
  for (const auto& bad : badBlocks) {
    SCOPED_TRACE(bad.what);
    expectCannotDecode(hexOf(serviceKey().rawTransform(bad.block)), key, notSignedBy(key));
  }
  // The shortest correct padding passes.
  const Bytes shortest = paddedBlock(8, Bytes(245, 0x42));
  EXPECT_EQ(CryptoCipher::decryptChecksum(hexOf(serviceKey().rawTransform(shortest)), key, testLogger()),
            hexOf(Bytes(245, 0x42)));
}

TEST(CryptoCipher, LogsWhyDecodingFailed) {
  CipherLog log;
  const std::string key = serviceKey().publicPem();
  EXPECT_THROW(CryptoCipher::decryptChecksum(std::string(64, 'a'), key, testLogger()), CustomError);
  EXPECT_TRUE(log.capture.contains(
      "Checksum is not RSA encrypted (size: 32 bytes, expected 256 for RSA-2048). Bundle must be uploaded with "
      "encryption when public key is configured."));
  EXPECT_TRUE(log.capture.contains("Checksum decryption failed"));
  EXPECT_TRUE(log.capture.contains("Error: Decoding the zip failed with this key: The checksum is a plain SHA-256"));
  EXPECT_THROW(CryptoCipher::decryptChecksum("not\nbase64", key, testLogger()), CustomError);
  EXPECT_TRUE(log.capture.contains("Cannot decode checksum as base64"));
  EXPECT_TRUE(log.capture.contains("Checksum value: not\\nbase64"));  // escaped: one log line
}

TEST(CryptoCipher, WithoutKeyAnyChecksumComesBackUnchanged) {
  for (const std::string& checksum : std::vector<std::string>{"", "garbage \n text", std::string(64, 'f')})
    EXPECT_EQ(CryptoCipher::decryptChecksum(checksum, "", testLogger()), checksum);
}

TEST(CryptoCipher, KeyTextsAndKeyIds) {
  const std::string pkcs1 = serviceKey().publicPem();
  const auto key = CryptoCipher::loadRsaPublicKey(pkcs1);
  ASSERT_TRUE(key);
  EXPECT_EQ(BN_num_bits(&key->manualKey->modulus()), 2048);
  EXPECT_EQ(BN_get_word(&key->manualKey->exponent()), 65537u);

  std::string body = pkcs1.substr(pkcs1.find('\n') + 1);
  std::erase(body, '\n');
  EXPECT_EQ(CryptoCipher::calcKeyId(pkcs1), body.substr(0, 20));
  EXPECT_EQ(CryptoCipher::calcKeyId(""), "");
  // The SubjectPublicKeyInfo form of the same key: the same numbers and the same id.
  const std::string spkiText = serviceKey().publicPem(true);
  ASSERT_TRUE(spkiText.starts_with("-----BEGIN PUBLIC KEY-----"));
  const auto spki = CryptoCipher::loadRsaPublicKey(spkiText);
  ASSERT_TRUE(spki);
  EXPECT_EQ(BN_cmp(&spki->manualKey->modulus(), &key->manualKey->modulus()), 0);
  EXPECT_EQ(BN_get_word(&spki->manualKey->exponent()), 65537u);
  EXPECT_EQ(CryptoCipher::calcKeyId(spkiText), CryptoCipher::calcKeyId(pkcs1));
}

// What `command` prints on its standard output; the test's own paths only.
std::string outputOf(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << command;
  }
  return out;
}

// The fingerprint a refusal names is the one openssl gives for the key file the user holds, in
// either public form or from the private half, and it tells two keys apart whose ids share the
// opening every 2048-bit key has.
TEST(CryptoCipher, KeyFingerprintIsWhatOpensslPrintsForTheKey) {
  TempDir dir;
  for (const TestKeyPair* pair : {&serviceKey(), &otherKey()}) {
    writeFile(dir.path / "pkcs1.pem", pair->publicPem());
    writeFile(dir.path / "spki.pem", pair->publicPem(true));
    writeFile(dir.path / "private.pem", pair->privatePem());
    const std::string sha256 = " -outform DER 2>/dev/null | sha256sum | cut -c1-64";
    const std::string fromPkcs1 = outputOf("openssl pkey -pubin -in " + (dir.path / "pkcs1.pem").string() + sha256);
    const std::string fromSpki = outputOf("openssl pkey -pubin -in " + (dir.path / "spki.pem").string() + sha256);
    const std::string fromPrivate =
        outputOf("openssl pkey -pubout -in " + (dir.path / "private.pem").string() + sha256);
    ASSERT_EQ(fromPkcs1.size(), 65u) << fromPkcs1;
    EXPECT_EQ(CryptoCipher::keyFingerprint(pair->publicPem()) + "\n", fromPkcs1);
    EXPECT_EQ(CryptoCipher::keyFingerprint(pair->publicPem(true)) + "\n", fromSpki);
    EXPECT_EQ(fromPrivate, fromPkcs1);
    // As the configuration may hold it: line breaks as \r\n, blanks around the block.
    std::string crlf = "  \n" + pair->publicPem(true);
    for (auto at = crlf.find('\n', 3); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    EXPECT_EQ(CryptoCipher::keyFingerprint(crlf) + "\n", fromSpki);
  }
  EXPECT_NE(CryptoCipher::keyFingerprint(serviceKey().publicPem()), CryptoCipher::keyFingerprint(otherKey().publicPem()));
  for (const std::string& notAKey : {std::string(), std::string("not a key"), std::string("-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----")})
    EXPECT_EQ(CryptoCipher::keyFingerprint(notAKey), "") << notAKey;
}

TEST(CryptoCipher, AnyOtherKeyTextIsNoKey) {
  const std::string pkcs1 = serviceKey().publicPem(), spki = serviceKey().publicPem(true);
  auto bodyOf = [](const std::string& pem) {
    std::string body = pem.substr(pem.find('\n') + 1);
    body = body.substr(0, body.find("-----"));
    std::erase(body, '\n');
    return body;
  };
  // An EC key's SubjectPublicKeyInfo: the right block for another kind of key.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(EVP_EC_gen("P-256"), EVP_PKEY_free);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(ec.get(), &der);
  const std::string ecSpki = "-----BEGIN PUBLIC KEY-----\n" + base64Of(Bytes(der, der + length)) + "\n-----END PUBLIC KEY-----\n";
  OPENSSL_free(der);
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"the body alone", bodyOf(pkcs1)},
      {"a private-key block", "-----BEGIN PRIVATE KEY-----\n" + bodyOf(spki) + "\n-----END PRIVATE KEY-----"},
      {"boundaries of two forms", "-----BEGIN RSA PUBLIC KEY-----\n" + bodyOf(pkcs1) + "\n-----END PUBLIC KEY-----"},
      {"text before the block", "key: " + pkcs1},
      {"two blocks", pkcs1 + spki},
      {"a PKCS#1 block holding the other form", "-----BEGIN RSA PUBLIC KEY-----\n" + bodyOf(spki) + "\n-----END RSA PUBLIC KEY-----"},
      {"a block that is no sequence", "-----BEGIN RSA PUBLIC KEY-----\nBQYHAQAB\n-----END RSA PUBLIC KEY-----"},
      {"an elliptic-curve key", ecSpki},
      {"not Base64", "-----BEGIN RSA PUBLIC KEY-----\n%%%\n-----END RSA PUBLIC KEY-----"},
      {"an empty block", "-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----"},
      {"plain words", "my public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(CryptoCipher::loadRsaPublicKey(c.text));
    Capture capture;
    Logger logger("core");
    EXPECT_EQ(CryptoCipher::configurePublicKey(c.text, logger).publicKey, c.text) << "kept, so every bundle is refused";
    EXPECT_EQ(capture.messages().size(), 1u);
    EXPECT_TRUE(capture.contains("Invalid public key in halvio.config.json (\"publicKey\")"));
    expectCannotDecode(hexOf(serviceKey().sign(sha256Of({}))), c.text,
                       "The checksum cannot be checked: \"publicKey\" in halvio.config.json is not an RSA public key");
  }
}

TEST(CryptoCipher, DerSubsetTable) {
  struct Case {
    const char* what;
    Bytes der;
    std::optional<std::pair<Bytes, Bytes>> key;  // modulus, exponent
  };
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"sequence of two integers", {0x30, 0x08, 0x02, 0x03, 0x00, 0xC1, 0xC2, 0x02, 0x01, 0x03},
       std::pair{Bytes{0xC1, 0xC2}, Bytes{0x03}}},
      {"long-form lengths", {0x30, 0x81, 0x09, 0x02, 0x81, 0x02, 0xC1, 0xC2, 0x02, 0x82, 0x00, 0x01, 0x07},
       std::pair{Bytes{0xC1, 0xC2}, Bytes{0x07}}},
      {"second integer missing", {0x30, 0x04, 0x02, 0x02, 0xC1, 0xC2}, std::nullopt},
      {"integer running past the end", {0x30, 0x04, 0x02, 0x09, 0xC1, 0xC2}, std::nullopt},
      {"length too large to add", {0x30, 0x0C, 0x02, 0x88, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       std::nullopt},
      {"nested sequence", {0x30, 0x06, 0x30, 0x04, 0x02, 0x01, 0x05, 0x00}, std::nullopt},
      {"sequence too short", {0x30, 0x01}, std::nullopt},
      {"not a sequence: last three bytes are the exponent", {0x05, 0x06, 0x07, 0x01, 0x00, 0x01},
       std::pair{Bytes{0x05, 0x06, 0x07}, Bytes{0x01, 0x00, 0x01}}},
      {"not a sequence, too short", {0x05, 0x06, 0x07}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto key = CryptoCipher::parseDerRsaPublicKey(c.der);
    ASSERT_EQ(key.has_value(), c.key.has_value());
    if (!key) continue;
    EXPECT_EQ(bignumToBytes(key->modulus()), c.key->first);
    EXPECT_EQ(bignumToBytes(key->exponent()), c.key->second);
  }
}

TEST(CryptoCipher, ModPowTable) {
  struct Case {
    unsigned long base, exponent, modulus, result;
  };
  for (const Case& c : std::vector<Case>{{4, 13, 497, 445}, {2, 10, 1000, 24}, {7, 0, 13, 1}, {7, 5, 0, 0}, {0, 5, 7, 0}}) {
    Bignum b(BN_new()), e(BN_new()), m(BN_new());
    BN_set_word(b.get(), c.base);
    BN_set_word(e.get(), c.exponent);
    BN_set_word(m.get(), c.modulus);
    EXPECT_EQ(BN_get_word(CryptoCipher::modPow(*b, *e, *m).get()), c.result)
        << c.base << "^" << c.exponent << " mod " << c.modulus;
  }
}

TEST(CryptoCipher, ConfigurePublicKeyKeepsEvenAnInvalidKey) {
  Capture capture;
  Logger logger("core");
  EXPECT_EQ(CryptoCipher::configurePublicKey("", logger).keyId, std::nullopt);

  const std::string good = serviceKey().publicPem();
  const auto configured = CryptoCipher::configurePublicKey(good, logger);
  EXPECT_EQ(configured.publicKey, good);
  EXPECT_EQ(configured.keyId, CryptoCipher::calcKeyId(good));
  EXPECT_FALSE(capture.contains("Invalid public key"));

  const std::string bad = "-----BEGIN RSA PUBLIC KEY-----\nnot*base64\n-----END RSA PUBLIC KEY-----";
  const auto kept = CryptoCipher::configurePublicKey(bad, logger);
  EXPECT_EQ(kept.publicKey, bad);
  EXPECT_TRUE(capture.contains(
      "Invalid public key in halvio.config.json (\"publicKey\"): failed to parse RSA key. Remove the key or "
      "provide a valid PEM-formatted RSA public key (\"BEGIN RSA PUBLIC KEY\" or \"BEGIN PUBLIC KEY\"); until "
      "then every bundle is refused."));

  CipherLog log;
  EXPECT_THROW(CryptoCipher::decryptChecksum(hexOf(serviceKey().sign(sha256Of({}))), kept.publicKey, testLogger()), CustomError);
  EXPECT_TRUE(log.capture.contains("The public key is not a valid RSA Public key"));
}
