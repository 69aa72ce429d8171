#pragma once
// What the engine itself writes on a connection: status lines, its own
// answers, chunk frames, and a send that takes what the socket takes now.
// Internal to the engine.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/retry_timing.h"

namespace zantrel::web::detail {

// "HTTP/1.1 <status> <reason>\r\n".
std::string status_line(int status);

// The Retry-After of the engine's refusals (a budget or cap that is full),
// the one of every busy refusal (common/retry_timing.h), as a header's
// value ("1") and as a line of the engine's own answers.
using retry_timing::kRetryAfter;
std::string retry_after_value();
std::string retry_after_line();

// A fixed answer of the engine itself (no request to route): JSON with a
// detail, and close.
std::string engine_answer(int status, const std::string& detail, const char* extra_headers = "");

// One chunk of a chunked body.
std::string chunk_frame(std::string_view data);

// A keep-alive comment of an event stream: a line that clients ignore.
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// The interim answer to "Expect: 100-continue", also sent as a write probe.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Sends as much as the socket takes now, without waiting; the count sent,
// or -1 when the connection failed.
ssize_t send_now(int fd, const char* data, std::size_t size);
// The same for `first` and then `second`, in one write while the socket
// takes both (an answer's head and a body held elsewhere go out together).
ssize_t send_now(int fd, std::string_view first, std::string_view second);

}  // namespace zantrel::web::detail
