#pragma once

// The io_uring loop (Linux): the kernel accepts connections straight into the ring's own file
// table, and each connection (uring_connection.h) is one receive, then its answer sent
// hard-linked to a look for further input, then a close, each submitted with the others of its
// round, so that a connection costs a fraction of one system call. The connection logic is the
// Exchange's, as for the reactor loop. The handlers it calls read files on the key store's threads,
// as the reactor's do: a file system can hold a step of a file in the kernel for good, which a
// loop's ring must not wait for, at its work or at its end.
//
// Received bytes land in a small pool of buffers the kernel picks from as data arrives, so that
// an idle connection holds no buffer, as with the reactor. A connection's place can be reused
// while a late completion for its previous connection is still on its way: every request carries
// the place's generation, and a completion of an older one is dropped.

#include <liburing.h>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/answer_channel.h"
#include "net/event_loop.h"
#include "net/server_state.h"
#include "net/uring_connection.h"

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

  // Accepts for this loop alone: every loop accepts on a listening socket of its own (see
  // ShareListener in server.cpp).
  void AddListener(ListeningSocket listener, std::vector<EventLoop*> targets) override;
  std::vector<uint16_t> LocalPorts() const override;

  void Run() override;
  void Shutdown() override;
  void Join() override;

  // For this loop's connections, on its thread.
  bool ShuttingDown() const { return shutting_down_; }
  io_uring_sqe* Sqe();
  // Makes room for a chain of `entries` linked requests, so that the chain is submitted whole.
  void Reserve(unsigned entries);
  // A receive on the connection in `slot` into a buffer the kernel picks from the loop's pool
  // (see Received), and the look for input after an answer, into the loop's scratch buffer,
  // whose bytes are dropped.
  void PrepareReceive(io_uring_sqe* sqe, uint32_t slot) const;
  void PrepareCheck(io_uring_sqe* sqe, uint32_t slot) const;
  // The channel through which the connection's deferred answer comes back to this thread; the
  // loop does not end before it has, or has given it up (CloseEverything).
  std::shared_ptr<http::AnswerChannel> OpenAnswerChannel(const UringConnection& c);
  // Closes the socket in `slot`; `tag` names the close's completion.
  void CloseSlot(uint32_t slot, UringTag tag);

 private:
  struct Listener {
    int fd;
    uint16_t port;
  };

  explicit UringLoop(ServerState& state);
  std::string Setup();

  void Serve();  // the thread
  bool Finished() const;
  void Handle(const io_uring_cqe& cqe);
  void HandleConnection(UringTag tag, const io_uring_cqe& cqe);

  void ArmAccept(size_t listener);
  void OnAccepted(size_t listener, const io_uring_cqe& cqe);
  void Admit(uint32_t slot);
  void AcceptEnded(size_t listener, int result);
  void SlotFreed();
  void ArmWake();
  void RunPosted();
  void RunOwnPosted();
  void Post(std::function<void()> task);  // thread-safe
  void ArmSweep();
  void Sweep();
  void CloseEverything();

  UringConnection* Find(UringTag tag);
  UringConnection* Completed(UringTag tag);
  std::string_view Received(const io_uring_cqe& cqe) const;
  void OnClosed(UringConnection& c);
  void RecycleBuffer(const io_uring_cqe& cqe);

  ServerState& state_;
  io_uring ring_{};
  bool ring_ready_ = false;
  io_uring_buf_ring* buffer_ring_ = nullptr;
  unsigned buffer_count_ = 0;
  std::unique_ptr<char[]> buffers_;    // left untouched until the kernel fills a buffer
  std::unique_ptr<char[]> discarded_;  // input after an answer lands here, never to be read
  std::vector<Listener> listeners_;
  // The connections by place, a place per connection open, the one freed last given out first:
  // the kernel gives out file-table slots in turn, all of them over time, so a table by slot
  // would be wholly touched, where this is as large as the most connections open at once.
  // Allocated zeroed, so that only the pages of places in use are touched; places at or past
  // places_used_ were never used.
  struct Place {
    UringConnection* connection;  // owned
    uint32_t generation;          // of its latest connection, modulo UringTag::kGenerations
  };
  Place* places_ = nullptr;
  uint32_t* free_places_ = nullptr;  // a stack of free_count_ places below places_used_
  uint32_t free_count_ = 0;
  uint32_t places_used_ = 0;
  uint32_t slot_count_ = 0;  // of the ring's file table, which no more places can be open than
  std::vector<std::unique_ptr<UringConnection>> spare_;  // closed, kept for the next ones
  size_t spare_limit_ = 0;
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
