#pragma once
// Outgoing HTTP through libcurl: one blocking request with separate connect
// and read time limits, redirects off unless asked for, TLS verification on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace zantrel::http {

struct Response;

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
  // When set, body bytes are handed over as they arrive instead of being
  // collected; return false to stop the transfer.
  std::function<bool(const char* data, std::size_t size)> on_data;
  // When set, called once the final answer's status and headers are known
  // (after any redirects), before on_data sees its first byte; return false
  // to stop the transfer.
  std::function<bool(const Response& head)> on_headers;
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
Response send(const Request& request);

// application/x-www-form-urlencoded: UTF-8 percent-encoding with upper-case
// hex, letters, digits and "-._~" unchanged, blank as "+".
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace zantrel::http
