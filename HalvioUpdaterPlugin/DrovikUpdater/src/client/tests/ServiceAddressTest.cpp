// The one rule every address the engine's client asks is judged by: start-up's warnings about
// "updateUrl", "statsUrl" and "channelUrl", the automatic run, the page's queries, the channel
// requests, the previews' addresses and the HTTP session itself.
#include "updater/client/ServiceAddress.h"

#include <gtest/gtest.h>

#include <string>

using updater::AddressFault;
using updater::checkServiceAddress;

TEST(ServiceAddress, OneRuleForEveryAddressTheClientAsks) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    AddressFault fault;
    std::string host = "";
    bool userInfo = false;
  } cases[] = {
      {"http://127.0.0.1:8800/updates", AddressFault::none, "127.0.0.1"},
      {"https://updates.example.test/api/v1?app=x#top", AddressFault::none, "updates.example.test"},
      {"http://[::1]:8765/updates", AddressFault::none, "[::1]"},
      {"https://Example.Test/u", AddressFault::none, "Example.Test"},
      {"https://example.test:8443", AddressFault::none, "example.test"},
      // Credentials are the caller's to judge (a preview's payload may carry none).
      {"https://user:secret@example.test/p.json", AddressFault::none, "example.test", true},
      {"https://@example.test/p.json", AddressFault::none, "example.test", true},
      {"https://example.test/p.json?next=a@b", AddressFault::none, "example.test"},
      // The host written where the scheme goes: warned about at start, and never asked.
      {"localhost:8800/updates", AddressFault::notAUrl},
      {"127.0.0.1:8800/updates", AddressFault::notAUrl},
      {"/updates", AddressFault::notAUrl},
      {"", AddressFault::notAUrl},
      {"not a url", AddressFault::notAUrl},
      {"javascript:alert(1)", AddressFault::notAUrl},
      {"http://exa mple.test/", AddressFault::notAUrl},
      {"http://example.test/a b", AddressFault::notAUrl},
      {"http://example.test/\n", AddressFault::notAUrl},
      {"https://example.test:99999/", AddressFault::notAUrl},
      {"https://", AddressFault::notAUrl},
      // What libcurl reads is the text up to a zero byte: the rest would go unjudged.
      {"http://good.test\0@evil.test/"s, AddressFault::notAUrl},
      // Other schemes, the scheme in capitals, and no host after the two slashes (libcurl would
      // take the path for the host).
      {"ftp://127.0.0.1/updates", AddressFault::notHttpWithHost},
      {"file:///etc/hostname", AddressFault::notHttpWithHost},
      {"HTTPS://example.test/p.json", AddressFault::notHttpWithHost},
      {"Http://example.test/p.json", AddressFault::notHttpWithHost},
      {"http:///updates", AddressFault::notHttpWithHost},
      {"http:/example.test/updates", AddressFault::notHttpWithHost},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = checkServiceAddress(c.text);
    EXPECT_EQ(address.fault, c.fault);
    EXPECT_EQ(static_cast<bool>(address), c.fault == AddressFault::none);
    EXPECT_EQ(updater::isServiceAddress(c.text), c.fault == AddressFault::none);
    if (c.fault == AddressFault::none) {
      EXPECT_EQ(address.host, c.host);
      EXPECT_EQ(address.hasUserInfo, c.userInfo);
    }
  }
}

