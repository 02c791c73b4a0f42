// The service host for Linux: a foreground daemon as systemd runs a service of type simple, and
// registration as a systemd unit that starts at boot.

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "service/host.h"
#include "unit_template.h"

extern char** environ;

namespace service {
namespace {

// Where units of the local administrator live, and where systemd looks for them.
constexpr char kUnitDirectory[] = "/etc/systemd/system";

std::string UnitPath(const ServiceDefinition& definition) {
  return std::string(kUnitDirectory) + "/" + definition.Name + ".service";
}

std::string WantsLinkPath(const ServiceDefinition& definition) {
  return std::string(kUnitDirectory) + "/multi-user.target.wants/" + definition.Name + ".service";
}

// Where systemd finds the units that software installs: the Debian package's (/lib on a system
// whose /lib is not /usr/lib, /usr/lib otherwise) and those of cmake --install's default prefix.
// A unit of /install's in /etc/systemd/system would hide one of these.
constexpr const char* kInstalledUnitDirectories[] = {
    "/lib/systemd/system", "/usr/lib/systemd/system", "/usr/local/lib/systemd/system"};

// The unit of this service that a package or cmake --install put in place, if any.
std::optional<std::string> InstalledUnit(const ServiceDefinition& definition) {
  for (const char* directory : kInstalledUnitDirectories) {
    std::string path = std::string(directory) + "/" + definition.Name + ".service";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return std::nullopt;
}

// Who put `unit` there, for the messages that name it.
std::string InstalledBy(const std::string& unit) {
  return "the unit \"" + unit + "\" of the Debian package quorvancert or of cmake --install";
}

// Whether `link` is the enabling link that /install made for `unit`.
bool IsLinkTo(const std::string& link, const std::string& unit) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 && static_cast<size_t>(n) < sizeof target &&
         std::string_view(target, static_cast<size_t>(n)) == unit;
}

common::Status Failure(const std::string& what, const std::string& path, int error) {
  return platform::ErrorStatus(what + " \"" + path + "\":", error);
}

// A path as the unit gives it (ExecStart's executable, ReadWritePaths): quoted, since systemd
// would split it at blanks, and with "%" doubled, since systemd expands "%" specifiers even there.
std::string QuotedForUnit(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// systemd refuses an executable path with these in it, however it is written.
bool UnitCanRun(const std::string& path) {
  return std::none_of(path.begin(), path.end(), [](char c) {
    return c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
  });
}

struct Placeholder {
  std::string_view name;
  std::string value;
};

// Replaces each placeholder in one pass, so that a value that holds a placeholder's name (a
// folder called "@PROGRAM@") stays as it is.
std::string Filled(std::string_view text, const std::vector<Placeholder>& placeholders) {
  std::string filled;
  while (!text.empty()) {
    const auto found = std::find_if(placeholders.begin(), placeholders.end(),
                                    [&](const Placeholder& p) { return text.starts_with(p.name); });
    if (found == placeholders.end()) {
      filled += text.front();
      text.remove_prefix(1);
    } else {
      filled += found->value;
      text.remove_prefix(found->name.size());
    }
  }
  return filled;
}

// The unit the Debian package ships, for the program where it runs now: it runs the program and
// lets it write in its own folder only.
std::string UnitText(const ServiceDefinition& definition) {
  std::string folder = platform::ProgramDirectory();
  if (folder.size() > 1) folder.pop_back();  // the separator at its end
  return Filled(kUnitTemplate, {{"@DESCRIPTION@", definition.DisplayName},
                                {"@PROGRAM@", QuotedForUnit(platform::ProgramFilePath())},
                                {"@PROGRAM_DIR@", QuotedForUnit(folder)}});
}

// Writes a new file; fails when it exists already.
int CreateNewFile(const std::string& path, const std::string& content) {
  FILE* file = nullptr;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  file = ::fdopen(fd, "w");
  if (file == nullptr) {
    int error = errno;
    ::close(fd);
    return error;
  }
  int error = std::fputs(content.c_str(), file) < 0 ? errno : 0;
  if (std::fflush(file) != 0 && error == 0) error = errno;
  if (::fsync(fd) != 0 && error == 0) error = errno;
  if (std::fclose(file) != 0 && error == 0) error = errno;
  return error;
}

// A running systemd must re-read its units to see the change; without one (a chroot, an image
// being built) the files alone take effect at the next boot.
void ReloadSystemdIfRunning() {
  struct stat st;
  if (::stat("/run/systemd/system", &st) != 0) return;
  char program[] = "systemctl";
  char command[] = "daemon-reload";
  char* argv[] = {program, command, nullptr};
  pid_t child;
  if (::posix_spawnp(&child, program, nullptr, nullptr, argv, environ) != 0) return;
  int status;
  ::waitpid(child, &status, 0);
}

void ReportFailedEvent(const ServiceDefinition& definition, const char* event,
                       const std::string& message) {
  // Standard error first: a person at the console sees the reason whatever the log does.
  platform::ReportError(definition.Name,
                        std::string("Service failed on ") + event + ": " + message);
}

// Raises an event; returns the exit code its outcome calls for: 0, kExitConfig for a malformed
// setting (which a restart would meet again), 1 for any other failure, each reported.
template <typename Event>
int Raise(const Event& event, TService& service, const char* name) {
  bool done = true;
  try {
    if (event) event(&service, done);
  } catch (const EConfigError& malformed) {
    ReportFailedEvent(service.Definition(), name, malformed.what());
    return kExitConfig;
  } catch (const std::exception& failure) {
    ReportFailedEvent(service.Definition(), name, failure.what());
    return 1;
  }
  return done ? 0 : 1;
}

// SIGHUP, which would end the process, is logged and otherwise ignored: the service's settings
// come from its environment, which no signal can change, so a reload would read the same
// values again. An administrator's "kill -HUP" must not stop the service either, and for
// systemd a death by SIGHUP is a clean end that Restart=on-failure leaves stopped.
void IgnoreHangups(asio::signal_set& hangups, const ServiceDefinition& definition) {
  hangups.async_wait([&hangups, &definition](const std::error_code& error, int) {
    if (error) return;  // cancelled at the stop
    platform::ReportInfo(definition.Name,
                         "SIGHUP ignored: the settings are read at the start only; restart the "
                         "service to apply new ones");
    IgnoreHangups(hangups, definition);
  });
}

}  // namespace

// The conventions of a Unix daemon: every argument is one the program knows.
CommandLine ReadCommandLine(int argc, const char* const* argv) {
  return ParseCommandLine(argc, argv);
}

std::string UsageText(std::string_view program) { return Usage(program); }

common::Status InstallService(const ServiceDefinition& definition) {
  const std::string& program = platform::ProgramFilePath();
  if (!UnitCanRun(program)) {
    return common::Status::Error(
        "systemd cannot run a program whose path holds quotes, "
        "backslashes or control characters: \"" +
        program + "\"");
  }
  if (const std::optional<std::string> installed = InstalledUnit(definition)) {
    return common::Status::Error(
        "The service is installed already, with " + InstalledBy(*installed) +
        ": /install would hide it behind a unit of its own. Use that one (systemctl enable --now " +
        definition.Name + "), or remove that installation first (apt-get remove quorvancert)");
  }
  const std::string unit = UnitPath(definition);
  if (int error = CreateNewFile(unit, UnitText(definition))) {
    if (error != EEXIST) ::unlink(unit.c_str());
    return Failure("Cannot create", unit, error);
  }
  // Enabling is what "systemctl enable" does: a link from the target that starts at boot.
  const std::string link = WantsLinkPath(definition);
  ::mkdir((std::string(kUnitDirectory) + "/multi-user.target.wants").c_str(), 0755);
  if (::symlink(unit.c_str(), link.c_str()) != 0 && errno != EEXIST) {
    int error = errno;
    ::unlink(unit.c_str());
    return Failure("Cannot create", link, error);
  }
  ReloadSystemdIfRunning();
  return common::Status::OK();
}

// Removes only what /install makes: the unit, a file in /etc/systemd/system, and the link that
// enables it. Everything is checked before anything is removed, so that a refusal changes
// nothing: a package's unit, its enabling link and the mask that dpkg leaves on removing a
// package (a link to /dev/null in place of the unit) stay as they are.
common::Status UninstallService(const ServiceDefinition& definition) {
  const std::string unit = UnitPath(definition);
  const std::string link = WantsLinkPath(definition);
  const std::optional<std::string> installed = InstalledUnit(definition);
  struct stat st;
  if (::lstat(unit.c_str(), &st) != 0) {
    const int error = errno;
    if (installed) {
      return common::Status::Error("The service is installed with " + InstalledBy(*installed) +
                                   ", and /uninstall removes only what /install made: remove "
                                   "that installation instead (apt-get remove quorvancert)");
    }
    if (IsLinkTo(link, unit)) ::unlink(link.c_str());  // /install's, left without its unit
    return Failure("Cannot remove", unit, error);
  }
  if (!S_ISREG(st.st_mode)) {
    return common::Status::Error("\"" + unit +
                                 "\" is a link, not a unit that /install wrote (dpkg masks a "
                                 "removed package's unit so, with a link to /dev/null): nothing "
                                 "removed");
  }
  if (installed) {
    return common::Status::Error("\"" + unit + "\" overrides " + InstalledBy(*installed) +
                                 ", and /uninstall leaves both alone: remove that installation "
                                 "(apt-get remove quorvancert), or the file by hand if it is no "
                                 "longer wanted");
  }
  // The unit first: if it cannot go, the service stays as it was, enabled at boot included.
  if (::unlink(unit.c_str()) != 0) return Failure("Cannot remove", unit, errno);
  if (IsLinkTo(link, unit)) ::unlink(link.c_str());
  ReloadSystemdIfRunning();
  return common::Status::OK();
}

void ShowMessage(MessageKind kind, const std::string& text, bool /*unattended*/) {
  std::FILE* stream = kind == MessageKind::kInformation ? stdout : stderr;
  std::fprintf(stream, "%s\n", text.c_str());
  std::fflush(stream);
}

void ShowApplicationError(const std::string& failure_class, const std::string& message,
                          bool /*unattended*/) {
  std::fprintf(stderr, "Application Error: %s: %s\n", failure_class.c_str(), message.c_str());
}

int RunService(TService& service) {
  // Installed before the start, so that an early SIGTERM still ends the run in order, and an
  // early SIGHUP does not end it.
  asio::io_context signals_context(1);
  asio::signal_set hangups(signals_context, SIGHUP);
  IgnoreHangups(hangups, service.Definition());
  asio::signal_set signals(signals_context, SIGINT, SIGTERM);
  signals.async_wait([&hangups](const std::error_code&, int) { hangups.cancel(); });

  // The threads the start makes inherit a mask that blocks these signals, so that the system
  // hands them to this thread, the one that waits for them, and never to a thread that sits in
  // a call that does not return for them (a loop waiting in the kernel, a read of a share). One
  // that comes during the start waits, pending, until the mask is put back.
  sigset_t waited_for, previous;
  sigemptyset(&waited_for);
  sigaddset(&waited_for, SIGINT);
  sigaddset(&waited_for, SIGTERM);
  sigaddset(&waited_for, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &waited_for, &previous);
  const int failed = Raise(service.OnStart, service, "start");
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failed != 0) return failed;
  signals_context.run();  // returns once SIGINT or SIGTERM has arrived
  return Raise(service.OnStop, service, "stop") == 0 ? 0 : 1;
}

}  // namespace service
