#pragma once
// SHA-256 (OpenSSL) over data fed in pieces, as lower-case hex.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace zantrel {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // 64 lower-case hex digits; the object is spent afterwards.
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// SHA-256 of a whole file, read in 1 MiB pieces. Throws FileError (open or
// read) with the errno of the failure.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace zantrel
