#pragma once

// Who may use the service when its administrator has named the sites whose pages it is for: the
// list of origins, and the judgement of one request against it. Pure (no I/O, no state beyond
// the list), so that it is checked by tables and called from every event loop at once.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace app {

// What a request says about where it comes from. An empty optional: the header was not sent.
struct RequestOrigin {
  std::optional<std::string_view> origin;          // "Origin"
  std::optional<std::string_view> host;            // "Host"
  std::optional<std::string_view> sec_fetch_site;  // "Sec-Fetch-Site"
};

class OriginPolicy {
 public:
  // No list: every request is served.
  OriginPolicy() = default;

  // Reads a list of origins separated by blanks (spaces, tabs, line breaks). Each is
  // "scheme://host" or "scheme://host:port" exactly as a browser sends it in "Origin" (lower
  // case, no default port, no path), or "null". Only blanks, or nothing: no list.
  // A malformed entry fails the whole list, with a message that names `setting` (where the list
  // came from), quotes the entry and says what is wrong with it; *policy is then unchanged.
  static common::Status Parse(std::string_view list, std::string_view setting,
                              OriginPolicy* policy);

  bool restricted() const { return !origins_.empty(); }
  // The listed origins, in the order given, each once.
  const std::vector<std::string>& origins() const { return origins_; }

  // True when the request is to be served. Without a list: always. With one:
  // - a request with "Origin" is served when that origin is listed ("null" only if listed);
  // - one without is served unless "Sec-Fetch-Site" says "cross-site" or "same-site" (a
  //   browser's <img>, link or form of another site), or its "Host" is neither an IP address
  //   literal nor "localhost", with or without a port (a page of a name rebound to this PC is
  //   "same-origin" to the browser, which then sends no "Origin" either). A request without
  //   "Host" is no browser's and is served.
  bool Allows(const RequestOrigin& request) const;

 private:
  std::vector<std::string> origins_;
};

// True when `host` (a "Host" value) is an IPv4 literal, a bracketed IPv6 literal or "localhost"
// (any case), each optionally followed by ":" and a port.
bool IsAddressLiteralOrLocalhost(std::string_view host);

}  // namespace app
