/*
 * Turns a setting's blank-separated list into the IP addresses to listen on, or into an error that
 * names the setting, the entry and what is wrong with it. Each entry goes through ReadAddress, is
 * dropped if its address was already taken, and is then checked by ClashFault against those taken
 * before. Comparisons use the parsed bytes, while the result keeps the text as written. The first
 * bad entry ends the parsing.
 */
#include "app/listen_addresses.h"

#include <algorithm>
#include <optional>
#include <variant>

#include "app/ip_literal.h"
#include "common/ascii.h"

namespace app {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kAdvice =
    ". Write IP addresses of this PC, e.g. 127.0.0.1 or ::1, separated by blanks.";

using Address = std::variant<Ipv4Bytes, Ipv6Bytes>;

bool IsWildcard(const Address& address) {
  return std::visit(
      [](const auto& bytes) {
        return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
      },
      address);
}

bool IsIpv4Mapped(const Ipv6Bytes& bytes) {
  return std::all_of(bytes.begin(), bytes.begin() + 10, [](uint8_t b) { return b == 0; }) &&
         bytes[10] == 0xFF && bytes[11] == 0xFF;
}

// True when `entry` is an address followed by ":" and digits ("127.0.0.1:9999").
bool HasPort(std::string_view entry) {
  // The last colon is the one before a port, also in "[::1]:9999".
  const size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == entry.size()) return false;
  const std::string_view port = entry.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const std::string_view host = entry.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') return true;
  // A bare IPv6 address can end in a colon and digits too. "::1" splits into ":" and "1", and as
  // ":" is no IPv4 address, it is not taken for one with a port.
  return ParseIpv4(host).has_value();
}

// The address `entry` stands for, or what is wrong with it in *fault.
std::optional<Address> ReadAddress(std::string_view entry, std::string* fault) {
  // The order picks the most fitting message: "[::1]:9999" is told about its port before its
  // brackets. `entry` must not be empty, as front() is called on it.
  if (entry.find(',') != std::string_view::npos) {
    *fault = "it holds a comma: separate addresses with blanks";
  } else if (HasPort(entry)) {
    *fault = "it has a port: the port is always 9999, give the address alone";
  } else if (entry.front() == '[') {
    *fault = "it is in brackets: write the address alone, e.g. ::1";
  } else if (const std::optional<Ipv4Bytes> v4 = ParseIpv4(entry)) {
    return *v4;
  } else if (const std::optional<Ipv6Bytes> v6 = ParseIpv6(entry)) {
    // ParseIpv6 leaves the zone out of its bytes, so it has to be looked for in the text.
    if (entry.find('%') != std::string_view::npos) {
      *fault = "it has a zone: a link-local address is not taken";
    } else if (IsIpv4Mapped(*v6)) {
      *fault = "it is an IPv4 address in IPv6 form: write it in dotted form, e.g. 127.0.0.1";
    } else {
      return *v6;
    }
  } else {
    *fault = "it is no IP address (a host name is not taken)";
  }
  return std::nullopt;
}

// What is wrong with `address` beside those taken before it; empty when nothing is.
std::string ClashFault(const Address& address, const std::vector<Address>& taken) {
  for (const Address& other : taken) {
    if (other.index() != address.index()) continue;
    if (IsWildcard(other) || IsWildcard(address)) {
      return "a wildcard and another address of its family are given, and the wildcard "
             "covers every address of that family already: give either";
    }
  }
  return {};
}

}  // namespace

// An empty or blank list is OK and gives no addresses. On an error *addresses is left as it was.
common::Status ParseListenAddresses(std::string_view list, std::string_view setting,
                                    std::vector<std::string>* addresses) {
  std::vector<std::string> entries;
  std::vector<Address> taken;
  for (size_t start = list.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    // The last entry has no blank after it; min turns npos into the end of the list.
    const size_t end = std::min(list.find_first_of(kBlanks, start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    // Moved on before the checks, because the `continue` for a repeated address would otherwise
    // loop on the same entry.
    start = list.find_first_not_of(kBlanks, end);
    std::string fault;
    const std::optional<Address> address = ReadAddress(entry, &fault);
    // "::1" and "0:0:0:0:0:0:0:1" have equal bytes, so the second is skipped and the first
    // spelling stays. This comes before ClashFault, which would report a repeated wildcard as a
    // clash with itself.
    if (address && std::find(taken.begin(), taken.end(), *address) != taken.end()) continue;
    if (address) fault = ClashFault(*address, taken);
    // ReadAddress sets a fault whenever it returns no address, so past this point `address` holds
    // one.
    if (!fault.empty()) {
      return common::Status::Error(std::string(setting) + ": \"" + common::PrintableAscii(entry) +
                                   "\" is no address to listen on: " + fault +
                                   std::string(kAdvice));
    }
    taken.push_back(*address);
    entries.emplace_back(entry);
  }
  *addresses = std::move(entries);
  return common::Status::OK();
}

std::string ListenAddressesText(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) {
    if (!text.empty()) text += ", ";
    const bool ipv6 = address.find(':') != std::string::npos;
    text += ipv6 ? "[" + address + "]" : address;
  }
  return text;
}

}  // namespace app
