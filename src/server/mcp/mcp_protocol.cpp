/*
 * Turns decoded JSON into Message values, builds JSON-RPC result and error objects, and lets
 * Server answer the MCP lifecycle and tool requests through its registered handlers. parse_message
 * sorts a message by which of method, id, result and error it carries, and throws RpcError for any
 * shape it refuses. respond() routes a request by method name and turns every thrown failure into
 * an error message. costly, work_cost and answer_cost read a tools/call request's name and
 * arguments so that a transport can charge work and memory before respond() runs.
 */
#include "server/mcp/mcp_protocol.h"

#include <algorithm>
#include <exception>

namespace zantrel::mcp {
namespace {

// A float, boolean, null or structured id is refused here; null is let through only for error
// responses, below.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

}  // namespace

bool is_supported_protocol_version(std::string_view version) {
  for (const char* v : kSupportedProtocolVersions)
    if (version == v) return true;
  return false;
}

// For example "2025-03-26" comes back unchanged, while an unknown "1999-01-01" yields
// kLatestProtocolVersion.
std::string negotiate_protocol_version(std::string_view requested) {
  return is_supported_protocol_version(requested) ? std::string(requested) : std::string(kLatestProtocolVersion);
}

Message parse_message(Json value) {
  if (value.is_array()) throw RpcError(kInvalidRequest, "Invalid Request: batches are not supported");
  if (!value.is_object()) throw RpcError(kInvalidRequest, "Invalid Request: a message must be a JSON object");
  auto version = value.find("jsonrpc");
  // A missing key and any value other than the string "2.0" are refused alike.
  if (version == value.end() || *version != "2.0")
    throw RpcError(kInvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");

  Message m;
  auto id = value.find("id");
  auto method = value.find("method");
  if (method != value.end()) {
    if (!method->is_string()) throw RpcError(kInvalidRequest, "Invalid Request: \"method\" must be a string");
    m.method = method->get<std::string>();
    auto params = value.find("params");
    if (params != value.end()) {
      if (!params->is_object()) throw RpcError(kInvalidRequest, "Invalid Request: \"params\" must be an object");
      m.params = std::move(*params);
    }
    // With a method present, the id alone decides the kind: none makes a notification, which gets
    // no answer.
    if (id == value.end()) {
      m.kind = Message::Kind::notification;
    } else {
      if (!valid_id(*id)) throw RpcError(kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
      m.kind = Message::Kind::request;
      m.id = *id;
    }
    return m;
  }
  // Without a method the message can only be a response, which must carry exactly one of result
  // and error; both or neither is refused.
  const bool has_result = value.contains("result");
  const bool has_error = value.contains("error");
  if (id == value.end() || has_result == has_error)
    throw RpcError(kInvalidRequest, "Invalid Request: not a request, notification or response");
  // A null id is accepted only on an error response, as JSON-RPC allows when the request's id
  // could not be read.
  if (!valid_id(*id) && !(has_error && id->is_null()))
    throw RpcError(kInvalidRequest, "Invalid Request: \"id\" must be a string or an integer");
  m.kind = Message::Kind::response;
  m.id = *id;
  return m;
}

Json result_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_message(const Json& id, int code, std::string_view message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = std::string(message);
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(error);
  return m;
}

Server::Server(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

Json Server::capabilities() const {
  Json caps = Json::object();
  // The tools capability is advertised when either tool handler is set, with listChanged false.
  if (list_tools_ || call_tool_) caps["tools"] = Json{{"listChanged", false}};
  return caps;
}

Json Server::initialize(const Json& params) const {
  // Only protocolVersion is required; capabilities and clientInfo are checked for type only when
  // present, and the RpcError thrown here reaches the caller through respond()'s catch.
  if (!params.is_object() || !params.contains("protocolVersion") || !params["protocolVersion"].is_string())
    throw RpcError(kInvalidParams, "Invalid params: \"protocolVersion\" must be a string");
  for (const char* key : {"capabilities", "clientInfo"}) {
    if (params.contains(key) && !params[key].is_object())
      throw RpcError(kInvalidParams, std::string("Invalid params: \"") + key + "\" must be an object");
  }
  Json result = Json::object();
  result["protocolVersion"] = negotiate_protocol_version(params["protocolVersion"].get_ref<const std::string&>());
  result["capabilities"] = capabilities();
  result["serverInfo"] = Json{{"name", name_}, {"version", version_}};
  return result;
}

// Every path returns a message: an unknown method, or tools/list or tools/call without its
// handler, answers kMethodNotFound.
Json Server::respond(const Message& request, const Caller& caller) const {
  try {
    const std::string& method = request.method;
    if (method == "initialize") return result_message(request.id, initialize(request.params));
    if (method == "ping") return result_message(request.id, Json::object());
    if (method == "tools/list" && list_tools_) return result_message(request.id, Json{{"tools", list_tools_()}});
    if (method == "tools/call" && call_tool_) {
      const Json& params = request.params;
      if (!params.is_object() || !params.contains("name") || !params["name"].is_string())
        throw RpcError(kInvalidParams, "Invalid params: \"name\" must be a string");
      // A missing or null arguments member becomes an empty object, so the handler always receives
      // an object.
      static const Json kNoArguments = Json::object();
      const Json* arguments = &kNoArguments;
      if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
        if (!it->is_object()) throw RpcError(kInvalidParams, "Invalid params: \"arguments\" must be an object");
        arguments = &*it;
      }
      Json result = Json::object();
      result["content"] = call_tool_(params["name"].get<std::string>(), *arguments, caller);
      result["isError"] = false;
      return result_message(request.id, std::move(result));
    }
    return error_message(request.id, kMethodNotFound, "Method not found");
  } catch (const RpcError& e) {
    return error_message(request.id, e.code(), e.what());
  } catch (const std::exception& e) {
    // Any other exception, such as one thrown by a tool handler, answers kInternalError with its
    // text.
    return error_message(request.id, kInternalError, e.what());
  }
}

bool Server::costly(const Message& request) const {
  // Costly only for a request, not a notification, calling tools/call with a string name listed in
  // costly_tools_, and only once a ToolAnswerCost handler is set.
  if (!tool_answer_cost_ || !request.is_request() || request.method != "tools/call") return false;
  const Json& params = request.params;
  if (!params.is_object()) return false;
  const auto name = params.find("name");
  return name != params.end() && name->is_string() &&
         std::find(costly_tools_.begin(), costly_tools_.end(), name->get_ref<const std::string&>()) !=
             costly_tools_.end();
}

std::size_t Server::work_cost(const Message& request) const {
  if (!costly(request)) return 0;
  // Without a ToolWork handler each costly call costs 1.
  if (!tool_work_) return 1;
  static const Json kNoArguments = Json::object();
  const auto arguments = request.params.find("arguments");
  const bool given = arguments != request.params.end() && arguments->is_object();
  try {
    // The estimate is raised to at least 1, so a handler returning 0 still yields 1; the name
    // lookup succeeds because costly() already required it.
    return std::max<std::size_t>(1, tool_work_(request.params.find("name")->get_ref<const std::string&>(),
                                               given ? *arguments : kNoArguments));
  } catch (const std::exception&) {
    // A throwing estimator falls back to 1 rather than failing the request here.
    return 1;
  }
}

std::size_t Server::answer_cost(const Message& request) const {
  if (!costly(request)) return 0;
  const Json& params = request.params;
  const auto name = params.find("name");
  static const Json kNoArguments = Json::object();
  const auto arguments = params.find("arguments");
  // Arguments that are absent or not an object are estimated as an empty object.
  const bool given = arguments != params.end() && arguments->is_object();
  try {
    return tool_answer_cost_(name->get_ref<const std::string&>(), given ? *arguments : kNoArguments);
  } catch (const std::exception&) {
    // A throwing estimator yields 0, so the transport reserves nothing before respond() runs.
    return 0;
  }
}

}  // namespace zantrel::mcp
