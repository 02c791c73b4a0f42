#pragma once

// Whether the browsers' policies on a PC let the pages of an origin reach this service without
// the local network prompt, and the policy lines that would. Pure: the policies come in as text
// (files) or lists (the registry), read by the platform layer.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

// The browsers whose policies are judged.
enum class Browser { kChromium, kChrome, kEdge, kFirefox };
inline constexpr Browser kBrowsers[] = {Browser::kChromium, Browser::kChrome, Browser::kEdge,
                                        Browser::kFirefox};
// "Chromium", "Google Chrome", "Microsoft Edge", "Firefox".
std::string_view BrowserName(Browser browser);

// The policies that concern this service, by the names the browsers give them.
inline constexpr std::string_view kLoopbackAllowed = "LoopbackNetworkAllowedForUrls";
inline constexpr std::string_view kLocalNetworkAllowed = "LocalNetworkAccessAllowedForUrls";
inline constexpr std::string_view kLoopbackBlocked = "LoopbackNetworkBlockedForUrls";
inline constexpr std::string_view kLocalNetworkBlocked = "LocalNetworkAccessBlockedForUrls";
inline constexpr std::string_view kSkipDomains = "LocalNetworkAccess.SkipDomains";

// Where Debian's Firefox takes its policies from instead of its distribution folder's
// policies.json, when this file exists.
inline constexpr std::string_view kFirefoxSystemPolicies = "/etc/firefox/policies/policies.json";

// One place a browser reads its policies from, with what it holds of the policies above.
struct PolicySet {
  Browser browser = Browser::kChromium;
  std::string where;  // the file's path or the registry key
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::string error;  // the file is malformed or could not be read; lists holds what was read
};

// The policy lists of a policy file's JSON text (`browser` tells Chromium's managed files from
// Firefox's policies.json). A malformed file, or a policy that is not a list of strings, sets
// error.
PolicySet ReadPolicyFile(Browser browser, std::string where, std::string_view json);
// The browser a name as the platform layer gives it stands for ("Google Chrome"); false for one
// this program does not know.
bool BrowserFromName(std::string_view name, Browser* browser);

// Whether Chrome's URL pattern `pattern` (the form of its content settings: "*",
// "[*.]example.com", "example.com", "https://app.example.com", "https://app.example.com:8443",
// "*://host:*", a trailing "/*" or "/" ignored) matches the origin `origin`
// ("scheme://host[:port]", as the service's list holds it).
bool UrlPatternMatches(std::string_view pattern, std::string_view origin);

// How one browser treats the pages of one origin.
struct Coverage {
  Browser browser = Browser::kChromium;
  bool covered = false;
  std::string allowed_by;       // the entry and its policy that lets it through
  std::string blocked_by;       // the entry and its policy that keeps it out, whatever allows it
  bool protection_off = false;  // Firefox: a target 127.0.0.1 lets every site through
};
struct OriginCoverage {
  std::string origin;
  std::vector<Coverage> browsers;  // one per kBrowsers
};

// For each origin, each browser's judgement by every policy set of that browser.
std::vector<OriginCoverage> JudgeCoverage(const std::vector<std::string>& origins,
                                          const std::vector<PolicySet>& policies);

// Where the lines to deploy are meant for.
enum class PolicyPlatform { kLinux, kWindows };

// The policy lines that would let `origins` through in `browser`: on Linux a JSON file's path
// and content (for Firefox, what to merge into its one policies.json); on Windows "reg add"
// lines under HKLM\SOFTWARE\Policies, their value names counted on from `first_value`.
struct Deployment {
  Browser browser = Browser::kChromium;
  std::string where;               // the file or the registry key
  std::vector<std::string> lines;  // the file's lines, or the commands
};
Deployment DeploymentFor(Browser browser, const std::vector<std::string>& origins,
                         PolicyPlatform platform, int first_value = 1);

}  // namespace app
