#pragma once
// A request head as the engine reads it (message_parser.h, request_head.h),
// and the limits it is read within.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server/http/response.h"

namespace zantrel::web {

struct HeadLimits {
  std::size_t max_bytes = 64 * 1024;  // request line and header lines together
  std::size_t max_fields = 100;       // header lines
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent
  int version = 11;    // 10 or 11
  HeaderList headers;  // in the order sent
  bool keep_alive = true;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
};

}  // namespace zantrel::web
