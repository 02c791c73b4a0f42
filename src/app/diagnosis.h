#pragma once

// The helpdesk report (--diagnose): what was found on this PC, and its two renderings, text for a
// person and one JSON object for fleet tools. Pure: the service layer gathers the facts
// (service/diagnosis.h) and this part judges and shows them. The JSON object's keys are stable:
// tools may rely on them; new ones may be added.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/browser_policies.h"
#include "platform/system_probes.h"

namespace app {

struct KeyFileFacts {
  std::string path;
  bool exists = false;
  std::string error;         // the file is there but could not be read, or looked at
  uint64_t size = 0;         // in bytes, where it could be read
  bool has_marker = false;   // it starts with the byte 0x01
  bool well_formed = false;  // the marker is followed by a well-formed key, and nothing else
  bool readable = false;
  bool writable = false;  // for a missing file: whether the service could make it
};

// One setting in force, for the person who reads the report.
struct SettingFact {
  std::string key;                  // the JSON key
  std::string label;                // the text's label
  std::vector<std::string> values;  // empty: not set
  std::string source;               // where it came from (a variable, the registry's value)
  std::string when_unset;           // what an unset setting means
};
struct SettingsFacts {
  std::vector<SettingFact> settings;
  std::vector<std::string> errors;  // a malformed setting each, as a start would refuse it
};

// kUnknown: held, but the system names neither the process nor its program (another user's
// process seen without the right to look; Wine, whose sockets live in its server).
enum class Holder { kFree, kService, kOther, kUnknown };
// Port 9999 on one address: who holds it.
struct AddressFacts {
  std::string address;
  Holder holder = Holder::kFree;
  std::string listener;  // the listening socket's own address (a wildcard holds every address)
  uint32_t pid = 0;
  std::string program;
};
struct PortFacts {
  uint16_t port = 0;
  std::string error;  // the system's table could not be read
  std::vector<AddressFacts> addresses;
};

// Whether "/INSTALL" was answered on one loopback address.
struct InstallProbe {
  std::string address;    // "127.0.0.1", "[::1]"
  bool answered = false;  // the service's own answer, "INSTALLED"
  std::string outcome;    // what came back: "INSTALLED", "connection refused", ...
};

struct ServiceManagerFacts {
  std::string manager;  // "systemd", "Service Control Manager"
  bool registered = false;
  std::vector<std::pair<std::string, std::string>> facts;
  std::string error;
};

struct EventLoopFacts {
  std::string kind;      // "io_uring", "reactor"
  std::string fallback;  // why not io_uring, where the platform has it
};

struct PolicyFacts {
  std::vector<PolicySet> sources;
  PolicyPlatform platform = PolicyPlatform::kLinux;
};

struct DiagnosisFacts {
  std::string version;
  std::string program;
  KeyFileFacts key_file;
  SettingsFacts settings;
  std::vector<std::string> allowed_origins;  // empty: every origin is served
  PortFacts port;
  std::vector<InstallProbe> install;
  ServiceManagerFacts service_manager;
  EventLoopFacts event_loop;
  PolicyFacts policies;
};

// Whether the service answered "/INSTALL" on one of the loopback addresses: the report's exit
// code is 0 then, else 1.
bool ServiceAnswers(const DiagnosisFacts& facts);

// The addresses whose port to judge: those the service is set to listen on (`configured`; when
// none, 127.0.0.1 and ::1), then every other address a listener was found on (the wildcards
// 0.0.0.0 and ::, a LAN address), each once.
std::vector<std::string> PortAddresses(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& listener_addresses);

// The answer to "GET /INSTALL" on `address` (as written in a URL: "127.0.0.1", "[::1]"): the
// service's own is a 200 whose body is "INSTALLED".
InstallProbe JudgeInstallAnswer(const std::string& address, bool connected,
                                const std::string& error, const std::string& response);

// Port `port` on each of `addresses`: free, or held by a listener on that address or on its
// family's wildcard (0.0.0.0 for IPv4; :: for both, as Linux's dual-stack sockets are), which is
// the service when it runs `service_program` or is the process `service_pid` (0: not known).
PortFacts JudgePort(uint16_t port, const std::vector<std::string>& addresses,
                    const std::vector<platform::PortListener>& listeners,
                    const std::string& service_program, uint32_t service_pid);

// The report for a person and as one JSON object (with a final line break each).
std::string RenderText(const DiagnosisFacts& facts);
std::string RenderJson(const DiagnosisFacts& facts);

}  // namespace app
