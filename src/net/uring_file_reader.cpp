#include "net/uring_file_reader.h"

#include <fcntl.h>
#include <linux/stat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "platform/platform.h"

namespace net {
namespace {

// Beyond what the file reported, a file that grows while it is read is read on in steps of
// this, up to one byte more than may be served (which tells that it is too large).
constexpr size_t kGrowthStep = 4096;

}  // namespace

struct UringFileReader::Read {
  std::string path;
  size_t max_bytes;
  std::vector<Done> dones;  // in the order asked for
  struct statx looked {};   // written by the kernel
  common::FileRead outcome;
  std::string content;  // written by the kernel up to its size
  size_t reported = 0;  // the size the file reported
  size_t filled = 0;
  int fd = -1;
};

UringFileReader::UringFileReader(io_uring& ring, Reserve reserve, Tag tag)
    : ring_(ring), reserve_(std::move(reserve)), tag_(std::move(tag)) {
  step_timeout_.tv_sec = kStepTimeout.count();
}

UringFileReader::~UringFileReader() = default;

void UringFileReader::ReadRegularFile(const std::string& path, size_t max_bytes, Done done) {
  waiting_.push_back({path, max_bytes, std::move(done)});
}

void UringFileReader::Stop() {
  stopped_ = true;
  waiting_.clear();
}

// Takes every ask of the first waiting one's file into one read; the others wait on.
void UringFileReader::StartNext() {
  if (read_ != nullptr || stopped_ || waiting_.empty()) return;
  read_ = std::make_unique<Read>();
  read_->path = waiting_.front().path;
  read_->max_bytes = waiting_.front().max_bytes;
  std::vector<Asked> others;
  for (Asked& asked : waiting_) {
    if (asked.path == read_->path && asked.max_bytes == read_->max_bytes) {
      read_->dones.push_back(std::move(asked.done));
    } else {
      others.push_back(std::move(asked));
    }
  }
  waiting_.swap(others);
  // Looked at before it is opened, so that opening has no effect on a device.
  Submit(kStat, true, [this](io_uring_sqe* sqe) {
    io_uring_prep_statx(sqe, AT_FDCWD, read_->path.c_str(), 0, STATX_TYPE | STATX_SIZE,
                        &read_->looked);
  });
}

// A request of `step`; a timed one is linked to a timeout, after which the kernel cancels it.
template <typename Prepare>
void UringFileReader::Submit(Step step, bool timed, Prepare prepare) {
  reserve_(timed ? 2 : 1);
  io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
  prepare(sqe);
  io_uring_sqe_set_data64(sqe, tag_(step));
  if (!timed) return;
  sqe->flags |= IOSQE_IO_LINK;
  io_uring_sqe* timeout = io_uring_get_sqe(&ring_);
  io_uring_prep_link_timeout(timeout, &step_timeout_, 0);
  io_uring_sqe_set_data64(timeout, tag_(kIgnored));
}

void UringFileReader::OnCompleted(uint32_t step, const io_uring_cqe& cqe) {
  switch (step) {
    case kStat:
      return OnStat(cqe.res);
    case kOpen:
      return OnOpen(cqe.res);
    case kRead:
      return OnRead(cqe.res);
    case kClose:
      --closing_;
      return;
    default:
      return;
  }
}

void UringFileReader::OnStat(int result) {
  Read& read = *read_;
  if (result < 0) {
    read.outcome.error = -result;
    return Finish();
  }
  read.outcome =
      platform::RefusalOfFile(read.looked.stx_mode, read.looked.stx_size, read.max_bytes);
  if (!read.outcome.ok()) return Finish();
  // Opened without waiting, in case something else has been put there since.
  Submit(kOpen, true, [&read](io_uring_sqe* sqe) {
    io_uring_prep_openat(sqe, AT_FDCWD, read.path.c_str(),
                         O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0);
  });
}

void UringFileReader::OnOpen(int result) {
  Read& read = *read_;
  if (result < 0) {
    read.outcome.error = -result;
    return Finish();
  }
  read.fd = result;
  // The size tells when the file has been read, so that the read which would return 0 is
  // saved; an empty one is read once to make sure.
  read.reported = static_cast<size_t>(read.looked.stx_size);
  read.content.assign(
      read.reported != 0 ? read.reported : std::min(kGrowthStep, read.max_bytes + 1), '\0');
  ReadMore();
}

void UringFileReader::ReadMore() {
  Read& read = *read_;
  Submit(kRead, true, [&read](io_uring_sqe* sqe) {
    io_uring_prep_read(sqe, read.fd, read.content.data() + read.filled,
                       static_cast<unsigned>(read.content.size() - read.filled), read.filled);
  });
}

// A read may return less than asked before the end (network shares, FUSE): it is read on until
// the reported size is in or a read returns nothing.
void UringFileReader::OnRead(int result) {
  Read& read = *read_;
  if (result < 0) {
    read.outcome.error = -result;
    return Finish();
  }
  if (result == 0) return Finish();  // it ended early: it has shrunk since
  read.filled += static_cast<size_t>(result);
  if (read.filled == read.content.size()) {
    if (read.filled == read.reported) return Finish();
    if (read.filled > read.max_bytes) {
      read.outcome = platform::RefusalOfFile(S_IFREG, read.filled, read.max_bytes);
      return Finish();
    }
    read.content.resize(std::min(read.filled + kGrowthStep, read.max_bytes + 1));
  }
  ReadMore();
}

// Answers everyone who asked for this read and closes its file.
void UringFileReader::Finish() {
  std::unique_ptr<Read> read = std::move(read_);
  if (read->fd >= 0) {
    ++closing_;
    Submit(kClose, false, [&read](io_uring_sqe* sqe) { io_uring_prep_close(sqe, read->fd); });
  }
  std::shared_ptr<const std::string> content;
  if (read->outcome.ok()) {
    read->content.resize(read->filled);
    content = std::make_shared<const std::string>(std::move(read->content));
  }
  for (Done& done : read->dones) done(read->outcome, content);
}

}  // namespace net
