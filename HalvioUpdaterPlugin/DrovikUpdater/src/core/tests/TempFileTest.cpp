#include "updater/TempFile.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

using updater::TempFile;

namespace {

// Names are drawn from a pool of random bytes per thread: they must still be version-4 UUIDs,
// never repeat across threads, and never repeat in a forked child, whose pool starts as a copy.
TEST(TempFileNames, AreVersionFourUuidsThatNeverRepeatAcrossThreadsOrForks) {
  const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::vector<std::vector<std::string>> drawn(4);
  std::vector<std::thread> threads;
  for (auto& names : drawn)
    threads.emplace_back([&names] {
      for (int i = 0; i < 500; ++i) names.push_back(TempFile::uuidText());
    });
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  for (const auto& names : drawn)
    for (const auto& name : names) {
      EXPECT_TRUE(std::regex_match(name, uuid)) << name;
      all.insert(name);
    }
  EXPECT_EQ(all.size(), 2000u);

  TempFile::uuidText();  // this thread's pool is in use
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string name = TempFile::uuidText();
    const bool sent = ::write(pipeEnds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  const std::string mine = TempFile::uuidText();
  char theirs[64] = {};
  const ssize_t n = ::read(pipeEnds[0], theirs, sizeof theirs - 1);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 36);
  EXPECT_NE(std::string(theirs, 36), mine);
}

}  // namespace
