#pragma once
// Status and Result<T>: the error values every fallible call of the program returns.
// A Status is a code with a message; the message is what a command hands back to the
// interface unchanged, so it must never contain key bytes, passwords or note text.
// Thread safety: plain values, safe to copy between threads.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar {

// Numbers are fixed; a retired code is never reused.
enum class StatusCode : std::uint8_t {
  kOk = 0,
  kError = 1,  // a command error whose text is the whole story
  kNotFound = 2,
  kInvalidArgument = 3,
  kCorruption = 4,
  kIoError = 5,
  kConflict = 6,
  kAlreadyExists = 7,
  kCancelled = 8,
  kUnavailable = 9,
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  static Status Ok() { return {}; }
  static Status Error(std::string message) { return Status(StatusCode::kError, std::move(message)); }
  static Status NotFound(std::string message) { return Status(StatusCode::kNotFound, std::move(message)); }
  static Status InvalidArgument(std::string message) {
    return Status(StatusCode::kInvalidArgument, std::move(message));
  }
  static Status Corruption(std::string message) { return Status(StatusCode::kCorruption, std::move(message)); }
  static Status IoError(std::string message) { return Status(StatusCode::kIoError, std::move(message)); }
  static Status Conflict(std::string message) { return Status(StatusCode::kConflict, std::move(message)); }
  static Status AlreadyExists(std::string message) { return Status(StatusCode::kAlreadyExists, std::move(message)); }
  static Status Cancelled(std::string message) { return Status(StatusCode::kCancelled, std::move(message)); }
  static Status Unavailable(std::string message) { return Status(StatusCode::kUnavailable, std::move(message)); }

  Status(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == StatusCode::kOk; }
  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool IsNotFound() const { return code_ == StatusCode::kNotFound; }
  bool IsCorruption() const { return code_ == StatusCode::kCorruption; }
  bool IsConflict() const { return code_ == StatusCode::kConflict; }

  // "prefix: message", keeping the code.
  Status WithPrefix(std::string_view prefix) const { return Status(code_, std::string(prefix) + ": " + message_); }

 private:
  StatusCode code_ = StatusCode::kOk;
  std::string message_;
};

}  // namespace quillmar
