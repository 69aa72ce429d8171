/*
 * Builds the fixtures the route-layer tests share. test_routes fills a RouteTable with routes that
 * exercise typed query and path parameters, JSON and multipart bodies, thrown errors, raw JSON
 * text, CSV bytes, event streams and a mount. start_server runs such a table on a loopback port
 * the system picks. Tests reach it through request, which builds a URL with url and sends it with
 * the project's HTTP client, or through raw_exchange, which writes bytes over a socket from
 * connect_to and collects whatever comes back. wait_until polls a condition, and multipart_body
 * writes form-data bodies for the upload routes.
 */
#include "http_test_kit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "common/base64.h"
#include <thread>

namespace zantrel::web::testing {

// Every event-stream producer below counts into `streams`; when the caller passes none, a fresh
// log is made so the producers still have one to count into, though only the routes then hold it.
RouteTable test_routes(std::shared_ptr<StreamLog> streams) {
  if (!streams) streams = std::make_shared<StreamLog>();
  RouteTable t;
  // Answer::html is what makes the API description list text/html for this route rather than JSON.
  t.add({.method = "GET", .path = "/", .name = "dashboard", .answer = Answer::html,
         .handler = [](const Request&) { return Response::html("<h1>home</h1>"); }});
  // One query parameter per ParamType; limit, flag and ratio carry defaults and the handler
  // dereferences their optionals, while q has none and is read through arg.
  t.add({.method = "GET", .path = "/api/items", .name = "list_items", .tags = {"Items"},
         .description = "Lists items.",
         .params = {query("limit", ParamType::integer, 100, "How many"), query("q", ParamType::string),
                    query("flag", ParamType::boolean, false), query("ratio", ParamType::number, 0.5)},
         .handler = [](const Request& r) {
           return Response::json({{"limit", *r.integer("limit")},
                                  {"q", r.arg("q")},
                                  {"flag", *r.boolean("flag")},
                                  {"ratio", *r.number("ratio")}});
         }});
  // A literal path beside the /api/items/{item_id} pattern; it answers {"route":"search"} so a
  // test can tell which of the two matched.
  t.add({.method = "GET", .path = "/api/items/search", .name = "search_items", .tags = {"Items"},
         .handler = [](const Request&) { return Response::json({{"route", "search"}}); }});
  // GET and DELETE share this path and differ only by method; item_id is declared integer, and
  // both handlers dereference r.integer.
  t.add({.method = "GET", .path = "/api/items/{item_id}", .name = "get_item", .tags = {"Items"},
         .params = {path_param("item_id", ParamType::integer)},
         .handler = [](const Request& r) { return Response::json({{"item_id", *r.integer("item_id")}}); }});
  t.add({.method = "DELETE", .path = "/api/items/{item_id}", .name = "delete_item", .tags = {"Items"},
         .params = {path_param("item_id", ParamType::integer)},
         .handler = [](const Request& r) { return Response::json({{"deleted", *r.integer("item_id")}}); }});
  // Reads the body as a JSON object and echoes its ids member, or a default Json() when ids is
  // absent.
  t.add({.method = "POST", .path = "/api/items/batch-delete", .name = "batch_delete", .tags = {"Items"},
         .handler = [](const Request& r) {
           Json body = r.json_object();
           return Response::json({{"ids", body.value("ids", Json())}});
         }});
  // filename is not declared among the params, so it is read with text and the API description
  // types it as a string.
  t.add({.method = "GET", .path = "/api/files/{filename}", .name = "get_file", .tags = {"Items"},
         .handler = [](const Request& r) { return Response::json({{"filename", *r.text("filename")}}); }});
  // Unlike the optional query parameters above, count is declared with required_query and carries
  // no default.
  t.add({.method = "PUT", .path = "/api/threads", .name = "set_threads", .tags = {"System"},
         .params = {required_query("count", ParamType::integer)},
         .handler = [](const Request& r) { return Response::json({{"threads", *r.integer("count")}}); }});
  // Throws a plain std::runtime_error, while /api/fault below throws an HttpError with a status of
  // its own, so tests can compare how the two kinds of failure are answered.
  t.add({.method = "GET", .path = "/api/fail", .name = "fail", .tags = {"System"},
         .handler = [](const Request&) -> Response { throw std::runtime_error("secret detail"); }});
  t.add({.method = "GET", .path = "/api/fault", .name = "fault", .tags = {"System"},
         .handler = [](const Request&) -> Response { throw HttpError(404, "Item not found"); }});
  t.add({.method = "GET", .path = "/api/text-json", .name = "text_json", .tags = {"System"},
         .handler = [](const Request&) { return Response::json_text(R"({"a":[1,2.5,"\u00e9"]})"); }});
  t.add({.method = "GET", .path = "/api/bad-json", .name = "bad_json", .tags = {"System"},
         .handler = [](const Request&) { return Response::json_text("{not json"); }});
  t.add({.method = "GET", .path = "/api/unicode", .name = "unicode", .tags = {"System"},
         .handler = [](const Request&) {
           // The literal is split before "12" because a \x escape takes every hex digit that
           // follows it, so the last escape run straight into 12 would be read as one longer
           // escape; the empty array checks that an empty list survives.
           return Response::json({{"plate", "\xec\x84\x9c\xec\x9a\xb8" "12"}, {"empty", Json::array()}});
         }});
  t.add({.method = "GET", .path = "/api/empty", .name = "empty_list", .tags = {"System"},
         .handler = [](const Request&) { return Response::json(Json::array()); }});
  // Answer::other with raw bytes and an explicit text/csv type; the body keeps CRLF line ends.
  t.add({.method = "GET", .path = "/api/csv", .name = "csv", .tags = {"System"}, .answer = Answer::other,
         .handler = [](const Request&) { return Response::bytes("a,b\r\n1,2\r\n", "text/csv"); }});
  // The handler dereferences both the FormPart pointer and its filename, so it relies on an image
  // part with a filename; the content goes back base64-encoded so any bytes fit in JSON.
  t.add({.method = "POST", .path = "/api/upload", .name = "upload", .tags = {"Upload"},
         .params = {form_file("image"), form_field("region")},
         .handler = [](const Request& r) {
           const FormPart* f = r.file("image");
           return Response::json({{"filename", *f->filename},
                                  {"size", f->content.size()},
                                  {"content_type", f->content_type},
                                  {"content", base64_encode(f->content)},
                                  {"region", r.arg("region")}});
         }});
  // Answers one "filename:content" string per part, in the order files returns them.
  t.add({.method = "POST", .path = "/api/batch", .name = "batch", .tags = {"Upload"},
         .params = {form_files("images")},
         .handler = [](const Request& r) {
           Json names = Json::array();
           for (const FormPart* f : r.files("images")) names.push_back(*f->filename + ":" + f->content);
           return Response::json(names);
         }});
  // Reads the raw body instead of a form: its size, the Content-Type header as sent, and the first
  // 16 bytes (substr gives the whole body when it is shorter); region comes from the query.
  t.add({.method = "POST", .path = "/api/binary", .name = "binary", .tags = {"Upload"},
         .params = {query("region", ParamType::string)},
         .handler = [](const Request& r) {
           return Response::json({{"size", r.body().size()},
                                  {"content_type", r.header("Content-Type")},
                                  {"head", r.body().substr(0, 16)},
                                  {"region", r.arg("region")}});
         }});
  // image is required, region optional, and limit an optional integer defaulting to 5; the handler
  // returns body_model unchanged, so a test sees exactly the model built from the request.
  t.add({.method = "POST", .path = "/api/base64", .name = "base64_image", .tags = {"Upload"},
         .body = JsonBody{.schema_name = "Base64ImageRequest",
                          .fields = {BodyField{.name = "image"},
                                     BodyField{.name = "region", .required = false},
                                     BodyField{.name = "limit", .type = ParamType::integer, .required = false,
                                               .default_value = 5}}},
         .handler = [](const Request& r) { return Response::json(r.body_model()); }});
  t.add({.method = "GET", .path = "/api/events", .name = "events", .tags = {"System"}, .answer = Answer::other,
         .handler = [streams](const Request&) {
           // The producer runs with a StreamSink after this handler has returned; it captures its
           // own copy of the shared_ptr, which keeps the StreamLog alive as long as the producer.
           Response res = Response::event_stream([streams](StreamSink& sink) {
             // The destructor counts the close, so closed rises on every way out of the producer:
             // each early return below and an exception thrown by the sink.
             struct Closed {
               StreamLog& log;
               ~Closed() { ++log.closed; }
             } closed{*streams};
             ++streams->opened;
             // A failed first write ends the producer at once; the guard still counts it closed.
             if (!sink.write("event: connected\ndata: {}\n\n")) return;
             // Sends numbered events, compact JSON of {n: i} for i = 0, 1, 2 and on, while the
             // sink reports open; a failed write also ends the loop.
             for (int i = 0; sink.open(); ++i) {
               if (!sink.write_event(dump_compact(Json{{"n", i}}))) return;
               // The return value of wait is ignored here, so the loop notices the end only
               // through open() or a failed write.
               sink.wait(std::chrono::milliseconds(50));
             }
           });
           // no-cache and X-Accel-Buffering: no ask caches and buffering proxies to pass events on
           // as they come.
           res.set_header("Cache-Control", "no-cache");
           res.set_header("X-Accel-Buffering", "no");
           return res;
         }});
  t.add({.method = "GET", .path = "/api/quiet", .name = "quiet_stream", .tags = {"System"},
         .answer = Answer::other, .handler = [streams](const Request&) {
           // Sends one connected event and then only waits, writing nothing, until wait reports
           // false; closed is counted by hand after the loop, so it rises only when the producer
           // returns rather than throws.
           return Response::event_stream([streams](StreamSink& sink) {
             ++streams->opened;
             if (sink.write("event: connected\ndata: {}\n\n")) {
               while (sink.wait(std::chrono::milliseconds(50))) {
               }
             }
             ++streams->closed;
           });
         }});
  t.add({.method = "GET", .path = "/api/bad-stream", .name = "bad_stream", .tags = {"System"},
         .answer = Answer::other, .handler = [](const Request&) {
           // Writes part of a text body and then throws, so tests can see how the server answers a
           // producer that fails after bytes have gone out.
           return Response::stream("text/plain", [](StreamSink& sink) {
             sink.write("partial");
             throw std::runtime_error("producer failed");
           });
         }});
  // Every request under /mcp reaches this one handler: GET gets an event stream, any other method
  // a JSON echo of its method, sub_path, session and Content-Type headers, body and origin check.
  t.mount("/mcp", [](const Request& r) {
    if (r.method() == "GET") {
      return Response::event_stream([](StreamSink& sink) {
        // The data spans two lines under the event name message.
        sink.write_event("{\"hello\": 1}\nsecond", "message");
      });
    }
    Response res = Response::json({{"method", r.method()},
                                   {"sub_path", r.sub_path()},
                                   {"session", r.header("Mcp-Session-Id")},
                                   {"content_type", r.header("Content-Type")},
                                   {"body", r.body()},
                                   {"origin_allowed", r.origin_allowed()}});
    // The answer carries a session id so a test can check that a response header set by the mount
    // reaches the client.
    res.set_header("Mcp-Session-Id", "abc123");
    return res;
  });
  return t;
}

// Port 0 is forced whatever the options say, so the system picks a free port and tests read it
// back with port(); an empty host falls back to loopback; the server is started before it is
// returned.
std::unique_ptr<Server> start_server(RouteTable routes, ServerOptions options) {
  options.port = 0;
  if (options.host.empty()) options.host = "127.0.0.1";
  auto server = std::make_unique<Server>(std::move(routes), std::move(options));
  server->start();
  return server;
}

std::string url(const Server& server, const std::string& target) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + target;
}

// headers and body are moved into the client request; the answer is whatever http::send returns.
http::Response request(const Server& server, const std::string& method, const std::string& target,
                       std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  http::Request r;
  r.method = method;
  r.url = url(server, target);
  r.headers = std::move(headers);
  r.body = std::move(body);
  return http::send(r);
}

// Returns a connected socket that the caller closes, or -1 after closing it when connect fails;
// htons puts the port in network byte order.
int connect_to(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Checks cond every 10 ms until limit passes, then once more, so a condition that turns true
// during the last sleep still counts; with a limit of 0, cond is checked exactly once.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

std::string raw_exchange(int port, const std::string& bytes, int wait_ms) {
  const int s = connect_to(port);
  if (s < 0) throw std::runtime_error("connect failed");
  size_t sent = 0;
  // Stops writing early if send fails; MSG_NOSIGNAL keeps a peer that has closed from raising
  // SIGPIPE in the test process.
  while (sent < bytes.size()) {
    auto n = ::send(s, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  // wait_ms split into seconds and microseconds: 2500 gives {2, 500000}. The timeout applies to
  // each recv, so a server that keeps sending keeps the read going.
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  char buf[65536];
  while (true) {
    auto n = ::recv(s, buf, sizeof buf, 0);
    // 0 means the peer closed and a negative value covers the timeout; both end the read with what
    // was gathered so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return out;
}

// Each part opens with --boundary and a Content-Disposition line naming the field, then a blank
// line, the content and CRLF; --boundary-- closes the body. Names and filenames are written inside
// quotes as given.
std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary) {
  std::string out;
  for (const auto& p : parts) {
    out += "--" + boundary + "\r\n";
    out += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) out += "; filename=\"" + p.filename + "\"";
    out += "\r\n";
    // Parts without a filename get no Content-Type line, so content_type is unused for plain
    // fields.
    if (!p.filename.empty()) out += "Content-Type: " + p.content_type + "\r\n";
    out += "\r\n" + p.content + "\r\n";
  }
  out += "--" + boundary + "--\r\n";
  return out;
}

}  // namespace zantrel::web::testing
