// End-to-end tests of the Linux service host: registration as a systemd unit and the report of a
// failed start. The whole test process runs in a private mount namespace with empty file systems
// over /etc/systemd/system and /dev, so nothing of the machine's own configuration is touched and
// the system log is a socket of the test's own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/io_uring.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

const std::string kUnit = "/etc/systemd/system/quorvanCertification.service";
const std::string kWantsLink =
    "/etc/systemd/system/multi-user.target.wants/quorvanCertification.service";

// Set up once per test process, before any test runs (a single thread then).
class PrivateMounts : public ::testing::Environment {
 public:
  static bool ready() { return ready_; }
  void SetUp() override {
    ready_ = EnterPrivateMountNamespace() &&
             ::mount("none", "/etc/systemd/system", "tmpfs", 0, nullptr) == 0 &&
             ::mount("none", "/dev", "tmpfs", 0, nullptr) == 0 &&
             ::mknod("/dev/null", S_IFCHR | 0666, makedev(1, 3)) == 0;
  }

 private:
  static inline bool ready_ = false;
};

[[maybe_unused]] ::testing::Environment* const kPrivateMounts =
    ::testing::AddGlobalTestEnvironment(new PrivateMounts);

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateMounts::ready()) GTEST_SKIP() << "no private mount namespace (needs root)";
  }
  std::optional<int> Run(const std::vector<std::string>& args) { return program_.Run(args); }

  ServiceProcess program_;
};

TEST_F(ServiceHostTest, InstallWritesAnEnabledUnitAndUninstallRemovesIt) {
  EXPECT_EQ(Run({"/install"}), 0);
  EXPECT_EQ(program_.Stdout(), "Service installed successfully\n");
  const std::string unit = ReadFile(kUnit).value_or("");
  EXPECT_NE(unit.find("\nExecStart=\"" + program_.app_dir() + "/quorvanCert\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("\nType=simple\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nUser=root\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nWantedBy=multi-user.target\n"), std::string::npos) << unit;
  std::error_code error;
  EXPECT_EQ(fs::read_symlink(kWantsLink, error), fs::path(kUnit));  // enabled: starts at boot

  EXPECT_EQ(Run({"-INSTALL", "/silent"}), 1);  // a failure shows although silent
  EXPECT_EQ(program_.Stdout(), "");
  EXPECT_EQ(program_.Stderr(),
            "Service \"quorvanCertification\" failed to install with error: \"Cannot create \"" +
                kUnit + "\": File exists\"\n");
  EXPECT_EQ(ReadFile(kUnit), unit);

  EXPECT_EQ(Run({"-Uninstall"}), 0);
  EXPECT_EQ(program_.Stdout(), "Service uninstalled successfully\n");
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_FALSE(fs::is_symlink(kWantsLink));

  EXPECT_EQ(Run({"/UNINSTALL"}), 1);
  EXPECT_EQ(program_.Stderr(),
            "Service \"quorvanCertification\" failed to uninstall with error: \"Cannot remove \"" +
                kUnit + "\": No such file or directory\"\n");
}

TEST_F(ServiceHostTest, SwitchesMatchWholeWordsAndInstallWinsOverUninstall) {
  EXPECT_EQ(Run({"-uninstall", "/Install", "-SILENT"}), 0);  // only the install is done
  EXPECT_EQ(program_.Stdout() + program_.Stderr(), "");
  EXPECT_TRUE(fs::exists(kUnit));
  EXPECT_EQ(Run({"/uninstall", "/silent"}), 0);
  EXPECT_FALSE(fs::exists(kUnit));

  // Near misses are no switch, and no reason to start the service either: they are told.
  for (const char* near_miss : {"/INSTALLX", "install", "--install"}) {
    EXPECT_EQ(Run({near_miss}), 64) << near_miss;
    EXPECT_FALSE(fs::exists(kUnit)) << near_miss;
  }
  // No switch at all: the program runs the service.
  ASSERT_TRUE(program_.Start(5s, {}));
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_EQ(program_.Stop(SIGTERM), 0);
}

// The program's path and folder go into the unit as systemd reads them back: blanks quoted, "%"
// doubled, "$" as it is (systemd expands no variables in either).
TEST_F(ServiceHostTest, UnitRunsTheProgramFromAPathWithBlanksAndSpecialCharacters) {
  ServiceProcess odd("a b%c$d");
  ASSERT_EQ(odd.Run({"/install"}), 0) << odd.Stderr();
  std::string in_unit = odd.app_dir() + "/quorvanCert";
  in_unit.insert(in_unit.rfind('%'), "%");
  const std::string unit = ReadFile(kUnit).value_or("");
  EXPECT_NE(unit.find("\nExecStart=\"" + in_unit + "\"\n"), std::string::npos) << unit;
  const std::string folder = in_unit.substr(0, in_unit.rfind('/'));
  EXPECT_NE(unit.find("\nReadWritePaths=\"" + folder + "\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("\nReadOnlyPaths=\"" + in_unit + "\"\n"), std::string::npos) << unit;
  if (fs::exists("/usr/bin/systemd-analyze")) {
    testsupport::TempDir logs;
    testsupport::ChildProcess verify({"systemd-analyze", "verify", kUnit}, logs.path() + "/out",
                                     logs.path() + "/err");
    EXPECT_EQ(verify.Wait(30s), 0) << verify.Err();
  }
  EXPECT_EQ(odd.Run({"/uninstall"}), 0);
}

TEST_F(ServiceHostTest, PathThatSystemdCannotRunIsRefusedBeforeAnythingIsWritten) {
  ServiceProcess quoted("say \"hi\"");
  EXPECT_EQ(quoted.Run({"/install"}), 1);
  EXPECT_EQ(quoted.Stderr(),
            "Service \"quorvanCertification\" failed to install with error: \"systemd cannot run a "
            "program whose path holds quotes, backslashes or control characters: \"" +
                quoted.app_dir() + "/quorvanCert\"\"\n");
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_FALSE(fs::is_symlink(kWantsLink));
}

// An empty file system over `directory` (made in it, over the nearest folder above it that
// exists), for the test process alone; undone at the end.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& directory) {
    fs::path mount_point = directory;
    while (!fs::exists(mount_point)) mount_point = mount_point.parent_path();
    mount_point_ = mount_point.string();
    mounted_ = ::mount("none", mount_point_.c_str(), "tmpfs", 0, nullptr) == 0;
    std::error_code error;
    fs::create_directories(directory, error);
  }
  ~ScratchDirectory() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string mount_point_;
  bool mounted_ = false;
};

// Each file and link of the service's in /etc/systemd/system and in `directory`: what it is
// and, for a link, where it leads.
std::string ServiceFiles(const std::string& directory) {
  std::string seen;
  for (const std::string& path : {kUnit, kWantsLink, directory + "/quorvanCertification.service"}) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(path, error);
    if (fs::is_symlink(status)) {
      seen += path + " -> " + fs::read_symlink(path, error).string() + "\n";
    } else if (fs::exists(status)) {
      seen += path + ": " + ReadFile(path).value_or("?") + "\n";
    }
  }
  return seen;
}

// The unit that the Debian package or cmake --install put in place: /install does not hide it
// behind a unit of its own, and /uninstall removes nothing that /install did not make (before
// it refuses, as after). The states: the package installed; that and a unit in
// /etc/systemd/system that overrides it; the package removed, not purged, which leaves its
// enabling link and a mask (a link to /dev/null) in place of the unit.
TEST_F(ServiceHostTest, UnitOfAPackageIsNeitherHiddenNorRemoved) {
  const std::string wants_dir = fs::path(kWantsLink).parent_path().string();
  struct Case {
    const char* name;
    bool package_unit;
    std::string etc_unit;  // "": none; "mask": a link to /dev/null; else the file's text
    std::string install_error;
    std::string uninstall_error;
  };
  for (const char* directory : {"/usr/lib/systemd/system", "/usr/local/lib/systemd/system"}) {
    SCOPED_TRACE(directory);
    ScratchDirectory scratch(directory);
    ASSERT_TRUE(scratch.mounted());
    const std::string package_unit = std::string(directory) + "/quorvanCertification.service";
    // As the program finds it: through /lib where /lib is /usr/lib.
    std::error_code same_error;
    const std::string named = fs::equivalent("/lib/systemd/system", directory, same_error)
                                  ? "/lib/systemd/system/quorvanCertification.service"
                                  : package_unit;
    const std::string by =
        "the unit \"" + named + "\" of the Debian package quorvancert or of cmake --install";
    const Case cases[] = {
        {"installed", true, "", "The service is installed already, with " + by,
         "The service is installed with " + by +
             ", and /uninstall removes only what /install made"},
        {"installed, overridden", true, "[Service]\nExecStart=/srv/other/quorvanCert\n",
         "The service is installed already, with " + by,
         "\"" + kUnit + "\" overrides " + by + ", and /uninstall leaves both alone"},
        {"removed, not purged", false, "mask", "Cannot create \"" + kUnit + "\": File exists",
         "\"" + kUnit + "\" is a link, not a unit that /install wrote"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      std::error_code error;
      fs::create_directories(wants_dir, error);
      if (c.package_unit) {
        WriteFile(package_unit, "[Service]\nExecStart=/opt/quorvanCert/quorvanCert\n");
      }
      fs::create_symlink(package_unit, kWantsLink, error);
      ASSERT_FALSE(error) << error.message();
      if (c.etc_unit == "mask") {
        fs::create_symlink("/dev/null", kUnit, error);
        ASSERT_FALSE(error) << error.message();
      } else if (!c.etc_unit.empty()) {
        WriteFile(kUnit, c.etc_unit);
      }
      const std::string before = ServiceFiles(directory);

      for (const auto& [action, expected] :
           {std::pair{"install", c.install_error}, std::pair{"uninstall", c.uninstall_error}}) {
        SCOPED_TRACE(action);
        EXPECT_EQ(Run({std::string("/") + action, "/silent"}), 1);
        const std::string opening = "Service \"quorvanCertification\" failed to " +
                                    std::string(action) + " with error: \"" + expected;
        EXPECT_EQ(program_.Stderr().rfind(opening, 0), 0u) << program_.Stderr();
        EXPECT_EQ(ServiceFiles(directory), before);
      }
      fs::remove(kUnit, error);
      fs::remove(kWantsLink, error);
      fs::remove(package_unit, error);
    }
  }
  // With nothing installed any more, /install and /uninstall are as ever.
  EXPECT_EQ(Run({"/install", "/silent"}), 0) << program_.Stderr();
  EXPECT_EQ(Run({"/uninstall", "/silent"}), 0) << program_.Stderr();
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_FALSE(fs::is_symlink(kWantsLink));
}

// A Unix datagram socket at /dev/log, where the C library's syslog() writes.
class SystemLog {
 public:
  SystemLog() {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~SystemLog() {
    ::close(fd_);
    ::unlink("/dev/log");
  }
  bool bound() const { return bound_; }
  // Fills the socket's queue as a daemon that has stopped reading would leave it.
  bool Jam() {
    int writer = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    bool full = ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    while (full && ::send(writer, "filler", 6, 0) == 6) {
    }
    full = full && errno == EAGAIN;
    ::close(writer);
    return full;
  }
  // Every entry received so far, one per line.
  std::string Entries() {
    std::string entries;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;) {
      entries.append(buffer, static_cast<size_t>(n)).append("\n");
    }
    return entries;
  }
  // Every entry received until one holds `text`, waiting up to `bound` for it: a line may be
  // logged just after the answer it goes with has left.
  std::string EntriesUntil(const std::string& text, std::chrono::milliseconds bound = 10s) {
    std::string entries = Entries();
    for (const auto deadline = Clock::now() + bound;
         entries.find(text) == std::string::npos && Clock::now() < deadline;) {
      std::this_thread::sleep_for(10ms);
      entries += Entries();
    }
    return entries;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// Holds port 9999 on every IPv4 address, as another program would.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(kPort);
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

TEST_F(ServiceHostTest, FailedStartGoesToTheSystemLogAndStandardError) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  PortHolder port;
  ASSERT_TRUE(port.held());

  EXPECT_EQ(Run({}), 1);
  const std::string entry =
      "Service failed on start: Cannot listen on TCP port 9999 at 0.0.0.0: Address already in use";
  EXPECT_EQ(program_.Stderr(), entry + "\n");
  const std::string entries = log.Entries();
  EXPECT_NE(entries.find("quorvanCert["), std::string::npos) << entries;
  EXPECT_NE(entries.find("quorvanCertification: " + entry), std::string::npos) << entries;
}

// The administrator's list of origins: a malformed one fails the start as a taken port does, its
// reason on standard error and in the system log; a good one is named in one entry at the start.
TEST_F(ServiceHostTest, AllowedOriginsAreReportedToTheSystemLog) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  ServiceProcess malformed;
  malformed.AddEnvironment("QUORVAN_ALLOWED_ORIGINS=https://portal.example/");
  EXPECT_EQ(malformed.Run({}), 78);  // a malformed setting: the unit does not restart it
  const std::string entry =
      "Service failed on start: QUORVAN_ALLOWED_ORIGINS: \"https://portal.example/\" is no "
      "origin: it has a path";
  EXPECT_EQ(malformed.Stderr().rfind(entry, 0), 0u) << malformed.Stderr();
  std::string entries = log.Entries();
  EXPECT_NE(entries.find("quorvanCertification: " + entry), std::string::npos) << entries;
  EXPECT_EQ(entries.find("Serving"), std::string::npos) << entries;

  program_.AddEnvironment("QUORVAN_ALLOWED_ORIGINS= https://portal.example\tnull ");
  ASSERT_TRUE(program_.Start()) << program_.Stderr();
  EXPECT_EQ(program_.Stop(SIGTERM), 0);
  // Standard error has the start's one line on the event loop (see below), nothing on origins.
  EXPECT_EQ(program_.Stderr().rfind("Serving on TCP port 9999 with the ", 0), 0u)
      << program_.Stderr();
  EXPECT_EQ(program_.Stderr().find("origins"), std::string::npos) << program_.Stderr();
  entries = log.Entries();
  EXPECT_NE(entries.find("<30>"), std::string::npos) << "not an information entry: " << entries;
  EXPECT_NE(entries.find("]: quorvanCertification: Serving pages of these origins only: "
                         "https://portal.example null\n"),
            std::string::npos)
      << entries;
}

// What a Unix daemon answers on its command line, with the port taken by another program: a
// start of the service would fail there ("Address already in use", exit status 1), so each exit
// status below shows that nothing was started.
TEST_F(ServiceHostTest, HelpVersionAndWrongUsageAnswerWithoutStartingTheService) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  PortHolder port;
  ASSERT_TRUE(port.held());
  ASSERT_EQ(Run({"--help"}), 0);
  const std::string usage = program_.Stdout();
  EXPECT_EQ(usage.rfind("Usage: quorvanCert [/install | /uninstall] [/silent]\n", 0), 0u) << usage;
  EXPECT_EQ(program_.Stderr(), "");

  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string out;
    std::string err;
  };
  const auto wrong = [&](const std::string& problem) {
    return "quorvanCert: " + problem + "\n\n" + usage;
  };
  const Case cases[] = {
      {{"-h"}, 0, usage, ""},
      {{"/?"}, 0, usage, ""},
      {{"/install", "--help"}, 0, usage, ""},
      {{"--version"}, 0, "quorvanCert " QUORVAN_EXPECTED_VERSION "\n", ""},
      {{"--bogus"}, 64, "", wrong("unknown argument \"--bogus\"")},
      {{"-x"}, 64, "", wrong("unknown argument \"-x\"")},
      {{"/silent", "start"}, 64, "", wrong("unknown argument \"start\"")},
      {{"--check", "/install"},
       64,
       "",
       wrong("--check cannot be combined with /install or /uninstall")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(Run(c.args), c.exit_status);
    EXPECT_EQ(program_.Stdout(), c.out);
    EXPECT_EQ(program_.Stderr(), c.err);
  }
  EXPECT_FALSE(fs::exists(kUnit));
  EXPECT_EQ(log.Entries(), "");
}

// Every setting the program reads, checked alike by "--check" (exit status 0 or 78, nothing
// served) and by a start (78 before anything listens; with a valid setting the start goes on and
// meets the taken port).
TEST_F(ServiceHostTest, MalformedSettingsExitWith78BeforeServingAndCheckSaysSoToo) {
  PortHolder port;
  ASSERT_TRUE(port.held());
  const std::string valid = "The settings are valid.\n";
  struct Case {
    std::string variable;
    std::string value;
    std::string problem;  // empty: valid; then `in_force` is what --check says of the origins
    std::string in_force = "Serving pages of every origin.\n";
    std::string taken_at = "0.0.0.0";  // the first address a valid setting's start binds
  };
  const Case cases[] = {
      {"QUORVAN_ALLOWED_ORIGINS", " https://portal.example\tnull ", "",
       "Serving pages of these origins only: https://portal.example null\n"},
      {"QUORVAN_ALLOWED_ORIGINS", "https://portal.example/",
       "QUORVAN_ALLOWED_ORIGINS: \"https://portal.example/\" is no origin: it has a path"},
      {"QUORVAN_LISTEN_ADDRESSES", " 127.0.0.1\t::1 ", "",
       "Serving pages of every origin.\nListening on these addresses only: 127.0.0.1, [::1]\n",
       "127.0.0.1"},
      {"QUORVAN_LISTEN_ADDRESSES", "127.0.0.1,::1",
       "QUORVAN_LISTEN_ADDRESSES: \"127.0.0.1,::1\" is no address to listen on: it holds a comma"},
      {"QUORVAN_EVENT_LOOP", "", ""},
      {"QUORVAN_EVENT_LOOP", "reactor", ""},
      {"QUORVAN_EVENT_LOOP", "epoll",
       "QUORVAN_EVENT_LOOP: \"epoll\" is not \"reactor\" (or empty, for the default)"},
      {"QUORVAN_EVENT_LOOPS", "64", ""},
      {"QUORVAN_EVENT_LOOPS", "", ""},
      {"QUORVAN_EVENT_LOOPS", "0",
       "QUORVAN_EVENT_LOOPS: \"0\" is not a whole number from 1 to 64 (or empty, for the "
       "default)"},
      {"QUORVAN_EVENT_LOOPS", "65",
       "QUORVAN_EVENT_LOOPS: \"65\" is not a whole number from 1 to 64 (or empty, for the "
       "default)"},
      {"QUORVAN_EVENT_LOOPS", "two",
       "QUORVAN_EVENT_LOOPS: \"two\" is not a whole number from 1 to 64 (or empty, for the "
       "default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    // The program reads the first entry of a name: the test's own environment would win.
    if (std::getenv(c.variable.c_str()) != nullptr) continue;
    ServiceProcess program;
    program.AddEnvironment(c.variable + "=" + c.value);
    if (c.problem.empty()) {
      EXPECT_EQ(program.Run({"--check"}), 0);
      EXPECT_EQ(program.Stdout(), valid + c.in_force);
      EXPECT_EQ(program.Stderr(), "");
      EXPECT_EQ(program.Run({}), 1);
      EXPECT_EQ(program.Stderr(), "Service failed on start: Cannot listen on TCP port 9999 at " +
                                      c.taken_at + ": Address already in use\n");
    } else {
      EXPECT_EQ(program.Run({"--check"}), 78);
      EXPECT_EQ(program.Stdout(), "");
      EXPECT_EQ(program.Stderr().rfind("quorvanCert: " + c.problem, 0), 0u) << program.Stderr();
      EXPECT_EQ(program.Run({}), 78);
      EXPECT_EQ(program.Stderr().rfind("Service failed on start: " + c.problem, 0), 0u)
          << program.Stderr();
    }
  }
}

// The disk fails once the new key has been renamed into place, when the rename is to be flushed
// (a shim makes fsync of a directory fail with EIO). The key is stored all the same: every read
// from now on gets it, so it is answered as stored. The failure goes to the system log with the
// path and the system's reason, for the administrator to learn that the disk is in trouble.
TEST_F(ServiceHostTest, KeyInPlaceButNotFlushedIsAnsweredAsStoredAndLogged) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  WriteFile(program_.key_path(), "\x01old");
  program_.InjectFault("directory-fsync-eio");
  ASSERT_TRUE(program_.Start()) << program_.Stderr();

  const std::string set = Exchange("GET /SETCERTKEY HTTP/1.1\r\n\r\n").bytes;
  const std::string key = SplitResponse(set).body;
  EXPECT_TRUE(IsWellFormedKey(key)) << set;
  EXPECT_EQ(set, CommandAnswer(key));
  EXPECT_EQ(Exchange("GET /GETCERTKEY HTTP/1.1\r\n\r\n").bytes, CommandAnswer("\x01" + key));
  EXPECT_EQ(ReadFile(program_.key_path()), "\x01" + key);
  EXPECT_EQ(ListDir(program_.app_dir()),
            (std::vector<std::string>{"mirtasolvend.tbl", "quorvanCert"}));
  const std::string logged = "quorvanCertification: Key file \"" + program_.key_path() +
                             "\" replaced, but its directory cannot be flushed to disk: the new "
                             "key may not survive a crash. Input/output error";
  const std::string entries = log.EntriesUntil(logged);
  EXPECT_NE(entries.find(logged), std::string::npos) << entries;
  EXPECT_EQ(program_.Stop(SIGTERM), 0);
}

// Whatever state the system log is in, the service serves, stops with exit code 0, and a failed
// start says why on standard error and ends with exit code 1.
TEST_F(ServiceHostTest, MissingOrStuckSystemLogNeverHoldsTheProgramUp) {
  enum class Log { kMissing, kNobodyListening, kNotReading };
  const std::pair<const char*, Log> cases[] = {
      {"no /dev/log", Log::kMissing},
      {"/dev/log left behind by a daemon that is gone", Log::kNobodyListening},
      {"/dev/log of a daemon that has stopped reading", Log::kNotReading},
  };
  for (const auto& [name, state] : cases) {
    SCOPED_TRACE(name);
    std::optional<SystemLog> log;
    if (state != Log::kMissing) {
      log.emplace();
      ASSERT_TRUE(log->bound());
    }
    if (state == Log::kNotReading) {
      ASSERT_TRUE(log->Jam());
    }
    if (state == Log::kNobodyListening) {
      ASSERT_EQ(::rename("/dev/log", "/dev/log.kept"), 0);
      log.reset();  // closes the socket; the file stays, under its name again
      ASSERT_EQ(::rename("/dev/log.kept", "/dev/log"), 0);
    }

    ASSERT_TRUE(program_.Start()) << program_.Stderr();
    EXPECT_EQ(Exchange("GET /INSTALL HTTP/1.1\r\n\r\n").bytes, CommandAnswer("INSTALLED"));
    EXPECT_EQ(program_.Stop(SIGTERM), 0);

    PortHolder port;
    ASSERT_TRUE(port.held());
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(program_.Run({}, 60s), 1);
    EXPECT_LT(Clock::now() - start, 30s);  // the log is never waited for
    EXPECT_EQ(program_.Stderr(),
              "Service failed on start: Cannot listen on TCP port 9999 at 0.0.0.0: Address "
              "already in use\n");
    ::unlink("/dev/log");
  }
}

// Report-only mode beside a system log that has stopped reading, where each entry waits up to a
// second: the entries are written off the event loop, so a burst of made-up origins is answered
// at once (written on the loop, its 300 entries would take minutes), and a stop does not wait
// for the entries still queued.
TEST_F(ServiceHostTest, ReportOnlyEntriesNeverHoldTheLoopOrTheStopWhenTheLogIsStuck) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  ASSERT_TRUE(log.Jam());
  program_.AddEnvironment("QUORVAN_ALLOWED_ORIGINS=https://portal.example");
  program_.AddEnvironment("QUORVAN_ALLOWED_ORIGINS_REPORT_ONLY=1");
  ASSERT_TRUE(program_.Start()) << program_.Stderr();
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < 300; ++i) {
    const std::string request =
        "GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1:9999\r\nOrigin: https://" + std::to_string(i) +
        ".example\r\n\r\n";
    ASSERT_EQ(Exchange(request).bytes, CommandAnswer("INSTALLED")) << "call " << i;
  }
  EXPECT_LT(Clock::now() - start, 60s);
  EXPECT_EQ(program_.Stop(SIGTERM), 0);
  ::unlink("/dev/log");
}

// Whether this process may make an io_uring at all, as the program will find.
bool IoUringAllowed() {
  io_uring_params params{};
  const long fd = ::syscall(SYS_io_uring_setup, 1, &params);
  if (fd >= 0) ::close(static_cast<int>(fd));
  return fd >= 0;
}

// The entry of `entries` (one a line) that ends with "<source>: <text>", or empty.
std::string EntryOf(const std::string& entries, const std::string& text) {
  const std::string tail = "quorvanCertification: " + text + "\n";
  const size_t at = entries.find(tail);
  if (at == std::string::npos) return "";
  const size_t line = entries.rfind('\n', at);
  const size_t from = line == std::string::npos ? 0 : line + 1;
  return entries.substr(from, at + tail.size() - 1 - from);
}

// The priority an entry opens with: facility daemon (3), then the level.
std::string Priority(int level) { return "<" + std::to_string(3 * 8 + level) + ">"; }

// Once per start, on standard error and in the system log as information: which loop serves,
// and why not io_uring where it is the reactor.
TEST_F(ServiceHostTest, StartSaysWhichEventLoopServesAndWhyNotIoUring) {
  const std::string serving = "Serving on TCP port 9999 with the ";
  const std::string forced =
      serving + "reactor event loop, since QUORVAN_EVENT_LOOP=reactor asks for it";
  struct Case {
    const char* name;
    std::string environment;  // added to the test's own
    std::string fault;        // of the fault shim
    std::string line;
  };
  const Case cases[] = {
      {"as it comes", "", "",
       ReactorForced() ? forced
       : IoUringAllowed()
           ? serving + "io_uring event loop"
           : std::string()},  // without io_uring here: any reason, as the kernel gives it
      {"forced", "QUORVAN_EVENT_LOOP=reactor", "", forced},
      {"no locked memory", "", "no-locked-memory",
       ReactorForced() ? forced
       : !IoUringAllowed()
           ? std::string()
           : serving + "reactor event loop, since io_uring is refused (io_uring_setup: "
                       "Cannot allocate memory; the limit on locked memory "
                       "(RLIMIT_MEMLOCK) may be too low)"},
      {"refused by a seccomp filter", "", "io-uring-refused",
       ReactorForced() ? forced
       : !IoUringAllowed()
           ? std::string()
           : serving + "reactor event loop, since io_uring is refused (io_uring_setup: "
                       "Operation not permitted)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLog log;
    ASSERT_TRUE(log.bound());
    ServiceProcess program;
    if (!c.environment.empty()) program.AddEnvironment(c.environment);
    if (!c.fault.empty()) program.InjectFault(c.fault);
    ASSERT_TRUE(program.Start()) << program.Stderr();
    EXPECT_EQ(Exchange("GET /INSTALL HTTP/1.1\r\n\r\n").bytes, CommandAnswer("INSTALLED"));
    EXPECT_EQ(program.Stop(SIGTERM), 0);
    const std::string said = program.Stderr();
    const std::string entries = log.Entries();
    if (c.line.empty()) {
      EXPECT_EQ(said.rfind(serving + "reactor event loop, since io_uring is refused (", 0), 0u)
          << said;
      continue;
    }
    EXPECT_EQ(said, c.line + "\n");
    EXPECT_EQ(EntryOf(entries, c.line).rfind(Priority(6), 0), 0u) << "information: " << entries;
  }
}

// io_uring_enter refused after the ring was made (a seccomp filter installed later, here by the
// fault shim on SIGUSR1): the loop cannot go on, and the process ends with exit status 1 and
// the reason on standard error and in the system log, for systemd to restart it, instead of
// leaving the port bound with nobody serving it.
TEST_F(ServiceHostTest, IoUringLoopThatCannotGoOnEndsTheProcessWithTheReason) {
  if (ReactorForced() || !IoUringAllowed()) GTEST_SKIP() << "the io_uring loop does not serve";
  SystemLog log;
  ASSERT_TRUE(log.bound());
  program_.InjectFault("io-uring-enter-denied-on-sigusr1");
  ASSERT_TRUE(program_.Start()) << program_.Stderr();
  EXPECT_EQ(Exchange("GET /INSTALL HTTP/1.1\r\n\r\n").bytes, CommandAnswer("INSTALLED"));

  const Clock::time_point denied = Clock::now();
  ASSERT_EQ(::kill(program_.pid(), SIGUSR1), 0);
  // A connection wakes a loop that waits in the kernel; its next wait is refused.
  Exchange("GET /INSTALL HTTP/1.1\r\n\r\n", Family::kIpv4, 2s);
  EXPECT_EQ(program_.WaitExit(10s), 1);
  std::printf("[ figures  ] exit %.1f ms after io_uring_enter was denied\n",
              std::chrono::duration<double, std::milli>(Clock::now() - denied).count());
  const std::string failure =
      "The io_uring event loop cannot go on: io_uring_enter: Operation not permitted";
  EXPECT_EQ(program_.Stderr(),
            "Serving on TCP port 9999 with the io_uring event loop\n" + failure + "\n");
  const std::string entries = log.Entries();
  EXPECT_EQ(EntryOf(entries, failure).rfind(Priority(3), 0), 0u) << "an error: " << entries;
  // The kernel tears the ring down, and with it the listening socket, just after the exit.
  const Clock::time_point deadline = Clock::now() + 5s;
  while (!PortIsClosed() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(PortIsClosed()) << "the port is left bound";
}

// SIGHUP, which an administrator sends to make a daemon reload, neither ends the service nor
// disturbs it: it is logged, with what to do instead, and the service serves on.
TEST_F(ServiceHostTest, SighupIsLoggedAndTheServiceServesOn) {
  SystemLog log;
  ASSERT_TRUE(log.bound());
  ASSERT_TRUE(program_.Start()) << program_.Stderr();
  const std::string ignored =
      "SIGHUP ignored: the settings are read at the start only; restart the service to apply new "
      "ones";
  for (int hangup = 0; hangup < 2; ++hangup) {
    ASSERT_EQ(::kill(program_.pid(), SIGHUP), 0);
    const std::string entries = log.EntriesUntil(ignored);
    EXPECT_EQ(EntryOf(entries, ignored).rfind(Priority(6), 0), 0u) << "information: " << entries;
    EXPECT_EQ(Exchange("GET /INSTALL HTTP/1.1\r\n\r\n").bytes, CommandAnswer("INSTALLED"));
  }
  EXPECT_EQ(program_.Stop(SIGTERM), 0);
  EXPECT_NE(program_.Stderr().find(ignored + "\n" + ignored + "\n"), std::string::npos)
      << program_.Stderr();
}

// Where systemd connects standard error to the journal, each line goes there once, with its
// priority, and nothing to syslog, whose copy the journal would keep as a second entry. The
// variable counts only while it names standard error itself: a program it was handed down to
// whose output goes elsewhere logs as ever, to standard error and to syslog. (The real journal
// is met by tests/systemd.)
TEST_F(ServiceHostTest, LinesGoOnceWithTheirPriorityWhereStandardErrorIsTheJournal) {
  ::unsetenv("JOURNAL_STREAM");  // the test's own, should a service manager have set it
  const std::string hangup =
      "SIGHUP ignored: the settings are read at the start only; restart the service to apply new "
      "ones";
  const std::string origins = "Serving pages of these origins only: https://portal.example";
  const std::string failed =
      "Service failed on start: Cannot listen on TCP port 9999 at 0.0.0.0: Address already in use";
  enum class Stream { kStandardError, kStandardOutput, kMalformed };
  struct Case {
    const char* name;
    Stream named;
    bool journal;
  };
  const Case cases[] = {
      {"standard error is the journal", Stream::kStandardError, true},
      {"the journal is another stream", Stream::kStandardOutput, false},
      {"a malformed JOURNAL_STREAM", Stream::kMalformed, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemLog log;
    ASSERT_TRUE(log.bound());
    // Each run's output goes to files beside its program's folder (see ServiceProcess).
    const auto journal_stream = [&](const ServiceProcess& process) {
      const std::string outside = fs::path(process.app_dir()).parent_path().string();
      switch (c.named) {
        case Stream::kStandardError:
          return "JOURNAL_STREAM=" + DeviceAndInode(outside + "/stderr.log");
        case Stream::kStandardOutput:
          return "JOURNAL_STREAM=" + DeviceAndInode(outside + "/stdout.log");
        case Stream::kMalformed:
          break;
      }
      return "JOURNAL_STREAM=" + DeviceAndInode(outside + "/stderr.log") + "x";
    };

    ServiceProcess serving;
    serving.AddEnvironment(journal_stream(serving));
    serving.AddEnvironment("QUORVAN_ALLOWED_ORIGINS=https://portal.example");
    ASSERT_TRUE(serving.Start()) << serving.Stderr();
    ASSERT_EQ(::kill(serving.pid(), SIGHUP), 0);
    std::string entries = c.journal ? "" : log.EntriesUntil(hangup);
    if (c.journal) {
      const Clock::time_point deadline = Clock::now() + 10s;
      while (serving.Stderr().find(hangup) == std::string::npos && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_EQ(serving.Stop(SIGTERM), 0);

    ServiceProcess refused;
    refused.AddEnvironment(journal_stream(refused));
    {
      PortHolder port;
      ASSERT_TRUE(port.held());
      refused.Launch();
      EXPECT_EQ(refused.WaitExit(30s), 1);
    }
    entries += log.Entries();

    const std::string said = serving.Stderr() + refused.Stderr();
    if (c.journal) {
      EXPECT_EQ(entries, "") << "syslog as well as the journal";
      EXPECT_EQ(said.rfind("<6>Serving on TCP port 9999 with the ", 0), 0u) << said;
      EXPECT_NE(said.find("\n<6>" + origins + "\n<6>" + hangup + "\n<3>" + failed + "\n"),
                std::string::npos)
          << said;
    } else {
      EXPECT_EQ(said.rfind("Serving on TCP port 9999 with the ", 0), 0u) << said;
      EXPECT_NE(said.find("\n" + hangup + "\n" + failed + "\n"), std::string::npos) << said;
      EXPECT_EQ(said.find('<'), std::string::npos) << said;
      EXPECT_EQ(EntryOf(entries, origins).rfind(Priority(6), 0), 0u) << entries;
      EXPECT_EQ(EntryOf(entries, hangup).rfind(Priority(6), 0), 0u) << entries;
      EXPECT_EQ(EntryOf(entries, failed).rfind(Priority(3), 0), 0u) << entries;
    }
  }
}

}  // namespace
}  // namespace e2e
