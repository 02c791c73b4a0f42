#pragma once

// IP address literals as the C library's inet_pton reads them, so that the origin policy tells an
// address the same way on every platform, and with no network library.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace app {

using Ipv4Bytes = std::array<uint8_t, 4>;
using Ipv6Bytes = std::array<uint8_t, 16>;

// Four decimal numbers from 0 to 255 joined by dots, none with a leading zero ("127.0.0.1"). No
// other spelling is taken: no short forms ("127.1"), no octal or hexadecimal, no blanks.
std::optional<Ipv4Bytes> ParseIpv4(std::string_view text);

// An IPv6 address in its text form: eight groups of one to four hexadecimal digits (any case)
// joined by colons, one run of groups left out as "::", and the last two groups optionally as
// an IPv4 address ("::ffff:127.0.0.1"). It may be followed by a zone: "%" and anything, which is
// not part of the address (a link-local address names the interface so: "fe80::1%eth0"). No
// brackets; a NUL byte is no part of an address.
std::optional<Ipv6Bytes> ParseIpv6(std::string_view text);

}  // namespace app
