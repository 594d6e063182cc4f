#pragma once
// Operating-system errors as the rest of the program sees them. The Windows error codes
// that file-handling rules name map to errno classes here, and nowhere else:
//   not found   {ENOENT, ENOTDIR}             for 2, 3, 15, 53, 67
//   exists      {EEXIST, ENOTEMPTY}           for 80, 183
//   retryable   {EACCES, EPERM, EBUSY, ETXTBSY} for 5, 32, 33 (a refused rename)
//   EXDEV is never retried.
// Error texts read "<strerror> (os error <errno>)". Thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmar/records/status.h"

namespace quillmar::os {

enum class ErrorClass { kNone, kNotFound, kExists, kRetryable, kCrossDevice, kOther };

ErrorClass classify(int err);
bool is_not_found(int err);
bool is_exists(int err);
bool is_retryable(int err);

// "<strerror> (os error <errno>)".
std::string error_text(int err);
// The bare "<strerror>", for the few texts that carry no error number.
std::string strerror_text(int err);

// IoError (NotFound / AlreadyExists for those classes) with "<what>: <error_text>",
// or just error_text when `what` is empty.
Status status_from_errno(int err, std::string_view what = {});

// The outcome of a system call for callers whose own texts or retry rules need the error
// number itself: a value, or the errno the call failed with (never 0).
template <class T>
class [[nodiscard]] SysResult final {
 public:
  SysResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  static SysResult failure(int err) { return SysResult(err); }

  bool ok() const { return value_.has_value(); }
  int error() const { return err_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }

 private:
  explicit SysResult(int err) : err_(err) {}
  std::optional<T> value_;
  int err_ = 0;
};

}  // namespace quillmar::os
