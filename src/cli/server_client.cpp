/*
 * Sends the console's REST requests. server_api chooses the upload, JSON or plain form from its
 * ApiRequest. For an upload it gets a delimiter from choose_boundary that occurs in no file
 * content or field text, and multipart_body writes the body with that delimiter. It then sends one
 * request through the HTTP client and maps the failures onto the two exception classes. Nothing is
 * kept between calls.
 */
#include "cli/server_client.h"

#include <chrono>
#include <random>

#include "net/http_client.h"
#include "settings/defaults.h"

namespace zantrel::cli {

namespace {

// Each header line, each part and the closing delimiter end with CR LF, as multipart/form-data
// requires.
constexpr std::string_view kCrlf = "\r\n";

// A part name or file name inside its quotation marks: the characters that
// would end the quoted text or the header line are percent-escaped, as
// browsers write them.
std::string quoted_name(const std::string& name) {
  std::string out;
  // This reserve is only a lower bound, because each escaped character grows by two bytes: the
  // name a"b becomes a%22b, five bytes from three.
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Part names and file names are not searched, since they only appear inside quoted header text.
// display runs again on every field at each call, so each added boundary digit renders every field
// once more.
bool occurs_in_any(const std::string& boundary, const Fields& data, const Files& files) {
  for (const auto& [name, file] : files)
    if (file.content.find(boundary) != std::string::npos) return true;
  for (const auto& [name, value] : data)
    if (display(value).find(boundary) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string server_address(const Namespace& args) {
  std::string host = args.str("host");
  if (host.empty()) host = settings::defaults::server::host();
  // An absent --port and an explicit --port 0 both end up with the default port.
  long long port = args.integer("port").value_or(0);
  if (port == 0) port = settings::defaults::server::port();
  return host + ":" + std::to_string(port);
}

std::string server_base_url(const Namespace& args) { return "http://" + server_address(args); }

ServerErrorStatus::ServerErrorStatus(int status, const std::string& reason)
    : ServerUnreachable("HTTP Error " + std::to_string(status) + ": " + reason, reason), status_(status) {}

std::string choose_boundary(const Fields& data, const Files& files) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::string boundary = "----Boundary" + std::to_string(ms);
  if (!occurs_in_any(boundary, data, files)) return boundary;
  // The engine is seeded only when the timestamp form collides. Each pass appends one decimal
  // digit and rescans all content, so the boundary keeps growing until no file or field contains
  // it.
  std::mt19937 digits{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  do {
    boundary += static_cast<char>('0' + digit(digits));
  } while (occurs_in_any(boundary, data, files));
  return boundary;
}

std::string multipart_body(const std::string& boundary, const Fields& data, const Files& files) {
  std::vector<std::string> field_texts;
  field_texts.reserve(data.size());
  // The size is only an estimate for reserve. The 8 covers the closing "--", "--" and CR LF, and
  // the 96 and 64 are allowances for each part's fixed header text. A low estimate costs a
  // reallocation, not a wrong body.
  std::size_t size = boundary.size() + 8;
  for (const auto& [name, file] : files)
    size += boundary.size() + name.size() + file.filename.size() + file.content_type.size() + file.content.size() + 96;
  for (const auto& [name, value] : data) {
    // Each field is rendered once here and reused by index below, so data[i] and field_texts[i]
    // stay paired.
    field_texts.push_back(display(value));
    size += boundary.size() + name.size() + field_texts.back().size() + 64;
  }

  std::string body;
  body.reserve(size);
  for (const auto& [name, file] : files) {
    body.append("--").append(boundary).append(kCrlf);
    body.append("Content-Disposition: form-data; name=\"")
        .append(quoted_name(name))
        .append("\"; filename=\"")
        .append(quoted_name(file.filename))
        .append("\"")
        .append(kCrlf);
    // The content type is written as given, without the escaping applied to names.
    body.append("Content-Type: ").append(file.content_type).append(kCrlf).append(kCrlf);
    body.append(file.content).append(kCrlf);
  }
  for (std::size_t i = 0; i < data.size(); ++i) {
    body.append("--").append(boundary).append(kCrlf);
    body.append("Content-Disposition: form-data; name=\"")
        .append(quoted_name(data[i].first))
        .append("\"")
        .append(kCrlf)
        .append(kCrlf);
    body.append(field_texts[i]).append(kCrlf);
  }
  body.append("--").append(boundary).append("--").append(kCrlf);
  return body;
}

Json server_api(const std::string& url, ApiRequest call) {
  http::Request request;
  request.url = url;
  request.connect_timeout = call.timeout;
  request.read_timeout = call.timeout;
  if (!call.files.empty()) {
    const std::string boundary = choose_boundary(call.data, call.files);
    request.method = "POST";
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
    request.body = multipart_body(boundary, call.data, call.files);
    call.files.clear();  // the bytes are in the body now
  } else if (!call.data.empty() && (call.method == "POST" || call.method == "PUT")) {
    Json body = Json::object();
    // call is taken by value, so its values can be moved out. If two fields share a name, the
    // later assignment wins.
    for (auto& [name, value] : call.data) body[name] = std::move(value);
    request.method = call.method;
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dump_compact(body);
  } else {
    request.method = call.method;
  }

  http::Response response;
  try {
    response = http::send(request);
  } catch (const http::Error& e) {
    // Only a connect failure is rewrapped, with the client's message as both what() and reason().
    // Any other http::Error is rethrown unchanged.
    if (e.failure() == http::Failure::Connect) throw ServerUnreachable(e.what(), e.what());
    throw;
  }
  // The body of a non-2xx reply is never parsed. A 2xx body that is not JSON makes parse_json's
  // exception propagate.
  if (response.status < 200 || response.status > 299) throw ServerErrorStatus(response.status, response.reason);
  return parse_json(response.body);
}

}  // namespace zantrel::cli
