// svcctl: the service controls that Wine's "sc" does not offer, for the Wine end-to-end tests.
//
//   svcctl pause|continue|interrogate NAME   sends the control with ControlService
//   svcctl query NAME                        reads the status with QueryServiceStatus
//   svcctl pid NAME                          prints the process id of the running service
//                                            (0 when it runs in none)
//   svcctl text CODE                         prints the system's text for error CODE
//
// The control and query commands print the service's dwCurrentState as a decimal number on
// stdout and exit 0; on failure they print the GetLastError code on stderr and exit 1. "text"
// prints FormatMessageA's text unchanged (binary stdout, so CR LF stays as the system wrote it).
// Wrong usage exits 2.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int Failed() {
  std::fprintf(stderr, "%lu\n", GetLastError());
  return 1;
}

int Text(const char* code) {
  char* text = nullptr;
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(std::strtoul(code, nullptr, 10)), 0,
      reinterpret_cast<char*>(&text), 0, nullptr);
  if (length == 0) return Failed();
  _setmode(_fileno(stdout), _O_BINARY);
  std::fwrite(text, 1, length, stdout);
  LocalFree(text);
  return 0;
}

int Service(const char* command, const char* name) {
  DWORD control = 0;
  if (std::strcmp(command, "pause") == 0) {
    control = SERVICE_CONTROL_PAUSE;
  } else if (std::strcmp(command, "continue") == 0) {
    control = SERVICE_CONTROL_CONTINUE;
  } else if (std::strcmp(command, "interrogate") == 0) {
    control = SERVICE_CONTROL_INTERROGATE;
  } else if (std::strcmp(command, "query") != 0 && std::strcmp(command, "pid") != 0) {
    std::fprintf(stderr, "unknown command %s\n", command);
    return 2;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr) return Failed();
  SC_HANDLE service = OpenServiceA(
      manager, name, SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE | SERVICE_QUERY_STATUS);
  if (service == nullptr) {
    int result = Failed();
    CloseServiceHandle(manager);
    return result;
  }
  int result = 0;
  if (std::strcmp(command, "pid") == 0) {
    SERVICE_STATUS_PROCESS process{};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&process),
                             sizeof process, &needed)) {
      std::printf("%lu\n", process.dwProcessId);
    } else {
      result = Failed();
    }
  } else {
    SERVICE_STATUS status{};
    BOOL ok = control == 0 ? QueryServiceStatus(service, &status)
                           : ControlService(service, control, &status);
    if (ok) {
      std::printf("%lu\n", status.dwCurrentState);
    } else {
      result = Failed();
    }
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: svcctl pause|continue|interrogate|query|pid NAME | text CODE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "text") == 0) return Text(argv[2]);
  return Service(argv[1], argv[2]);
}
