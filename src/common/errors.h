#pragma once
// Error kinds. Callers print failures as "Kind: message", so every error the
// package raises carries the name of its kind.
#include <stdexcept>
#include <string>
#include <string_view>

namespace zantrel {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* kind() const noexcept = 0;
};

#define ZANTREL_ERROR_KIND(Name)                                  \
  class Name : public Error {                                     \
   public:                                                        \
    using Error::Error;                                           \
    const char* kind() const noexcept override { return #Name; }  \
  };

ZANTREL_ERROR_KIND(ValueError)
ZANTREL_ERROR_KIND(RuntimeError)
ZANTREL_ERROR_KIND(TypeError)
ZANTREL_ERROR_KIND(KeyError)
ZANTREL_ERROR_KIND(IndexError)
ZANTREL_ERROR_KIND(OverflowError)

#undef ZANTREL_ERROR_KIND

// An operating-system failure: "[Errno 2] No such file or directory: 'tail'"
// (the file part only when a file is concerned). kind() follows the errno:
// ENOENT "FileNotFoundError", EACCES/EPERM "PermissionError", ENOTDIR
// "NotADirectoryError", EISDIR "IsADirectoryError", ETIMEDOUT
// "TimeoutError", all others "OSError".
class OsError : public Error {
 public:
  OsError(int error_code, const std::string& filename = {});
  // The same kind with a message of the caller's own instead of the errno text.
  OsError(int error_code, const std::string& filename, const std::string& message);
  const char* kind() const noexcept override;
  int error_code() const noexcept { return code_; }
  const std::string& filename() const noexcept { return filename_; }

 private:
  int code_;
  std::string filename_;
};

// Something that should be there is not ("x not found and downloads
// disabled"); the message is the caller's. An OsError of errno ENOENT.
class FileNotFoundError : public OsError {
 public:
  explicit FileNotFoundError(const std::string& message);
};

// A wait ran out ("llama-server not ready within 180.0s"); the message is the
// caller's. An OsError of errno ETIMEDOUT.
class TimeoutError : public OsError {
 public:
  explicit TimeoutError(const std::string& message);
};

// "Kind: message", the form in which failures are shown with their kind.
// (Where a caller writes RuntimeError texts without the kind, it checks
// kind() itself.)
inline std::string error_text(const Error& e) { return std::string(e.kind()) + ": " + e.what(); }

// A missing key: the message is the key in single quotes, as such failures
// print ("KeyError: 'ltrb'").
inline KeyError missing_key(std::string_view key) {
  return KeyError("'" + std::string(key) + "'");
}

}  // namespace zantrel
