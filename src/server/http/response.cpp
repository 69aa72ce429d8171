#include "server/http/response.h"

#include "common/http_status.h"

#include "common/ascii.h"

namespace zantrel::web {
namespace {

std::string what_of(const Json& detail, int status) {
  if (detail.is_string()) return detail.get<std::string>();
  if (detail.is_null()) return std::string(reason_phrase(status));
  return dump_compact(detail);
}

}  // namespace

bool StreamSink::write_event(std::string_view data, std::string_view event) {
  std::string frame;
  frame.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    frame += "event: ";
    frame += event;
    frame += '\n';
  }
  size_t start = 0;
  while (true) {
    size_t end = data.find('\n', start);
    frame += "data: ";
    frame += data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    frame += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  frame += '\n';
  return write(frame);
}

std::string content_type_for(std::string_view media_type) {
  std::string type(media_type);
  if (type.rfind("text/", 0) == 0 && ascii_lower(type).find("charset=") == std::string::npos) {
    type += "; charset=utf-8";
  }
  return type;
}

Response Response::json(Json value, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.json_body = std::move(value);
  return r;
}

Response Response::json_text(std::string text, int status) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = std::move(text);
  return r;
}

Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain", status);
}

Response Response::html(std::string body, int status) {
  return bytes(std::move(body), "text/html", status);
}

Response Response::bytes(std::string body, std::string_view media_type, int status) {
  Response r;
  r.status = status;
  r.content_type = content_type_for(media_type);
  r.body = std::move(body);
  return r;
}

Response Response::redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.headers.emplace_back("location", std::move(location));
  return r;
}

Response Response::stream(std::string_view media_type, StreamProducer producer) {
  Response r;
  r.content_type = content_type_for(media_type);
  r.producer = std::move(producer);
  return r;
}

Response Response::pull_stream(std::string_view media_type, StreamPull pull, std::chrono::milliseconds poll) {
  Response r;
  r.content_type = content_type_for(media_type);
  r.pull = std::move(pull);
  r.poll = poll;
  return r;
}

Response Response::event_stream(StreamProducer producer) {
  return stream("text/event-stream", std::move(producer));
}

Response& Response::set_header(std::string name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (ascii_iequals(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Response& Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

std::string Response::header(std::string_view name) const {
  if (ascii_iequals(name, "Content-Type")) return content_type;
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return v;
  }
  return {};
}

bool Response::has_header(std::string_view name) const {
  if (ascii_iequals(name, "Content-Type")) return !content_type.empty();
  for (const auto& h : headers) {
    if (ascii_iequals(h.first, name)) return true;
  }
  return false;
}

HttpError::HttpError(int status, Json detail, HeaderList headers)
    : std::runtime_error(what_of(detail, status)),
      status_(status),
      detail_(detail.is_null() ? Json(std::string(reason_phrase(status))) : std::move(detail)),
      headers_(std::move(headers)) {}

RequestValidationError::RequestValidationError(Json errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

Json validation_error(std::string_view type, Json loc, std::string_view msg, Json input, Json ctx) {
  Json e = Json::object();
  e["type"] = std::string(type);
  e["loc"] = std::move(loc);
  e["msg"] = std::string(msg);
  e["input"] = std::move(input);
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

std::string_view reason_phrase(int status) { return http_reason_phrase(status); }

}  // namespace zantrel::web
