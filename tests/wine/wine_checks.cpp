#include "wine_checks.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "test_support.h"

namespace winetest {

std::string TrimEnd(std::string text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::string Describe(const Result& result) {
  std::string text = "exit ";
  text += result.exit_code ? std::to_string(*result.exit_code) : std::string("<timed out>");
  return text + "\nstdout: " + result.out + "\nstderr: " + result.err;
}

std::string CommandAnswer(std::string_view body, std::string_view status) {
  std::string answer = "HTTP/1.1 ";
  answer.append(status).append(
      "\r\nConnection: close\r\nContent-Encoding: UTF-8\r\nContent-Type: text/html\r\n"
      "Content-Length: ");
  answer.append(std::to_string(body.size())).append("\r\n");
  answer.append(
      "Access-Control-Allow-Origin:*\r\nAccess-Control-Allow-Headers:*\r\n"
      "Access-Control-Allow-Method:*\r\nServer: quorvanHTTP\r\n\r\n");
  return answer.append(body);
}

std::string Get(std::string_view target, std::string_view headers) {
  testsupport::Client client(kPort, testsupport::Family::kIpv4);
  if (!client.connected()) return "<no connection>";
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\n").append(headers).append("\r\n");
  client.Send(request);
  testsupport::Received received = client.ReadToEnd();
  EXPECT_TRUE(received.closed) << "GET " << target << ": the connection was not closed";
  return received.bytes;
}

std::string Body(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string Control(WinePrefix& prefix, std::string_view command, std::string_view service) {
  Result result = prefix.Wine({QUORVAN_SVCCTL_BINARY, std::string(command), std::string(service)});
  if (result.exit_code == 0) return TrimEnd(result.out);
  return "error " + TrimEnd(result.err);
}

namespace {

// The lines of `text`, without their line ends.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(TrimEnd(std::string(text.substr(start, end - start))));
    start = end + 1;
  }
  return lines;
}

// "    NAME    TYPE    VALUE", as reg query prints a value: true and the name and the value.
bool ParseValueLine(const std::string& line, std::string* name, std::string* value) {
  if (line.rfind("    ", 0) != 0) return false;
  size_t type = line.find("    ", 4);
  size_t start = type == std::string::npos ? type : line.find("    ", type + 4);
  if (start == std::string::npos) return false;
  *name = line.substr(4, type - 4);
  *value = line.substr(start + 4);
  return true;
}

// A string as Wine's debug channels print it between L" and ", back to its characters.
std::string DebugUnescaped(std::string_view text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      plain += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'n':
        plain += '\n';
        break;
      case 'r':
        plain += '\r';
        break;
      case 't':
        plain += '\t';
        break;
      default:  // \" and \\ stand for themselves
        plain += text[i];
    }
  }
  return plain;
}

std::string WinRead(WinePrefix& prefix, const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUORVAN_WINREAD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  Result result = prefix.Wine(argv);
  if (result.exit_code == 0) return result.out;
  return "error: " + Describe(result);
}

}  // namespace

std::optional<RegistryValues> QueryRegistry(WinePrefix& prefix, std::string_view key) {
  Result result = prefix.Wine({"reg", "query", std::string(key)});
  if (result.exit_code != 0) return std::nullopt;
  RegistryValues values;
  std::string name, value;
  for (const std::string& line : Lines(result.out)) {
    if (ParseValueLine(line, &name, &value)) values[name] = value;
  }
  return values;
}

RegistryValues StoredDefinition(WinePrefix& prefix, std::string_view service) {
  std::optional<RegistryValues> values = QueryRegistry(
      prefix, std::string(R"(HKLM\System\CurrentControlSet\Services\)").append(service));
  EXPECT_TRUE(values.has_value()) << "the service " << service << " has no stored definition";
  return values.value_or(RegistryValues{});
}

testing::AssertionResult EventSourcesAre(WinePrefix& prefix, std::string_view program) {
  for (const char* source : kEventSources) {
    std::optional<RegistryValues> values = QueryRegistry(
        prefix,
        std::string(R"(HKLM\System\CurrentControlSet\Services\EventLog\Application\)") + source);
    if (program.empty()) {
      if (values) return testing::AssertionFailure() << "the source " << source << " is left";
      continue;
    }
    const RegistryValues expected{{"EventMessageFile", std::string(program)},
                                  {"TypesSupported", "0x7"}};
    if (values != expected) {
      return testing::AssertionFailure()
             << "the source " << source << " holds "
             << (values ? testing::PrintToString(*values) : std::string("no key")) << ", not "
             << testing::PrintToString(expected);
    }
  }
  return testing::AssertionSuccess();
}

std::vector<LoggedEntry> LoggedEntries(std::string_view log) {
  constexpr std::string_view kCall = ":fixme:advapi:ReportEventA (";
  constexpr std::string_view kText = ":err:eventlog:ReportEventW L\"";
  std::map<std::string, std::string> last_id;  // by thread: the ID of its latest call
  std::vector<LoggedEntry> entries;
  for (const std::string& line : Lines(log)) {
    const std::string thread = line.substr(0, line.find(':'));
    if (size_t call = line.find(kCall); call != std::string::npos) {
      // (handle,type,category,ID,...
      size_t field = call + kCall.size();
      for (int skip = 0; skip < 3 && field != std::string::npos; ++skip) {
        field = line.find(',', field);
        if (field != std::string::npos) ++field;
      }
      if (field != std::string::npos) {
        last_id[thread] = line.substr(field, line.find(',', field) - field);
      }
    } else if (size_t text = line.find(kText); text != std::string::npos) {
      const size_t start = text + kText.size();
      const size_t end = line.rfind('"');
      if (end == std::string::npos || end < start) continue;
      entries.push_back({last_id[thread], DebugUnescaped(line.substr(start, end - start))});
    }
  }
  return entries;
}

std::string FormattedEntry(WinePrefix& prefix, std::string_view source, const LoggedEntry& entry) {
  return WinRead(prefix, {"message", std::string(source), entry.event_id, entry.text});
}

std::string FileVersion(WinePrefix& prefix, std::string_view path) {
  return WinRead(prefix, {"version", std::string(path)});
}

std::vector<RegistryValues> InstalledEntries(WinePrefix& prefix) {
  Result result = prefix.Wine(
      {"reg", "query", R"(HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall)", "/s"});
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  std::vector<RegistryValues> entries;
  RegistryValues entry;
  auto take = [&] {
    if (entry["DisplayName"] == "quorvanCert") entries.push_back(entry);
    entry.clear();
  };
  std::string name, value;
  for (const std::string& line : Lines(result.out)) {
    if (line.rfind("HKEY_", 0) == 0) {
      take();
    } else if (ParseValueLine(line, &name, &value)) {
      entry[name] = value;
    }
  }
  take();
  return entries;
}

std::vector<std::string> InstalledVersions(WinePrefix& prefix) {
  std::vector<std::string> versions;
  for (RegistryValues& entry : InstalledEntries(prefix))
    versions.push_back(entry["DisplayVersion"]);
  return versions;
}

PortHolder::PortHolder() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0) {
    Release();
  }
}

void PortHolder::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace winetest
