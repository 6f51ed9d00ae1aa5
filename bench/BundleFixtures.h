// The bundles the install benchmarks serve: one ZIP archive, and a manifest's files (half of them
// Brotli) with the list of their names, hashes and paths. Both are written to disk as they are
// made, so that making a large bundle never holds it in memory.
#pragma once

#include "BenchWorkspace.h"
#include "updater/DrovikUpdater.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace benchsupport {

inline std::string sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) (text += hex[digest[i] >> 4]) += hex[digest[i] & 15];
  return text;
}

// Text of words from a small vocabulary: compresses about as well as script and markup do.
inline std::string content(std::mt19937& random, std::size_t size) {
  static const char* words[] = {"function", "return", "const", "let",    "div",   "class", "span", "export",
                                "import",   "value",  "item",  "render", "state", "props", "=>",   "{}"};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += words[random() % 16];
    text += (random() % 7 == 0) ? '\n' : ' ';
    if (random() % 5 == 0) text += std::to_string(random() % 100000);
  }
  text.resize(size);
  return text;
}

inline std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli encoding failed");
  out.resize(size);
  return out;
}

// `zipFile`: `files` entries of `entryBytes` each, index.html and assets/d<0..19>/f<i>.js. Each
// entry lies in `scratch` (removed afterwards) until the archive is closed.
inline void makeArchive(const std::filesystem::path& zipFile, int files, std::size_t entryBytes,
                        const std::filesystem::path& scratch) {
  std::mt19937 random(7);
  int error = 0;
  std::filesystem::create_directories(zipFile.parent_path());
  zip_t* archive = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip_open failed");
  for (int i = 0; i < files; ++i) {
    const std::string name =
        i == 0 ? "index.html" : "assets/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".js";
    writeFile(scratch / name, content(random, entryBytes));
    zip_source_t* file = zip_source_file(archive, (scratch / name).c_str(), 0, -1);
    if (!file || zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add failed");
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::filesystem::remove_all(scratch);
}

// One file of a manifest as served: its name in the bundle, the SHA-256 of its installed bytes and
// its path on the server, relative to the folder the bundle is served from.
struct ServedFile {
  std::string name;
  std::string hash;
  std::string path;
};

// `files` files under serviceRoot/files/m/ (sizes spread evenly on a log scale from 4 KB to 200 KB,
// every other one Brotli), listed in `list` one a line: name, hash and path, separated by tabs. The
// first is the bundle's index.html, without which no download installs it.
inline void makeManifestFiles(const std::filesystem::path& serviceRoot, int files, const std::filesystem::path& list) {
  std::mt19937 random(11);
  std::uniform_real_distribution<double> logSize(std::log(4'000.0), std::log(200'000.0));
  std::filesystem::create_directories(list.parent_path());
  std::ofstream out(list);
  for (int i = 0; i < files; ++i) {
    const bool coded = i % 2 == 1;
    const std::string text = content(random, static_cast<std::size_t>(std::exp(logSize(random))));
    const std::string name = i == 0 ? "index.html"
                                    : "assets/m" + std::to_string(i % 20) + "/f" + std::to_string(i) +
                                          (coded ? ".js.br" : ".js");
    writeFile(serviceRoot / "files" / "m" / name, coded ? brotli(text) : text);
    out << name << '\t' << sha256(text) << '\t' << "files/m/" + name << '\n';
  }
  if (!out) throw std::runtime_error("cannot write " + list.string());
}

inline std::vector<ServedFile> readManifestFiles(const std::filesystem::path& list) {
  std::ifstream in(list);
  if (!in) throw std::runtime_error("cannot read " + list.string());
  std::vector<ServedFile> files;
  for (std::string name, hash, path; std::getline(in, name, '\t') && std::getline(in, hash, '\t') &&
                                     std::getline(in, path);)
    files.push_back({name, hash, path});
  return files;
}

// `baseUrl` ends with the slash the paths follow.
inline std::vector<updater::ManifestEntry> manifestFor(const std::vector<ServedFile>& files, const std::string& baseUrl) {
  std::vector<updater::ManifestEntry> manifest;
  manifest.reserve(files.size());
  for (const auto& file : files) manifest.push_back({file.name, file.hash, baseUrl + file.path});
  return manifest;
}

}  // namespace benchsupport
