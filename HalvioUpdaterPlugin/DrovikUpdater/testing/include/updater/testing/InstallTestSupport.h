// Fixtures of the download-installation tests, all made here: RSA key pairs and private-key
// transforms (what the update service does), AES-encrypted files, and ZIP archives, hostile ones
// included, written with libzip.
#pragma once

#include "updater/testing/TestSupport.h"

#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace updater::test {

// The logger the crypto and unpacking calls of a test write to: every level, to standard output,
// where a platform::log::Capture sees it.
inline Logger& testLogger() {
  static Logger logger("crypto", nullptr, Logger::Options{LogLevel::debug, {}, false});
  return logger;
}

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string hexOf(const Bytes& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 0x0F];
  }
  return hex;
}

inline std::string base64Of(const Bytes& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

inline Bytes sha256Of(const Bytes& data) {
  Bytes digest(32);
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

inline Bytes randomBytes(std::size_t n) {
  Bytes out(n);
  if (n) RAND_bytes(out.data(), static_cast<int>(n));
  return out;
}

// An RSA-2048 key pair; the private half plays the update service.
class TestKeyPair {
 public:
  TestKeyPair() : key_(EVP_RSA_gen(2048), EVP_PKEY_free) {
    if (!key_) throw std::runtime_error("RSA key generation failed");
  }

  // "-----BEGIN RSA PUBLIC KEY-----" (PKCS#1) or, with `spki`, "-----BEGIN PUBLIC KEY-----".
  std::string publicPem(bool spki = false) const {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_PUBLIC_KEY, "PEM",
                                      spki ? "SubjectPublicKeyInfo" : "type-specific", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) throw std::runtime_error("PEM encoding failed");
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return pem;
  }

  // The private half, as `openssl genrsa` writes it (what the update service signs with).
  std::string privatePem() const {
    std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "PEM", "PrivateKeyInfo", nullptr),
        OSSL_ENCODER_CTX_free);
    unsigned char* data = nullptr;
    std::size_t length = 0;
    if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &length) != 1) throw std::runtime_error("PEM encoding failed");
    std::string pem(reinterpret_cast<char*>(data), length);
    OPENSSL_free(data);
    return pem;
  }

  // The private-key transform with block type 1 padding (what a signer of raw bytes writes).
  Bytes sign(const Bytes& data) const { return transform(data, RSA_PKCS1_PADDING); }
  // The raw private-key transform of a full 256-byte block, to make blocks with bad padding.
  Bytes rawTransform(const Bytes& block) const { return transform(block, RSA_NO_PADDING); }

 private:
  Bytes transform(const Bytes& data, int padding) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key_.get(), nullptr),
                                                                   EVP_PKEY_CTX_free);
    std::size_t length = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &length, data.data(), data.size()) != 1)
      throw std::runtime_error("RSA transform failed");
    Bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, data.data(), data.size()) != 1)
      throw std::runtime_error("RSA transform failed");
    out.resize(length);
    return out;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Key generation takes a moment; the tests share two pairs.
inline const TestKeyPair& serviceKey() {
  static const TestKeyPair key;
  return key;
}
inline const TestKeyPair& otherKey() {
  static const TestKeyPair key;
  return key;
}

// AES-128-CBC with PKCS#7 padding, as the update service encrypts a bundle.
inline Bytes aesEncrypt(const Bytes& plain, const Bytes& key, const Bytes& iv) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  Bytes out(plain.size() + 16);
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx.get(), out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// Another AES key under which `cipher` does not decrypt to valid padding. A wrong key passes the
// padding check about once in 256 tries, and a test of the refusal must not hang on that chance.
inline Bytes wrongKeyFor(const Bytes& cipher, const Bytes& iv) {
  for (;;) {
    const Bytes key = randomBytes(16);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    Bytes out(cipher.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(ctx.get(), out.data(), &n1, cipher.data(), static_cast<int>(cipher.size()));
    if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return key;
  }
}

// "<IV b64>:<AES key transformed with the private key, b64>".
inline std::string sessionKeyFor(const Bytes& aesKey, const Bytes& iv, const TestKeyPair& key = serviceKey()) {
  return base64Of(iv) + ":" + base64Of(key.sign(aesKey));
}

inline void writeBytes(const fs::path& file, const Bytes& bytes) {
  writeFile(file, std::string(bytes.begin(), bytes.end()));
}

inline Bytes readBytes(const fs::path& file) { return bytesOf(readFile(file)); }

// Every item under `root` by its path below it (links named, not followed): kind, and the bytes of
// files or the target of links.
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = it->path().lexically_relative(root).string();
    if (it->is_symlink()) items[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) items[relative] = "dir";
    else items[relative] = "file:" + readFile(it->path());
  }
  return items;
}

// One archive entry as the test wants it written, names exactly as given.
struct ZipEntry {
  enum class Kind { file, directory, symlink };
  std::string name;
  std::string content;  // the bytes of a file, the target of a link
  Kind kind = Kind::file;
};

inline ZipEntry zipFile(std::string name, std::string content = "x") { return {std::move(name), std::move(content)}; }
inline ZipEntry zipFolder(std::string name) { return {std::move(name), "", ZipEntry::Kind::directory}; }
inline ZipEntry zipLink(std::string name, std::string target) {
  return {std::move(name), std::move(target), ZipEntry::Kind::symlink};
}

// The named entry's local header, and the offset of its data; its central header.
struct EntryHeaders {
  std::size_t local;
  std::size_t data;
  std::size_t central;
};
inline EntryHeaders headersOf(const std::string& zip, const std::string& name) {
  const auto field = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  const std::size_t local = zip.find(std::string("PK\x03\x04", 4));
  for (std::size_t at = local; at != std::string::npos; at = zip.find(std::string("PK\x03\x04", 4), at + 4))
    if (zip.compare(at + 30, name.size(), name) == 0) {
      const std::size_t central = zip.find(name, zip.find(std::string("PK\x01\x02", 4))) - 46;
      return {at, at + 30 + field(at + 26) + field(at + 28), central};
    }
  throw std::runtime_error("no entry " + name);
}

inline void writeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  fs::create_directories(path.parent_path());
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (const auto& entry : entries) {
    // A folder entry is a plain entry whose name ends in "/": zip_dir_add would rewrite some names.
    char* copy = nullptr;
    if (!entry.content.empty()) {
      copy = static_cast<char*>(std::malloc(entry.content.size()));
      std::memcpy(copy, entry.content.data(), entry.content.size());
    }
    zip_source_t* source = zip_source_buffer(archive, copy, entry.content.size(), copy ? 1 : 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) zip_source_free(source);
    if (index < 0) throw std::runtime_error("zip_file_add failed for " + entry.name + ": " + zip_strerror(archive));
    if (entry.kind == ZipEntry::Kind::symlink)
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  if (zip_close(archive) != 0) throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(archive));
}

// Replaces every occurrence of `from` with `to` (same length) in the file's bytes: names in both the
// local and the central headers, to make entries libzip would not write.
inline void patchBytes(const fs::path& path, const std::string& from, const std::string& to) {
  std::string data = readFile(path);
  for (auto at = data.find(from); at != std::string::npos; at = data.find(from, at + to.size()))
    data.replace(at, from.size(), to);
  writeFile(path, data);
}

// Sets the uncompressed size recorded for the archive's single entry in both headers.
inline void patchDeclaredSize(const fs::path& path, std::uint32_t size) {
  std::string data = readFile(path);
  auto put = [&](std::size_t at) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  };
  const std::string local("PK\x03\x04", 4), central("PK\x01\x02", 4);
  put(data.find(local) + 22);
  put(data.find(central) + 24);
  writeFile(path, data);
}

// Keeps the free-space figure fixed while alive.
struct FreeSpaceOverride {
  explicit FreeSpaceOverride(std::uint64_t bytes) { platform::setFreeSpaceOverride(bytes); }
  ~FreeSpaceOverride() { platform::setFreeSpaceOverride(std::nullopt); }
};

}  // namespace updater::test
