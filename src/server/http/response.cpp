/*
 * Builds the route layer's answers and faults. Each factory fills one body field of a Response
 * (text, JSON value, lasting view, shared text, stream producer or pull), and passes media types
 * through content_type_for. event_frame and StreamWake serve streamed answers: notify() pokes the
 * loop only on the first call while a pull is due. HttpError and the share faults carry a status,
 * a detail and extra headers. quoted_input trims a client's input before validation_error quotes
 * it.
 */
#include "server/http/response.h"

#include "common/http_status.h"

#include <algorithm>

#include "common/ascii.h"
#include "server/http/wire.h"

namespace zantrel::web {
namespace {

// The exception's what() text: a string detail as it is, a null one as the status's reason phrase,
// anything else as its compact JSON.
std::string what_of(const Json& detail, int status) {
  if (detail.is_string()) return detail.get<std::string>();
  if (detail.is_null()) return std::string(reason_phrase(status));
  return dump_compact(detail);
}

}  // namespace

bool StreamSink::write_event(std::string_view data, std::string_view event) { return write(event_frame(data, event)); }

// Worked example: data "a\nb" and event "x" give "event: x\ndata: a\ndata: b\n\n". Empty data
// still gives one "data: " line, and a trailing newline in data adds an empty one. The 16 reserved
// bytes only cover the first prefixes, so the string grows for further lines.
std::string event_frame(std::string_view data, std::string_view event) {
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
  return frame;
}

std::string content_type_for(std::string_view media_type) {
  std::string type(media_type);
  // The "text/" prefix test is case-sensitive, while the charset test lowercases first. So
  // "text/html; Charset=latin1" stays as it is, "text/plain" gains the suffix, and
  // "application/json" is untouched.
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

// The same text body as json_text, flagged so that the layer sends it without parsing or
// re-indenting it.
Response Response::json_written(std::string text, int status) {
  Response r = json_text(std::move(text), status);
  r.json_in_form = true;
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

// Only a view is kept, so `body` must outlive every write of this answer.
Response Response::lasting(std::string_view body, std::string_view media_type, int status) {
  Response r;
  r.status = status;
  r.content_type = content_type_for(media_type);
  r.lasting_body = body;
  return r;
}

Response Response::shared(std::shared_ptr<const SharedText> body, std::string_view media_type, int status) {
  Response r;
  r.status = status;
  r.content_type = content_type_for(media_type);
  r.shared_body = std::move(body);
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

Response Response::pull_stream(std::string_view media_type, StreamPull pull, std::shared_ptr<StreamWake> wake) {
  Response r;
  r.content_type = content_type_for(media_type);
  r.pull = std::move(pull);
  r.wake = std::move(wake);
  return r;
}

// exchange returns the earlier flag: when a pull was already due, that pull will see this news, so
// no second poke is sent. The flag is set even with no poke attached, which keeps a notify made
// before attach. Calling the poke under the mutex keeps it from running once detach has emptied
// it.
void StreamWake::notify() {
  if (pending_.exchange(true)) return;  // a pull is due already
  std::lock_guard lock(mutex_);
  if (poke_) poke_();
}

void StreamWake::attach(std::function<void()> poke) {
  std::lock_guard lock(mutex_);
  poke_ = std::move(poke);
}

void StreamWake::detach() {
  // `gone` is declared before the lock, so it is destroyed after the lock is released. The poke's
  // captures then die outside the mutex.
  std::function<void()> gone;  // released outside the lock
  std::lock_guard lock(mutex_);
  gone.swap(poke_);
}

Response Response::event_stream(StreamProducer producer) {
  return stream("text/event-stream", std::move(producer));
}

// The whole text is one body, sent with chunked framing like a producer's writes.
Response Response::events(std::string frames) {
  Response r = bytes(std::move(frames), "text/event-stream");
  r.chunked = true;
  return r;
}

// Every entry of that name is erased and the new one is appended at the end, so the header's
// position may change. Content-Type set here goes into `headers`, not into the content_type field.
Response& Response::set_header(std::string name, std::string value) {
  for (auto it = headers.begin(); it != headers.end();) {
    if (ascii_iequals(it->first, name)) it = headers.erase(it);
    else ++it;
  }
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// Content-Type is answered from the content_type field; other names from the first matching entry.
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

// The base class is initialised first, so what_of sees `detail` before it is moved into detail_.
HttpError::HttpError(int status, Json detail, HeaderList headers)
    : std::runtime_error(what_of(detail, status)),
      status_(status),
      detail_(detail.is_null() ? Json(std::string(reason_phrase(status))) : std::move(detail)),
      headers_(std::move(headers)) {}

// Each busy refusal takes its Retry-After value from detail::retry_after_value().
HttpError busy_fault(const std::string& text) {
  return HttpError(503, text, {{"Retry-After", detail::retry_after_value()}});
}

Response busy_answer(Response answer) {
  answer.status = 503;
  answer.set_header("Retry-After", detail::retry_after_value());
  return answer;
}

namespace {

constexpr const char* kShareSettings =
    " bytes in flight that one client may hold (server.body_budget_per_client_percent of server.body_budget_mb)";

}  // namespace

// For example, a share of 1048576 reads "...more than the 1048576 bytes in flight that one client
// may hold (...)". No Retry-After is sent.
HttpError beyond_share_fault(std::size_t share) {
  return HttpError(503, "Request body too large for this server: it takes more than the " + std::to_string(share) +
                            kShareSettings);
}

HttpError parsed_beyond_share_fault(std::size_t share, std::size_t body, std::size_t parsed) {
  return HttpError(503, "Request body too large for this server: its " + std::to_string(body) + " bytes and the " +
                            std::to_string(parsed) + " bytes or more that parsing them takes are more than the " +
                            std::to_string(share) + kShareSettings);
}

HttpError fetched_beyond_share_fault(std::size_t share) {
  return HttpError(503, "Picture at the URL too large for this server: it takes more than the " +
                            std::to_string(share) + kShareSettings);
}

HttpError held_beyond_share_fault(std::size_t share, std::size_t held, std::size_t more) {
  return HttpError(503, "Request too large for this server: the " + std::to_string(held) +
                            " bytes it holds and the " + std::to_string(more) + " bytes its picture takes decoded are more than the " +
                            std::to_string(share) + kShareSettings);
}

RequestValidationError::RequestValidationError(Json errors)
    : std::runtime_error("request validation failed"), errors_(std::move(errors)) {}

namespace {

// Takes the length of `v`'s compact text from `room` (strings without their
// escapes, numbers at most); false once it does not fit.
bool fits(const Json& v, std::size_t& room) {
  // A take that does not fit leaves room unchanged and fails. `room` is shared through the
  // recursion, so a failed check leaves it partly spent.
  const auto take = [&](std::size_t n) {
    if (n > room) return false;
    room -= n;
    return true;
  };
  // A string costs its length plus two quotes. An array costs two brackets plus one per element;
  // an object costs four per key beside the key. Any other scalar is charged 24. So ["ab", 1]
  // costs 2 + (1+4) + (1+24) = 32.
  switch (v.type()) {
    case Json::value_t::string: return take(v.get_ref<const std::string&>().size() + 2);
    case Json::value_t::array:
      if (!take(2)) return false;
      for (const auto& e : v) {
        if (!take(1) || !fits(e, room)) return false;
      }
      return true;
    case Json::value_t::object:
      if (!take(2)) return false;
      for (const auto& [k, e] : v.items()) {
        if (!take(k.size() + 4) || !fits(e, room)) return false;
      }
      return true;
    default: return take(24);
  }
}

// The length of `text` cut to at most `n` bytes, not inside a UTF-8
// character.
std::size_t cut_at(std::string_view text, std::size_t n) {
  // Steps back over UTF-8 continuation bytes (10xxxxxx). For "aé" (61 C3 A9) with n=2, text[2] is
  // A9, so n becomes 1 and the cut keeps "a".
  if (n >= text.size()) return text.size();
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// As much of `v` as `room` bytes of compact text hold (roughly).
Json head_of(const Json& v, std::size_t& room) {
  // Each subtraction is clamped by min, so room stops at zero rather than wrapping. A scalar is
  // kept whole, however long its text.
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    const std::size_t n = cut_at(s, room);
    room -= n;
    return s.substr(0, n);
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      if (room == 0) break;
      out.push_back(head_of(e, room));
      room -= std::min<std::size_t>(room, 1);
    }
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, e] : v.items()) {
      if (room == 0) break;
      room -= std::min(room, k.size() + 4);
      out[k] = head_of(e, room);
    }
    return out;
  }
  room -= std::min<std::size_t>(room, 24);
  return v;
}

}  // namespace

// Room is refilled because fits spent it. The compact text of head_of's result may still pass the
// limit (escapes, whole scalars), so it is cut again at a character boundary. The result is always
// a string ending in "...".
Json quoted_input(const Json& input) {
  std::size_t room = kMaxQuotedInput;
  if (fits(input, room)) return input;
  room = kMaxQuotedInput;
  std::string text = input.is_string() ? head_of(input, room).get<std::string>() : dump_answer_compact(head_of(input, room));
  text.resize(cut_at(text, kMaxQuotedInput));
  return text + "...";
}

Json validation_error(std::string_view type, Json loc, std::string_view msg, const Json& input, Json ctx) {
  Json e = Json::object();
  e["type"] = std::string(type);
  e["loc"] = std::move(loc);
  e["msg"] = std::string(msg);
  e["input"] = quoted_input(input);
  // ctx appears in the entry only when it is given.
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

std::string_view reason_phrase(int status) { return http_reason_phrase(status); }

}  // namespace zantrel::web
