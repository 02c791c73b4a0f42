#include <windows.h>
#include <winsock2.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"

namespace platform {
namespace {

ErrorCode WriteAll(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1 << 20));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) return ::GetLastError();
    data.remove_prefix(written);
  }
  return 0;
}

// Texts for the socket errors that binding a listener can meet, for systems whose message
// tables lack them (Wine has none for the WSA codes).
const char* SocketErrorText(ErrorCode code) {
  switch (code) {
    case WSAEADDRINUSE:
      return "Address already in use.";
    case WSAEADDRNOTAVAIL:
      return "Cannot assign requested address.";
    case WSAEACCES:
      return "Permission denied.";
    case WSAEAFNOSUPPORT:
      return "Address family not supported by protocol.";
    case WSAEMFILE:
      return "Too many open sockets.";
    case WSAENOBUFS:
      return "No buffer space available.";
  }
  return nullptr;
}

}  // namespace

std::string DirectoryOf(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? std::string(".\\") : path.substr(0, sep + 1);
}

std::string ErrorText(ErrorCode code) {
  char* text = nullptr;
  DWORD length = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result;
  if (length != 0) {
    result.assign(text, length);
  } else {
    const char* socket_text = SocketErrorText(code);
    result = socket_text != nullptr ? socket_text : "Error " + std::to_string(code) + ".";
  }
  if (text != nullptr) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

LocalDateTime LocalNow() {
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond};
}

uint32_t HighResolutionCounterLow32() {
  LARGE_INTEGER counter;
  if (::QueryPerformanceCounter(&counter)) return static_cast<uint32_t>(counter.QuadPart);
  return static_cast<uint32_t>(::GetTickCount());
}

const std::string& ProgramFilePath() {
  static const std::string path = [] {
    char buffer[MAX_PATH];
    DWORD n = ::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
    if (n == 0 || n == sizeof buffer) {
      throw std::runtime_error("Cannot find the program's own path: " +
                               ErrorText(static_cast<ErrorCode>(::GetLastError())));
    }
    return std::string(buffer, n);
  }();
  return path;
}

void SystemLogError(const std::string& source, const std::string& message) {
  // An event source is registered on first use and kept for the life of the process.
  static std::mutex mutex;
  static std::map<std::string, HANDLE> sources;
  std::lock_guard<std::mutex> lock(mutex);
  auto [it, added] = sources.try_emplace(source, nullptr);
  if (added) it->second = ::RegisterEventSourceA(nullptr, source.c_str());
  if (it->second == nullptr) return;
  const char* strings[] = {message.c_str()};
  ::ReportEventA(it->second, EVENTLOG_ERROR_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
}

void CreateDirectoryIfMissing(const std::string& dir) { ::CreateDirectoryA(dir.c_str(), nullptr); }

FileReplacement::FileReplacement(std::string path, std::string temp_path)
    : path_(std::move(path)), temp_path_(std::move(temp_path)) {}

FileReplacement::~FileReplacement() {
  if (written_ && !committed_) ::DeleteFileA(temp_path_.c_str());
}

ErrorCode FileReplacement::Prepare(std::string_view content) {
  DWORD attributes = ::GetFileAttributesA(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES &&
      (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    return ERROR_ACCESS_DENIED;
  }
  HANDLE file = ::CreateFileA(temp_path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<ErrorCode>(::GetLastError());
  written_ = true;
  ErrorCode result = WriteAll(file, content);
  if (result == 0 && !::FlushFileBuffers(file)) result = ::GetLastError();
  if (!::CloseHandle(file) && result == 0) result = ::GetLastError();
  return result;
}

ErrorCode FileReplacement::Commit() {
  // Write-through: the call returns once the rename is on disk, so Flush has nothing left to do.
  if (!::MoveFileExA(temp_path_.c_str(), path_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return static_cast<ErrorCode>(::GetLastError());
  }
  committed_ = true;
  return 0;
}

ErrorCode FileReplacement::Flush() { return 0; }

ErrorCode ReadWholeFile(const std::string& path, std::string* content) {
  // Other readers may share the file; a writer may not change it while it is read.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return static_cast<ErrorCode>(::GetLastError());
  content->clear();
  char buffer[4096];
  ErrorCode result = 0;
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      result = static_cast<ErrorCode>(::GetLastError());
      break;
    }
    if (n == 0) break;
    content->append(buffer, n);
  }
  ::CloseHandle(file);
  return result;
}

bool IsFileNotFound(ErrorCode code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

long PrepareProcessForServing() {
  // Sockets are limited by memory only; there is no descriptor limit to raise.
  return 1L << 20;
}

void PrepareListeningSocket(NativeSocket socket) {
  // Without this, Windows lets a socket that sets SO_REUSEADDR take over a port we listen on;
  // with it, a port that another program holds fails our bind as it must.
  BOOL on = TRUE;
  ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

void DeferAcceptUntilData(NativeSocket, int) {}  // Windows has no such option

std::optional<NativeSocket> DuplicateListeningSocket(NativeSocket) {
  // A socket handle belongs to one completion port: loops share an acceptor instead.
  return std::nullopt;
}

namespace {

IoResult Transferred(int n) {
  IoResult result;
  if (n != SOCKET_ERROR) {
    result.status = IoStatus::kDone;
    result.bytes = static_cast<size_t>(n);
  } else if (int error = ::WSAGetLastError(); error == WSAEWOULDBLOCK) {
    result.status = IoStatus::kWouldBlock;
  } else {
    result.error = error;
  }
  return result;
}

// Sizes of one call: Winsock counts in int.
int ChunkSize(size_t size) { return static_cast<int>(std::min<size_t>(size, 1 << 30)); }

}  // namespace

bool AcceptsOnReadiness() { return false; }

IoResult AcceptConnection(NativeSocket listener) {
  SOCKET socket = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
  if (socket == INVALID_SOCKET) return Transferred(SOCKET_ERROR);
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  IoResult result = Transferred(0);
  result.socket = static_cast<NativeSocket>(socket);
  return result;
}

IoResult ReceiveSome(NativeSocket socket, char* data, size_t size) {
  int n = ::recv(static_cast<SOCKET>(socket), data, ChunkSize(size), 0);
  IoResult result = Transferred(n);
  if (n == 0 && size > 0) result.status = IoStatus::kPeerClosed;
  return result;
}

IoResult SendSome(NativeSocket socket, const char* data, size_t size) {
  return Transferred(::send(static_cast<SOCKET>(socket), data, ChunkSize(size), 0));
}

void ShutdownSend(NativeSocket socket) { ::shutdown(static_cast<SOCKET>(socket), SD_SEND); }

void CloseSocket(NativeSocket socket) { ::closesocket(static_cast<SOCKET>(socket)); }

}  // namespace platform
