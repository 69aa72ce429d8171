#pragma once
// Internal to vehicle_attr_local: downloads into files and the address rules
// of the llama.cpp release service. Not part of the library's interface.
//
// Every function blocks the calling thread; none keeps state between calls,
// so any number of threads may use them at once.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/sha256.h"
#include "net/http_client.h"

namespace zantrel::mmc_local::detail {

struct FetchOptions {
  std::chrono::milliseconds connect_timeout{60000};
  std::chrono::milliseconds read_timeout{60000};
  std::vector<std::pair<std::string, std::string>> headers{};
  // false: redirects are followed by the HTTP client, to any http(s) address.
  // true: the address and every redirect must pass check_secure_url, and a
  // redirect never leaves https.
  bool secure = false;
};

// https, or http to a loopback address (127.0.0.0/8, ::1, "localhost").
// ValueError otherwise (other schemes, malformed addresses).
void check_secure_url(const std::string& url);

// One GET whose whole answer body is kept. Throws RuntimeError for a status
// outside 2xx ("HTTP Error 404: Not Found") and for a failed exchange.
http::Response fetch(const std::string& url, const FetchOptions& options);

// Streams the answer to GET url into `dest`: written to a temporary name
// beside it, checked (2xx status, length against Content-Length, and the
// SHA-256 when one is expected, 64 hex digits in any case), then renamed
// onto dest. On any failure the temporary file is removed, dest is left as
// it was and RuntimeError is thrown. The folder of dest must exist. Returns
// the number of bytes written.
std::uintmax_t fetch_to_file(const std::string& url, const std::filesystem::path& dest, const FetchOptions& options,
                             const std::optional<std::string>& sha256 = std::nullopt);

// SHA-256 over data fed in pieces.
using zantrel::Sha256;

// The value of an environment variable; none when unset.
std::optional<std::string> env(const char* name);

}  // namespace zantrel::mmc_local::detail
