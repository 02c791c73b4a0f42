#include "wine_checks.h"

#include <gtest/gtest.h>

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

std::string CommandAnswer(std::string_view body) {
  std::string answer =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Encoding: UTF-8\r\n"
      "Content-Type: text/html\r\nContent-Length: ";
  answer.append(std::to_string(body.size())).append("\r\n");
  answer.append(
      "Access-Control-Allow-Origin:*\r\nAccess-Control-Allow-Headers:*\r\n"
      "Access-Control-Allow-Method:*\r\nServer: quorvanHTTP\r\n\r\n");
  return answer.append(body);
}

std::string Get(std::string_view target) {
  testsupport::Client client(kPort, testsupport::Family::kIpv4);
  if (!client.connected()) return "<no connection>";
  std::string request = "GET ";
  request.append(target).append(" HTTP/1.1\r\nHost: localhost\r\n\r\n");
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

std::map<std::string, std::string> StoredDefinition(WinePrefix& prefix, std::string_view service) {
  Result result = prefix.Wine(
      {"reg", "query", std::string(R"(HKLM\System\CurrentControlSet\Services\)").append(service)});
  EXPECT_EQ(result.exit_code, 0) << Describe(result);
  std::map<std::string, std::string> values;
  size_t start = 0;
  while (start < result.out.size()) {
    size_t end = result.out.find('\n', start);
    if (end == std::string::npos) end = result.out.size();
    std::string line = TrimEnd(result.out.substr(start, end - start));
    start = end + 1;
    // "    NAME    TYPE    VALUE"
    if (line.rfind("    ", 0) != 0) continue;
    size_t type = line.find("    ", 4);
    size_t value = type == std::string::npos ? type : line.find("    ", type + 4);
    if (value == std::string::npos) continue;
    values[line.substr(4, type - 4)] = line.substr(value + 4);
  }
  return values;
}

}  // namespace winetest
