// The advice that follows Windows' text when a listening socket cannot be bound: a denied bind
// points at the ranges Windows reserves and the command that lists them, a port in use at the
// report that names its holder, and any other error adds nothing.

#include "net/listen_advice.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct AdviceCase {
  const char* name;
  int error;
  bool names_reserved_ranges;
  bool names_the_report;
};

class WindowsListenAdviceTest : public testing::TestWithParam<AdviceCase> {};

TEST_P(WindowsListenAdviceTest, NamesWhereToLook) {
  const AdviceCase& c = GetParam();
  const std::string advice = net::WindowsListenAdvice(c.error);
  const bool ranges = advice.find("\"netsh interface ipv4 show excludedportrange protocol=tcp\"") !=
                      std::string::npos;
  const bool report = advice.find("\"quorvanCert /diagnose\"") != std::string::npos;
  EXPECT_EQ(ranges, c.names_reserved_ranges) << advice;
  EXPECT_EQ(report, c.names_the_report) << advice;
  if (!c.names_reserved_ranges && !c.names_the_report) {
    EXPECT_EQ(advice, "");
  } else {
    EXPECT_EQ(advice.back(), '.') << "a sentence of its own";
  }
}

// Windows' numbers as winsock2.h and winerror.h define them.
INSTANTIATE_TEST_SUITE_P(
    Errors, WindowsListenAdviceTest,
    testing::Values(
        // Denied: a reserved range, or a holder that asked for the port exclusively.
        AdviceCase{"AccessDenied", 10013, true, true},
        AdviceCase{"AddressInUse", 10048, false, true},
        AdviceCase{"AddressNotAvailable", 10049, false, false},
        AdviceCase{"NoBufferSpace", 10055, false, false},
        AdviceCase{"TooManySockets", 10024, false, false},
        // ERROR_ACCESS_DENIED of the file system is no socket's error.
        AdviceCase{"FileAccessDenied", 5, false, false}, AdviceCase{"None", 0, false, false},
        // Linux's EACCES and EADDRINUSE: numbers Windows does not give for a bind.
        AdviceCase{"LinuxAccessDenied", 13, false, false},
        AdviceCase{"LinuxAddressInUse", 98, false, false}),
    [](const testing::TestParamInfo<AdviceCase>& param) { return std::string(param.param.name); });

}  // namespace
