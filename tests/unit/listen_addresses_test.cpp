#include "app/listen_addresses.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using app::ParseListenAddresses;

TEST(ListenAddressesParse, ListsOfAddresses) {
  struct Case {
    std::string_view list;
    std::vector<std::string> addresses;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n ", {}},
      {"127.0.0.1", {"127.0.0.1"}},
      {"::1", {"::1"}},
      {"  127.0.0.1\t::1\r\n192.168.1.5 ", {"127.0.0.1", "::1", "192.168.1.5"}},
      // Each address once, however it is spelled; the first spelling is kept.
      {"127.0.0.1 127.0.0.1", {"127.0.0.1"}},
      {"::1 0:0:0:0:0:0:0:1 0::01", {"::1"}},
      {"2001:DB8::1 2001:db8:0::1", {"2001:DB8::1"}},
      {"0.0.0.0 ::", {"0.0.0.0", "::"}},
      {"0.0.0.0 ::1", {"0.0.0.0", "::1"}},
      {"fe80::1 10.0.0.7", {"fe80::1", "10.0.0.7"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> addresses{"left over"};
    const common::Status parsed = ParseListenAddresses(c.list, "TEST_SETTING", &addresses);
    ASSERT_TRUE(parsed.ok()) << c.list << ": " << parsed.message();
    EXPECT_EQ(addresses, c.addresses) << c.list;
  }
}

// Each malformed entry fails the whole list, quoted in the message with what is wrong with it,
// and leaves the addresses as they were.
TEST(ListenAddressesParse, MalformedEntriesFailNamingTheEntry) {
  struct Case {
    std::string_view list;
    std::string_view entry;  // as quoted
    std::string_view reason;
  };
  const Case cases[] = {
      {"localhost", "localhost", "no IP address"},
      {"127.0.0.1 portal.example", "portal.example", "no IP address"},
      {"127.1", "127.1", "no IP address"},
      {"127.0.0.01", "127.0.0.01", "no IP address"},
      {"256.0.0.1", "256.0.0.1", "no IP address"},
      {"1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8:9", "no IP address"},
      {"::1::", "::1::", "no IP address"},
      {"127.0.0.1,::1", "127.0.0.1,::1", "a comma"},
      {"127.0.0.1:9999", "127.0.0.1:9999", "a port"},
      {"[::1]:9999", "[::1]:9999", "a port"},
      {"[::1]", "[::1]", "brackets"},
      {"[::1", "[::1", "brackets"},
      {"fe80::1%eth0", "fe80::1%eth0", "a zone"},
      {"fe80::1%2", "fe80::1%2", "a zone"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1", "IPv6 form"},
      {"0.0.0.0 127.0.0.1", "127.0.0.1", "wildcard"},
      {"::1 ::", "::", "wildcard"},
      {"127.0.0.1\x01", "127.0.0.1\\x01", "no IP address"},
      {"h\xC3\xA9te", "h\\xC3\\xA9te", "no IP address"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> addresses{"kept"};
    const common::Status parsed = ParseListenAddresses(c.list, "TEST_SETTING", &addresses);
    ASSERT_FALSE(parsed.ok()) << c.list;
    const std::string begins =
        "TEST_SETTING: \"" + std::string(c.entry) + "\" is no address to listen on: ";
    EXPECT_EQ(parsed.message().rfind(begins, 0), 0u) << parsed.message();
    EXPECT_NE(parsed.message().find(c.reason), std::string::npos) << parsed.message();
    EXPECT_EQ(addresses, std::vector<std::string>{"kept"}) << c.list;
  }
}

TEST(ListenAddressesText, Ipv6InBrackets) {
  EXPECT_EQ(app::ListenAddressesText({}), "");
  EXPECT_EQ(app::ListenAddressesText({"127.0.0.1", "::1", "10.0.0.7"}),
            "127.0.0.1, [::1], 10.0.0.7");
}

}  // namespace
