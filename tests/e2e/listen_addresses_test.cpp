// End-to-end tests of the addresses the service listens on (QUORVAN_LISTEN_ADDRESSES): the real
// program listens on the addresses set and on no other, as the system's own table of sockets
// shows, and does not start on a malformed list or an address it cannot bind, naming the entry.
// The network namespace of the tests' own has every 127.0.0.0/8 address on its loopback, so
// 127.0.0.2 is a local address beside 127.0.0.1.

#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using testsupport::ListeningAddresses;

testsupport::AddressCall CallAt(const std::string& address) {
  return testsupport::CallAt(address, kPort,
                             "GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1:9999\r\n\r\n");
}

// The addresses set are served, each by one listener, and the other local addresses refuse the
// connection; the start line names the addresses.
TEST(ListenAddresses, OnlyTheAddressesSetAreListenedOn) {
  struct Case {
    const char* setting;
    std::vector<std::string> listeners;  // sorted as ListeningAddresses gives them
    std::vector<std::string> refused;
    const char* named;  // in the start line
    bool needs_ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "::1"}, "at 127.0.0.1 with", false},
      {"::1", {"::1"}, {"127.0.0.1", "127.0.0.2"}, "at [::1] with", true},
      {" 127.0.0.2\t::1 127.0.0.2 ",
       {"127.0.0.2", "::1"},
       {"127.0.0.1"},
       "at 127.0.0.2, [::1] with",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.needs_ipv6 && !Ipv6LoopbackAvailable()) continue;
    ServiceProcess service;
    service.AddEnvironment(std::string("QUORVAN_LISTEN_ADDRESSES=") + c.setting);
    service.Launch();
    // Served once the start line is out: the sockets are bound before it is written.
    const Clock::time_point deadline = Clock::now() + 30s;
    while (service.Stderr().find("Serving on TCP port ") == std::string::npos &&
           !service.WaitExit(0ms) && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const std::string said = service.Stderr();
    ASSERT_EQ(said.rfind("Serving on TCP port 9999 ", 0), 0u) << said;
    EXPECT_NE(said.find(c.named), std::string::npos) << said;

    EXPECT_EQ(ListeningAddresses(kPort), c.listeners);
    for (const std::string& address : c.listeners) {
      EXPECT_EQ(CallAt(address).answer, CommandAnswer("INSTALLED")) << address;
    }
    for (const std::string& address : c.refused) {
      if (address.find(':') != std::string::npos && !Ipv6LoopbackAvailable()) continue;
      const testsupport::AddressCall outcome = CallAt(address);
      EXPECT_TRUE(outcome.refused) << address << ": " << std::strerror(outcome.error) << "\n"
                                   << outcome.answer;
    }
    EXPECT_EQ(service.Stop(SIGTERM), 0);
  }
}

// A list that cannot be served stops the start: a malformed entry before anything is bound (78,
// a malformed setting, as --check says too), an address of no interface of this PC when it is
// bound (1, as a taken port); each names the entry, and nothing stays listening.
TEST(ListenAddresses, ListThatCannotBeServedStopsTheStart) {
  struct Case {
    const char* setting;
    int status;
    std::string message;  // how standard error begins
    bool needs_ipv6 = false;
  };
  const std::string malformed = "QUORVAN_LISTEN_ADDRESSES: \"";
  const Case cases[] = {
      {"localhost", 78, malformed + "localhost\" is no address to listen on: it is no IP address"},
      {"127.0.0.1 [::1]", 78, malformed + "[::1]\" is no address to listen on: it is in brackets"},
      {"127.0.0.1:9999", 78, malformed + "127.0.0.1:9999\" is no address to listen on: it has a"},
      {"192.0.2.1", 1,
       "Cannot listen on TCP port 9999 at 192.0.2.1: Cannot assign requested address"},
      // The first is bound, the second is not: the start fails, and the first is let go.
      {"127.0.0.1 2001:db8::1", 1,
       "Cannot listen on TCP port 9999 at [2001:db8::1]: Cannot assign requested address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    if (c.needs_ipv6 && !Ipv6LoopbackAvailable()) continue;
    ServiceProcess service;
    service.AddEnvironment(std::string("QUORVAN_LISTEN_ADDRESSES=") + c.setting);
    if (c.status == 78) {
      EXPECT_EQ(service.Run({"--check"}), 78);
      EXPECT_EQ(service.Stderr().rfind("quorvanCert: " + c.message, 0), 0u) << service.Stderr();
    }
    EXPECT_EQ(service.Run({}), c.status);
    EXPECT_EQ(service.Stderr().rfind("Service failed on start: " + c.message, 0), 0u)
        << service.Stderr();
    EXPECT_EQ(ListeningAddresses(kPort), std::vector<std::string>{});
    EXPECT_EQ(ListDir(service.app_dir()), std::vector<std::string>{"quorvanCert"});
  }
}

// Unset or blank: every local address, as without the setting, and the start line as ever.
TEST(ListenAddresses, BlankListListensOnEveryAddress) {
  ServiceProcess service;
  service.AddEnvironment("QUORVAN_LISTEN_ADDRESSES= \t ");
  ASSERT_TRUE(service.Start()) << service.Stderr();
  EXPECT_EQ(service.Stderr().rfind("Serving on TCP port 9999 with the ", 0), 0u)
      << service.Stderr();
  std::vector<std::string> every{"0.0.0.0"};
  if (Ipv6LoopbackAvailable()) every.emplace_back("::");
  EXPECT_EQ(ListeningAddresses(kPort), every);
  EXPECT_EQ(CallAt("127.0.0.2").answer, CommandAnswer("INSTALLED"));
  service.Kill();
}

}  // namespace
}  // namespace e2e
