#pragma once

// The io_uring loop's own file reader (see http::FileReader): the look at the file, its open,
// its reads and its close are requests of the loop's ring, submitted with the loop's others, so
// that reading costs no system call of its own and the loop never waits for the disk. A file
// system that does not answer a request within kStepTimeout has it cancelled, and the read
// fails with the reason.
//
// One read is under way at a time: what is asked for meanwhile waits for the next, and asks for
// the same file share it. A read begins when the loop is about to hand its requests to the
// kernel, so that everything asked for in one round of the loop shares one read, which the
// kernel only begins after all of them were asked. Everything here runs on the loop's thread.

#include <liburing.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "http/handler.h"

namespace net {

class UringFileReader final : public http::FileReader {
 public:
  // What the reader is told of its loop: `reserve` makes room for that many submission entries
  // (a chain must not be cut between two submissions), and `tag` gives the user_data for a
  // request of the given step, whose completion the loop hands back to OnCompleted.
  using Reserve = std::function<void(unsigned entries)>;
  using Tag = std::function<uint64_t(uint32_t step)>;
  static constexpr std::chrono::seconds kStepTimeout{5};

  UringFileReader(io_uring& ring, Reserve reserve, Tag tag);
  ~UringFileReader() override;
  UringFileReader(const UringFileReader&) = delete;
  UringFileReader& operator=(const UringFileReader&) = delete;

  void ReadRegularFile(const std::string& path, size_t max_bytes, Done done) override;

  // Just before the loop submits: begins the next read, if one is waiting and none under way.
  void StartNext();
  void OnCompleted(uint32_t step, const io_uring_cqe& cqe);
  // The kernel still has a request of the reader's, which writes into the reader's memory: the
  // loop must not end before it has completed.
  bool Busy() const { return read_ != nullptr || closing_ > 0; }
  // No further reads are begun: those waiting are dropped unanswered (their askers have gone).
  void Stop();

 private:
  enum Step : uint32_t { kStat, kOpen, kRead, kClose, kIgnored };
  struct Asked {
    std::string path;
    size_t max_bytes;
    Done done;
  };
  struct Read;

  template <typename Prepare>
  void Submit(Step step, bool timed, Prepare prepare);
  void OnStat(int result);
  void OnOpen(int result);
  void OnRead(int result);
  void ReadMore();
  void Finish();

  io_uring& ring_;
  Reserve reserve_;
  Tag tag_;
  __kernel_timespec step_timeout_{};
  std::unique_ptr<Read> read_;  // the read under way
  std::vector<Asked> waiting_;  // for the next read
  int closing_ = 0;             // closes of files read that have not completed
  bool stopped_ = false;
};

}  // namespace net
