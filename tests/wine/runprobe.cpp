// runprobe: the helpdesk report's probes called one at a time, so that a test sees what the
// system under test (Wine) tells them apart from the report built on them.
//
//   runprobe listeners PORT | service NAME | file PATH | policies
//
// Prints one line per finding, fields separated by tabs; exits 0, 1 where the probe failed,
// 2 on wrong usage.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/system_probes.h"

namespace {

int Listeners(const char* port) {
  std::vector<platform::PortListener> listeners;
  common::Status status =
      platform::ListPortListeners(static_cast<uint16_t>(std::atoi(port)), &listeners);
  if (!status.ok()) {
    std::fprintf(stderr, "%s\n", status.message().c_str());
    return 1;
  }
  for (const platform::PortListener& l : listeners) {
    std::printf("%s\t%lu\t%s\n", l.address.c_str(), static_cast<unsigned long>(l.pid),
                l.program.c_str());
  }
  return 0;
}

int Service(const char* name) {
  platform::ServiceView view = platform::DescribeService(name);
  std::printf("registered\t%s\n", view.registered ? "yes" : "no");
  for (const auto& [fact, value] : view.facts) std::printf("%s\t%s\n", fact.c_str(), value.c_str());
  if (!view.error.empty()) std::fprintf(stderr, "%s\n", view.error.c_str());
  return view.error.empty() ? 0 : 1;
}

int File(const char* path) {
  platform::FileAccess access = platform::ProbeFileAccess(path);
  std::printf("exists\t%d\nreadable\t%d\nwritable\t%d\nerror\t%d\n", access.exists, access.readable,
              access.writable, access.error);
  return 0;
}

int Policies() {
  for (const platform::PolicySource& source : platform::FindBrowserPolicies()) {
    std::printf("source\t%s\t%s\n", source.browser.c_str(), source.where.c_str());
    if (!source.json.empty()) std::printf("json\t%zu\n", source.json.size());
    for (const auto& [name, entries] : source.lists) {
      std::printf("list\t%s", name.c_str());
      for (const std::string& entry : entries) std::printf("\t%s", entry.c_str());
      std::printf("\n");
    }
    if (!source.error.empty()) std::printf("error\t%s\n", source.error.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc >= 2 ? argv[1] : "";
  if (what == "listeners" && argc == 3) return Listeners(argv[2]);
  if (what == "service" && argc == 3) return Service(argv[2]);
  if (what == "file" && argc == 3) return File(argv[2]);
  if (what == "policies" && argc == 2) return Policies();
  std::fprintf(stderr, "usage: runprobe listeners PORT | service NAME | file PATH | policies\n");
  return 2;
}
