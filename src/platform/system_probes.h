#pragma once

// What the helpdesk report (--diagnose) asks of the system: who holds a port, what the service
// manager says of the service, what a file's permissions let the service do, and where the
// browsers' policies lie. Every call only reads: none changes anything on the machine, and none
// waits long for anything (a probe that cannot be answered says so and the report goes on).
// system_probes_posix.cpp and system_probes_win32.cpp implement it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/status.h"
#include "platform/platform.h"

namespace platform {

// A TCP socket in the listening state.
struct PortListener {
  std::string address;  // its local address as an IP literal: "0.0.0.0", "::", "127.0.0.1"
  uint32_t pid = 0;     // the owning process; 0 where the system does not tell us
  std::string program;  // that process's program, a full path; empty where it cannot be told
};

// Every socket listening on TCP `port`, IPv4 and IPv6, in the order the system lists them
// (Linux: /proc/net/tcp and tcp6, each socket's owner found through the processes' open
// descriptors; Windows: the extended TCP tables with owner process ids). An error only where the
// system's table itself cannot be read; a process that cannot be looked into leaves pid or
// program empty instead.
common::Status ListPortListeners(uint16_t port, std::vector<PortListener>* listeners);

// The service manager's view of the service `service_name`.
struct ServiceView {
  bool registered = false;  // the manager knows the service
  // What the manager says, as name and value in the order to show them: on Linux the unit's
  // state, whether it is enabled, its last start's result and exit status; on Windows the
  // service's state, its start type and its recovery settings.
  std::vector<std::pair<std::string, std::string>> facts;
  std::string error;  // the manager could not be asked (and why); facts are then empty
};
ServiceView DescribeService(const std::string& service_name);

// What the permissions of `path` let this process do with it.
struct FileAccess {
  bool exists = false;
  bool readable = false;
  bool writable = false;  // for a file that does not exist: whether it could be made there
  ErrorCode error = 0;    // the reason where the file exists but could not even be looked at
};
FileAccess ProbeFileAccess(const std::string& path);

// A place where a browser's policies are kept on this PC, and what it holds.
struct PolicySource {
  std::string browser;  // "Chromium", "Google Chrome", "Microsoft Edge", "Firefox"
  std::string where;    // the file's path, or the registry key
  // A policy file (Chromium's managed JSON files, Firefox's policies.json): its text, for the
  // caller to read as JSON.
  std::string json;
  // The registry: each policy found, by name ("LoopbackNetworkAllowedForUrls",
  // "LocalNetworkAccess.SkipDomains"), with its list of strings.
  std::vector<std::pair<std::string, std::vector<std::string>>> lists;
  std::string error;  // the file or value is there but could not be read
};
// Every policy file and registry key that the browsers this program knows read their local
// network policies from, where it exists on this PC.
std::vector<PolicySource> FindBrowserPolicies();

}  // namespace platform
