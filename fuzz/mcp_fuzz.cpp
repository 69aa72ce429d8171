// The MCP endpoint's JSON-RPC reader: the input is the body of a POST to
// an open session of the streamable-HTTP transport (McpSessionManager), as
// a client sends it, and is also handed to the message layer directly
// (parse_message, then Server::respond for a request, which reaches
// "initialize" too). The tools are stand-ins that echo their arguments.
// Checks: the transport answers 200, 202 or 400 (never throws); a 400 is a
// JSON-RPC error; a 200 carries one event whose data is a JSON-RPC answer
// to the request's id, with exactly one of result and error; respond()
// never throws and answers likewise.
#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/json.h"
#include "fuzz_support.h"
#include "server/http/request.h"
#include "server/mcp/mcp_protocol.h"
#include "server/mcp/streamable_http.h"

using namespace zantrel;
using zantrel::fuzz::check;
using zantrel::fuzz::finding;

namespace {

// A request as the engine would hand it to the transport.
web::Request post_request(std::string body, web::HeaderList headers) {
  web::Request r;
  web::RequestMessage& m = r.message();
  m.method = "POST";
  m.path = m.target = "/mcp";
  m.headers = std::move(headers);
  m.body = std::move(body);
  r.routing().json_cost_factor = 4;  // what a server states (ServerOptions::json_cost_factor)
  return r;
}

using web::HeaderList;

class CaptureSink : public web::StreamSink {
 public:
  bool write(std::string_view data) override {
    text.append(data);
    return true;
  }
  bool open() override { return true; }
  bool wait(std::chrono::milliseconds) override { return true; }
  bool stopping() const override { return false; }
  std::string text;
};

struct Endpoint {
  std::shared_ptr<mcp::Server> server = std::make_shared<mcp::Server>("fuzz", "0");
  std::shared_ptr<server::McpSessionManager> manager;
  std::shared_ptr<server::McpSessionContext> context;
  std::string session;

  Endpoint() {
    server->on_list_tools([] { return Json::array({Json{{"name", "echo"}, {"inputSchema", Json::object()}}}); });
    server->on_call_tool([](const std::string& name, const Json& arguments) {
      if (name == "fail") throw ValueError("the tool failed");
      return Json::array({Json{{"type", "text"}, {"text", dump_compact(arguments)}}});
    });
    manager = std::make_shared<server::McpSessionManager>(server);
    context = manager->run();
    context->enter();
    const web::Response r = manager->handle_request(post_request(
        R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2025-06-18"}})",
        headers("")));
    session = r.header("Mcp-Session-Id");
    check(r.status == 200 && !session.empty(), "the fuzz target could not open a session");
  }

  static HeaderList headers(const std::string& session) {
    HeaderList h{{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
    if (!session.empty()) h.emplace_back("Mcp-Session-Id", session);
    return h;
  }
};

// An answer to `id`: a JSON-RPC object with exactly one of result and error.
void check_answer(const Json& answer, const Json* id) {
  check(answer.is_object() && answer.value("jsonrpc", Json()) == "2.0", "an answer that is not JSON-RPC 2.0");
  check(answer.contains("result") != answer.contains("error"), "an answer without exactly one of result and error");
  if (id) check(answer.contains("id") && answer["id"] == *id, "an answer to another id");
  if (answer.contains("error")) {
    const Json& error = answer["error"];
    check(error.is_object() && error.contains("code") && error["code"].is_number_integer() &&
              error.contains("message") && error["message"].is_string(),
          "an error without an integer code and a message");
  }
}

// The JSON of the one "message" event of an event-stream answer.
Json event_data(const web::Response& r) {
  check(static_cast<bool>(r.producer), "a 200 answer that is not an event stream");
  CaptureSink sink;
  r.producer(sink);
  const std::string prefix = "event: message\ndata: ";
  check(sink.text.rfind(prefix, 0) == 0 && sink.text.size() >= prefix.size() + 2 &&
            sink.text.compare(sink.text.size() - 2, 2, "\n\n") == 0,
        "an event stream that is not one message event");
  const std::string data = sink.text.substr(prefix.size(), sink.text.size() - prefix.size() - 2);
  check(data.find('\n') == std::string::npos, "an event whose data spans lines");
  try {
    return parse_json(data);
  } catch (const ValueError& e) {
    finding(std::string("an event whose data is not JSON: ") + e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Endpoint endpoint;
  const std::string body(reinterpret_cast<const char*>(data), size);

  // What the message layer makes of it (null when it is no message).
  std::optional<mcp::Message> message;
  try {
    message = mcp::parse_message(parse_json(body));
  } catch (const ValueError&) {
  } catch (const mcp::RpcError& e) {
    check(e.code() == mcp::kInvalidRequest, "a message refused with another code than -32600");
  }

  web::Response r;
  try {
    r = endpoint.manager->handle_request(post_request(body, Endpoint::headers(endpoint.session)));
  } catch (const std::exception& e) {
    finding(std::string("the transport threw: ") + e.what());
  }
  if (r.status == 400) {
    check(r.json_body.has_value(), "a 400 without a JSON body");
    check_answer(*r.json_body, nullptr);
    check(!message || (message->is_request() && message->method == "initialize"),
          "a readable message answered 400");
  } else if (r.status == 202) {
    check(message && !message->is_request(), "202 for what is not a notification or response");
  } else if (r.status == 200) {
    check(message && message->is_request(), "200 for what is not a request");
    check_answer(event_data(r), &message->id);
  } else {
    finding("the transport answered " + std::to_string(r.status));
  }

  if (message && message->is_request()) {
    try {
      check_answer(endpoint.server->respond(*message), &message->id);
    } catch (const std::exception& e) {
      finding(std::string("respond threw: ") + e.what());
    }
  }
  return 0;
}
