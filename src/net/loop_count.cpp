/*
 * Settles the number of event loops from three sources in falling rank: the caller's request, the
 * environment's text, and the CPU allowance cut down by its quotas. Both kinds of text pass
 * through one strict parser, and a text it rejects drops out, leaving the next source or the other
 * quotas to decide.
 */
#include "net/loop_count.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace net {
namespace {

// Whether all of `text` is a whole number, put into *value.
bool ParseWhole(std::string_view text, uint64_t* value) {
  if (text.empty()) return false;
  // from_chars stops at the first character that is no digit, so the end check refuses "4x"; a
  // sign, a leading blank or an overflow is refused too.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

unsigned QuotaCpus(std::string_view cpu_max) {
  while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) {
    cpu_max.remove_suffix(1);
  }
  const size_t blank = cpu_max.find(' ');
  if (blank == std::string_view::npos) return 0;
  uint64_t quota = 0;
  uint64_t period = 0;
  if (!ParseWhole(cpu_max.substr(0, blank), &quota) ||
      !ParseWhole(cpu_max.substr(blank + 1), &period) || quota == 0 || period == 0) {
    return 0;  // "max", or nothing this can read: no limit taken from it
  }
  // Rounds up without adding before the division, which could overflow: "150000 100000" gives 1 +
  // 1 = 2.
  const uint64_t cpus = quota / period + (quota % period != 0 ? 1 : 0);
  // Capped while still 64 bits wide, so that a huge quota cannot wrap to a small number.
  return static_cast<unsigned>(std::min<uint64_t>(cpus, kMaxDefaultLoops));
}

unsigned DefaultLoopCount(const platform::CpuAllowance& allowance) {
  unsigned count = std::min(allowance.cpus, kMaxDefaultLoops);
  for (const std::string& quota : allowance.quotas) {
    if (const unsigned limit = QuotaCpus(quota); limit != 0) count = std::min(count, limit);
  }
  return std::max(count, 1u);
}

unsigned LoopCount(unsigned requested, const char* from_environment,
                   const platform::CpuAllowance& allowance) {
  if (requested != 0) return requested;
  uint64_t wanted = 0;
  if (from_environment != nullptr && ParseWhole(from_environment, &wanted) && wanted != 0) {
    return static_cast<unsigned>(std::min<uint64_t>(wanted, 64));
  }
  return DefaultLoopCount(allowance);
}

}  // namespace net
