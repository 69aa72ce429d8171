/*
 * DownloadFile streams bytes into a temporary file beside the destination: write() enforces the
 * cap or the expected length, and commit() checks the count and digest before renaming. download()
 * wraps the request's header and data hooks so they feed announce() and write(). Exceptions thrown
 * inside those hooks are held and rethrown after http::send returns, and the file is committed
 * only for an unstopped 2xx answer.
 */
#include "net/download.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <system_error>

#include "common/ascii.h"
#include "common/files.h"

namespace fs = std::filesystem;

namespace zantrel::net {

namespace {

// 1 << 20 is 1048576 bytes, the stdio buffer handed to setvbuf.
constexpr std::size_t kWriteBufferBytes = 1 << 20;

DownloadError too_large(std::uint64_t limit, std::uint64_t received, bool announced) {
  std::string text = announced ? "Download too large: " + std::to_string(received) + " bytes announced, at most " +
                                     std::to_string(limit) + " accepted"
                               : "Download too large: more than " + std::to_string(limit) + " bytes";
  return DownloadError(DownloadError::Reason::TooLarge, std::move(text), limit, received, announced, "");
}

// The Content-Length of a head, none when it has none (or an empty one).
std::optional<std::uint64_t> content_length(const http::Response& head) {
  const std::string text = head.header("content-length");
  if (text.empty()) return std::nullopt;
  // strtoull reports overflow only through errno, so errno is cleared first.
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  // strtoull skips leading spaces and accepts a sign, so the digit check also rejects " 5" or
  // "-1"; "12a" fails because end stops at 'a'.
  if (*end != '\0' || errno != 0 || text.find_first_not_of("0123456789") != std::string::npos)
    throw RuntimeError("bad Content-Length: " + text);
  return value;
}

}  // namespace

void DownloadFile::Close::operator()(std::FILE* file) const { std::fclose(file); }

DownloadFile::DownloadFile(fs::path dest, DownloadChecks checks)
    : dest_(std::move(dest)),
      temp_(temp_beside(dest_, "part")),
      checks_(std::move(checks)),
      expected_(checks_.length ? checks_.length : checks_.fallback_length),
      buffer_(new char[kWriteBufferBytes]) {
  // "x" makes fopen fail when the name already exists, so an existing file is never overwritten.
  out_.reset(std::fopen(temp_.c_str(), "wbx"));
  if (!out_) throw OsError(errno, temp_.string());
  // setvbuf must precede any output on the stream.
  std::setvbuf(out_.get(), buffer_.get(), _IOFBF, kWriteBufferBytes);
  if (checks_.sha256) hasher_.emplace();
}

DownloadFile::~DownloadFile() {
  out_.reset();
  if (!committed_) {
    std::error_code ignored;
    fs::remove(temp_, ignored);
  }
}

void DownloadFile::announce(std::uint64_t length) {
  if (checks_.max_bytes > 0 && length > checks_.max_bytes) throw too_large(checks_.max_bytes, length, true);
  if (checks_.length) {
    // With an exact length, a shorter announcement is not refused here; it fails as Incomplete at
    // commit.
    if (length > *checks_.length) throw too_large(*checks_.length, length, true);
    return;
  }
  expected_ = length;
}

void DownloadFile::write(const char* data, std::size_t size) {
  std::uint64_t most = checks_.max_bytes;
  // most becomes the smaller of the cap and the expected length: cap 100 and expected 80 give 80,
  // so with 70 received a 20-byte chunk exceeds the 10 left and throws with received 90.
  if (expected_ && (most == 0 || *expected_ < most)) most = *expected_;
  // Testing expected_ as well catches an expected length of 0, where most is 0 yet any byte must
  // fail; the min keeps the subtraction from wrapping.
  if ((most > 0 || expected_) && size > most - std::min(most, received_)) throw too_large(most, received_ + size, false);
  if (size > 0 && std::fwrite(data, 1, size, out_.get()) != size) throw OsError(errno, temp_.string());
  if (hasher_) hasher_->update(data, size);
  received_ += size;
}

void DownloadFile::commit() {
  // release() hands the stream over first, so the destructor does not close it again; a failure
  // leaves committed_ false and the temporary file is removed.
  if (std::fclose(out_.release()) != 0) throw OsError(errno, temp_.string());
  if (expected_ && received_ != *expected_)
    throw DownloadError(DownloadError::Reason::Incomplete,
                        "Incomplete download: received " + std::to_string(received_) + " of " +
                            std::to_string(*expected_) + " bytes",
                        *expected_, received_, false, "");
  if (hasher_) {
    const std::string got = hasher_->hex();
    // The expected digest is lowered so that either case matches the hasher's text.
    if (got != ascii_lower(*checks_.sha256))
      throw DownloadError(DownloadError::Reason::Digest,
                          "SHA-256 mismatch: expected " + *checks_.sha256 + ", received " + got, 0, received_, false,
                          got);
  }
  std::error_code ec;
  fs::rename(temp_, dest_, ec);
  if (ec) throw OsError(ec.value(), dest_.string());
  committed_ = true;
}

http::Response download(http::Request request, DownloadFile& file) {
  request.method = "GET";
  // The caller's hooks are moved out so the wrappers below can run them after the file has seen
  // the same head or bytes.
  const auto observe_head = std::move(request.on_headers);
  const auto observe_data = std::move(request.on_data);
  std::exception_ptr failure;  // raised inside a callback of the transfer
  bool success = false, stopped = false;
  request.on_headers = [&](const http::Response& head) {
    // Returning false for a non-2xx head stops the transfer with success still false, so nothing
    // is committed.
    if (head.status < 200 || head.status >= 300) return false;
    try {
      if (const auto length = content_length(head)) file.announce(*length);
      success = true;
      stopped = observe_head && !observe_head(head);
      return !stopped;
    } catch (...) {
      // The exception is stored rather than thrown through http::send, then rethrown once it
      // returns.
      failure = std::current_exception();
      return false;
    }
  };
  request.on_data = [&](const char* data, std::size_t size) {
    try {
      file.write(data, size);
      stopped = observe_data && !observe_data(data, size);
      return !stopped;
    } catch (...) {
      failure = std::current_exception();
      return false;
    }
  };
  http::Response answer = http::send(request);
  if (failure) std::rethrow_exception(failure);
  // success is set only after a 2xx head passed announce(), and stopped blocks the commit when a
  // caller's hook ended the transfer.
  if (success && !stopped && answer.status >= 200 && answer.status < 300) file.commit();
  return answer;
}

}  // namespace zantrel::net
