/*
 * Checks the contract of atBoundary by running small bodies through it and reading the log lines
 * back from a Capture. Covered are the text logged for each kind of exception, the call of the
 * answer, an answer that itself throws, and a place name made on demand.
 */
#include "platform/Boundary.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using platform::atBoundary;

TEST(Boundary, AThrownExceptionIsLoggedWithItsTextAndTheDebtIsPaid) {
  struct Case {
    const char* name;
    void (*body)();
    const char* logged;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("the disk is full"); }, "a tick threw: the disk is full"},
      {"anything else", [] { throw 42; }, "a tick threw: an exception that is not a std::exception"},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so that exactly one record is expected every time.
    platform::log::Capture capture;
    std::string owed;
    EXPECT_FALSE(atBoundary("a tick", c.body, [&](const std::string& text) { owed = "answered: " + text; })) << c.name;
    ASSERT_EQ(capture.records().size(), 1u) << c.name;
    EXPECT_EQ(capture.records()[0].priority, platform::log::Priority::Error) << c.name;
    EXPECT_EQ(capture.records()[0].message, c.logged) << c.name;
    // Shows that the answer got the same text as the log: "answered: the disk is full" loses its
    // first 10 characters, and "a tick threw: " put before the rest gives the logged line.
    EXPECT_EQ("a tick threw: " + owed.substr(std::string("answered: ").size()), c.logged) << c.name;
  }
}

TEST(Boundary, ABodyThatReturnsOwesNothingAndAnAnswerThatThrowsIsLoggedToo) {
  platform::log::Capture capture;
  bool answered = false;
  EXPECT_TRUE(atBoundary("a callback", [] {}, [&](const std::string&) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_TRUE(capture.records().empty());

  EXPECT_FALSE(atBoundary(
      "a callback", [] { throw std::logic_error("first"); },
      [](const std::string&) { throw std::logic_error("second"); }));
  // Both lines name the same place, and the body's exception is logged before the answer runs,
  // hence this order.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"a callback threw: first", "a callback threw: while answering: second"}));
}

TEST(Boundary, ANameMadeOnDemandIsMadeOnlyWhenSomethingWasThrown) {
  platform::log::Capture capture;
  int made = 0;
  auto where = [&] {
    ++made;
    return std::string("the method echo of the plugin Test");
  };
  EXPECT_TRUE(atBoundary(where, [] {}));
  // A body that returns must not cost the making of the name.
  EXPECT_EQ(made, 0);
  EXPECT_FALSE(atBoundary(where, [] { throw std::out_of_range("no such key"); }));
  EXPECT_EQ(made, 1);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"the method echo of the plugin Test threw: no such key"});
}
