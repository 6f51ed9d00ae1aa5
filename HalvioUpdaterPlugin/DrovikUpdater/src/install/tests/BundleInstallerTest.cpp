/*
 * Builds small archives in a temporary folder, runs them through BundleInstaller and compares the
 * resulting files, statistics, progress and log with what each case expects. The fixture holds the
 * paths, the recorders that the installer's callbacks fill, and the shared checks. A test writes
 * an archive, may patch its bytes, and usually calls install(), which checks a success by itself;
 * where a refusal must leave nothing, the test takes a snapshot first and hands it to
 * expectRefusedCleanly() afterwards. stats and progress pile up within a test, so a test that
 * reads them per round clears them. A successful install deletes the archive, so installing again
 * needs a new one.
 */
#include "updater/crypto/CryptoCipher.h"
#include "updater/CustomError.h"
#include "updater/DomainError.h"
#include "updater/install/BundleInstaller.h"

#include "updater/testing/InstallTestSupport.h"

#include <gtest/gtest.h>

#include <platform/Log.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

// Everything lives in one temporary folder: the library (unpacking folders and the bundles folder
// below it), the downloaded archive, and "outside", a folder that hostile entries aim at. Even an
// unpacker that followed every name and link could only write inside the temporary folder.
class Unpacking : public ::testing::Test {
 protected:
  Capture capture;
  TempDir dir;
  fs::path library = dir.path / "library";
  fs::path bundles = library / "bundles";
  fs::path outside = dir.path / "outside";
  fs::path archive = dir.path / "documents" / "aaaaaBBBBB";
  const std::string id = "aaaaaBBBBB";
  Logger logger{"test"};
  std::vector<std::string> stats;
  std::vector<int> progress;
  // What the installer told of each file as it was written, from whichever thread wrote it.
  struct Written {
    std::string sha256;
    // Sharing ownership keeps the descriptor open after unzipBundle has returned, so that
    // install() can still fstat it.
    std::shared_ptr<const FileDescriptor> bundleFolder;
  };
  // Guards written only while files are being unpacked. install() reads the map without it, which
  // relies on the installer making no more calls once unzipBundle has returned.
  std::mutex writtenLock;
  std::map<std::string, Written> written;
  // Declared last because its callbacks use stats, progress and written: members are built in
  // order of declaration and destroyed in reverse, so the recorders outlive the installer. Only
  // the third callback takes a lock; the first two append to plain vectors and so need calls that
  // do not overlap.
  BundleInstaller installer{logger, library,
                            {[this](const std::string& action) { stats.push_back(action); },
                             [this](int percent) { progress.push_back(percent); },
                             [this](const std::shared_ptr<const FileDescriptor>& bundleFolder,
                                    const BundleInstaller::UnpackedFile& file) {
                               std::lock_guard lock(writtenLock);
                               // try_emplace leaves an existing entry alone and returns false in
                               // second, so a file reported twice fails here instead of replacing
                               // the first report.
                               EXPECT_TRUE(written.try_emplace(file.path, Written{file.sha256, bundleFolder}).second);
                             }}};

  void SetUp() override {
    logger.setLevel(LogLevel::debug);
    fs::create_directories(bundles);
    writeFile(outside / "keep.txt", "keep");
  }

  // Installs, and checks what the installer says it wrote: every regular file of the installed
  // folder, by its path there, with the SHA-256 of its bytes; both in the list it returns and as
  // each file was written, in the one folder that became the bundle's.
  void install(bool notify = true) {
    written.clear();
    // A refusal throws out of this call, so none of the checks below run for it.
    const auto unpacked = installer.unzipBundle(archive, id, bundles, notify);
    std::map<std::string, std::string> reported;
    for (const auto& file : unpacked) EXPECT_TRUE(reported.emplace(file.path, file.sha256).second) << file.path;
    std::map<std::string, std::string> onDisk;
    // The iterator does not descend into linked folders, but is_regular_file() does follow a link.
    // Without the is_symlink() test a link to b.txt would count as a second file, which the
    // installer does not report.
    for (const auto& entry : fs::recursive_directory_iterator(bundles / id))
      if (entry.is_regular_file() && !entry.is_symlink())
        onDisk[entry.path().lexically_relative(bundles / id).string()] = hexOf(sha256Of(readBytes(entry.path())));
    EXPECT_EQ(reported, onDisk);
    std::map<std::string, std::string> told;
    for (const auto& [path, file] : written) {
      told[path] = file.sha256;
      // Compares the pointers, not the folders: every file must have come with the same shared
      // descriptor.
      EXPECT_EQ(file.bundleFolder, written.begin()->second.bundleFolder) << path;
    }
    EXPECT_EQ(told, onDisk);
    // An archive of links alone writes no file, as in the single link case of
    // LiftsASingleTopFolderOnly; begin() could not be dereferenced then.
    if (!written.empty()) {
      struct stat folder {}, installed {};
      ASSERT_EQ(::fstat(written.begin()->second.bundleFolder->get(), &folder), 0);
      ASSERT_EQ(::stat((bundles / id).c_str(), &installed), 0);
      // Equal inode numbers show that the folder the files were written in was itself moved into
      // place, not copied. When a top folder is lifted, the descriptor must therefore be that of
      // the lifted folder. The number alone is enough because both folders are on the temporary
      // folder's file system.
      EXPECT_EQ(folder.st_ino, installed.st_ino);
    }
  }

  // What a refused archive leaves: nothing changed anywhere in the temporary folder (`before` is its
  // snapshot), no unpacking folder, no bundle folder, and "unzip_fail" as the last statistic.
  void expectRefusedCleanly(const std::map<std::string, std::string>& before) {
    // Covers the archive too, as it lies below dir.path: a refusal has to keep it unchanged.
    EXPECT_EQ(snapshot(dir.path), before);
    // Not implied by the snapshot: a folder left behind by an earlier round of a loop would be in
    // `before` as well, and only this check would show it.
    EXPECT_TRUE(unpackingFolders().empty());
    // symlink_status() looks at the name itself, so even a dangling link left in the bundle's
    // place counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(bundles / id)));
    // With no statistic at all the comparison fails, where back() on an empty vector would be
    // undefined.
    EXPECT_EQ(stats.empty() ? "" : stats.back(), "unzip_fail");
  }

  std::vector<std::string> unpackingFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(library))
      if (entry.path().filename().string().starts_with(BundleInstaller::TEMP_UNZIP_PREFIX))
        names.push_back(entry.path().filename().string());
    return names;
  }
};

}  // namespace

// The folders deep and deep/er have no entry of their own and must be made for the file below
// them. Links are kept as links with their target text unchanged. With several names at the top
// nothing is lifted, and a success leaves no statistic behind.
TEST_F(Unpacking, InstallsFoldersFilesAndLinks) {
  writeZip(archive, {zipFolder("assets/"), zipFile("index.html", "<html>"), zipFile("assets/app.js", "app"),
                     zipFile("deep/er/x.css", "css"), zipFile("b.txt", "b"), zipLink("link", "b.txt"),
                     zipLink("assets/self", "."), zipFile("empty.txt", "")});
  install();
  EXPECT_EQ(snapshot(bundles / id), (std::map<std::string, std::string>{
                                            {"assets", "dir"},
                                            {"assets/app.js", "file:app"},
                                            {"assets/self", "link:."},
                                            {"b.txt", "file:b"},
                                            {"deep", "dir"},
                                            {"deep/er", "dir"},
                                            {"deep/er/x.css", "file:css"},
                                            {"empty.txt", "file:"},
                                            {"index.html", "file:<html>"},
                                            {"link", "link:b.txt"},
                                        }));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(unpackingFolders().empty());
  EXPECT_TRUE(stats.empty());
}

// The top folder is dropped only when it is the single item at the top, hidden items included, is
// a real folder and is not named index.html. So dist/index.html with dist/js/a.js installs as
// index.html and js, while .meta/x beside dist keeps both folders.
TEST_F(Unpacking, LiftsASingleTopFolderOnly) {
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    std::vector<std::string> top;  // names at the top of the installed folder
  } cases[] = {
      {"one wrapping folder", {zipFile("dist/index.html"), zipFile("dist/js/a.js")}, {"index.html", "js"}},
      {"index.html at the top", {zipFile("index.html"), zipFile("js/a.js")}, {"index.html", "js"}},
      {"index.html beside the folder", {zipFile("dist/a.js"), zipFile("index.html")}, {"dist", "index.html"}},
      {"a hidden item beside the folder", {zipFile("dist/index.html"), zipFile(".meta/x")}, {".meta", "dist"}},
      {"a single link is not lifted", {zipLink("dist", ".")}, {"dist"}},
      {"nor a single folder named index.html", {zipFile("index.html/a.js")}, {"index.html"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An installed bundle is not replaced, so the one from the previous case would make this
    // install fail.
    fs::remove_all(bundles / id);
    writeZip(archive, c.entries);
    install();
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(bundles / id)) top.push_back(entry.path().filename().string());
    // Directory order is unspecified; the expected names are listed in sorted order, where ".meta"
    // comes before "dist".
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, c.top);
    EXPECT_TRUE(unpackingFolders().empty());
  }
}

// A hundred files give only eight reports: progress is told when the percentage moves on, not for
// each file.
TEST_F(Unpacking, ReportsProgressFrom75To81) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(zipFile("f" + std::to_string(i)));
  writeZip(archive, entries);
  install();
  EXPECT_EQ(progress, (std::vector<int>{75, 75, 76, 77, 78, 79, 80, 81}));
  EXPECT_EQ(installer.unzipPercent(), 81);

  progress.clear();
  fs::remove_all(bundles / id);
  writeZip(archive, entries);
  // Without notify one 75 is still reported, but none of the steps up to 81.
  install(false);
  EXPECT_EQ(progress, std::vector<int>{75});
}

// Names and link targets are resolved from an unpacking folder directly below library, so
// ../../outside leads to the real outside folder, and a/../../../outside/x does too once a and the
// first .. cancel out. A link is held to the folder it lies in: a/l to ../b/t.txt is refused
// although the target is in the same archive. In the link chain, l/.. is the base again when read
// as text, but on disk l leads to the folder itself and .. to its parent, so comparing text is not
// enough there.
TEST_F(Unpacking, HostileArchivesAreRefusedAndLeaveNothing) {
  const std::string out = outside.string();
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    // Changes the finished archive, for contents that the entries alone do not give; empty when
    // there is nothing to change. The two names in the duplicate case are both ten characters
    // long, so swapping one for the other moves no offset in the archive.
    std::function<void(const fs::path&)> patch;
    // Checked only where a case sets it; the other cases ask just for a refusal.
    const char* logLine = nullptr;
  } cases[] = {
      {"absolute name", {zipFile("index.html"), zipFile(out + "/abs.txt", "pwned")}, {}},
      {"parent of the unpacking folder", {zipFile("../escape.txt", "pwned")}, {}},
      {"up into outside", {zipFile("../../outside/escape.txt", "pwned")}, {}},
      {"down and up", {zipFile("a/../../../outside/x", "pwned")}, {}},
      {"backslashes", {zipFile("..\\..\\outside\\x", "pwned")}, {}},
      {"home folder", {zipFile("~/x", "pwned")}, {}},
      {"the folder itself", {zipFile(".", "pwned")}, {}},
      {"the folder itself, by a detour", {zipFolder("a/../")}, {}},
      {"absolute link", {zipLink("l", out)}, {}},
      {"relative link out", {zipLink("l", "../../outside")}, {}},
      {"link into a sibling folder", {zipFolder("a/"), zipFile("b/t.txt"), zipLink("a/l", "../b/t.txt")}, {}},
      {"link to the home folder", {zipLink("l", "~")}, {}},
      {"link with an empty target", {zipLink("l", "")}, {}},
      {"link target that is not UTF-8", {zipLink("l", "\xFF\xFE")}, {}},
      {"absolute link, then a write through it", {zipLink("l", out), zipFile("l/pwned.txt", "pwned")}, {}},
      {"inner link, then a write through it", {zipFolder("sub/"), zipLink("l", "sub"), zipFile("l/x", "x")}, {}},
      {"link chain escape", {zipLink("l", "."), zipLink("m", "l/.."), zipFile("m/x", "pwned")}, {}},
      {"duplicate names",
       {zipFile("index.html", "one"), zipFile("indey.html", "two")},
       [](const fs::path& p) { patchBytes(p, "indey.html", "index.html"); }},
      {"duplicate names after standardising", {zipFile("a/x", "one"), zipFile("a/./x", "two")}, {}},
      {"a link over an earlier file", {zipFile("x"), zipLink("./x", "y")}, {}},
      {"a file named like a folder", {zipFile("a/b"), zipFile("a")}, {}},
      {"a folder named like a file", {zipFile("a"), zipFile("a/b")}, {}},
      {"a folder entry over a file", {zipFile("a"), zipFolder("a/")}, {}},
      {"a huge declared size",
       {zipFile("big.bin", std::string(100'000, '\0'))},
       [](const fs::path& p) { patchDeclaredSize(p, 0xFFFFFFF0u); },
       "Unzip failed: the archive needs 4294967280 bytes, 1073741824 available"},
      {"an entry longer than it declares",
       {zipFile("big.bin", std::string(100'000, '\0'))},
       [](const fs::path& p) { patchDeclaredSize(p, 10); }},
      {"not an archive", {zipFile("x")}, [](const fs::path& p) { writeFile(p, "this is not a zip file"); }},
      {"a truncated archive",
       {zipFile("x", std::string(50'000, 'x'))},
       [](const fs::path& p) { fs::resize_file(p, fs::file_size(p) / 2); }},
  };
  // Fixes the free space at 1 << 30 = 1073741824 bytes, the figure in the expected log line, so
  // the result does not depend on the machine's disk. The declared size 0xFFFFFFF0 = 4294967280 is
  // well above it.
  const FreeSpaceOverride disk(1ull << 30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stats.clear();
    writeZip(archive, c.entries);
    if (c.patch) c.patch(archive);
    // Taken after the patch, so that the patched archive is what must be found unchanged.
    const auto before = snapshot(dir.path);
    // Otherwise a line logged by an earlier case could satisfy the check below.
    capture.clear();
    EXPECT_ANY_THROW(install());
    if (c.logLine) {
      EXPECT_TRUE(capture.contains(c.logLine));
    }
    expectRefusedCleanly(before);  // nothing written anywhere, the archive kept
  }
  EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"keep.txt", "file:keep"}}));
}

// Enough entries, in enough folders, for the extraction to run on several threads.
std::vector<ZipEntry> manyEntries(int from, int to, std::map<std::string, std::string>* expected = nullptr) {
  std::vector<ZipEntry> entries;
  for (int i = from; i < to; ++i) {
    // Spreads the files over 7 folders with 3 subfolders each: i = 10 gives d3/e1/f10.js with
    // "content 10". The number in the file name keeps names unique, so two calls with ranges that
    // do not overlap can be joined in one archive; `to` itself is not included.
    const std::string folder = "d" + std::to_string(i % 7), sub = folder + "/e" + std::to_string(i % 3);
    const std::string name = sub + "/f" + std::to_string(i) + ".js", content = "content " + std::to_string(i);
    entries.push_back(zipFile(name, content));
    // snapshot() lists folders as well as files, so both folder levels are entered too; entering
    // them again for later files changes nothing.
    if (expected) {
      (*expected)[folder] = (*expected)[sub] = "dir";
      (*expected)[name] = "file:" + content;
    }
  }
  return entries;
}

// First a plain success with 600 files, then refusals that must clean up what other threads have
// already written.
TEST_F(Unpacking, ManyEntriesAreUnpackedOnSeveralThreadsWithEveryCheck) {
  std::map<std::string, std::string> expected;
  writeZip(archive, manyEntries(0, 600, &expected));
  install();
  EXPECT_EQ(snapshot(bundles / id), expected);
  EXPECT_EQ(progress.back(), 81);
  // Whatever order the threads finish in, the reported percentage must not go back.
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_TRUE(unpackingFolders().empty());

  // A bad entry first, in the middle or last, while other threads are writing theirs.
  const auto with = [](std::vector<ZipEntry> before, ZipEntry bad, std::vector<ZipEntry> after) {
    before.push_back(std::move(bad));
    before.insert(before.end(), after.begin(), after.end());
    return before;
  };
  const std::string out = outside.string();
  // In the last case d3 is a link to outside, and later entries such as d3/e0/f3.js (i = 3) would
  // be written through it.
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    std::function<void(const fs::path&)> patch;
  } cases[] = {
      {"an entry longer than it declares, first",
       with({}, zipFile("big.bin", std::string(100'000, '\0')), manyEntries(0, 600)),
       [](const fs::path& p) { patchDeclaredSize(p, 10); }},
      {"a link out, in the middle", with(manyEntries(0, 300), zipLink("l", "../../outside"), manyEntries(300, 600)), {}},
      {"an absolute link, last", with(manyEntries(0, 600), zipLink("l", out), {}), {}},
      {"a write through an earlier link", with({zipLink("d3", out)}, zipFile("x"), manyEntries(0, 600)), {}},
  };
  // Removes the bundle installed above; expectRefusedCleanly() requires that none exists, and the
  // refusals must come from the archives, not from a folder in the way.
  fs::remove_all(bundles / id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stats.clear();
    writeZip(archive, c.entries);
    if (c.patch) c.patch(archive);
    const auto before = snapshot(dir.path);
    EXPECT_ANY_THROW(install());
    expectRefusedCleanly(before);
  }
  EXPECT_EQ(snapshot(outside), (std::map<std::string, std::string>{{"keep.txt", "file:keep"}}));
}

// Threads are added for the work there is to share, in entries and in bytes, up to the processors.
TEST(UnpackingThreads, FollowTheEntriesTheBytesAndTheProcessors) {
  constexpr std::uint64_t kKiB = 1024;
  // Either measure can call for threads: 64 entries of 5 KiB give 3, while only 4 entries of 1000
  // KiB give 8. Too little work, such as 31 small entries, gives 0. The same 10,000 KiB gives 2, 8
  // or 16 threads on 2, 8 or 64 processors, and a processor count of 0, which
  // std::thread::hardware_concurrency may return, gives 1.
  const struct {
    std::size_t entries;
    std::uint64_t bytes;
    unsigned processors;
    unsigned threads;
  } cases[] = {
      {0, 0, 8, 0},        {31, 31 * 5 * kKiB, 8, 0},        {64, 64 * 5 * kKiB, 8, 3},
      {2000, 10'000 * kKiB, 8, 8},  {2000, 100'000 * kKiB, 8, 8}, {4, 4 * 1000 * kKiB, 8, 8},
      {2, 2 * 300 * kKiB, 8, 2},    {2000, 10'000 * kKiB, 2, 2},  {2000, 10'000 * kKiB, 64, 16},
      {2000, 10'000 * kKiB, 0, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BundleInstaller::unpackingThreadsFor(c.entries, c.bytes, c.processors), c.threads)
        << c.entries << " entries, " << c.bytes << " bytes, " << c.processors << " processors";
}

// The folders stay open for the threads to share, but only so many: an archive of more folders
// than the process may hold open at once still installs.
TEST_F(Unpacking, AnArchiveOfManyFoldersStaysWithinAFewDescriptors) {
  std::vector<ZipEntry> entries;
  // One file per folder, so 1500 folders are needed against the roughly 200 descriptors left free
  // below.
  for (int i = 0; i < 1500; ++i) entries.push_back(zipFile("d" + std::to_string(i) + "/f.js", std::to_string(i)));
  writeZip(archive, entries);
  rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int open = 0;
  // Each open descriptor shows up as a link in this folder, including the one the iterator itself
  // uses.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) open += entry.is_symlink() ? 1 : 0;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again without privileges.
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(open + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  // Catches an exception as well as reporting it, so the limit is restored below either way;
  // otherwise later tests in this process would run short of descriptors.
  EXPECT_NO_THROW(install());
  ::setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(readFile(bundles / id / "d1499" / "f.js"), "1499");
}

// Files that other threads inflate from their packed bytes are checked as the archive's reader
// checks them: the stream must be whole and its CRC the recorded one.
TEST_F(Unpacking, HandedOverEntriesAreCheckedAsTheReaderChecksThem) {
  const std::string text = [] {
    std::string t;
    for (int i = 0; t.size() < 40'000; ++i) t += "line " + std::to_string(i * 7919 % 1000) + "\n";
    return t;
  }();
  const struct {
    const char* what;
    // Both patches keep the archive's length, so all recorded offsets still hold. The CRC is
    // changed by the same bit in the local and the central header: the two still agree, and only
    // the CRC of the inflated bytes can show the error. A change in one of them would be a
    // disagreement between headers, which the next test covers.
    std::function<void(std::string&, const EntryHeaders&)> patch;
    int code;
  } cases[] = {
      {"corrupt deflate data",
       [](std::string& zip, const EntryHeaders& h) { zip.replace(h.data + 10, 40, std::string(40, '\xff')); },
       ZIP_ER_COMPRESSED_DATA},
      {"a CRC recorded wrong in both headers",
       [](std::string& zip, const EntryHeaders& h) {
         zip[h.local + 14] = static_cast<char>(zip[h.local + 14] ^ 1);
         zip[h.central + 16] = static_cast<char>(zip[h.central + 16] ^ 1);
       },
       ZIP_ER_CRC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stats.clear();
    auto entries = manyEntries(0, 300);
    // With 300 entries on either side, the file falls in the middle of an extraction large enough
    // to be shared among threads.
    entries.push_back(zipFile("middle/text.txt", text));
    const auto after = manyEntries(300, 600);
    entries.insert(entries.end(), after.begin(), after.end());
    writeZip(archive, entries);
    std::string zip = readFile(archive);
    c.patch(zip, headersOf(zip, "middle/text.txt"));
    writeFile(archive, zip);
    const auto before = snapshot(dir.path);
    // Only DomainError is caught: an error of another type leaves the test body and fails the
    // test, so the kind of failure is checked along with its code.
    try {
      install();
      ADD_FAILURE() << "installed";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), "ZipError");
      EXPECT_EQ(error.code(), c.code);
    }
    expectRefusedCleanly(before);
  }
}

// An entry whose local header says other than the central directory refuses the archive, small
// or large (whose check runs beside the unpacking), with nothing left of what was unpacked.
TEST_F(Unpacking, LocalHeadersThatDisagreeWithTheDirectoryRefuseTheArchive) {
  const struct {
    const char* what;
    // Changes the local header alone. The name starts after the 30 fixed bytes of that header, so
    // 30 + 8 is the ninth character of middle/text.txt, which becomes middle/tXxt.txt there while
    // the central directory keeps the old name.
    std::function<void(std::string&, const EntryHeaders&)> patch;
  } patches[] = {
      {"another CRC", [](std::string& zip, const EntryHeaders& h) { zip[h.local + 14] ^= 1; }},
      {"another name", [](std::string& zip, const EntryHeaders& h) { zip[h.local + 30 + 8] = 'X'; }},
  };
  // With 2 others the archive has three entries, one on each side of the patched one; with 600 the
  // check and the unpacking overlap.
  for (const int others : {2, 600}) {
    for (const auto& c : patches) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(others) + " other entries");
      stats.clear();
      auto entries = manyEntries(0, others / 2);
      entries.push_back(zipFile("middle/text.txt", "the middle entry"));
      const auto after = manyEntries(others / 2, others);
      entries.insert(entries.end(), after.begin(), after.end());
      writeZip(archive, entries);
      std::string zip = readFile(archive);
      c.patch(zip, headersOf(zip, "middle/text.txt"));
      writeFile(archive, zip);
      const auto before = snapshot(dir.path);
      try {
        install();
        ADD_FAILURE() << "installed";
      } catch (const CustomError& error) {
        EXPECT_EQ(error.kind(), CustomError::Kind::cannotUnzip);
      }
      expectRefusedCleanly(before);
      // A failure may be noticed by the check and by the unpacking at once, yet it must be counted
      // a single time.
      EXPECT_EQ(std::count(stats.begin(), stats.end(), "unzip_fail"), 1);
    }
  }
}

// resolveSecureText() refuses both names, for different kinds: a\b.js as windowsPath because of
// the backslash, before any joining, and ../x as pathTraversal because the joined path no longer
// starts with the base. Each kind has its own statistic, which comes before the general
// "unzip_fail".
TEST_F(Unpacking, PathFailuresAreReportedByKind) {
  writeZip(archive, {zipFile("a\\b.js")});
  EXPECT_THROW(install(), CustomError);
  EXPECT_EQ(stats, (std::vector<std::string>{"windows_path_fail", "unzip_fail"}));
  EXPECT_TRUE(capture.contains("Unzip failed: Windows path not supported"));
  EXPECT_TRUE(capture.contains("Invalid path: a\\b.js"));

  stats.clear();
  writeZip(archive, {zipFile("../x")});
  try {
    install();
    ADD_FAILURE();
  } catch (const CustomError& error) {
    EXPECT_EQ(error.kind(), CustomError::Kind::cannotUnzip);
  }
  EXPECT_EQ(stats, (std::vector<std::string>{"canonical_path_fail", "unzip_fail"}));
}

// The clash shows when the unpacked tree is moved into place, so the error is cannotUnflat and not
// cannotUnzip. Unlike the refusals above, this one does leave an unpacking folder.
TEST_F(Unpacking, AnExistingBundleFolderIsNeverReplaced) {
  writeFile(bundles / id / "index.html", "installed");
  writeZip(archive, {zipFile("index.html", "new")});
  try {
    install();
    ADD_FAILURE();
  } catch (const CustomError& error) {
    EXPECT_EQ(error.kind(), CustomError::Kind::cannotUnflat);
  }
  EXPECT_EQ(readFile(bundles / id / "index.html"), "installed");
  EXPECT_TRUE(capture.contains("File not moved"));
  // The unpacked tree stays for the start-up clean-up, and so does the archive.
  EXPECT_EQ(unpackingFolders().size(), 1u);
  EXPECT_TRUE(fs::exists(archive));
}

TEST_F(Unpacking, RefusesAnIdThatIsNoBundleFolderName) {
  writeZip(archive, {zipFile("index.html")});
  // An empty id or "." would name the bundles folder itself. "aaaaaBBBB/" has ten characters like
  // the valid id, so a check of the length alone would accept it.
  for (const std::string bad : {"../outside", "", "aaaaaBBBB/", "."}) {
    // Called directly because install() always passes the fixture's own id.
    EXPECT_THROW(installer.unzipBundle(archive, bad, bundles, true), CustomError) << bad;
  }
  EXPECT_EQ(snapshot(outside).size(), 1u);
}

// The archive path of an encrypted bundle, short of the transfer: decrypt in place, verify the
// signed checksum, unpack and install.
TEST_F(Unpacking, EncryptedArchiveIsDecryptedVerifiedAndInstalled) {
  const std::string publicKey = serviceKey().publicPem();
  const Bytes aesKey = randomBytes(16), iv = randomBytes(16);
  writeZip(dir.path / "plain.zip", {zipFile("dist/index.html", "<html>secret</html>"), zipFile("dist/app.js", "js")});
  const Bytes plainZip = readBytes(dir.path / "plain.zip");
  // The checksum is taken over the plain archive, so it can be compared only after decryption.
  const std::string signedChecksum = base64Of(serviceKey().sign(sha256Of(plainZip)));
  writeBytes(archive, aesEncrypt(plainZip, aesKey, iv));

  // A wrong session key: refused before anything is unpacked, the download untouched.
  const Bytes encrypted = readBytes(archive);
  EXPECT_THROW(CryptoCipher::decryptFile(archive, publicKey, sessionKeyFor(wrongKeyFor(encrypted, iv), iv), testLogger()),
               CustomError);
  // The file has to survive the failed attempt byte for byte, since the call with the right key
  // below decrypts this same file in place.
  EXPECT_EQ(readBytes(archive), encrypted);
  EXPECT_TRUE(fs::is_empty(bundles));

  CryptoCipher::decryptFile(archive, publicKey, sessionKeyFor(aesKey, iv), testLogger());
  EXPECT_EQ(CryptoCipher::calcChecksum(archive, testLogger()), CryptoCipher::decryptChecksum(signedChecksum, publicKey, testLogger()));
  install();
  // The dist folder is lifted here as for an unencrypted archive.
  EXPECT_EQ(snapshot(bundles / id), (std::map<std::string, std::string>{{"app.js", "file:js"},
                                                                        {"index.html", "file:<html>secret</html>"}}));
  EXPECT_FALSE(fs::exists(archive));
}
