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
// bounds how many receives one pass of the loop can complete (one that finds none left is made
// again: 64 were too few under 500 busy connections, see bench/RESULTS.md). They are touched as
// the kernel fills them (in turn, so all of them under load), so their size is the service's
// peak memory: the server's loops share these 256 among them, as they share its connections,
// each at least kMinBufferCount (a power of two, as the kernel's ring of them needs).
constexpr unsigned kBufferCount = 256;
constexpr unsigned kMinBufferCount = 64;
constexpr unsigned kBufferBytes = 1024;
constexpr int kBufferGroup = 0;
constexpr unsigned kSlotsForRefusals = 32;
// Closed connections kept for the next ones, so that a connection costs no allocation of its
// own (nor its answer's buffer, up to a size: see UringConnection::Reuse), which was a measurable
// share of a request's CPU under 500 connections (bench/RESULTS.md). Bounded so that a burst does
// not hold its memory for good.
constexpr size_t kSpareConnections = 256;

unsigned BufferCountFor(unsigned loops) {
  return std::max(kMinBufferCount, std::bit_floor(kBufferCount / std::max(loops, 1u)));
}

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

}  // namespace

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
  places_ = static_cast<Place*>(std::calloc(table, sizeof(Place)));
  free_places_ = static_cast<uint32_t*>(std::calloc(table, sizeof(uint32_t)));
  if (places_ == nullptr || free_places_ == nullptr) {
    return "the table of connections: " + platform::ErrorText(ENOMEM);
  }
  slot_count_ = table;
  spare_limit_ =
      std::min(kSpareConnections, static_cast<size_t>(std::max(state_.limits.max_connections, 0)));
  spare_.reserve(spare_limit_);

  buffer_count_ = BufferCountFor(state_.loop_count);
  const size_t ring_bytes = buffer_count_ * sizeof(io_uring_buf);
  void* ring_memory =
      ::mmap(nullptr, ring_bytes, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ring_memory == MAP_FAILED) return Failed("the ring of receive buffers", -errno);
  buffer_ring_ = static_cast<io_uring_buf_ring*>(ring_memory);
  io_uring_buf_reg registration{};
  registration.ring_addr = reinterpret_cast<uintptr_t>(ring_memory);
  registration.ring_entries = buffer_count_;
  registration.bgid = kBufferGroup;
  result = io_uring_register_buf_ring(&ring_, &registration, 0);
  if (result != 0) return Failed("registering the ring of receive buffers", result);
  io_uring_buf_ring_init(buffer_ring_);
  buffers_.reset(new char[size_t{buffer_count_} * kBufferBytes]);
  for (unsigned id = 0; id < buffer_count_; ++id) {
    io_uring_buf_ring_add(buffer_ring_, &buffers_[size_t{id} * kBufferBytes], kBufferBytes,
                          static_cast<unsigned short>(id), io_uring_buf_ring_mask(buffer_count_),
                          static_cast<int>(id));
  }
  io_uring_buf_ring_advance(buffer_ring_, static_cast<int>(buffer_count_));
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
  for (uint32_t place = 0; place < places_used_; ++place) delete places_[place].connection;
  std::free(places_);
  std::free(free_places_);
  if (ring_ready_) io_uring_queue_exit(&ring_);  // cancels whatever still waits
  if (buffer_ring_ != nullptr) ::munmap(buffer_ring_, buffer_count_ * sizeof(io_uring_buf));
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
    if (state_.before_loop_waits) state_.before_loop_waits();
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
  const UringTag tag = UringTag::FromUserData(cqe.user_data);
  switch (tag.op) {
    case UringOp::kAccept:
      return OnAccepted(tag.index, cqe);
    case UringOp::kBackoffOver:
      backoff_armed_ = false;
      if (!shutting_down_) {
        for (size_t i : backed_off_) ArmAccept(i);
      }
      backed_off_.clear();
      return;
    case UringOp::kWake:
      RunPosted();
      return ArmWake();
    case UringOp::kSweep:
      sweep_armed_ = false;
      return Sweep();
    case UringOp::kClose:
      --slots_closing_;
      if (UringConnection* c = Find(tag)) OnClosed(*c);
      return SlotFreed();
    case UringOp::kRefused:
      --slots_closing_;
      return SlotFreed();
    case UringOp::kIgnored:
      return;
    case UringOp::kReceive:
    case UringOp::kSend:
    case UringOp::kCheck:
    case UringOp::kInterim:
      return HandleConnection(tag, cqe);
  }
}

// A completion of a connection's request, dropped when that connection has gone.
void UringLoop::HandleConnection(UringTag tag, const io_uring_cqe& cqe) {
  UringConnection* c = Completed(tag);
  switch (tag.op) {
    case UringOp::kReceive:
      if (c != nullptr) c->OnReceived(Received(cqe), cqe);
      return RecycleBuffer(cqe);  // whether or not its connection is still there
    case UringOp::kSend:
      if (c != nullptr) c->OnSent(cqe);
      return;
    case UringOp::kCheck:
      if (c != nullptr) c->OnChecked(cqe);
      return;
    case UringOp::kInterim:
      if (c != nullptr) c->OnInterimSent(cqe);
      return;
    default:
      return;
  }
}

// The connection a tag names, or nullptr when it has gone (its place may hold another by now).
UringConnection* UringLoop::Find(UringTag tag) {
  if (tag.index >= places_used_) return nullptr;
  UringConnection* c = places_[tag.index].connection;
  return c != nullptr && c->generation() == tag.generation ? c : nullptr;
}

// The connection of a request that has completed, which no longer has it pending.
UringConnection* UringLoop::Completed(UringTag tag) {
  UringConnection* c = Find(tag);
  if (c != nullptr) c->Completed(tag.op);
  return c;
}

void UringLoop::ArmAccept(size_t listener) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_multishot_accept_direct(sqe, listeners_[listener].fd, nullptr, nullptr, 0);
  ++accepts_armed_;
  io_uring_sqe_set_data64(
      sqe, UringTag::Of(UringOp::kAccept, static_cast<uint32_t>(listener)).ToUserData());
}

void UringLoop::OnAccepted(size_t listener, const io_uring_cqe& cqe) {
  const bool more = (cqe.flags & IORING_CQE_F_MORE) != 0;
  if (!more) --accepts_armed_;
  if (cqe.res >= 0) {
    const uint32_t slot = static_cast<uint32_t>(cqe.res);
    if (!shutting_down_ && slot < slot_count_ && state_.TakeConnectionSlot()) {
      Admit(slot);
    } else {  // refused at once, never queued: past the cap, or the server stops
      CloseSlot(slot, UringTag::Of(UringOp::kRefused, slot));
    }
  }
  if (!more && !shutting_down_) AcceptEnded(listener, cqe.res);
}

// Serves the connection the kernel has put into `slot`, with a spare connection if there is one.
// No more places can be open than the file table has slots, so one is always free.
void UringLoop::Admit(uint32_t slot) {
  const uint32_t place = free_count_ > 0 ? free_places_[--free_count_] : places_used_++;
  Place& entry = places_[place];
  entry.generation = (entry.generation + 1) % UringTag::kGenerations;
  if (spare_.empty()) {
    entry.connection = new UringConnection(*this, state_, slot, place, entry.generation);
  } else {
    entry.connection = spare_.back().release();
    spare_.pop_back();
    entry.connection->Reuse(slot, place, entry.generation);
  }
  ++open_;
  ArmSweep();
  entry.connection->Start();
}

// The kernel ended the accepting: a failure of the one connection, a file table whose every
// slot is taken, or a lack of descriptors or memory, which accepting again at once would spin
// on. Pending connections wait in the system's queue meanwhile.
void UringLoop::AcceptEnded(size_t listener, int result) {
  const int error = -result;
  if (result >= 0 || platform::IsTransientAcceptError(error)) return ArmAccept(listener);
  // The table is full of connections over the cap that are being closed (and those being
  // closed after their exchange): accepting goes on as soon as one close has completed, so that
  // a flood is refused as fast as it comes rather than some thirty connections per back-off.
  if (error == ENFILE && slots_closing_ > 0) return waiting_for_slot_.push_back(listener);
  backed_off_.push_back(listener);
  if (backoff_armed_) return;
  backoff_armed_ = true;
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_timeout(sqe, &backoff_interval_, 0, 0);
  io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kBackoffOver).ToUserData());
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
  io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kWake).ToUserData());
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
  io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kSweep).ToUserData());
}

// Runs only while there are connections: an idle loop does nothing.
void UringLoop::Sweep() {
  if (open_ == 0) return;
  const auto now = state_.now();  // the exchanges' clock
  for (uint32_t place = 0; place < places_used_; ++place) {
    UringConnection* c = places_[place].connection;
    if (c != nullptr && c->Expired(now)) c->Close();  // a closed one is past its limits' reach
  }
  if (open_ > 0) ArmSweep();
}

void UringLoop::CloseEverything() {
  shutting_down_ = true;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    io_uring_sqe* sqe = Sqe();
    io_uring_prep_cancel64(
        sqe, UringTag::Of(UringOp::kAccept, static_cast<uint32_t>(i)).ToUserData(), 0);
    io_uring_sqe_set_data64(sqe, UringTag::Of(UringOp::kIgnored).ToUserData());
  }
  for (uint32_t place = 0; place < places_used_; ++place) {
    // One whose answer is committed is answered, then closed; the others are closed now.
    UringConnection* c = places_[place].connection;
    if (c == nullptr) continue;
    if (c->AwaitingAnswer()) {
      if (!c->GiveUpAnswer()) continue;
      --answers_awaited_;
    }
    c->Close();
  }
}

void UringLoop::PrepareReceive(io_uring_sqe* sqe, uint32_t slot) const {
  io_uring_prep_recv(sqe, static_cast<int>(slot), nullptr, kBufferBytes, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_BUFFER_SELECT;
  sqe->buf_group = kBufferGroup;
}

// Not from the pool: a buffer of it may be missing at that moment (all taken by a burst of
// receives), and then the look would learn nothing about the input.
void UringLoop::PrepareCheck(io_uring_sqe* sqe, uint32_t slot) const {
  io_uring_prep_recv(sqe, static_cast<int>(slot), discarded_.get(), kBufferBytes, MSG_DONTWAIT);
  sqe->flags |= IOSQE_FIXED_FILE;
}

// The bytes a receive has put into the buffer the kernel picked for it.
std::string_view UringLoop::Received(const io_uring_cqe& cqe) const {
  if (cqe.res <= 0 || (cqe.flags & IORING_CQE_F_BUFFER) == 0) return {};
  size_t id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  return std::string_view(&buffers_[id * kBufferBytes], static_cast<size_t>(cqe.res));
}

void UringLoop::RecycleBuffer(const io_uring_cqe& cqe) {
  if ((cqe.flags & IORING_CQE_F_BUFFER) == 0) return;
  unsigned id = cqe.flags >> IORING_CQE_BUFFER_SHIFT;
  io_uring_buf_ring_add(buffer_ring_, &buffers_[size_t{id} * kBufferBytes], kBufferBytes,
                        static_cast<unsigned short>(id), io_uring_buf_ring_mask(buffer_count_), 0);
  io_uring_buf_ring_advance(buffer_ring_, 1);
}

std::shared_ptr<http::AnswerChannel> UringLoop::OpenAnswerChannel(const UringConnection& c) {
  ++answers_awaited_;
  const UringTag whom =
      c.Tagged(UringOp::kSend);  // names the connection, as the answer's send will
  return std::make_shared<http::AnswerChannel>([this, whom](http::ResponseInfo&& response) {
    Post([this, whom, response = std::move(response)] {
      --answers_awaited_;
      if (UringConnection* waiting = Find(whom)) waiting->OnDeferredAnswer(response);
    });
  });
}

void UringLoop::CloseSlot(uint32_t slot, UringTag tag) {
  io_uring_sqe* sqe = Sqe();
  io_uring_prep_close_direct(sqe, slot);
  io_uring_sqe_set_data64(sqe, tag.ToUserData());
  ++slots_closing_;
}

void UringLoop::OnClosed(UringConnection& c) {
  places_[c.place()].connection = nullptr;
  free_places_[free_count_++] = c.place();
  c.ReleaseAnswer();
  if (spare_.size() < spare_limit_) {
    spare_.emplace_back(&c);  // within the room reserved: cannot throw
  } else {
    delete &c;
  }
  --open_;
  state_.ReleaseConnectionSlot();
}

}  // namespace net
