#pragma once
// The two requests the model cache makes, over libcurl: a header-only request
// and a streamed download. Redirects are followed (http and https only); an
// answer outside 2xx, a connection failure or a time-out throws HttpError with
// a readable text. A time-out bounds each wait (connecting, each read), not
// the whole transfer.
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace zantrel::models::http {

class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Headers of the final answer the cache looks at (absent when not sent).
struct AnswerHeaders {
  std::optional<std::string> content_length;
  std::optional<std::string> last_modified;
};

// HEAD url; returns the final answer's headers.
AnswerHeaders head(const std::string& url, long timeout_seconds);

// GET url, body streamed: on_answer runs once when a 2xx answer's headers are
// complete (before any body byte), on_data for every received chunk of at most
// chunk_size bytes. An exception thrown by a callback aborts the transfer and
// is rethrown from here.
void get_stream(const std::string& url, long timeout_seconds, std::size_t chunk_size,
                const std::function<void(const AnswerHeaders&)>& on_answer,
                const std::function<void(const char*, std::size_t)>& on_data);

}  // namespace zantrel::models::http
