// Paths from the page stay inside their folder: "..", links and foreign URLs are refused.
#include "EngineFixture.h"

using namespace enginetest;
using namespace zphfile;

namespace {

struct EscapeCase {
  const char* name;
  std::string path;
  bool raw;
};

class SandboxTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Links made natively inside Documents: one to the decoy's folder, one to the decoy itself,
    // one dangling into the decoy's folder, one that stays inside.
    fs::create_symlink(decoy.parent_path(), documents() / "outdir");
    fs::create_symlink(decoy, documents() / "outfile.txt");
    fs::create_symlink(decoy.parent_path() / "new.txt", documents() / "dangling.txt");
    writeBytes(documents() / "inside" / "a.txt", "inside");
    fs::create_symlink("inside", documents() / "insidelink");
  }
};

}  // namespace

TEST_F(SandboxTest, EscapesAreRefusedAsPathsThatMakeNoURL) {
  const std::string decoyText = decoy.string();
  const std::string root = container->root().string();
  const EscapeCase cases[] = {
      {"parent of the folder", "../secret.txt", false},
      {"chain of parents", "../../../../decoy/secret.txt", false},
      {"parents after a folder", "inside/../../../decoy/secret.txt", false},
      {"parents with doubled slashes", "inside//..//..//..//..//decoy", false},
      {"link to a folder outside", "outdir/secret.txt", false},
      {"link to a file outside", "outfile.txt", false},
      {"dangling link outside", "dangling.txt", false},
      {"new file through a link outside", "outdir/new/file.txt", false},
      {"NUL in the path", std::string("a\0b.txt", 7), false},
      {"file URL outside", "file://" + decoyText, true},
      {"file URL leaving the container", "file://" + root + "/../decoy/secret.txt", true},
      {"file URL with encoded parents", "file://" + root + "/Documents/%2e%2e/%2E%2E/decoy/secret.txt", true},
      {"file URL through a link", "file://" + root + "/Documents/outdir/secret.txt", true},
      {"file URL with an encoded NUL", "file://" + root + "/Documents/a%00b", true},
      {"absolute path without scheme", decoyText, true},
      {"relative text", "secret.txt", true},
      {"http URL", "http://127.0.0.1/secret.txt", true},
      {"file URL on another host", "file://example.com" + decoyText, true},
      {"bad escape", "file://" + root + "/Documents/%zz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto searchPath = c.raw ? ZPHFILESearchPath::raw() : ZPHFILESearchPath::directory(ZPHFILEDirectoryType::document);
    try {
      auto resolved = manager->fileURL(c.path, searchPath);
      ADD_FAILURE() << "resolved to " << resolved.absoluteString();
    } catch (const ZPHFILEFileManagerError& e) {
      EXPECT_EQ(e, ZPHFILEFileManagerError::cantCreateURL(c.path));
      EXPECT_EQ(e.description(), "Can't create URL for path '" + c.path + "'.");
    }
  }
  expectDecoyUntouched();
}

TEST_F(SandboxTest, PathsThatStayInsideResolveToTheirPlace) {
  const std::string docs = documents().string();
  struct Case {
    std::string path;
    std::string expected;  // absolute text
  } cases[] = {
      {"inside/../inside/a.txt", "file://" + docs + "/inside/a.txt"},
      {"inside//a.txt", "file://" + docs + "/inside/a.txt"},
      {"inside///a.txt", "file://" + docs + "/inside/a.txt"},
      // A leading "/" under a named folder is read relative to it.
      {"/inside/a.txt", "file://" + docs + "/inside/a.txt"},
      {"insidelink/a.txt", "file://" + docs + "/insidelink/a.txt"},
      {"", "file://" + docs + "/"},
      {"inside", "file://" + docs + "/inside/"},
      {"new folder", "file://" + docs + "/new%20folder/"},
      {"new.txt", "file://" + docs + "/new.txt"},
      {"new/", "file://" + docs + "/new/"},
      {"./a/./b.json", "file://" + docs + "/a/b.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(url(c.path).absoluteString(), c.expected) << c.path;

  writeBytes(documents() / "noext", "x");
  EXPECT_EQ(url("noext").absoluteString(), "file://" + docs + "/noext");

  // A whole file URL inside the container, with runs of slashes, keeps "file:///" and one slash
  // elsewhere.
  auto raw = manager->fileURL("file://" + docs + "//inside///a.txt", ZPHFILESearchPath::raw());
  EXPECT_EQ(raw.absoluteString(), "file://" + docs + "/inside/a.txt");
  EXPECT_EQ(raw.path(), docs + "/inside/a.txt");
  auto encoded = manager->fileURL("file://localhost" + docs + "/new%20folder", ZPHFILESearchPath::raw());
  EXPECT_EQ(encoded.path(), docs + "/new folder");
  EXPECT_TRUE(encoded.hasDirectoryPath());
}

TEST_F(SandboxTest, EachKindHasItsFolder) {
  EXPECT_EQ(url("", ZPHFILEDirectoryType::cache).path(), container->caches().string());
  EXPECT_EQ(url("", ZPHFILEDirectoryType::library).path(), container->library().string());
  EXPECT_EQ(url("", ZPHFILEDirectoryType::notSyncedLibrary).path(), container->noCloud().string());
  EXPECT_EQ(url("", ZPHFILEDirectoryType::temporary).path(), container->tmp().string());
  // Resolution never makes a folder: without NoCloud a path there resolves, a plain save finds no
  // parent, and a recursive one makes it.
  fs::remove_all(container->noCloud());
  auto noCloudFile = url("a.txt", ZPHFILEDirectoryType::notSyncedLibrary);
  EXPECT_FALSE(fs::exists(container->noCloud()));
  EXPECT_EQ(noCloudFile.path(), (container->noCloud() / "a.txt").string());
  auto contents = ZPHFILEEncodingValueMapper::byteBuffer(bytesOf("a"));
  EXPECT_THROW(manager->saveFile(noCloudFile, contents, false), ZPHFILEFileManagerError);
  manager->saveFile(noCloudFile, contents, true);
  EXPECT_EQ(readBytes(container->noCloud() / "a.txt"), "a");
  // ".." from Caches to the Library around it leaves the chosen folder.
  EXPECT_THROW(url("../x.txt", ZPHFILEDirectoryType::cache), ZPHFILEFileManagerError);
}
