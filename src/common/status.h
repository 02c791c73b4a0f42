#pragma once

#include <string>
#include <utility>

namespace common {

// The outcome of an operation that can fail: OK, or an error carrying a message that is fit to
// show to a person as it stands (it already names the thing that failed and the system's reason).
class Status {
 public:
  static Status OK() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  // The error's message; empty for OK.
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

}  // namespace common
