#pragma once
// The console's client of a running server's REST API: the address that
// --host and --port name, and one blocking request per call (an upload, a
// JSON request or a plain one) whose JSON answer is returned decoded.
//
// Stateless: every call opens and closes its own connection; no cookies,
// keep-alive or retries. Nothing is caught: each command decides how to
// report the three kinds of failure below. Single-threaded use by the
// console; nothing is shared between calls.
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "cli/argparse.h"
#include "common/json.h"

namespace zantrel::cli {

// host + ":" + port of the --host and --port options: the server settings'
// default host when absent or empty, their default port when absent or 0.
// Neither is checked, trimmed or bracketed.
std::string server_address(const Namespace& args);
// "http://" + server_address(args), no trailing slash.
std::string server_base_url(const Namespace& args);

// The connection could not be made or the request not sent (refused,
// unknown host, time-out while connecting or sending). reason(): the short
// text of the underlying error, also what() says.
class ServerUnreachable : public std::runtime_error {
 public:
  ServerUnreachable(const std::string& message, std::string reason)
      : std::runtime_error(message), reason_(std::move(reason)) {}
  const std::string& reason() const noexcept { return reason_; }

 private:
  std::string reason_;
};

// The server answered with a status outside 2xx (an unfollowed redirect
// too): reason() is the status line's reason phrase, what() "HTTP Error
// 503: Service Unavailable". A kind of ServerUnreachable, so a caller that
// reports unreachable servers reports these as well.
class ServerErrorStatus : public ServerUnreachable {
 public:
  ServerErrorStatus(int status, const std::string& reason);
  int status() const noexcept { return status_; }

 private:
  int status_;
};

// Anything else (no reply in time once the request was sent, a reply cut
// short, a body that is not JSON) is a std::exception with its message.

// One file of an upload: its name in the part header, its bytes (sent as
// they are) and its content type.
struct FileEntry {
  std::string filename;
  std::string content;
  std::string content_type;
};

using Fields = std::vector<std::pair<std::string, Json>>;
using Files = std::vector<std::pair<std::string, FileEntry>>;

struct ApiRequest {
  // Method of a JSON or plain request; an upload is always POST.
  std::string method = "GET";
  // Members of a JSON body, or the text fields of an upload.
  Fields data{};
  // Files of a multipart upload.
  Files files{};
  // Bounds connecting and each wait for reply data, not the whole request.
  std::chrono::milliseconds timeout{30000};
};

// Exactly one form, tested in this order:
// - upload, when `files` is not empty: multipart/form-data POST (see
//   multipart_body), the fields after the files;
// - JSON request, when `data` is not empty and the method is exactly "POST"
//   or "PUT": `data` as one compact JSON object, Content-Type
//   application/json;
// - plain request otherwise: no body, no header of its own.
// Returns the decoded JSON of a 2xx reply; throws ServerUnreachable,
// ServerErrorStatus or another failure (see above).
Json server_api(const std::string& url, ApiRequest request = {});

// "----Boundary" + the wall-clock time in whole milliseconds since the
// epoch, with random digits added while it occurs in any file content or
// field value.
std::string choose_boundary(const Fields& data, const Files& files);

// The body of an upload with the given boundary: for each file "--" +
// boundary, its Content-Disposition (name and filename) and Content-Type
// lines, an empty line, the bytes and CRLF; then for each field "--" +
// boundary, its Content-Disposition line, an empty line, its plain text
// form and CRLF; last "--" + boundary + "--" + CRLF. The quotation mark,
// CR and LF in part names and file names are written %22, %0D and %0A.
std::string multipart_body(const std::string& boundary, const Fields& data, const Files& files);

}  // namespace zantrel::cli
