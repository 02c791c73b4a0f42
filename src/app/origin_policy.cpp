/*
 * Checks a list of origins and judges requests against it by exact text comparison. Parse cuts the
 * list at blanks, lets OriginFault look for a reason to reject each entry, and hands the policy
 * its new list only once the last entry has passed. RefusalReason just reads that list: it takes
 * the Origin header first, and without one goes by Sec-Fetch-Site and then by Host, with
 * IsLoopbackOrLocalhost. Entries are not normalised, so the strict checks are what makes a listed
 * origin able to match at all.
 */
#include "app/origin_policy.h"

#include <algorithm>
#include <string>

#include "app/ip_literal.h"
#include "common/ascii.h"

namespace app {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kExample = "e.g. https://portal.example or http://localhost:8080";

using common::EqualsIgnoringCase;
constexpr bool IsLower(char c) { return common::IsAsciiLower(c); }
constexpr bool IsUpper(char c) { return common::IsAsciiUpper(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// True for empty text as well: OriginFault therefore tests for a blank port first, and
// IsLoopbackOrLocalhost counts on it when a Host has no port.
bool IsDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

bool IsIpv6Literal(std::string_view text) { return ParseIpv6(text).has_value(); }

// 127.0.0.0/8 in full dotted form; no other spelling is an address here.
bool IsIpv4Loopback(std::string_view text) {
  const std::optional<Ipv4Bytes> address = ParseIpv4(text);
  return address && (*address)[0] == 127;
}

// ::1 however it is written, with or without a zone. The IPv4-mapped form of 127.0.0.1 is not
// taken: a browser need not count it as loopback, and so need not send it Fetch Metadata.
bool IsIpv6Loopback(std::string_view text) {
  static constexpr Ipv6Bytes kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Text that does not parse gives an empty optional, which equals no address, so it needs no test
  // of its own.
  return ParseIpv6(text) == kLoopback;
}

// The port a browser leaves out of the origins of `scheme`; 0 for none.
int DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

// What is wrong with `entry` as an origin in the form a browser sends; empty when nothing is.
std::string OriginFault(std::string_view entry) {
  // This one has no "://" and would fail the scheme check below.
  if (entry == "null") return {};
  // Before anything else: a list joined by commas would be reported as a path or a bad port.
  if (entry.find(',') != std::string_view::npos) {
    return "it holds a comma: separate origins with spaces";
  }
  const size_t separator = entry.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return "it has no scheme (an origin is scheme://host or scheme://host:port)";
  }
  const std::string_view scheme = entry.substr(0, separator);
  // Covers the whole entry, host included, because RefusalReason's comparison minds case.
  if (std::any_of(entry.begin(), entry.end(), IsUpper)) {
    return "it has capital letters, which a browser never sends in an origin";
  }
  if (!IsLower(scheme.front()) || !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return IsLower(c) || IsDigit(c) || c == '+' || c == '-' || c == '.';
      })) {
    return "its scheme is no scheme";
  }
  std::string_view authority = entry.substr(separator + 3);
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return "it has a path (nothing follows the host or port in an origin, not even a slash)";
  }
  if (authority.find('@') != std::string_view::npos) return "it has a user name";

  if (authority.empty()) return "its host is blank";
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Brackets are handled first, since an IPv6 address has colons of its own: in "[::1]:8080" the
  // bracket closes at index 4, which leaves "[::1]" as the host and "8080" as the port.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos || !IsIpv6Literal(authority.substr(1, close - 1))) {
      return "its host in brackets is no IPv6 address";
    }
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return "something other than a port follows its IPv6 address";
      port = rest.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    // The first colon splits, so an address without brackets such as "::1" ends up with a blank
    // host and is turned down below.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "its host is blank";
  if (host.front() != '[' && !std::all_of(host.begin(), host.end(), [](char c) {
        return IsLower(c) || IsDigit(c) || c == '-' || c == '.' || c == '_';
      })) {
    return "its host has a character that a browser never sends there (there are no "
           "wildcards; a name beyond ASCII is written in its xn-- form)";
  }
  if (port) {
    if (port->empty()) return "its port is blank";
    // The limit of five digits keeps std::stoi from overflowing; 0 stands for text that is no
    // number. "99999" gets this far and falls to the range check, "080" to the leading zero.
    const int number = IsDigits(*port) && port->size() <= 5 ? std::stoi(std::string(*port)) : 0;
    if (port->front() == '0' || number == 0 || number > 65535) return "its port is no port number";
    if (number == DefaultPort(scheme)) {
      return "it names the default port of its scheme, which a browser leaves out";
    }
  }
  return {};
}

}  // namespace

common::Status OriginPolicy::Parse(std::string_view list, std::string_view setting,
                                   OriginPolicy* policy) {
  std::vector<std::string> origins;
  for (size_t start = list.find_first_not_of(kBlanks); start != std::string_view::npos;) {
    // The last entry may have no blank after it: the search then gives npos, which min turns into
    // the end of the list.
    const size_t end = std::min(list.find_first_of(kBlanks, start), list.size());
    const std::string_view entry = list.substr(start, end - start);
    if (std::string fault = OriginFault(entry); !fault.empty()) {
      std::string message(setting);
      message += ": \"";
      message += common::PrintableAscii(entry);
      message += "\" is no origin: ";
      message += fault;
      message += ". Write each as a browser sends it in Origin, ";
      message += kExample;
      message += ", separated by blanks.";
      return common::Status::Error(std::move(message));
    }
    if (std::find(origins.begin(), origins.end(), entry) == origins.end()) {
      origins.emplace_back(entry);
    }
    start = list.find_first_not_of(kBlanks, end);
  }
  // Reached only when no entry failed. A list of blanks alone leaves this empty, which makes
  // restricted() false, so that every request is served.
  policy->origins_ = std::move(origins);
  return common::Status::OK();
}

std::string_view OriginPolicy::RefusalReason(const RequestOrigin& request) const {
  if (!restricted()) return {};
  // An Origin that was sent settles the matter alone; the other two headers are not looked at. A
  // blank one is refused, as Parse never stores an empty entry.
  if (request.origin) {
    if (std::find(origins_.begin(), origins_.end(), *request.origin) != origins_.end()) return {};
    return "its Origin is not listed";
  }
  if (request.sec_fetch_site) {
    const std::string_view site = *request.sec_fetch_site;
    if (EqualsIgnoringCase(site, "cross-site") || EqualsIgnoringCase(site, "same-site")) {
      return "it has no Origin and Sec-Fetch-Site says a page of another site sent it";
    }
    if (!EqualsIgnoringCase(site, "same-origin") && !EqualsIgnoringCase(site, "none")) {
      return "it has no Origin and Sec-Fetch-Site is sent more than once or holds no single "
             "value a browser sends";
    }
  }
  // Requests that passed above with "same-origin" or "none", or with no Sec-Fetch-Site, still have
  // to get past this.
  if (request.host && !IsLoopbackOrLocalhost(*request.host)) {
    return "it has no Origin and its Host is neither a loopback address nor localhost";
  }
  return {};
}

bool IsLoopbackOrLocalhost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!IsIpv6Loopback(name)) return false;
  } else {
    if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
      name = host.substr(0, colon);
      port = host.substr(colon + 1);
    }
    if (!EqualsIgnoringCase(name, "localhost") && !IsIpv4Loopback(name)) return false;
  }
  // Only digits are asked for, not a range; plain "localhost" leaves the port empty, which passes.
  return IsDigits(port);
}

common::Status ParseReportOnly(std::string_view text, std::string_view setting, bool* report_only) {
  std::string_view value = text;
  const size_t first = value.find_first_not_of(kBlanks);
  value = first == std::string_view::npos
              ? std::string_view()
              : value.substr(first, value.find_last_not_of(kBlanks) - first + 1);
  // Compared after trimming, so " 1 " is on, but "01" and "true" fail.
  if (value.empty() || value == "0" || value == "1") {
    *report_only = value == "1";
    return common::Status::OK();
  }
  return common::Status::Error(std::string(setting) + ": \"" + std::string(text) +
                               "\" is neither 1 (report the callers the list would refuse, and "
                               "serve them) nor 0 (refuse them)");
}

}  // namespace app
