// The installer package's checks of what it is given, run by Windows Installer as immediate
// custom actions before the installation changes anything (packaging/windows/quorvanCert.wxs.in).
// A refusal names the property and what is wrong with it, in the installer's log (and in a
// message box when the installation shows its user interface), and ends the installation.
// The checks are the service's own: what passes here is what the service accepts at its start.

#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <string_view>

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

}  // namespace

// ALLOWEDORIGINS, the list of origins the installation is to write: a list the service would
// refuse at its start is refused here, before the older version (if any) is touched.
extern "C" __declspec(dllexport) UINT __stdcall CheckAllowedOrigins(MSIHANDLE install) {
  const std::string list = Utf8(Property(install, L"ALLOWEDORIGINS"));
  app::OriginPolicy policy;
  const common::Status parsed = app::OriginPolicy::Parse(list, "ALLOWEDORIGINS", &policy);
  if (parsed.ok()) return ERROR_SUCCESS;
  return Refuse(install,
                "The installation is refused, and nothing was changed: " + parsed.message());
}
