// holdport: another program that listens on a TCP port, as a second local service or a
// developer's server would, for the Wine end-to-end tests.
//
//   holdport PORT
//
// Listens on 0.0.0.0:PORT and on [::]:PORT where the system has IPv6, prints "listening <pid>"
// on stdout and waits until it is ended. A bind that fails prints the WSAGetLastError code on
// stderr and exits 1; wrong usage exits 2.

#include <winsock2.h>  // before windows.h, as it asks
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

bool Listen(int family, unsigned short port) {
  SOCKET listener = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (listener == INVALID_SOCKET) return false;
  sockaddr_storage address{};
  int size = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
    DWORD only = 1;
    setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
               sizeof only);
  }
  return bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
         listen(listener, SOMAXCONN) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc == 2 ? std::atoi(argv[1]) : 0;
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "usage: holdport PORT\n");
    return 2;
  }
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
  if (!Listen(AF_INET, static_cast<unsigned short>(port))) {
    std::fprintf(stderr, "%d\n", WSAGetLastError());
    return 1;
  }
  Listen(AF_INET6, static_cast<unsigned short>(port));  // a system without IPv6 does without
  std::printf("listening %lu\n", GetCurrentProcessId());
  std::fflush(stdout);
  Sleep(INFINITE);
  return 0;
}
