// The reference for what this machine allows for one-request-per-connection HTTP: per thread
// one epoll loop on its own SO_REUSEPORT socket. Each connection is read until the blank line,
// answered with a fixed answer and closed. Nothing else: no parsing, no limits, no timeouts.
//
// usage: bare_http_loop PORT ANSWER_FILE [THREADS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string answer;

int ListenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("bare_http_loop: listen");
    std::exit(1);
  }
  return fd;
}

// Reads what is there; answers and closes once the head is complete. Returns false when the
// connection is done with.
bool Serve(int fd, std::string& head) {
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      head.append(buffer, static_cast<size_t>(n));
      if (head.find("\r\n\r\n") != std::string::npos) {
        ssize_t ignored = write(fd, answer.data(), answer.size());
        (void)ignored;
        close(fd);
        return false;
      }
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    close(fd);  // closed or failed before the head was complete
    return false;
  }
}

void RunLoop(uint16_t port) {
  int listener = ListenOn(port);
  int poller = epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listener;
  epoll_ctl(poller, EPOLL_CTL_ADD, listener, &event);
  std::vector<std::string> heads(1024);
  epoll_event ready[256];
  for (;;) {
    int count = epoll_wait(poller, ready, 256, -1);
    for (int i = 0; i < count; ++i) {
      int fd = ready[i].data.fd;
      if (fd != listener) {
        if (!Serve(fd, heads[static_cast<size_t>(fd)])) heads[static_cast<size_t>(fd)].clear();
        continue;
      }
      for (int client;
           (client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
        if (static_cast<size_t>(client) >= heads.size())
          heads.resize(2 * static_cast<size_t>(client));
        std::string& head = heads[static_cast<size_t>(client)];
        if (!Serve(client, head)) {
          head.clear();
          continue;
        }
        epoll_event wanted{};
        wanted.events = EPOLLIN | EPOLLET;
        wanted.data.fd = client;
        epoll_ctl(poller, EPOLL_CTL_ADD, client, &wanted);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_http_loop PORT ANSWER_FILE [THREADS]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::ifstream file(argv[2], std::ios::binary);
  answer.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3]))
                              : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < threads; ++i) loops.emplace_back(RunLoop, port);
  RunLoop(port);
}
