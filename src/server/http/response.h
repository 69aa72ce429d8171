#pragma once
// Answers of the route layer: JSON, text, HTML, bytes, redirects and
// streamed answers, and the two faults a handler raises (a status fault and
// a validation fault). Nothing here depends on the HTTP library.
//
// Content types: JSON answers carry
// "application/json" without a charset; any "text/..." media type gets
// "; charset=utf-8" unless it names a charset already.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/shared_text.h"

namespace zantrel::web {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The writing end of a streamed answer. A StreamProducer gets one on the
// connection's own thread and keeps writing until it returns; returning
// ends the answer. All calls are made from that one thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends the bytes at once (one chunk). False when the client has gone,
  // a write failed or the server is stopping; the producer should return.
  virtual bool write(std::string_view data) = 0;
  // True while the client is still connected, no write has failed and the
  // server is not stopping. Never blocks.
  virtual bool open() = 0;
  // Sleeps up to `timeout`, waking at once when the server begins to stop.
  // Returns open().
  virtual bool wait(std::chrono::milliseconds timeout) = 0;
  // True once the server has begun to stop.
  virtual bool stopping() const = 0;

  // One server-sent event (event_frame).
  bool write_event(std::string_view data, std::string_view event = {});
};

// One server-sent event as its frame: "event: NAME\n" when named, one
// "data: " line per line of `data`, then a blank line.
std::string event_frame(std::string_view data, std::string_view event = {});

// Produces a streamed answer on the connection's thread, which it holds
// until it returns, waiting for its client to take each write: a client
// that does not read holds that thread up to the write time-out, so the
// server's own routes answer with Response::events (a stream known whole)
// or a StreamPull instead. It should wait with StreamSink::wait (or check
// open() at least every second), so that a gone client or a stopping
// server ends it promptly. Anything it throws is caught by the layer, written to
// standard error, and ends the connection.
using StreamProducer = std::function<void(StreamSink&)>;

// A stream pulled by the server's event loop, holding no thread while it
// waits: the server asks it for bytes whenever the client has taken the
// previous ones (back-pressure), and again when it said `wait` and then
// either its StreamWake was notified (a woken stream) or the answer's poll
// interval passed (any other). It appends what it has to `out` (possibly
// nothing) and says whether more follows at once, later, or never. It runs
// on the event loop, so it must not block; it is destroyed (on a server
// thread) when the stream ends, however it ends (done, client gone, server
// stopping, a throw): clean-up belongs in its destructor. Anything it
// throws ends the connection and is written to standard error.
enum class StreamStep { more, wait, done };
using StreamPull = std::function<StreamStep(std::string& out)>;

// Wakes a pulled stream when its source has something for it (new data, or
// its end), so that a waiting stream costs nothing until then:
//
//   auto wake = std::make_shared<StreamWake>();
//   source->on_news([wake] { wake->notify(); });      // any thread
//   return Response::pull_stream("text/event-stream", pull, wake);
//
// notify() makes the event loop pull the stream once more, soon. Notifies
// coalesce: however many come before that pull begins, it is one pull, and
// it sees everything its source did before them; a notify while a pull runs
// (or its bytes are written) is followed by one more pull after it. A
// notify before the server took the answer is not lost (the stream's first
// pull follows anyway), and one after the stream ended does nothing. It
// never blocks beyond a short lock, and never runs the pull itself. One
// wake serves one answer.
//
// While it waits, a woken stream has no timer: it is pulled again only when
// notified or, an event stream (text/event-stream), when its keep-alive
// comment is due (event_keep_alive_sec after the whole second of its last
// bytes). Its client's going (an event stream's close,
// any stream's reset) and the server's stop end it at once, without a
// pull.
class StreamWake {
 public:
  StreamWake() = default;
  StreamWake(const StreamWake&) = delete;
  StreamWake& operator=(const StreamWake&) = delete;

  // From any thread: pull the stream once more soon (see above).
  void notify();
  // A notify is waiting for its pull.
  bool pending() const { return pending_.load(); }

  // The pulling end, the server's (stream_writer.h), while it runs the
  // stream: `poke` asks the loop for a pull (it must not run it); detach()
  // ends the pokes (the stream has ended); taken() as a pull begins, which
  // sees whatever was notified until then.
  void attach(std::function<void()> poke);
  void detach();
  void taken() { pending_.store(false); }

 private:
  std::atomic<bool> pending_{false};
  std::mutex mutex_;
  std::function<void()> poke_;  // set while the stream runs
};

// "text/..." media types get "; charset=utf-8" unless they name a charset.
std::string content_type_for(std::string_view media_type);

class Response {
 public:
  int status = 200;
  // The full Content-Type value; empty for none.
  std::string content_type;
  // Other headers, in order (Content-Length is the layer's).
  HeaderList headers;
  // The body of a plain answer.
  std::string body;
  // A body that lives as long as the program (an embedded file), sent from
  // where it is rather than copied for each answer: used when `body` is
  // empty.
  std::string_view lasting_body;
  // A body made once and sent by every answer that asks for it while it is
  // unchanged (a read the records share, records.h), sent from where it is
  // and held until its client has it; its memory is charged to the body
  // budget once, whoever reads it: used when `body` and `lasting_body` are
  // empty.
  std::shared_ptr<const SharedText> shared_body;
  // `body` goes out chunked (as one chunk, then the last chunk), as a
  // stream's would: a stream whose whole text is known when it is made
  // (Response::events). Written like any plain answer: at once as far as
  // the socket takes it, the rest by the event loop while its client
  // reads, counted against that client in the body budget.
  bool chunked = false;
  // A JSON answer keeps its value; the layer writes it indented, or compact
  // when the client asks for ?pretty=false (see pretty_json.h).
  std::optional<Json> json_body;
  // `body` is JSON its handler wrote in the form its client asked for
  // (Response::json_written): the layer sends it as it is.
  bool json_in_form = false;
  // Set for a streamed answer (body and json_body are then unused): a
  // producer run on a request thread, or a source the event loop pulls.
  StreamProducer producer;
  StreamPull pull;
  std::chrono::milliseconds poll{500};
  // Set for a woken pulled stream (see StreamWake); `poll` is then unused.
  std::shared_ptr<StreamWake> wake;

  static Response json(Json value, int status = 200);
  // JSON that is already text: the layer parses it again for the indented
  // form, or sends it as it is when it does not parse.
  static Response json_text(std::string text, int status = 200);
  // JSON text written in the form the client asked for (indented, or
  // compact for ?pretty=false: PrettyJSONMiddleware::pretty_requested),
  // sent as it is.
  static Response json_written(std::string text, int status = 200);
  static Response text(std::string body, int status = 200);   // text/plain
  static Response html(std::string body, int status = 200);   // text/html
  static Response bytes(std::string body, std::string_view media_type, int status = 200);
  // An answer of `body`, which must live as long as the program.
  static Response lasting(std::string_view body, std::string_view media_type, int status = 200);
  // An answer of a shared body (see shared_body).
  static Response shared(std::shared_ptr<const SharedText> body, std::string_view media_type, int status = 200);
  // 307 with `location`, no body.
  static Response redirect(std::string location, int status = 307);
  // A chunked answer whose body `producer` writes.
  static Response stream(std::string_view media_type, StreamProducer producer);
  // text/event-stream; the producer writes frames (StreamSink::write_event).
  static Response event_stream(StreamProducer producer);
  // text/event-stream whose events (`frames`, of event_frame) are all known
  // when it is made: the same bytes on the wire as a producer writing them
  // (chunked), but no thread waits for its client to read them.
  static Response events(std::string frames);
  // A chunked answer pulled by the event loop (see StreamPull); `poll` is
  // how long it waits after a `wait` before asking again.
  static Response pull_stream(std::string_view media_type, StreamPull pull, std::chrono::milliseconds poll);
  // A woken pulled stream: after a `wait`, asked again when `wake` is
  // notified (see StreamWake), never on a timer.
  static Response pull_stream(std::string_view media_type, StreamPull pull, std::shared_ptr<StreamWake> wake);

  // Sets a header, replacing any of the same name (case-insensitive).
  Response& set_header(std::string name, std::string value);
  // The first value of a header ("" when absent), case-insensitive.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  bool is_stream() const { return static_cast<bool>(producer) || static_cast<bool>(pull); }
};

// A status fault: answered as {"detail": detail} with the status and the
// extra headers. A null detail becomes the status's reason phrase
// ("Not Found").
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail = nullptr, HeaderList headers = {});
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const HeaderList& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  HeaderList headers_;
};

// A refusal at a bound the server will have room in again shortly: 503
// with `text` as its detail and the engine's Retry-After (the one value
// every such refusal names).
HttpError busy_fault(const std::string& text);
// The same refusal with an answer of the route's own shape (a recognition's
// record with success false): `answer` made 503 with the Retry-After.
Response busy_answer(Response answer);
// Its text when the bodies' budget (and what is charged with them: fetched
// pictures) has no room.
inline constexpr const char* kBodiesBusyText = "Server busy: too many request bodies in flight; retry later";

// A request body larger than what one client may hold in flight (`share`
// bytes: server.body_budget_per_client_percent of server.body_budget_mb):
// 503 without Retry-After, since no wait makes room for it; it is read
// once the operator raises those settings.
HttpError beyond_share_fault(std::size_t share);
// The same for a JSON body whose `body` bytes and the `parsed` bytes that
// parsing it takes beyond its strings' text (so far) pass `share`.
HttpError parsed_beyond_share_fault(std::size_t share, std::size_t body, std::size_t parsed);
// The same for a picture fetched from an address on the request's behalf
// (Request::fetched): announced or arrived beyond `share`.
HttpError fetched_beyond_share_fault(std::size_t share);
// The same for what a request's handler makes of its body (a picture
// decoded from its text) beside what the request holds: `held` bytes held,
// `more` to come.
HttpError held_beyond_share_fault(std::size_t share, std::size_t held, std::size_t more);

// A validation fault: answered 422 as {"detail": errors}, errors being the
// list of validation_error entries.
class RequestValidationError : public std::runtime_error {
 public:
  explicit RequestValidationError(Json errors);
  const Json& errors() const { return errors_; }

 private:
  Json errors_;
};

// One entry of a validation fault, in the framework's form:
// {"type", "loc", "msg", "input"} and "ctx" when given. The input is quoted
// as quoted_input does.
Json validation_error(std::string_view type, Json loc, std::string_view msg, const Json& input,
                      Json ctx = nullptr);

// An error answer quotes at most this many bytes of a client's input.
inline constexpr std::size_t kMaxQuotedInput = 4 * 1024;

// A client's input as an error answer quotes it: as it is while its compact
// JSON text fits kMaxQuotedInput bytes; else cut, with "..." added: a text
// to its first bytes, a list or object to the first bytes of its compact
// JSON text (as a text). Never copies more than it quotes.
Json quoted_input(const Json& input);

// "Not Found", "Method Not Allowed", ...; "" for an unknown status.
std::string_view reason_phrase(int status);

}  // namespace zantrel::web
