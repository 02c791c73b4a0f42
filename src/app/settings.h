#pragma once

// The administrator's settings of the service. Each is read from its environment variable when
// that holds something other than blanks (a program run by hand, a systemd drop-in), else from
// the service's parameter where the system keeps such settings (Windows' registry, see
// platform::ReadServiceParameter). A setting that cannot be read or is malformed is an error that
// names it and says why: a setting must not be ignored unnoticed.

#include <string>
#include <vector>

#include "app/origin_policy.h"
#include "common/status.h"

namespace app {

// One setting's text and where it came from, for messages that name it.
struct SettingText {
  std::string text;    // "" when the setting is not set anywhere
  std::string source;  // the environment variable's name, or the service parameter's
};

// The setting held by `variable` or, failing that, by the parameter `parameter` of the service
// `service_name`.
common::Status ReadSetting(const std::string& service_name, const char* variable,
                           const char* parameter, SettingText* setting);

// The list of allowed origins: QUORVAN_ALLOWED_ORIGINS, or the parameter AllowedOrigins.
common::Status ReadAllowedOrigins(const std::string& service_name, OriginPolicy* policy);

// The addresses to listen on: QUORVAN_LISTEN_ADDRESSES, or the parameter ListenAddresses (see
// app/listen_addresses.h); empty for every local address.
common::Status ReadListenAddresses(const std::string& service_name,
                                   std::vector<std::string>* addresses);

// The line the service logs at its start when a list is in force.
std::string ServedOriginsEntry(const OriginPolicy& policy);

}  // namespace app
