#include "net/loop_count.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The number of event loops from what the process is allowed of the CPUs and from the
// environment, without reading the system: the inputs are written into each case.

namespace {

struct LoopCountCase {
  const char* what;
  unsigned requested;               // HttpServer::thread_count
  const char* from_environment;     // QUORVAN_EVENT_LOOPS, or nullptr for unset
  unsigned cpus;                    // in the affinity mask
  std::vector<std::string> quotas;  // cpu.max texts, own group first
  unsigned expected;
};

class LoopCountTest : public ::testing::TestWithParam<LoopCountCase> {};

TEST_P(LoopCountTest, Counts) {
  const LoopCountCase& c = GetParam();
  const platform::CpuAllowance allowance{c.cpus, c.quotas};
  EXPECT_EQ(net::LoopCount(c.requested, c.from_environment, allowance), c.expected) << c.what;
}

const LoopCountCase kCases[] = {
    {"one CPU", 0, nullptr, 1, {}, 1},
    {"two CPUs", 0, nullptr, 2, {}, 2},
    {"three CPUs", 0, nullptr, 3, {}, 3},
    {"capped on a large machine", 0, nullptr, 64, {}, net::kMaxDefaultLoops},
    {"an affinity mask of none counts as one", 0, nullptr, 0, {}, 1},
    {"no quota", 0, nullptr, 8, {"max 100000\n"}, 4},
    {"a quota of one CPU", 0, nullptr, 8, {"100000 100000\n"}, 1},
    {"a quota of 1.5 CPUs rounds up", 0, nullptr, 8, {"150000 100000\n"}, 2},
    {"a quota below one CPU is one loop", 0, nullptr, 8, {"20000 100000\n"}, 1},
    {"a quota above the CPUs leaves the CPUs", 0, nullptr, 2, {"400000 100000\n"}, 2},
    {"a quota of another period", 0, nullptr, 8, {"30000 10000\n"}, 3},
    {"a quota above the cap leaves the cap", 0, nullptr, 16, {"1600000 100000\n"}, 4},
    {"the tightest of the groups above",
     0,
     nullptr,
     8,
     {"max 100000\n", "300000 100000\n", "200000 100000\n"},
     2},
    {"an unreadable quota is none", 0, nullptr, 3, {"lots\n", "", "100000", "0 100000"}, 3},
    {"the environment overrides the CPUs", 0, "3", 1, {"100000 100000\n"}, 3},
    {"the environment's most", 0, "64", 2, {}, 64},
    {"an empty environment variable is the default", 0, "", 2, {}, 2},
    {"a malformed one too (the start refuses it before)", 0, "two", 2, {}, 2},
    {"the server's own setting comes first", 5, "3", 2, {}, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, LoopCountTest, ::testing::ValuesIn(kCases));

}  // namespace
