#pragma once
// The Model Context Protocol's message layer: JSON-RPC 2.0 messages, the
// protocol versions this server speaks, and a low-level MCP server that
// answers the lifecycle and tool requests with the handlers registered on
// it. No transport here (streamable_http.h carries the messages).
//
//   auto server = std::make_shared<mcp::Server>("zantrel-anpr", version);
//   server->on_list_tools([] { return tools; });
//   server->on_call_tool([](const std::string& name, const Json& args) { return content; });
//   Json answer = server->respond(mcp::parse_message(body_json));
//
// Methods: "initialize" (version negotiation, the server's name and version,
// the tools capability), "ping", "tools/list", "tools/call"; any other
// request answers -32601. Notifications and responses need no answer.
//
// Thread-safety: handlers are registered before the server is shared;
// respond() is const and may run on many threads at once (the handlers
// must allow that).
#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/caller.h"
#include "common/json.h"

namespace zantrel::web {
class Request;
}  // namespace zantrel::web

namespace zantrel::mcp {

// Protocol versions this server speaks, newest first.
inline constexpr std::array<const char*, 3> kSupportedProtocolVersions = {"2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr const char* kLatestProtocolVersion = kSupportedProtocolVersions[0];
// The version assumed for a request that names none (MCP-Protocol-Version
// absent).
inline constexpr const char* kDefaultNegotiatedVersion = "2025-03-26";

bool is_supported_protocol_version(std::string_view version);
// The client's version when supported, else the newest one.
std::string negotiate_protocol_version(std::string_view requested);

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A failure that is answered as a JSON-RPC error object.
class RpcError : public std::runtime_error {
 public:
  RpcError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// One JSON-RPC message.
struct Message {
  enum class Kind { request, notification, response };
  Kind kind = Kind::request;
  Json id;             // requests and responses: a string or an integer
  std::string method;  // requests and notifications
  Json params;         // the params object, or null when absent

  bool is_request() const { return kind == Kind::request; }
};

// Reads a decoded JSON value as one message (its params are moved out, not
// copied). RpcError kInvalidRequest for
// anything else (a batch array, a missing or wrong "jsonrpc", an id that is
// not a string or an integer, a method that is not text, params that are
// not an object, a response without exactly one of result and error).
Message parse_message(Json value);

// {"jsonrpc": "2.0", "id": id, "result": result}
Json result_message(const Json& id, Json result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
// (id null when the request's id is not known).
Json error_message(const Json& id, int code, std::string_view message);

// Who a request came from, as the transport knows it (common/caller.h),
// and the HTTP request it came in, through which a tool fetches an address
// on its behalf (web::Request::fetched) and charges what it makes of its
// arguments; none outside the transport.
struct Caller : zantrel::Caller {
  Caller() = default;
  Caller(zantrel::Caller who, const web::Request* from) : zantrel::Caller(std::move(who)), request(from) {}
  const web::Request* request = nullptr;
};

class Server {
 public:
  // The tool list: the array of tool definitions (name, description,
  // inputSchema).
  using ListTools = std::function<Json()>;
  // One tool call: the content array of its result. Failures thrown here
  // are answered as -32603 errors.
  using CallTool = std::function<Json(const std::string& name, const Json& arguments)>;
  // The same, told who the request came from (as respond() was given it).
  using CallToolFrom = std::function<Json(const std::string& name, const Json& arguments, const Caller& caller)>;
  // What answering one tool call may take in memory while it is made (its
  // values and text), known before it runs; 0 when it is small.
  using ToolAnswerCost = std::function<std::size_t(const std::string& name, const Json& arguments)>;
  // What making a costly tool's answer costs, for its share of the
  // request threads that make costly answers (web::Route::work_cost), told
  // from the call's arguments alone (never from what the answer reads); at
  // least 1.
  using ToolWork = std::function<std::size_t(const std::string& name, const Json& arguments)>;

  Server(std::string name, std::string version);

  void on_list_tools(ListTools handler) { list_tools_ = std::move(handler); }
  void on_call_tool(CallTool handler) {
    call_tool_ = [h = std::move(handler)](const std::string& name, const Json& arguments, const Caller&) {
      return h(name, arguments);
    };
  }
  void on_call_tool(CallToolFrom handler) { call_tool_ = std::move(handler); }
  // `tools`: those whose answers can be large, told by `cost`; the
  // others' answers are small.
  void on_tool_answer_cost(ToolAnswerCost cost, std::vector<std::string> tools) {
    tool_answer_cost_ = std::move(cost);
    costly_tools_ = std::move(tools);
  }
  // What the calls of those tools cost to make, told by `work`, and `most`,
  // what the costliest call costs (a message whose text cannot be read is
  // taken to cost that much). Unset: each costs 1.
  void on_tool_work(ToolWork work, std::size_t most) {
    tool_work_ = std::move(work);
    most_work_ = std::max<std::size_t>(1, most);
  }

  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }

  // The response message to one request (a result or an error; never
  // throws for a bad request). For "initialize" the result's
  // protocolVersion is the negotiated version. `caller` is who the request
  // came from, handed to the tool handler.
  Json respond(const Message& request, const Caller& caller = {}) const;
  // What respond() may take in memory for `request` while its answer is
  // made (ToolAnswerCost for a tool call), so that the transport can take
  // that room before; 0 for other requests, malformed calls and a cost
  // that cannot be told (the call then answers its failure).
  std::size_t answer_cost(const Message& request) const;
  // Whether `request` calls a tool whose answer can be large (one named
  // to on_tool_answer_cost), told from its name alone.
  bool costly(const Message& request) const;
  // What making the answer to `request` costs (ToolWork) when it calls
  // such a tool, at least 1; 0 for any other request.
  std::size_t work_cost(const Message& request) const;
  // What the costliest call costs (on_tool_work's `most`).
  std::size_t most_work() const { return most_work_; }

 private:
  Json initialize(const Json& params) const;
  Json capabilities() const;

  std::string name_;
  std::string version_;
  ListTools list_tools_;
  CallToolFrom call_tool_;
  ToolAnswerCost tool_answer_cost_;
  std::vector<std::string> costly_tools_;
  ToolWork tool_work_;
  std::size_t most_work_ = 1;
};

}  // namespace zantrel::mcp
