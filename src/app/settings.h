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

// Whether the list only reports the callers it would refuse, serving them: the setting
// QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY, or the parameter AllowedOriginsReportOnly (a DWORD, read
// as its decimal text). "1": on; "0" or unset: off (blanks around either are ignored); anything
// else is malformed, an error that names the setting and quotes its value.
common::Status ReadOriginsReportOnly(const std::string& service_name, bool* report_only);

// The line the service logs at its start when a list is in force; `report_only` as read by
// ReadOriginsReportOnly.
std::string ServedOriginsEntry(const OriginPolicy& policy, bool report_only = false);

// The line on the origins served that the start and --check give without a list.
std::string EveryOriginEntry(bool report_only);

// The addresses to listen on: QUORVAN_LISTEN_ADDRESSES, or the parameter ListenAddresses (see
// app/listen_addresses.h); empty for every local address.
common::Status ReadListenAddresses(const std::string& service_name,
                                   std::vector<std::string>* addresses);

}  // namespace app
