/*
 * Turns errno values into coarse classes, readable text and Status values. The predicates and
 * status_from_errno all go through classify, so moving a code there changes them together.
 */
#include "quillmar/platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace quillmar::os {

ErrorClass classify(int err) {
  switch (err) {
    case 0:
      return ErrorClass::kNone;
    case ENOENT:
    // A component that is not a folder means nothing can exist below it.
    case ENOTDIR:
      return ErrorClass::kNotFound;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorClass::kExists;
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY:
      return ErrorClass::kRetryable;
    case EXDEV:
      return ErrorClass::kCrossDevice;
    default:
      return ErrorClass::kOther;
  }
}

bool is_not_found(int err) { return classify(err) == ErrorClass::kNotFound; }
bool is_exists(int err) { return classify(err) == ErrorClass::kExists; }
bool is_retryable(int err) { return classify(err) == ErrorClass::kRetryable; }

std::string strerror_text(int err) {
  char buf[256];
  // This variant may return a static string and leave buf untouched, so only the returned pointer
  // counts.
  return strerror_r(err, buf, sizeof buf);  // GNU variant
}

std::string error_text(int err) { return strerror_text(err) + " (os error " + std::to_string(err) + ")"; }

Status status_from_errno(int err, std::string_view what) {
  std::string text = what.empty() ? error_text(err) : std::string(what) + ": " + error_text(err);
  switch (classify(err)) {
    case ErrorClass::kNotFound:
      return Status::NotFound(std::move(text));
    case ErrorClass::kExists:
      return Status::AlreadyExists(std::move(text));
    // Retryable and cross-device errors also become IoError, so a caller that treats them apart
    // must test the errno value.
    default:
      return Status::IoError(std::move(text));
  }
}

}  // namespace quillmar::os
