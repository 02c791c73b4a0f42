#include "app/browser_policies.h"

#include <optional>

#include "app/json_reader.h"
#include "common/ascii.h"

namespace app {
namespace {

struct BrowserTraits {
  Browser browser;
  std::string_view name;
  std::string_view linux_file;    // where the lines to deploy go on Linux
  std::string_view registry_key;  // the policies' key under HKLM on Windows
};
constexpr BrowserTraits kTraits[] = {
    {Browser::kChromium, "Chromium", "/etc/chromium/policies/managed/quorvan.json",
     "HKLM\\SOFTWARE\\Policies\\Chromium"},
    {Browser::kChrome, "Google Chrome", "/etc/opt/chrome/policies/managed/quorvan.json",
     "HKLM\\SOFTWARE\\Policies\\Google\\Chrome"},
    {Browser::kEdge, "Microsoft Edge", "/etc/opt/edge/policies/managed/quorvan.json",
     "HKLM\\SOFTWARE\\Policies\\Microsoft\\Edge"},
    {Browser::kFirefox, "Firefox", "/usr/lib/firefox-esr/distribution/policies.json",
     "HKLM\\SOFTWARE\\Policies\\Mozilla\\Firefox"},
};

const BrowserTraits& TraitsOf(Browser browser) {
  for (const BrowserTraits& traits : kTraits) {
    if (traits.browser == browser) return traits;
  }
  return kTraits[0];
}

constexpr std::string_view kChromiumPolicies[] = {kLoopbackAllowed, kLocalNetworkAllowed,
                                                  kLoopbackBlocked, kLocalNetworkBlocked};

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = common::AsciiLower(c);
  return lower;
}

// The strings of `value`, a JSON array of strings; false (with what strings there are) for
// anything else.
bool ReadStringList(const JsonValue& value, std::vector<std::string>* strings) {
  if (value.kind != JsonValue::Kind::kArray) return false;
  bool all = true;
  for (const JsonValue& item : value.items) {
    if (item.kind == JsonValue::Kind::kString) {
      strings->push_back(item.text);
    } else {
      all = false;
    }
  }
  return all;
}

void AddList(const JsonValue* value, std::string_view name, PolicySet* set) {
  if (value == nullptr) return;
  std::vector<std::string> strings;
  if (!ReadStringList(*value, &strings) && set->error.empty()) {
    set->error = std::string(name) + " is not a list of strings";
  }
  set->lists.emplace_back(std::string(name), std::move(strings));
}

const JsonValue* FindObject(const JsonValue* object, std::string_view name) {
  if (object == nullptr || object->kind != JsonValue::Kind::kObject) return nullptr;
  return object->Find(name);
}

// An origin cut into its parts; port is the scheme's default where none is written.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::optional<int> port;
};

std::optional<int> DefaultPort(std::string_view scheme) {
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  return std::nullopt;
}

// A port as written, or nullopt for anything that is not 1 to 65535.
std::optional<int> ReadPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "host[:port]" into its parts; a bracketed IPv6 literal keeps its brackets. False for a port
// that is no number (a "*" port is `any_port`).
bool SplitHostPort(std::string_view text, std::string* host, std::optional<int>* port,
                   bool* any_port) {
  size_t host_end = text.size();
  if (!text.empty() && text[0] == '[' && text.substr(0, 4) != "[*.]") {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    host_end = close + 1;
  } else {
    host_end = std::min(text.find(':'), text.size());
  }
  *host = Lower(text.substr(0, host_end));
  if (host_end == text.size()) return true;
  if (text[host_end] != ':') return false;
  const std::string_view written = text.substr(host_end + 1);
  if (written == "*") {
    *any_port = true;
    return true;
  }
  *port = ReadPort(written);
  return port->has_value();
}

std::optional<OriginParts> SplitOrigin(std::string_view origin) {
  const size_t separator = origin.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  OriginParts parts;
  parts.scheme = Lower(origin.substr(0, separator));
  bool any_port = false;
  if (!SplitHostPort(origin.substr(separator + 3), &parts.host, &parts.port, &any_port)) {
    return std::nullopt;
  }
  if (!parts.port) parts.port = DefaultPort(parts.scheme);
  return parts;
}

bool HostMatches(std::string_view pattern_host, std::string_view host) {
  if (pattern_host == "*") return true;
  if (pattern_host.substr(0, 4) == "[*.]") {
    const std::string_view domain = pattern_host.substr(4);
    if (host == domain) return true;
    return host.size() > domain.size() + 1 && host.substr(host.size() - domain.size()) == domain &&
           host[host.size() - domain.size() - 1] == '.';
  }
  return pattern_host == host;
}

// A pattern's "/" or "/*" path is that of every page; another names pages, not an origin's.
bool StripPath(std::string_view* rest) {
  const size_t slash = rest->find('/');
  if (slash == std::string_view::npos) return true;
  const std::string_view path = rest->substr(slash);
  *rest = rest->substr(0, slash);
  return path == "/" || path == "/*";
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::string Naming(std::string_view entry, std::string_view policy, const PolicySet& set) {
  return Quoted(entry) + " in " + std::string(policy) + " (" + set.where + ")";
}

// The first entry of a list named `policy` in the sets of `browser` that matches `origin`.
std::string FirstMatch(const std::vector<PolicySet>& policies, Browser browser,
                       std::string_view policy, std::string_view origin) {
  for (const PolicySet& set : policies) {
    if (set.browser != browser) continue;
    for (const auto& [name, entries] : set.lists) {
      if (name != policy) continue;
      for (const std::string& entry : entries) {
        if (UrlPatternMatches(entry, origin)) return Naming(entry, policy, set);
      }
    }
  }
  return "";
}

Coverage JudgeChromium(Browser browser, const std::string& origin,
                       const std::vector<PolicySet>& policies) {
  Coverage coverage;
  coverage.browser = browser;
  for (std::string_view policy : {kLoopbackBlocked, kLocalNetworkBlocked}) {
    if (coverage.blocked_by.empty()) {
      coverage.blocked_by = FirstMatch(policies, browser, policy, origin);
    }
  }
  for (std::string_view policy : {kLoopbackAllowed, kLocalNetworkAllowed}) {
    if (coverage.allowed_by.empty()) {
      coverage.allowed_by = FirstMatch(policies, browser, policy, origin);
    }
  }
  coverage.covered = !coverage.allowed_by.empty() && coverage.blocked_by.empty();
  return coverage;
}

// Debian's Firefox reads /etc/firefox/policies/policies.json instead of the file in its
// distribution folder, where that one exists.
bool FirefoxReads(const PolicySet& set, const std::vector<PolicySet>& policies) {
  if (set.browser != Browser::kFirefox) return false;
  if (set.where == kFirefoxSystemPolicies) return true;
  for (const PolicySet& other : policies) {
    if (other.browser == Browser::kFirefox && other.where == kFirefoxSystemPolicies) {
      return set.where.rfind("/usr/lib/firefox", 0) != 0;
    }
  }
  return true;
}

// Firefox lists domains: the calling site's host lets that site through; the target
// 127.0.0.1 lets every site through.
Coverage JudgeFirefox(const std::string& origin, const std::vector<PolicySet>& policies) {
  Coverage coverage;
  coverage.browser = Browser::kFirefox;
  const std::optional<OriginParts> parts = SplitOrigin(origin);
  for (const PolicySet& set : policies) {
    if (!FirefoxReads(set, policies)) continue;
    for (const auto& [name, entries] : set.lists) {
      if (name != kSkipDomains) continue;
      for (const std::string& entry : entries) {
        const std::string domain = Lower(entry);
        const bool site = parts && domain == parts->host;
        if (!site && domain != "127.0.0.1") continue;
        if (coverage.allowed_by.empty() || (site && coverage.protection_off)) {
          coverage.allowed_by = Naming(entry, kSkipDomains, set);
          coverage.protection_off = !site;
        }
      }
    }
  }
  coverage.covered = !coverage.allowed_by.empty();
  return coverage;
}

std::string JsonList(const std::vector<std::string>& strings) {
  std::string list = "[";
  for (const std::string& text : strings) {
    if (list.size() > 1) list += ", ";
    list += JsonQuote(text);
  }
  return list + "]";
}

// What Firefox lists for `origins`: their hosts, each once.
std::vector<std::string> HostsOf(const std::vector<std::string>& origins) {
  std::vector<std::string> hosts;
  for (const std::string& origin : origins) {
    const std::optional<OriginParts> parts = SplitOrigin(origin);
    if (!parts) continue;
    bool listed = false;
    for (const std::string& host : hosts) listed = listed || host == parts->host;
    if (!listed) hosts.push_back(parts->host);
  }
  return hosts;
}

std::string RegAdd(const std::string& key, int value, const std::string& data) {
  return "reg add \"" + key + "\" /v " + std::to_string(value) + " /t REG_SZ /d \"" + data +
         "\" /f";
}

}  // namespace

std::string_view BrowserName(Browser browser) { return TraitsOf(browser).name; }

bool BrowserFromName(std::string_view name, Browser* browser) {
  for (const BrowserTraits& traits : kTraits) {
    if (traits.name == name) {
      *browser = traits.browser;
      return true;
    }
  }
  return false;
}

PolicySet ReadPolicyFile(Browser browser, std::string where, std::string_view json) {
  PolicySet set;
  set.browser = browser;
  set.where = std::move(where);
  JsonValue root;
  if (const common::Status read = ParseJson(json, &root); !read.ok()) {
    set.error = "not valid JSON: " + read.message();
    return set;
  }
  if (root.kind != JsonValue::Kind::kObject) {
    set.error = "not a JSON object";
    return set;
  }
  if (browser == Browser::kFirefox) {
    const JsonValue* access = FindObject(FindObject(&root, "policies"), "LocalNetworkAccess");
    AddList(FindObject(access, "SkipDomains"), kSkipDomains, &set);
  } else {
    for (std::string_view policy : kChromiumPolicies) AddList(root.Find(policy), policy, &set);
  }
  return set;
}

bool UrlPatternMatches(std::string_view pattern, std::string_view origin) {
  while (!pattern.empty() && (pattern.front() == ' ' || pattern.front() == '\t')) {
    pattern.remove_prefix(1);
  }
  while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t')) {
    pattern.remove_suffix(1);
  }
  if (pattern == "*") return true;
  const std::optional<OriginParts> target = SplitOrigin(origin);
  if (!target) return false;  // "null": no pattern names it
  std::string_view rest = pattern;
  std::string scheme = "*";
  if (const size_t separator = rest.find("://"); separator != std::string_view::npos) {
    scheme = Lower(rest.substr(0, separator));
    rest.remove_prefix(separator + 3);
  }
  if (!StripPath(&rest)) return false;
  std::string host;
  std::optional<int> port;
  bool any_port = false;
  if (!SplitHostPort(rest, &host, &port, &any_port) || host.empty()) return false;
  // Without a port, a pattern with a scheme means the scheme's default port; one without a
  // scheme, every port.
  if (!port && !any_port) {
    if (scheme == "*") {
      any_port = true;
    } else {
      port = DefaultPort(scheme);
    }
  }
  if (scheme != "*" && scheme != target->scheme) return false;
  if (!any_port && port != target->port) return false;
  return HostMatches(host, target->host);
}

std::vector<OriginCoverage> JudgeCoverage(const std::vector<std::string>& origins,
                                          const std::vector<PolicySet>& policies) {
  std::vector<OriginCoverage> judged;
  for (const std::string& origin : origins) {
    OriginCoverage coverage{origin, {}};
    for (Browser browser : kBrowsers) {
      coverage.browsers.push_back(browser == Browser::kFirefox
                                      ? JudgeFirefox(origin, policies)
                                      : JudgeChromium(browser, origin, policies));
    }
    judged.push_back(std::move(coverage));
  }
  return judged;
}

Deployment DeploymentFor(Browser browser, const std::vector<std::string>& origins,
                         PolicyPlatform platform, int first_value) {
  const BrowserTraits& traits = TraitsOf(browser);
  const bool firefox = browser == Browser::kFirefox;
  const std::vector<std::string> entries = firefox ? HostsOf(origins) : origins;
  Deployment deployment{browser, "", {}};
  if (platform == PolicyPlatform::kLinux) {
    deployment.where = std::string(traits.linux_file);
    deployment.lines.push_back(
        firefox ? "{ \"policies\": { \"LocalNetworkAccess\": { \"SkipDomains\": " +
                      JsonList(entries) + " } } }"
                : "{ \"" + std::string(kLoopbackAllowed) + "\": " + JsonList(entries) + " }");
    return deployment;
  }
  deployment.where = std::string(traits.registry_key) + "\\" +
                     (firefox ? "LocalNetworkAccess\\SkipDomains" : std::string(kLoopbackAllowed));
  int value = first_value;
  for (const std::string& entry : entries) {
    deployment.lines.push_back(RegAdd(deployment.where, value++, entry));
  }
  return deployment;
}

}  // namespace app
