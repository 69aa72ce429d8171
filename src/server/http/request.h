#pragma once
// A request as the route layer hands it to a handler: method, path, headers,
// query, raw body, and the declared parameters after validation.
//
// Declared parameters (routes.h) are checked before the handler runs; a
// handler reads them already typed with text(), integer(), number(),
// boolean(), file() and files(), or a JSON body model with body_model().
// Of repeated query or form values the last wins; an absent optional
// parameter has its declared default, or none.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "common/json.h"
#include "common/json_cost.h"
#include "net/url_guard.h"
#include "server/http/fetched_bytes.h"
#include "server/http/response.h"

namespace zantrel::web {

// One part of a multipart form, or one field of an url-encoded form
// (which has no filename). A part with a filename is an uploaded file.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::string content_type;
  std::string content;

  bool is_file() const { return filename.has_value(); }
};

// Whether the client of a request is still there. The server marks it gone
// when the connection closes, when a check finds it closed, and -- while
// the request's handler runs, when nothing else reads the socket -- within
// a quarter of a second of the client hanging up (the server's sweep looks
// at the socket). Handlers and work queued on a request's behalf hold it
// (shared) and may ask gone() at any time, from any thread, or subscribe
// with on_gone(), which then runs while the handler still waits. A client
// that has only shut down its sending side counts as gone. Thread-safe.
class ClientPresence {
 public:
  ClientPresence() = default;
  explicit ClientPresence(std::function<bool()> probe) : probe_(std::move(probe)) {}
  ClientPresence(const ClientPresence&) = delete;
  ClientPresence& operator=(const ClientPresence&) = delete;

  // True once the client has gone. Never blocks (a look at the socket
  // without waiting).
  bool gone();
  // Runs `callback` once when the client goes (at once, on this thread,
  // when it has gone already; otherwise on a thread of the server).
  // Callbacks must not block or throw.
  void on_gone(std::function<void()> callback);
  // Called by the server: the client has gone; runs the callbacks.
  void mark_gone();
  // Called by the server when the connection no longer belongs to this
  // request: the socket is not looked at any more.
  void detach();

 private:
  std::mutex mutex_;
  std::atomic<bool> gone_{false};
  std::function<bool()> probe_;  // true when the socket shows the client gone
  std::vector<std::function<void()>> callbacks_;
};

// A request's hold on the server's budget of request bodies in flight
// (ServerOptions::body_budget_bytes). What is made of a body while the
// request runs (a parsed JSON tree) is taken from it too.
class BodyBudgetHold {
 public:
  virtual ~BodyBudgetHold() = default;
  // Holds at least `bytes` in all; false when the budget has no room for
  // them (after waiting a moment when room is being made for it).
  virtual bool hold_at_least(std::size_t bytes) = 0;
  // The most one client may hold: no wait makes room beyond it.
  virtual std::size_t share() const = 0;
  // What it holds now.
  virtual std::size_t held() const = 0;
  // Holds no more than `bytes` (rounded up to the budget's steps): what the
  // request let go of goes back.
  virtual void shrink_to(std::size_t bytes) = 0;
  // The body is whole and its request waits: at a full budget it may be
  // ended for another client's body, through `give_way`, before bodies that
  // still arrive (see Request::on_give_way).
  virtual void park(std::function<void()> give_way) = 0;
};

// A pulled answer's hold on the same budget (Request::answer_budget), for
// a source that makes its bytes ahead of its client (a page read ahead):
// room is taken before the bytes are made, and what a pull hands to the
// server (StreamPull) leaves the source's part and stays counted, as the
// server's, until the client has taken it. The answer's speed is what its
// client takes, judged from its first byte: at a full budget the slowest
// holders give way (shared_budget.h), and an answer that gives way has its
// connection reset. Once its answer has ended nothing more is granted.
// Thread-safe.
class AnswerBudgetHold {
 public:
  enum class Room { granted, waiting, refused };
  virtual ~AnswerBudgetHold() = default;
  // Room for `bytes` more, before they are made. waiting: others give way
  // for it, and `resume` runs once, on a thread of the server, when the
  // room is taken (it must not block). Its client's share of the budget
  // does not refuse it while the budget itself has room (it counts against
  // that client). refused: nothing is taken, and an answer under way ends
  // (its client cannot have the rest): its connection is reset. One ask at
  // a time.
  virtual Room reserve(std::size_t bytes, std::function<void()> resume) = 0;
  // reserve on a request thread, waiting a moment while room is being
  // made; false when refused.
  virtual bool reserve_now(std::size_t bytes) = 0;
  // reserve_now of `bytes`, at most most(), or HttpError 503 with
  // Retry-After when refused (before the answer's first byte); the room
  // taken.
  std::size_t reserve_or_refuse(std::size_t bytes);
  // `reserved` bytes of room became `made` bytes (fewer or more, the
  // memory taken already): the hold follows.
  virtual void made(std::size_t reserved, std::size_t made) = 0;
  // The most room an answer may ask for at once (its client's share of
  // the budget): an estimate beyond it asks for this much, so that a
  // large answer on a small budget is made all the same.
  virtual std::size_t most() const = 0;
};

// A JSON body's tree may always take this much, whatever the factor.
inline constexpr std::size_t kJsonCostFloor = std::size_t{1} << 20;

// An address fetched on a request's behalf (Request::fetched): what the
// handler asked for, and, once the server has fetched it, what came.
struct UrlFetch {
  std::string url;
  net::FetchPolicy policy;
  net::FetchOptions options;  // its limits (the hooks are the server's)
  bool done = false;
  FetchedBytes bytes;
  std::exception_ptr failure;  // what the check or the download threw
  // The bytes' hold on the server's body budget, for as long as the
  // request keeps them.
  std::shared_ptr<void> hold;
};

// Thrown by Request::fetched to end a handler's run until its bytes are in
// (the server catches it; a handler lets it pass). Not a std::exception, so
// that a handler's catch of failures does not take it for one.
struct FetchFirst {};

// What the server read of a request: its head, its body (or its form), who
// sent it and what was found while its body was read, with the request's
// holds on the server's budget. The engine fills it as the request arrives
// (a test or a fuzz target may fill one); a handler reads it through
// Request.
struct RequestMessage {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string path;    // percent-decoded
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;
  std::string client_host;
  std::string client;  // the key of its shares; "" for its address
  int client_port = 0;
  // The raw body (mutable: a handler may take it, Request::take_body).
  mutable std::string body;
  std::vector<FormPart> form;
  std::shared_ptr<ClientPresence> presence = std::make_shared<ClientPresence>();
  // Holds the body's share of the server-wide budget until the request ends.
  std::shared_ptr<BodyBudgetHold> body_hold;
  // Makes the answer's hold (set by the connection that read the request).
  std::function<std::shared_ptr<AnswerBudgetHold>()> make_answer_budget;
  // Makes the charge of work done for the request elsewhere (set likewise;
  // Request::work_charge).
  std::function<std::function<void(std::chrono::nanoseconds)>()> make_work_charge;
  bool body_too_large = false;
  // The body passed what one client may hold, this many bytes, and was not
  // read (beyond_share_fault).
  std::optional<std::size_t> beyond_share;
  bool body_invalid = false;  // the body could not be read whole
  bool form_error = false;    // a form body that does not parse
  // Set by the server that read the request: an address the handler asks
  // for is fetched apart from its thread, and the handler runs again once
  // the bytes are in (Request::fetched). Otherwise fetched() downloads on
  // the calling thread.
  bool fetch_apart = false;
  // The fetch the handler asked for (one per request), and what a run of
  // the handler kept for the run after it (Request::carry).
  mutable std::shared_ptr<UrlFetch> fetch;
  mutable std::shared_ptr<void> carried;

  // The handler's run ended for a fetch still to be made.
  bool awaits_fetch() const { return fetch && !fetch->done; }
};

// What the route layer found for a request (dispatch.h) before its handler
// runs.
struct RouteFindings {
  std::string sub_path;  // below a mount's prefix
  bool origin_allowed = true;
  // ServerOptions::json_cost_factor; 0 in a request the route layer did not
  // take: kJsonCostFloor alone bounds the tree.
  std::size_t json_cost_factor = 0;
  // The declared parameters after validation, and the JSON body model
  // (whose texts a handler may take: Request::take_body_text).
  std::vector<std::pair<std::string, Json>> args;
  mutable Json body_model;
};

class Request {
 public:
  static inline const std::string kUnknownClient = "unknown";

  Request() = default;
  explicit Request(RequestMessage message) : message_(std::move(message)) {}

  const std::string& method() const { return message_.method; }
  // The path, percent-decoded; routes are matched against it.
  const std::string& path() const { return message_.path; }
  // Path and query exactly as sent.
  const std::string& target() const { return message_.target; }
  // The raw query text after "?" ("" when none).
  std::string_view query_string() const;
  // Below a mount's prefix: "" for "/mcp", "/" for "/mcp/", "/x" for "/mcp/x".
  const std::string& sub_path() const { return routing_.sub_path; }

  // The first value of a header ("" when absent), case-insensitive.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  const HeaderList& headers() const { return message_.headers; }

  // False when the request carries an Origin that the CORS settings do not
  // allow (its writes were refused already; a handler may refuse more).
  bool origin_allowed() const { return routing_.origin_allowed; }

  // The peer's address as text, "" when the connection has none.
  const std::string& client_host() const { return message_.client_host; }
  // Who the client is for its shares of the server's limits: its address,
  // IPv6 addresses grouped by prefix (client_identity.h); the address
  // itself, or "unknown", for a request the server did not read.
  const std::string& client() const {
    if (!message_.client.empty()) return message_.client;
    return message_.client_host.empty() ? kUnknownClient : message_.client_host;
  }
  int client_port() const { return message_.client_port; }

  // The raw body (empty for a parsed multipart form, see form()).
  const std::string& body() const { return message_.body; }
  // Moves the raw body out (body() is empty afterwards): a handler that
  // has parsed a large body frees its text before decoding it further.
  // HttpError 503 (beyond_share_fault) for a body larger than its client
  // may hold, which was not read (routes are refused before they run; a
  // mount meets it here and answers in its own form).
  std::string take_body() const;
  // The client's presence: gone() once its connection has closed. Never
  // null for a request the server read (a fresh one for others).
  const std::shared_ptr<ClientPresence>& presence() const { return message_.presence; }
  // While the handler waits for work queued on its behalf (a picture in
  // its client's recognition queue), the body it holds may give way to
  // another client's at a full body budget, when this client holds the
  // most: `give_way` then ends the wait (the work is taken back and the
  // handler answers as for a refusal; it returns whether it did). Each
  // call adds one (a batch adds one per picture); all run, once, on a
  // thread of the server; they must not block. Thread-safe.
  void on_give_way(std::function<bool()> give_way) const;
  // The request as work queued for it sees its caller: client() as its
  // share, its address (or "unknown") as its name, its presence, and its
  // body's give-way. The request must outlive the work.
  Caller caller() const;
  // The hold of this request's pulled answer on the server's memory budget
  // (AnswerBudgetHold): the same one for every call. A request the server
  // did not read gets one that always has room.
  std::shared_ptr<AnswerBudgetHold> answer_budget() const;
  // Charges the request's client for work done on its behalf on other
  // threads once its handler has returned (an export's pages, read ahead
  // of its client): the processor time handed to the function counts in
  // the client's share of the costly request threads as the time of a
  // costly request's own handler does. The function may outlive the
  // request and the server (it then does nothing); for a request the
  // server did not read it does nothing.
  std::function<void(std::chrono::nanoseconds)> work_charge() const;
  // Parts of a multipart or url-encoded form body, in the order sent; filled
  // only on routes that declare form fields or files.
  const std::vector<FormPart>& form() const { return message_.form; }

  // A query parameter as sent, decoded; the last of repeated values.
  std::optional<std::string> query(std::string_view name) const;

  // A declared parameter after validation (null when absent without a
  // default). Throws KeyError for a name the route does not declare.
  const Json& arg(std::string_view name) const;
  std::optional<std::string> text(std::string_view name) const;
  std::optional<int64_t> integer(std::string_view name) const;
  std::optional<double> number(std::string_view name) const;
  std::optional<bool> boolean(std::string_view name) const;
  // A declared upload: the last file part of that name (nullptr when an
  // optional upload is absent), or every file part of that name.
  const FormPart* file(std::string_view name) const;
  std::vector<const FormPart*> files(std::string_view name) const;
  // The declared JSON body model, fields in declared order with defaults
  // filled in (null when the route declares none).
  const Json& body_model() const { return routing_.body_model; }
  // Moves a text field out of the body model (it is "" afterwards), so
  // that the handler can make what it needs of it in its own memory (a
  // picture decoded over its base64 text) rather than beside it. "" when
  // the model has no such text.
  std::string take_body_text(std::string_view name) const;
  // What the handler makes beside what the request holds (`bytes` of it,
  // such as a picture decoded from a text of the body that it cannot take)
  // is charged with the request's body until the request ends: its hold
  // grows by them first. HttpError 503 with Retry-After when the budget
  // has no room; held_beyond_share_fault, without, when the request's holds
  // would pass what one client may hold. Nothing for a request the server
  // did not read.
  void hold_also(std::size_t bytes) const;
  // The request let go of `bytes` it held (a body's text once parsed into
  // its tree): its hold gives them back.
  void let_go_of(std::size_t bytes) const;

  // The bytes at `url`, fetched on this request's behalf through the URL
  // guard (net/url_guard.h: check_fetch_url under `policy`, then
  // fetch_checked within `options`' limits). On a request the server read,
  // waiting for the remote server holds no request thread: the first call
  // ends the handler's run (it throws FetchFirst, which the handler lets
  // pass), the server resolves and downloads apart, waiting on no thread
  // (url_fetches.h; the bytes charged to the request's client in the body
  // budget as they arrive, and giving way there as a body does; a download
  // slower than the least body rate ends), then runs the handler again
  // from its start, when this call gives the bytes, or throws what the
  // check or the download threw: net::UrlRefused, net::FetchError,
  // HttpError 503 with Retry-After when the budget had no room or the
  // download gave way for another's, and 503 without one for a picture
  // larger than its client may hold (fetched_beyond_share_fault). One fetch
  // per request; the bytes stay while the request lasts. On a request made
  // by hand it downloads on the calling thread, unbounded by any budget.
  std::string_view fetched(const std::string& url, const net::FetchPolicy& policy,
                           const net::FetchOptions& options) const;
  // Whether this run of the handler is the one after its fetch.
  bool resumed() const { return message_.fetch && message_.fetch->done; }
  // What a run of the handler keeps for its run after the fetch (what it
  // took of the request, such as its parsed body), and takes back then.
  template <class T>
  void carry(std::shared_ptr<T> kept) const {
    message_.carried = std::move(kept);
  }
  template <class T>
  std::shared_ptr<T> carried() const {
    return std::static_pointer_cast<T>(message_.carried);
  }

  // The body as a JSON object, for routes that read their body themselves.
  // Throws HttpError 400 {"detail": ...} when it is not JSON or not an
  // object; read as parse_json_body reads.
  Json json_object() const;

  // `text` (the body, or what a handler took of it) read as JSON, as
  // parse_json reads it (ValueError when malformed), within what the
  // request may cost: the body's hold on the budget grows, while the tree
  // does, to the text's bytes and all the tree takes, its strings' text
  // included, both being held at once (HttpError 503 with Retry-After: 1
  // when the budget has no room; parsed_beyond_share_fault, without, when
  // the two pass what one client may hold), and the whole tree may take at
  // most json_cost_factor times the text's size, or kJsonCostFloor when
  // that is more (HttpError 413). A caller that lets go of the text once
  // it is read says so (let_go_of).
  Json parse_json_body(std::string_view text) const;
  // The same for a text the caller hands over: the string that takes at
  // least half of it, if any (a base64 picture's), takes over its memory
  // rather than being copied beside it (parse_json_taking), and the rest
  // of the text goes as soon as it is read (its hold given back), so the
  // request holds a large text once.
  Json parse_json_body_taking(std::string&& text) const;

  // What made this request fills in, through a request that is not const:
  // the server's reader what it read, the route layer what it found. A
  // handler gets a const request and changes neither.
  RequestMessage& message() { return message_; }
  RouteFindings& routing() { return routing_; }

 private:
  // What reading a body as JSON may cost, and what it charges to the
  // body's hold (parse_json_body): `charged`, the tree's cost so far.
  JsonCostMeter body_meter(std::size_t text_size, std::size_t& charged) const;

  RequestMessage message_;
  RouteFindings routing_;
  mutable std::shared_ptr<AnswerBudgetHold> answer_budget_;  // made once
  // What on_give_way gathered, run when the body gives way.
  struct GiveWays {
    std::mutex mutex;
    std::vector<std::function<bool()>> calls;
    bool ran = false;
  };
  mutable std::shared_ptr<GiveWays> give_ways_;
};

}  // namespace zantrel::web
