/*
 * Builds the message and kind name of operating-system errors. The errno constructor composes
 * "[Errno N] text: 'file'", the other keeps the caller's message, and kind() maps the stored errno
 * to a kind name.
 */
#include "common/errors.h"

#include <cerrno>
#include <cstring>

namespace zantrel {
namespace {

std::string os_error_text(int code, const std::string& filename) {
  char buffer[256];
  // The GNU strerror_r: returns the text, which may or may not be in buffer.
  std::string text = "[Errno " + std::to_string(code) + "] " + ::strerror_r(code, buffer, sizeof buffer);
  // An empty filename leaves only the "[Errno N] text" part.
  if (!filename.empty()) text += ": '" + filename + "'";
  return text;
}

}  // namespace

OsError::OsError(int error_code, const std::string& filename)
    : Error(os_error_text(error_code, filename)), code_(error_code), filename_(filename) {}

OsError::OsError(int error_code, const std::string& filename, const std::string& message)
    : Error(message), code_(error_code), filename_(filename) {}

const char* OsError::kind() const noexcept {
  switch (code_) {
    case ENOENT: return "FileNotFoundError";
    case EACCES:
    case EPERM: return "PermissionError";
    case ENOTDIR: return "NotADirectoryError";
    case EISDIR: return "IsADirectoryError";
    case ETIMEDOUT: return "TimeoutError";
    default: return "OSError";
  }
}

// An empty filename and the caller's own message, so what() holds only that message.
FileNotFoundError::FileNotFoundError(const std::string& message) : OsError(ENOENT, {}, message) {}

TimeoutError::TimeoutError(const std::string& message) : OsError(ETIMEDOUT, {}, message) {}

}  // namespace zantrel
