// Bundle and file downloads: byte ranges and paths that stay inside the folder.
#include "ServerFixture.h"

namespace {

using namespace updateserver::tests;
using DownloadEndpointsTest = ServerFixture;

TEST_F(DownloadEndpointsTest, AnswersByteRangesOfFiles) {
  // Range ends are inclusive, so "0-9" is ten bytes. An end past the file is clipped to its last
  // byte, "-5" asks for the last five bytes, and a start at size - 1 still yields one byte.
  const size_t size = big.size();
  struct Case {
    std::string range;
    int status;
    size_t start, length;
  } cases[] = {
      {"", 200, 0, size},
      {"bytes=1000-", 206, 1000, size - 1000},
      {"bytes=0-9", 206, 0, 10},
      {"bytes=10-" + std::to_string(size + 50), 206, 10, size - 10},
      {"bytes=-5", 206, size - 5, 5},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client().Get("/files/big.bin", headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data.
    EXPECT_TRUE(res->body == big.substr(c.start, c.length)) << c.range << " got " << res->body.size() << " bytes";
    if (c.status == 206) {
      // The end is inclusive here too: start 0 and length 10 give "bytes 0-9/3145745".
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                            std::to_string(c.start + c.length - 1) + "/" +
                                                            std::to_string(size));
    }
  }
}

TEST_F(DownloadEndpointsTest, RefusesRangesPastTheEndWith416) {
  // The last byte sits at size - 1, so a range starting at size is the first that has nothing to
  // send.
  for (std::string range : {"bytes=" + std::to_string(big.size()) + "-",
                            "bytes=" + std::to_string(big.size() + 9) + "-" + std::to_string(big.size() + 20)}) {
    auto res = client().Get("/files/big.bin", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 416) << range;
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + std::to_string(big.size()));
    EXPECT_TRUE(res->body.empty());
  }
  // A fully downloaded partial resumes at its own size: 416, and the client keeps what it has.
  auto resumed = client().Get("/files/beta/index.html", {{"Range", "bytes=5-"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 416);
}

TEST_F(DownloadEndpointsTest, NeverServesAPathOutsideItsFolders) {
  // The link lies inside files but leads to channels, so a check of the path's text alone would
  // let /files/link/production/latest.json through.
  fs::create_directory_symlink(root / "channels", root / "files" / "link");
  writeFile(root / "secret.txt", "secret");
  // The list mixes plain and encoded dot segments, absolute paths, backslashes, an empty name and
  // a NUL byte. "/files/./beta/index.html" would end up inside the folder and is refused all the
  // same.
  for (const char* path :
       {"/files/../secret.txt", "/files/%2e%2e/secret.txt", "/files/beta/..%2f..%2fsecret.txt", "/files//etc/passwd",
        "/files/%2Fetc%2Fpasswd", "/bundles/..%2Fsecret.txt", "/files/beta%5c..%5c..%5csecret.txt",
        "/files/./beta/index.html", "/files/", "/files/link/production/latest.json", "/files/%00", "/secret.txt"}) {
    RawAnswer answer = rawGet(port, path);
    EXPECT_EQ(answer.status(), 404) << path;
    // The status alone could hide a leak in the error body: "secret" is the text of secret.txt,
    // and "1.0.1" appears in production's latest.json.
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("1.0.1"), std::string::npos) << path;
  }
  // These show that the 404s above do not come from a server that refuses everything.
  EXPECT_EQ(rawGet(port, "/files/beta/index.html").body, "hello");
  EXPECT_EQ(rawGet(port, "/files/beta/index%2Ehtml").body, "hello");  // encoded, but inside
}

}  // namespace
