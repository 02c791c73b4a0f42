#pragma once

// The addresses the service listens on when its administrator keeps it to some of this PC's
// addresses (a LAN host can reach every address the service listens on, and no list of origins
// keeps out a caller that is no browser). Pure: no network library, no I/O, so that the service,
// its --check and the Windows installer's check read a list alike.

#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace app {

// Reads a list of IP addresses separated by blanks (spaces, tabs, line breaks): IPv4 in dotted
// form ("127.0.0.1") or IPv6 in its text form ("::1"), as app/ip_literal.h tells them. Each is
// kept once (however it is spelled), in the order given. Not taken, each with its own reason:
// brackets ("[::1]", the form of a URL, not of an address), a zone ("fe80::1%eth0": a link-local
// address serves no page of this PC), an IPv4 address written as IPv6 ("::ffff:127.0.0.1"), a
// port, a host name, and a wildcard ("0.0.0.0", "::") beside another address of its family,
// which the wildcard covers already. Only blanks, or nothing: an empty list (every local
// address). A malformed entry fails the whole list, with a message that names `setting`, quotes
// the entry and says what is wrong; *addresses is then unchanged.
common::Status ParseListenAddresses(std::string_view list, std::string_view setting,
                                    std::vector<std::string>* addresses);

// The addresses as a log line shows them: IPv6 in brackets, joined by ", ".
std::string ListenAddressesText(const std::vector<std::string>& addresses);

}  // namespace app
