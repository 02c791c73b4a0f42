#include "net/listen_advice.h"

namespace net {

std::string WindowsListenAdvice(int error) {
  switch (error) {
    // Hyper-V, WSL, Docker and WinNAT reserve ranges of ports that no program may bind, with
    // nothing listening there: the bind is denied, not found in use. A program that holds the
    // port exclusively (SO_EXCLUSIVEADDRUSE) makes the same error.
    case kWsaAccessDenied:
      return std::string(
                 "The port may lie in a range that Windows reserves (for Hyper-V, WSL or "
                 "WinNAT); \"") +
             kExcludedPortsCommand +
             "\" lists those ranges. Or another program holds the port: \"quorvanCert "
             "/diagnose\" names it.";
    case kWsaAddressInUse:
      return "Another program holds the port: \"quorvanCert /diagnose\" names it.";
  }
  return {};
}

}  // namespace net
