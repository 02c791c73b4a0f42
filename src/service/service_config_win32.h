#pragma once

// The settings that the Windows service host hands the Service Control Manager beside the
// service's definition (ChangeServiceConfig2W), and the check of the running service's token
// that goes with them. Separate from host_win32.cpp so that a test can see what is handed over
// without a real manager behind it.

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "service/service.h"

namespace service {

// One ChangeServiceConfig2W call: the information level (SERVICE_CONFIG_...) and the structure
// for it, valid only during the call. Returns 0 or the system's error.
using ChangeServiceConfig = std::function<DWORD(DWORD level, void* info)>;

// Hands `change` what `definition` asks for, one call per level, in this order: the description
// (SERVICE_CONFIG_DESCRIPTION), the restart actions (SERVICE_CONFIG_FAILURE_ACTIONS), the flag
// that makes a stop with an error count as a failure (SERVICE_CONFIG_FAILURE_ACTIONS_FLAG), the
// required privileges (SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO) and the service SID
// (SERVICE_CONFIG_SERVICE_SID_INFO). A setting the definition leaves at its default is not
// handed over. Every call is made, whatever the ones before returned; the result holds one
// warning per refused call, naming the setting and the system's error.
std::vector<std::string> ConfigureService(const ServiceDefinition& definition,
                                          const ChangeServiceConfig& change);

// The names of the privileges in `token` that are not among `required`, in the token's order.
// Returns false with the system's error in *error when the token cannot be read.
bool UnaskedPrivileges(HANDLE token, const std::vector<std::string>& required,
                       std::vector<std::string>* unasked, DWORD* error);

}  // namespace service
