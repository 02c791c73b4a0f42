// The helpdesk report's probes on Linux. Not written yet: each says so, and the report goes
// on without it.

#include "platform/inspection.h"

namespace platform {
namespace {
constexpr char kNotKnown[] = "not known on this platform";
}  // namespace

common::Status ListPortListeners(uint16_t, std::vector<PortListener>*) {
  return common::Status::Error(kNotKnown);
}

ServiceView DescribeService(const std::string&) {
  ServiceView view;
  view.error = kNotKnown;
  return view;
}

FileAccess ProbeFileAccess(const std::string&) { return FileAccess{}; }

std::vector<PolicySource> FindBrowserPolicies() { return {}; }

}  // namespace platform
