#include "app/diagnosis.h"

#include "app/json_reader.h"

namespace app {

bool ServiceAnswers(const DiagnosisFacts& facts) {
  for (const InstallProbe& probe : facts.install) {
    if (probe.answered) return true;
  }
  return false;
}

std::vector<std::string> PortAddresses(const std::vector<std::string>& configured,
                                       const std::vector<std::string>& listener_addresses) {
  std::vector<std::string> addresses = configured;
  if (addresses.empty()) addresses = {"127.0.0.1", "::1"};
  for (const std::string& address : listener_addresses) {
    bool listed = false;
    for (const std::string& known : addresses) listed = listed || known == address;
    if (!listed) addresses.push_back(address);
  }
  return addresses;
}

PortFacts JudgePort(uint16_t port, const std::vector<std::string>&,
                    const std::vector<platform::PortListener>&, const std::string&, uint32_t) {
  PortFacts facts;
  facts.port = port;
  return facts;
}

InstallProbe JudgeInstallAnswer(const std::string& address, bool connected,
                                const std::string& error, const std::string& response) {
  return InstallProbe{address, false, connected ? response : error};
}

std::string RenderText(const DiagnosisFacts& facts) {
  return "quorvanCert " + facts.version + "\n";
}
std::string RenderJson(const DiagnosisFacts& facts) {
  return "{\"version\": " + JsonQuote(facts.version) + "}\n";
}

}  // namespace app
