// A container in a temporary folder, with a decoy file beside it that no operation may reach.
#pragma once

#include "zphfile/ZPHFILEManager.h"

#include <platform/Container.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace enginetest {

namespace fs = std::filesystem;

inline void writeBytes(const fs::path& file, const std::string& bytes) {
  // The stream alone would fail on a missing folder, so the parents are made first and a test can
  // name a nested path such as inside/a.txt in one call.
  fs::create_directories(file.parent_path());
  // The unnamed stream is closed at the end of this statement, so the bytes are in the file before
  // the caller's next step. An existing file is truncated first.
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string readBytes(const fs::path& file) {
  // A file that cannot be opened reads as "", just like an empty one, so a test that cares about
  // existence must ask fs::exists.
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline zphfile::Bytes bytesOf(const std::string& text) { return zphfile::Bytes(text.begin(), text.end()); }
inline std::string textOf(const zphfile::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Every entry below `folder`, as relative paths, links not followed.
inline std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code overloads the walk ends quietly on an error, and a missing folder gives an
  // empty set instead of a throw.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-fsengine");
    writeBytes(tmp->path() / "resources" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.fstest"})");
    // Both folders lie beside each other in the temporary folder, so the decoy made below is a
    // sibling of the container's root and outside it.
    container = std::make_unique<platform::Container>(
        platform::Container::Options{tmp->path() / "resources", tmp->path() / "root"});
    manager = std::make_unique<zphfile::ZPHFILEManager>(zphfile::ZPHFILEFolders::of(*container));
    decoy = tmp->path() / "decoy" / "secret.txt";
    writeBytes(decoy, "decoy");
  }

  // The decoy folder holds exactly its one file, unchanged.
  void expectDecoyUntouched() {
    // The content check catches an overwrite, the listing catches a file added or removed next to
    // it.
    EXPECT_EQ(readBytes(decoy), "decoy");
    EXPECT_EQ(treeOf(decoy.parent_path()), std::set<std::string>{"secret.txt"});
  }

  zphfile::FileURL url(const std::string& path,
                       zphfile::ZPHFILEDirectoryType type = zphfile::ZPHFILEDirectoryType::document) {
    // A refused path throws from here, so a test that expects a refusal must put this call inside
    // its EXPECT_THROW.
    return manager->fileURL(path, zphfile::ZPHFILESearchPath::directory(type));
  }
  fs::path documents() const { return container->documents(); }

  // Members are destroyed in reverse order: the manager goes first, then the container, and the
  // folder they work in last.
  std::unique_ptr<platform::testing::TempDir> tmp;
  std::unique_ptr<platform::Container> container;
  std::unique_ptr<zphfile::ZPHFILEManager> manager;
  fs::path decoy;
};

}  // namespace enginetest
