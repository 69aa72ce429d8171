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
ZANTREL_ERROR_KIND(OverflowError)

#undef ZANTREL_ERROR_KIND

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
