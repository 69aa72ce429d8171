/*
 * Implements head and get_stream over libcurl easy handles. make_easy builds a handle wired to a
 * per-call Transfer record. header_cb parses each status line and the content-length and
 * last-modified headers, resetting them at every new answer so only the last one after redirects
 * remains. write_cb hands body bytes to on_data in chunks only after a 2xx answer's headers were
 * announced. A callback's exception is parked in the Transfer and aborts the transfer; perform
 * rethrows it first, then turns non-2xx statuses and libcurl failures into HttpError.
 */
#include "models/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>

namespace zantrel::models::http {

namespace {

// If curl_global_init fails, the exception leaves call_once without marking it done, so the next
// request tries the initialisation again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw HttpError("could not initialise libcurl");
  });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// What one transfer collects from its answers (the last answer wins when
// redirects are followed).
struct Transfer {
  long status = 0;
  std::string reason;
  AnswerHeaders headers;
  // Never reset by a later status line, so on_answer runs for the first 2xx answer only.
  bool answered = false;  // a 2xx answer's headers are complete
  const std::function<void(const AnswerHeaders&)>* on_answer = nullptr;
  const std::function<void(const char*, std::size_t)>* on_data = nullptr;
  std::size_t chunk_size = 8192;
  // Rethrown by perform before any status or libcurl error is looked at, so the callback's own
  // failure is what the caller sees.
  std::exception_ptr error;  // thrown by a callback
  // Zero-filled so perform can tell from its first byte whether libcurl wrote a message.
  char errbuf[CURL_ERROR_SIZE] = {};
};

// Example: two Content-Length lines "10" and "10" give "10, 10", which a strict integer parse then
// rejects.
void add_header(std::optional<std::string>& slot, std::string_view value) {
  // Repeated headers read as one text joined by ", ".
  if (slot)
    *slot += ", " + std::string(value);
  else
    slot = std::string(value);
}

size_t header_cb(char* buffer, size_t size, size_t nitems, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t len = size * nitems;
  std::string_view line(buffer, len);
  try {
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found"; "HTTP/2 200" has no second
    // space, so strtol reads "200" and the reason stays empty.
    if (line.substr(0, 5) == "HTTP/") {
      // A new answer begins (after a redirect or an interim answer).
      t.headers = {};
      t.reason.clear();
      t.status = 0;
      const auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        std::string_view rest = line.substr(sp + 1);
        const auto sp2 = rest.find(' ');
        t.status = std::strtol(std::string(rest.substr(0, sp2)).c_str(), nullptr, 10);
        if (sp2 != std::string_view::npos) t.reason = std::string(trim(rest.substr(sp2 + 1)));
      }
    } else if (trim(line).empty()) {
      if (t.status >= 200 && t.status < 300 && !t.answered) {
        t.answered = true;
        if (t.on_answer && *t.on_answer) (*t.on_answer)(t.headers);
      }
    } else {
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (iequals(name, "content-length"))
          add_header(t.headers.content_length, value);
        else if (iequals(name, "last-modified"))
          add_header(t.headers.last_modified, value);
      }
    }
  } catch (...) {
    t.error = std::current_exception();
    // Returning a count other than len makes libcurl stop with a write error.
    return 0;  // aborts the transfer
  }
  return len;
}

size_t write_cb(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto& t = *static_cast<Transfer*>(userdata);
  const size_t len = size * nmemb;
  // Refusing the body ends the transfer with CURLE_WRITE_ERROR, which perform reports as the
  // answer's status.
  if (!t.answered) return 0;  // the body of an error answer is never stored
  try {
    // Example: 20000 bytes with chunk_size 8192 go out as 8192, 8192 and 3616.
    for (size_t off = 0; off < len; off += t.chunk_size) {
      const size_t n = std::min(t.chunk_size, len - off);
      (*t.on_data)(ptr + off, n);
    }
  } catch (...) {
    t.error = std::current_exception();
    return 0;
  }
  return len;
}

Easy make_easy(const std::string& url, long timeout_seconds, Transfer& t) {
  global_init();
  Easy easy(curl_easy_init());
  if (!easy) throw HttpError("could not create an HTTP transfer");
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for its time-outs, which matters in a multithreaded process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 30L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Each wait is bounded, not the whole transfer: connecting, and any stretch
  // of timeout_seconds in which no byte arrives.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_seconds);
  // A transfer slower than 1 byte per second for timeout_seconds, that is one receiving nothing,
  // is aborted.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  return easy;
}

// Example: 404, "Not Found", url gives "404 Client Error: Not Found for url: <url>".
std::string status_text(long status, const std::string& reason, const std::string& url) {
  const char* kind = status >= 400 && status < 500   ? " Client Error: "
                     : status >= 500 && status < 600 ? " Server Error: "
                                                     : " Unexpected Status: ";
  return std::to_string(status) + kind + reason + " for url: " + url;
}

void perform(CURL* c, Transfer& t, const std::string& url) {
  const CURLcode rc = curl_easy_perform(c);
  if (t.error) std::rethrow_exception(t.error);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string final_url = effective ? effective : url;
  // A complete answer outside 2xx (or one cut short while its error body was
  // refused) reports its status.
  if (status != 0 && (status < 200 || status >= 300) && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR))
    throw HttpError(status_text(status, t.reason, final_url));
  // libcurl's detailed message is preferred; the generic text for the code is used when the buffer
  // stayed empty.
  if (rc != CURLE_OK) {
    std::string text = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc));
    throw HttpError(text);
  }
  // Also catches a finished transfer that produced no status at all (0).
  if (status < 200 || status >= 300) throw HttpError(status_text(status, t.reason, final_url));
}

}  // namespace

AnswerHeaders head(const std::string& url, long timeout_seconds) {
  Transfer t;
  Easy easy = make_easy(url, timeout_seconds, t);
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  perform(easy.get(), t, url);
  return t.headers;
}

void get_stream(const std::string& url, long timeout_seconds, std::size_t chunk_size,
                const std::function<void(const AnswerHeaders&)>& on_answer,
                const std::function<void(const char*, std::size_t)>& on_data) {
  Transfer t;
  t.on_answer = &on_answer;
  t.on_data = &on_data;
  // A chunk size of 0 would keep write_cb's loop offset from ever advancing.
  t.chunk_size = chunk_size == 0 ? 8192 : chunk_size;
  Easy easy = make_easy(url, timeout_seconds, t);
  curl_easy_setopt(easy.get(), CURLOPT_HTTPGET, 1L);
  perform(easy.get(), t, url);
}

}  // namespace zantrel::models::http
