#pragma once

// How many event loops a server runs: by default one per CPU the process may use, up to a few,
// so that a server given two cores uses both and one on a large machine stays a small helper
// beside the programs it serves. QUORVAN_EVENT_LOOPS overrides it (see CheckEventLoopSettings
// in loop_factory.h, which refuses a malformed value before a server starts).

#include <string_view>

#include "platform/platform.h"

namespace net {

// The most loops the default gives, however many CPUs there are.
inline constexpr unsigned kMaxDefaultLoops = 4;

// The quota of one cpu.max text in whole CPUs, rounded up (a quota of 1.5 CPUs keeps two busy
// at times; no more than kMaxDefaultLoops), or 0 for none: "max", or a text that is not one.
unsigned QuotaCpus(std::string_view cpu_max);

// The default: the allowed CPUs, lowered by the tightest quota, at most kMaxDefaultLoops, at
// least one.
unsigned DefaultLoopCount(const platform::CpuAllowance& allowance);

// The loops to run: `requested` if not 0, else `from_environment` (QUORVAN_EVENT_LOOPS; unset,
// empty or not a number counts as none), else the default of `allowance`.
unsigned LoopCount(unsigned requested, const char* from_environment,
                   const platform::CpuAllowance& allowance);

}  // namespace net
