#include "updater/ChunkBuffer.h"
#include "updater/crypto/AES128Key.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/CustomError.h"
#include "updater/DomainError.h"

#include "updater/testing/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <platform/Log.h>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

class FileDecryption : public ::testing::Test {
 protected:
  Capture capture;
  TempDir dir;
  fs::path file = dir.path / "package.tmp";
  Bytes aesKey = randomBytes(16);
  Bytes iv = randomBytes(16);
  std::string publicKey = serviceKey().publicPem();

  // Nothing but the file itself may be left in the folder.
  void expectOnlyTheFile() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"package.tmp"});
  }

  void expectCannotDecode(const std::string& sessionKey) {
    try {
      CryptoCipher::decryptFile(file, publicKey, sessionKey, testLogger());
      ADD_FAILURE() << "decrypted with " << sessionKey;
    } catch (const CustomError& error) {
      EXPECT_EQ(error.kind(), CustomError::Kind::cannotDecode);
    }
    EXPECT_TRUE(capture.contains("File decryption failed"));
  }
};

}  // namespace

TEST_F(FileDecryption, RoundTripOfSeveralChunks) {
  const Bytes plain = randomBytes(2 * ChunkBuffer::kFileChunkSize + 1000);
  writeBytes(file, aesEncrypt(plain, aesKey, iv));
  CryptoCipher::decryptFile(file, publicKey, sessionKeyFor(aesKey, iv), testLogger());
  EXPECT_EQ(readBytes(file), plain);
  expectOnlyTheFile();
}

TEST_F(FileDecryption, WrongOrDamagedInputFailsAndKeepsTheDownload) {
  const Bytes plain = randomBytes(100'000);
  const Bytes cipher = aesEncrypt(plain, aesKey, iv);
  const struct {
    const char* what;
    Bytes content;
    std::string sessionKey;
    const char* logLine;
  } cases[] = {
      {"another AES key", cipher, sessionKeyFor(wrongKeyFor(cipher, iv), iv), "AES stream finalize failed"},
      {"AES key transformed with another private key", cipher, sessionKeyFor(aesKey, iv, otherKey()),
       "Decrypted session key has invalid length"},
      {"a twelve-byte IV", cipher, base64Of(randomBytes(12)) + ":" + base64Of(serviceKey().sign(aesKey)),
       "IV data has invalid length"},
      {"IV not Base64", cipher, "%%%%:" + base64Of(serviceKey().sign(aesKey)), "Cannot decode sessionKey IV"},
      {"key not Base64", cipher, base64Of(iv) + ":%%%%", "Cannot decode sessionKey data"},
      {"a length that is not a multiple of 16", Bytes(cipher.begin(), cipher.end() - 3), sessionKeyFor(aesKey, iv),
       "AES stream finalize failed"},
      {"one block of padding only", aesEncrypt({}, aesKey, iv), sessionKeyFor(aesKey, iv), "File decryption failed"},
      {"an empty download", {}, sessionKeyFor(aesKey, iv), "Encrypted file data is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    writeBytes(file, c.content);
    expectCannotDecode(c.sessionKey);
    EXPECT_TRUE(capture.contains(c.logLine));
    EXPECT_EQ(readBytes(file), c.content);
    expectOnlyTheFile();
  }
  EXPECT_FALSE(capture.contains(base64Of(serviceKey().sign(aesKey))));  // the key never reaches the log
}

TEST_F(FileDecryption, MissingEncryptionMaterialLeavesTheFileAlone) {
  const Bytes cipher = aesEncrypt(randomBytes(1000), aesKey, iv);
  const std::string good = sessionKeyFor(aesKey, iv);
  const struct {
    const char* what;
    std::string publicKey, sessionKey;
    const char* logLine;
  } cases[] = {
      {"no public key", "", good, "Encryption not set, no public key or session, ignored"},
      {"no session key", publicKey, "", "Encryption not set, no public key or session, ignored"},
      {"session key without colon", publicKey, "abc", "Encryption not set, no public key or session, ignored"},
      {"three parts", publicKey, good + ":x", "Encryption not set, no public key or session, ignored"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    capture.clear();
    writeBytes(file, cipher);
    EXPECT_NO_THROW(CryptoCipher::decryptFile(file, c.publicKey, c.sessionKey, testLogger()));
    EXPECT_TRUE(capture.contains(c.logLine));
    EXPECT_EQ(readBytes(file), cipher);
  }
}

TEST_F(FileDecryption, EitherKeyFormDecryptsAndAnyOtherKeyTextFails) {
  const Bytes plain = randomBytes(1000);
  const Bytes cipher = aesEncrypt(plain, aesKey, iv);
  for (const std::string& key : {serviceKey().publicPem(), "\n" + serviceKey().publicPem(), serviceKey().publicPem(true)}) {
    SCOPED_TRACE(key.substr(0, 30));
    writeBytes(file, cipher);
    CryptoCipher::decryptFile(file, key, sessionKeyFor(aesKey, iv), testLogger());
    EXPECT_EQ(readBytes(file), plain);
  }
  for (const std::string& key : {std::string("not a key"), std::string("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----")}) {
    SCOPED_TRACE(key);
    capture.clear();
    writeBytes(file, cipher);
    EXPECT_THROW(CryptoCipher::decryptFile(file, key, sessionKeyFor(aesKey, iv), testLogger()), CustomError);
    EXPECT_TRUE(capture.contains("The public key is not a valid RSA Public key"));
    EXPECT_EQ(readBytes(file), cipher);
  }
}

TEST_F(FileDecryption, StreamIntoAnotherDestination) {
  const Bytes plain = bytesOf("hello, bundle");
  writeBytes(file, aesEncrypt(plain, aesKey, iv));
  writeFile(dir.path / "out", "old");
  AES128Key{iv, testLogger(), aesKey}.decryptFileStream(file, dir.path / "out");
  EXPECT_EQ(readBytes(dir.path / "out"), plain);

  // An empty plaintext never replaces the destination.
  writeBytes(file, aesEncrypt({}, aesKey, iv));
  try {
    AES128Key{iv, testLogger(), aesKey}.decryptFileStream(file, dir.path / "out");
    ADD_FAILURE();
  } catch (const DomainError& error) {
    EXPECT_EQ(error.domain(), "Empty decrypted data");
    EXPECT_EQ(error.code(), 7);
  }
  EXPECT_EQ(readBytes(dir.path / "out"), plain);
}
