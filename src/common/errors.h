#pragma once
// Error kinds. Callers print failures as "Kind: message", so every error the
// package raises carries the name of its kind.
#include <stdexcept>
#include <string>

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

#undef ZANTREL_ERROR_KIND

}  // namespace zantrel
