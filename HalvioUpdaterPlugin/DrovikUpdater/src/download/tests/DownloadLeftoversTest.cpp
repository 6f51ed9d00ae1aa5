// The pass that removes what failed and killed downloads left: everything of a download that no
// longer runs goes, but the one partial a later download may still resume.
#include "updater/testing/DownloadTestSupport.h"

#include <future>
#include <thread>

namespace updater::test {
namespace {

using Clock = std::chrono::system_clock;

class DownloadLeftovers : public DownloadTest {
 protected:
  // A file last written `ago` before now.
  void leave(const fs::path& file, const std::string& content, std::chrono::seconds ago = 0s) {
    writeFile(file, content);
    fs::last_write_time(file, std::chrono::file_clock::from_sys(Clock::now() - ago));
  }
  void completeBundle(const std::string& id, const std::string& version, std::chrono::seconds ago) {
    box.makeBundleFolder(id);
    core->saveBundleInfo(id, BundleInfo(id, version, BundleStatus::SUCCESS, Clock::now() - ago, ""));
  }
  std::string partialName(const std::string& file) const {
    return ContentCache::partialFileURL(cacheFolder(), sha(file), file).filename().string();
  }
};

// As a run of kills and failures leaves them: 1.2.0 was installed ten minutes ago; 1.1.0 was
// begun before it, 1.2.5 and then 1.3.0 after it. Only 1.3.0's partial, begun last, may still be
// fetched; every transfer, copy, decrypted or unpacking archive goes.
TEST_F(DownloadLeftovers, OnlyThePartialOfTheDownloadBegunLastStays) {
  completeBundle("Installed1", "1.2.0", 600s);
  const fs::path docs = documents();
  leave(docs / "update_old0000000000000.dat", "1.1.0", 3600s);
  leave(docs / "package_old0000000000000.tmp", varied(1000), 3600s);
  leave(docs / "update_mid0000000000000.dat", "1.2.5", 120s);
  leave(docs / "package_mid0000000000000.tmp", varied(1000), 120s);
  leave(docs / "update_new0000000000000.dat", "1.3.0", 60s);
  leave(docs / "package_new0000000000000.tmp", varied(1000));
  leave(docs / "package_new0000000000000.transfer.tmp", varied(2000));
  leave(docs / "update_new0000000000000.0F0B2C1D-0000-4000-8000-00000000000A.tmp", "1.3.0");
  leave(docs / "drovik-aes-0F0B2C1D-0000-4000-8000-00000000000B.tmp", varied(10));
  leave(docs / "Unpacking1", varied(1000));  // an archive moved aside for unpacking
  const fs::path cache = cacheFolder();
  leave(cache / partialName("old.js"), varied(10), 3600s);
  leave(cache / partialName("new.js"), varied(10));
  leave(cache / "partial_transfer_0F0B2C1D-0000-4000-8000-00000000000C.tmp", varied(10));
  leave(cache / "work_0F0B2C1D-0000-4000-8000-00000000000D_app.js", varied(10));
  const std::string entry = sha("app") + "_app.js";
  leave(cache / entry, "app", 3600s);
  leave(cache / (entry + ".0F0B2C1D-0000-4000-8000-00000000000E.tmp"), "ap");
  const fs::path library = core->libraryDir();
  const fs::path unpacking = library / "drovik_unzip_AbCdEf1234";
  writeFile(unpacking / "index.html", "<html/>");
  writeFile(library / "drovik_unzip_file", "a file with the prefix is no unpacking folder");
  fs::create_directories(library / "other_folder");

  EXPECT_TRUE(core->removeDownloadLeftovers());

  EXPECT_EQ(namesIn(docs), (std::vector<std::string>{"package_new0000000000000.tmp", "update_new0000000000000.dat"}));
  EXPECT_EQ(namesIn(cache), (std::vector<std::string>{entry, partialName("new.js")}));
  EXPECT_FALSE(fs::exists(unpacking));
  EXPECT_TRUE(fs::exists(library / "drovik_unzip_file"));
  EXPECT_TRUE(fs::exists(library / "other_folder"));
  EXPECT_TRUE(fs::exists(box.bundles() / "Installed1" / "index.html"));
}

// A partial no later download would resume goes too: one of a version stored complete, one that
// holds nothing yet, one begun before the newest complete bundle.
TEST_F(DownloadLeftovers, APartialOfAnOfferTheServiceMovedOnFromGoes) {
  struct Case {
    const char* name;
    const char* version;
    std::size_t size;
    std::chrono::seconds begun;
  };
  const Case cases[] = {
      {"a version stored complete", "1.2.0", 1000, 0s},
      {"nothing received yet", "1.3.0", 0, 0s},
      {"begun before the newest bundle", "1.3.0", 1000, 3600s},
  };
  completeBundle("Installed1", "1.2.0", 600s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    leave(documents() / "update_key0000000000000.dat", c.version, c.begun);
    leave(documents() / "package_key0000000000000.tmp", varied(c.size), c.begun);
    EXPECT_TRUE(core->removeDownloadLeftovers());
    EXPECT_TRUE(namesIn(documents()).empty()) << testing::PrintToString(namesIn(documents()));
  }
}

// While a download runs, its files are its own: the pass leaves everything and says it did not run.
TEST_F(DownloadLeftovers, NothingGoesWhileADownloadRuns) {
  writeFile(service.root() / "bundles" / "slow.zip", varied(300000));
  service.setSwitch({{"path", "/bundles/slow.zip"}, {"mode", "stall"}});
  leave(documents() / "package_other000000000000.transfer.tmp", varied(10));
  std::thread download([&] {
    failureOf([&] { core->downloadZipBundle(service.url("/bundles/slow.zip"), "3.0.0", "", {}, std::nullopt, std::nullopt); });
  });
  ASSERT_TRUE(eventually([&] { return service.requestCount("/bundles/slow.zip") > 0; }));
  EXPECT_FALSE(core->removeDownloadLeftovers());
  EXPECT_TRUE(fs::exists(documents() / "package_other000000000000.transfer.tmp"));
  service.reset();
  download.join();
  EXPECT_TRUE(core->removeDownloadLeftovers());
  EXPECT_TRUE(namesIn(documents()).empty()) << testing::PrintToString(namesIn(documents()));
}

// An archive's files get their cache entries on a task of their own once the download returned.
// Until they are made the pass counts them as a running download, so that it takes none of the
// copies being written for a leftover; once they are made, every entry is there.
TEST_F(DownloadLeftovers, TheCacheEntriesOfAnArchiveStillBeingMadeAreNoLeftovers) {
  const std::string app = varied(5000, 3);
  writeZip(service.root() / "bundles" / "linked.zip", {zipFile("index.html", "<html>linked</html>"), zipFile("app.js", app)});
  std::promise<void> reached, release;
  std::shared_future<void> released = release.get_future().share();
  core->downloader().setLinksFinishingHook([&reached, released] {
    reached.set_value();
    released.wait();
  });
  core->downloadZipBundle(service.url("/bundles/linked.zip"), "4.0.0", "", {}, std::nullopt, std::nullopt);
  ASSERT_EQ(reached.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_FALSE(core->removeDownloadLeftovers()) << "the pass ran while the archive's cache entries were being made";
  release.set_value();
  EXPECT_TRUE(eventually([&] { return core->removeDownloadLeftovers(); }));
  const auto entries = namesIn(cacheFolder());
  EXPECT_NE(std::find(entries.begin(), entries.end(), sha(app) + "_app.js"), entries.end())
      << testing::PrintToString(entries);
  core->downloader().setLinksFinishingHook(nullptr);
}

}  // namespace
}  // namespace updater::test
