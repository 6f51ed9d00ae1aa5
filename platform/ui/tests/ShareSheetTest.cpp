/*
 * Checks how a share request is turned into plain text, a list of URLs and a mailto link. The
 * expected strings are written out in full, so a change in separators, order or escaping shows up
 * here.
 */
#include "platform/ui/ShareSheet.h"

#include <gtest/gtest.h>

namespace platform::ui {
namespace {

using Kind = ShareItem::Kind;

TEST(ShareSheetTest, TextAndURIsKeepTheItemsOrder) {
  ShareRequest request{{{Kind::Text, "first"}, {Kind::Url, "https://example.com/a"}, {Kind::Text, ""},
                        {Kind::Url, "file:///tmp/b.txt"}},
                       "Title"};
  // The empty third item still takes part in the join, so two line breaks stand between the two
  // URLs.
  EXPECT_EQ(shareText(request), "first\nhttps://example.com/a\n\nfile:///tmp/b.txt");
  EXPECT_EQ(shareURIs(request), (std::vector<std::string>{"https://example.com/a", "file:///tmp/b.txt"}));
  EXPECT_EQ(shareText(ShareRequest{{{Kind::Text, ""}}, std::nullopt}), "");
}

TEST(ShareSheetTest, MailtoCarriesNothingThatAddsHeadersOrRecipients) {
  struct Case {
    const char* name;
    ShareRequest request;
    const char* expected;
  };
  // A line break is treated by place: in the subject CR and LF each become a space, hence
  // "x%20%20Bcc", while in the body both "\n" and "\r\n" become one %0D%0A.
  const Case cases[] = {
      {"subject and body", {{{Kind::Text, "Hi there"}, {Kind::Url, "https://x.org/?a=1&b=2#c"}}, "News"},
       "mailto:?subject=News&body=Hi%20there%0D%0Ahttps%3A%2F%2Fx.org%2F%3Fa%3D1%26b%3D2%23c"},
      {"no subject", {{{Kind::Text, "plain"}}, std::nullopt}, "mailto:?body=plain"},
      {"a subject trying to start a header", {{{Kind::Text, "b"}}, "x\r\nBcc: eve@example.com"},
       "mailto:?subject=x%20%20Bcc%3A%20eve%40example.com&body=b"},
      {"body fields and escapes stay text", {{{Kind::Text, "a&to=eve@x.org%20\nline\r\nend"}}, std::nullopt},
       "mailto:?body=a%26to%3Deve%40x.org%2520%0D%0Aline%0D%0Aend"},
      {"UTF-8 is percent-encoded byte by byte", {{{Kind::Text, "é"}}, "ü"}, "mailto:?subject=%C3%BC&body=%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(mailtoURI(c.request), c.expected) << c.name;
}

}  // namespace
}  // namespace platform::ui
