// svcconfig: what the Windows service host hands the Service Control Manager beside the service's
// definition, for the Wine end-to-end tests (Wine's manager refuses most of it, so the test reads
// it here, at the call).
//
//   svcconfig settings     prints each ChangeServiceConfig2W call that /install makes, one line
//                          per call, as the structure handed over says it (see Print below)
//   svcconfig privileges   prints the privileges that the service would report as not asked
//                          for: in this process's token ("process: A, B"), then in a copy
//                          of that token without them ("restricted: ...")
//
// Exits 0; on failure prints what failed and the GetLastError code on stderr and exits 1. Wrong
// usage exits 2.

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "quorvanCertU.h"
#include "service/service_config_win32.h"

namespace {

std::string Utf8(const wchar_t* text) {
  if (text == nullptr) return "(none)";
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8.data(), size, nullptr, nullptr);
  utf8.resize(utf8.size() - 1);
  return utf8;
}

// One line per call: the level's name, then what the structure holds.
DWORD Print(DWORD level, void* info) {
  std::string line;
  switch (level) {
    case SERVICE_CONFIG_DESCRIPTION:
      line = "description: " + Utf8(static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription);
      break;
    case SERVICE_CONFIG_FAILURE_ACTIONS: {
      const auto* actions = static_cast<SERVICE_FAILURE_ACTIONSW*>(info);
      line = "failure actions: reset " + std::to_string(actions->dwResetPeriod) +
             " s, reboot message " + Utf8(actions->lpRebootMsg) + ", command " +
             Utf8(actions->lpCommand) + ", actions";
      for (DWORD i = 0; i < actions->cActions; ++i) {
        const SC_ACTION& action = actions->lpsaActions[i];
        line +=
            action.Type == SC_ACTION_RESTART ? " restart" : " type " + std::to_string(action.Type);
        line += " after " + std::to_string(action.Delay) + " ms";
        if (i + 1 < actions->cActions) line += ",";
      }
      break;
    }
    case SERVICE_CONFIG_FAILURE_ACTIONS_FLAG:
      line =
          "failure actions flag: " +
          std::to_string(
              static_cast<SERVICE_FAILURE_ACTIONS_FLAG*>(info)->fFailureActionsOnNonCrashFailures);
      break;
    case SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO: {
      line = "required privileges:";
      const wchar_t* name =
          static_cast<SERVICE_REQUIRED_PRIVILEGES_INFOW*>(info)->pmszRequiredPrivileges;
      for (; *name != L'\0'; name += std::wcslen(name) + 1) line += " " + Utf8(name);
      break;
    }
    case SERVICE_CONFIG_SERVICE_SID_INFO: {
      const DWORD type = static_cast<SERVICE_SID_INFO*>(info)->dwServiceSidType;
      line = "service SID: " + std::string(type == SERVICE_SID_TYPE_UNRESTRICTED ? "unrestricted"
                                           : type == SERVICE_SID_TYPE_RESTRICTED ? "restricted"
                                           : type == SERVICE_SID_TYPE_NONE       ? "none"
                                                                                 : "other");
      break;
    }
    default:
      line = "level " + std::to_string(level);
  }
  std::printf("%s\n", line.c_str());
  return 0;
}

int Failed(const char* what, DWORD code) {
  std::fprintf(stderr, "%s: %lu\n", what, code);
  return 1;
}

int Settings() {
  TquorvanCertification service;
  std::vector<std::string> warnings = service::ConfigureService(service.Definition(), Print);
  for (const std::string& warning : warnings) std::printf("warning: %s\n", warning.c_str());
  return 0;
}

std::string Join(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

int Privileges() {
  TquorvanCertification service;
  const std::vector<std::string>& required = service.Definition().RequiredPrivileges;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY,
                        &token)) {
    return Failed("OpenProcessToken", GetLastError());
  }
  std::vector<std::string> unasked;
  DWORD error = 0;
  if (!service::UnaskedPrivileges(token, required, &unasked, &error)) {
    return Failed("reading the process token", error);
  }
  std::printf("process: %s\n", Join(unasked).c_str());
  // Every privilege but the one asked for deleted (Wine ignores DISABLE_MAX_PRIVILEGE, so they
  // are named), as the service manager leaves the service's token.
  std::vector<LUID_AND_ATTRIBUTES> deleted;
  for (const std::string& name : unasked) {
    LUID_AND_ATTRIBUTES privilege{};
    if (!LookupPrivilegeValueA(nullptr, name.c_str(), &privilege.Luid)) {
      return Failed(("LookupPrivilegeValue " + name).c_str(), GetLastError());
    }
    deleted.push_back(privilege);
  }
  HANDLE restricted = nullptr;
  if (!CreateRestrictedToken(token, 0, 0, nullptr, static_cast<DWORD>(deleted.size()),
                             deleted.data(), 0, nullptr, &restricted)) {
    return Failed("CreateRestrictedToken", GetLastError());
  }
  if (!service::UnaskedPrivileges(restricted, required, &unasked, &error)) {
    return Failed("reading the restricted token", error);
  }
  std::printf("restricted: %s\n", Join(unasked).c_str());
  CloseHandle(restricted);
  CloseHandle(token);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "settings") == 0) return Settings();
  if (argc == 2 && std::strcmp(argv[1], "privileges") == 0) return Privileges();
  std::fprintf(stderr, "usage: svcconfig settings | privileges\n");
  return 2;
}
