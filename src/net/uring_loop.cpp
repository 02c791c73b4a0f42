#include "net/uring_loop.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "http/answer_channel.h"
#include "net/loop_rules.h"
#include "platform/platform.h"

namespace net {
namespace {

constexpr unsigned kSubmissionEntries = 256;
constexpr unsigned kCompletionEntries = 2048;
// Receive buffers the kernel picks from. A request head that does not fit into one arrives in
// several pieces, which the exchange puts together; a browser's heads fit into 1 KiB. The count
// bounds how many receives one pass of the loop can complete: one that finds none left fails
// and is made again, which under 500 busy connections cost a quarter more CPU per request with
// 64 buffers; 256 were enough there. They are touched as the kernel fills them, so their size
// is the service's peak memory.
constexpr unsigned kBufferCount = 256;
constexpr unsigned kBufferBytes = 1024;
constexpr int kBufferGroup = 0;
constexpr unsigned kSlotsForRefusals = 32;
// Closed connections kept for the next ones, so that a connection costs no allocation of its
// own (nor its answer's buffer, up to kAnswerRoomKept): under 500 connections at once, malloc
// and free, and the heap's growing again after free had trimmed it, took 0.28 µs a request
// (the first touch of a connection's memory remains, now in the loop). Bounded so that a
// burst does not hold its memory for good.
constexpr size_t kSpareConnections = 256;
constexpr size_t kAnswerRoomKept = 1024;  // the service's own answers are a few hundred bytes

__kernel_timespec Timespec(std::chrono::milliseconds interval) {
  __kernel_timespec ts{};
  ts.tv_sec = interval.count() / 1000;
  ts.tv_nsec = (interval.count() % 1000) * 1'000'000;
  return ts;
}

std::string Failed(const char* what, int result) {
  std::string reason = platform::ErrorStatus(std::string(what) + ":", -result).message();
  // An unprivileged process's rings and buffers count against its locked-memory limit.
  if (result == -ENOMEM) reason += "; the limit on locked memory (RLIMIT_MEMLOCK) may be too low";
  return reason;
}

// Why the kernel cannot run this loop at all, or empty: io_uring refused (not built in, disabled
// by kernel.io_uring_disabled, filtered by seccomp), or an operation the loop uses missing.
std::string ProbeKernel() {
  io_uring ring{};
  int result = io_uring_queue_init(2, &ring, 0);
  if (result < 0) return Failed("io_uring_setup", result);
  io_uring_probe* probe = io_uring_get_probe_ring(&ring);
  io_uring_queue_exit(&ring);
  if (probe == nullptr) return "the kernel cannot tell which io_uring operations it has";
  std::string missing;
  const std::pair<int, const char*> used[] = {{IORING_OP_ACCEPT, "ACCEPT"},
                                              {IORING_OP_RECV, "RECV"},
                                              {IORING_OP_SEND, "SEND"},
                                              {IORING_OP_CLOSE, "CLOSE"},
                                              {IORING_OP_SHUTDOWN, "SHUTDOWN"},
                                              {IORING_OP_TIMEOUT, "TIMEOUT"},
                                              {IORING_OP_ASYNC_CANCEL, "ASYNC_CANCEL"},
                                              {IORING_OP_READ, "READ"}};
  for (const auto& [op, name] : used) {
    if (io_uring_opcode_supported(probe, op)) continue;
    missing += missing.empty() ? "the kernel lacks the io_uring operation " : ", ";
    missing += name;
  }
  io_uring_free_probe(probe);
  return missing;
}

// The loop whose thread this is, if any: what it posts to itself needs no wake-up.
thread_local const UringLoop* running_loop = nullptr;

// A failure of the ring itself: nothing submitted can complete any more.
[[noreturn]] void FailRing(const ServerState& state, const char* what, int result) {
  state.FailLoop("io_uring", platform::ErrorStatus(std::string(what) + ":", -result).message());
}

bool IsTransientEnterError(int result) {
  return result == -EINTR || result == -EAGAIN || result == -EBUSY;
}

// The bytes a receive has put into the buffer the kernel picked for it.
std::string_view Received(const char* buffers, const io_uring_cqe& cqe) {
  if (cqe.res <= 0 || (cqe.flags & IORING_CQE_F_BUFFER) == 0) return {};
  size_t id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  return std::string_view(&buffers[id * kBufferBytes], static_cast<size_t>(cqe.res));
}

}  // namespace

enum class UringLoop::Op : uint8_t {
  // The loop's own requests.
  kAccept = 1,
  kBackoffOver,  // the accept back-off has passed
  kWake,
  kSweep,
  // A connection's.
  kReceive,  // the request, or the input dropped while lingering
  kSend,     // a piece of its answer
  kCheck,    // the look for input hard-linked to that send
  kInterim,  // "100 Continue"
  kClose,
  kRefused,  // the close of a connection that was not served
  kIgnored,  // cancellations, a shutdown of the sending side
};

// A request's user_data, which its completion brings back: what the request does, and whom it
// is for. A connection's name its fixed-file slot and the slot's generation, so that a late
// completion for an earlier connection of the slot is told apart; the loop's own name a
// listener (accepting) or nothing.
struct UringLoop::Tag {
  // Generations are counted modulo this: what fits beside the op's 8 bits and the index's 32.
  static constexpr uint32_t kGenerations = uint32_t{1} << 24;

  Op op;
  uint32_t generation;
  uint32_t index;

  static Tag Of(Op op, uint32_t index = 0) { return {op, 0, index}; }  // the loop's own

  uint64_t ToUserData() const {
    return uint64_t{static_cast<uint8_t>(op)} | (uint64_t{generation % kGenerations} << 8) |
           (uint64_t{index} << 32);
  }
  static Tag FromUserData(uint64_t data) {
    return {static_cast<Op>(data & 0xFF), static_cast<uint32_t>((data >> 8) % kGenerations),
            static_cast<uint32_t>(data >> 32)};
  }
};

// The requests a connection has in flight, at most one of each kind: what a close cancels.
class UringLoop::OpSet {
 public:
  void Add(Op op) { bits_ |= Bit(op); }
  void Remove(Op op) { bits_ &= ~Bit(op); }
  unsigned Size() const { return static_cast<unsigned>(std::popcount(bits_)); }
  // In the order of Op: an answer's send before the look for input linked to it.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (uint32_t rest = bits_; rest != 0; rest &= rest - 1) {
      visit(static_cast<Op>(std::countr_zero(rest)));
    }
  }

 private:
  static_assert(static_cast<unsigned>(Op::kIgnored) < 32, "a bit for every op");
  static uint32_t Bit(Op op) { return uint32_t{1} << static_cast<unsigned>(op); }
  uint32_t bits_ = 0;
};

// A connection's life, in this order. Awaiting the answer is skipped when the handler answers
// at once, sending is repeated for each piece of the answer, lingering happens only when the
// client has sent more (AfterAnswerSent), and closing may follow any stage.
enum class UringLoop::Stage : uint8_t {
  kReceiving,       // the request (a "100 Continue" may be on its way meanwhile)
  kAwaitingAnswer,  // the handler has the answer in hand (`awaited`)
  kSending,         // a piece of the answer, hard-linked to a look for further input
  kLingering,       // the answer is out and the sending side shut down; input is dropped
  kClosing,         // the close is submitted; the connection goes when it has completed
};

struct UringLoop::Connection {
  Connection(const ServerState& state, uint32_t s, uint32_t g)
      : exchange(state), slot(s), generation(g) {}
  Tag Tagged(Op op) const { return {op, generation, slot}; }
  // Readies one that has served a connection of the loop's for the slot's next, as if made anew
  // but for the room of its buffers, which the next answer is likely to need as well. A large
  // answer's room is let go, so that the spare connections hold little.
  void Reuse(uint32_t s, uint32_t g) {
    exchange.Restart();
    slot = s;
    generation = g;
    stage = Stage::kReceiving;
    pending = OpSet();
    more_input = false;
    send_failed = false;
    out.clear();
    if (out.capacity() > kAnswerRoomKept) std::string().swap(out);
    body.reset();
    sent = 0;
    awaited.reset();
  }

  http::Exchange exchange;
  uint32_t slot;
  uint32_t generation;  // the slot's, below Tag::kGenerations
  Stage stage = Stage::kReceiving;
  OpSet pending;             // tagged by MarkPending, taken out by Completed
  bool more_input = false;   // the client sent more after its request
  bool send_failed = false;  // the answer's send: the look for input linked to it closes
  std::string out;  // the answer's head (and a small body), alive until its send has completed
  std::shared_ptr<const std::string> body;       // a large body, sent after `out`
  size_t sent = 0;                               // bytes of both the system has taken
  std::shared_ptr<http::AnswerChannel> awaited;  // while the handler has the answer in hand
};

std::unique_ptr<UringLoop> UringLoop::Create(ServerState& state, std::string* refusal) {
  static const std::string kernel_refusal = ProbeKernel();
  *refusal = kernel_refusal;
  if (!refusal->empty()) return nullptr;
  std::unique_ptr<UringLoop> loop(new UringLoop(state));
  *refusal = loop->Setup();
  if (!refusal->empty()) return nullptr;
  return loop;
}

UringLoop::UringLoop(ServerState& state) : state_(state) {}

// Everything that can be refused is set up here, on the controlling thread, so that a refusal
// chooses the reactor before any loop runs. The ring is enabled on the loop's own thread, its
// only submitter. Returns why the ring cannot serve, or empty.
std::string UringLoop::Setup() {
  io_uring_params params{};
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_R_DISABLED |
                 IORING_SETUP_SUBMIT_ALL | IORING_SETUP_CQSIZE;
  params.cq_entries = kCompletionEntries;
  int result = io_uring_queue_init_params(kSubmissionEntries, &ring_, &params);
  if (result != 0) return Failed("io_uring_setup with the flags this loop uses", result);
  ring_ready_ = true;
  // Room beyond the cap, so that a connection past it is taken in and closed at once rather
  // than left in the system's queue (the cap keeps that much below the open-file limit).
  const unsigned table =
      static_cast<unsigned>(std::max(state_.limits.max_connections, 1)) + kSlotsForRefusals;
  result = io_uring_register_files_sparse(&ring_, table);
  if (result != 0) return Failed("registering the ring's file table", result);
  slots_ = static_cast<Slot*>(std::calloc(table, sizeof(Slot)));
  if (slots_ == nullptr) return "the table of connections: " + platform::ErrorText(ENOMEM);
  slot_count_ = table;
  spare_limit_ =
      std::min(kSpareConnections, static_cast<size_t>(std::max(state_.limits.max_connections, 0)));
  spare_.reserve(spare_limit_);

  const size_t ring_bytes = kBufferCount * sizeof(io_uring_buf);
  void* ring_memory =
      ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ring_memory == MAP_FAILED) return Failed("the ring of receive buffers", -errno);
  buffer_ring_ = static_cast<io_uring_buf_ring*>(ring_memory);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ring_memory);
  registration.ring_entries = kBufferCount;
  registration.bgid = kBufferGroup;
  result = io_uring_register_buf_ring(&ring_, &registration, 0);
  if (result != 0) return Failed("registering the ring of receive buffers", result);
  io_uring_buf_ring_init(buffer_ring_);
  buffers_.reset(new char[size_t{kBufferCount} * kBufferBytes]);
  for (unsigned id = 0; id < kBufferCount; ++id) {
    io_uring_buf_ring_add(buffer_ring_, &buffers_[size_t{id} * kBufferBytes], kBufferBytes,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBufferCount),
                          static_cast<int>(id));
  }
  io_uring_buf_ring_advance(buffer_ring_, kBufferCount);
  discarded_.reset(new char[kBufferBytes]);

  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return Failed("eventfd", -errno);
  sweep_interval_ = Timespec(SweepInterval(state_.limits));
  backoff_interval_ = Timespec(kAcceptBackoff);
  return {};
}

UringLoop::~UringLoop() {
  if (thread_.joinable()) {
    Shutdown();
    Join();
  }
  for (const Listener& listener : listeners_) ::close(listener.fd);
  for (uint32_t slot = 0; slot < slots_used_; ++slot) delete slots_[slot].connection;
  std::free(slots_);
  if (ring_ready_) io_uring_queue_exit(&ring_);  // cancels whatever still waits
  if (buffer_ring_ != nullptr) ::munmap(buffer_ring_, kBufferCount * sizeof(io_uring_buf));
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void UringLoop::AddListener(ListeningSocket listener, std::vector<EventLoop*>) {
  const int fd = static_cast<int>(listener.socket);
  // The ring waits for connections itself; a non-blocking socket would make it poll instead.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  listeners_.push_back({fd, listener.port});
}

std::vector<uint16_t> UringLoop::LocalPorts() const {
  std::vector<uint16_t> ports;
  for (const Listener& listener : listeners_) ports.push_back(listener.port);
  return ports;
}

void UringLoop::Run() {
  thread_ = std::thread([this] { Serve(); });
}

void UringLoop::Shutdown() {
  Post([this] { CloseEverything(); });
}

void UringLoop::Join() {
  if (thread_.joinable()) thread_.join();
}

void UringLoop::Serve() {
  // liburing 2.3 declares io_uring_enable_rings but does not export it.
  if (::syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) <
      0) {
    FailRing(state_, "enabling the ring", -errno);
  }
  io_uring_register_ring_fd(&ring_);  // saves a look-up per call; optional
  running_loop = this;
  ArmWake();
  for (size_t i = 0; i < listeners_.size(); ++i) ArmAccept(i);
  while (!Finished()) {
    int result = io_uring_submit_and_wait(&ring_, 1);
    if (result < 0 && !IsTransientEnterError(result)) FailRing(state_, "io_uring_enter", result);
    unsigned head;
    unsigned seen = 0;
    io_uring_cqe* cqe;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      ++seen;
      Handle(*cqe);
    }
    io_uring_cq_advance(&ring_, seen);
    RunOwnPosted();
  }
  running_loop = nullptr;
}

void UringLoop::RunOwnPosted() {
  while (!own_posted_.empty()) {
    std::vector<std::function<void()>> tasks;
    tasks.swap(own_posted_);
    for (auto& task : tasks) task();
  }
}

// Stopped, every connection closed, every deferred answer given, and the kernel done with the
// listening sockets (an accept still armed would keep one listening after the process is gone).
bool UringLoop::Finished() const {
  return shutting_down_ && open_ == 0 && answers_awaited_ == 0 && accepts_armed_ == 0;
}

io_uring_sqe* UringLoop::Sqe() {
  Reserve(1);
  return io_uring_get_sqe(&ring_);
}

// Requests linked into a chain are prepared after one call for the whole chain: a link does not
// reach across submissions, and a chain cut in two would run its parts in any order (an answer's
// look for input completing before the answer's send, which the loop would then send again).
void UringLoop::Reserve(unsigned entries) {
  while (io_uring_sq_space_left(&ring_) < entries) {
    int result = io_uring_submit(&ring_);  // the queue is full: hand it to the kernel first
    if (result < 0 && !IsTransientEnterError(result)) FailRing(state_, "io_uring_enter", result);
  }
}

void UringLoop::Handle(const io_uring_cqe& cqe) {
  const Tag tag = Tag::FromUserData(cqe.user_data);
  switch (tag.op) {
    case Op::kAccept:
      return OnAccepted(tag.index, cqe);
    case Op::kBackoffOver:
      backoff_armed_ = false;
      if (!shutting_down_) {
        for (size_t i : backed_off_) ArmAccept(i);
      }
      backed_off_.clear();
      return;
    case Op::kWake:
      RunPosted();
      return ArmWake();
    case Op::kSweep:
      sweep_armed_ = false;
      return Sweep();
    case Op::kReceive:
      if (Connection* c = Completed(tag)) OnReceived(*c, cqe);
      return RecycleBuffer(cqe);  // whether or not its connection is still there
    case Op::kSend:
      if (Connection* c = Completed(tag)) OnSent(*c, cqe);
      return;
    case Op::kCheck:
      if (Connection* c = Completed(tag)) OnChecked(*c, cqe);
      return;
    case Op::kInterim:
      if (Connection* c = Completed(tag)) OnInterimSent(*c, cqe);
      return;
    case Op::kClose:
      --slots_closing_;
      if (Connection* c = Find(tag)) OnClosed(*c);
      return SlotFreed();
    case Op::kRefused:
      --slots_closing_;
      return SlotFreed();
    case Op::kIgnored:
      return;
  }
}

// The connection a tag names, or nullptr when it has gone (the slot may serve another by now).
UringLoop::Connection* UringLoop::Find(Tag tag) {
  if (tag.index >= slots_used_) return nullptr;
  Connection* c = slots_[tag.index].connection;
  return c != nullptr && c->generation == tag.generation ? c : nullptr;
}

// The connection of a request that has completed, which no longer has it pending.
UringLoop::Connection* UringLoop::Completed(Tag tag) {
  Connection* c = Find(tag);
  if (c != nullptr) c->pending.Remove(tag.op);
  return c;
}

// Tags a request of the connection's, which is pending until it has completed.
void UringLoop::MarkPending(Connection& c, io_uring_sqe* sqe, Op op) {
  io_uring_sqe_set_data64(sqe, c.Tagged(op).ToUserData());
  c.pending.Add(op);
}

void UringLoop::ArmAccept(size_t listener) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_multishot_accept_direct(sqe, listeners_[listener].fd, nullptr, nullptr, 0);
  ++accepts_armed_;
  io_uring_sqe_set_data64(sqe, Tag::Of(Op::kAccept, static_cast<uint32_t>(listener)).ToUserData());
}

void UringLoop::OnAccepted(size_t listener, const io_uring_cqe& cqe) {
  const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
  if (!more) --accepts_armed_;
  if (cqe.res >= 0) {
    const uint32_t slot = static_cast<uint32_t>(cqe.res);
    if (!shutting_down_ && slot < slot_count_ && state_.TakeConnectionSlot()) {
      Slot& entry = slots_[slot];
      entry.generation = (entry.generation + 1) % Tag::kGenerations;
      if (spare_.empty()) {
        entry.connection = new Connection(state_, slot, entry.generation);
      } else {
        entry.connection = spare_.back().release();
        spare_.pop_back();
        entry.connection->Reuse(slot, entry.generation);
      }
      slots_used_ = std::max(slots_used_, slot + 1);
      ++open_;
      ArmSweep();
      Receive(*entry.connection);
    } else {  // refused at once, never queued: past the cap, or the server stops
      io_uring_sqe* sqe = Sqe();
      io_uring_prep_close_direct(sqe, slot);
      io_uring_sqe_set_data64(sqe, Tag::Of(Op::kRefused, slot).ToUserData());
      ++slots_closing_;
    }
  }
  if (more || shutting_down_) return;
  // The kernel ended the accepting: a failure of the one connection, a file table whose every
  // slot is taken, or a lack of descriptors or memory, which accepting again at once would spin
  // on. Pending connections wait in the system's queue meanwhile.
  const int error = -cqe.res;
  if (cqe.res >= 0 || platform::IsTransientAcceptError(error)) return ArmAccept(listener);
  // The table is full of connections over the cap that are being closed (and those being
  // closed after their exchange): accepting goes on as soon as one close has completed, so that
  // a flood is refused as fast as it comes rather than some thirty connections per back-off.
  if (error == ENFILE && slots_closing_ > 0) return waiting_for_slot_.push_back(listener);
  backed_off_.push_back(listener);
  if (backoff_armed_) return;
  backoff_armed_ = true;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &backoff_interval_, 0, 0);
  io_uring_sqe_set_data64(sqe, Tag::Of(Op::kBackoffOver).ToUserData());
}

void UringLoop::SlotFreed() {
  if (waiting_for_slot_.empty()) return;
  if (!shutting_down_) {
    for (size_t i : waiting_for_slot_) ArmAccept(i);
  }
  waiting_for_slot_.clear();
}

void UringLoop::ArmWake() {
  if (shutting_down_ && Finished()) return;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_read(sqe, wake_fd_, &wake_count_, sizeof wake_count_, 0);
  io_uring_sqe_set_data64(sqe, Tag::Of(Op::kWake).ToUserData());
}

// The wake-up is written under the lock: once the loop has taken the task (under the same lock),
// the poster no longer touches the loop, which may then end and close its eventfd. What the loop
// posts to itself (an answer read by its own file reader) runs after the completions at hand.
void UringLoop::Post(std::function<void()> task) {
  if (running_loop == this) return own_posted_.push_back(std::move(task));
  std::lock_guard<std::mutex> lock(posted_mutex_);
  posted_.push_back(std::move(task));
  if (!std::exchange(wake_sent_, true)) {
    uint64_t one = 1;
    ssize_t written = ::write(wake_fd_, &one, sizeof one);
    (void)written;  // an eventfd counter cannot overflow from this
  }
}

void UringLoop::RunPosted() {
  std::vector<std::function<void()>> tasks;
  {
    std::lock_guard<std::mutex> lock(posted_mutex_);
    tasks.swap(posted_);
    wake_sent_ = false;
  }
  for (auto& task : tasks) task();
}

void UringLoop::ArmSweep() {
  if (sweep_armed_) return;
  sweep_armed_ = true;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &sweep_interval_, 0, 0);
  io_uring_sqe_set_data64(sqe, Tag::Of(Op::kSweep).ToUserData());
}

// Runs only while there are connections: an idle loop does nothing.
void UringLoop::Sweep() {
  if (open_ == 0) return;
  auto now = http::Exchange::Clock::now();
  for (uint32_t slot = 0; slot < slots_used_; ++slot) {
    Connection* c = slots_[slot].connection;
    if (c != nullptr && c->stage != Stage::kClosing && c->exchange.Expired(now)) Close(*c);
  }
  if (open_ > 0) ArmSweep();
}

void UringLoop::CloseEverything() {
  shutting_down_ = true;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_cancel64(sqe, Tag::Of(Op::kAccept, static_cast<uint32_t>(i)).ToUserData(), 0);
    io_uring_sqe_set_data64(sqe, Tag::Of(Op::kIgnored).ToUserData());
  }
  for (uint32_t slot = 0; slot < slots_used_; ++slot) {
    // One whose answer is committed is answered, then closed; the others are closed now.
    Connection* c = slots_[slot].connection;
    if (c == nullptr) continue;
    if (c->stage == Stage::kAwaitingAnswer) {
      if (!c->awaited->Abandon()) continue;
      c->awaited.reset();
      --answers_awaited_;
    }
    Close(*c);
  }
}

void UringLoop::Receive(Connection& c) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_recv(sqe, static_cast<int>(c.slot), nullptr, kBufferBytes, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
  MarkPending(c, sqe, Op::kReceive);
}

void UringLoop::OnReceived(Connection& c, const io_uring_cqe& cqe) {
  if (c.stage == Stage::kClosing) return;
  if (cqe.res == -ENOBUFS) return Receive(c);  // every buffer taken: they come back at once
  if (cqe.res < 0) return Close(c);
  if (cqe.res == 0) return Follow(c, c.exchange.OnPeerClosed());
  Follow(c, c.exchange.OnReceived(Received(buffers_.get(), cqe)));
}

void UringLoop::RecycleBuffer(const io_uring_cqe& cqe) {
  if ((cqe.flags & IORING_CQE_F_BUFFER) == 0) return;
  unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  io_uring_buf_ring_add(buffer_ring_, &buffers_[size_t{id} * kBufferBytes], kBufferBytes,
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(kBufferCount), 0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

void UringLoop::Follow(Connection& c, http::Exchange::Next next) {
  switch (next) {
    case http::Exchange::Next::kReceive:
      return Receive(c);
    case http::Exchange::Next::kContinue:
      return SendInterim(c);
    case http::Exchange::Next::kRespond:
      return Respond(c);
    case http::Exchange::Next::kClose:
      return Close(c);
  }
}

// Not linked to anything: the receive that follows waits for the body meanwhile.
void UringLoop::SendInterim(Connection& c) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_send(sqe, static_cast<int>(c.slot), http::Exchange::kContinueAnswer.data(),
                     http::Exchange::kContinueAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  sqe->flags |= IOSQE_FIXED_FILE;
  MarkPending(c, sqe, Op::kInterim);
  Receive(c);
}

void UringLoop::OnInterimSent(Connection& c, const io_uring_cqe& cqe) {
  if (cqe.res != int{http::Exchange::kContinueAnswer.size()}) Close(c);
}

void UringLoop::Respond(Connection& c) {
  c.out.clear();
  if (c.exchange.Respond([this, &c] { return OpenAnswerChannel(c); }, nullptr, &c.out, &c.body)) {
    return SendAnswer(c);
  }
  c.stage = Stage::kAwaitingAnswer;
}

// The answer comes back to the loop's thread; the loop does not end before it has, or has
// given it up (CloseEverything).
std::shared_ptr<http::AnswerChannel> UringLoop::OpenAnswerChannel(Connection& c) {
  ++answers_awaited_;
  const Tag whom = c.Tagged(Op::kSend);  // names the connection, as the answer's send will
  c.awaited = std::make_shared<http::AnswerChannel>([this, whom](http::ResponseInfo&& response) {
    Post([this, whom, response = std::move(response)] {
      --answers_awaited_;
      Connection* waiting = Find(whom);
      if (waiting == nullptr || waiting->stage != Stage::kAwaitingAnswer) return;
      waiting->awaited.reset();
      waiting->exchange.Render(response, &waiting->out, &waiting->body);
      SendAnswer(*waiting);
    });
  });
  return c.awaited;
}

size_t UringLoop::AnswerSize(const Connection& c) {
  return c.out.size() + (c.body ? c.body->size() : 0);
}

// The answer (or its unsent rest), hard-linked to a look whether the client has sent more:
// closing a socket with unread input makes the system reset the connection, which can destroy
// the answer before the client has read it. A send completes with what the system took, so that
// a client reading a long answer steadily counts as progress; the rest follows in the next
// round. A stopping server sends what fits at once.
void UringLoop::SendAnswer(Connection& c) {
  Reserve(2);
  c.stage = Stage::kSending;
  // The head first, then the body from where it lies: one piece per round.
  std::string_view piece = c.sent < c.out.size()
                               ? std::string_view(c.out).substr(c.sent)
                               : std::string_view(*c.body).substr(c.sent - c.out.size());
  io_uring_sqe* send = Sqe();
  io_uring_prep_send(send, static_cast<int>(c.slot), piece.data(), piece.size(),
                     MSG_NOSIGNAL | (shutting_down_ ? MSG_DONTWAIT : 0));
  send->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  MarkPending(c, send, Op::kSend);
  CheckForInput(c);
}

// Pending beside the send, so that a close cancels both. What it reads goes to the loop's
// scratch buffer and is dropped: a buffer of the pool may be missing at that moment (all taken
// by a burst of receives), and then the look would learn nothing about the input.
void UringLoop::CheckForInput(Connection& c) {
  io_uring_sqe* check = Sqe();
  io_uring_prep_recv(check, static_cast<int>(c.slot), discarded_.get(), kBufferBytes, MSG_DONTWAIT);
  check->flags |= IOSQE_FIXED_FILE;
  MarkPending(c, check, Op::kCheck);
}

void UringLoop::OnSent(Connection& c, const io_uring_cqe& cqe) {
  if (cqe.res < 0) {
    c.send_failed = true;
    return;
  }
  c.sent += static_cast<size_t>(cqe.res);
  c.exchange.OnSent(static_cast<size_t>(cqe.res));
}

// Once the answer is out, whether the client has sent more decides between closing and
// lingering (see loop_rules.h).
void UringLoop::OnChecked(Connection& c, const io_uring_cqe& cqe) {
  if (c.stage == Stage::kClosing) return;
  if (c.send_failed) return Close(c);
  if (cqe.res > 0) c.more_input = true;
  if (c.sent < AnswerSize(c)) return shutting_down_ ? Close(c) : SendAnswer(c);
  if (AfterAnswerSent(c.more_input, shutting_down_) == AfterAnswer::kClose) return Close(c);
  c.exchange.StartLingering();
  c.stage = Stage::kLingering;
  Reserve(2);  // the shutdown, linked to the receive
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_shutdown(sqe, static_cast<int>(c.slot), SHUT_WR);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_LINK | IOSQE_CQE_SKIP_SUCCESS;
  io_uring_sqe_set_data64(sqe, Tag::Of(Op::kIgnored).ToUserData());
  Receive(c);
}

// What is still pending is cancelled first, so that the close is not left waiting for it; the
// connection goes once the close has completed.
void UringLoop::Close(Connection& c) {
  if (c.stage == Stage::kClosing) return;
  c.stage = Stage::kClosing;
  Reserve(c.pending.Size() + 1);  // the cancellations, hard-linked to the close
  c.pending.ForEach([&](Op op) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_cancel64(sqe, c.Tagged(op).ToUserData(), 0);
    sqe->flags |= IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(sqe, Tag::Of(Op::kIgnored).ToUserData());
  });
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_close_direct(sqe, c.slot);
  io_uring_sqe_set_data64(sqe, c.Tagged(Op::kClose).ToUserData());
  ++slots_closing_;
}

// A connection kept for reuse holds nothing of its answer: a large key file's bytes would
// otherwise stay alive with every spare connection that last sent them.
void UringLoop::OnClosed(Connection& c) {
  slots_[c.slot].connection = nullptr;
  c.body.reset();
  if (c.out.capacity() > kAnswerRoomKept) std::string().swap(c.out);
  if (spare_.size() < spare_limit_) {
    spare_.emplace_back(&c);  // within the room reserved: cannot throw
  } else {
    delete &c;
  }
  --open_;
  state_.ReleaseConnectionSlot();
}

}  // namespace net
