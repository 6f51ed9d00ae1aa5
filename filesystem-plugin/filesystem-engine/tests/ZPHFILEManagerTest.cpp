// The engine's file and folder operations on a real container.
#include "EngineFixture.h"

#include <sys/stat.h>

#include <chrono>

using namespace enginetest;
using namespace zphfile;

namespace {

using Kind = ZPHFILEFileManagerError::Kind;

// Runs fn and returns the error it throws, so that a test can compare its kind, value or
// description. The caller names Error and the compiler deduces Fn. An exception of another type
// passes through and fails the test.
template <typename Error, typename Fn>
Error thrown(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  // Without a throw from fn there is no error to return, so this exception escapes and GoogleTest
  // reports the test as failed.
  throw std::runtime_error("expected an engine error");
}

const auto kBytes = ZPHFILEEncoding::byteBuffer();
const auto kUtf8 = ZPHFILEEncoding::string(ZPHFILEStringEncoding::utf8);

class ManagerTest : public EngineTest {};

}  // namespace

TEST_F(ManagerTest, FoldersAreCreatedListedAndRemoved) {
  // The parent "a" does not exist yet, and without the recursive flag it is not made along the
  // way.
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] { manager->createDirectory(url("a/b"), false); }),
            ZPHFILEFileManagerError::missingParentFolder());
  manager->createDirectory(url("a/b/c"), true);
  EXPECT_TRUE(fs::is_directory(documents() / "a" / "b" / "c"));
  // The recursive flag helps with missing parents but does not make the call repeatable: an
  // existing folder is an error either way.
  for (bool recursive : {false, true})
    EXPECT_EQ(thrown<ZPHFILEDirectoryManagerError>([&] { manager->createDirectory(url("a/b"), recursive); }),
              ZPHFILEDirectoryManagerError::alreadyExists());
  writeBytes(documents() / "a" / "file.txt", "x");
  EXPECT_THROW(manager->createDirectory(url("a/file.txt"), true), ZPHFILEDirectoryManagerError);

  auto entries = manager->listDirectory(url("a"));
  // A set, because the order of a folder listing is not something to rely on.
  std::set<std::string> names;
  for (const auto& entry : entries) names.insert(entry.absoluteString());
  // Folder "a" exists, so its URL ends in a slash and the entry names can be appended directly.
  // The listing goes one level deep: "b/" appears with its slash, the "c" inside it does not.
  std::string base = url("a").absoluteString();
  EXPECT_EQ(names, (std::set<std::string>{base + "b/", base + "file.txt"}));
  EXPECT_TRUE(manager->listDirectory(url("a/b/c")).empty());
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] { manager->listDirectory(url("none")); }).kind(), Kind::fileNotFound);

  // The folder still holds "b" and file.txt, and without the recursive flag nothing is removed.
  EXPECT_EQ(thrown<ZPHFILEDirectoryManagerError>([&] { manager->removeDirectory(url("a"), false); }),
            ZPHFILEDirectoryManagerError::notEmpty());
  EXPECT_THROW(manager->removeDirectory(url("a/file.txt"), false), std::system_error);  // a file is no folder
  manager->removeDirectory(url("a/b/c"), false);
  EXPECT_FALSE(fs::exists(documents() / "a" / "b" / "c"));
  // With the recursive flag the same call that was refused above does remove a plain file.
  manager->removeDirectory(url("a/file.txt"), true);
  manager->removeDirectory(url("a"), true);
  EXPECT_FALSE(fs::exists(documents() / "a"));
  // The recursive flag does not excuse a missing folder: the error names its full path.
  auto missing = thrown<ZPHFILEFileManagerError>([&] { manager->removeDirectory(url("a"), true); });
  EXPECT_EQ(missing, ZPHFILEFileManagerError::fileNotFound((documents() / "a").string()));
  EXPECT_EQ(missing.description(), "Can't find file at path '" + (documents() / "a").string() + "'.");
}

TEST_F(ManagerTest, ReadsWholeFilesAndByteRanges) {
  writeBytes(documents() / "digits.txt", "0123456789");
  // A range is clipped to the file: offset 7 with length 100 gives "789", and an offset at or past
  // the end gives "" without an error. A length of 0 or -1 reads to the end, so offset 3 with
  // length 0 gives "3456789", and a negative offset counts as 0. The pair of maximum values would
  // overflow if simply added.
  struct Case {
    std::int64_t offset, length;
    std::string expected;
  } cases[] = {
      {0, -1, "0123456789"}, {2, 3, "234"},    {7, 100, "789"}, {10, 5, ""},
      {50, -1, ""},          {-5, 0, "0123456789"}, {0, 4, "0123"}, {3, 0, "3456789"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), ""},
      {0, std::numeric_limits<std::int64_t>::max(), "0123456789"},
  };
  for (const auto& c : cases) {
    auto bytes = manager->readFile(url("digits.txt"), kBytes, c.offset, c.length);
    EXPECT_EQ(textOf(bytes.bytes()), c.expected) << c.offset << "," << c.length;
    // Digits take one byte in UTF-8, so the text must equal the byte range read above.
    auto text = manager->readFile(url("digits.txt"), kUtf8, c.offset, c.length);
    EXPECT_EQ(text.text().value, c.expected) << c.offset << "," << c.length;
  }
  EXPECT_EQ(manager->readEntireFile(url("digits.txt"), kBytes).bytes(), bytesOf("0123456789"));

  // "é" is two bytes: a range cutting it does not decode; a whole file that does not decode is
  // the system's error.
  writeBytes(documents() / "accent.txt", "caf\xC3\xA9");
  EXPECT_EQ(manager->readFile(url("accent.txt"), kUtf8, 0, -1).text().value, "caf\xC3\xA9");
  auto cut = thrown<ZPHFILEFileManagerError>([&] { manager->readFile(url("accent.txt"), kUtf8, 0, 4); });
  EXPECT_EQ(cut.description(), "Can't decode data using encoding .utf8.");
  writeBytes(documents() / "bad.txt", "a\xFF");
  EXPECT_THROW(manager->readFile(url("bad.txt"), kUtf8, 0, -1), std::system_error);
  EXPECT_THROW(manager->readFile(url("bad.txt"), ZPHFILEEncoding::string(ZPHFILEStringEncoding::ascii), 0, -1),
               std::system_error);
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] { manager->readFile(url("none.txt"), kBytes, 0, -1); }).kind(),
            Kind::fileNotFound);
}

TEST_F(ManagerTest, SavesReplaceAndAppendsAddInEachEncoding) {
  // Resolved while "notes" is still missing and reused for the calls below, since a URL does not
  // depend on its folder existing.
  auto file = url("notes/n.txt");
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>(
                [&] { manager->saveFile(file, ZPHFILEEncodingValueMapper::byteBuffer(bytesOf("x")), false); }),
            ZPHFILEFileManagerError::missingParentFolder());
  // A refused save must not leave the parent folder behind.
  EXPECT_FALSE(fs::exists(documents() / "notes"));
  manager->saveFile(file, ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::utf8, "h\xC3\xA9"), true);
  EXPECT_EQ(readBytes(documents() / "notes" / "n.txt"), "h\xC3\xA9");
  // The folder exists by now, so the non-recursive save passes. The new content replaces the old
  // completely.
  manager->saveFile(file, ZPHFILEEncodingValueMapper::byteBuffer(bytesOf("new")), false);
  EXPECT_EQ(readBytes(documents() / "notes" / "n.txt"), "new");
  manager->appendData(ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::ascii, "+more"), file, false);
  EXPECT_EQ(readBytes(documents() / "notes" / "n.txt"), "new+more");

  // A character ASCII cannot hold: nothing changes, and no temporary file is left beside it.
  auto before = treeOf(documents());
  // The same unencodable text is reported in two ways: an append throws the engine's own error,
  // while a save throws a system_error. Callers that catch just one of these types will miss the
  // other.
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] {
              manager->appendData(ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::ascii, "\xC3\xA9"), file,
                                  false);
            }).description(),
            "Can't decode data using encoding .ascii.");
  EXPECT_THROW(manager->saveFile(file, ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::ascii, "\xC3\xA9"), false),
               std::system_error);
  EXPECT_EQ(readBytes(documents() / "notes" / "n.txt"), "new+more");
  EXPECT_EQ(treeOf(documents()), before);

  // UTF-16: little-endian after a byte-order mark, which an append does not repeat.
  auto wide = url("wide.txt");
  manager->appendData(ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::utf16, "A\xF0\x9F\x98\x80"), wide, false);
  manager->appendData(ZPHFILEEncodingValueMapper::string(ZPHFILEStringEncoding::utf16, "B"), wide, false);
  // The bytes are the mark FF FE, A as 41 00, the pair D83D DE00 as 3D D8 00 DE, and B as 42 00: 2
  // + 2 + 4 + 2 = 10. The length is given because of the zeros inside, and the literal is split so
  // that "A" and "B" are not read as hex digits of the escapes.
  EXPECT_EQ(readBytes(documents() / "wide.txt"), std::string("\xFF\xFE" "A\0" "\x3D\xD8\x00\xDE" "B\0", 10));
  EXPECT_EQ(manager->readEntireFile(wide, ZPHFILEEncoding::string(ZPHFILEStringEncoding::utf16)).text().value,
            "A\xF0\x9F\x98\x80" "B");

  // Appending to a missing file under a missing folder is a save, with its parent check.
  EXPECT_THROW(manager->appendData(ZPHFILEEncodingValueMapper::byteBuffer({}), url("x/y.txt"), false),
               ZPHFILEFileManagerError);
  // With the recursive flag the append makes the missing folder and then the file.
  manager->appendData(ZPHFILEEncodingValueMapper::byteBuffer(bytesOf("y")), url("x/y.txt"), true);
  EXPECT_EQ(readBytes(documents() / "x" / "y.txt"), "y");
  // A folder in the way of a save stays a folder.
  fs::create_directories(documents() / "folder.txt" / "inner");
  EXPECT_THROW(manager->saveFile(url("folder.txt"), ZPHFILEEncodingValueMapper::byteBuffer({}), false), std::system_error);
  EXPECT_TRUE(fs::is_directory(documents() / "folder.txt" / "inner"));
}

TEST_F(ManagerTest, DeleteRemovesFilesAndFoldersWithContents) {
  writeBytes(documents() / "d" / "e" / "f.txt", "x");
  manager->deleteFile(url("d/e/f.txt"));
  EXPECT_FALSE(fs::exists(documents() / "d" / "e" / "f.txt"));
  writeBytes(documents() / "d" / "e" / "g.txt", "x");
  // There is no recursive flag here: unlike a non-recursive removeDirectory, this call removes a
  // folder together with its contents.
  manager->deleteFile(url("d"));
  EXPECT_FALSE(fs::exists(documents() / "d"));
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] { manager->deleteFile(url("d")); }),
            ZPHFILEFileManagerError::fileNotFound((documents() / "d").string()));
}

TEST_F(ManagerTest, AttributesDescribeFilesFoldersAndLinks) {
  // Milliseconds since the epoch as a double, the same unit as the timestamps checked below, and
  // taken before the file is written.
  auto before = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  writeBytes(documents() / "five.bin", "12345");
  fs::create_directory(documents() / "dir");
  // The relative target is resolved from the link's own folder, so the link points at the "dir"
  // beside it.
  fs::create_symlink("dir", documents() / "link");
  auto file = manager->itemAttributes(url("five.bin"));
  EXPECT_EQ(file.type, ZPHFILEItemType::file);
  EXPECT_EQ(file.size, 5u);
  // The margin of 5000 ms leaves room for coarse file times and a slow run.
  EXPECT_NEAR(file.modificationDateTimestamp, before, 5000);
  // Not every filesystem records a creation time, so 0 is accepted in its place.
  EXPECT_TRUE(file.creationDateTimestamp == 0 || std::abs(file.creationDateTimestamp - before) < 5000);
  EXPECT_EQ(manager->itemAttributes(url("dir")).type, ZPHFILEItemType::directory);
  EXPECT_EQ(manager->itemAttributes(url("link")).type, ZPHFILEItemType::file);  // the link, not its folder
  EXPECT_EQ(thrown<ZPHFILEFileManagerError>([&] { manager->itemAttributes(url("none.bin")); }).kind(), Kind::fileNotFound);
}

TEST_F(ManagerTest, RenameAndCopyReplaceFilesRefuseFoldersAndNameAMissingSource) {
  // Copy and rename go through the same steps and must agree on everything but whether the source
  // is still there.
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copy" : "rename");
    // Resolves both paths at the time of the call, so it sees the files and folders made by the
    // steps before it.
    auto move = [&](const std::string& from, const std::string& to) {
      copy ? manager->copyItem(url(from), url(to)) : manager->renameItem(url(from), url(to));
    };
    // The first pass leaves its files behind, so the second starts from an emptied Documents
    // folder, which has to be made again by hand.
    fs::remove_all(documents());
    fs::create_directories(documents());
    writeBytes(documents() / "src.txt", "source");
    writeBytes(documents() / "dst.txt", "old");
    move("src.txt", "dst.txt");
    EXPECT_EQ(readBytes(documents() / "dst.txt"), "source");
    // The source survives a copy and is gone after a rename, so its existence must equal the flag.
    EXPECT_EQ(fs::exists(documents() / "src.txt"), copy);

    writeBytes(documents() / "tree" / "sub" / "leaf.txt", "leaf");
    move("tree", "tree2");
    EXPECT_EQ(readBytes(documents() / "tree2" / "sub" / "leaf.txt"), "leaf");

    fs::create_directories(documents() / "folder" / "kept");
    writeBytes(documents() / "one.txt", "one");
    // An existing folder is not replaced, and the file is not moved into it either.
    EXPECT_THROW(move("one.txt", "folder"), std::system_error);
    EXPECT_TRUE(fs::is_directory(documents() / "folder" / "kept"));

    // Clearing the destination first would delete the source here, so equal URLs have to be
    // noticed before anything is touched.
    move("dst.txt", "dst.txt");  // the same URL: nothing happens
    EXPECT_EQ(readBytes(documents() / "dst.txt"), "source");

    // The destination exists, so the error must name the source path.
    auto missing = thrown<ZPHFILEFileManagerError>([&] { move("none.txt", "dst.txt"); });
    EXPECT_EQ(missing, ZPHFILEFileManagerError::fileNotFound((documents() / "none.txt").string()));
    // Neither operation makes missing parents, and the failure is a system_error and not the
    // missingParentFolder error that a save gives. The source must still be there afterwards.
    EXPECT_THROW(move("one.txt", "no/such/folder/x.txt"), std::system_error);
    EXPECT_EQ(readBytes(documents() / "one.txt"), "one");
  }
}

TEST_F(ManagerTest, AFailedCopyOrRenameKeepsTheDestination) {
  // A folder holding a named pipe cannot be copied whole: the copy stops midway.
  writeBytes(documents() / "src" / "a.txt", "a");
  // An assertion, because without the pipe the copy could succeed and the rest of the test would
  // prove nothing.
  ASSERT_EQ(::mkfifo((documents() / "src" / "pipe").c_str(), 0600), 0);
  writeBytes(documents() / "dst.txt", "precious");
  // The snapshot holds names without contents, so the destination's text is checked separately.
  auto before = treeOf(documents());
  // The test does not fix the type of the error; what counts is the state left on disk.
  EXPECT_ANY_THROW(manager->copyItem(url("src"), url("dst.txt")));
  EXPECT_EQ(readBytes(documents() / "dst.txt"), "precious");
  EXPECT_EQ(treeOf(documents()), before);  // no half copy left beside it

  // A folder cannot move into itself; the file it would replace comes back.
  writeBytes(documents() / "src" / "inner" / "dst.txt", "precious too");
  // Taken again because the line above added src/inner/dst.txt to the tree.
  before = treeOf(documents());
  // The destination is an existing file inside the very folder being moved. If that file is set
  // aside to make room, it must be put back once the system refuses the move.
  EXPECT_THROW(manager->renameItem(url("src"), url("src/inner/dst.txt")), std::system_error);
  EXPECT_EQ(readBytes(documents() / "src" / "inner" / "dst.txt"), "precious too");
  EXPECT_EQ(treeOf(documents()), before);
  // A copy into its own source would keep finding what it has just written, so it must be refused
  // as well, with the tree unchanged.
  EXPECT_THROW(manager->copyItem(url("src"), url("src/inner/dst.txt")), std::system_error);
  EXPECT_EQ(treeOf(documents()), before);
}

TEST_F(ManagerTest, ACopiedFolderKeepsItsLinksAsLinks) {
  writeBytes(documents() / "src" / "a.txt", "a");
  fs::create_symlink(decoy, documents() / "src" / "out");  // made natively; the page cannot make links
  manager->copyItem(url("src"), url("copy"));
  // is_symlink looks at the entry itself and does not follow it. Had the copy followed the link,
  // the decoy's text would now sit in a regular file inside the container.
  EXPECT_TRUE(fs::is_symlink(documents() / "copy" / "out"));
  EXPECT_EQ(readBytes(documents() / "copy" / "a.txt"), "a");
  expectDecoyUntouched();
}
