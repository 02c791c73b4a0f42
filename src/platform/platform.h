#pragma once

// The one place where the program meets the operating system, apart from the service managers
// (see service/host.h). Everything above this interface is the same on every platform;
// platform_posix.cpp and platform_win32.cpp implement it, and CMake picks one. Calls are
// thread-safe unless they say otherwise.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_read.h"
#include "common/status.h"

namespace platform {

// A system error number: errno on POSIX, GetLastError() on Windows. 0 means success.
using ErrorCode = int;

// The system's own description of `code`, in its single-byte code page, without a trailing
// line break. On Windows a file that another program holds (a sharing or lock violation) is
// described in the same words everywhere: "The file is in use by another program."
std::string ErrorText(ErrorCode code);

// The one form of a failure of the system: `what`, which names what failed and ends with its own
// punctuation ("Cannot write file \"<path>\"."), a blank, and ErrorText(code).
inline common::Status ErrorStatus(const std::string& what, ErrorCode code) {
  return common::Status::Error(what + " " + ErrorText(code));
}

struct LocalDateTime {
  int year = 0;    // four digits
  int month = 0;   // 1..12
  int day = 0;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};

// The current date and time in the machine's local time zone.
LocalDateTime LocalNow();

// The low 32 bits of the system's high-resolution counter: the monotonic clock in nanoseconds on
// POSIX, QueryPerformanceCounter on Windows (the millisecond tick count where that is missing).
uint32_t HighResolutionCounterLow32();

// The directory part of `path`, ending with the path separator ("./" or ".\\" for a bare name).
std::string DirectoryOf(const std::string& path);

// The running executable's full path, its directory (ending with the path separator) and its
// file name with extension, in the system's code page (on Windows a letter the code page lacks
// is "?"; the platform layer still opens paths beneath that directory by its real name). Computed
// once. Only the first is platform-specific; the other two derive from it in program_path.cpp.
const std::string& ProgramFilePath();
const std::string& ProgramDirectory();
const std::string& ProgramFileName();

// Writes an error entry to the system's log (the event log on Windows, syslog on POSIX) under
// `source`. A log that cannot be reached is skipped, and so on POSIX is one whose daemon does not
// take the entry within a second: the program goes on without it. On Windows the entry carries
// the event ID of the program's error message, whose text is the entry's string: Event Viewer shows
// `message` as it is where `source` names the program as its message file (the service host's
// registration does that for the sources the program writes under).
void SystemLogError(const std::string& source, const std::string& message);
// The same as an information entry (LOG_INFO; an information event with the same event ID).
void SystemLogInfo(const std::string& source, const std::string& message);
// On Linux, where standard error is systemd's journal (JOURNAL_STREAM names its device and inode,
// as systemd sets it for a service whose output goes there), the system's log is the journal
// itself: the two above write their entry to standard error instead, one line per line of
// `message`, each prefixed with its priority ("<3>", "<6>"), and not to syslog, whose copy the
// journal would keep as a second entry. A journal that does not take a line within a second is
// skipped, as a stuck syslog daemon is.

// A line for the person or service manager that watches standard error, and for the system's
// log: standard error, then SystemLogError or SystemLogInfo. Where the system's log is standard
// error (see above), the line is written there once, with its priority.
void ReportError(const std::string& source, const std::string& message);
void ReportInfo(const std::string& source, const std::string& message);

// The administrator's setting `name` of the service `service` where the system keeps such
// settings: on Windows the value under the key
// HKLM\SYSTEM\CurrentControlSet\Services\<service>\Parameters, REG_SZ as it is, REG_MULTI_SZ with
// its strings joined by blanks, REG_DWORD as its decimal text; POSIX has no such place (systemd
// hands settings over in the environment). *value is nullopt when it is not set. A value that is
// there but cannot be read, or is of another type, is an error naming it: a setting must not be
// ignored unnoticed.
common::Status ReadServiceParameter(const std::string& service, const std::string& name,
                                    std::optional<std::string>* value);

// Creates `dir` (one level) if it does not exist. Any failure is ignored: the write that follows
// reports it with a precise reason.
void CreateDirectoryIfMissing(const std::string& dir);

// Replaces one file so that, whatever fails and whenever the process dies, it holds either its
// old content or the new one. When `path` is a symbolic link (a reparse point on Windows), the
// link stays as it is and the file it resolves to is replaced, in that file's own directory; a
// link to a file that does not exist yet gets that file made (POSIX). Three steps, so that a
// caller can keep readers out of the short middle one only:
//  1. Prepare writes `content` to the temporary file "<file>.tmp" beside the file and flushes it
//     to disk, and acquires everything step 3 needs, so that nothing foreseeable can fail after
//     the rename. Whatever stands under the temporary name is removed first, and the temporary
//     file is made new and exclusively, never through a link, so a planted link or second name
//     cannot lead the write into another file. A file marked read-only (no write permission,
//     even for root; the read-only attribute on Windows) is left alone and reported as access
//     denied.
//  2. Commit renames the temporary file over the file. On Windows, a rename that another
//     program's handle on either file refuses (a virus scanner's, a backup agent's) is tried
//     again with growing waits for about a second in all; when the file is still held, the error
//     is a sharing violation (see ErrorText). Callers that keep readers out meanwhile keep them
//     waiting that long.
//  3. Flush makes the rename durable. Only an I/O error of the disk can fail it; the new content
//     is then in place (every later read sees it) but may not survive a crash.
// Each step returns 0 or the system's error. The temporary file is removed unless committed.
// REQUIRES: callers serialize replacements of one file; steps run in order, each only after the
// one before has succeeded.
class FileReplacement {
 public:
  explicit FileReplacement(std::string path);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  ErrorCode Prepare(std::string_view content);
  ErrorCode Commit();
  ErrorCode Flush();

 private:
  std::string path_;              // as given; after Prepare, the file it resolves to
  std::string temp_path_;         // set by Prepare
  std::intptr_t directory_ = -1;  // where the platform needs it: the directory, held open
  bool written_ = false;
  bool committed_ = false;
};

// What ReadRegularFile found (common/file_read.h).
using common::FileRead;
using common::ReadRefusal;

// Reads the whole regular file at `path` (a symbolic link is followed) if it holds at most
// `max_bytes`: up to the size the open file reports, or until a read returns nothing, so that a
// file system whose reads return less than asked before the end (network shares, FUSE) still
// gives the whole file. Anything else at that path is refused without being read, and without
// waiting: a FIFO that nobody writes to cannot hold the caller, nor a device that never ends.
// On success (error 0, no refusal) *content holds the bytes. On Windows the file is opened
// sharing reading and deletion, never writing, and an open or read that meets another program's
// handle (a sharing violation, access denied) is tried again with growing waits until about a
// second after `asked`: a caller that has already waited for the file (for a replace that such a
// handle held up, see FileReplacement::Commit) passes when it began, so that it waits about a
// second in all. A thread that must not wait (an event loop) must not call it.
FileRead ReadRegularFile(
    const std::string& path, size_t max_bytes, std::string* content,
    std::chrono::steady_clock::time_point asked = std::chrono::steady_clock::now());
bool IsFileNotFound(ErrorCode code);

// Whether FileReplacement::Commit fails (and is tried again) while another thread reads the
// file, so that callers keep their readers out of the rename. On Windows a file held open cannot
// be renamed over; a POSIX rename replaces the file at once for every reader, and a reader held
// up by a file system that stops answering must not hold up the rename.
#ifdef _WIN32
inline constexpr bool kReadersHoldOffReplace = true;
#else
inline constexpr bool kReadersHoldOffReplace = false;
#endif

// Has `prepare` called in the process that forks, just before, and `parent` and `child` just
// after, in the process each names (pthread_atfork). Windows has no fork: nothing is called.
void CallAroundFork(void (*prepare)(), void (*parent)(), void (*child)());

// Process set-up for a network server: broken pipes must not kill the process, the open-file
// limit is raised as far as the system allows, and (glibc) threads made later share one malloc
// arena. Returns the resulting limit on open
// files (or a large number where the system has none). Idempotent.
long PrepareProcessForServing();

// What the process is allowed of the machine's CPUs, for choosing how many threads to run.
struct CpuAllowance {
  // The CPUs in the process's affinity mask (Linux), or the machine's active processors
  // (Windows); at least 1.
  unsigned cpus = 1;
  // The CPU quota files (cgroup v2 cpu.max: "<quota> <period>" or "max <period>") of the
  // process's control group and of those above it, each of which limits all below it; empty
  // where there are none (cgroup v1, Windows).
  std::vector<std::string> quotas;
};
// Read afresh on each call.
CpuAllowance ProcessCpuAllowance();

// Native socket handle as an integer wide enough for every platform.
using NativeSocket = std::uintptr_t;

// A TCP socket listening on `address`, a sockaddr_in or sockaddr_in6 of `address_bytes` (IPv6
// for IPv6 only), with the system's longest queue; non-blocking, not inherited by child
// processes. A port that another program holds fails the bind: on POSIX the socket has
// SO_REUSEADDR (which restarts a bind past TIME_WAIT, and does not let two listeners share a
// port), on Windows SO_EXCLUSIVEADDRUSE (there SO_REUSEADDR would let a socket take over a port
// in use).
// With `defer_accept_seconds` > 0, where the system can (Linux: TCP_DEFER_ACCEPT), a new
// connection is handed to accept only once its first bytes have arrived, or once about that
// long has passed without any: the usual connection, whose request comes with it, then costs no
// wait for readiness. `deferring` says whether that is so.
struct Listening {
  ErrorCode error = 0;  // then nothing is left open
  NativeSocket socket = 0;
  uint16_t port = 0;  // the port bound (the one chosen, for port 0)
  bool deferring = false;
};
// With `own_queues` (Linux: SO_REUSEPORT), ListenBeside can add sockets on the same address,
// each with an accept queue of its own, among which the system spreads new connections; the
// address is first checked free by a socket without that option, so that a port held by anyone
// (another copy of this program too) still fails the bind. Elsewhere `own_queues` is ignored.
Listening ListenOn(const void* address, size_t address_bytes, int defer_accept_seconds,
                   bool own_queues = false);
// One more socket listening where `first` (made by ListenOn with `own_queues`) listens, with an
// accept queue of its own. Fails where the platform has no such sharing (Windows).
Listening ListenBeside(NativeSocket first, int defer_accept_seconds);
// True for the errors of ListenOn that mean the system has no such address family at all, or
// not this address (IPv6 switched off, say).
bool IsAddressUnavailable(ErrorCode code);

// A second handle for the same listening socket, so that each event loop can have its own
// acceptor on one shared accept queue. Returns nullopt where the platform cannot do that.
std::optional<NativeSocket> DuplicateListeningSocket(NativeSocket socket);

// Non-blocking stream-socket calls for the transport, which waits for readiness through its
// event loop and does the reads and writes itself.
enum class IoStatus {
  kDone,        // `bytes` were moved (or, for AcceptConnection, `socket` is a new connection)
  kWouldBlock,  // nothing can move until the socket is ready again
  kPeerClosed,  // ReceiveSome only: the peer has finished sending
  kFailed,      // `error` holds the system's error
};
struct IoResult {
  IoStatus status = IoStatus::kFailed;
  size_t bytes = 0;
  NativeSocket socket = 0;
  ErrorCode error = 0;
};

// True where a listening socket can be waited on for readiness and then drained with
// AcceptConnection (POSIX). Windows sockets complete through a completion port instead, and
// there a waiting listener is never reported ready: the event loop uses its reactor's own
// asynchronous accept.
bool AcceptsOnReadiness();

// Takes one pending connection from a listening socket; the new socket is non-blocking and not
// inherited by child processes. Retries EINTR.
IoResult AcceptConnection(NativeSocket listener);
// True for a failure of accept that concerns only the one connection (aborted or reset before
// it was taken, a protocol error) or none (an interrupted call, nothing pending): the next can
// be taken at once.
bool IsTransientAcceptError(ErrorCode code);
IoResult ReceiveSome(NativeSocket socket, char* data, size_t size);
// Never raises SIGPIPE on a connection the peer has reset.
IoResult SendSome(NativeSocket socket, const char* data, size_t size);
// Ends the sending direction; the socket stays open for reading.
void ShutdownSend(NativeSocket socket);
void CloseSocket(NativeSocket socket);

}  // namespace platform
