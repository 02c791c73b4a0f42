// A fault-injection library for the end-to-end tests, loaded into the real program with
// LD_PRELOAD. QUORVAN_FAULT picks the fault; without it every call passes through unchanged.
//   directory-fsync-eio  fsync on a directory fails with EIO (a disk failing after a rename)
//   short-reads          read on a regular file returns at most 7 bytes at a time, as some
//                        network and FUSE file systems do well before the end of a file
//   slow-fdatasync       fdatasync takes two seconds, as on a disk that is struggling
//   no-new-threads       pthread_create fails with EAGAIN while the file QUORVAN_FAULT_FILE
//                        exists (the process has run out of threads or memory for them)

#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
