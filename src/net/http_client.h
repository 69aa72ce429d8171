#pragma once
// Outgoing HTTP through libcurl: one blocking request with separate connect
// and read time limits, redirects off unless asked for (or followed one by
// one under the caller's rule), TLS verification on; the same request as a
// transfer its caller drives (Transfer, for many at once on one thread);
// and URLs read the way libcurl reads them when it connects.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct Curl_URL CURLU;
struct sockaddr;

namespace zantrel::http {

struct Response;

// One URL in libcurl's own parser, so that what a caller checks is what the
// client will connect to. Copies are independent.
class Url {
 public:
  // An absolute http(s) URL (or of another scheme libcurl knows; with
  // `any_scheme`, of any scheme, so that a caller can name the scheme it
  // refuses). None when libcurl cannot read it; *why then holds libcurl's
  // reason ("no host name" when the URL has none).
  static std::optional<Url> parse(std::string_view text, bool any_scheme = false, std::string* why = nullptr);

  // `ref` (absolute, or relative as a Location header may be) resolved
  // against this URL; none when it is not a valid reference.
  std::optional<Url> resolve(std::string_view ref) const;

  std::string text() const;    // the whole URL, normalised
  std::string scheme() const;  // lower case
  // Lower case, international names in their ASCII form, IPv4 numbers
  // normalised ("127.1" -> "127.0.0.1"), IPv6 without brackets or zone.
  std::string host() const;
  int port() const;  // the scheme's default when none is given

  Url(const Url& other);
  Url& operator=(const Url& other);
  Url(Url&&) noexcept = default;
  Url& operator=(Url&&) noexcept = default;
  ~Url();

 private:
  explicit Url(CURLU* handle);
  std::string part(int which, unsigned flags) const;
  struct Free {
    void operator()(CURLU* handle) const;
  };
  std::unique_ptr<CURLU, Free> handle_;
};

// The failure of a transfer libcurl could not be given (no handle, no
// multi handle to drive it).
inline constexpr const char* kNoTransferText = "could not start an HTTP transfer";

// What a caller's take_data makes of the bytes handed to it.
enum class Take {
  all,    // kept: the transfer goes on
  stop,   // the transfer stops (as on_data returning false)
  later,  // none of them kept yet: the transfer pauses (Transfer::resume)
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, DELETE
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the next bytes of the answer (0: no limit).
  std::chrono::milliseconds read_timeout{10000};
  // A transfer that moves fewer than low_speed_bytes per second, averaged
  // over a whole low_speed_window, fails (Failure::Transfer, "Operation too
  // slow"): a peer that trickles a byte now and then never trips the read
  // limit. Either at 0 (the default) turns the check off. Whole seconds.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_window{0};
  bool follow_redirects = false;
  // When set (and follow_redirects is not), redirects (301, 302, 303, 307,
  // 308 with a Location) are followed here, one by one: each new address,
  // resolved against the last, is handed to check_redirect(from, to) first,
  // which throws to refuse it; the request goes again, unchanged, to the new
  // address. More than max_redirects hops fail ("too many redirects", and
  // "redirect to an invalid address" for a Location that is no URL).
  // on_headers and on_data see only the final answer.
  std::function<void(const std::string& from, const std::string& to)> check_redirect;
  int max_redirects = 10;
  // The whole transfer, connection included (0: no limit): a peer that
  // keeps sending slowly cannot hold the caller for ever.
  std::chrono::milliseconds total_timeout{0};
  // When not empty, the URL's host is connected at these addresses only
  // ("93.184.216.34", "2001:db8::1"), never looked up again: the caller
  // pins the connection to addresses it has checked. The host's name still
  // goes into the Host header and the TLS handshake. Ignored for a host that
  // is an address literal (it stands for itself).
  std::vector<std::string> pinned_addresses;
  // Connect directly, whatever proxy the environment names (http_proxy,
  // https_proxy, all_proxy).
  bool no_proxy = false;
  // More body bytes than this (announced by Content-Length, or counted as
  // they arrive) end the transfer with Failure::Transfer, "Response too
  // large: more than N bytes". 0: no limit.
  std::size_t max_body_bytes = 0;
  // When set, body bytes are handed over as they arrive instead of being
  // collected; return false to stop the transfer.
  std::function<bool(const char* data, std::size_t size)> on_data;
  // In place of on_data, for a transfer its caller drives (Transfer): the
  // bytes may also be left for later (Take::later), which pauses the
  // transfer; the same bytes are handed again once it is resumed. Time
  // paused counts against neither the read limit nor the least speed (a
  // paused transfer moves nothing by the caller's choice), only against
  // the whole transfer's.
  std::function<Take(const char* data, std::size_t size)> take_data;
  // When set, asked with the address of each connection before it is
  // opened (the address actually connected to, whatever named it); false
  // refuses it: no socket is made and the connection fails.
  std::function<bool(const sockaddr& address)> may_connect;
  // When set, called once the final answer's status and headers are known
  // (after any redirects), before on_data sees its first byte; return false
  // to stop the transfer.
  std::function<bool(const Response& head)> on_headers;
  // When set, asked about once a second while the transfer runs (also while
  // no byte moves); return false to stop it. A transfer stopped here or by
  // on_data or on_headers ends as the caller stopped it: send() returns
  // what had arrived, and the caller knows why it stopped.
  std::function<bool()> keep_going;
};

struct Response {
  int status = 0;
  // Reason phrase of the final status line ("Service Unavailable"); empty
  // when the line carries none, as under HTTP/2.
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  // Last value of a header (name in any case), "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

enum class Failure {
  Connect,  // could not connect or send the request (refused, unresolved, connect time-out)
  Transfer  // connected, but the answer did not arrive whole (read time-out, reset, short body)
};

class Error : public std::exception {
 public:
  Error(Failure f, std::string text) : failure_(f), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
  std::string text_;
};

// Sends the request; returns the answer whatever its status. Throws http::Error
// when no complete answer was received. Error texts never contain the URL.
// (check_redirect aside, one Transfer driven to its end.)
Response send(const Request& request);

// One request as a libcurl transfer (its easy handle, set up as send() sets
// it up), for a caller that drives transfers itself: many on one thread
// through libcurl's multi interface (net/fetch_loop.h). Made on any thread,
// then used only by the thread that drives it; `request` must outlive it,
// and check_redirect is not followed.
class Transfer {
 public:
  // Throws Error as send() would before connecting (a URL that cannot be
  // read while addresses are pinned).
  explicit Transfer(const Request& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The easy handle (a CURL*), to add to a multi handle. The Transfer owns
  // it: remove it from the multi handle before the Transfer goes.
  void* handle() const;
  // Whether take_data left bytes for later and the transfer waits for
  // resume().
  bool paused() const;
  // Goes on with a paused transfer: the bytes left are handed to take_data
  // again, possibly within this call. Outside libcurl's calls. Returns a
  // CURLcode: anything but 0 (CURLE_OK) means the transfer cannot go on,
  // and its driver ends it with finish() of that code.
  int resume();
  // The end, once libcurl reports the transfer done with `code` (a
  // CURLcode), or its driver ended it (0 after the caller stopped it): the
  // answer, or Error as send() throws it.
  Response finish(int code);
  // Marks the transfer as stopped by its caller (its driver takes it out
  // of libcurl's hands): finish(0) then returns what had arrived.
  void stopped();
  // The read limit, for a driver that keeps it (libcurl's multi interface
  // runs a transfer only when its socket or one of libcurl's own timers
  // wakes it): when it runs out unless a byte moves before; none while it
  // does not count (no limit, connecting, paused).
  std::optional<std::chrono::steady_clock::time_point> read_deadline() const;
  // The read limit ran out: the driver ends the transfer, and finish() of
  // any code but 0 throws "Read timed out ...".
  void read_timed_out();
  // For a driver of the multi interface: libcurl (7.88) moves on to a
  // host's next address only when it next runs the transfer after an
  // attempt failed (refused, unreachable, or not allowed by may_connect),
  // and it sets itself no timer for that but the attempt's share of the
  // connect limit (half of what is left while the family has another
  // address). `then` runs within libcurl's call whenever an attempt ends
  // while the transfer connects; the driver then calls try_next_address()
  // once that call has returned, which has libcurl run the transfer at
  // once (its timer made due).
  void on_attempt_ended(std::function<void()> then);
  void try_next_address();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// application/x-www-form-urlencoded: UTF-8 percent-encoding with upper-case
// hex, letters, digits and "-._~" unchanged, blank as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zantrel::http
