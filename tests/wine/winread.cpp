// winread: what Windows' own readers make of the installed program, for the Wine end-to-end
// tests, and one registry state that makes writing under it fail.
//
//   winread version FILE             prints FILE's version as its version resource states it:
//                                    the fixed file version "1.2.3.0", a blank and the
//                                    "ProductVersion" string
//   winread message SOURCE ID TEXT   formats event ID (decimal, or hexadecimal after "0x") with
//                                    the entry's one string TEXT as Event Viewer does: from the
//                                    message file that the registered event log source SOURCE
//                                    names (EventMessageFile, environment variables expanded)
//   winread volatile-key KEY         creates KEY under HKEY_LOCAL_MACHINE as a volatile key, under
//                                    which no lasting key can be created (prints nothing)
//
// Each prints its result unchanged on stdout (binary, so CR LF stays as the system wrote it) and
// exits 0; on failure it prints what failed and the GetLastError code on stderr and exits 1.
// Wrong usage exits 2.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Failed(const char* what, DWORD code) {
  std::fprintf(stderr, "%s: %lu\n", what, code);
  return 1;
}

void Print(const std::string& text) {
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

int Version(const char* file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) return Failed("GetFileVersionInfoSize", GetLastError());
  std::vector<char> info(size);
  if (!GetFileVersionInfoA(file, 0, size, info.data())) {
    return Failed("GetFileVersionInfo", GetLastError());
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) ||
      length < sizeof *fixed) {
    return Failed("VerQueryValue of the fixed version", GetLastError());
  }
  char* product = nullptr;
  if (!VerQueryValueA(info.data(), "\\StringFileInfo\\040904B0\\ProductVersion",
                      reinterpret_cast<void**>(&product), &length)) {
    return Failed("VerQueryValue of ProductVersion", GetLastError());
  }
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%u.%u.%u.%u ", HIWORD(fixed->dwFileVersionMS),
                LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
                LOWORD(fixed->dwFileVersionLS));
  Print(numbers + std::string(product));
  return 0;
}

// The source's EventMessageFile, expanded, or "" with GetLastError set. Wide, so that a message
// file in a folder that the code page cannot spell is found.
std::wstring MessageFile(const char* source) {
  const std::string key =
      std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\") + source;
  std::wstring wide_key(key.begin(), key.end());
  wchar_t value[MAX_PATH * 4];
  DWORD size = sizeof value;
  LSTATUS result =
      RegGetValueW(HKEY_LOCAL_MACHINE, wide_key.c_str(), L"EventMessageFile",
                   RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, value, &size);
  if (result != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(result));
    return L"";
  }
  wchar_t expanded[MAX_PATH * 4];
  if (ExpandEnvironmentStringsW(value, expanded, MAX_PATH * 4) == 0) return L"";
  return expanded;
}

int Message(const char* source, const char* id_text, const char* text) {
  const std::wstring file = MessageFile(source);
  if (file.empty()) return Failed("reading EventMessageFile", GetLastError());
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return Failed("loading the message file", GetLastError());
  const DWORD id = static_cast<DWORD>(std::strtoul(id_text, nullptr, 0));
  DWORD_PTR strings[] = {reinterpret_cast<DWORD_PTR>(text)};
  char* formatted = nullptr;
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      module, id, 0, reinterpret_cast<char*>(&formatted), 0, reinterpret_cast<va_list*>(strings));
  const DWORD error = GetLastError();
  FreeLibrary(module);
  if (length == 0) return Failed("FormatMessage", error);
  Print(std::string(formatted, length));
  LocalFree(formatted);
  return 0;
}

int VolatileKey(const char* key) {
  HKEY created = nullptr;
  LSTATUS result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, &created, nullptr);
  if (result != ERROR_SUCCESS) return Failed("RegCreateKeyEx", static_cast<DWORD>(result));
  RegCloseKey(created);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "version") == 0) return Version(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "message") == 0) return Message(argv[2], argv[3], argv[4]);
  if (argc == 3 && std::strcmp(argv[1], "volatile-key") == 0) return VolatileKey(argv[2]);
  std::fprintf(stderr, "usage: winread version FILE | message SOURCE ID TEXT | volatile-key KEY\n");
  return 2;
}
