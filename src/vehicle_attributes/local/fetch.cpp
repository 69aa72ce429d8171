/*
 * Performs HTTP GET requests, either keeping the whole answer body or streaming it into a file.
 * Both fetch and fetch_to_file go through send_get, which builds the request from FetchOptions and
 * hands it to a sender callback. In secure mode, send_get checks the first address and every
 * redirect hop. The client's http::Error becomes RuntimeError, and any status outside 2xx is then
 * rejected with its status text.
 */
#include "vehicle_attributes/local/fetch.h"

#include "common/http_status.h"

#include <cstdlib>
#include <functional>

#include "common/ascii.h"
#include "common/errors.h"
#include "common/files.h"
#include "net/download.h"
#include "net/url_rules.h"

namespace fs = std::filesystem;

namespace zantrel::mmc_local::detail {

namespace {

constexpr int kMaxRedirects = 10;

// An empty reason phrase leaves just the number, so 404 with "Not Found" gives "HTTP Error 404:
// Not Found", otherwise "HTTP Error 404".
std::string http_error_text(int status) {
  const std::string phrase(http_reason_phrase(status));
  return "HTTP Error " + std::to_string(status) + (phrase.empty() ? "" : ": " + phrase);
}

bool is_success(int status) { return status >= 200 && status < 300; }

// GET url through `send`; in secure mode every hop is checked and redirects
// are followed one by one, never from https to anything else.
http::Response send_get(const std::string& url, const FetchOptions& options,
                        const std::function<http::Response(http::Request&)>& send) {
  http::Request request;
  request.url = url;
  request.headers = options.headers;
  request.connect_timeout = options.connect_timeout;
  request.read_timeout = options.read_timeout;
  // In secure mode the client does not follow redirects freely; each hop goes through
  // check_redirect, up to kMaxRedirects.
  request.follow_redirects = !options.secure;
  if (options.secure) {
    check_secure_url(url);
    request.max_redirects = kMaxRedirects;
    request.check_redirect = [](const std::string& from, const std::string& to) {
      const auto before = http::Url::parse(from), next = http::Url::parse(to);
      // A target that fails to parse gets an empty scheme, so a redirect from https to it is
      // refused.
      const std::string scheme = next ? next->scheme() : "";
      if (before && before->scheme() == "https" && scheme != "https")
        throw RuntimeError("refusing a redirect from https to " + scheme);
      check_secure_url(to);
    };
  }
  try {
    return send(request);
  } catch (const http::Error& e) {
    throw RuntimeError(e.what());
  }
}

}  // namespace

void check_secure_url(const std::string& url) {
  if (net::refusal_of_insecure_url(url)) throw ValueError("refusing a non-https address: " + url);
}

http::Response fetch(const std::string& url, const FetchOptions& options) {
  http::Response answer = send_get(url, options, [](http::Request& request) { return http::send(request); });
  if (!is_success(answer.status)) throw RuntimeError(http_error_text(answer.status));
  return answer;
}

std::uintmax_t fetch_to_file(const std::string& url, const fs::path& dest, const FetchOptions& options,
                             const std::optional<std::string>& sha256) {
  net::DownloadFile file(dest, {.max_bytes = 0, .length = {}, .fallback_length = {}, .sha256 = sha256});
  const http::Response answer =
      send_get(url, options, [&](http::Request& request) { return net::download(std::move(request), file); });
  if (!is_success(answer.status)) throw RuntimeError(http_error_text(answer.status));
  // The byte count comes from the file, since the streamed body is not kept in the answer.
  return file.received();
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // Unset gives none; a variable set to an empty value gives an empty string.
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace zantrel::mmc_local::detail
