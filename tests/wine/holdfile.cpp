// holdfile: another program that has a file open for a while, as a virus scanner or a backup
// agent does, for the Wine end-to-end tests.
//
//   holdfile read|write MILLISECONDS FILE
//
// "read" opens FILE for reading, sharing reading, writing and deletion (a scanner's look);
// "write" opens it for reading and writing, sharing reading and writing (a writer that lets
// others read). Once the file is open it prints "held" on stdout, keeps it open for
// MILLISECONDS, closes it and exits 0. FILE is taken in wide characters from the command line.
// An open that fails prints the GetLastError code on stderr and exits 1; wrong usage exits 2.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc != 4 ||
      (std::wcscmp(argv[1], L"read") != 0 && std::wcscmp(argv[1], L"write") != 0)) {
    std::fprintf(stderr, "usage: holdfile read|write MILLISECONDS FILE\n");
    return 2;
  }
  const bool write = std::wcscmp(argv[1], L"write") == 0;
  const DWORD access = write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  const DWORD share = write ? FILE_SHARE_READ | FILE_SHARE_WRITE
                            : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE file =
      CreateFileW(argv[3], access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "%lu\n", GetLastError());
    return 1;
  }
  std::printf("held\n");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(file);
  return 0;
}
