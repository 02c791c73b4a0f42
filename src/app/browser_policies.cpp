#include "app/browser_policies.h"

namespace app {

std::string_view BrowserName(Browser) { return ""; }
PolicySet ReadPolicyFile(Browser browser, std::string where, std::string_view) {
  return PolicySet{browser, std::move(where), {}, ""};
}
bool BrowserFromName(std::string_view, Browser*) { return false; }
bool UrlPatternMatches(std::string_view, std::string_view) { return false; }
std::vector<OriginCoverage> JudgeCoverage(const std::vector<std::string>&,
                                          const std::vector<PolicySet>&) {
  return {};
}
Deployment DeploymentFor(Browser browser, const std::vector<std::string>&, PolicyPlatform, int) {
  return Deployment{browser, "", {}};
}

}  // namespace app
