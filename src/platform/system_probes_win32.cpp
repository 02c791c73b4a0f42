// The helpdesk report's probes on Windows. Each only asks: the TCP tables, the service manager
// with query rights, opens that are closed at once, the registry's policy keys read in its
// 64-bit view. Texts reach the caller in the system's code page, as every text of the program.

// Winsock first, as its header asks; the IP helper needs both before it.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <iphlpapi.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "platform/system_probes.h"

namespace platform {
namespace {

// ---- Port listeners ----

// The extended TCP table of `family` (AF_INET, AF_INET6) with each listener's owner, read again
// while it grows between the size query and the read.
DWORD ReadListenerTable(ULONG family, std::vector<char>* table) {
  DWORD bytes = 0;
  DWORD result =
      ::GetExtendedTcpTable(nullptr, &bytes, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  for (int tries = 0; result == ERROR_INSUFFICIENT_BUFFER && tries < 8; ++tries) {
    table->assign(bytes + 4096, 0);  // room for a few more rows that may appear meanwhile
    bytes = static_cast<DWORD>(table->size());
    result = ::GetExtendedTcpTable(table->data(), &bytes, FALSE, family,
                                   TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  return result;
}

std::string AddressText(int family, const void* address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(family, const_cast<void*>(address), text, sizeof text) == nullptr) return {};
  return text;
}

// The program of process `pid`, a full path; empty where the process cannot be looked into.
std::string ProgramOfProcess(DWORD pid) {
  // The kernel itself: HTTP.sys and other drivers listen on its behalf. It has no program file;
  // Task Manager and netstat name it "System".
  if (pid == 4) return "System";
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return {};
  std::wstring path(32768, L'\0');  // the longest path there is
  DWORD size = static_cast<DWORD>(path.size());
  const BOOL ok = ::QueryFullProcessImageNameW(process, 0, path.data(), &size);
  ::CloseHandle(process);
  if (!ok) return {};
  path.resize(size);
  return FromWide(path);
}

PortListener Listener(int family, const void* address, DWORD pid) {
  return PortListener{AddressText(family, address), pid, pid != 0 ? ProgramOfProcess(pid) : ""};
}

uint16_t PortOfRow(DWORD local_port) {
  return ::ntohs(static_cast<u_short>(local_port & 0xFFFF));  // network order, low 16 bits
}

DWORD AddIpv4Listeners(uint16_t port, std::vector<PortListener>* listeners) {
  std::vector<char> buffer;
  const DWORD result = ReadListenerTable(AF_INET, &buffer);
  if (result != NO_ERROR) return result;
  if (buffer.size() < sizeof(DWORD)) return NO_ERROR;  // no table at all: no rows
  const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCPROW_OWNER_PID& row = table->table[i];
    if (PortOfRow(row.dwLocalPort) != port) continue;
    in_addr address{};
    address.S_un.S_addr = row.dwLocalAddr;
    listeners->push_back(Listener(AF_INET, &address, row.dwOwningPid));
  }
  return NO_ERROR;
}

DWORD AddIpv6Listeners(uint16_t port, std::vector<PortListener>* listeners) {
  std::vector<char> buffer;
  const DWORD result = ReadListenerTable(AF_INET6, &buffer);
  // A system without IPv6 has no table of it, and no IPv6 listener.
  if (result == ERROR_NOT_SUPPORTED || result == ERROR_INVALID_PARAMETER) return NO_ERROR;
  if (result != NO_ERROR) return result;
  if (buffer.size() < sizeof(DWORD)) return NO_ERROR;  // no table at all: no rows
  const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
  for (DWORD i = 0; i < table->dwNumEntries; ++i) {
    const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
    if (PortOfRow(row.dwLocalPort) != port) continue;
    listeners->push_back(Listener(AF_INET6, row.ucLocalAddr, row.dwOwningPid));
  }
  return NO_ERROR;
}

// ---- The service manager ----

struct ServiceHandle {
  SC_HANDLE handle = nullptr;
  ~ServiceHandle() {
    if (handle != nullptr) ::CloseServiceHandle(handle);
  }
};

const char* StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "stopped";
    case SERVICE_START_PENDING:
      return "starting";
    case SERVICE_STOP_PENDING:
      return "stopping";
    case SERVICE_RUNNING:
      return "running";
    case SERVICE_CONTINUE_PENDING:
      return "continuing";
    case SERVICE_PAUSE_PENDING:
      return "pausing";
    case SERVICE_PAUSED:
      return "paused";
  }
  return "unknown";
}

using Facts = std::vector<std::pair<std::string, std::string>>;

void AddStatus(SC_HANDLE service, Facts* facts) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
    facts->emplace_back("state",
                        "not known: " + ErrorText(static_cast<ErrorCode>(::GetLastError())));
    return;
  }
  facts->emplace_back("state", StateName(status.dwCurrentState));
  if (status.dwProcessId != 0) facts->emplace_back("main pid", std::to_string(status.dwProcessId));
  // How its last run ended: 1066 says the service gave a code of its own.
  if (status.dwCurrentState == SERVICE_STOPPED && status.dwWin32ExitCode != 0) {
    std::string exit = std::to_string(status.dwWin32ExitCode);
    if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR) {
      exit += " (the service's own code " + std::to_string(status.dwServiceSpecificExitCode) + ")";
    }
    facts->emplace_back("last exit code", exit);
  }
}

// What QueryServiceConfig2W gives for `level`, in a buffer of the size it asks for.
DWORD QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>* buffer) {
  DWORD needed = 0;
  if (::QueryServiceConfig2W(service, level, nullptr, 0, &needed)) return 0;
  DWORD error = ::GetLastError();
  if (error != ERROR_INSUFFICIENT_BUFFER) return error;
  buffer->assign(needed, 0);
  if (::QueryServiceConfig2W(service, level, buffer->data(), needed, &needed)) return 0;
  return ::GetLastError();
}

bool DelayedStart(SC_HANDLE service) {
  std::vector<BYTE> buffer;
  if (QueryConfig2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &buffer) != 0) return false;
  return reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())
             ->fDelayedAutostart != FALSE;
}

std::string StartTypeName(SC_HANDLE service, DWORD start_type) {
  switch (start_type) {
    case SERVICE_AUTO_START:
      return DelayedStart(service) ? "automatic (delayed start)" : "automatic";
    case SERVICE_DEMAND_START:
      return "manual";
    case SERVICE_DISABLED:
      return "disabled";
    case SERVICE_BOOT_START:
      return "boot";
    case SERVICE_SYSTEM_START:
      return "system";
  }
  return "unknown (" + std::to_string(start_type) + ")";
}

void AddConfig(SC_HANDLE service, Facts* facts) {
  DWORD needed = 0;
  ::QueryServiceConfigW(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW)));
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  if (!::QueryServiceConfigW(service, config, static_cast<DWORD>(buffer.size()), &needed)) {
    facts->emplace_back("start type",
                        "not known: " + ErrorText(static_cast<ErrorCode>(::GetLastError())));
    return;
  }
  facts->emplace_back("start type", StartTypeName(service, config->dwStartType));
  if (config->lpBinaryPathName != nullptr) {
    facts->emplace_back("command line", FromWide(config->lpBinaryPathName));
  }
  if (config->lpServiceStartName != nullptr) {
    facts->emplace_back("account", FromWide(config->lpServiceStartName));
  }
}

std::string ActionName(SC_ACTION_TYPE type) {
  switch (type) {
    case SC_ACTION_NONE:
      return "take no action";
    case SC_ACTION_RESTART:
      return "restart the service";
    case SC_ACTION_REBOOT:
      return "restart the computer";
    case SC_ACTION_RUN_COMMAND:
      return "run a program";
  }
  return "action " + std::to_string(static_cast<int>(type));
}

std::string Seconds(DWORD seconds) {
  if (seconds == INFINITE) return "never";
  return std::to_string(seconds) + " s";
}

// The recovery settings, as the service's Recovery tab shows them: what each failure in a row
// makes the manager do and after how long, and after how long without a failure the count
// starts again.
void AddRecovery(SC_HANDLE service, Facts* facts) {
  std::vector<BYTE> buffer;
  const DWORD error = QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &buffer);
  if (error != 0) {
    facts->emplace_back("recovery", "not known: " + ErrorText(static_cast<ErrorCode>(error)));
    return;
  }
  const auto* actions = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buffer.data());
  std::string list;
  for (DWORD i = 0; i < actions->cActions; ++i) {
    const SC_ACTION& action = actions->lpsaActions[i];
    if (!list.empty()) list += "; ";
    list += std::to_string(i + 1) + ". failure: " + ActionName(action.Type);
    if (action.Type != SC_ACTION_NONE) list += " after " + std::to_string(action.Delay) + " ms";
  }
  facts->emplace_back("recovery", list.empty() ? "none" : list);
  facts->emplace_back("failure count reset after", Seconds(actions->dwResetPeriod));

  std::vector<BYTE> flag_buffer;
  if (QueryConfig2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag_buffer) == 0) {
    const auto* flag = reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag_buffer.data());
    facts->emplace_back("recovery also after a stop with an error",
                        flag->fFailureActionsOnNonCrashFailures ? "yes" : "no");
  }
}

// ---- Files ----

// Whether this process may create a file in `folder`: the folder opened asking for that right
// alone (the system checks it against the folder's permissions) and closed at once.
bool MayCreateIn(const std::wstring& folder) {
  HANDLE handle = ::CreateFileW(folder.c_str(), FILE_ADD_FILE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(handle);
  return true;
}

// Opens `path` asking for `access` alone, sharing everything so that no other program's open
// fails meanwhile, and closes it at once: nothing is read, written or changed.
DWORD TryOpen(const std::wstring& path, DWORD access) {
  HANDLE handle =
      ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  ::CloseHandle(handle);
  return 0;
}

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// ---- Browser policies ----

constexpr const wchar_t* kPoliciesKey = L"SOFTWARE\\Policies\\";

struct RegistryKey {
  HKEY handle = nullptr;
  ~RegistryKey() {
    if (handle != nullptr) ::RegCloseKey(handle);
  }
};

LSTATUS OpenKey(HKEY parent, const std::wstring& name, RegistryKey* key) {
  return ::RegOpenKeyExW(parent, name.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key->handle);
}

// A string value of `key` (REG_SZ, or REG_EXPAND_SZ, which the call expands and then takes as a
// REG_SZ; asking for REG_EXPAND_SZ itself would refuse to expand); an empty name reads the
// default value.
LSTATUS ReadString(HKEY key, const std::wstring& name, std::wstring* value) {
  const DWORD kinds = RRF_RT_REG_SZ;
  DWORD bytes = 0;
  LSTATUS status = ::RegGetValueW(key, nullptr, name.c_str(), kinds, nullptr, nullptr, &bytes);
  // Read again while it grows, since the administrator may be changing it right now.
  for (int tries = 0; (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && tries < 8;
       ++tries) {
    value->assign(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value->size() * sizeof(wchar_t));
    status = ::RegGetValueW(key, nullptr, name.c_str(), kinds, nullptr, value->data(), &bytes);
    if (status == ERROR_SUCCESS) {
      value->resize(wcsnlen(value->c_str(), value->size()));
      break;
    }
  }
  return status;
}

// The names of every value of `key`.
std::vector<std::wstring> ValueNames(HKEY key) {
  std::vector<std::wstring> names;
  for (DWORD i = 0;; ++i) {
    std::wstring name(16384, L'\0');  // the longest value name there is
    DWORD length = static_cast<DWORD>(name.size());
    const LSTATUS status =
        ::RegEnumValueW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) break;
    name.resize(length);
    names.push_back(std::move(name));
  }
  return names;
}

// A list policy as the vendors' templates write it: the key `name` beneath `parent`, one string
// value per entry, named 1, 2, ... in a row. Absent: false. A value that cannot be read, and any
// value beside that row (the browsers read the row and may skip the rest), is named in *error.
bool ReadListPolicy(HKEY parent, const std::wstring& name, std::vector<std::string>* entries,
                    std::string* error) {
  RegistryKey key;
  if (OpenKey(parent, name, &key) != ERROR_SUCCESS) return false;
  std::vector<std::wstring> names = ValueNames(key.handle);
  auto note = [&](const std::string& text) {
    if (!error->empty()) *error += ' ';
    *error += text;
  };
  for (size_t number = 1;; ++number) {
    const auto found = std::find(names.begin(), names.end(), std::to_wstring(number));
    if (found == names.end()) break;
    std::wstring value;
    const LSTATUS status = ReadString(key.handle, *found, &value);
    if (status == ERROR_SUCCESS) {
      entries->push_back(FromWide(value));
    } else {
      note("The value " + std::to_string(number) + " of " + FromWide(name) +
           " cannot be read: " + ErrorText(static_cast<ErrorCode>(status)));
    }
    names.erase(found);
  }
  for (const std::wstring& other : names) {
    note("The value \"" + FromWide(other) + "\" of " + FromWide(name) +
         " is not in the row 1, 2, ...: a browser may skip it.");
  }
  return true;
}

// The Chromium family's policies that decide whether a site may reach this PC.
constexpr const wchar_t* kChromiumLists[] = {
    L"LoopbackNetworkAllowedForUrls",    L"LoopbackNetworkBlockedForUrls",
    L"LocalNetworkAccessAllowedForUrls", L"LocalNetworkAccessBlockedForUrls",
    L"LocalNetworkAllowedForUrls",       L"LocalNetworkBlockedForUrls",
};

// The switches that Firefox's template (firefox.admx) writes beside SkipDomains, each a DWORD.
constexpr const wchar_t* kFirefoxSwitches[] = {L"Enabled", L"BlockTrackers", L"EnablePrompting",
                                               L"Locked"};

std::string Where(const std::wstring& vendor_key) {
  return "HKLM\\" + FromWide(kPoliciesKey + vendor_key);
}

void AddChromiumPolicies(const char* browser, const std::wstring& vendor_key,
                         std::vector<PolicySource>* sources) {
  RegistryKey key;
  if (OpenKey(HKEY_LOCAL_MACHINE, kPoliciesKey + vendor_key, &key) != ERROR_SUCCESS) return;
  PolicySource source{browser, Where(vendor_key), {}, {}, {}};
  for (const wchar_t* policy : kChromiumLists) {
    std::vector<std::string> entries;
    if (ReadListPolicy(key.handle, policy, &entries, &source.error)) {
      source.lists.emplace_back(FromWide(policy), std::move(entries));
    }
  }
  sources->push_back(std::move(source));
}

// Firefox's LocalNetworkAccess policy in the registry: SkipDomains as a list, each switch as a
// list of one entry, "true" or "false", as policies.json spells it.
void AddFirefoxRegistryPolicies(std::vector<PolicySource>* sources) {
  const std::wstring vendor_key = L"Mozilla\\Firefox";
  RegistryKey firefox;
  if (OpenKey(HKEY_LOCAL_MACHINE, kPoliciesKey + vendor_key, &firefox) != ERROR_SUCCESS) return;
  PolicySource source{"Firefox", Where(vendor_key), {}, {}, {}};
  RegistryKey access;
  if (OpenKey(firefox.handle, L"LocalNetworkAccess", &access) == ERROR_SUCCESS) {
    for (const wchar_t* name : kFirefoxSwitches) {
      DWORD value = 0;
      DWORD bytes = sizeof value;
      if (::RegGetValueW(access.handle, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &bytes) ==
          ERROR_SUCCESS) {
        source.lists.push_back(
            {"LocalNetworkAccess." + FromWide(name), {value != 0 ? "true" : "false"}});
      }
    }
    std::vector<std::string> domains;
    if (ReadListPolicy(access.handle, L"SkipDomains", &domains, &source.error)) {
      source.lists.emplace_back("LocalNetworkAccess.SkipDomains", std::move(domains));
    }
  }
  sources->push_back(std::move(source));
}

std::wstring Environment(const wchar_t* name) {
  std::wstring value(32767, L'\0');
  const DWORD length =
      ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

std::wstring FolderOf(const std::wstring& file) {
  const size_t slash = file.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash);
}

// Where Firefox is installed: its usual folders, and the folder of the firefox.exe that its
// installer registered for the Run box (App Paths), where that entry exists.
std::vector<std::wstring> FirefoxFolders() {
  std::vector<std::wstring> folders;
  for (const wchar_t* variable : {L"ProgramW6432", L"ProgramFiles", L"ProgramFiles(x86)"}) {
    const std::wstring programs = Environment(variable);
    if (!programs.empty()) folders.push_back(programs + L"\\Mozilla Firefox");
  }
  RegistryKey app_path;
  std::wstring registered;
  if (OpenKey(HKEY_LOCAL_MACHINE,
              L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\firefox.exe",
              &app_path) == ERROR_SUCCESS &&
      ReadString(app_path.handle, L"", &registered) == ERROR_SUCCESS) {
    registered.erase(std::remove(registered.begin(), registered.end(), L'"'), registered.end());
    if (!FolderOf(registered).empty()) folders.push_back(FolderOf(registered));
  }
  // The same folder spelt twice (ProgramW6432 and ProgramFiles, other case) is read once.
  auto folded = [](std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), towlower);
    while (!text.empty() && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
    return text;
  };
  std::vector<std::wstring> unique;
  std::vector<std::wstring> seen;
  for (const std::wstring& folder : folders) {
    if (std::find(seen.begin(), seen.end(), folded(folder)) != seen.end()) continue;
    seen.push_back(folded(folder));
    unique.push_back(folder);
  }
  return unique;
}

constexpr DWORD kMaxPolicyFileBytes = 1 << 20;  // far beyond any policies.json

// The whole of a small file, or the reason it cannot be read.
DWORD ReadSmallFile(const std::wstring& path, std::string* content) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ::GetLastError();
  LARGE_INTEGER size{};
  DWORD error = 0;
  if (!::GetFileSizeEx(file, &size)) {
    error = ::GetLastError();
  } else if (size.QuadPart > kMaxPolicyFileBytes) {
    error = ERROR_FILE_TOO_LARGE;
  } else {
    content->assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (!::ReadFile(file, content->data(), static_cast<DWORD>(content->size()), &read, nullptr)) {
      error = ::GetLastError();
    }
    content->resize(read);
  }
  ::CloseHandle(file);
  return error;
}

void AddFirefoxPolicyFiles(std::vector<PolicySource>* sources) {
  for (const std::wstring& folder : FirefoxFolders()) {
    const std::wstring path = folder + L"\\distribution\\policies.json";
    std::string json;
    const DWORD error = ReadSmallFile(path, &json);
    if (IsMissing(error)) continue;
    PolicySource source{"Firefox", FromWide(path), {}, {}, {}};
    if (error != 0) {
      source.error = "The file cannot be read: " + ErrorText(static_cast<ErrorCode>(error));
    } else {
      source.json = std::move(json);
    }
    sources->push_back(std::move(source));
  }
}

}  // namespace

common::Status ListPortListeners(uint16_t port, std::vector<PortListener>* listeners) {
  listeners->clear();
  // For the addresses' texts (inet_ntop), whether or not the caller has started Winsock.
  WSADATA winsock;
  const bool started = ::WSAStartup(MAKEWORD(2, 2), &winsock) == 0;
  DWORD error = AddIpv4Listeners(port, listeners);
  if (error == NO_ERROR) error = AddIpv6Listeners(port, listeners);
  if (started) ::WSACleanup();
  if (error != NO_ERROR) {
    return ErrorStatus("The system's table of TCP listeners cannot be read:",
                       static_cast<ErrorCode>(error));
  }
  return common::Status::OK();
}

ServiceView DescribeService(const std::string& service_name) {
  ServiceView view;
  ServiceHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (manager.handle == nullptr) {
    view.error = "The service manager cannot be asked: " +
                 ErrorText(static_cast<ErrorCode>(::GetLastError()));
    return view;
  }
  ServiceHandle service{::OpenServiceW(manager.handle, Widen(service_name).c_str(),
                                       SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG)};
  if (service.handle == nullptr) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SERVICE_DOES_NOT_EXIST) {
      view.error = "The service manager cannot be asked about the service: " +
                   ErrorText(static_cast<ErrorCode>(error));
    }
    return view;
  }
  view.registered = true;
  AddStatus(service.handle, &view.facts);
  AddConfig(service.handle, &view.facts);
  AddRecovery(service.handle, &view.facts);
  return view;
}

FileAccess ProbeFileAccess(const std::string& path) {
  FileAccess access;
  const std::wstring wide = WidePath(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (IsMissing(error)) {
      access.writable = error == ERROR_FILE_NOT_FOUND && MayCreateIn(FolderOf(wide));
      return access;
    }
    access.exists = true;  // something is there that this process may not even look at
    access.error = static_cast<ErrorCode>(error);
    return access;
  }
  access.exists = true;
  const DWORD read_error = TryOpen(wide, GENERIC_READ);
  const DWORD write_error = TryOpen(wide, GENERIC_WRITE);
  access.readable = read_error == 0;
  // The read-only attribute refuses every write and every replace, an administrator's too
  // (Wine, run by root, lets the open through, though not the replace).
  access.writable = write_error == 0 && (attributes & FILE_ATTRIBUTE_READONLY) == 0;
  // A holder that shares nothing keeps the answer from us: that is no want of rights.
  if (read_error == ERROR_SHARING_VIOLATION || write_error == ERROR_SHARING_VIOLATION) {
    access.error = ERROR_SHARING_VIOLATION;
  }
  return access;
}

std::vector<PolicySource> FindBrowserPolicies() {
  std::vector<PolicySource> sources;
  AddChromiumPolicies("Chromium", L"Chromium", &sources);
  AddChromiumPolicies("Google Chrome", L"Google\\Chrome", &sources);
  AddChromiumPolicies("Microsoft Edge", L"Microsoft\\Edge", &sources);
  AddFirefoxRegistryPolicies(&sources);
  AddFirefoxPolicyFiles(&sources);
  return sources;
}

}  // namespace platform
