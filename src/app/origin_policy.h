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

  // Why the request is not to be served, in words for a log or a test; empty when it is served.
  // Without a list: always served. With one:
  // - a request with "Origin" is served when that origin is listed ("null" only if listed);
  // - one without is refused when "Sec-Fetch-Site" says "cross-site" or "same-site" (a
  //   browser's <img>, link or form of another site) or holds anything but "same-origin" or
  //   "none" (sent twice, or a list such as "cross-site,none", which no browser sends), and when
  //   its "Host" is not a loopback address literal (127.0.0.0/8, [::1]) or "localhost", with or
  //   without a port. A browser sends neither Origin nor Fetch Metadata with a no-cors <img> of
  //   a plain-HTTP address that is not loopback (this PC's LAN address, say), and a page of a
  //   name rebound to this PC is "same-origin" to the browser: only a loopback Host, to which
  //   browsers do send Fetch Metadata, tells this PC's own callers. A request without "Host" is
  //   no browser's: it is judged by "Sec-Fetch-Site" alone.
  std::string_view RefusalReason(const RequestOrigin& request) const;
  bool Allows(const RequestOrigin& request) const { return RefusalReason(request).empty(); }

 private:
  std::vector<std::string> origins_;
};

// Whether a list only reports the callers it would refuse: `text` "1" on, "0" or blanks off
// (blanks around either ignored). Anything else fails, with a message that names `setting` and
// quotes `text`; *report_only is then unchanged.
common::Status ParseReportOnly(std::string_view text, std::string_view setting, bool* report_only);

// True when `host` (a "Host" value) is an IPv4 loopback literal (127.0.0.0/8, dotted), the
// bracketed IPv6 loopback literal or "localhost" (any case), each optionally followed by ":" and
// a port.
bool IsLoopbackOrLocalhost(std::string_view host);

}  // namespace app
