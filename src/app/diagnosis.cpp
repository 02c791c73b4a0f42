/*
 * Turns the facts gathered about a PC and its service into judgements, and renders them as a text
 * report for a person or as one JSON object for tools. The port and probe judgements come first:
 * the caller picks the addresses, has each matched against the listeners, has each probe's raw
 * answer judged, and stores the results in DiagnosisFacts. The two renderers then only read those
 * facts, section by section. Browser coverage is the exception: it is worked out while rendering,
 * by the same helpers for both forms. Nothing here keeps state between calls.
 */
#include "app/diagnosis.h"

#include <functional>

#include "app/json_reader.h"

namespace app {
namespace {

// ---------------------------------------------------------------------------------------------
// Judgements

bool IsIpv6(const std::string& address) { return address.find(':') != std::string::npos; }

// The listener that holds `address`: one on that very address, else its family's wildcard (a
// socket on "::" takes IPv4 too, unless it is IPv6 only, which /proc does not tell).
const platform::PortListener* HolderOf(const std::string& address,
                                       const std::vector<platform::PortListener>& listeners) {
  for (const platform::PortListener& listener : listeners) {
    if (listener.address == address) return &listener;
  }
  for (const char* wildcard : {"0.0.0.0", "::"}) {
    if (IsIpv6(address) && std::string_view(wildcard) == "0.0.0.0") continue;
    for (const platform::PortListener& listener : listeners) {
      if (listener.address == wildcard) return &listener;
    }
  }
  // A null result means that no listener covers the address. Any other result points into
  // `listeners`, so it must not outlive that vector.
  return nullptr;
}

// Finds the listener that covers the address, then decides whose it is by pid or by program path;
// either match is enough. Without a listener only the address is filled in and the other facts
// keep their defaults.
AddressFacts JudgeAddress(const std::string& address,
                          const std::vector<platform::PortListener>& listeners,
                          const std::string& service_program, uint32_t service_pid) {
  AddressFacts facts;
  facts.address = address;
  const platform::PortListener* holder = HolderOf(address, listeners);
  if (holder == nullptr) return facts;
  facts.listener = holder->address;
  facts.pid = holder->pid;
  facts.program = holder->program;
  // A pid of 0 means not known. Without this check, an unknown service pid would match a listener
  // whose pid is unknown too, and a stranger would pass for the service.
  const bool by_pid = service_pid != 0 && holder->pid == service_pid;
  // The program is compared as exact text, and an empty name does not count, so a holder without a
  // name cannot match an empty `service_program`.
  const bool by_program = !holder->program.empty() && holder->program == service_program;
  if (by_pid || by_program) {
    facts.holder = Holder::kService;
  } else {
    // The holder is unknown only when both pid and program are missing. Pid 812 without a program
    // name is already enough to say that it is another program, once the tests above have failed.
    facts.holder = holder->pid == 0 && holder->program.empty() ? Holder::kUnknown : Holder::kOther;
  }
  return facts;
}

// The origins that the browser `index` (of kBrowsers) does not let through and that a policy
// could: not those a blocking policy keeps out, and not "null", which no pattern names.
std::vector<std::string> Missing(const std::vector<OriginCoverage>& coverage, size_t index) {
  std::vector<std::string> missing;
  for (const OriginCoverage& origin : coverage) {
    // Relies on JudgeCoverage giving each origin one judgement per entry of kBrowsers, in that
    // order; the index is not checked.
    const Coverage& judged = origin.browsers[index];
    if (!judged.covered && judged.blocked_by.empty() && origin.origin != "null") {
      missing.push_back(origin.origin);
    }
  }
  return missing;
}

// How many entries `browser`'s allowing list holds already: registry values are counted on
// past them.
int Listed(Browser browser, const PolicyFacts& policies) {
  // Firefox keeps its entries under a policy of its own; the other browsers are counted by their
  // loopback list alone, so entries of the older or wider lists do not count.
  const std::string_view list = browser == Browser::kFirefox ? kSkipDomains : kLoopbackAllowed;
  int listed = 0;
  for (const PolicySet& set : policies.sources) {
    for (const auto& [name, entries] : set.lists) {
      // Adds up over all of the browser's policy sets: one set with two entries and another with
      // one give 3, and the new registry values then start at 4. An entry that stands in two sets
      // counts twice.
      if (set.browser == browser && name == list) listed += static_cast<int>(entries.size());
    }
  }
  return listed;
}

// The lines to deploy for each browser that does not yet let every listed origin through.
std::vector<Deployment> DeploymentsFor(const std::vector<OriginCoverage>& coverage,
                                       const PolicyFacts& policies) {
  std::vector<Deployment> deployments;
  // `b` serves both as the position in kBrowsers and as the index into each origin's judgements,
  // so the two must stay in the same order.
  for (size_t b = 0; b < std::size(kBrowsers); ++b) {
    const std::vector<std::string> missing = Missing(coverage, b);
    // A browser that lets every origin through, or is only held back by blocking policies or by
    // "null", gets no deployment.
    if (missing.empty()) continue;
    const Browser browser = kBrowsers[b];
    Deployment deployment =
        DeploymentFor(browser, missing, policies.platform, Listed(browser, policies) + 1);
    for (const PolicySet& set : policies.sources) {
      if (set.browser == Browser::kFirefox && set.where == kFirefoxSystemPolicies) {
        deployment.where = std::string(kFirefoxSystemPolicies);  // the file Firefox reads
      }
    }
    deployments.push_back(std::move(deployment));
  }
  return deployments;
}

// ---------------------------------------------------------------------------------------------
// The text for a person

// Text from outside (paths, a file's entries, another program's answer) with every control
// character shown as "?", so that nothing in it can steer the terminal.
std::string Shown(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there, and the
    // letters of UTF-8 paths would turn into "?". Line breaks are replaced as well, so a value
    // stays on its own line of the report.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return shown;
}

std::string YesNo(bool value) { return value ? "yes" : "no"; }

std::string Joined(const std::vector<std::string>& values) {
  std::string joined;
  for (const std::string& value : values) {
    // The separator depends on the text so far, not on the position, so leading empty values leave
    // no space: "" and "a" give "a". Values that contain spaces cannot be told apart here; the
    // JSON form keeps them separate.
    if (!joined.empty()) joined += ' ';
    joined += Shown(value);
  }
  return joined;
}

// Collects the text report, which each section appends to. It copies what it is given unchanged,
// so text from outside has to pass through Shown first.
struct TextOut {
  std::string text;
  void Heading(std::string_view title) { text.append("\n").append(title).append("\n"); }
  void Line(std::string_view label, std::string_view value) {
    text.append("  ").append(label).append(": ").append(value).append("\n");
  }
  void Plain(std::string_view line) { text.append("  ").append(line).append("\n"); }
};

// Describes the file by the first thing that settles its state: missing, unreadable, no marker,
// then the key's form. A 10-byte file without the marker reads "10 bytes, does not start with
// 0x01: ...", and its `well_formed` is not looked at.
std::string KeyFileState(const KeyFileFacts& key) {
  // An error on a file that does not count as existing means that the lookup itself failed, which
  // must not be reported as "absent".
  if (!key.exists) return key.error.empty() ? "absent" : "cannot be looked at: " + Shown(key.error);
  if (!key.error.empty()) return "cannot be read: " + Shown(key.error);
  std::string state = std::to_string(key.size) + " bytes, ";
  if (!key.has_marker) return state + "does not start with 0x01: the service serves it as it is";
  return state + (key.well_formed ? "starts with 0x01 and holds a well-formed key"
                                  : "starts with 0x01 but holds no well-formed key");
}

void TextKeyFile(const DiagnosisFacts& facts, TextOut& out) {
  const KeyFileFacts& key = facts.key_file;
  out.Heading("Key file");
  out.Line("Path", Shown(key.path));
  out.Line("State", KeyFileState(key));
  out.Line("Readable", YesNo(key.readable));
  // The same flag answers two questions: whether an existing file can be written, or whether a
  // missing one could be created.
  out.Line(key.exists ? "Writable" : "Can be made", YesNo(key.writable));
}

void TextSettings(const DiagnosisFacts& facts, TextOut& out) {
  out.Heading("Settings");
  for (const SettingFact& setting : facts.settings.settings) {
    // No values means the setting was not given anywhere, so the line tells what applies instead
    // of a source.
    if (setting.values.empty()) {
      out.Line(setting.label, "not set: " + setting.when_unset);
    } else {
      out.Line(setting.label, Joined(setting.values) + " (from " + setting.source + ")");
    }
  }
  for (const std::string& error : facts.settings.errors) out.Line("Malformed", Shown(error));
}

std::string HolderText(const AddressFacts& address) {
  if (address.holder == Holder::kFree) return "free";
  if (address.holder == Holder::kUnknown) {
    std::string text =
        "held by a program that the system does not name (run the report as root, "
        "or as administrator on Windows)";
    if (address.listener != address.address) text += ", listening on " + address.listener;
    return text;
  }
  // Only the service or another program is left at this point, as the free and unknown cases have
  // returned.
  std::string who = address.holder == Holder::kService ? "the service" : "another program";
  // The pid can be 0 even here, because JudgeAddress also recognises a holder by its program
  // alone.
  std::string process = address.pid == 0 ? "process not known (run the report as root)"
                                         : "pid " + std::to_string(address.pid);
  if (!address.program.empty()) process += ", " + Shown(address.program);
  std::string text = "held by " + who + " (" + process + ")";
  if (address.listener != address.address) text += ", listening on " + address.listener;
  return text;
}

void TextPort(const DiagnosisFacts& facts, TextOut& out) {
  out.Heading("Port " + std::to_string(facts.port.port));
  for (const AddressFacts& address : facts.port.addresses) {
    // An IPv6 address is put in brackets, as in a URL, so that its colons stay apart from the one
    // Line adds after the label.
    out.Line(IsIpv6(address.address) ? "[" + address.address + "]" : address.address,
             HolderText(address));
  }
  if (!facts.port.error.empty()) out.Line("Not known", Shown(facts.port.error));
  for (const InstallProbe& probe : facts.install) {
    out.Line("http://" + probe.address + ":9999/INSTALL",
             probe.answered ? "answered INSTALLED" : "not answered: " + Shown(probe.outcome));
  }
}

void TextServiceManager(const DiagnosisFacts& facts, TextOut& out) {
  const ServiceManagerFacts& manager = facts.service_manager;
  out.Heading("Service manager (" + manager.manager + ")");
  // Once the manager could not be asked, `registered` says nothing, so the section ends here
  // rather than print a misleading "no".
  if (!manager.error.empty()) return out.Line("Not known", Shown(manager.error));
  out.Line("Registered", YesNo(manager.registered));
  for (const auto& [name, value] : manager.facts) out.Line(name, Shown(value));
}

void TextEventLoop(const DiagnosisFacts& facts, TextOut& out) {
  out.Heading("Event loop");
  out.Line("Would serve with", facts.event_loop.kind);
  if (!facts.event_loop.fallback.empty()) out.Line("Why", Shown(facts.event_loop.fallback));
}

void TextPolicySources(const PolicyFacts& policies, TextOut& out) {
  if (policies.sources.empty()) out.Line("Found", "no policy file or key of these browsers");
  for (const PolicySet& set : policies.sources) {
    out.Plain(std::string(BrowserName(set.browser)) + ": " + Shown(set.where));
    if (!set.error.empty()) out.Plain("  unusable: " + Shown(set.error));
    for (const auto& [name, entries] : set.lists) out.Plain("  " + name + ": " + Joined(entries));
    // Said only of a source that was read without error: after a failed read, an empty list does
    // not prove that the policies are absent.
    if (set.error.empty() && set.lists.empty()) out.Plain("  none of the local network policies");
  }
}

std::string CoverageText(const Coverage& judged) {
  // Blocking is tested first because it wins over any allowing entry; an origin with both is
  // reported as blocked.
  if (!judged.blocked_by.empty()) return "blocked by " + Shown(judged.blocked_by);
  if (!judged.covered) return "not covered: its pages get the browser's prompt";
  std::string text = "covered by " + Shown(judged.allowed_by);
  if (judged.protection_off) {
    text +=
        " (the target 127.0.0.1 lets every site through without a prompt: it switches the "
        "protection off for this PC)";
  }
  return text;
}

void TextPolicies(const DiagnosisFacts& facts, TextOut& out) {
  out.Heading("Browsers' local network policies");
  TextPolicySources(facts.policies, out);
  if (facts.allowed_origins.empty()) {
    out.Plain("No list of allowed origins: every origin is served, so no policy is judged.");
    return;
  }
  // Judged once and used twice, for the lines per origin and for the deployments below, so that
  // the two cannot disagree.
  const std::vector<OriginCoverage> coverage =
      JudgeCoverage(facts.allowed_origins, facts.policies.sources);
  for (const OriginCoverage& origin : coverage) {
    out.Plain("For " + Shown(origin.origin) + ":");
    for (const Coverage& judged : origin.browsers) {
      out.Plain("  " + std::string(BrowserName(judged.browser)) + ": " + CoverageText(judged));
    }
  }
  for (const Deployment& deployment : DeploymentsFor(coverage, facts.policies)) {
    // Firefox reads one policies.json: what is there already stays.
    const bool merge = deployment.browser == Browser::kFirefox &&
                       facts.policies.platform == PolicyPlatform::kLinux;
    out.Plain("To deploy for " + std::string(BrowserName(deployment.browser)) + " (" +
              (merge ? "merge into " : "") + deployment.where + "):");
    for (const std::string& line : deployment.lines) out.Plain("    " + line);
  }
}

void TextOutcome(const DiagnosisFacts& facts, TextOut& out) {
  // Uses the same test as "service_answers" in the JSON form, so both reports come to the same
  // verdict.
  out.Heading(ServiceAnswers(facts) ? "Outcome: the service answers."
                                    : "Outcome: the service does not answer.");
}

// ---------------------------------------------------------------------------------------------
// One JSON object for tools

class JsonOut {
 public:
  // Strings go in through JsonQuote and skip Shown, so tools get the original text where the text
  // report shows "?".
  JsonOut& Field(std::string_view key, const std::string& value) {
    return Raw(key, JsonQuote(value));
  }
  // Needed for string literals and HolderName's result: without this overload a const char* would
  // convert to bool rather than to std::string, and be written as true.
  JsonOut& Field(std::string_view key, const char* value) { return Field(key, std::string(value)); }
  JsonOut& Field(std::string_view key, bool value) { return Raw(key, value ? "true" : "false"); }
  // Narrower integers have to be widened by the caller, as in uint64_t{a.pid}: a uint32_t converts
  // equally well to bool and to uint64_t, so the call would be ambiguous.
  JsonOut& Field(std::string_view key, uint64_t value) { return Raw(key, std::to_string(value)); }
  // `json` is inserted as it is and must already be valid JSON. The first field opens the object
  // and later ones add a comma: Field("a", true) and then Raw("b", "[]") leave {"a": true, "b": []
  // until Done closes it. Keys are not checked for duplicates.
  JsonOut& Raw(std::string_view key, const std::string& json) {
    text_ += (text_.empty() ? "{" : ", ") + JsonQuote(key) + ": " + json;
    return *this;
  }
  // Returns a new string and leaves the object open, so a chain on a temporary JsonOut is fine:
  // the result does not refer to it.
  std::string Done() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  std::string text_;
};

// Callers name T themselves, as in JsonArray<AddressFacts>(...): it cannot be deduced from a
// lambda passed for the std::function. `each` must return valid JSON, since its result is not
// quoted here.
template <typename T>
std::string JsonArray(const std::vector<T>& items,
                      const std::function<std::string(const T&)>& each) {
  std::string text = "[";
  // A length above 1 means that something follows the opening bracket, so the comma goes only
  // between items; an empty vector gives "[]".
  for (const T& item : items) text += (text.size() > 1 ? ", " : "") + each(item);
  return text + "]";
}

std::string JsonStrings(const std::vector<std::string>& strings) {
  return JsonArray<std::string>(strings, [](const std::string& s) { return JsonQuote(s); });
}

// Writes the facts side by side without weighing them as KeyFileState does, so a reader should
// look at "error" and "exists" before trusting the other fields.
std::string JsonKeyFile(const KeyFileFacts& key) {
  return JsonOut()
      .Field("path", key.path)
      .Field("exists", key.exists)
      .Field("size", key.size)
      .Field("starts_with_0x01", key.has_marker)
      .Field("well_formed_key", key.well_formed)
      .Field("readable", key.readable)
      .Field("writable", key.writable)
      .Field("error", key.error)
      .Done();
}

std::string JsonSettings(const SettingsFacts& settings) {
  JsonOut out;
  for (const SettingFact& setting : settings.settings) {
    // Each setting's own key becomes a member next to "errors", so the keys must be unique and
    // none may be "errors". An unset setting shows as an empty "values" list.
    out.Raw(setting.key, JsonOut()
                             .Raw("values", JsonStrings(setting.values))
                             .Field("source", setting.source)
                             .Done());
  }
  return out.Raw("errors", JsonStrings(settings.errors)).Done();
}

const char* HolderName(Holder holder) {
  switch (holder) {
    case Holder::kService:
      return "service";
    case Holder::kOther:
      return "other";
    case Holder::kUnknown:
      return "unknown";
    // Covers kFree and anything without a case of its own: a value added to Holder would be
    // written as "free" until it gets one.
    default:
      return "free";
  }
}

std::string JsonPort(const PortFacts& port) {
  const auto address = [](const AddressFacts& a) {
    // A pid of 0 or an empty program means not known, or that nobody holds the address; "holder"
    // tells which.
    return JsonOut()
        .Field("address", a.address)
        .Field("holder", HolderName(a.holder))
        .Field("listener", a.listener)
        .Field("pid", uint64_t{a.pid})
        .Field("program", a.program)
        .Done();
  };
  return JsonOut()
      .Field("number", uint64_t{port.port})
      .Raw("addresses", JsonArray<AddressFacts>(port.addresses, address))
      .Field("error", port.error)
      .Done();
}

std::string JsonInstall(const std::vector<InstallProbe>& probes) {
  return JsonArray<InstallProbe>(probes, [](const InstallProbe& p) {
    return JsonOut()
        .Field("address", p.address)
        .Field("answered", p.answered)
        .Field("outcome", p.outcome)
        .Done();
  });
}

using NamedValue = std::pair<std::string, std::string>;

// The facts are written as a list of name and value pairs rather than as members, which keeps
// their order and allows a name to repeat. Unlike the text form, "registered" is written even
// after an error, so "error" has to be read first.
std::string JsonServiceManager(const ServiceManagerFacts& manager) {
  const auto fact = [](const NamedValue& f) {
    return JsonOut().Field("name", f.first).Field("value", f.second).Done();
  };
  return JsonOut()
      .Field("manager", manager.manager)
      .Field("registered", manager.registered)
      .Raw("facts", JsonArray<NamedValue>(manager.facts, fact))
      .Field("error", manager.error)
      .Done();
}

std::string JsonEventLoop(const EventLoopFacts& loop) {
  return JsonOut().Field("kind", loop.kind).Field("fallback", loop.fallback).Done();
}

using NamedList = std::pair<std::string, std::vector<std::string>>;

std::string JsonPolicySource(const PolicySet& set) {
  const auto list = [](const NamedList& l) {
    return JsonOut().Field("name", l.first).Raw("entries", JsonStrings(l.second)).Done();
  };
  return JsonOut()
      .Field("browser", std::string(BrowserName(set.browser)))
      .Field("where", set.where)
      .Raw("policies", JsonArray<NamedList>(set.lists, list))
      .Field("error", set.error)
      .Done();
}

std::string JsonCoverage(const OriginCoverage& origin) {
  const auto browser = [](const Coverage& c) {
    return JsonOut()
        .Field("browser", std::string(BrowserName(c.browser)))
        .Field("covered", c.covered)
        .Field("allowed_by", c.allowed_by)
        .Field("blocked_by", c.blocked_by)
        .Field("protection_off", c.protection_off)
        .Done();
  };
  return JsonOut()
      .Field("origin", origin.origin)
      .Raw("browsers", JsonArray<Coverage>(origin.browsers, browser))
      .Done();
}

std::string JsonDeployment(const Deployment& deployment) {
  return JsonOut()
      .Field("browser", std::string(BrowserName(deployment.browser)))
      .Field("where", deployment.where)
      .Raw("lines", JsonStrings(deployment.lines))
      .Done();
}

// With no allowed origins there is nothing to judge, and "origins" and "deploy" are empty;
// "every_origin_served" tells this apart from a list whose origins need no deployment.
std::string JsonPolicies(const DiagnosisFacts& facts) {
  const std::vector<OriginCoverage> coverage =
      JudgeCoverage(facts.allowed_origins, facts.policies.sources);
  return JsonOut()
      .Field("every_origin_served", facts.allowed_origins.empty())
      .Raw("sources", JsonArray<PolicySet>(facts.policies.sources, JsonPolicySource))
      .Raw("origins", JsonArray<OriginCoverage>(coverage, JsonCoverage))
      .Raw("deploy",
           JsonArray<Deployment>(DeploymentsFor(coverage, facts.policies), JsonDeployment))
      .Done();
}

}  // namespace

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
    // Compares with the growing result, so an address repeated among the listeners is added once.
    // The comparison is by text: two spellings of one IPv6 address count as two.
    for (const std::string& known : addresses) listed = listed || known == address;
    if (!listed) addresses.push_back(address);
  }
  return addresses;
}

// `port` only labels the result and is not compared with anything, so `listeners` must already be
// those of this port. The error is not set here.
PortFacts JudgePort(uint16_t port, const std::vector<std::string>& addresses,
                    const std::vector<platform::PortListener>& listeners,
                    const std::string& service_program, uint32_t service_pid) {
  PortFacts facts;
  facts.port = port;
  for (const std::string& address : addresses) {
    facts.addresses.push_back(JudgeAddress(address, listeners, service_program, service_pid));
  }
  return facts;
}

// Judges what a request for /INSTALL brought back. `response` has to be the complete raw answer,
// head and body, because the body is compared as a whole.
InstallProbe JudgeInstallAnswer(const std::string& address, bool connected,
                                const std::string& error, const std::string& response) {
  InstallProbe probe{address, false, ""};
  if (!connected) {
    probe.outcome = error;
    return probe;
  }
  const size_t head_end = response.find("\r\n\r\n");
  // Without a line break find gives npos, and the whole response is taken as the status line.
  const std::string status_line = response.substr(0, response.find("\r\n"));
  if (head_end == std::string::npos) {
    // A connection that closed silently is told apart from one that sent something else. An error
    // met while reading is added in brackets, since it may explain why the answer is cut short.
    probe.outcome = response.empty() ? "the connection was closed without an answer"
                                     : "an answer that is no HTTP response";
    if (!error.empty()) probe.outcome += " (" + error + ")";
    return probe;
  }
  // In "HTTP/1.1 200 OK" the version fills positions 0 to 7, " 200" positions 8 to 11, and
  // position 12 must be a space or the end, so "HTTP/1.1 2000" fails. The length is tested before
  // compare, which would throw on a line shorter than 8.
  const std::string body = response.substr(head_end + 4);
  // "HTTP/1.x 200", then the end or a reason phrase.
  const bool ok_status = status_line.rfind("HTTP/1.", 0) == 0 && status_line.size() >= 12 &&
                         status_line.compare(8, 4, " 200") == 0 &&
                         (status_line.size() == 12 || status_line[12] == ' ');
  // The body must match exactly: even "INSTALLED" with a line break after it counts as another
  // answer.
  probe.answered = ok_status && body == "INSTALLED";
  // The line comes from whatever program holds the port, so its length is limited here; its
  // control characters are left for the renderers to deal with.
  probe.outcome = probe.answered ? "INSTALLED" : "another answer: " + status_line.substr(0, 200);
  return probe;
}

std::string RenderText(const DiagnosisFacts& facts) {
  TextOut out;
  out.text = "quorvanCert " + facts.version + ": a report for the helpdesk\n";
  out.text += "  Program: " + Shown(facts.program) + "\n";
  using Section = void (*)(const DiagnosisFacts&, TextOut&);
  // The order of this list is the order of the report. Each section starts with Heading, which
  // puts the blank line before it, and the outcome stands last as the conclusion.
  for (Section section : {TextKeyFile, TextSettings, TextPort, TextServiceManager, TextEventLoop,
                          TextPolicies, TextOutcome}) {
    section(facts, out);
  }
  return out.text;
}

// Tools depend on the key names here and in the helpers, so renaming one changes the format for
// them. The object ends with a line break, which is not part of the JSON value.
std::string RenderJson(const DiagnosisFacts& facts) {
  return JsonOut()
             .Field("version", facts.version)
             .Field("program", facts.program)
             .Raw("key_file", JsonKeyFile(facts.key_file))
             .Raw("settings", JsonSettings(facts.settings))
             .Raw("allowed_origins", JsonStrings(facts.allowed_origins))
             .Raw("port", JsonPort(facts.port))
             .Raw("install", JsonInstall(facts.install))
             .Raw("service_manager", JsonServiceManager(facts.service_manager))
             .Raw("event_loop", JsonEventLoop(facts.event_loop))
             .Raw("browser_policies", JsonPolicies(facts))
             .Field("service_answers", ServiceAnswers(facts))
             .Done() +
         "\n";
}

}  // namespace app
