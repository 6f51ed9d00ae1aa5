/*
 * Checks that captures record lines to both destinations in order, each for its own lifetime, and
 * that concurrent writers lose no record. The captures are quiet by default, so the test lines
 * stay out of the real outputs.
 */
#include "platform/Log.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform::log;

TEST(Log, CaptureSeesBothDestinationsInOrderAndNests) {
  Capture outer;
  system(Priority::Error, "Tag", "first");
  {
    Capture inner;
    standardOutput("second");
    ASSERT_EQ(inner.records().size(), 1u);
    EXPECT_EQ(inner.records()[0].destination, Destination::StandardOutput);
  }
  // The outer capture also holds "second", written while the inner one lived; the inner one missed
  // "first", written before it existed.
  auto records = outer.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].destination, Destination::System);
  EXPECT_EQ(records[0].priority, Priority::Error);
  EXPECT_EQ(records[0].category, "Tag");
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(outer.contains("seco"));
  EXPECT_FALSE(outer.contains("third"));
}

TEST(Log, ConcurrentWritersLoseNothing) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) system(Priority::Info, "T", "line");
    });
  for (auto& t : threads) t.join();
  // Eight threads of 500 lines each must leave 4000 records; the joins above make the count final.
  EXPECT_EQ(capture.records().size(), 8u * 500u);
}
