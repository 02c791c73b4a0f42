// The service host for Windows: registration with the Service Control Manager, the dispatcher,
// the control handler and the one service thread on which every service event runs.

#include <windows.h>
#include <winsock2.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_win32.h"
#include "service/host.h"
#include "service/service_config_win32.h"

namespace service {
namespace {

constexpr char kMessageTitle[] = "quorvanCert";

// "System Error.  Code: 5." and the system's text on the next line.
std::string SystemErrorMessage(DWORD code) {
  return "System Error.  Code: " + std::to_string(code) + ".\r\n" +
         platform::ErrorText(static_cast<platform::ErrorCode>(code));
}

// A handle of the Service Control Manager, closed on every path.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) ::CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// Without the Service Control Manager nothing can be done at all: that is an application error,
// not an install or uninstall failure.
SC_HANDLE OpenManagerOrThrow() {
  SC_HANDLE manager = ::OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) throw ESystemError(SystemErrorMessage(::GetLastError()));
  return manager;
}

common::Status LastError() { return common::Status::Error(SystemErrorMessage(::GetLastError())); }

// The console streams are in text mode, which turns every "\n" into "\r\n": a text that holds
// "\r\n" already (the system error texts do) is written with bare line feeds.
void WriteLine(std::FILE* stream, const std::string& text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    line += text[i];
  }
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
}

// A message box waits for a click: it is shown only where someone can give one. Not when the
// command line says no one will (an installer, a script), nor in session 0, where services run
// and whatever they start (Windows Installer's custom actions among them), and which no user's
// desktop shows since Windows Vista, nor on a window station that is not shown at all: there
// the box would keep the program, and whoever waits for it, waiting for ever.
bool SomeoneCanAnswerABox(bool unattended) {
  if (unattended) return false;
  DWORD session = 0;
  if (::ProcessIdToSessionId(::GetCurrentProcessId(), &session) && session == 0) return false;
  HWINSTA station = ::GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !::GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

// ---- Event log sources ----
//
// Event Viewer formats an entry with the message table of the file that the source's key names
// as EventMessageFile: the program's own (platform/event_messages.mc).

constexpr char kEventSourcesKey[] = R"(SYSTEM\CurrentControlSet\Services\EventLog\Application\)";

std::vector<std::string> EventSources(const ServiceDefinition& definition) {
  return {definition.Name, platform::ProgramFileName()};
}

LSTATUS SetValue(HKEY key, const wchar_t* name, DWORD type, const void* data, size_t size) {
  return ::RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data),
                          static_cast<DWORD>(size));
}

LSTATUS WriteEventSourceKey(const std::string& source) {
  HKEY key = nullptr;
  LSTATUS result =
      ::RegCreateKeyExA(HKEY_LOCAL_MACHINE, (kEventSourcesKey + source).c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (result != ERROR_SUCCESS) return result;
  // The message file by its real name: Event Viewer finds it in a folder that the code page
  // cannot spell too.
  const std::wstring& program = platform::ProgramFilePathW();
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  result = SetValue(key, L"EventMessageFile", REG_EXPAND_SZ, program.c_str(),
                    (program.size() + 1) * sizeof(wchar_t));
  if (result == ERROR_SUCCESS)
    result = SetValue(key, L"TypesSupported", REG_DWORD, &types, sizeof types);
  ::RegCloseKey(key);
  return result;
}

void RegisterEventSources(const ServiceDefinition& definition) {
  for (const std::string& source : EventSources(definition)) {
    const LSTATUS result = WriteEventSourceKey(source);
    if (result != ERROR_SUCCESS) {
      WriteLine(stderr, "Event log source \"" + source + "\" not registered (its entries show " +
                            "without their text in Event Viewer): " +
                            SystemErrorMessage(static_cast<DWORD>(result)));
    }
  }
}

// A source that is not there is no failure; one that cannot be removed stays, harmlessly.
void RemoveEventSources(const ServiceDefinition& definition) {
  for (const std::string& source : EventSources(definition)) {
    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, (kEventSourcesKey + source).c_str(), KEY_WOW64_64KEY, 0);
  }
}

// ---- Running under the Service Control Manager ----
//
// The dispatcher runs on a thread of its own and delivers control requests to ControlHandler,
// which only queues them; the service thread takes them from the queue one at a time, so every
// service event runs on that one thread.

class ControlQueue {
 public:
  void Push(DWORD code) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      codes_.push_back(code);
    }
    wake_.notify_one();
  }
  DWORD Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait(lock, [this] { return !codes_.empty(); });
    DWORD code = codes_.front();
    codes_.pop_front();
    return code;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<DWORD> codes_;
};

// The process runs one service, once.
TService* the_service = nullptr;
SERVICE_STATUS_HANDLE status_handle = nullptr;
SERVICE_STATUS status = {};
ControlQueue controls;
bool start_failed = false;
int start_failure_code = 1;  // the service-specific exit code of a failed start
bool shut_down = false;

const ServiceDefinition& Definition() { return the_service->Definition(); }

// The manager's values for the definition's kinds, in the order of their enumerators.
DWORD ServiceTypeValue(ServiceType type) {
  constexpr DWORD kValues[] = {SERVICE_WIN32_OWN_PROCESS};
  return kValues[static_cast<size_t>(type)];
}
DWORD StartTypeValue(StartType start) {
  constexpr DWORD kValues[] = {SERVICE_AUTO_START};
  return kValues[static_cast<size_t>(start)];
}
DWORD ErrorControlValue(ErrorSeverity severity) {
  constexpr DWORD kValues[] = {SERVICE_ERROR_NORMAL};
  return kValues[static_cast<size_t>(severity)];
}

bool IsPending(DWORD state) {
  return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
         state == SERVICE_PAUSE_PENDING || state == SERVICE_CONTINUE_PENDING;
}

void ReportStatus(DWORD state) {
  const ServiceDefinition& definition = Definition();
  status.dwServiceType = ServiceTypeValue(definition.Type);
  status.dwCurrentState = state;
  status.dwControlsAccepted = 0;
  if (state != SERVICE_START_PENDING) {
    status.dwControlsAccepted = SERVICE_ACCEPT_SHUTDOWN;
    if (definition.AllowStop) status.dwControlsAccepted |= SERVICE_ACCEPT_STOP;
    if (definition.AllowPause) status.dwControlsAccepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  }
  status.dwCheckPoint = IsPending(state) ? status.dwCheckPoint + 1 : 0;
  status.dwWaitHint = static_cast<DWORD>(definition.WaitHint.count());
  if (!::SetServiceStatus(status_handle, &status)) {
    platform::SystemLogError(
        definition.Name, platform::ErrorText(static_cast<platform::ErrorCode>(::GetLastError())));
  }
}

void LogFailure(const std::string& text) { platform::SystemLogError(Definition().Name, text); }

const char* ControlWord(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      return "stop";
    case SERVICE_CONTROL_PAUSE:
      return "pause";
    case SERVICE_CONTROL_CONTINUE:
      return "continue";
    case SERVICE_CONTROL_INTERROGATE:
      return "interrogate";
    case SERVICE_CONTROL_SHUTDOWN:
      return "shutdown";
  }
  return nullptr;
}

// Handles one control request. Returns false when the service thread is to end.
bool HandleControl(DWORD code) {
  bool done = true;
  switch (code) {
    case SERVICE_CONTROL_STOP:
      ReportStatus(SERVICE_STOP_PENDING);
      if (the_service->OnStop) the_service->OnStop(the_service, done);
      if (done) return false;
      ReportStatus(SERVICE_RUNNING);  // the stop was refused
      return true;
    case SERVICE_CONTROL_PAUSE:  // the endpoint keeps serving while paused
      ReportStatus(SERVICE_PAUSE_PENDING);
      ReportStatus(SERVICE_PAUSED);
      return true;
    case SERVICE_CONTROL_CONTINUE:
      ReportStatus(SERVICE_CONTINUE_PENDING);
      ReportStatus(SERVICE_RUNNING);
      return true;
    case SERVICE_CONTROL_INTERROGATE:
      ReportStatus(status.dwCurrentState);
      return true;
    case SERVICE_CONTROL_SHUTDOWN:  // the endpoint ends with the process
      ReportStatus(SERVICE_STOP_PENDING);
      shut_down = true;
      return false;
  }
  return true;
}

void ServiceThread() {
  ReportStatus(SERVICE_START_PENDING);
  bool started = true;
  try {
    if (the_service->OnStart) the_service->OnStart(the_service, started);
  } catch (const EConfigError& malformed) {  // a restart would meet it again
    LogFailure(std::string("Service failed on start: ") + malformed.what());
    start_failure_code = kExitConfig;
    started = false;
  } catch (const std::exception& failure) {
    LogFailure(std::string("Service failed on start: ") + failure.what());
    started = false;
  }
  if (!started) {
    start_failed = true;
    return;
  }
  ReportStatus(SERVICE_RUNNING);
  for (;;) {
    const DWORD code = controls.Pop();
    const DWORD before = status.dwCurrentState;
    try {
      if (!HandleControl(code)) return;
    } catch (const std::exception& failure) {
      if (code != SERVICE_CONTROL_SHUTDOWN) ReportStatus(before);
      const char* word = ControlWord(code);
      LogFailure(word != nullptr ? std::string("Service failed on ") + word + ": " + failure.what()
                                 : "Service failed in custom message(" + std::to_string(code) +
                                       "): " + failure.what());
    }
  }
}

void WINAPI ControlHandler(DWORD code) { controls.Push(code); }

// The required privileges reach the token only where the manager honours them: a token that
// still holds others is worth one entry at every start, for the administrator to look into.
void ReportUnaskedPrivileges(const ServiceDefinition& definition) {
  if (definition.RequiredPrivileges.empty()) return;
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return;
  std::vector<std::string> unasked;
  DWORD error = 0;
  const bool read = UnaskedPrivileges(token, definition.RequiredPrivileges, &unasked, &error);
  ::CloseHandle(token);
  if (!read || unasked.empty()) return;
  auto join = [](const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
    return list;
  };
  // What to look into first: the list can be long, and some viewers cut an entry short.
  platform::SystemLogError(
      definition.Name,
      "The service runs with privileges it does not need (it asks the service manager for " +
          join(definition.RequiredPrivileges) +
          " only, and this manager did not remove the others): " + join(unasked) + ".");
}

bool EqualsIgnoringCase(const char* a, const std::string& b) {
  return a != nullptr && ::lstrcmpiA(a, b.c_str()) == 0;
}

void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  if (argc == 0 || !EqualsIgnoringCase(argv[0], Definition().Name)) return;
  status_handle = ::RegisterServiceCtrlHandlerA(Definition().Name.c_str(), ControlHandler);
  if (status_handle == nullptr) {
    LogFailure(platform::ErrorText(static_cast<platform::ErrorCode>(::GetLastError())));
    return;
  }
  ReportStatus(SERVICE_START_PENDING);
  ReportUnaskedPrivileges(Definition());
  std::thread(ServiceThread).join();
  if (start_failed) {  // tells the manager, and whoever asks it, that the start failed
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = static_cast<DWORD>(start_failure_code);
  }
  ReportStatus(SERVICE_STOPPED);
}

struct DispatcherCall {
  DWORD error = 0;
};

DWORD WINAPI DispatcherThread(void* parameter) {
  auto* call = static_cast<DispatcherCall*>(parameter);
  std::string name = Definition().Name;
  SERVICE_TABLE_ENTRYA table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!::StartServiceCtrlDispatcherA(table)) call->error = ::GetLastError();
  return 0;
}

// The main thread waits for the dispatcher thread and meanwhile handles window messages.
void HandleMessagesUntil(HANDLE thread) {
  for (;;) {
    DWORD woken = ::MsgWaitForMultipleObjects(1, &thread, FALSE, INFINITE, QS_ALLINPUT);
    if (woken != WAIT_OBJECT_0 + 1) return;  // the thread ended (or waiting failed)
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      try {
        ::TranslateMessage(&message);
        ::DispatchMessageA(&message);
      } catch (const std::exception& failure) {
        platform::SystemLogError(platform::ProgramFileName(), failure.what());
      }
    }
  }
}

}  // namespace

std::vector<std::string> ConfigureService(const ServiceDefinition& definition,
                                          const ChangeServiceConfig& change) {
  std::vector<std::string> warnings;
  auto apply = [&](DWORD level, void* info, const char* what) {
    const DWORD error = change(level, info);
    if (error != 0) {
      warnings.push_back("Service \"" + definition.Name + "\" is installed without " + what +
                         ", which the service manager refused: " + SystemErrorMessage(error));
    }
  };
  std::wstring description = platform::Widen(definition.Description);
  if (!description.empty()) {
    SERVICE_DESCRIPTIONW info{description.data()};
    apply(SERVICE_CONFIG_DESCRIPTION, &info, "its description");
  }
  if (!definition.RestartDelays.empty()) {
    std::vector<SC_ACTION> actions;
    for (std::chrono::milliseconds delay : definition.RestartDelays) {
      actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = static_cast<DWORD>(definition.FailureCountReset.count());
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.data();
    apply(SERVICE_CONFIG_FAILURE_ACTIONS, &info, "its restart after a failure");
    // A failed start ends with a service-specific exit code, not with a crash: without the flag
    // the manager would not count it.
    SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
    apply(SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag,
          "its restart after a start that failed (the failure actions flag)");
  }
  if (!definition.RequiredPrivileges.empty()) {
    std::wstring names;  // a multi-string: each name ends with a null, the list with another
    for (const std::string& name : definition.RequiredPrivileges) {
      names += platform::Widen(name);
      names += L'\0';
    }
    names += L'\0';
    SERVICE_REQUIRED_PRIVILEGES_INFOW info{names.data()};
    apply(SERVICE_CONFIG_REQUIRED_PRIVILEGES_INFO, &info,
          "its limit to the privileges it needs (it keeps every privilege of its account)");
  }
  if (definition.OwnServiceSid) {
    SERVICE_SID_INFO info{SERVICE_SID_TYPE_UNRESTRICTED};
    apply(SERVICE_CONFIG_SERVICE_SID_INFO, &info, "a service SID of its own");
  }
  return warnings;
}

bool UnaskedPrivileges(HANDLE token, const std::vector<std::string>& required,
                       std::vector<std::string>* unasked, DWORD* error) {
  unasked->clear();
  DWORD size = 0;
  ::GetTokenInformation(token, TokenPrivileges, nullptr, 0, &size);
  if (size < sizeof(TOKEN_PRIVILEGES)) {
    *error = ::GetLastError();
    return false;
  }
  std::vector<DWORD64> buffer((size + sizeof(DWORD64) - 1) / sizeof(DWORD64));  // aligned
  if (!::GetTokenInformation(token, TokenPrivileges, buffer.data(), size, &size)) {
    *error = ::GetLastError();
    return false;
  }
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  const LUID_AND_ATTRIBUTES* entries = privileges->Privileges;
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    char name[128];
    DWORD length = sizeof name;
    LUID luid = entries[i].Luid;
    std::string found =
        ::LookupPrivilegeNameA(nullptr, &luid, name, &length)
            ? std::string(name, length)
            : "LUID " + std::to_string(luid.HighPart) + ":" + std::to_string(luid.LowPart);
    bool asked = false;
    for (const std::string& wanted : required) {
      asked = asked || ::lstrcmpiA(wanted.c_str(), found.c_str()) == 0;
    }
    if (!asked) unasked->push_back(found);
  }
  return true;
}

// The program is a console program: started from cmd.exe or PowerShell it writes to their
// console, and the service manager starts it with none.
CommandLine ReadCommandLine(int argc, const char* const* argv) {
  return ParseCommandLine(argc, argv, Dialect::kWindows);
}

std::string UsageText(std::string_view program) { return WindowsUsage(program); }

common::Status InstallService(const ServiceDefinition& definition) {
  ScHandle manager(OpenManagerOrThrow());
  // Quoted: an unquoted path with a blank lets a program at the path's first word run instead.
  // In wide characters, so that the manager starts the program from any folder.
  const std::wstring image_path = L"\"" + platform::ProgramFilePathW() + L"\"";
  ScHandle created(
      ::CreateServiceW(manager.get(), platform::Widen(definition.Name).c_str(),
                       platform::Widen(definition.DisplayName).c_str(), SERVICE_ALL_ACCESS,
                       ServiceTypeValue(definition.Type), StartTypeValue(definition.Start),
                       ErrorControlValue(definition.Severity), image_path.c_str(), nullptr, nullptr,
                       nullptr, platform::Widen(definition.ServiceStartName).c_str(), L""));
  if (!created) return LastError();
  // What the manager refuses (Wine refuses most of it) leaves a working service: a warning.
  const ChangeServiceConfig change = [&created](DWORD level, void* info) -> DWORD {
    return ::ChangeServiceConfig2W(created.get(), level, info) ? 0 : ::GetLastError();
  };
  for (const std::string& warning : ConfigureService(definition, change)) {
    WriteLine(stderr, warning);
  }
  RegisterEventSources(definition);
  return common::Status::OK();
}

common::Status UninstallService(const ServiceDefinition& definition) {
  ScHandle manager(OpenManagerOrThrow());
  ScHandle existing(::OpenServiceA(manager.get(), definition.Name.c_str(), SERVICE_ALL_ACCESS));
  if (!existing) return LastError();
  if (!::DeleteService(existing.get())) return LastError();
  RemoveEventSources(definition);  // kept while the service stays, for its entries
  return common::Status::OK();
}

void ShowMessage(MessageKind kind, const std::string& text, bool unattended) {
  // Written before the box, so that a script's log has it even while the box waits for a click.
  WriteLine(kind == MessageKind::kInformation ? stdout : stderr, text);
  if (!SomeoneCanAnswerABox(unattended)) {
    if (kind == MessageKind::kError) platform::SystemLogError(platform::ProgramFileName(), text);
    return;
  }
  ::MessageBoxA(nullptr, text.c_str(), kMessageTitle,
                MB_OK | (kind == MessageKind::kInformation ? MB_ICONINFORMATION : MB_ICONERROR));
}

void ShowApplicationError(const std::string& failure_class, const std::string& message,
                          bool unattended) {
  const std::string text = failure_class + ": " + message;
  WriteLine(stderr, text);
  if (!SomeoneCanAnswerABox(unattended)) {
    platform::SystemLogError(platform::ProgramFileName(), text);
    return;
  }
  ::MessageBoxA(nullptr, text.c_str(), "Application Error", MB_OK | MB_ICONERROR);
}

int RunService(TService& service) {
  // The process has no window, so no end-of-session message can reach it: a user's log-off
  // leaves the service running.
  the_service = &service;
  DispatcherCall call;
  HANDLE thread = ::CreateThread(nullptr, 0, DispatcherThread, &call, 0, nullptr);
  if (thread == nullptr) {
    call.error = ::GetLastError();
  } else {
    HandleMessagesUntil(thread);
    ::CloseHandle(thread);
  }
  if (call.error != 0) {  // e.g. started from a command prompt instead of by the manager
    const std::string text = platform::ErrorText(static_cast<platform::ErrorCode>(call.error));
    platform::SystemLogError(platform::ProgramFileName(), text);
    WriteLine(stderr, platform::ProgramFileName() + ": " + text);
    return 1;
  }
  if (shut_down) {  // the endpoint was left running: end the process without unwinding it
    std::fflush(nullptr);
    ::ExitProcess(0);
  }
  return start_failed ? start_failure_code : 0;
}

}  // namespace service
