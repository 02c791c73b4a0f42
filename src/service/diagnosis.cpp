/*
 * Collects facts about this machine into one DiagnosisFacts, then renders them and derives the
 * exit code from them. The gathering functions look things up, while most of the judging is left
 * to functions in the app namespace. A failed lookup or malformed setting is generally stored as
 * error text in its own section, so that the remaining sections are still gathered.
 * GatherDiagnosis fixes the order: the settings supply the listen addresses and the service
 * manager supplies the process id, and the port check needs both.
 */
#include "service/diagnosis.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/listen_addresses.h"
#include "app/origin_policy.h"
#include "app/settings.h"
#include "common/ascii.h"
#include "keystore/certkey.h"
#include "net/loop_factory.h"
#include "net/probe_client.h"
#include "platform/platform.h"
#include "platform/system_probes.h"
#include "version.h"

namespace service {
namespace {

// AskInstall writes the same number as text in its Host header, so the two have to change
// together.
constexpr uint16_t kPort = 9999;
// Long enough for a service on a loaded PC, short enough that a helpdesk waits for no hang.
constexpr std::chrono::seconds kAnswerBound{3};

#ifdef _WIN32
// The platform is fixed when the program is built. This value goes into the policy facts, and the
// name below heads the service manager's facts.
constexpr app::PolicyPlatform kPolicyPlatform = app::PolicyPlatform::kWindows;
constexpr char kManager[] = "Service Control Manager";
#else
constexpr app::PolicyPlatform kPolicyPlatform = app::PolicyPlatform::kLinux;
constexpr char kManager[] = "systemd";
#endif

// The key file as the key store reads it (whether it is there, what it holds), and what its
// permissions let this user do with it. The key itself goes no further than this function.
app::KeyFileFacts GatherKeyFile() {
  app::KeyFileFacts facts;
  facts.path = keystore::CertKeyFilePath();
  const platform::FileAccess access = platform::ProbeFileAccess(facts.path);
  facts.readable = access.readable;
  facts.writable = access.writable;
  // This is a first finding only: if the load below fails as well, its message takes this one's
  // place.
  if (access.error != 0) facts.error = platform::ErrorText(access.error);
  const keystore::LoadResult loaded = keystore::LoadCertKey(facts.path);
  if (!loaded.ok()) {
    // A load that fails is taken to mean that the file is there but could not be read. A missing
    // file is the other case: the load succeeds and its content is null.
    facts.exists = true;
    facts.error = loaded.status.message();
    return facts;
  }
  facts.exists = loaded.content != nullptr;
  // No file: size, marker and form keep their defaults, and any error from the access probe stays.
  if (!loaded.content) return facts;
  const std::string& content = *loaded.content;
  // The file has just been read, which settles the matter whatever the probe answered.
  facts.readable = true;
  facts.size = content.size();
  facts.has_marker = !content.empty() && content[0] == keystore::kKeyFileMarker;
  // The marker is the first character and not part of the key, so the key starts at index 1.
  // Testing has_marker first also keeps substr(1) from throwing on an empty file.
  facts.well_formed = facts.has_marker && keystore::IsWellFormedKey(content.substr(1));
  return facts;
}

std::string EnvironmentValue(const char* variable) {
  const char* value = std::getenv(variable);
  // A std::string must not be built from a null pointer, so an unset variable becomes an empty one
  // and callers cannot tell the two apart.
  return value == nullptr ? "" : value;
}

app::SettingFact Setting(const char* key, const char* label, std::vector<std::string> values,
                         const std::string& source, const char* when_unset) {
  // Without values the source is left out, and when_unset tells what applies instead. This has to
  // be worked out before the next line moves values away.
  const std::string shown_source = values.empty() ? "" : source;
  return app::SettingFact{key, label, std::move(values), shown_source, when_unset};
}

// The list of allowed origins, read as a start reads it.
void AddAllowedOrigins(const std::string& service_name, app::SettingsFacts* facts,
                       std::vector<std::string>* allowed_origins) {
  app::SettingText text;
  app::OriginPolicy policy;
  common::Status read =
      app::ReadSetting(service_name, "QUORVAN_ALLOWED_ORIGINS", "AllowedOrigins", &text);
  // Parsing is tried only on text that was read, so each setting adds at most one error. The entry
  // below is added either way, and a broken setting still has its row in the report.
  if (read.ok()) read = app::OriginPolicy::Parse(text.text, text.source, &policy);
  if (!read.ok()) facts->errors.push_back(read.message());
  *allowed_origins = policy.origins();
  facts->settings.push_back(Setting("allowed_origins", "Allowed origins", policy.origins(),
                                    text.source, "every origin is served"));
}

// Whether the list only reports, read as a start reads it.
void AddReportOnly(const std::string& service_name, app::SettingsFacts* facts) {
  app::SettingText text;
  bool report_only = false;
  common::Status read = app::ReadSetting(service_name, "QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY",
                                         "AllowedOriginsReportOnly", &text);
  if (read.ok()) read = app::ParseReportOnly(text.text, text.source, &report_only);
  if (!read.ok()) facts->errors.push_back(read.message());
  std::vector<std::string> values;
  // Only an active setting has a value to show. One that is unset and one that is parsed as off
  // both give an empty list, and so the same text.
  if (report_only) values.emplace_back("1");
  facts->settings.push_back(Setting("allowed_origins_report_only", "Report-only origin list",
                                    std::move(values), text.source, "the list refuses"));
}

// The addresses to listen on, read as a start reads them.
void AddListenAddresses(const std::string& service_name, app::SettingsFacts* facts,
                        std::vector<std::string>* addresses) {
  app::SettingText text;
  common::Status read =
      app::ReadSetting(service_name, "QUORVAN_LISTEN_ADDRESSES", "ListenAddresses", &text);
  // The parsed addresses serve twice: they are shown in this report entry, and the caller uses
  // them to judge the port and choose where to probe.
  if (read.ok()) read = app::ParseListenAddresses(text.text, text.source, addresses);
  if (!read.ok()) facts->errors.push_back(read.message());
  facts->settings.push_back(Setting("listen_addresses", "Listen addresses", *addresses, text.source,
                                    "every local address"));
}

void AddEventLoopSettings(app::SettingsFacts* facts) {
  // One check covers both variables, so they share a single error. The loop below shows their raw
  // text even when the check has refused it.
  if (const common::Status loops = net::CheckEventLoopSettings(); !loops.ok()) {
    facts->errors.push_back(loops.message());
  }
  const std::pair<const char*, const char*> variables[] = {
      {"event_loop_kind", "QUORVAN_EVENT_LOOP"}, {"event_loops", "QUORVAN_EVENT_LOOPS"}};
  for (const auto& [key, variable] : variables) {
    std::vector<std::string> values;
    if (const std::string value = EnvironmentValue(variable); !value.empty()) {
      values.push_back(value);
    }
    // The variable's name is both label and source; Setting drops the source again when the
    // variable is unset or empty.
    facts->settings.push_back(Setting(key, variable, std::move(values), variable, "the default"));
  }
}

// The settings as a start would read them; a malformed one is a finding of the report, not a
// failure of it.
app::SettingsFacts GatherSettings(const std::string& service_name,
                                  std::vector<std::string>* allowed_origins,
                                  std::vector<std::string>* listen_addresses) {
  app::SettingsFacts facts;
  AddAllowedOrigins(service_name, &facts, allowed_origins);
  AddReportOnly(service_name, &facts);
  AddListenAddresses(service_name, &facts, listen_addresses);
  AddEventLoopSettings(&facts);
  return facts;
}

// The service's process as its manager tells it, 0 when not known.
uint32_t ServicePid(const app::ServiceManagerFacts& manager) {
  for (const auto& [name, value] : manager.facts) {
    // The match is on the exact name that DescribeService gives this fact. Text that does not
    // start with a number makes strtoul return 0, which already means not known.
    if (name == "main pid") return static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
  }
  return 0;
}

app::PortFacts GatherPort(const std::vector<std::string>& configured, uint32_t service_pid) {
  std::vector<platform::PortListener> listeners;
  const common::Status listed = platform::ListPortListeners(kPort, &listeners);
  std::vector<std::string> found;
  for (const platform::PortListener& listener : listeners) found.push_back(listener.address);
  app::PortFacts facts = app::JudgePort(kPort, app::PortAddresses(configured, found), listeners,
                                        platform::ProgramFilePath(), service_pid);
  // Set after JudgePort because that call assigns the whole of facts. When listing fails, the port
  // is still judged on whatever listeners were returned.
  if (!listed.ok()) facts.error = listed.message();
  return facts;
}

// Where to ask for /INSTALL: 127.0.0.1 and ::1 always (what this PC's pages call), and each
// other address the service is set to listen on (a wildcard is asked on loopback).
std::vector<std::string> InstallProbeAddresses(const std::vector<std::string>& listen_addresses) {
  std::vector<std::string> addresses{"127.0.0.1", "::1"};
  for (const std::string& address : listen_addresses) {
    if (address == "0.0.0.0" || address == "::") continue;
    if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
      addresses.push_back(address);
    }
  }
  return addresses;
}

app::InstallProbe AskInstall(const std::string& address, const std::string& host) {
  // The connection is made to the bare address, while the header takes host, which has brackets
  // for IPv6. "Connection: close" asks the server to end the connection after its answer, so the
  // end of the response does not depend on a further request.
  const std::string request =
      "GET /INSTALL HTTP/1.1\r\nHost: " + host + ":9999\r\nConnection: close\r\n\r\n";
  const net::ProbeAnswer answer = net::AskOnce(address, kPort, request, kAnswerBound);
  return app::JudgeInstallAnswer(host, answer.connected, answer.error, answer.response);
}

app::ServiceManagerFacts GatherServiceManager(const std::string& service_name) {
  const platform::ServiceView view = platform::DescribeService(service_name);
  return app::ServiceManagerFacts{kManager, view.registered, view.facts, view.error};
}

app::EventLoopFacts GatherEventLoop() {
  // This reports the loop that a probe actually gets, with any fallback, whereas the settings
  // section shows what was asked for.
  const net::EventLoopChoice choice = net::ProbeEventLoop();
  return app::EventLoopFacts{std::string(net::EventLoopKindName(choice.kind)), choice.fallback};
}

// A policy file's name ends in ".json" (its text may be empty, or unreadable); a registry key
// comes with its lists.
bool IsPolicyFile(const std::string& where) {
  // The length is tested first because size() is unsigned: for a shorter name, size() - 5 would
  // wrap to a huge position and substr would throw.
  return where.size() >= 5 && common::EqualsIgnoringCase(where.substr(where.size() - 5), ".json");
}

app::PolicySet ReadPolicySource(const platform::PolicySource& source, app::Browser browser) {
  app::PolicySet set;
  // A file that could not be read has no text worth parsing, so it takes the other branch and is
  // reported with its place and its error.
  if (IsPolicyFile(source.where) && source.error.empty()) {
    set = app::ReadPolicyFile(browser, source.where, source.json);
  } else {
    set.browser = browser;
    set.where = source.where;
    set.lists = source.lists;
  }
  // This comes last because ReadPolicyFile replaces the whole set. It acts only when the source
  // has an error of its own, so an error found while parsing is kept.
  if (!source.error.empty()) set.error = source.error;
  return set;
}

app::PolicyFacts GatherPolicies() {
  app::PolicyFacts facts;
  facts.platform = kPolicyPlatform;
  for (const platform::PolicySource& source : platform::FindBrowserPolicies()) {
    app::Browser browser;
    // The variable browser has no value until this returns true, so it may be used only inside the
    // branch. A source whose browser name is not recognised is left out of the report.
    if (app::BrowserFromName(source.browser, &browser)) {
      facts.sources.push_back(ReadPolicySource(source, browser));
    }
  }
  return facts;
}

}  // namespace

app::DiagnosisFacts GatherDiagnosis(const ServiceDefinition& definition) {
  app::DiagnosisFacts facts;
  facts.version = kProgramVersion;
  facts.program = platform::ProgramFilePath();
  facts.key_file = GatherKeyFile();
  std::vector<std::string> listen_addresses;
  facts.settings = GatherSettings(definition.Name, &facts.allowed_origins, &listen_addresses);
  facts.service_manager = GatherServiceManager(definition.Name);
  facts.port = GatherPort(listen_addresses, ServicePid(facts.service_manager));
  for (const std::string& address : InstallProbeAddresses(listen_addresses)) {
    // Only an IPv6 address contains a colon. It needs brackets in the Host header to keep its
    // colons apart from the one before the port: "::1" becomes "[::1]", then "[::1]:9999".
    const bool ipv6 = address.find(':') != std::string::npos;
    facts.install.push_back(AskInstall(address, ipv6 ? "[" + address + "]" : address));
  }
  facts.event_loop = GatherEventLoop();
  facts.policies = GatherPolicies();
  return facts;
}

int RunDiagnosis(const ServiceDefinition& definition, bool json) {
  // The facts are gathered once, so the printed report and the exit code describe the same moment
  // even if the service starts or stops meanwhile.
  const app::DiagnosisFacts facts = GatherDiagnosis(definition);
  const std::string report = json ? app::RenderJson(facts) : app::RenderText(facts);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  return app::ServiceAnswers(facts) ? 0 : 1;
}

}  // namespace service
