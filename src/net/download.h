#pragma once
// Downloads into files: written to a temporary name beside the destination
// through a 1 MiB write buffer of our own (given none, the C library keeps
// its default size whatever size is asked for), held to a size cap, counted,
// hashed when a digest is expected, checked, and only then renamed onto the
// destination. Any failure removes the temporary file and leaves the
// destination as it was.
//
//   net::DownloadFile file(dest, {.max_bytes = cap, .sha256 = digest});
//   const http::Response head = net::download(request, file);  // committed when 2xx
//
// DownloadFile also takes bytes from elsewhere (a copy from a folder):
// write() them, then commit(). One object per download; different objects
// may be used from different threads at once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/errors.h"
#include "common/sha256.h"
#include "net/http_client.h"

namespace zantrel::net {

// A download whose bytes are not what was expected. what() is the default
// text below; callers with wordings of their own use the fields.
class DownloadError : public RuntimeError {
 public:
  enum class Reason {
    TooLarge,    // "Download too large: N bytes announced, at most M accepted" (announced)
                 // "Download too large: more than M bytes" (counted); limit = M
    Incomplete,  // "Incomplete download: received R of M bytes"; limit = M
    Digest,      // "SHA-256 mismatch: expected X, received Y"
  };
  DownloadError(Reason reason, std::string text, std::uint64_t limit, std::uint64_t received, bool announced,
                std::string digest)
      : RuntimeError(std::move(text)),
        reason_(reason),
        limit_(limit),
        received_(received),
        announced_(announced),
        digest_(std::move(digest)) {}
  Reason reason() const { return reason_; }
  std::uint64_t limit() const { return limit_; }        // the length or cap that was passed
  std::uint64_t received() const { return received_; }  // bytes received (announced: the announced length)
  bool announced() const { return announced_; }         // TooLarge before any byte, from Content-Length
  const std::string& digest() const { return digest_; }  // Digest: the digest received

 private:
  Reason reason_;
  std::uint64_t limit_, received_;
  bool announced_;
  std::string digest_;
};

struct DownloadChecks {
  // More bytes than this, announced or counted, fail at once. 0: no cap.
  std::uint64_t max_bytes = 0;
  // The exact length, known beforehand (a catalogue's entry): an answer
  // announcing or sending more fails at once, one ending sooner at commit.
  std::optional<std::uint64_t> length;
  // The length expected when the answer announces none (an earlier
  // header-only answer); an announced length replaces it.
  std::optional<std::uint64_t> fallback_length;
  // SHA-256 the bytes must have: 64 hex digits in either case.
  std::optional<std::string> sha256;
};

class DownloadFile {
 public:
  // Creates the temporary file "<dest>.part-<pid>-<n>" (temp_beside).
  // OsError when it cannot be created; the folder must exist.
  DownloadFile(std::filesystem::path dest, DownloadChecks checks = {});
  // Without a commit, removes the temporary file.
  ~DownloadFile();
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;

  // The length the answer announced: TooLarge beyond the cap or the exact
  // length; otherwise the length expected from now on (an exact length is
  // kept).
  void announce(std::uint64_t length);
  // Appends; TooLarge once more bytes arrived than the cap or the expected
  // length allows (nothing of them is written); OsError when the disk fails.
  void write(const char* data, std::size_t size);
  std::uint64_t received() const { return received_; }
  // Flushes and closes the file, checks its length (Incomplete) and digest
  // (Digest), and renames it onto the destination (OsError). Once only.
  void commit();

  const std::filesystem::path& temp_path() const { return temp_; }

 private:
  struct Close {
    void operator()(std::FILE* file) const;
  };
  std::filesystem::path dest_, temp_;
  DownloadChecks checks_;
  std::optional<std::uint64_t> expected_;
  // Declared before the stream, so that it outlives it.
  std::unique_ptr<char[]> buffer_;
  std::unique_ptr<std::FILE, Close> out_;
  std::optional<Sha256> hasher_;
  std::uint64_t received_ = 0;
  bool committed_ = false;
};

// Sends `request` (a GET, whatever it says) and streams a 2xx answer's body
// into `file`, which is then committed. Returns the final answer without
// its body. An answer outside 2xx writes and commits nothing: its status is
// for the caller to report. The request's own on_headers and on_data, when
// set, see a 2xx answer after the file has (its head; its bytes, once
// written); false from them stops the transfer, and nothing is committed. Throws http::Error for a
// failed exchange, DownloadError, OsError, RuntimeError("bad Content-Length:
// X"), and whatever on_headers or on_data threw.
http::Response download(http::Request request, DownloadFile& file);

}  // namespace zantrel::net
