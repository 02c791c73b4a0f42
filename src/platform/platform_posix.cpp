#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <paths.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

// Retries a system call that was interrupted by a signal.
template <typename Call>
auto RetryOnEintr(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

ErrorCode WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = RetryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return errno;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// The mode bits the new file takes over from the one it replaces, and whether that one may be
// replaced at all. Root passes every access check, so the write bits are looked at directly.
ErrorCode CheckReplaceable(const std::string& path, mode_t* mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    *mode = 0644;
    return errno == ENOENT ? 0 : errno;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if ((st.st_mode & 0222) == 0) return EACCES;
  if (::access(path.c_str(), W_OK) != 0) return errno;  // EROFS on a read-only file system
  *mode = st.st_mode & 07777;
  return 0;
}

// The temporary file is ours alone: whatever stands under its name (a stale one, a planted link
// or a second name of another file) is removed, and the file is made new, never through a link.
ErrorCode WriteTempFile(const std::string& temp_path, mode_t mode, std::string_view content) {
  if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT) return errno;
  int fd = RetryOnEintr([&] {
    return ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  });
  if (fd < 0) return errno;
  ErrorCode result = ::fchmod(fd, mode) == 0 ? 0 : errno;  // open's mode is masked by umask
  if (result == 0) result = WriteAll(fd, content);
  if (result == 0 && ::fdatasync(fd) != 0) result = errno;
  if (::close(fd) != 0 && result == 0) result = errno;
  return result;
}

// The file that `path` comes to through symbolic links, each relative one taken from the
// directory of the link. A path that is no link, or whose last link leads to nothing yet, is
// where the file is or is to be made.
ErrorCode ResolveLinks(const std::string& path, std::string* resolved) {
  constexpr int kMaxLinks = 40;  // as the kernel allows in one lookup
  std::string current = path;
  for (int links = 0; links < kMaxLinks; ++links) {
    char target[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), target, sizeof target);
    if (n < 0) {
      if (errno != EINVAL && errno != ENOENT) return errno;  // EINVAL: not a link
      *resolved = std::move(current);
      return 0;
    }
    if (static_cast<size_t>(n) == sizeof target) return ENAMETOOLONG;
    std::string next(target, static_cast<size_t>(n));
    current = next.front() == '/' ? next : DirectoryOf(current) + next;
  }
  return ELOOP;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string ErrorText(ErrorCode code) {
  char buffer[256];
  // The GNU variant may return a static string instead of filling the buffer.
  return ::strerror_r(code, buffer, sizeof buffer);
}

LocalDateTime LocalNow() {
  time_t now = ::time(nullptr);
  struct tm local;
  ::localtime_r(&now, &local);
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

uint32_t HighResolutionCounterLow32() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t nanos =
      static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
  return static_cast<uint32_t>(nanos);
}

const std::string& ProgramFilePath() {
  static const std::string path = [] {
    char buffer[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) throw std::runtime_error("Cannot find the program's own path: " + ErrorText(errno));
    return std::string(buffer, static_cast<size_t>(n));
  }();
  return path;
}

namespace {

constexpr int kLogWaitMs = 1000;  // how long a log that does not read may hold the program

// A decimal number that fills [begin, end) exactly.
bool ParseWholeNumber(const char* begin, const char* end, unsigned long long* value) {
  const auto [stop, error] = std::from_chars(begin, end, *value);
  return error == std::errc() && stop == end;
}

// Where systemd connects a service's standard error to the journal, it names that stream in
// JOURNAL_STREAM ("device:inode", in decimal). Standard error is the journal only while it is
// that very stream: a program started by such a service with its output sent elsewhere inherits
// the variable.
bool StandardErrorIsJournal() {
  static const bool is_journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr) return false;
    const char* end = stream + std::strlen(stream);
    const char* colon = std::find(stream, end, ':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (colon == end || !ParseWholeNumber(stream, colon, &device) ||
        !ParseWholeNumber(colon + 1, end, &inode)) {
      return false;
    }
    struct stat st;
    return ::fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
  }();
  return is_journal;
}

// Sends all of `data` on a socket that may not be read for a while, waiting at most
// kLogWaitMs in all; what is not sent by then is dropped. Anything that is not a socket is
// written as usual.
void SendBounded(int fd, std::string_view data) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLogWaitMs);
  while (!data.empty()) {
    ssize_t n = RetryOnEintr(
        [&] { return ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL); });
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == ENOTSOCK) {
      WriteAll(fd, data);
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLOUT, 0};
    if (left.count() <= 0 ||
        RetryOnEintr([&] { return ::poll(&ready, 1, static_cast<int>(left.count())); }) <= 0) {
      return;
    }
  }
}

// The journal reads a stream line by line, each line's priority from its "<N>" prefix
// (sd-daemon(3)). The entry goes out in one piece, so that lines of two threads do not mix.
void JournalLog(int priority, const std::string& message) {
  std::string prefix = "<";  // appended, not a chain of +: see SyslogLog
  prefix += std::to_string(priority);
  prefix += '>';
  std::string entry;
  size_t begin = 0;
  for (;;) {
    const size_t end = message.find('\n', begin);
    entry += prefix;
    entry.append(message, begin, end == std::string::npos ? std::string::npos : end - begin);
    entry += '\n';
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  SendBounded(STDERR_FILENO, entry);
}

void SyslogLog(int priority, const std::string& source, const std::string& message) {
  // The C library's syslog() blocks for as long as the log daemon does not read, so a stuck
  // daemon would hang the program. The entry goes to the log socket directly, in the same form
  // ("<priority>timestamp ident[pid]: text"), with a bounded wait; an unreachable log is skipped.
  const int tag = LOG_DAEMON | priority;
  char stamp[32] = "";
  time_t now = ::time(nullptr);
  struct tm local;
  if (::localtime_r(&now, &local) != nullptr) ::strftime(stamp, sizeof stamp, "%b %e %T", &local);
  // Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on a chain of +.
  std::string entry = "<";
  entry += std::to_string(tag);
  entry += '>';
  entry += stamp;
  entry += " quorvanCert[";
  entry += std::to_string(::getpid());
  entry += "]: ";
  entry += source;
  entry += ": ";
  entry += message;

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _PATH_LOG, sizeof address.sun_path - 1);
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {  // the daemon decides which kind /dev/log is
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    if (RetryOnEintr([&] {
          return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }) != 0) {
      const bool wrong_type = errno == EPROTOTYPE;
      ::close(fd);
      if (wrong_type) continue;
      return;
    }
    // A stream needs a terminator between entries; a datagram is one entry.
    const size_t length = entry.size() + (type == SOCK_STREAM ? 1 : 0);
    ssize_t sent = ::send(fd, entry.c_str(), length, MSG_NOSIGNAL);
    if (sent < 0 && errno == EAGAIN) {
      pollfd ready{fd, POLLOUT, 0};
      if (RetryOnEintr([&] { return ::poll(&ready, 1, kLogWaitMs); }) > 0) {
        ::send(fd, entry.c_str(), length, MSG_NOSIGNAL);
      }
    }
    ::close(fd);
    return;
  }
}

// The journal's entry names the unit and the program already: the source is left out there.
void SystemLog(int priority, const std::string& source, const std::string& message) {
  if (StandardErrorIsJournal()) {
    JournalLog(priority, message);
  } else {
    SyslogLog(priority, source, message);
  }
}

// Outside the journal a line goes both ways, as a daemon's lines always have: standard error
// for the person at the console or for a service manager that keeps a service's output (a
// container's, another init system's), syslog for the system's log.
void Report(int priority, const std::string& source, const std::string& message) {
  if (!StandardErrorIsJournal()) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
  }
  SystemLog(priority, source, message);
}

}  // namespace

void SystemLogError(const std::string& source, const std::string& message) {
  SystemLog(LOG_ERR, source, message);
}

void SystemLogInfo(const std::string& source, const std::string& message) {
  SystemLog(LOG_INFO, source, message);
}

void ReportError(const std::string& source, const std::string& message) {
  Report(LOG_ERR, source, message);
}

void ReportInfo(const std::string& source, const std::string& message) {
  Report(LOG_INFO, source, message);
}

common::Status ReadServiceParameter(const std::string&, const std::string&,
                                    std::optional<std::string>* value) {
  value->reset();
  return common::Status::OK();
}

void CreateDirectoryIfMissing(const std::string& dir) { ::mkdir(dir.c_str(), 0755); }

FileReplacement::FileReplacement(std::string path) : path_(std::move(path)) {}

FileReplacement::~FileReplacement() {
  if (written_ && !committed_) ::unlink(temp_path_.c_str());
  if (directory_ >= 0) ::close(static_cast<int>(directory_));
}

ErrorCode FileReplacement::Prepare(std::string_view content) {
  std::string file;
  ErrorCode result = ResolveLinks(path_, &file);
  if (result != 0) return result;
  path_ = std::move(file);
  temp_path_ = path_ + ".tmp";
  mode_t mode;
  result = CheckReplaceable(path_, &mode);
  if (result != 0) return result;
  // Opened before the rename: a directory that cannot be opened must fail the replacement
  // while the old content is still in place.
  int dir = RetryOnEintr(
      [&] { return ::open(DirectoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir < 0) return errno;
  directory_ = dir;
  written_ = true;  // from here on the temporary file may exist
  return WriteTempFile(temp_path_, mode, content);
}

ErrorCode FileReplacement::Commit() {
  if (::rename(temp_path_.c_str(), path_.c_str()) != 0) return errno;
  committed_ = true;
  return 0;
}

ErrorCode FileReplacement::Flush() {
  // Some file systems cannot sync a directory (EINVAL); their renames need no flush.
  if (::fsync(static_cast<int>(directory_)) != 0 && errno != EINVAL) return errno;
  return 0;
}

namespace {

std::string KindOfFile(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
      return "a FIFO";
    case S_IFCHR:
      return "a character device";
    case S_IFBLK:
      return "a block device";
    case S_IFSOCK:
      return "a socket";
    case S_IFDIR:
      return "a directory";
    default:
      return "not a regular file";
  }
}

FileRead Refused(mode_t mode) {
  FileRead refused;
  refused.refusal = ReadRefusal::kNotRegularFile;
  refused.kind = KindOfFile(mode);
  return refused;
}

FileRead Failed(ErrorCode error) {
  FileRead failed;
  failed.error = error;
  return failed;
}

FileRead TooLarge(uint64_t size) {
  FileRead refused;
  refused.refusal = ReadRefusal::kTooLarge;
  refused.size = size;
  return refused;
}

}  // namespace

FileRead ReadRegularFile(const std::string& path, size_t max_bytes, std::string* content,
                         std::chrono::steady_clock::time_point /*asked: nothing is retried*/) {
  FileRead result;
  // Looked at before it is opened, so that opening has no effect on a device; and opened without
  // waiting, in case something else has been put there since.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Failed(errno);
  if (!S_ISREG(st.st_mode)) return Refused(st.st_mode);
  int fd = RetryOnEintr(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY); });
  if (fd < 0) return Failed(errno);
  if (::fstat(fd, &st) != 0) {
    result.error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    result = Refused(st.st_mode);
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    result = TooLarge(static_cast<uint64_t>(st.st_size));
  }
  // The size tells when the file has been read, so a short read need not be its end, and the
  // read that would return 0 is saved. One byte more is asked for than may be served, so that a
  // file that grows meanwhile is noticed.
  const size_t size = static_cast<size_t>(st.st_size);
  content->assign(result.error == 0 && result.refusal == ReadRefusal::kNone ? size : 0, '\0');
  size_t filled = 0;
  while (result.error == 0 && result.refusal == ReadRefusal::kNone) {
    if (filled == content->size()) {
      if (filled == size && size != 0) break;  // the whole reported size is in
      if (filled > max_bytes) {
        result = TooLarge(filled);
        break;
      }
      content->resize(std::min(filled + 4096, max_bytes + 1));
    }
    ssize_t n = RetryOnEintr(
        [&] { return ::read(fd, content->data() + filled, content->size() - filled); });
    if (n < 0) result.error = errno;
    if (n <= 0) break;  // 0: the file ended early (it has shrunk since)
    filled += static_cast<size_t>(n);
  }
  content->resize(result.error == 0 && result.refusal == ReadRefusal::kNone ? filled : 0);
  ::close(fd);
  return result;
}

bool IsFileNotFound(ErrorCode code) { return code == ENOENT; }

void CallAroundFork(void (*prepare)(), void (*parent)(), void (*child)()) {
  ::pthread_atfork(prepare, parent, child);
}

namespace {

#ifdef __GLIBC__
// Sets one of glibc's malloc options, unless the environment chooses it (by its own variable or
// by GLIBC_TUNABLES).
void SetMallocOptionUnlessChosen(int option, int value, const char* variable) {
  if (std::getenv(variable) == nullptr && std::getenv("GLIBC_TUNABLES") == nullptr) {
    ::mallopt(option, value);
  }
}
#endif

// glibc gives each thread that allocates an arena of its own; the service's few threads (a loop
// per CPU, the key store's) then each kept their share of a burst's memory, some 200 KiB a loop
// under 500 connections, for no measurable gain in speed (bench/RESULTS.md). One arena is
// shared by all.
//
// glibc also raises its threshold for blocks of their own to the size of the largest such block
// freed, so that after a large key file had been served once, each later read of it came from
// the heap, and a heap that small blocks had meanwhile settled in kept every copy read (two or
// three of 8 MiB after 50 answers). Held at glibc's first value, a block of 128 KiB or more is
// the system's again when freed; the service allocates none of them while serving an ordinary
// key.
void TuneMalloc() {
#ifdef __GLIBC__
  SetMallocOptionUnlessChosen(M_ARENA_MAX, 1, "MALLOC_ARENA_MAX");
  SetMallocOptionUnlessChosen(M_MMAP_THRESHOLD, 128 * 1024, "MALLOC_MMAP_THRESHOLD_");
#endif
}

}  // namespace

long PrepareProcessForServing() {
  ::signal(SIGPIPE, SIG_IGN);
  TuneMalloc();
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? 1 << 20 : limit.rlim_max;
    struct rlimit raised = {wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? LONG_MAX : static_cast<long>(limit.rlim_cur);
}

namespace {

// A small system file (of /proc or /sys) whole, or empty where it cannot be read.
std::string ReadSystemFile(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char chunk[512];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || text.size() > 65536) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

unsigned AffinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(CPU_COUNT(&set), 1));
}

// The process's cgroup v2 path ("0::/system.slice/x.service"), or empty under cgroup v1 alone.
std::string UnifiedCgroup() {
  const std::string lines = ReadSystemFile("/proc/self/cgroup");
  for (size_t start = 0; start < lines.size();) {
    size_t end = lines.find('\n', start);
    if (end == std::string::npos) end = lines.size();
    const std::string_view line(lines.data() + start, end - start);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    start = end + 1;
  }
  return {};
}

}  // namespace

CpuAllowance ProcessCpuAllowance() {
  CpuAllowance allowance;
  allowance.cpus = AffinityCpus();
  std::string group = UnifiedCgroup();
  if (group.empty() || group.front() != '/') return allowance;
  // From the process's own group up to the root, each of which may hold a quota.
  for (;;) {
    std::string quota = ReadSystemFile("/sys/fs/cgroup" + group + "/cpu.max");
    if (!quota.empty()) allowance.quotas.push_back(std::move(quota));
    if (group == "/") break;
    const size_t parent = group.rfind('/');
    group.resize(parent == 0 ? 1 : parent);
  }
  return allowance;
}

namespace {

// A listening socket on `raw`, with the options of ListenOn; with `own_queue`, SO_REUSEPORT, so
// that further sockets of this process can listen beside it, each with a queue of its own.
Listening BindAndListen(const sockaddr* raw, socklen_t address_bytes, int defer_accept_seconds,
                        bool own_queue) {
  Listening listening;
  int fd = ::socket(raw->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    listening.error = errno;
    return listening;
  }
  int on = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && own_queue) ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0;
  if (ok && raw->sa_family == AF_INET6) {
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
  }
#ifdef TCP_DEFER_ACCEPT
  if (ok && defer_accept_seconds > 0) {
    listening.deferring = ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_accept_seconds,
                                       sizeof defer_accept_seconds) == 0;
  }
#else
  (void)defer_accept_seconds;
#endif
  ok = ok && ::bind(fd, raw, address_bytes) == 0 && ::listen(fd, SOMAXCONN) == 0;
  sockaddr_storage bound{};
  socklen_t bound_bytes = sizeof bound;
  ok = ok && ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_bytes) == 0;
  if (!ok) {
    listening.error = errno;
    ::close(fd);
    return listening;
  }
  listening.socket = static_cast<NativeSocket>(fd);
  listening.port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
  return listening;
}

// Whether a port is free for a listener of our own: a socket without SO_REUSEPORT cannot bind
// where anyone listens, with or without it (another running copy of this program included),
// which SO_REUSEPORT sockets alone would let share the port unseen. Bound only, never
// listening, so that no connection can arrive at it and be reset by its close.
ErrorCode ProbeAddress(const sockaddr* raw, socklen_t address_bytes) {
  int fd = ::socket(raw->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errno;
  int on = 1;
  bool ok = ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
  if (ok && raw->sa_family == AF_INET6) {
    ok = ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) == 0;
  }
  ok = ok && ::bind(fd, raw, address_bytes) == 0;
  const ErrorCode error = ok ? 0 : errno;
  ::close(fd);
  return error;
}

uint16_t PortOf(const sockaddr* raw) {
  return ntohs(raw->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(raw)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(raw)->sin_port);
}

}  // namespace

Listening ListenOn(const void* address, size_t address_bytes, int defer_accept_seconds,
                   bool own_queues) {
  const auto* raw = static_cast<const sockaddr*>(address);
  const auto bytes = static_cast<socklen_t>(address_bytes);
  // Port 0 is a port the system picks unused: nothing to share it with.
  if (own_queues && PortOf(raw) != 0) {
    if (ErrorCode taken = ProbeAddress(raw, bytes); taken != 0) return Listening{taken};
  }
  return BindAndListen(raw, bytes, defer_accept_seconds, own_queues);
}

Listening ListenBeside(NativeSocket first, int defer_accept_seconds) {
  sockaddr_storage address{};
  socklen_t bytes = sizeof address;
  if (::getsockname(static_cast<int>(first), reinterpret_cast<sockaddr*>(&address), &bytes) != 0) {
    return Listening{errno};
  }
  return BindAndListen(reinterpret_cast<const sockaddr*>(&address), bytes, defer_accept_seconds,
                       true);
}

bool IsAddressUnavailable(ErrorCode code) { return code == EAFNOSUPPORT || code == EADDRNOTAVAIL; }

std::optional<NativeSocket> DuplicateListeningSocket(NativeSocket socket) {
  int copy = ::fcntl(static_cast<int>(socket), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  return static_cast<NativeSocket>(copy);
}

namespace {

IoResult Transferred(ssize_t n) {
  IoResult result;
  if (n >= 0) {
    result.status = IoStatus::kDone;
    result.bytes = static_cast<size_t>(n);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    result.status = IoStatus::kWouldBlock;
  } else {
    result.error = errno;
  }
  return result;
}

}  // namespace

bool AcceptsOnReadiness() { return true; }

IoResult AcceptConnection(NativeSocket listener) {
  int fd = RetryOnEintr([&] {
    return ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  });
  IoResult result = Transferred(fd < 0 ? -1 : 0);
  if (fd >= 0) result.socket = static_cast<NativeSocket>(fd);
  return result;
}

bool IsTransientAcceptError(ErrorCode code) {
  return code == ECONNABORTED || code == ECONNRESET || code == EPROTO || code == EINTR ||
         code == EAGAIN || code == EWOULDBLOCK;
}

IoResult ReceiveSome(NativeSocket socket, char* data, size_t size) {
  ssize_t n = RetryOnEintr([&] { return ::recv(static_cast<int>(socket), data, size, 0); });
  IoResult result = Transferred(n);
  if (n == 0 && size > 0) result.status = IoStatus::kPeerClosed;
  return result;
}

IoResult SendSome(NativeSocket socket, const char* data, size_t size) {
  return Transferred(
      RetryOnEintr([&] { return ::send(static_cast<int>(socket), data, size, MSG_NOSIGNAL); }));
}

void ShutdownSend(NativeSocket socket) { ::shutdown(static_cast<int>(socket), SHUT_WR); }

void CloseSocket(NativeSocket socket) { ::close(static_cast<int>(socket)); }

}  // namespace platform
