#pragma once

// The io_uring loop (Linux): the kernel accepts connections straight into the ring's own file
// table, and each connection is one receive, then its answer sent hard-linked to a look for
// further input, then a close, each submitted with the others of its round, so that a connection
// costs a fraction of one system call. The connection logic is the Exchange's, as for the reactor
// loop. The handlers it calls read files on the key store's threads, as the reactor's do: a
// file system can hold a step of a file in the kernel for good, which a loop's ring must not
// wait for, at its work or at its end.
//
// Received bytes land in a small pool of buffers the kernel picks from as data arrives, so that
// an idle connection holds no buffer, as with the reactor. A fixed-file slot can be reused while
// a late completion for its previous connection is still on its way: every request carries the
// slot's generation, and a completion of an older one is dropped.

#include <liburing.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/exchange.h"
#include "net/event_loop.h"
#include "net/server_state.h"

namespace net {

class UringLoop final : public EventLoop {
 public:
  // A loop with its ring, or nullptr when the kernel refuses one (no io_uring, disabled,
  // filtered, too little locked memory, too old for what this loop uses); *refusal then says
  // which step failed and the system's reason.
  static std::unique_ptr<UringLoop> Create(ServerState& state, std::string* refusal);
  ~UringLoop() override;
  UringLoop(const UringLoop&) = delete;
  UringLoop& operator=(const UringLoop&) = delete;

  // Accepts for this loop alone: every loop accepts on its own handle of the shared socket.
  void AddListener(ListeningSocket listener, std::vector<EventLoop*> targets) override;
  std::vector<uint16_t> LocalPorts() const override;

  void Run() override;
  void Shutdown() override;
  void Join() override;

 private:
  enum class Op : uint8_t;     // what a request does
  struct Tag;                  // a request's user_data
  class OpSet;                 // the requests a connection has in flight
  enum class Stage : uint8_t;  // where a connection is in its life
  struct Connection;
  struct Listener {
    int fd;
    uint16_t port;
  };

  explicit UringLoop(ServerState& state);
  std::string Setup();

  void Serve();  // the thread
  bool Finished() const;
  io_uring_sqe* Sqe();
  void Reserve(unsigned entries);  // room for a chain of linked requests
  void Handle(const io_uring_cqe& cqe);

  void ArmAccept(size_t listener);
  void OnAccepted(size_t listener, const io_uring_cqe& cqe);
  void SlotFreed();
  void ArmWake();
  void RunPosted();
  void RunOwnPosted();
  void Post(std::function<void()> task);  // thread-safe
  void ArmSweep();
  void Sweep();
  void CloseEverything();

  Connection* Find(Tag tag);
  Connection* Completed(Tag tag);
  static void MarkPending(Connection& c, io_uring_sqe* sqe, Op op);
  void Receive(Connection& c);
  void OnReceived(Connection& c, const io_uring_cqe& cqe);
  void Follow(Connection& c, http::Exchange::Next next);
  void SendInterim(Connection& c);
  void OnInterimSent(Connection& c, const io_uring_cqe& cqe);
  void Respond(Connection& c);
  std::shared_ptr<http::AnswerChannel> OpenAnswerChannel(Connection& c);
  static size_t AnswerSize(const Connection& c);
  void SendAnswer(Connection& c);
  void CheckForInput(Connection& c);
  void OnSent(Connection& c, const io_uring_cqe& cqe);
  void OnChecked(Connection& c, const io_uring_cqe& cqe);
  void Close(Connection& c);
  void OnClosed(Connection& c);
  void RecycleBuffer(const io_uring_cqe& cqe);

  ServerState& state_;
  io_uring ring_{};
  bool ring_ready_ = false;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  std::unique_ptr<char[]> buffers_;    // left untouched until the kernel fills a buffer
  std::unique_ptr<char[]> discarded_;  // input after an answer lands here, never to be read
  std::vector<Listener> listeners_;
  // By fixed-file slot, allocated zeroed so that only the pages of slots in use are touched
  // (the kernel gives out the lowest free slot). Slots at or past slots_used_ were never used.
  struct Slot {
    Connection* connection;  // owned
    uint32_t generation;     // of its latest connection, counted modulo Tag::kGenerations
  };
  Slot* slots_ = nullptr;
  uint32_t slot_count_ = 0;
  std::vector<std::unique_ptr<Connection>> spare_;  // closed, kept for the next ones
  size_t spare_limit_ = 0;
  uint32_t slots_used_ = 0;
  int open_ = 0;
  int answers_awaited_ = 0;
  bool shutting_down_ = false;
  bool sweep_armed_ = false;
  __kernel_timespec sweep_interval_{};
  int accepts_armed_ = 0;
  bool backoff_armed_ = false;
  std::vector<size_t> backed_off_;        // listeners whose accepting waits out the back-off
  std::vector<size_t> waiting_for_slot_;  // listeners whose accepting waits for a close
  int slots_closing_ = 0;                 // closes submitted that have not completed
  __kernel_timespec backoff_interval_{};
  int wake_fd_ = -1;
  uint64_t wake_count_ = 0;
  std::mutex posted_mutex_;
  std::vector<std::function<void()>> posted_;      // guarded by posted_mutex_
  bool wake_sent_ = false;                         // guarded by posted_mutex_
  std::vector<std::function<void()>> own_posted_;  // by the loop's own thread
  std::thread thread_;
};

}  // namespace net
