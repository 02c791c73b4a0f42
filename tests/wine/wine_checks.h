#pragma once

// What the Wine suites check a service by: its stored definition, its state through svcctl,
// and the endpoint's answers on port 9999.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <thread>

#include "wine_prefix.h"

namespace winetest {

inline constexpr uint16_t kPort = 9999;
inline constexpr const char* kService = "quorvanCertification";
// Where both suites put the program: the installer's folder, a path with a blank in it.
inline constexpr const char* kProgram = R"(C:\Program Files\quorvanCert\quorvanCert.exe)";
inline constexpr const char* kKeyFileName = "mirtasolvend.tbl";
// What svcctl prints (see Control): a service state, or the failure's error code.
inline constexpr const char* kStopped = "1";
inline constexpr const char* kRunning = "4";
inline constexpr const char* kPaused = "7";
inline constexpr const char* kNotRegistered = "error 1060";

// Polls `condition` every 100 ms until it holds (true) or `bound` has passed (false).
template <typename Condition>
bool WaitFor(Condition condition,
             std::chrono::milliseconds bound = std::chrono::milliseconds(15000)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string TrimEnd(std::string text);  // without trailing CR, LF and blanks
bool Contains(std::string_view text, std::string_view part);
std::string Describe(const Result& result);  // exit code and both streams, for a failure message

// The exact bytes the endpoint answers for a command (as in the Linux build's tests).
std::string CommandAnswer(std::string_view body);
// GET `target` on 127.0.0.1:9999: the whole answer, or "<no connection>". A connection the
// service does not close is a test failure.
std::string Get(std::string_view target);
std::string Body(const std::string& answer);  // what follows the blank line

// svcctl COMMAND SERVICE (QUORVAN_SVCCTL_BINARY) in `prefix`: what it printed (a state number),
// or "error <code>" when it failed ("error 1060": no such service).
std::string Control(WinePrefix& prefix, std::string_view command, std::string_view service);
// The service's stored definition, value by name, from `reg query` of its key (for instance
// ImagePath -> "\"C:\\...\\quorvanCert.exe\"", Start -> "0x2"). A missing key is a test failure.
std::map<std::string, std::string> StoredDefinition(WinePrefix& prefix, std::string_view service);

}  // namespace winetest
