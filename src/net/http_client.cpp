#include "net/http_client.h"

#include "net/curl_api.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <mutex>

#include "common/ascii.h"

namespace zantrel::http {

namespace curl = net::curl;
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl::global_init(CURL_GLOBAL_DEFAULT); });
}

// The Content-Length of an answer, when it has a valid one.
std::optional<unsigned long long> announced_length(const Response& head) {
  const std::string length = head.header("content-length");
  if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  errno = 0;
  const unsigned long long value = std::strtoull(length.c_str(), nullptr, 10);
  if (errno != 0) return std::nullopt;
  return value;
}

// What the callbacks of one transfer share.
struct Progress {
  const Request* request;
  Response* response;
  CURL* curl = nullptr;
  bool stopped_by_caller = false;
  bool too_large = false;
  std::size_t body_bytes = 0;
  bool idle_too_long = false;
  // While a connection is being made only the connect limit applies; the read
  // limit counts from the moment the request can be sent.
  bool connecting = true;
  // take_data left bytes for later: nothing moves until the driver resumes.
  bool paused = false;
  // Told when a connection attempt ends while connecting (Transfer::on_attempt_ended).
  std::function<void()> attempt_ended = nullptr;
  curl_off_t last_down = 0, last_up = 0;
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
};

// Called once a connection is made (or reused), before the request is sent.
int on_connected(void* user, char*, char*, int, int) {
  auto* t = static_cast<Progress*>(user);
  t->connecting = false;
  t->last_activity = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Ends the transfer when no byte moved in either direction for the read limit.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Progress*>(user);
  if (t->request->keep_going && !t->request->keep_going()) {
    t->stopped_by_caller = true;
    return 1;
  }
  if (t->request->read_timeout.count() <= 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  if (t->connecting || t->paused) {
    t->last_activity = now;
    return 0;
  }
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity > t->request->read_timeout) {
    t->idle_too_long = true;
    return 1;
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Progress*>(user);
  const size_t len = size * n;
  if (t->request->max_body_bytes > 0 && t->body_bytes + len > t->request->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  if (t->request->take_data) {
    switch (t->request->take_data(data, len)) {
      case Take::all:
        break;
      case Take::stop:
        t->stopped_by_caller = true;
        return 0;
      case Take::later:
        // libcurl keeps these bytes and hands them again once resumed.
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
  } else if (t->request->on_data) {
    if (!t->request->on_data(data, len)) {
      t->stopped_by_caller = true;
      return 0;
    }
  } else {
    t->response->body.append(data, len);
  }
  t->body_bytes += len;
  return len;
}

// The socket of a connection to `address`, when the request's may_connect
// allows it (no socket, so a failed connection, otherwise). Made
// close-on-exec: a program the process starts keeps none of them.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Progress*>(user);
  if (t->request->may_connect && !t->request->may_connect(address->addr)) {
    if (t->connecting && t->attempt_ended) t->attempt_ended();
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// A socket libcurl is done with: while connecting, an attempt that ended
// (failed, or lost to another address).
int close_socket(void* user, curl_socket_t socket) {
  auto* t = static_cast<Progress*>(user);
  if (t->connecting && t->attempt_ended) t->attempt_ended();
  return ::close(socket);
}

// "HTTP/1.1 503 Service Unavailable\r\n" -> "Service Unavailable"; "" when
// the line has no phrase ("HTTP/2 200 \r\n").
std::string reason_phrase(const std::string& status_line) {
  const auto code = status_line.find(' ');
  if (code == std::string::npos) return "";
  const auto phrase = status_line.find(' ', code + 1);
  if (phrase == std::string::npos) return "";
  const auto end = status_line.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || end <= phrase) return "";
  return status_line.substr(phrase + 1, end - phrase);
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Progress*>(user);
  const size_t len = size * n;
  t->last_activity = std::chrono::steady_clock::now();  // header bytes count as an answer arriving
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new answer (after a redirect or a 100 Continue)
    t->response->reason = reason_phrase(line);
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    // End of one answer's headers: tell the caller about the final one.
    long status = 0;
    curl::easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    const bool interim = status < 200 ||
                         (t->request->follow_redirects && status >= 300 && status < 400 &&
                          t->response->has_header("location"));
    // A redirect is followed on a connection that may still have to be made.
    if (interim && status >= 300) t->connecting = true;
    if (interim) return len;
    t->response->status = static_cast<int>(status);
    if (t->request->on_headers && !t->request->on_headers(*t->response)) {
      t->stopped_by_caller = true;
      return 0;
    }
    const std::size_t most = t->request->max_body_bytes;
    if (most > 0) {
      if (const auto length = announced_length(*t->response); length && *length > most) {
        t->too_large = true;
        return 0;
      }
    }
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string::npos) return len;
  std::string name = ascii_lower(line.substr(0, colon));
  std::string value = line.substr(colon + 1);
  const auto first = value.find_first_not_of(" \t");
  const auto last = value.find_last_not_of(" \t\r\n");
  value = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  t->response->headers.emplace_back(std::move(name), std::move(value));
  return len;
}

// The CURLOPT_RESOLVE entry "host:port:addr,addr" that pins the request's
// host to the given addresses, or "" when the host is an address literal.
// Throws Error when the URL cannot be read (nothing may go out unpinned).
std::string pin_entry(const Request& request) {
  const auto url = Url::parse(request.url);
  if (!url) throw Error(Failure::Connect, "URL malformed");
  const std::string name = url->host();
  unsigned char literal[16];
  if (name.empty() || inet_pton(AF_INET, name.c_str(), literal) == 1 || inet_pton(AF_INET6, name.c_str(), literal) == 1)
    return "";
  std::string entry = name + ":" + std::to_string(url->port()) + ":";
  for (std::size_t i = 0; i < request.pinned_addresses.size(); ++i) {
    const std::string& a = request.pinned_addresses[i];
    if (i) entry += ",";
    entry += a.find(':') != std::string::npos ? "[" + a + "]" : a;
  }
  return entry;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "Response too large: more than N bytes".
std::string too_large_text(std::size_t limit) {
  return "Response too large: more than " + std::to_string(limit) + " bytes";
}

}  // namespace

std::string Response::header(const std::string& name) const {
  const std::string key = ascii_lower(name);
  std::string out;
  for (const auto& [k, v] : headers)
    if (k == key) out = v;
  return out;
}

bool Response::has_header(const std::string& name) const {
  const std::string key = ascii_lower(name);
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return h.first == key; });
}

// ---------------------------------------------------------------- transfers

struct Transfer::State {
  const Request& request;
  Response response;
  Progress progress{&request, &response};
  CURL* curl = nullptr;
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;

  explicit State(const Request& r) : request(r) {}
  ~State() {
    if (curl) curl::easy_cleanup(curl);
    curl::slist_free_all(headers);
    curl::slist_free_all(resolve);
  }
};

Transfer::Transfer(const Request& request) : state_(std::make_unique<State>(request)) {
  global_init();
  State& s = *state_;
  CURL* curl = s.curl = curl::easy_init();
  if (!curl) throw Error(Failure::Connect, kNoTransferText);
  s.progress.curl = curl;
  // No "Expect: 100-continue" round trip before a body.
  s.headers = curl::slist_append(s.headers, "Expect:");
  for (const auto& [k, v] : request.headers) s.headers = curl::slist_append(s.headers, (k + ": " + v).c_str());

  curl::easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl::easy_setopt(curl, CURLOPT_HTTPHEADER, s.headers);
  curl::easy_setopt(curl, CURLOPT_ERRORBUFFER, s.error_text);
  curl::easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl::easy_setopt(curl, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // A redirect loop ends with an error instead of going on for ever.
  curl::easy_setopt(curl, CURLOPT_MAXREDIRS, 30L);
  curl::easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl::easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl::easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl::easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  if (request.total_timeout.count() > 0)
    curl::easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  // An empty proxy turns every proxy of the environment off.
  if (request.no_proxy) curl::easy_setopt(curl, CURLOPT_PROXY, "");
  if (!request.pinned_addresses.empty()) {
    const std::string entry = pin_entry(request);  // the State frees the handle should it throw
    if (!entry.empty()) {
      s.resolve = curl::slist_append(nullptr, entry.c_str());
      curl::easy_setopt(curl, CURLOPT_RESOLVE, s.resolve);
    }
  }
  if (request.low_speed_bytes > 0 && request.low_speed_window.count() > 0) {
    curl::easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
    curl::easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_window.count()));
  }
  if (request.read_timeout.count() > 0 || request.keep_going) {
    curl::easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl::easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl::easy_setopt(curl, CURLOPT_XFERINFODATA, &s.progress);
  }
  curl::easy_setopt(curl, CURLOPT_PREREQFUNCTION, on_connected);
  curl::easy_setopt(curl, CURLOPT_PREREQDATA, &s.progress);
  curl::easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl::easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &s.progress);
  curl::easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, close_socket);
  curl::easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, &s.progress);
  curl::easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl::easy_setopt(curl, CURLOPT_WRITEDATA, &s.progress);
  curl::easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl::easy_setopt(curl, CURLOPT_HEADERDATA, &s.progress);

  if (request.method == "HEAD") {
    curl::easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH" ||
             !request.body.empty()) {
    curl::easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl::easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (request.method != "POST") curl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method != "GET") {
    curl::easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

Transfer::~Transfer() = default;

void* Transfer::handle() const { return state_->curl; }

bool Transfer::paused() const { return state_->progress.paused; }

int Transfer::resume() {
  Progress& p = state_->progress;
  if (!p.paused) return CURLE_OK;
  p.paused = false;
  // Its time paused was the caller's: the read limit counts from now.
  p.last_activity = std::chrono::steady_clock::now();
  // (libcurl also starts its least-speed count afresh on resuming.)
  return curl::easy_pause(state_->curl, CURLPAUSE_CONT);
}

void Transfer::stopped() { state_->progress.stopped_by_caller = true; }

std::optional<std::chrono::steady_clock::time_point> Transfer::read_deadline() const {
  const Progress& p = state_->progress;
  if (p.request->read_timeout.count() <= 0 || p.connecting || p.paused) return std::nullopt;
  return p.last_activity + p.request->read_timeout;
}

void Transfer::read_timed_out() { state_->progress.idle_too_long = true; }

void Transfer::on_attempt_ended(std::function<void()> then) { state_->progress.attempt_ended = std::move(then); }

void Transfer::try_next_address() {
  if (!state_->progress.connecting) return;
  // Pausing and going on at once changes nothing of the transfer but has
  // libcurl run it at its next turn (its timer set to 0).
  curl::easy_pause(state_->curl, CURLPAUSE_ALL);
  curl::easy_pause(state_->curl, CURLPAUSE_CONT);
}

Response Transfer::finish(int code) {
  State& s = *state_;
  const Request& request = s.request;
  const Progress& transfer = s.progress;
  const auto rc = static_cast<CURLcode>(code);
  long status = 0;
  curl::easy_getinfo(s.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t connected_us = 0;
  curl::easy_getinfo(s.curl, CURLINFO_CONNECT_TIME_T, &connected_us);

  if (transfer.too_large) throw Error(Failure::Transfer, too_large_text(request.max_body_bytes));
  const bool stopped = transfer.stopped_by_caller && (rc == CURLE_WRITE_ERROR || rc == CURLE_ABORTED_BY_CALLBACK);
  if (rc != CURLE_OK && !stopped) {
    std::string text = s.error_text[0] ? std::string(s.error_text) : curl::easy_strerror(rc);
    if (transfer.idle_too_long)
      text = "Read timed out (no data for " + std::to_string(request.read_timeout.count() / 1000.0).substr(0, 4) + " s)";
    const bool connect_phase = rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
                               rc == CURLE_COULDNT_RESOLVE_PROXY || rc == CURLE_SEND_ERROR ||
                               rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_PEER_FAILED_VERIFICATION ||
                               rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT ||
                               ((rc == CURLE_OPERATION_TIMEDOUT || transfer.idle_too_long) && connected_us == 0) ||
                               // the read limit ran out before the whole request body was sent
                               (transfer.idle_too_long && transfer.last_up < static_cast<curl_off_t>(request.body.size()));
    throw Error(connect_phase ? Failure::Connect : Failure::Transfer, text);
  }
  Response response = std::move(s.response);
  response.status = static_cast<int>(status);
  return response;
}

namespace {

// One transfer of the request as it stands (libcurl follows redirects only
// when follow_redirects asks it to).
Response send_once(const Request& request) {
  Transfer transfer(request);
  return transfer.finish(curl::easy_perform(static_cast<CURL*>(transfer.handle())));
}

}  // namespace

// ---------------------------------------------------------------- URLs

void Url::Free::operator()(CURLU* handle) const { curl::url_cleanup(handle); }

Url::Url(CURLU* handle) : handle_(handle) {}
Url::Url(const Url& other) : handle_(curl::url_dup(other.handle_.get())) {
  if (!handle_) throw std::bad_alloc();
}
Url& Url::operator=(const Url& other) {
  if (this != &other) *this = Url(other);
  return *this;
}
Url::~Url() = default;

std::optional<Url> Url::parse(std::string_view text, bool any_scheme, std::string* why) {
  Url url(curl::url());
  if (!url.handle_) throw std::bad_alloc();
  const std::string copy(text);
  const CURLUcode rc = curl::url_set(url.handle_.get(), CURLUPART_URL, copy.c_str(),
                                     any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc == CURLUE_OK && !url.part(CURLUPART_HOST, 0).empty()) return url;
  if (why) *why = rc == CURLUE_OK || rc == CURLUE_NO_HOST ? "no host name" : curl::url_strerror(rc);
  return std::nullopt;
}

std::optional<Url> Url::resolve(std::string_view ref) const {
  Url next(*this);
  const std::string copy(ref);
  if (curl::url_set(next.handle_.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (next.part(CURLUPART_HOST, 0).empty()) return std::nullopt;
  return next;
}

std::string Url::part(int which, unsigned flags) const {
  char* value = nullptr;
  if (curl::url_get(handle_.get(), static_cast<CURLUPart>(which), &value, flags) != CURLUE_OK || !value) return "";
  std::string out = value;
  curl::free(value);
  return out;
}

std::string Url::text() const { return part(CURLUPART_URL, 0); }
std::string Url::scheme() const { return ascii_lower(part(CURLUPART_SCHEME, 0)); }

std::string Url::host() const {
  std::string host = ascii_lower(part(CURLUPART_HOST, CURLU_PUNYCODE));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

int Url::port() const {
  const std::string number = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return number.empty() ? 0 : std::atoi(number.c_str());
}

// ---------------------------------------------------------------- requests

Response send(const Request& request) {
  if (!request.check_redirect || request.follow_redirects) return send_once(request);
  Request hop = request;
  bool redirected = false;
  std::string location;
  hop.on_headers = [&](const Response& head) {
    if (is_redirect(head.status) && head.has_header("location")) {
      redirected = true;
      location = head.header("location");
      return false;
    }
    return request.on_headers ? request.on_headers(head) : true;
  };
  for (int hops = 0;; ++hops) {
    redirected = false;
    Response answer = send_once(hop);
    if (!redirected) return answer;
    if (hops >= request.max_redirects) throw Error(Failure::Transfer, "too many redirects");
    const auto here = Url::parse(hop.url, true);
    const auto next = here ? here->resolve(location) : std::nullopt;
    if (!next) throw Error(Failure::Transfer, "redirect to an invalid address");
    std::string to = next->text();
    request.check_redirect(hop.url, to);
    hop.url = std::move(to);
  }
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto encode = [](const std::string& s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  };
  std::string out;
  for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + encode(k) + "=" + encode(v);
  return out;
}

}  // namespace zantrel::http
