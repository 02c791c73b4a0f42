// The bound for storing keys: the same durable replace the service does for each new key
// (write a temporary file, flush it, rename it over the real one, flush the directory), done
// back to back in one thread on the given directory for the given time.
//
// usage: durable_replace_loop DIRECTORY SECONDS
// prints: <replaces per second> <mean microseconds per replace>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: durable_replace_loop DIRECTORY SECONDS\n");
    return 2;
  }
  const std::string directory = argv[1];
  const std::string target = directory + "/replace.bin";
  const std::string temporary = target + ".tmp";
  const std::chrono::duration<double> length(std::atof(argv[2]));
  const char content[] =
      "\x01"
      "2026121522000012345678";  // the size of a stored key

  int directory_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) return std::perror("durable_replace_loop: open directory"), 1;
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  long count = 0;
  for (; Clock::now() - start < length; ++count) {
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, content, sizeof content - 1) != sizeof content - 1 ||
        fdatasync(fd) != 0 || close(fd) != 0 || rename(temporary.c_str(), target.c_str()) != 0 ||
        fsync(directory_fd) != 0) {
      return std::perror("durable_replace_loop"), 1;
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%.0f %.1f\n", count / seconds, seconds * 1e6 / static_cast<double>(count));
  unlink(target.c_str());
  close(directory_fd);
}
