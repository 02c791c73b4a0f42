// The installer package's custom actions in code (packaging/windows/quorvanCert.wxs.in): the
// checks of what it is given, run as immediate actions before the installation changes anything,
// and the wait for the stopped service's program to end before its file is replaced or removed.
// A refusal names the property and what is wrong with it, in the installer's log (and in a
// message box when the installation shows its user interface), and ends the installation.
// The checks are the service's own: what passes here is what the service accepts at its start.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/listen_addresses.h"
#include "app/origin_policy.h"

namespace {

// The property `name` of the running installation; empty when it is not set.
std::wstring Property(MSIHANDLE install, const wchar_t* name) {
  wchar_t none[1] = L"";
  DWORD length = 0;
  if (::MsiGetPropertyW(install, name, none, &length) != ERROR_MORE_DATA) return L"";
  std::wstring value(length + 1, L'\0');  // the length without the terminator
  length = static_cast<DWORD>(value.size());
  if (::MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return L"";
  value.resize(length);
  return value;
}

// The service reads its settings as UTF-8 (see platform::ReadServiceParameter).
std::string Utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(size > 0 ? size : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size,
                        nullptr, nullptr);
  return utf8;
}

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), size);
  return wide;
}

// Ends the installation with `reason`: an error message, which Windows Installer logs and, with
// a user interface, shows. Its text is a record field, never formatted again, so brackets in what
// the administrator typed stay as they are.
UINT Refuse(MSIHANDLE install, const std::string& reason) {
  MSIHANDLE record = ::MsiCreateRecord(1);
  if (record != 0) {
    ::MsiRecordSetStringW(record, 0, L"[1]");
    ::MsiRecordSetStringW(record, 1, Wide(reason).c_str());
    ::MsiProcessMessage(install, static_cast<INSTALLMESSAGE>(INSTALLMESSAGE_ERROR | MB_OK), record);
    ::MsiCloseHandle(record);
  }
  return ERROR_INSTALL_FAILURE;
}

// Writes `text` to the installer's log.
void Log(MSIHANDLE install, const std::wstring& text) {
  MSIHANDLE record = ::MsiCreateRecord(1);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, L"[1]");
  ::MsiRecordSetStringW(record, 1, text.c_str());
  ::MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
  ::MsiCloseHandle(record);
}

// The processes (opened for waiting) whose program is the file `program`.
std::vector<HANDLE> ProcessesRunning(const std::wstring& program) {
  std::vector<HANDLE> running;
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return running;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (process == nullptr) continue;
    wchar_t image[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    if (::QueryFullProcessImageNameW(process, 0, image, &length) &&
        ::CompareStringOrdinal(image, static_cast<int>(length), program.c_str(),
                               static_cast<int>(program.size()), TRUE) == CSTR_EQUAL) {
      running.push_back(process);
    } else {
      ::CloseHandle(process);
    }
  }
  ::CloseHandle(snapshot);
  return running;
}

// A property the service would refuse at its start is refused before anything changes.
UINT RefuseUnless(MSIHANDLE install, const common::Status& parsed) {
  if (parsed.ok()) return ERROR_SUCCESS;
  return Refuse(install,
                "The installation is refused, and nothing was changed: " + parsed.message());
}

}  // namespace

// After StopServices, before the program's file is replaced or removed: waits until no process
// runs the program any more (CustomActionData: its full path), for at most as long as Windows
// Installer waits for a service to stop. A service reports itself stopped a moment before its
// process has ended (and Wine's msiexec may go on before even that): the file, still in use,
// would be left where it is, to be replaced or removed only at a restart of the machine. Never
// fails the installation: what is still running then is left to that fallback, with a line in
// the log.
extern "C" __declspec(dllexport) UINT __stdcall WaitForProgramToEnd(MSIHANDLE install) {
  const std::wstring program = Property(install, L"CustomActionData");
  if (program.empty()) return ERROR_SUCCESS;
  constexpr std::chrono::seconds kBound{30};
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  for (;;) {
    std::vector<HANDLE> running = ProcessesRunning(program);
    if (running.empty()) return ERROR_SUCCESS;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const DWORD wait = static_cast<DWORD>(std::max<long long>(left.count(), 0));
    const DWORD woken = ::WaitForSingleObject(running.front(), wait);
    for (HANDLE process : running) ::CloseHandle(process);
    if (woken != WAIT_OBJECT_0) {
      Log(install, L"The program " + program + L" still runs " + std::to_wstring(kBound.count()) +
                       L" s after its service was stopped: its file is replaced or removed at the "
                       L"next restart of the machine.");
      return ERROR_SUCCESS;
    }
  }
}

// ALLOWEDORIGINS, the list of origins the installation is to write: a list the service would
// refuse at its start is refused here, before the older version (if any) is touched.
extern "C" __declspec(dllexport) UINT __stdcall CheckAllowedOrigins(MSIHANDLE install) {
  const std::string list = Utf8(Property(install, L"ALLOWEDORIGINS"));
  app::OriginPolicy policy;
  const common::Status parsed = app::OriginPolicy::Parse(list, "ALLOWEDORIGINS", &policy);
  return RefuseUnless(install, parsed);
}

// ALLOWEDORIGINSREPORTONLY, whether the list only reports (1) or refuses (0): any other value the
// service would refuse at its start is refused here, before anything changes.
extern "C" __declspec(dllexport) UINT __stdcall CheckAllowedOriginsReportOnly(MSIHANDLE install) {
  const std::string value = Utf8(Property(install, L"ALLOWEDORIGINSREPORTONLY"));
  bool report_only = false;
  const common::Status parsed =
      app::ParseReportOnly(value, "ALLOWEDORIGINSREPORTONLY", &report_only);
  return RefuseUnless(install, parsed);
}

// LISTENADDRESSES, the addresses the installation is to write: a list the service would refuse at
// its start is refused here, before the older version (if any) is touched. Whether an address
// belongs to this PC is not judged: an address may be added to the PC later, and the service's
// start names one it cannot bind.
extern "C" __declspec(dllexport) UINT __stdcall CheckListenAddresses(MSIHANDLE install) {
  const std::string list = Utf8(Property(install, L"LISTENADDRESSES"));
  std::vector<std::string> addresses;
  const common::Status parsed = app::ParseListenAddresses(list, "LISTENADDRESSES", &addresses);
  return RefuseUnless(install, parsed);
}
