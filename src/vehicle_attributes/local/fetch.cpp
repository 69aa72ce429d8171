#include "vehicle_attributes/local/fetch.h"

#include "common/http_status.h"

#include <arpa/inet.h>
#include "net/curl_api.h"
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <new>
#include <system_error>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/files.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local::detail {

namespace curl = net::curl;
namespace {

constexpr int kMaxRedirects = 10;

// curl's URL parser: one address, relative ones resolved against it.
class Url {
 public:
  explicit Url(const std::string& url) : handle_(curl::url()) {
    if (!handle_) throw std::bad_alloc();
    if (curl::url_set(handle_, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      curl::url_cleanup(handle_);
      throw ValueError("not a valid address: " + url);
    }
  }
  ~Url() { curl::url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;

  // Follows a Location value (absolute, or relative to this address).
  void follow(const std::string& location) {
    if (curl::url_set(handle_, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK)
      throw RuntimeError("redirect to an invalid address");
  }
  std::string part(CURLUPart which) const {
    char* text = nullptr;
    if (curl::url_get(handle_, which, &text, 0) != CURLUE_OK) return "";
    std::string out = text;
    curl::free(text);
    return out;
  }
  std::string text() const { return part(CURLUPART_URL); }
  std::string scheme() const { return ascii_lower(part(CURLUPART_SCHEME)); }

 private:
  CURLU* handle_;
};

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (ascii_lower(host) == "localhost") return true;
  unsigned char address[16];
  if (inet_pton(AF_INET, host.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), address) == 1)
    return IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const struct in6_addr*>(address));
  return false;
}

void check_secure(const Url& url) {
  const std::string scheme = url.scheme();
  if (scheme == "https") return;
  if (scheme == "http" && is_loopback_host(url.part(CURLUPART_HOST))) return;
  throw ValueError("refusing a non-https address: " + url.text());
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}


std::string http_error_text(int status) {
  const std::string phrase(http_reason_phrase(status));
  return "HTTP Error " + std::to_string(status) + (phrase.empty() ? "" : ": " + phrase);
}

bool is_success(int status) { return status >= 200 && status < 300; }

// GET url; in secure mode every hop is checked and redirects are followed
// here, never from https to anything else.
http::Response send_get(const std::string& start, const FetchOptions& options,
                        const std::function<bool(const http::Response&)>& on_headers,
                        const std::function<bool(const char*, std::size_t)>& on_data) {
  std::string url = start;
  for (int hop = 0;; ++hop) {
    if (options.secure) check_secure_url(url);
    bool redirected = false;
    http::Request request;
    request.url = url;
    request.headers = options.headers;
    request.connect_timeout = options.connect_timeout;
    request.read_timeout = options.read_timeout;
    request.follow_redirects = !options.secure;
    request.on_headers = [&](const http::Response& head) {
      if (options.secure && is_redirect(head.status) && head.has_header("location")) {
        redirected = true;
        return false;
      }
      return on_headers ? on_headers(head) : true;
    };
    request.on_data = on_data;
    http::Response answer;
    try {
      answer = http::send(request);
    } catch (const http::Error& e) {
      throw RuntimeError(e.what());
    }
    if (!redirected) return answer;
    if (hop >= kMaxRedirects) throw RuntimeError("too many redirects");
    Url next(url);
    const bool was_https = next.scheme() == "https";
    next.follow(answer.header("location"));
    if (was_https && next.scheme() != "https") throw RuntimeError("refusing a redirect from https to " + next.scheme());
    url = next.text();
  }
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

std::optional<std::uintmax_t> content_length(const http::Response& head) {
  if (!head.has_header("content-length")) return std::nullopt;
  const std::string text = head.header("content-length");
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-') throw RuntimeError("bad Content-Length: " + text);
  return static_cast<std::uintmax_t>(value);
}

}  // namespace

void check_secure_url(const std::string& url) { check_secure(Url(url)); }

http::Response fetch(const std::string& url, const FetchOptions& options) {
  http::Response answer = send_get(url, options, nullptr, nullptr);
  if (!is_success(answer.status)) throw RuntimeError(http_error_text(answer.status));
  return answer;
}

std::uintmax_t fetch_to_file(const std::string& url, const fs::path& dest, const FetchOptions& options,
                             const std::optional<std::string>& sha256) {
  const fs::path temp = temp_beside(dest, "part");
  try {
    // Few large writes, not one per received piece. The buffer is our own
    // (given none, the C library keeps its default size) and outlives the
    // stream.
    constexpr std::size_t kBufferBytes = 1 << 20;
    const std::unique_ptr<char[]> buffer(new char[kBufferBytes]);
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(temp.c_str(), "wbx"));
    if (!out) throw OsError(errno, temp.string());
    std::setvbuf(out.get(), buffer.get(), _IOFBF, kBufferBytes);
    std::optional<Sha256> hasher;
    if (sha256) hasher.emplace();
    int status = 0;
    std::optional<std::uintmax_t> announced;
    std::uintmax_t written = 0;
    std::exception_ptr failure;
    const auto on_headers = [&](const http::Response& head) {
      status = head.status;
      if (!is_success(status)) return false;
      try {
        announced = content_length(head);
        return true;
      } catch (...) {
        failure = std::current_exception();
        return false;
      }
    };
    const auto on_data = [&](const char* data, std::size_t size) {
      if (std::fwrite(data, 1, size, out.get()) != size) {
        failure = std::make_exception_ptr(OsError(errno, temp.string()));
        return false;
      }
      if (hasher) hasher->update(data, size);
      written += size;
      return true;
    };
    const http::Response answer = send_get(url, options, on_headers, on_data);
    if (failure) std::rethrow_exception(failure);
    if (!is_success(answer.status)) throw RuntimeError(http_error_text(answer.status));
    if (std::fclose(out.release()) != 0) throw OsError(errno, temp.string());
    if (announced && written != *announced)
      throw RuntimeError("incomplete download: received " + std::to_string(written) + " of " +
                         std::to_string(*announced) + " bytes");
    if (hasher) {
      const std::string got = hasher->hex();
      if (got != ascii_lower(*sha256))
        throw RuntimeError("SHA-256 mismatch: expected " + *sha256 + ", received " + got);
    }
    std::error_code ec;
    fs::rename(temp, dest, ec);
    if (ec) throw OsError(ec.value(), dest.string());
    return written;
  } catch (...) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    throw;
  }
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace zantrel::mmc_local::detail
