#include "app/ip_literal.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using app::Ipv4Bytes;
using app::Ipv6Bytes;

// What the C library makes of `text`, for texts without a NUL byte: the parser must read every
// case of the tables below as the C library does.
template <typename Bytes>
std::optional<Bytes> CLibrary(int family, std::string_view text) {
  Bytes bytes{};
  if (::inet_pton(family, std::string(text).c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

Ipv6Bytes Ipv6(std::initializer_list<uint16_t> groups) {
  Ipv6Bytes bytes{};
  size_t i = 0;
  for (uint16_t group : groups) {
    bytes[i++] = static_cast<uint8_t>(group >> 8);
    bytes[i++] = static_cast<uint8_t>(group & 0xFF);
  }
  return bytes;
}

TEST(IpLiteral, Ipv4AsTheCLibraryReadsIt) {
  struct Case {
    std::string_view text;
    std::optional<Ipv4Bytes> bytes;
  };
  const Case cases[] = {
      {"127.0.0.1", Ipv4Bytes{127, 0, 0, 1}},
      {"0.0.0.0", Ipv4Bytes{0, 0, 0, 0}},
      {"255.255.255.255", Ipv4Bytes{255, 255, 255, 255}},
      {"127.255.0.2", Ipv4Bytes{127, 255, 0, 2}},
      {"10.0.0.100", Ipv4Bytes{10, 0, 0, 100}},
      {"", std::nullopt},
      {"127.1", std::nullopt},
      {"127.0.1", std::nullopt},
      {"2130706433", std::nullopt},
      {"127.0.0.1.1", std::nullopt},
      {"127.0.0.", std::nullopt},
      {"127.0.0.1.", std::nullopt},
      {".127.0.0.1", std::nullopt},
      {"127..0.1", std::nullopt},
      {"127.0.0.256", std::nullopt},
      {"127.0.0.1000", std::nullopt},
      {"127.0.0.01", std::nullopt},
      {"0127.0.0.1", std::nullopt},
      {"127.00.0.1", std::nullopt},
      {"0x7f.0.0.1", std::nullopt},
      {"127.0.0.1 ", std::nullopt},
      {" 127.0.0.1", std::nullopt},
      {"127.0.0.1:9999", std::nullopt},
      {"127.0.0.1%eth0", std::nullopt},
      {"+127.0.0.1", std::nullopt},
      {"localhost", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ParseIpv4(c.text), c.bytes) << c.text;
    EXPECT_EQ(app::ParseIpv4(c.text), CLibrary<Ipv4Bytes>(AF_INET, c.text)) << c.text;
  }
}

TEST(IpLiteral, Ipv6AsTheCLibraryReadsIt) {
  struct Case {
    std::string_view text;
    std::optional<Ipv6Bytes> bytes;
  };
  const Case cases[] = {
      {"::1", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::", Ipv6({})},
      {"0:0:0:0:0:0:0:1", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"0000:0000:0000:0000:0000:0000:0000:0001", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"2001:db8::1", Ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1})},
      {"2001:DB8::A:b", Ipv6({0x2001, 0xdb8, 0, 0, 0, 0, 0xa, 0xb})},
      {"fe80::", Ipv6({0xfe80})},
      {"1:2:3:4:5:6:7::", Ipv6({1, 2, 3, 4, 5, 6, 7, 0})},
      {"::2:3:4:5:6:7:8", Ipv6({0, 2, 3, 4, 5, 6, 7, 8})},
      {"1:2:3:4:5:6:7:8", Ipv6({1, 2, 3, 4, 5, 6, 7, 8})},
      {"::ffff:127.0.0.1", Ipv6({0, 0, 0, 0, 0, 0xffff, 0x7f00, 1})},
      {"::127.0.0.1", Ipv6({0, 0, 0, 0, 0, 0, 0x7f00, 1})},
      {"1:2:3:4:5:6:1.2.3.4", Ipv6({1, 2, 3, 4, 5, 6, 0x102, 0x304})},
      {"", std::nullopt},
      {":", std::nullopt},
      {":1", std::nullopt},
      {"1:", std::nullopt},
      {":::", std::nullopt},
      {"1:::2", std::nullopt},
      {"1::2::3", std::nullopt},
      {"::1:", std::nullopt},
      {"1:2:3:4:5:6:7", std::nullopt},
      {"1:2:3:4:5:6:7:8:9", std::nullopt},
      {"1:2:3:4:5:6:7:8::", std::nullopt},
      {"::1:2:3:4:5:6:7:8", std::nullopt},
      {"1:2:3:4::5:6:7:8", std::nullopt},
      {"12345::1", std::nullopt},
      {"::g", std::nullopt},
      {"[::1]", std::nullopt},
      {"::1 ", std::nullopt},
      {" ::1", std::nullopt},
      {"localhost", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"::1.2.3", std::nullopt},
      {"::1.2.3.4.5", std::nullopt},
      {"::01.2.3.4", std::nullopt},
      {"::1a.2.3.4", std::nullopt},
      {"::1.2.3.4:5", std::nullopt},
      {"1:2:3:4:5:6:7:1.2.3.4", std::nullopt},
      {"1.2.3.4::", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::ParseIpv6(c.text), c.bytes) << c.text;
    EXPECT_EQ(app::ParseIpv6(c.text), CLibrary<Ipv6Bytes>(AF_INET6, c.text)) << c.text;
  }
}

// A zone names an interface, not part of the address: whatever follows "%" is left to the
// system, and only what comes before it must be an address.
TEST(IpLiteral, Ipv6ZoneIsNoPartOfTheAddress) {
  struct Case {
    std::string_view text;
    std::optional<Ipv6Bytes> bytes;
  };
  const Case cases[] = {
      {"fe80::1%eth0", Ipv6({0xfe80, 0, 0, 0, 0, 0, 0, 1})},
      {"::1%1", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::1%", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"::1%]:x%", Ipv6({0, 0, 0, 0, 0, 0, 0, 1})},
      {"%eth0", std::nullopt},
      {"fe80::g%eth0", std::nullopt},
      {"fe80::1 %eth0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(app::ParseIpv6(c.text), c.bytes) << c.text;
}

// A NUL byte ends a C string, so the C library would read only what comes before it: here it is
// no part of any address, and "127.0.0.1\0.example" is no loopback address.
TEST(IpLiteral, NulByteIsNoPartOfAnAddress) {
  using namespace std::string_view_literals;
  EXPECT_EQ(app::ParseIpv4("127.0.0.1\0.example"sv), std::nullopt);
  EXPECT_EQ(app::ParseIpv4("127.0.0.1\0"sv), std::nullopt);
  EXPECT_EQ(app::ParseIpv6("::1\0.example"sv), std::nullopt);
  EXPECT_EQ(app::ParseIpv6("::1%\0"sv), Ipv6({0, 0, 0, 0, 0, 0, 0, 1}));
}

}  // namespace
