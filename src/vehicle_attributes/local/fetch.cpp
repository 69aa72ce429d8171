#include "vehicle_attributes/local/fetch.h"

#include "common/http_status.h"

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
#include "net/url_rules.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local::detail {

namespace {

constexpr int kMaxRedirects = 10;

std::string http_error_text(int status) {
  const std::string phrase(http_reason_phrase(status));
  return "HTTP Error " + std::to_string(status) + (phrase.empty() ? "" : ": " + phrase);
}

bool is_success(int status) { return status >= 200 && status < 300; }

// GET url; in secure mode every hop is checked and redirects are followed
// one by one, never from https to anything else.
http::Response send_get(const std::string& url, const FetchOptions& options,
                        const std::function<bool(const http::Response&)>& on_headers,
                        const std::function<bool(const char*, std::size_t)>& on_data) {
  http::Request request;
  request.url = url;
  request.headers = options.headers;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  request.follow_redirects = !options.secure;
  if (options.secure) {
    check_secure_url(url);
    request.max_redirects = kMaxRedirects;
    request.check_redirect = [](const std::string& from, const std::string& to) {
      const auto before = http::Url::parse(from), next = http::Url::parse(to);
      const std::string scheme = next ? next->scheme() : "";
      if (before && before->scheme() == "https" && scheme != "https")
        throw RuntimeError("refusing a redirect from https to " + scheme);
      check_secure_url(to);
    };
  }
  request.on_headers = on_headers;
  request.on_data = on_data;
  try {
    return http::send(request);
  } catch (const http::Error& e) {
    throw RuntimeError(e.what());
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

void check_secure_url(const std::string& url) {
  if (net::refusal_of_insecure_url(url)) throw ValueError("refusing a non-https address: " + url);
}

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
