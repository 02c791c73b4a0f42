// The reference for what io_uring allows on this machine for one-request-per-connection HTTP:
// per thread one ring on its own SO_REUSEPORT socket, multishot accept into the ring's file
// table, one receive per connection into a buffer of its own, the fixed answer sent hard-linked
// to the close and submitted with the round, the answer held (MSG_MORE) to leave with the FIN, so
// that the server, not the client, closes first and keeps the TIME_WAIT. Nothing
// else: no parsing beyond the blank line, no limits, no timeouts.
//
// usage: bare_uring_loop PORT ANSWER_FILE [THREADS] [DEFER_ACCEPT_SECONDS]

#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr unsigned kSlots = 16384;
constexpr size_t kBufferBytes = 2048;
std::string answer;
int defer_accept = 0;

enum Op : uint64_t { kAccept = 1, kReceive = 2, kClose = 3 };
uint64_t Tag(Op op, uint32_t slot) { return uint64_t{op} | uint64_t{slot} << 8; }

int ListenOn(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (defer_accept > 0) {
    setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_accept, sizeof defer_accept);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0) {
    std::perror("bare_uring_loop: listen");
    std::exit(1);
  }
  return fd;
}

struct Slot {
  std::vector<char> buffer;
  std::string head;
};

void RunLoop(uint16_t port) {
  int listener = ListenOn(port);
  io_uring ring;
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_CQSIZE;
  params.cq_entries = 4096;
  if (int error = io_uring_queue_init_params(256, &ring, &params); error != 0) {
    std::fprintf(stderr, "bare_uring_loop: io_uring: %s\n", std::strerror(-error));
    std::exit(1);
  }
  io_uring_register_files_sparse(&ring, kSlots);
  io_uring_register_ring_fd(&ring);
  std::vector<Slot> slots(kSlots);
  auto sqe = [&] {
    io_uring_sqe* s;
    while ((s = io_uring_get_sqe(&ring)) == nullptr) io_uring_submit(&ring);
    return s;
  };
  auto arm_accept = [&] {
    io_uring_sqe* s = sqe();
    io_uring_prep_multishot_accept_direct(s, listener, nullptr, nullptr, 0);
    io_uring_sqe_set_data64(s, Tag(kAccept, 0));
  };
  auto receive = [&](uint32_t slot) {
    Slot& state = slots[slot];
    if (state.buffer.empty()) state.buffer.resize(kBufferBytes);
    io_uring_sqe* s = sqe();
    io_uring_prep_recv(s, static_cast<int>(slot), state.buffer.data(), kBufferBytes, 0);
    s->flags |= IOSQE_FIXED_FILE;
    io_uring_sqe_set_data64(s, Tag(kReceive, slot));
  };
  auto close_slot = [&](uint32_t slot, bool answered) {
    // The chain whole in one submission: a link does not reach across two.
    if (io_uring_sq_space_left(&ring) < 2) io_uring_submit(&ring);
    if (answered) {
      io_uring_sqe* send = sqe();
      io_uring_prep_send(send, static_cast<int>(slot), answer.data(), answer.size(),
                         MSG_NOSIGNAL | MSG_MORE);
      send->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS;
      io_uring_sqe_set_data64(send, Tag(kClose, slot));
    }
    io_uring_sqe* close = sqe();
    io_uring_prep_close_direct(close, slot);
    close->flags |= IOSQE_CQE_SKIP_SUCCESS;
    io_uring_sqe_set_data64(close, Tag(kClose, slot));
    slots[slot].head.clear();
  };
  arm_accept();
  for (;;) {
    io_uring_submit_and_wait(&ring, 1);
    unsigned head, seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring, head, cqe) {
      ++seen;
      uint64_t tag = cqe->user_data;
      uint32_t slot = static_cast<uint32_t>(tag >> 8);
      switch (static_cast<Op>(tag & 0xFF)) {
        case kAccept:
          if (cqe->res >= 0) receive(static_cast<uint32_t>(cqe->res));
          if (!(cqe->flags & IORING_CQE_F_MORE)) arm_accept();
          break;
        case kReceive: {
          if (cqe->res <= 0) {
            close_slot(slot, false);
            break;
          }
          Slot& state = slots[slot];
          state.head.append(state.buffer.data(), static_cast<size_t>(cqe->res));
          if (state.head.find("\r\n\r\n") != std::string::npos) {
            close_slot(slot, true);
          } else {
            receive(slot);
          }
          break;
        }
        case kClose:
          break;
      }
    }
    io_uring_cq_advance(&ring, seen);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bare_uring_loop PORT ANSWER_FILE [THREADS] [DEFER_SECONDS]\n");
    return 2;
  }
  auto port = static_cast<uint16_t>(std::atoi(argv[1]));
  std::ifstream file(argv[2], std::ios::binary);
  answer.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  unsigned threads = argc > 3 ? static_cast<unsigned>(std::atoi(argv[3])) : 1;
  defer_accept = argc > 4 ? std::atoi(argv[4]) : 0;
  std::vector<std::thread> loops;
  for (unsigned i = 1; i < threads; ++i) loops.emplace_back(RunLoop, port);
  RunLoop(port);
}
