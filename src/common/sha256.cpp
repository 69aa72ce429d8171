/*
 * Computes SHA-256 through OpenSSL's EVP interface. The constructor makes and starts a digest
 * context, update feeds bytes into it, and hex finishes it and spells the digest out.
 * sha256_of_file opens a file, streams it through one Sha256 and returns its hex. The OpenSSL
 * context sits in a private struct behind a pointer, so the header names no OpenSSL type.
 */
#include "common/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/errors.h"
#include "common/files.h"

namespace zantrel {

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // A null md means the context could not be allocated; if this throws, context_ still owns the
  // Context and frees md.
  if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    throw RuntimeError("SHA-256 is not available");
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // An empty piece skips the OpenSSL call.
  if (size > 0 && EVP_DigestUpdate(context_->md, data, size) != 1) throw RuntimeError("SHA-256 update failed");
}

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_->md, digest, &length) != 1) throw RuntimeError("SHA-256 failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two digits, high half first: 0xA5 gives "a5".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string sha256_of_file(const std::filesystem::path& path) {
  int fd;
  // Retries while a signal interrupts the open.
  do fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    throw FileError(FileError::Step::open, "cannot open", path, std::error_code(errno, std::generic_category()));
  // Closes the descriptor on every way out, including a throw from Sha256 or from a failed read.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 sha;
  std::vector<char> buffer(1 << 20);
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // An interrupted read is retried.
      if (errno == EINTR) continue;
      throw FileError(FileError::Step::read, "cannot read", path, std::error_code(errno, std::generic_category()));
    }
    if (n == 0) break;
    sha.update(buffer.data(), static_cast<std::size_t>(n));
  }
  return sha.hex();
}

}  // namespace zantrel
