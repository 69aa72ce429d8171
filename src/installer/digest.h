#pragma once
// SHA-256 (OpenSSL), fed piece by piece.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace zantrel::installer {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Lower-case hex of the digest; the object is spent afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hex SHA-256 of a whole file (read in pieces). Throws FileError.
std::string sha256_of_file(const std::filesystem::path& path);

}  // namespace zantrel::installer
