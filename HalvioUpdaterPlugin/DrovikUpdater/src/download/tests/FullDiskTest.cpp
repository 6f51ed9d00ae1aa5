// Downloads larger than the disk: the engine's Library (bundles, the content cache, the archive
// downloads and the records) on a real tmpfs of a few megabytes, against the local service.
#include "updater/testing/DownloadTestSupport.h"

#include <platform/Container.h>
#include <platform/testing/SmallDisk.h>

namespace updater::test {
namespace {

constexpr std::uint64_t kDisk = 8u << 20;
constexpr std::size_t kBody = 12u << 20;

class FullDisk : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    const auto& container = box.container();
    disk.emplace(container.library(), kDisk);
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk->whyNot();
    // The folders the container made are under the mount now: made again on the small disk.
    for (const fs::path& folder : {container.preferences(), container.caches(), container.noCloud(),
                                   container.archiveDownloads(), box.bundles()})
      fs::create_directories(folder);
    writeFile(service.root() / "bundles" / "big.zip", varied(kBody));
    writeFile(service.root() / "files" / "big.js", varied(kBody, 2));
  }

  std::uint64_t freeBytes() const { return platform::freeSpace(disk->path()).value_or(0); }

  // Every regular file on the small disk, by path.
  std::vector<std::string> filesOnDisk() const {
    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(disk->path()))
      if (entry.is_regular_file() && entry.path().parent_path() != box.container().preferences())
        files.push_back(fs::relative(entry.path(), disk->path()).string());
    return files;
  }

  std::optional<platform::testing::SmallDisk> disk;
};

// The disk fills (no reserve asked for), or its free space falls below the reserve: either way the
// download stops with the insufficient-space error saying why, no partial stays, the space is back
// and the engine can store a record again.
TEST_F(FullDisk, ADownloadLargerThanTheDiskLeavesNoPartialAndItsSpaceFree) {
  enum class Kind { archive, manifest, brotli };
  struct Case {
    const char* name;
    Kind kind;
    std::int64_t reserve;
    const char* says;
  };
  const Case cases[] = {
      {"archive, disk full", Kind::archive, 0, "the disk is full (No space left on device)"},
      {"archive, reserve", Kind::archive, 2 << 20, "bytes are free, below the 2097152 a download leaves free"},
      {"manifest, disk full", Kind::manifest, 0, "the disk is full (No space left on device)"},
      {"manifest, reserve", Kind::manifest, 2 << 20, "bytes are free, below the 2097152 a download leaves free"},
      {"manifest, a small Brotli file decoded past the disk", Kind::brotli, 0, "the disk is full (No space left on device)"},
  };
  const std::string spread(kBody, 's');
  writeFile(service.root() / "files" / "spread.js.br", brotli(spread));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    core->settings().setSpaceNeedOverride(c.reserve);
    const std::uint64_t before = freeBytes();
    const auto failure = failureOf([&] {
      if (c.kind == Kind::manifest)
        core->downloadManifest({{"big.js", sha(varied(kBody, 2)), service.url("/files/big.js")}}, "3.0.0", "", {},
                               std::nullopt, std::nullopt);
      else if (c.kind == Kind::brotli)
        core->downloadManifest({{"spread.js.br", sha(spread), service.url("/files/spread.js.br")}}, "3.0.0", "", {},
                               std::nullopt, std::nullopt);
      else
        core->downloadZipBundle(service.url("/bundles/big.zip"), "3.0.0", "", {}, std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(isCustomError(failure, CustomError::Kind::insufficientDiskSpace)) << describeFailure(failure);
    EXPECT_TRUE(logged(c.says)) << testing::PrintToString(capture.messages());
    EXPECT_TRUE(filesOnDisk().empty()) << testing::PrintToString(filesOnDisk());
    EXPECT_GE(freeBytes() + 65536, before);
    // What the download claimed is back: a record is stored and read again.
    const std::string id = "Recorded01";
    ASSERT_TRUE(core->saveBundleInfo(id, BundleInfo(id, "1.0.0", BundleStatus::PENDING, std::chrono::system_clock::now(), "")));
    EXPECT_TRUE(box.defaults().synchronize());
    for (const auto& record : core->listBundles(true)) core->saveBundleInfo(record.getId(), std::nullopt);
  }
}

}  // namespace
}  // namespace updater::test
