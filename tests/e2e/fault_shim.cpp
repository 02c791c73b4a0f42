// A fault-injection library for the end-to-end tests, loaded into the real program with
// LD_PRELOAD. QUORVAN_FAULT picks the fault; without it every call passes through unchanged.
//   directory-fsync-eio  fsync on a directory fails with EIO (a disk failing after a rename)
//   short-reads          read on a regular file returns at most 7 bytes at a time, as some
//                        network and FUSE file systems do well before the end of a file
//   slow-fdatasync       fdatasync takes two seconds, as on a disk that is struggling
//   no-new-threads       pthread_create fails with EAGAIN while the file QUORVAN_FAULT_FILE
//                        exists (the process has run out of threads or memory for them)

//   io-uring-refused     io_uring_setup fails with EPERM from the start, as under a seccomp
//                        filter of a container runtime that forbids io_uring
//   no-locked-memory     RLIMIT_MEMLOCK 0 and no CAP_IPC_LOCK, as for an unprivileged service
//                        with the locked-memory limit at nothing
//   io-uring-enter-denied-on-sigusr1
//                        SIGUSR1 makes every later io_uring_enter of every thread fail with
//                        EPERM: a filter installed after the rings were made

#include <dlfcn.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

bool FaultIs(const char* name) {
  const char* fault = std::getenv("QUORVAN_FAULT");
  return fault != nullptr && std::strcmp(fault, name) == 0;
}

bool IsFileOfType(int fd, mode_t type) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && (st.st_mode & S_IFMT) == type;
}

template <typename Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  if (FaultIs("directory-fsync-eio") && IsFileOfType(fd, S_IFDIR)) {
    errno = EIO;
    return -1;
  }
  return next(fd);
}

extern "C" ssize_t read(int fd, void* buffer, size_t count) {
  static const auto next = Next<ssize_t (*)(int, void*, size_t)>("read");
  constexpr size_t kShortRead = 7;
  if (count > kShortRead && FaultIs("short-reads") && IsFileOfType(fd, S_IFREG)) {
    count = kShortRead;
  }
  return next(fd, buffer, count);
}

extern "C" int fdatasync(int fd) {
  static const auto next = Next<int (*)(int)>("fdatasync");
  if (FaultIs("slow-fdatasync")) ::sleep(2);
  return next(fd);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
  static const auto next =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  const char* marker = std::getenv("QUORVAN_FAULT_FILE");
  if (FaultIs("no-new-threads") && marker != nullptr && ::access(marker, F_OK) == 0) {
    return EAGAIN;
  }
  return next(thread, attributes, start, argument);
}

namespace {

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// A seccomp filter on every thread of the process that fails `call` with EPERM. Only system
// calls, so that it may run in a signal handler.
void DenySystemCall(long call) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{sizeof filter / sizeof filter[0], filter};
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    static const char kFailed[] = "fault shim: the seccomp filter was refused\n";
    ssize_t ignored = ::write(2, kFailed, sizeof kFailed - 1);
    (void)ignored;
  }
}

void DenyUringEnter(int) { DenySystemCall(SYS_io_uring_enter); }

// Root keeps its other privileges: only the one that exempts it from the limit goes.
void WithoutLockedMemory() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_MEMLOCK, &none);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (::syscall(SYS_capget, &header, data) != 0) return;
  data[CAP_TO_INDEX(CAP_IPC_LOCK)].effective &= ~CAP_TO_MASK(CAP_IPC_LOCK);
  ::syscall(SYS_capset, &header, data);
}

__attribute__((constructor)) void InstallFaults() {
  if (FaultIs("io-uring-refused")) DenySystemCall(SYS_io_uring_setup);
  if (FaultIs("no-locked-memory")) WithoutLockedMemory();
  if (FaultIs("io-uring-enter-denied-on-sigusr1")) {
    struct sigaction action {};
    action.sa_handler = DenyUringEnter;
    ::sigaction(SIGUSR1, &action, nullptr);
  }
}

}  // namespace
