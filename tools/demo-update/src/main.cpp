// make-demo-update --app DIR --out DIR: makes, at build time, what the demo's live update needs.
//
//   OUT/demo-key.pem        a new RSA-2048 demo key (private, mode 0600; never kept in the sources)
//   OUT/resources/          the demo's resources (DIR), its configuration given the key's public half
//   OUT/service/            a folder for the local update service: version 1.1.0 of the demo page as
//                           an archive, offered with its checksum signed by the demo key
//
// The newer page differs from the builtin one where a user sees it: its subtitle and its colour.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <zip.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kVersion = "1.1.0";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

std::string publicPem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) throw std::runtime_error("cannot write the public key");
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

void writePrivateKey(EVP_PKEY* key, const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::FILE* out = std::fopen(file.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write " + file.string());
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  bool written = PEM_write_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(out);
  if (!written) throw std::runtime_error("cannot write " + file.string());
}

std::vector<unsigned char> sha256(const std::string& bytes) {
  std::vector<unsigned char> digest(32);
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// The private-key transform of the digest with block type 1 padding: the checksum the engine
// recovers with the public key.
std::string signedHex(EVP_PKEY* key, const std::vector<unsigned char>& digest) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
  std::size_t length = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign the checksum");
  std::vector<unsigned char> out(length);
  if (EVP_PKEY_sign(ctx.get(), out.data(), &length, digest.data(), digest.size()) != 1)
    throw std::runtime_error("cannot sign the checksum");
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (std::size_t i = 0; i < length; ++i) {
    hex += digits[out[i] >> 4];
    hex += digits[out[i] & 15];
  }
  return hex;
}

void writeZip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
  fs::create_directories(file.parent_path());
  int error = 0;
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot make " + file.string());
  for (const auto& [name, bytes] : entries) {
    zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name + " to " + file.string());
    }
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + file.string());
  }
}

void make(const fs::path& app, const fs::path& out) {
  Key key(EVP_RSA_gen(2048), EVP_PKEY_free);
  if (!key) throw std::runtime_error("cannot make the demo key");
  fs::remove_all(out / "resources");
  fs::remove_all(out / "service");
  writePrivateKey(key.get(), out / "demo-key.pem");

  // The resources: the demo's own, its configuration holding the public half of the key.
  json config = json::parse(readFile(app / "halvio.config.json"));
  config["plugins"]["HalvioUpdater"]["publicKey"] = publicPem(key.get());
  writeFile(out / "resources" / "halvio.config.json", config.dump(2) + "\n");
  writeFile(out / "resources" / "Info.json", readFile(app / "Info.json"));
  std::vector<std::pair<std::string, std::string>> newer;
  for (const auto& entry : fs::directory_iterator(app / "public")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string bytes = readFile(entry.path());
    writeFile(out / "resources" / "public" / name, bytes);
    std::string changed = replaced(bytes, "A web application running in a native shell",
                                   std::string("Version ") + kVersion + ", installed by the update engine");
    changed = replaced(changed, "--accent: #3b5bdb;", "--accent: #2b8a3e;");
    newer.emplace_back(name, changed);
  }

  // The service's folder: the archive, offered with its signed checksum.
  const fs::path archive = out / "service" / "bundles" / (std::string(kVersion) + ".zip");
  writeZip(archive, newer);
  json latest = {{"version", kVersion},
                 {"checksum", signedHex(key.get(), sha256(readFile(archive)))},
                 {"comment", "the demo's update"}};
  writeFile(out / "service" / "channels" / "production" / "latest.json", latest.dump(2) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  fs::path app, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--app") app = argv[i + 1];
    else if (option == "--out") out = argv[i + 1];
  }
  if (app.empty() || out.empty() || argc != 5) {
    std::cerr << "usage: make-demo-update --app DIR --out DIR\n";
    return 2;
  }
  try {
    make(app, out);
  } catch (const std::exception& e) {
    std::cerr << "make-demo-update: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
