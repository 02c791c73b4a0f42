// Start-up time: from exec of the program until its port accepts a connection, over several
// starts. The program is stopped with SIGTERM after each start.
//
// usage: startup_probe PORT RUNS PROGRAM [ARGUMENTS...]
// prints: the milliseconds of each start, then "median <ms>"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup_probe PORT RUNS PROGRAM [ARGUMENTS...]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  int runs = std::atoi(argv[2]);
  std::vector<double> times;
  using Clock = std::chrono::steady_clock;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    pid_t child = fork();
    if (child == 0) {
      execv(argv[3], argv + 3);
      _exit(127);
    }
    while (!Accepts(port)) {
      if (Clock::now() - start > std::chrono::seconds(5)) {
        std::fprintf(stderr, "startup_probe: port %u never accepted\n", port);
        kill(child, SIGKILL);
        return 1;
      }
      usleep(50);
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("%.2f ", times.back());
  }
  std::sort(times.begin(), times.end());
  std::printf("\nmedian %.2f\n", times[times.size() / 2]);
}
