#pragma once

// What an administrator can do about a listening socket that the system refused, beyond the
// system's own text for the error. Pure: it sees only the error number, so that the Linux unit
// suite checks the Windows advice too.

#include <string>

namespace net {

// Windows Sockets' error numbers (winsock2.h), as Windows gives them for a refused bind.
inline constexpr int kWsaAccessDenied = 10013;  // WSAEACCES
inline constexpr int kWsaAddressInUse = 10048;  // WSAEADDRINUSE

// The command that lists the ranges of TCP ports that Windows keeps from programs.
inline constexpr const char* kExcludedPortsCommand =
    "netsh interface ipv4 show excludedportrange protocol=tcp";

// A sentence for a bind that Windows refused with `error`, to follow the system's text; empty
// where there is nothing to add.
std::string WindowsListenAdvice(int error);

}  // namespace net
