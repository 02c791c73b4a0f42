#pragma once

// What reading a small regular file found, in a form that whoever asked can tell the same
// failures apart by, whichever read served it.

#include <cstdint>
#include <string>

namespace common {

// Why a file was not read although the system would have let it be. kNone: it was read, or the
// system refused (the error says why).
enum class ReadRefusal {
  kNone,
  kNotRegularFile,  // a FIFO, a device, a socket, a directory...: never opened, never waited on
  kTooLarge,        // more than the bytes asked for at most
};

struct FileRead {
  int error = 0;  // the system's error number (errno, GetLastError()); 0 when there is none
  ReadRefusal refusal = ReadRefusal::kNone;
  std::string kind;   // kNotRegularFile: what it is, e.g. "a FIFO"
  uint64_t size = 0;  // kTooLarge: the size the file reports (or at least max_bytes + 1)

  bool ok() const { return error == 0 && refusal == ReadRefusal::kNone; }
};

}  // namespace common
