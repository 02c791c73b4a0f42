// A flood of silent connections: opens N TCP connections to a loopback port at once and never
// sends a byte, and measures for each how long after its connect the server closed it (end of
// stream or reset). Meanwhile it asks GET /INSTALL on a fresh connection once a second, to see
// that the server still answers. Linux only (epoll).
//
// usage: flood_probe PORT N [GIVE_UP_SECONDS]
// prints: the spread of the connects, the distribution of the times to the close (min, p50,
// p99, max, how many after 15 s and how many before 10 s, one count per whole second), and the
// answers to the requests made during the flood. Connections still open after GIVE_UP_SECONDS
// (default 40) are counted as never closed.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

struct Silent {
  int fd = -1;
  Clock::time_point connected_at;  // just before connect()
  bool refused = false;            // the connect itself failed
  bool reset = false;              // closed by a reset rather than an end of stream
  double closed_after = -1;        // seconds from the connect to the close, -1 while open
};

struct Answer {
  double at = 0;       // seconds into the flood the request was made
  double took = 0;     // seconds until the whole answer (or the failure)
  std::string status;  // the status line, or what went wrong
};

// One GET /INSTALL on a fresh blocking connection; every step bounded by 10 s.
Answer AskInstall(uint16_t port, Clock::time_point flood_start) {
  Answer answer;
  const Clock::time_point start = Clock::now();
  answer.at = Seconds(start - flood_start);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval bound{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  sockaddr_in address = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    answer.status = std::string("connect: ") + std::strerror(errno);
  } else {
    const char request[] = "GET /INSTALL HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string received;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != sizeof request - 1) {
      answer.status = std::string("send: ") + std::strerror(errno);
    } else {
      char buffer[4096];
      for (;;) {
        ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got > 0) {
          received.append(buffer, static_cast<size_t>(got));
          continue;
        }
        if (got < 0) answer.status = std::string("recv: ") + std::strerror(errno);
        break;
      }
      if (answer.status.empty()) {
        answer.status = received.substr(0, received.find("\r\n"));
        if (answer.status.empty()) answer.status = "no answer";
      }
    }
  }
  close(fd);
  answer.took = Seconds(Clock::now() - start);
  return answer;
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  auto index = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Reads what the server did to a connection: an end of stream or a reset closes it.
void Observe(Silent& conn, Clock::time_point now) {
  char byte;
  ssize_t got = recv(conn.fd, &byte, 1, 0);
  if (got > 0) return;  // the server never sends unasked; ignore it and wait for the close
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (got < 0) conn.reset = errno == ECONNRESET;
  if (got < 0 && errno != ECONNRESET && errno != EPIPE) conn.refused = true;
  conn.closed_after = Seconds(now - conn.connected_at);
  close(conn.fd);
  conn.fd = -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: flood_probe PORT N [GIVE_UP_SECONDS]\n");
    return 2;
  }
  const auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int count = std::atoi(argv[2]);
  const double give_up = argc > 3 ? std::atof(argv[3]) : 40.0;
  if (count <= 0 || give_up <= 0) {
    std::fprintf(stderr, "flood_probe: N and GIVE_UP_SECONDS must be positive\n");
    return 2;
  }
  RaiseDescriptorLimit();

  const int epoll = epoll_create1(EPOLL_CLOEXEC);
  std::vector<Silent> conns(static_cast<size_t>(count));
  const sockaddr_in address = Loopback(port);
  const Clock::time_point flood_start = Clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    Silent& conn = conns[i];
    conn.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (conn.fd < 0) {
      std::fprintf(stderr, "flood_probe: socket %zu: %s\n", i, std::strerror(errno));
      return 1;
    }
    conn.connected_at = Clock::now();
    if (connect(conn.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
        errno != EINPROGRESS) {
      conn.refused = true;
      conn.closed_after = 0;
      close(conn.fd);
      conn.fd = -1;
      continue;
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = i;
    epoll_ctl(epoll, EPOLL_CTL_ADD, conn.fd, &event);
  }
  const double spread = Seconds(Clock::now() - flood_start);

  std::atomic<bool> flooding{true};
  std::vector<Answer> answers;
  std::thread asker([&] {
    while (flooding.load()) {
      answers.push_back(AskInstall(port, flood_start));
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  size_t open = 0;
  for (const Silent& conn : conns) open += conn.fd >= 0 ? 1 : 0;
  std::vector<epoll_event> events(1024);
  while (open > 0 && Seconds(Clock::now() - flood_start) < give_up) {
    int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 200);
    const Clock::time_point now = Clock::now();
    for (int e = 0; e < ready; ++e) {
      Silent& conn = conns[events[static_cast<size_t>(e)].data.u64];
      if (conn.fd < 0) continue;
      Observe(conn, now);
      if (conn.fd < 0) --open;
    }
  }
  flooding.store(false);
  asker.join();

  std::vector<double> times;
  size_t refused = 0, resets = 0, never = 0, after15 = 0, before10 = 0;
  std::map<int, size_t> per_second;
  for (Silent& conn : conns) {
    if (conn.fd >= 0) {
      ++never;
      close(conn.fd);
      continue;
    }
    if (conn.refused) {
      ++refused;
      continue;
    }
    resets += conn.reset ? 1 : 0;
    times.push_back(conn.closed_after);
    after15 += conn.closed_after > 15.0 ? 1 : 0;
    before10 += conn.closed_after < 10.0 ? 1 : 0;
    ++per_second[static_cast<int>(conn.closed_after)];
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "connections %d, connects issued within %.3f s, failed %zu, never closed (%.0f s) %zu\n",
      count, spread, refused, give_up, never);
  std::printf("closed %zu (%zu by reset): min %.2f p50 %.2f p99 %.2f max %.2f s\n", times.size(),
              resets, Quantile(times, 0), Quantile(times, 0.5), Quantile(times, 0.99),
              times.empty() ? 0.0 : times.back());
  std::printf("after 15 s: %zu, before 10 s: %zu\n", after15 + never, before10);
  std::printf("per second:");
  for (const auto& [second, n] : per_second) std::printf(" %d-%ds:%zu", second, second + 1, n);
  std::printf("\n");
  size_t answered = 0;
  double slowest = 0;
  for (const Answer& answer : answers) {
    const bool ok = answer.status.rfind("HTTP/1.1 200", 0) == 0;
    answered += ok ? 1 : 0;
    slowest = std::max(slowest, answer.took);
    if (!ok) std::printf("GET /INSTALL at %.1f s: %s\n", answer.at, answer.status.c_str());
  }
  std::printf("GET /INSTALL during the flood: %zu of %zu answered 200, slowest %.3f s\n", answered,
              answers.size(), slowest);
  close(epoll);
  return never == 0 && refused == 0 && answered == answers.size() ? 0 : 1;
}
