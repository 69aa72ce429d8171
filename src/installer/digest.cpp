/*
 * Computes SHA-256 through OpenSSL's EVP interface. Sha256 keeps one digest context in its hidden
 * Impl, takes bytes through update() and yields lower-case hex from hex(), which finishes the
 * context. sha256_of_file streams a file through it in 1 MiB reads.
 */
#include "installer/digest.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace zantrel::installer {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

// One error covers both a null context and a failed SHA-256 setup.
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // Zero-length updates skip OpenSSL, so an empty piece needs no valid pointer.
  if (size > 0 && EVP_DigestUpdate(impl_->ctx, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, digest, &length) != 1) throw RuntimeError("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw FileError(FileError::Step::open, "cannot open", path, std::error_code(errno, std::generic_category()));
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  // The last read stops short and ends the loop, but gcount still holds its bytes, which are
  // hashed first; an empty file hashes zero bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    sha.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad())
    throw FileError(FileError::Step::read, "cannot read", path, std::error_code(EIO, std::generic_category()));
  return sha.hex();
}

}  // namespace zantrel::installer
